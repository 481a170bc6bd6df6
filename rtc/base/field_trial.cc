#include "rtc/base/field_trial.h"

#include <charconv>
#include <map>

#include "rtc/base/mutex.h"
#include "rtc/base/thread_annotations.h"

namespace rtc::field_trial {
namespace {

struct Registry {
  Mutex mutex;
  std::map<std::string, std::string> trials RTC_GUARDED_BY(mutex);
};
Registry& Trials() {
  static Registry registry;
  return registry;
}

}  // namespace

bool InitFieldTrialsFromString(const char* trials) {
  std::map<std::string, std::string> parsed;
  const std::string text = trials ? trials : "";
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t name_end = text.find('/', pos);
    if (name_end == std::string::npos || name_end == pos)
      return false;
    const size_t group_end = text.find('/', name_end + 1);
    if (group_end == std::string::npos || group_end == name_end + 1)
      return false;
    parsed.emplace(text.substr(pos, name_end - pos),
                   text.substr(name_end + 1, group_end - name_end - 1));
    pos = group_end + 1;
  }
  Registry& registry = Trials();
  MutexLock lock(&registry.mutex);
  registry.trials = std::move(parsed);
  return true;
}

std::string FindFullName(const std::string& name) {
  Registry& registry = Trials();
  MutexLock lock(&registry.mutex);
  auto it = registry.trials.find(name);
  return it == registry.trials.end() ? std::string() : it->second;
}

bool IsEnabled(const std::string& name) {
  return FindFullName(name).rfind("Enabled", 0) == 0;
}

bool IsDisabled(const std::string& name) {
  return FindFullName(name).rfind("Disabled", 0) == 0;
}

std::optional<int> GroupParameter(const std::string& group, const std::string& key) {
  size_t pos = 0;
  while (pos <= group.size()) {
    size_t end = group.find(',', pos);
    if (end == std::string::npos)
      end = group.size();
    const std::string item = group.substr(pos, end - pos);
    if (item.size() > key.size() && item.compare(0, key.size(), key) == 0 &&
        item[key.size()] == ':') {
      int value = 0;
      const char* first = item.data() + key.size() + 1;
      const char* last = item.data() + item.size();
      auto [ptr, ec] = std::from_chars(first, last, value);
      if (ec != std::errc() || ptr != last || first == last)
        return std::nullopt;
      return value;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace rtc::field_trial
