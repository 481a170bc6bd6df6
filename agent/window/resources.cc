#include "agent/window/resources.h"

#include <fstream>
#include <map>
#include <string>

#include "rtc/base/mutex.h"

namespace vesk::window {
namespace {

rtc::Mutex& Mutex() {
  static rtc::Mutex m;
  return m;
}
// Guarded by Mutex().
ResourceOverride& Override() {
  static ResourceOverride o;
  return o;
}

}  // namespace

std::span<const uint8_t> FindResource(int id) {
  {
    rtc::MutexLock lock(&Mutex());
    if (Override())
      if (auto bytes = Override()(id))
        return *bytes;
  }
  for (size_t i = 0; i < kBuiltInResourceCount; ++i)
    if (kBuiltInResources[i].id == id)
      return {kBuiltInResources[i].data, kBuiltInResources[i].size};
  return {};
}

std::shared_ptr<const std::vector<uint8_t>> FindFontResource(int id) {
  rtc::MutexLock lock(&Mutex());
  if (Override()) {
    if (auto bytes = Override()(id)) {
      if (bytes->empty())
        return nullptr;
      return std::make_shared<const std::vector<uint8_t>>(bytes->begin(), bytes->end());
    }
  }
  static std::map<int, std::shared_ptr<const std::vector<uint8_t>>> loaded;
  if (auto it = loaded.find(id); it != loaded.end())
    return it->second;
  std::string path;
  if (id == kRegularFontResource)
    path = VESK_FONT_REGULAR;
  else if (id == kBoldFontResource)
    path = VESK_FONT_BOLD;
  else
    return nullptr;
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f)
    return nullptr;
  auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(f.tellg()));
  f.seekg(0);
  if (!f.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(bytes->size())))
    return nullptr;
  loaded[id] = bytes;
  return bytes;
}

void SetResourceOverride(ResourceOverride override_fn) {
  rtc::MutexLock lock(&Mutex());
  Override() = std::move(override_fn);
}

}  // namespace vesk::window
