#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/src/utilities.h"

namespace vesk {

// The separator between the fields of the login window's result text.
inline constexpr std::string_view kLoginFieldSeparator = "$^$";

// Number of fields of a login result that the agent keeps.
inline constexpr size_t kLoginInfoFieldCount = 13;

// The login window's result, one text per field (UTF-8 as received).
// Field 0 is the authentication token, 3 the user's name, 4 and 5 the sign-in
// session id and secret, 6 to 9 the flag words, 10 and 11 the provider words,
// 12 the account text. A result with fewer fields leaves the later ones as
// they were.
using LoginInfo = std::array<std::string, kLoginInfoFieldCount>;

// Index of each field of LoginInfo.
enum LoginInfoField : size_t {
  kLoginToken = 0,
  kLoginUserName = 3,
  kLoginSessionId = 4,
  kLoginSessionSecret = 5,
  kLoginAvailable = 6,
  kLoginCafeIp = 7,
  kLoginSessionRefresh = 8,
  kLoginAuto = 9,
  kLoginProvider = 10,
  kLoginProvider2 = 11,
  kLoginAccountText = 12,
};

// The SplitFields callback that fills |info|: stores field |index| and answers
// true for index < 13; answers false for a 14th field, ending the split.
bool StoreLoginField(LoginInfo* info, size_t index, std::string_view field);

// Splits a result text into |info| with StoreLoginField.
void FillLoginInfo(std::string_view text, LoginInfo* info);

}  // namespace vesk
