#pragma once

// The signaling client's operations that a Conductor calls (all on the UI
// thread). The signaling client implements them.

#include <cstdint>
#include <string>

namespace vesk {

class Conductor;

class ConductorClient {
 public:
  // Connection states of the client that a Conductor looks at.
  static constexpr int32_t STATE_NOT_CONNECTED = 2;
  static constexpr int32_t STATE_DISCONNECTING = 8;

  virtual ~ConductorClient() = default;

  // Relays a session description ("Offer") or a candidate ("Candidate") to
  // the room's viewer.
  virtual void SendToPeer(const std::string& command,
                          const std::string& json,
                          const std::string& room_id) = 0;
  // A SetLogData report.
  virtual void SendSetLogData(int32_t log_type,
                              const std::string& game_client_id,
                              const std::string& play_app_id,
                              const std::string& room_id,
                              const std::string& data) = 0;
  // Tells the viewers of a room group how many rooms of the game are connected.
  virtual void SendViewerCount(const std::string& room_group_id) = 0;
  // The quality report of a Conductor's statistics snapshot.
  virtual void SendStatsLog(Conductor* conductor) = 0;
  // The client's connection state (STATE_*).
  virtual int32_t state() const = 0;
};

}  // namespace vesk
