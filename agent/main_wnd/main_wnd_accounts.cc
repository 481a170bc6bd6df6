// The controller's side of the linked accounts: what the signaling client
// asks of the saved accounts, the account rows the window shows, and the
// linking and unlinking of an account from its row's switch.

#include <chrono>
#include <string>

#include "agent/conductor/conductor.h"
#include "agent/gamelink/game_link_client.h"
#include "agent/gamelink/game_scan.h"
#include "agent/main_wnd/main_wnd.h"
#include "agent/signaling/signaling_text.h"
#include "agent/window/account_store.h"
#include "agent/window/agent_window.h"
#include "common/src/config_values.h"
#include "common/src/global_code.h"
#include "common/src/localized_text.h"
#include "common/src/logger.h"
#include "common/src/utilities.h"
#include "platform/base/strconv.h"

namespace vesk {
namespace {

// Notice texts of a link change: title and body.
constexpr int kLinkedTitleTextId = 55;
constexpr int kUnlinkedTitleTextId = 56;
constexpr int kLinkedBodyTextId = 57;
constexpr int kUnlinkedBodyTextId = 58;
// A second toggle of one account within this many seconds is ignored.
constexpr int64_t kToggleGapSeconds = 2;

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::u16string LinkNotice(int title_id, int body_id) {
  return std::u16string(GetLocalizedText(title_id)) + u"\r\n" + GetLocalizedText(body_id);
}

}  // namespace

std::string MainWnd::SignedInUserId() const {
  return game_link_client_ ? game_link_client_->user_id() : std::string();
}

int MainWnd::LoginProviderNumber() const {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  static const struct {
    const char* code;
    int number;
  } kProviders[] = {{"google", 2}, {"facebook", 3}, {"appleid", 4},  {"twitter", 5},
                    {"line", 6},   {"vk", 7},       {"hp_email", 1}, {"hp_phone", 10}};
  for (const auto& p : kProviders)
    if (login_info_[kLoginProvider] == p.code && p.number != 1)
      return p.number;
  const std::string& second = login_info_[kLoginProvider2];
  return second == "korr" ? 8 : second == "korr2" ? 9 : 1;
}

std::u16string MainWnd::SignedInAccountLine(bool with_tag) const {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (login_info_[kLoginAccountText].empty())
    return {};
  return window::AccountDisplayName(LoginProviderNumber(), login_info_[kLoginAccountText],
                                    platform::Utf8ToUtf16(login_info_[kLoginUserName]), with_tag,
                                    LanguageIndex(), window::DefaultAccountDomains());
}

AccountDisplayList::iterator MainWnd::AccountAtRow(int row) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  // The signed-in user's own account has no row: it is stepped over.
  const std::string own = SignedInUserId();
  if (row < 0)
    return account_display_list_.end();
  for (auto it = account_display_list_.begin(); it != account_display_list_.end(); ++it) {
    if (it->first == own)
      continue;
    if (row-- == 0)
      return it;
  }
  return account_display_list_.end();
}

window::AccountRow MainWnd::AccountRowOf(const AccountInfo& a) const {
  return {platform::Utf8ToUtf16(a.display_name), platform::Utf8ToUtf16(a.maskedEmail),
          platform::Utf8ToUtf16(a.time), a.type, a.enabled};
}

void MainWnd::SendSelectedAccountInfo(const std::string& key) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  const std::string own = SignedInUserId();
  int others = 0;
  const AccountInfo* found = nullptr;
  for (const auto& [id, a] : accounts_) {
    others += id != own;
    if (id == key)
      found = &a;
  }
  RebuildAccountDisplayList();
  if (!account_display_list_.empty()) {
    account_display_list_.front().second.isHead = true;
    account_display_list_.back().second.isTail = true;
  }
  if (window_) {
    window::ScrollList& list = window_->state().account_list;
    list.SetAccountRows(others);
    list.Scroll(window::kTop);
    window_->Repaint();
  }
  if (!found) {
    LOG_MAIN << "Warning: SendSelectedAccountInfo - no saved account " << key;
    return;
  }
  if (key == own) {
    if (game_link_client_)
      game_link_client_->SendAgentInfo(found->email, found->name, found->type,
                                       found->enabled ? 1 : 0, key, found->display_name);
  } else {
    ShowLoginPage();
  }
}

bool MainWnd::GetAccountStrings(const std::string& user_id,
                                std::string* login_name,
                                std::string* user_name,
                                std::string* provider_word,
                                std::string* display_name) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  auto it = accounts_.find(user_id);
  if (it == accounts_.end())
    return false;
  const AccountInfo& a = it->second;
  if (login_name)
    *login_name = a.email;
  if (user_name)
    *user_name = CutUtf8(platform::Utf16ToUtf8(a.name), 511);
  if (provider_word)
    *provider_word = AuthProviderDisplayName(a.type);
  if (display_name)
    *display_name = a.display_name;
  return true;
}

