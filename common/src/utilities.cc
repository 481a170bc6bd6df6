#include "common/src/utilities.h"

#include <json/value.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "common/src/config_values.h"
#include "platform/base/mutex.h"
#include "platform/netid/adapters.h"

namespace vesk {
namespace {

// The identity caches below. Constant-initialised and never destroyed, so
// it serves until the process ends.
platform::Mutex g_identity_mutex;

struct PendingMessage {
  platform::Mutex mutex;
  std::u16string text RTC_GUARDED_BY(mutex);
  bool pending RTC_GUARDED_BY(mutex) = false;
};

PendingMessage& Pending() {
  static PendingMessage* const pending = new PendingMessage();
  return *pending;
}

constexpr size_t kPendingMessageMax = 255;

}  // namespace

std::string FormatMacText(const uint8_t mac[6]) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
}

std::string GetMacAddressText() {
  static std::string* const cache RTC_PT_GUARDED_BY(g_identity_mutex) = new std::string();
  platform::MutexLock lock(&g_identity_mutex);
  if (cache->empty()) {
    uint8_t mac[6];
    if (platform::FirstAdapterMac(mac))
      *cache = FormatMacText(mac);
  }
  return *cache;
}

std::string GetMacAddressHex() {
  uint8_t mac[6];
  if (!platform::FirstAdapterMac(mac))
    return {};
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4],
                     mac[5]);
}

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1)
    return {};
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string GetDeviceKey(std::string_view text) {
  static std::string* const cache RTC_PT_GUARDED_BY(g_identity_mutex) = new std::string();
  platform::MutexLock lock(&g_identity_mutex);
  if (cache->empty()) {
    // The digest covers the text up to its first NUL, as a C string would.
    *cache = Md5Hex(text.substr(0, text.find('\0')));
  }
  return *cache;
}

std::string GetTargetAppId() {
  // Identifier of the service's login application; sent in the clear, not a
  // secret.
  return "6F3C2A91-8D4E-4B7A-9E15-2C0D7B8A4F63";
}

const char* AuthProviderDisplayName(int provider) {
  switch (provider) {
    case 2:
      return "Google";
    case 3:
      return "Facebook";
    case 4:
      return "Apple";
    case 5:
      return "Twitter";
    case 6:
      return "Line";
    case 7:
      return "VK";
    case 8:
      return "Korr";
    case 9:
      return "Korr2";
    case 10:
      return "PhoneNumber";
    default:
      return "Integration";
  }
}

void SetPendingMessage(std::u16string_view text) {
  PendingMessage& p = Pending();
  platform::MutexLock lock(&p.mutex);
  p.text.assign(text.substr(0, std::min(text.find(u'\0'), kPendingMessageMax)));
  p.pending = true;
}

bool HasPendingMessage() {
  PendingMessage& p = Pending();
  platform::MutexLock lock(&p.mutex);
  return p.pending;
}

bool TakePendingMessage(std::u16string* text) {
  PendingMessage& p = Pending();
  platform::MutexLock lock(&p.mutex);
  if (!p.pending)
    return false;
  if (text)
    *text = p.text;
  p.pending = false;
  return true;
}

std::string FormatLocalTime(const std::tm& t) {
  return fmt::format("{:0>2}-{:0>2} {:0>2}:{:0>2}", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
}

std::string FormatLocalTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return FormatLocalTime(local);
}

std::u16string FormatLocalTimeW() {
  return platform::Utf8ToUtf16(FormatLocalTime());
}

std::string MaskEmail(std::string_view email) {
  size_t at = email.find('@');
  std::string local(email.substr(0, at));
  std::string_view domain = at == std::string_view::npos ? std::string_view() : email.substr(at);
  size_t n = local.size();
  if (n == 2) {
    local[1] = '*';
  } else if (n >= 3 && n <= 5) {
    for (size_t i = 1; i + 1 < n; ++i)
      local[i] = '*';
  } else if (n >= 6) {
    for (size_t i = n - 5; i <= n - 3; ++i)
      local[i] = '*';
  }
  return local + std::string(domain);
}

bool SplitFields(std::string_view text,
                 const std::function<bool(int index, std::string_view field)>& field,
                 std::string_view separator) {
  int index = 0;
  size_t position = 0;
  while (true) {
    size_t found = separator.empty() ? std::string_view::npos : text.find(separator, position);
    if (found == std::string_view::npos) {
      field(index, text.substr(position));
      return true;
    }
    if (!field(index++, text.substr(position, found - position)))
      return false;
    position = found + separator.size();
    if (position >= text.size())
      return field(index, std::string_view());
  }
}

std::string GetCanonicalPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec)
    return path;
  std::string text = absolute.lexically_normal().string();
  // lexically_normal keeps a trailing separator of "a/b/.."; the canonical
  // form has none (the root excepted).
  if (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text;
}

MonitorBounds ComputeMonitorBounds(const std::vector<MonitorInfo>& monitors) {
  MonitorBounds bounds;
  bool primary_seen = false;
  for (const MonitorInfo& m : monitors) {
    if (m.primary && !primary_seen) {
      bounds.primary = m.rect;
      primary_seen = true;
    }
    bounds.all.left = std::min(bounds.all.left, m.rect.left);
    bounds.all.top = std::min(bounds.all.top, m.rect.top);
    if (bounds.all.right == 0 || bounds.all.right < m.rect.right)
      bounds.all.right = m.rect.right;
    if (bounds.all.bottom == 0 || bounds.all.bottom < m.rect.bottom)
      bounds.all.bottom = m.rect.bottom;
  }
  if (!primary_seen && !monitors.empty())
    bounds.primary = monitors.front().rect;
  return bounds;
}

bool IsProcessMainWindow(const WindowCandidate& window, uint32_t pid) {
  return window.pid == pid && window.visible && !window.has_owner;
}

std::u16string GetStatsdPathWide() {
  const std::string& path = Settings().statsd_path;
  if (path.empty())
    return {};
  return platform::AnsiToWide(path);
}

bool JsonValueToString(const Json::Value& value, std::string* out) {
  switch (value.type()) {
    case Json::stringValue:
      *out = value.asString();
      return true;
    case Json::booleanValue:
      *out = value.asBool() ? "true" : "false";
      return true;
    case Json::intValue:
      *out = std::to_string(value.asInt64());
      return true;
    case Json::uintValue:
      *out = std::to_string(value.asUInt64());
      return true;
    case Json::realValue: {
      double d = value.asDouble();
      // Integral numbers print exactly (a millisecond stamp stays a stamp).
      if (std::isfinite(d) && d == std::floor(d)) {
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
          *out = std::to_string(static_cast<int64_t>(d));
          return true;
        }
        if (d >= 0 && d < 18446744073709551616.0) {
          *out = std::to_string(static_cast<uint64_t>(d));
          return true;
        }
      }
      std::ostringstream os;
      os << d;
      *out = os.str();
      return true;
    }
    default:
      return false;
  }
}

bool JsonValueToInt(const Json::Value& value, int32_t* out) {
  if (value.isString()) {
    std::string text = value.asString();
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(text.c_str(), &end, 10);
    bool digits = end != text.c_str();
    *out = static_cast<int32_t>(number);
    return digits && *end == '\0' && errno != ERANGE &&
           number >= std::numeric_limits<int32_t>::min() &&
           number <= std::numeric_limits<int32_t>::max();
  }
  if (!value.isConvertibleTo(Json::intValue))
    return false;
  *out = value.asInt();
  return true;
}

}  // namespace vesk
