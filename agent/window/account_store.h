#pragma once

// The saved account list: the display order of the accounts, the display-name
// rule, and the stored form (compact JSON {"accountInfos":[...]} with one
// object per display entry, members in a fixed order, protected with
// EncryptString). A stored text that cannot be read is refused whole with a
// logged reason; an element that is no account is left out with one.

#include <string>
#include <string_view>
#include <vector>

#include "agent/main_wnd/account_info.h"

namespace vesk::window {

// The display list of a map: newest user-information update first (signed
// time_stamp_msec), on a tie the larger user id first.
AccountDisplayList SortedDisplayList(const AccountMap& map);

// The four domains of the service's own account system (each begins with '@').
struct AccountDomains {
  std::string master;      // accounts 1 and 10
  std::string korr;        // 8
  std::string korr2;       // 9
  std::string master_alt;  // compared for the social accounts 2-7
};
AccountDomains DefaultAccountDomains();

// The display-name rule (tag texts in `language`); at most 255 UTF-16 units
// of the login text.
std::u16string AccountDisplayName(int type,
                                  std::string_view login,
                                  std::u16string_view name,
                                  bool with_tag,
                                  int language,
                                  const AccountDomains& domains);

// The account JSON of a display list, compact, UTF-8.
std::string AccountListJson(const AccountDisplayList& list);

struct ParsedAccounts {
  AccountMap map;
  int elements = 0;              // array elements read
  std::vector<std::string> log;  // lines for the main log
};
// Reads the account JSON; false (with the reason in `*reason`) when the text
// is no such document. Entries whose id is already there keep the first.
bool ParseAccountList(std::string_view json, ParsedAccounts* out, std::string* reason);

}  // namespace vesk::window
