#pragma once

// The game link's side of a Conductor: records into the game's message map,
// the game-window checks with their reports to the viewer, and the handlers
// of the viewer's mouse, key, virtual-key, joystick and text input and of
// the web viewer's show state. UI thread only.
//
// Windows: for loader versions 3 and 4 the game names its window in its
// message map, for 1 and 2 the agent looks it up by process. Either way a
// window is used only while it belongs to the game's process, so a game
// cannot make the agent move, hide, focus or type into another program's
// window. Typed text is queued per game, paced by a timer instead of holding
// the UI thread, and typed only while the keyboard's input focus is a window
// of the game's process and no other client holds the keyboard; otherwise
// the game's queue is dropped and the viewer told. A room's waiting text
// goes when its session ends.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/conductor/game_link.h"
#include "common/src/game_key.h"
#include "platform/desktop/window_system.h"
#include "rtc/base/sequence_checker.h"

namespace vesk {

class Conductor;
class GameLinkClient;

namespace gamelink {

using platform::desktop::Rect;
using platform::desktop::WindowId;

// AgentStatus fragments for a viewer.
std::string FormatWindowNotExistStatus(int code);
std::string FormatWindowMinimizedStatus(int code);
std::string FormatLockScreenStatus(int code);

class GameInput : public GameLink {
 public:
  // Runs `task` after `delay_ms` on the UI thread.
  using Scheduler = std::function<void(int delay_ms, std::function<void()> task)>;
  // Pause after each typed character.
  static constexpr int kTypingPauseMs = 10;
  // Typed units waiting at most for one game; a text beyond is refused.
  static constexpr size_t kMaxPendingUnits = 2048;

  explicit GameInput(platform::desktop::WindowSystem* windows);
  ~GameInput() override;

  void set_client(GameLinkClient* client) {
    RTC_DCHECK_RUN_ON(&sequence_);
    client_ = client;
  }
  void set_console_locked(bool locked) {
    RTC_DCHECK_RUN_ON(&sequence_);
    console_locked_ = locked;
  }
  bool console_locked() const {
    RTC_DCHECK_RUN_ON(&sequence_);
    return console_locked_;
  }
  // Wall clock in whole seconds (tests set their own).
  void set_clock(std::function<int64_t()> now_seconds) {
    RTC_DCHECK_RUN_ON(&sequence_);
    now_seconds_ = std::move(now_seconds);
  }
  void set_scheduler(Scheduler scheduler) {
    RTC_DCHECK_RUN_ON(&sequence_);
    scheduler_ = std::move(scheduler);
  }

  // GameLink
  void SendToGame(Conductor* conductor, const std::vector<GameMessageRequest>& records) override;
  GlobalCode CheckGameWindow(Conductor* conductor) override;
  bool HandleMouseText(Conductor* conductor, const std::string& text) override;
  bool HandleKeyInput(Conductor* conductor, const Json::Value& command) override;
  bool HandleNamedKeyInput(Conductor* conductor, const Json::Value& command) override;
  bool HandleVkeyInput(Conductor* conductor, const Json::Value& command) override;
  bool HandleVjoystickInput(Conductor* conductor, const Json::Value& command) override;
  bool HandleActionEvent(Conductor* conductor, const Json::Value& command) override;
  bool HandleTextInput(Conductor* conductor, const Json::Value& command) override;
  bool HandleWebShowState(Conductor* conductor, const Json::Value& command) override;
  void OnRoomClosed(Conductor* conductor) override;

  // The game's window, or 0 when it has none of its own process.
  WindowId GameWindow(Conductor* conductor);
  // True when input must be dropped (the viewer has been told why).
  bool CheckGameWindowForInput(Conductor* conductor, WindowId window);
  // False when the window could not be shown (the viewer has been told).
  bool BringGameWindowToFront(Conductor* conductor, WindowId window, GameType type);
  // Units still waiting to be typed, for every game.
  size_t pending_typing() const;

 private:
  // One character (or surrogate pair) to type, with the room it came from.
  struct TypedUnit {
    const Conductor* room = nullptr;
    std::weak_ptr<Conductor> alive;
    std::vector<platform::desktop::KeyInput> inputs;
  };
  // A mouse action of the viewer, read from its command.
  struct Action {
    int32_t mode = 0, move = 0, width = 0, height = 0;
    double rx = 0, ry = 0;  // the point as parts of the viewer's picture
  };
  struct Placement {
    platform::desktop::Rect window;
    platform::desktop::Rect client;
    platform::desktop::Monitor monitor;
    platform::desktop::Rect primary;
  };

  void Report(Conductor* conductor, const std::string& fragment);
  // The "key" member of a named or numbered key command, or nothing when the
  // command is to be ignored: no key, a key longer than the working copy
  // holds, or a game whose window refuses input now.
  std::optional<std::string> KeyForInput(Conductor* conductor, const Json::Value& command);
  // Restores a minimised window; false when it stays minimised.
  bool Restore(WindowId window);
  bool ReadPlacement(WindowId window, Placement* placement);
  void KeepOnMonitor(Conductor* conductor, WindowId window, GameType type, Placement* placement);
  // The steps of an "actionEvent": false when the action goes no further.
  bool ActionWindowReady(Conductor* conductor,
                         GameType type,
                         WindowId window,
                         Placement* placement);
  bool ReadAction(Conductor* conductor, const Json::Value& command, Action* action);
  bool MapToClient(Conductor* conductor,
                   const Action& action,
                   const Rect& client,
                   int32_t* x,
                   int32_t* y);
  void SendButtons(Conductor* conductor,
                   GameType type,
                   int32_t mode,
                   uint32_t point,
                   int32_t x,
                   int32_t y,
                   const Rect& client);
  // True at most every 5 s per room: a window problem is told to the viewer.
  bool WindowReportDue(Conductor* conductor);
  void QueueTyping(Conductor* conductor, const std::u16string& units);
  void TypeNext();
  // Why the keys of game `pid` cannot be typed now (0 when they can): an
  // AgentStatus code for the viewer.
  int TypingRefusal(uint32_t pid);
  // One "actionEvent" press state per game.
  int32_t& ActionMode(Conductor* conductor);

  platform::desktop::WindowSystem* const windows_;
  GameLinkClient* client_ = nullptr;
  bool console_locked_ = false;
  std::function<int64_t()> now_seconds_;
  Scheduler scheduler_;
  std::map<uint32_t, int32_t> last_action_mode_;      // by game process
  std::map<uint32_t, int32_t> last_stick_mode_;       // by game process
  std::map<uint32_t, std::deque<TypedUnit>> typing_;  // by game process
  bool typing_scheduled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  rtc::SequenceChecker sequence_;
};

}  // namespace gamelink
}  // namespace vesk
