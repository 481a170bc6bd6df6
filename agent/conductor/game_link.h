#pragma once

// The game link's operations that a Conductor calls: records to the game,
// the game-window check and the handlers of the viewer's input commands.
// UI thread. The main window implements them.

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/src/global_code.h"

namespace vesk {

class Conductor;

// One record for the game's message map: id, value a (`number`), an
// optional text and value b (`value`), as the record's form takes them.
struct GameMessageRequest {
  uint32_t id = 0;
  uint32_t number = 0;
  std::optional<std::string> text;
  uint32_t value = 0;
  bool operator==(const GameMessageRequest&) const = default;
};

// Reader state of a game-to-agent half kept between passes: the copy of the
// last record and the last refusal logged, so a game that keeps writing the
// same garbage is logged once, not on every pass.
struct GameHalfReader {
  std::vector<uint8_t> scratch;
  std::string last_refusal;
  // The game made its map smaller than we mapped it: it is not touched again.
  bool map_lost = false;
};

// Records the Conductor sends.
inline constexpr uint32_t kGameMessageStreamingStarted = 0x101;
inline constexpr uint32_t kGameMessageStreamingEnded = 0x102;
inline constexpr uint32_t kGameMessageDataChannelOpen = 0x1102;
inline constexpr uint32_t kGameMessageWindowRestored = 0x10071;

class GameLink {
 public:
  virtual ~GameLink() = default;

  virtual void SendToGame(Conductor* conductor, const std::vector<GameMessageRequest>& records) = 0;
  // 0 when the game window exists and is shown; EINITRTC_WINDOW_NOT_EXIST or
  // EINITRTC_WINDOW_MINIMIZED otherwise.
  virtual GlobalCode CheckGameWindow(Conductor* conductor) = 0;

  // A web viewer's mouse text (it contains "mouse_"); false when not handled.
  virtual bool HandleMouseText(Conductor* conductor, const std::string& text) = 0;
  virtual bool HandleKeyInput(Conductor* conductor, const Json::Value& command) = 0;
  virtual bool HandleNamedKeyInput(Conductor* conductor, const Json::Value& command) = 0;
  virtual bool HandleVkeyInput(Conductor* conductor, const Json::Value& command) = 0;
  virtual bool HandleVjoystickInput(Conductor* conductor, const Json::Value& command) = 0;
  virtual bool HandleActionEvent(Conductor* conductor, const Json::Value& command) = 0;
  virtual bool HandleTextInput(Conductor* conductor, const Json::Value& command) = 0;
  virtual bool HandleWebShowState(Conductor* conductor, const Json::Value& command) = 0;
  // The room's session ends (its viewer left): what it still had waiting
  // for the game is dropped.
  virtual void OnRoomClosed(Conductor* conductor) { (void)conductor; }
};

}  // namespace vesk
