#pragma once

// Small text rules of the signaling requests.

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// `text` cut to at most `max_bytes` bytes without splitting a UTF-8 character.
std::string CutUtf8(std::string_view text, size_t max_bytes);
// `text` as one line of at most `max_bytes` bytes: CR and LF become blanks
// and whole UTF-8 characters are kept (a gateway's text put into a status
// line or a log line, where a line break would start a header of its own).
std::string OneLine(std::string_view text, size_t max_bytes = 200);
// `text` cut to at most `max_units` UTF-16 units without splitting a pair.
std::u16string CutUtf16(std::u16string_view text, size_t max_units);

// The provider code of an account: "facebook" 3, "google" 2, "apple" and
// "appleid" 4, "twitter" 5, "line" 6, "vk" 7; another word gives 9 or 8 when
// the login name holds the account domain of the second or first game title
// (settings `account_domain_title2` / `account_domain_title1`), else 1.
int32_t AccountProviderCode(std::string_view provider, std::string_view email);

// Now in 100 ns units since 1601 (the game link's time stamps).
int64_t FileTimeNow();

}  // namespace vesk
