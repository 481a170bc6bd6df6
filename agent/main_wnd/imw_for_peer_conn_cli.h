#pragma once

// What the signaling client calls on the controller (UI thread), in this
// order of operations. The controller (MainWnd) implements it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/main_wnd/account_info.h"
#include "common/src/agent_enums.h"

namespace vesk {

class Conductor;
class PeerConnectionClient;

// Extra line of a notice (a provider icon and a text), or none.
struct NoticeArgs {
  bool has_extra = false;
  std::u16string extra_text;
  int32_t value = 0;
};

using ConductorList = std::vector<std::shared_ptr<Conductor>>;

class IMWforPeerConnCli {
 public:
  virtual ~IMWforPeerConnCli() = default;
  virtual void RegisterClient(PeerConnectionClient* client) = 0;
  virtual ConductorList& GetConductors() = 0;
  virtual AccountMap& GetAccounts() = 0;
  // The game scan; true when it changed something for the client to act on.
  virtual bool UpdateGames() = 0;
  virtual void ClearConductors() = 0;
  virtual void RefreshPage() = 0;
  virtual void OnRequestResult(int response_code, int error_code) = 0;
  virtual void ShowNotice(const std::u16string& text, bool with_time, NoticeArgs args) = 0;
  virtual void ShowNoticeUtf8(const std::string& text, bool with_time) = 0;
  virtual void ShowLoginPage() = 0;
  virtual void SendSelectedAccountInfo(const std::string& key) = 0;
  // The texts of a saved account (each output may be null); false, with
  // nothing written, when no saved account has the id.
  virtual bool GetAccountStrings(const std::string& user_id,
                                 std::string* login_name,
                                 std::string* user_name,
                                 std::string* provider_word,
                                 std::string* display_name) = 0;
  virtual void NotifyEvent(EventMessageType type,
                           const std::string& key,
                           const std::string& value) = 0;
  virtual void ClearLoginState() = 0;
  virtual void SaveErrorCode(int code) = 0;
  // The saved code (then "0" is stored), or -1 when none is stored.
  virtual int TakeErrorCode() = 0;
  // The Conductor of a further room of `first`'s room group; false when it
  // could not be made.
  virtual bool MakeConductor(Conductor* first, std::string room_id, int room_type) = 0;
  virtual std::string MakeAccountDisplayName(int type,
                                             const std::string& masked_login,
                                             const std::u16string& name,
                                             bool with_tag) = 0;
};

}  // namespace vesk
