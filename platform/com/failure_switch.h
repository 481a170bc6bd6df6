#pragma once

// Failure switches of the stand-in libraries: a call that answers a chosen
// HRESULT for its next N invocations (or for all of them). Each library keeps
// one table of switches, set from its test-control functions or, for a whole
// process (test games), from an environment variable read when the library
// is loaded: "<name>=<hresult>[@<count>],..." (hresult hex or decimal; count
// defaults to every call).

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/mutex.h"
#include "platform/com/unknown.h"

namespace vesk::platform {

class FailureSwitch {
 public:
  // count < 0: every call fails; 0: switched off.
  void Set(HRESULT hr, int32_t count) {
    MutexLock lock(&mutex_);
    hr_ = hr;
    remaining_ = count;
    armed_.store(count != 0, std::memory_order_release);
  }
  void Clear() { Set(S_OK, 0); }

  // True (and *hr set) when this call is to fail.
  bool Take(HRESULT* hr) {
    if (!armed_.load(std::memory_order_acquire))
      return false;
    MutexLock lock(&mutex_);
    if (remaining_ == 0)
      return false;
    if (remaining_ > 0 && --remaining_ == 0)
      armed_.store(false, std::memory_order_release);
    *hr = hr_;
    return true;
  }

 private:
  Mutex mutex_;
  std::atomic<bool> armed_{false};
  HRESULT hr_ RTC_GUARDED_BY(mutex_) = S_OK;
  int32_t remaining_ RTC_GUARDED_BY(mutex_) = 0;
};

// Parses "<name>=<hresult>[@<count>]" items separated by ',' and hands each
// to `apply(name, hr, count)`. Malformed items are skipped. Returns the number
// of items applied.
template <class Apply>
int ParseFailureList(const char* text, Apply apply) {
  if (text == nullptr)
    return 0;
  int applied = 0;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0)
      continue;
    std::string name(item.substr(0, eq));
    std::string value(item.substr(eq + 1));
    int32_t count = -1;
    size_t at = value.find('@');
    if (at != std::string::npos) {
      char* end = nullptr;
      long parsed = std::strtol(value.c_str() + at + 1, &end, 10);
      if (end == value.c_str() + at + 1 || *end != '\0')
        continue;
      count = static_cast<int32_t>(parsed);
      value.resize(at);
    }
    char* end = nullptr;
    unsigned long long hr = std::strtoull(value.c_str(), &end, 0);
    if (value.empty() || *end != '\0' || hr > 0xFFFFFFFFull)
      continue;
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (apply(name, static_cast<HRESULT>(static_cast<uint32_t>(hr)), count))
      ++applied;
  }
  return applied;
}

// A switch and the name it goes by in an environment failure list.
struct NamedSwitch {
  const char* name;
  FailureSwitch* target;
};

// Sets the switches named in the failure list of environment variable
// `variable` (nothing when it is not set).
template <size_t N>
void ReadFailureList(const char* variable, const NamedSwitch (&switches)[N]) {
  ParseFailureList(std::getenv(variable),
                   [&switches](const std::string& name, HRESULT hr, int32_t count) {
                     for (const NamedSwitch& entry : switches) {
                       if (name != entry.name)
                         continue;
                       entry.target->Set(hr, count);
                       return true;
                     }
                     return false;
                   });
}

}  // namespace vesk::platform
