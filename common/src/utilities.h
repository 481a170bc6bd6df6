#pragma once

// Small shared routines: device identity (MAC text, device key), login
// application id, account-provider names, the pending message, local-time
// texts, e-mail mask, field splitting, paths, monitor bounds, text
// conversions and JSON value readers.

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/strconv.h"

namespace Json {
class Value;
}

namespace vesk {

using platform::AnsiToWide;
using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;
using platform::WideToAnsi;

// The first network adapter's address as "%02X:%02X:%02X:%02X:%02X:%02X",
// read once and kept; empty when no adapter could be read (tried again on the
// next call). Thread-safe.
std::string GetMacAddressText();
// Formats six address bytes like GetMacAddressText.
std::string FormatMacText(const uint8_t mac[6]);
// The first adapter's address as twelve lower-case hex digits (the device
// key's input); empty when there is none.
std::string GetMacAddressHex();

// MD5 of `text` as 32 lower-case hex digits. The first result is kept: later
// calls return it whatever their argument. Thread-safe.
std::string GetDeviceKey(std::string_view text);
// The digest itself, without the cache.
std::string Md5Hex(std::string_view text);

// The login application id (36-character upper-case GUID text).
std::string GetTargetAppId();

// Display word of an account-provider number ("Integration" for unknown).
const char* AuthProviderDisplayName(int provider);

// Pending message: one text (at most 255 units) shown once as a message box.
void SetPendingMessage(std::u16string_view text);
bool HasPendingMessage();
// Hands the pending text over and clears the flag; false when none pending.
bool TakePendingMessage(std::u16string* text);

// Local time as "MM-DD hh:mm" (e.g. "09-28 20:44").
std::string FormatLocalTime();
std::u16string FormatLocalTimeW();
std::string FormatLocalTime(const std::tm& local_time);

// The e-mail with part of its local name replaced by '*'.
std::string MaskEmail(std::string_view email);

// Calls `field(index, piece)` for each piece of `text` between separators,
// index from 0. A text ending with the separator yields a last, empty piece
// (the result is then the callback's answer for it); an empty text one empty
// piece. Stops when the callback answers false (result false); true when
// every piece was handed over.
bool SplitFields(std::string_view text,
                 const std::function<bool(int index, std::string_view field)>& field,
                 std::string_view separator = "$^$");

// Absolute, canonical form of `path` ("." and ".." removed); the path
// unchanged when it cannot be resolved.
std::string GetCanonicalPath(const std::string& path);

// Monitor bounds: the union of all monitors and the primary monitor's
// rectangle. When no monitor is marked primary, the first one counts as
// primary (so a window centred on it stays on screen).
struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};
struct MonitorInfo {
  Rect rect;
  bool primary = false;
};
struct MonitorBounds {
  Rect all;
  Rect primary;
};
MonitorBounds ComputeMonitorBounds(const std::vector<MonitorInfo>& monitors);

// The window a process shows as its main window: visible and without owner.
struct WindowCandidate {
  uint32_t pid = 0;
  bool visible = false;
  bool has_owner = false;
};
bool IsProcessMainWindow(const WindowCandidate& window, uint32_t pid);

// The configured `statsd_path` as wide text; empty when unset.
std::u16string GetStatsdPathWide();

// A JSON value as text: a string unchanged, a boolean "true"/"false", an
// integral number (within 64 bits) in decimal, any other number with six
// significant digits; false for null, arrays and objects (output unchanged).
bool JsonValueToString(const Json::Value& value, std::string* out);
// A JSON value as a 32-bit integer: a string must be a whole decimal number
// (the number parsed is stored even when the check fails); other values
// must be convertible (null 0, booleans 0/1, numbers truncated).
bool JsonValueToInt(const Json::Value& value, int32_t* out);

}  // namespace vesk
