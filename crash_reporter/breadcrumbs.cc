#include "crash_reporter/breadcrumbs.h"

#include "crash_reporter/debug_log.h"
#include "crash_reporter/files.h"
#include "crash_reporter/json_text.h"
#include "crash_reporter/text_utils.h"

namespace hvcr {

bool BreadcrumbStore::Clear() {
  vesk::platform::MutexLock lock(&mutex_);
  count_ = 0;
  if (list_.isArray())
    list_ = Json::Value(Json::arrayValue);
  return SaveLocked();
}

bool BreadcrumbStore::Add(std::string_view text, BreadcrumbType type, const std::string& time) {
  return AddUtf8(ToUtf8(text), type, time);
}

bool BreadcrumbStore::Add(std::u16string_view text, BreadcrumbType type, const std::string& time) {
  std::string utf8;
  if (WideToUtf8Strict(text, &utf8) != 0)
    utf8.clear();
  return AddUtf8(utf8, type, time);
}

bool BreadcrumbStore::AddUtf8(const std::string& text,
                              BreadcrumbType type,
                              const std::string& time) {
  vesk::platform::MutexLock lock(&mutex_);
  if (!list_.isArray())
    list_ = Json::Value(Json::arrayValue);
  if (count_ >= kCapacity && list_.size() > 0) {
    // The newest entries move to a new list in one pass (a loaded file may
    // hold far more than the capacity; dropping its front one entry at a
    // time would cost the square of its length).
    const Json::ArrayIndex size = list_.size();
    const Json::ArrayIndex keep = std::min<Json::ArrayIndex>(size, kCapacity - 1);
    Json::Value newest(Json::arrayValue);
    for (Json::ArrayIndex i = size - keep; i < size; ++i)
      newest.append(std::move(list_[i]));
    list_ = std::move(newest);
    count_ = static_cast<int>(keep);
  }
  Json::Value entry(Json::objectValue);
  entry["type"] = static_cast<int>(type);
  entry["breadcrumb"] = text;
  entry["time"] = time;
  ++count_;
  list_.append(std::move(entry));
  return SaveLocked();
}

bool BreadcrumbStore::SaveLocked() {
  if (file_path_.empty() || !WriteFileAtomic(file_path_, WriteJson(list_))) {
    DebugLog("Breadcrumbs file save failed. \n");
    return false;
  }
  return true;
}

bool BreadcrumbStore::Load(const std::string& path) {
  vesk::platform::MutexLock lock(&mutex_);
  if (list_.isNull())
    list_ = Json::Value(Json::arrayValue);
  std::string text;
  if (!ReadFileBytes(path, &text, 16u << 20)) {
    list_ = Json::Value(Json::arrayValue);
    count_ = 0;
    file_path_ = path;
    return false;
  }
  Json::Value parsed;
  if (!ParseJson(text, &parsed) || !(parsed.isArray() || parsed.isNull())) {
    DebugLog("Breadcrumbs file is damaged, its trail is left out : %s", path.c_str());
    parsed = Json::Value(Json::arrayValue);
  }
  list_ = std::move(parsed);
  file_path_ = path;
  count_ = list_.isArray() ? static_cast<int>(list_.size()) : 0;
  return true;
}

void BreadcrumbStore::set_file_path(const std::string& path) {
  vesk::platform::MutexLock lock(&mutex_);
  file_path_ = path;
}

Json::Value BreadcrumbStore::Copy() const {
  vesk::platform::MutexLock lock(&mutex_);
  return list_;
}

int BreadcrumbStore::count() const {
  vesk::platform::MutexLock lock(&mutex_);
  return count_;
}

}  // namespace hvcr
