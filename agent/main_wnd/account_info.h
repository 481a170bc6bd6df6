#pragma once

// One account met on this PC (the signed-in user, the launcher's account, the
// user key of each running game client) and the two containers the
// controller keeps them in. UI thread only.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

struct AccountInfo {
  bool is_launcher = false;  // the account the local launcher reports
  int32_t type = 0;          // account provider number; 0 until known
  std::u16string name;
  std::string email;
  std::string maskedEmail;
  std::string time;
  bool enabled = false;  // linked: its games may be streamed
  bool isHead = false;
  bool isTail = false;
  int64_t time_stamp = 0;       // UNIX seconds of the last link or unlink
  int64_t time_stamp_msec = 0;  // milliseconds of the last user-information update
  std::string display_name;
};

// User id (compared byte by byte) → account.
using AccountMap = std::map<std::string, AccountInfo>;
// The map's entries in display order.
using AccountDisplayList = std::vector<std::pair<std::string, AccountInfo>>;

}  // namespace vesk