bool MainWnd::ToggleAccountLink(const std::string& key) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  auto shown = account_display_list_.begin();
  while (shown != account_display_list_.end() && shown->first != key)
    ++shown;
  if (shown == account_display_list_.end())
    return false;
  AccountInfo& entry = shown->second;
  auto saved = accounts_.find(key);
  const int64_t now = UnixSeconds();
  if (now - entry.time_stamp < kToggleGapSeconds)
    return false;
  // The stamp goes into the map as well, so a rebuilt list keeps the gap.
  entry.time_stamp = now;
  if (saved != accounts_.end())
    saved->second.time_stamp = now;
  const int icon = window::ProviderIconIndex(entry.type);
  const std::u16string label =
      window::AccountDisplayName(entry.type, entry.maskedEmail, entry.name, icon == 0,
                                 LanguageIndex(), window::DefaultAccountDomains());
  entry.enabled = !entry.enabled;
  if (saved != accounts_.end())
    saved->second.enabled = !saved->second.enabled;
  const bool linked = entry.enabled;
  const NoticeArgs args{true, label, icon};
  if (!linked)
    ShowNotice(LinkNotice(kUnlinkedTitleTextId, kUnlinkedBodyTextId), true, args);

  const std::string own = SignedInUserId();
  int count = 0;
  bool own_shown = false;
  for (const auto& [id, a] : account_display_list_) {
    count += a.enabled;
    own_shown = own_shown || id == own;
  }
  const std::string linked_count = std::to_string(count + (own_shown ? 0 : 1));

  bool involved = false;
  GameLinkClient* client = game_link_client_;
  if (entry.is_launcher) {
    involved = true;
    if (client) {
      client->SendAgentInfo(entry.email, entry.name, entry.type, linked ? 1 : 0, key,
                            entry.display_name);
      client->SendSetLogData(linked ? 7 : 8, key, "", "", linked_count);
    }
  }
  for (const auto& c : conductors_) {
    if (c->room().game_client_id_ != key)
      continue;
    involved = true;
    const std::string play_app_id = gamelink::GetPlayAppId(c->room().game_key_);
    if (linked) {
      if (client)
        client->SendSetLogData(7, key, play_app_id, "", linked_count);
      continue;
    }
    const GameRoomState leave =
        Settings().support_multi_room ? GRS_LEAVE_ROOMGROUP : GRS_LEAVE_ROOM;
    if (c->room().room_state_ == GRS_MAKING_ROOM || c->room().room_state_ == GRS_IN_ROOM) {
      c->room().room_state_ = leave;
      c->room().leave_reason_ = LRR_ACCOUNT_CHANGE;
    } else if (c->room().room_state_ == GRS_PEER_CONNECT ||
               c->room().room_state_ == GRS_PEER_CONNECTING ||
               c->room().room_state_ == GRS_PEER_CONNECTED) {
      c->room().room_state_ = leave;
      c->room().leave_reason_ = LRR_ACCOUNT_CHANGE;
      if (client)
        client->SendToPeer(
            "AgentStatus",
            "<ErrorCode>" + std::to_string(EINITRTC_ACCOUNT_DISABLE) + "</ErrorCode>\n",
            c->room().room_id_);
    }
    if (client)
      client->SendSetLogData(8, key, play_app_id, "", linked_count);
  }

  bool answer = true;
  if (linked && involved) {
    ShowNotice(LinkNotice(kLinkedTitleTextId, kLinkedBodyTextId), true, args);
  } else if (linked) {
    // Neither the launcher's account nor the user of a running game: the
    // link is undone and the user is told that nothing runs.
    entry.enabled = false;
    if (saved != accounts_.end())
      saved->second.enabled = false;
    entry.time = FormatLocalTime();
    answer = false;
  }
  LOG_MAIN << "ToggleAccountLink - " << key
           << (answer ? (linked ? " linked" : " unlinked") : " not linked: nothing runs") << " ("
           << linked_count << " linked)";
  if (window_)
    window_->Repaint();
  return answer;
}

void MainWnd::OnAccountSwitch(int row) {
  auto it = AccountAtRow(row);
  if (it == account_display_list_.end() || !window_)
    return;
  if (it->second.enabled) {
    ToggleAccountLink(it->first);  // unlinking needs no question
    return;
  }
  window_->AskToLink(AccountRowOf(it->second));
}

window::AgentWindow::LinkAnswer MainWnd::OnLinkAccount(int row) {
  using Answer = window::AgentWindow::LinkAnswer;
  auto it = AccountAtRow(row);
  if (it == account_display_list_.end()) {
    // The list changed under the dialog: the account is gone.
    LOG_MAIN << "Warning: ToggleAccountLink - the account of row " << row << " is no longer listed";
    return Answer::kLinked;
  }
  if (UnixSeconds() - it->second.time_stamp < kToggleGapSeconds)
    return Answer::kStay;
  if (ToggleAccountLink(it->first))
    return Answer::kLinked;
  it = AccountAtRow(row);
  if (it != account_display_list_.end())
    it->second.enabled = false;
  return Answer::kRefused;
}

void MainWnd::OnLinkCancel(int row) {
  auto it = AccountAtRow(row);
  if (it != account_display_list_.end())
    it->second.enabled = false;
}

}  // namespace vesk
