#pragma once

// The signaling client's operations that the game link calls, beyond those
// of a Conductor (UI thread). The signaling client implements them.

#include <cstdint>
#include <string>

#include "agent/conductor/conductor_client.h"

namespace vesk {

class GameLinkClient : public ConductorClient {
 public:
  static constexpr int32_t STATE_CONNECTED = 7;

  // Tells the gateway the server and character names of every room of the
  // game process (or marks its room group for UpdateRoomGroup).
  virtual void SendUpdateRoom(uint32_t game_pid) = 0;
  // Asks the gateway to push a notification to the user's phone.
  virtual void SendRequestPush(const std::string& play_app_id,
                               const std::string& game_client_id,
                               uint32_t category,
                               const std::string& title,
                               const std::string& body) = 0;
  // Sends a text to the viewers of every room of a room group.
  virtual void SendToRoomDataChannel(const std::string& room_group_id, const std::string& text) = 0;
  // SetAgentInfo for one account (proxy status 0 or 1).
  virtual void SendAgentInfo(const std::string& email,
                             const std::u16string& name,
                             int32_t type,
                             int32_t proxy_status,
                             const std::string& key,
                             const std::string& display_name) = 0;
  // One request; with a reply expected it is recorded under `context`.
  virtual void SendRequest(const std::string& service,
                           const std::string& command,
                           const std::string& body,
                           int32_t context,
                           bool reply_expected) = 0;
  // The signed-in gateway user id and the device alias of the last viewer
  // that joined any room.
  virtual std::string user_id() const = 0;
  virtual std::string device_alias() const = 0;
  // UserType of every request: 1 when the process-wide user-type flag is set.
  virtual int32_t user_type() const = 0;
};

}  // namespace vesk
