#include "agent/gamelink/game_input.h"

#include <json/value.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "agent/conductor/conductor.h"
#include "agent/conductor/conductor_messages.h"
#include "agent/gamelink/game_link_client.h"
#include "agent/gamelink/message_map.h"
#include "common/src/logger.h"
#include "common/src/utilities.h"
#include "platform/base/strconv.h"
#include "rtc/base/thread.h"

namespace vesk::gamelink {

namespace {

using platform::desktop::KeyInput;
using platform::desktop::MapVkToScan;
using platform::desktop::Monitor;
using platform::desktop::Rect;
using platform::desktop::ShowCmd;

constexpr int kWindowNotExist = 2002;   // EINITRTC_WINDOW_NOT_EXIST
constexpr int kWindowMinimized = 2003;  // EINITRTC_WINDOW_MINIMIZED
constexpr int kLockScreen = 2007;       // EINITRTC_LOCK_SCREEN
constexpr int32_t kMaxPictureSide = 10000;
constexpr int32_t kMaxWheelDelta = 9999;
constexpr int64_t kStatusGateSeconds = 5;
constexpr size_t kMaxKeyText = 127;

constexpr uint32_t kWindowRestoreRequest = 0x10070;
constexpr uint32_t kWindowNotMoved = 0x10072;

// A member as text (the handler's default when it is missing).
std::string Member(const Json::Value& command, const char* name, const char* fallback) {
  std::string text = fallback;
  if (command.isObject() && command.isMember(name))
    JsonValueToString(command[name], &text);
  return text;
}

// The leading decimal number of a text (white space skipped); false when
// there is none or it does not fit 32 bits.
bool LeadingInt(const std::string& text, int32_t* out) {
  const char* start = text.c_str();
  while (*start == ' ' || *start == '\t' || *start == '\n' || *start == '\r')
    ++start;
  const char* digits = start + (*start == '-' || *start == '+');
  if (!std::isdigit(static_cast<unsigned char>(*digits)))
    return false;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(start, &end, 10);
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
    return false;
  *out = static_cast<int32_t>(value);
  return true;
}
// The same, with 0 for a missing or empty text.
bool IntOrZero(const std::string& text, int32_t* out) {
  if (text.empty()) {
    *out = 0;
    return true;
  }
  return LeadingInt(text, out);
}

bool DigitsAndMinus(const std::string& text) {
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-')
      return false;
  return true;
}

uint32_t Point(int32_t x, int32_t y) {
  return (static_cast<uint32_t>(y) & 0xFFFF) << 16 | (static_cast<uint32_t>(x) & 0xFFFF);
}

// A record without values (form A).
GameMessageRequest Plain(uint32_t id) {
  return GameMessageRequest{id, 0, std::nullopt, 0};
}

GameMessageRequest Mouse(uint32_t id, uint32_t a, uint32_t point) {
  return GameMessageRequest{id, a, std::nullopt, point};
}

// Key records: 0x2100 down, 0x2101 up, 0x2104 system down, 0x2105 system up.
GameMessageRequest Key(uint32_t id, uint16_t vk, bool extended = false) {
  static constexpr uint32_t kFlags[] = {0x00000001, 0xC0000001, 0, 0, 0x20000001, 0xE0000001};
  uint32_t b = (uint32_t{MapVkToScan(vk)} << 16) + kFlags[id - 0x2100];
  if (extended && (id == 0x2100 || id == 0x2101))
    b |= 0x01000000;
  return GameMessageRequest{id, vk, std::nullopt, b};
}

// The button flags and the release record of a held button.
uint32_t HeldFlags(int32_t held) {
  return held == 1 ? 1 : held == 4 ? 2 : held == 6 ? 0x10 : 0;
}
void AddRelease(int32_t held, uint32_t point, std::vector<GameMessageRequest>* records) {
  if (held == 1)
    records->push_back(Mouse(0x2202, 0, point));
  else if (held == 4)
    records->push_back(Mouse(0x2205, 0, point));
  else if (held == 6)
    records->push_back(Mouse(0x2208, 0, point));
}

// The records of a mode of the text mouse form, the held button `*held`
// released first where the mode presses or releases another.
std::vector<GameMessageRequest> TextModeRecords(int32_t mode, uint32_t point, int32_t* held_out) {
  int32_t& held = *held_out;
  std::vector<GameMessageRequest> records;
  switch (mode) {
    case 1:
      records.push_back(Mouse(0x2201, 1, point));
      held = 1;
      break;
    case 2:
      records.push_back(Mouse(0x2200, HeldFlags(held), point));
      break;
    case 3:
    case 5:
    case 7: {
      const int32_t own = mode == 3 ? 1 : mode == 5 ? 4 : 6;
      for (int32_t other : {1, 4, 6})
        if (other != own && held == other)
          AddRelease(other, point, &records);
      records.push_back(Mouse(mode == 3 ? 0x2202 : mode == 5 ? 0x2205 : 0x2208, 0, point));
      held = 0;
      break;
    }
    case 4:
      records.push_back(Mouse(0x2204, 2, point));
      held = 4;
      break;
    case 6:
      records.push_back(Mouse(0x2207, 0x10, point));
      held = 6;
      break;
    case 9:
    case 10:
      AddRelease(held, point, &records);
      records.push_back(Mouse(mode == 9 ? 0x2203 : 0x2206, 0, point));
      records.push_back(Mouse(mode == 9 ? 0x2202 : 0x2205, 0, point));
      held = 0;
      break;
    default:
      AddRelease(held, point, &records);
      records.push_back(Mouse(0x2200, 0, point));
      held = mode;
      break;
  }
  return records;
}

bool LeavesWorkArea(const Rect& window, const Rect& work) {
  return window.top < work.top || window.left < work.left || window.right > work.right ||
         window.bottom > work.bottom;
}

std::string Fragment(const char* format, int code) {
  char text[128];
  std::snprintf(text, sizeof(text), format, code);
  return text;
}

struct NamedKey {
  const char* name;
  uint16_t vk;
  bool extended;
};

// Virtual keys of the web viewers' key-name ids 1 to 50 (0: none).
NamedKey WebKeyOfId(int32_t id) {
  static constexpr NamedKey kById[] = {{"", 0, false},
                                       {"tab", 0x09, false},
                                       {"esc", 0x1B, false},
                                       {"up", 0x26, true},
                                       {"left", 0x25, true},
                                       {"right", 0x27, true},
                                       {"down", 0x28, true},
                                       {"printscreen", 0x2C, true},
                                       {"scrolllock", 0x91, false},
                                       {"pausebreak", 0x13, true},
                                       {"insert", 0x2D, true},
                                       {"delete", 0x2E, true},
                                       {"home", 0x24, true},
                                       {"end", 0x23, true},
                                       {"pageup", 0x21, true},
                                       {"pagedown", 0x22, true},
                                       {"capslock", 0x14, false},
                                       {"backspace", 0x08, false},
                                       {"enter", 0x0D, false},
                                       {"shift", 0x10, false},
                                       {"ctrl", 0x11, false},
                                       {"alt", 0x12, false},
                                       {"space", 0, false},
                                       {"spacebar", 0x20, false},
                                       {"apostrophe", 0xDE, false},
                                       {"minus", 0xBD, false},
                                       {"equals", 0xBB, false},
                                       {"openbracke", 0xDB, false},
                                       {"backslash", 0xDC, false},
                                       {"closebracke", 0xDD, false},
                                       {"semicolon", 0xBA, false},
                                       {"opensinglequoto", 0xC0, false},
                                       {"comma", 0xBC, false},
                                       {"period", 0xBE, false},
                                       {"slash", 0xBF, false},
                                       {"ime", 0x15, true},
                                       {"hanja", 0x19, true}};
  if (id >= 1 && id <= 36)
    return kById[id];
  if (id >= 39 && id <= 50)
    return {"", static_cast<uint16_t>(0x70 + id - 39), false};
  return {"", 0, false};
}

// The phone app's key table (names compared without regard to case).
bool AppKey(const std::string& name, uint16_t* vk, bool* extended) {
  static constexpr NamedKey kNames[] = {
      {"tab", 0x09, false},        {"esc", 0x1B, false},        {"up", 0x26, true},
      {"left", 0x25, true},        {"right", 0x27, true},       {"down", 0x28, true},
      {"printscreen", 0x2C, true}, {"scrolllock", 0x91, false}, {"pausebreak", 0x13, true},
      {"insert", 0x2D, true},      {"delete", 0x2E, true},      {"home", 0x24, true},
      {"end", 0x23, true},         {"pageup", 0x21, true},      {"pagedown", 0x22, true},
      {"capslock", 0x14, false},   {"backspace", 0x08, false},  {"enter", 0x0D, false},
      {"shift", 0x10, false},      {"ctrl", 0x11, false},       {"alt", 0x12, false},
      {"spacebar", 0x20, false},   {"'", 0xDE, false},          {"-", 0xBD, false},
      {"=", 0xBB, false},          {"[", 0xDB, false},          {"\\", 0xDC, false},
      {"]", 0xDD, false},          {";", 0xBA, false},          {"`", 0xC0, false},
      {",", 0xBC, false},          {".", 0xBE, false},          {"/", 0xBF, false}};
  std::string lower;
  for (char c : name)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  *extended = false;
  for (const NamedKey& key : kNames) {
    if (lower == key.name) {
      *vk = key.vk;
      *extended = key.extended;
      return true;
    }
  }
  if (lower.size() == 1 && std::isdigit(static_cast<unsigned char>(lower[0]))) {
    *vk = static_cast<uint16_t>(static_cast<unsigned char>(lower[0]));
    return true;
  }
  if (lower.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z') {
    *vk = static_cast<uint16_t>(lower[0] - 'a' + 'A');
    return true;
  }
  if ((lower.size() == 2 || lower.size() == 3) && lower[0] == 'f' &&
      std::isdigit(static_cast<unsigned char>(lower[1])) &&
      (lower.size() == 2 || std::isdigit(static_cast<unsigned char>(lower[2])))) {
    const int n = std::atoi(lower.c_str() + 1);
    if (n >= 1 && n <= 24) {
      *vk = static_cast<uint16_t>(0x6F + n);
      return true;
    }
  }
  return false;
}

// Splits at every `separator`.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator)
      parts.emplace_back();
    else
      parts.back().push_back(c);
  }
  return parts;
}

std::string Lower(const std::string& text) {
  std::string lower;
  for (char c : text)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower;
}

}  // namespace

std::string FormatWindowNotExistStatus(int code) {
  return Fragment("<WindowNotExist>true</WindowNotExist>\n<ErrorCode>%d</ErrorCode>\n", code);
}
std::string FormatWindowMinimizedStatus(int code) {
  return Fragment("<WindowMinimized>true</WindowMinimized>\n<ErrorCode>%d</ErrorCode>\n", code);
}
std::string FormatLockScreenStatus(int code) {
  return Fragment("<LockScreen>true</LockScreen>\n<ErrorCode>%d</ErrorCode>\n", code);
}

GameInput::GameInput(platform::desktop::WindowSystem* windows)
    : windows_(windows), now_seconds_([] { return static_cast<int64_t>(std::time(nullptr)); }) {
  scheduler_ = [](int delay_ms, std::function<void()> task) {
    rtc::Thread::Current()->PostDelayedTask(RTC_FROM_HERE, delay_ms, std::move(task));
  };
}

GameInput::~GameInput() {
  *alive_ = false;
}

// ---- records and windows ------------------------------------------------------

void GameInput::SendToGame(Conductor* conductor, const std::vector<GameMessageRequest>& records) {
  RTC_DCHECK_RUN_ON(&sequence_);
  SendToGameMap(MapViewOf(*conductor), records, &conductor->msg_scratch_);
}

void GameInput::Report(Conductor* conductor, const std::string& fragment) {
  if (client_)
    client_->SendToPeer("AgentStatus", fragment, conductor->room().room_id_);
}

WindowId GameInput::GameWindow(Conductor* conductor) {
  RTC_DCHECK_RUN_ON(&sequence_);
  if (conductor->room().loader_version_ == 3 || conductor->room().loader_version_ == 4) {
    const WindowId handle = MapWindowHandle(MapViewOf(*conductor));
    // The game writes this word: a window of another process is none.
    if (handle == 0 || windows_->OwnerPid(handle) != conductor->room().game_pid_)
      return 0;
    return handle;
  }
  WindowId cached = conductor->game_window_;
  if (cached != 0 &&
      (!windows_->IsWindow(cached) || windows_->OwnerPid(cached) != conductor->room().game_pid_))
    cached = 0;  // gone, or the id now names another process's window
  if (cached == 0)
    cached = windows_->FindProcessWindow(conductor->room().game_pid_);
  conductor->game_window_ = cached;
  return cached;
}

bool GameInput::Restore(WindowId window) {
  windows_->ShowWindow(window, ShowCmd::kShowNormal);
  // Judged by the window itself: the previous visibility that ShowWindow
  // returns says nothing about whether the window came back.
  return !windows_->IsIconic(window);
}

GlobalCode GameInput::CheckGameWindow(Conductor* conductor) {
  RTC_DCHECK_RUN_ON(&sequence_);
  const GameType type = GameTypeFromKey(conductor->room().game_key_);
  const bool v34 = conductor->room().loader_version_ == 3 || conductor->room().loader_version_ == 4;
  if (v34 && MapWindowHandle(MapViewOf(*conductor)) == 0)
    return EINITRTC_WINDOW_NOT_EXIST;
  const WindowId window = GameWindow(conductor);
  if (window == 0)
    return EINITRTC_WINDOW_NOT_EXIST;
  if (windows_->IsIconic(window)) {
    conductor->window_restored_ = true;
    if (!Restore(window)) {
      if (type == EGT_K1 || (!v34 && type == EGT_KORRCLASSIC)) {
        SendToGame(conductor, {Plain(kWindowRestoreRequest)});
        return ERRORCODE_SUCCESS;
      }
      return EINITRTC_WINDOW_MINIMIZED;
    }
  }
  return windows_->IsVisible(window) ? ERRORCODE_SUCCESS : EINITRTC_WINDOW_NOT_EXIST;
}

bool GameInput::CheckGameWindowForInput(Conductor* conductor, WindowId window) {
  RTC_DCHECK_RUN_ON(&sequence_);
  if (console_locked_) {
    Report(conductor, FormatLockScreenStatus(kLockScreen));
    return true;
  }
  if (window != 0 && windows_->IsIconic(window) && !Restore(window)) {
    Report(conductor, FormatWindowMinimizedStatus(kWindowMinimized));
    return true;
  }
  if (window != 0 && windows_->IsWindow(window) && windows_->IsVisible(window))
    return false;
  Report(conductor, FormatWindowNotExistStatus(kWindowNotExist));
  return true;
}

bool GameInput::BringGameWindowToFront(Conductor* conductor, WindowId window, GameType type) {
  RTC_DCHECK_RUN_ON(&sequence_);
  auto activate = [&] {
    windows_->ShowWindow(window, ShowCmd::kHide);
    windows_->ShowWindow(window, ShowCmd::kShow);
    const WindowId foreground = windows_->Foreground();
    windows_->AttachInput(window, foreground, true);
    windows_->ShowWindow(window, ShowCmd::kShowNormal);
    windows_->SetForeground(window);
    windows_->BringToTop(window);
    windows_->SetFocus(window);
    windows_->SetActive(window);
    windows_->Enable(window);
    windows_->AttachInput(window, foreground, false);
  };
  switch (type) {
    case EGT_K1:
    case EGT_KORRCLASSIC:
      activate();
      SendToGame(conductor, {Plain(kWindowRestoreRequest)});
      return true;
    case EGT_K2:
    case EGT_K2M:
      activate();
      return true;
    case EGT_MRRW: {
      if (windows_->IsIconic(window))
        activate();
      const WindowId foreground = windows_->Foreground();
      windows_->AttachInput(window, foreground, true);
      windows_->SetForeground(window);
      windows_->AttachInput(window, foreground, false);
      return true;
    }
    default:
      windows_->ShowWindow(window, ShowCmd::kShowNormal);
      if (windows_->IsIconic(window) || !windows_->IsVisible(window)) {
        Report(conductor, FormatWindowMinimizedStatus(kWindowMinimized));
        return false;
      }
      return true;
  }
}

bool GameInput::ReadPlacement(WindowId window, Placement* placement) {
  if (!windows_->GetWindowRect(window, &placement->window) ||
      !windows_->GetClientRectOnScreen(window, &placement->client))
    return false;
  std::vector<Monitor> monitors = windows_->Monitors();
  if (monitors.empty())
    return false;
  placement->primary = monitors.front().bounds;
  for (const Monitor& m : monitors)
    if (m.primary)
      placement->primary = m.bounds;
  placement->monitor = platform::desktop::NearestMonitor(monitors, placement->window);
  return true;
}

void GameInput::KeepOnMonitor(Conductor* conductor, WindowId window, GameType type, Placement* p) {
  if (p->client == p->window && p->window == p->primary)
    return;  // a borderless window filling the primary monitor
  const Rect& work = p->monitor.work;
  if (!LeavesWorkArea(p->window, work))
    return;
  const int32_t w = p->window.width();
  const int32_t h = p->window.height();
  const int32_t left = std::max(work.left, work.left + (work.width() / 2 - w / 2));
  const int32_t top = std::max(work.top, work.top + (work.height() / 2 - h / 2));
  if (left == p->window.left && top == p->window.top)
    return;
  if (windows_->MoveWindow(window, left, top, w, h)) {
    Placement moved;
    if (ReadPlacement(window, &moved))
      *p = moved;
  } else if (type == EGT_MRRW) {
    SendToGame(conductor, {Plain(kWindowNotMoved)});
  }
}

int32_t& GameInput::ActionMode(Conductor* conductor) {
  return last_action_mode_[conductor->room().game_pid_];
}

// ---- mouse ------------------------------------------------------------------------

bool GameInput::WindowReportDue(Conductor* conductor) {
  const int64_t now = now_seconds_();
  if (now - conductor->window_report_time_ <= kStatusGateSeconds)
    return false;
  conductor->window_report_time_ = now;
  return true;
}

bool GameInput::ActionWindowReady(Conductor* conductor,
                                  GameType type,
                                  WindowId window,
                                  Placement* placement) {
  if (window != 0 && windows_->IsIconic(window) && !Restore(window)) {
    if (WindowReportDue(conductor)) {
      if (type == EGT_K1 || type == EGT_KORRCLASSIC)
        SendToGame(conductor, {Plain(kWindowRestoreRequest)});
      else
        Report(conductor, FormatWindowMinimizedStatus(kWindowMinimized));
    }
    if (conductor->InputWarningsOn())
      LOG_MAIN << "Warning: ANC_WINDOWNOTEXIST";
    return false;
  }
  if (window == 0 || !windows_->IsWindow(window) || !windows_->IsVisible(window) ||
      !ReadPlacement(window, placement)) {
    if (WindowReportDue(conductor))
      Report(conductor, FormatWindowNotExistStatus(kWindowNotExist));
    return false;
  }
  return true;
}

bool GameInput::ReadAction(Conductor* conductor, const Json::Value& command, Action* action) {
  const std::string point_x = Member(command, "actionPointX", "-1");
  const std::string point_y = Member(command, "actionPointY", "-1");
  if (!LeadingInt(Member(command, "actionMode", "0"), &action->mode) ||
      !LeadingInt(Member(command, "actionMove", "0"), &action->move) ||
      !LeadingInt(Member(command, "screenWidth", "0"), &action->width) ||
      !LeadingInt(Member(command, "screenHeight", "0"), &action->height)) {
    LOG_MAIN << "Warning: actionEvent without a number dropped";
    return false;
  }
  const int32_t width = action->width, height = action->height, mode = action->mode;
  if (width <= 0 || width > kMaxPictureSide || height <= 0 || height > kMaxPictureSide) {
    if (conductor->InputWarningsOn())
      LOG_MAIN << "Warning: x/y abnormal skip";
    return false;
  }
  int32_t px = 0, py = 0;
  if (point_x == "-1" || point_y == "-1" || mode == 6 || mode == 7 || mode == 8) {
    px = width / 2;
    py = height / 2;
  } else if (!LeadingInt(point_x, &px) || !LeadingInt(point_y, &py)) {
    LOG_MAIN << "Warning: actionEvent without a number dropped";
    return false;
  }
  action->rx = static_cast<double>(px) / width;
  action->ry = static_cast<double>(py) / height;
  if (!(action->rx >= 0 && action->rx <= 1 && action->ry >= 0 && action->ry <= 1)) {
    LOG_MAIN << "ActionEvent Skip! => check x or y : x = " << action->rx << ", y = " << action->ry;
    return false;
  }
  return true;
}

bool GameInput::MapToClient(Conductor* conductor,
                            const Action& action,
                            const Rect& client,
                            int32_t* x,
                            int32_t* y) {
  const int32_t cw = client.width();
  const int32_t ch = client.height();
  if (cw <= 0 || ch <= 0) {
    // A collapsed client area has no aspect to correct for.
    if (conductor->InputWarningsOn())
      LOG_MAIN << "Warning: x/y abnormal skip 2 (client area " << cw << "x" << ch << ")";
    return false;
  }
  // The viewer's picture is the game's frame letterboxed into its screen.
  double rx = action.rx, ry = action.ry;
  const double va = static_cast<double>(action.width) / action.height;
  const double ga = static_cast<double>(cw) / ch;
  if (ga > va) {
    const double r = ga / va;
    ry = (ry - (r - 1) * 0.5 / r) * r;
  } else {
    const double r = va / ga;
    rx = (rx - (r - 1) * 0.5 / r) * r;
  }
  if (!(rx >= 0 && rx <= 1 && ry >= 0 && ry <= 1)) {
    if (conductor->InputWarningsOn())
      LOG_MAIN << "Warning: x/y abnormal skip 2";
    return false;
  }
  *x = static_cast<int32_t>(cw * rx);
  *y = static_cast<int32_t>(ch * ry);
  return true;
}

void GameInput::SendButtons(Conductor* conductor,
                            GameType type,
                            int32_t mode,
                            uint32_t point,
                            int32_t x,
                            int32_t y,
                            const Rect& client) {
  int32_t& held = ActionMode(conductor);
  if (conductor->InputWarningsOn())
    LOG_MAIN << "MOUSE:" << held << "->" << mode << "(" << x << "," << y << ") / ("
             << client.width() << "," << client.height() << ")";
  std::vector<GameMessageRequest> records;
  auto press = [&](uint32_t id, uint32_t a, int32_t new_held) {
    AddRelease(held, point, &records);
    if (type != EGT_TS)
      records.push_back(Mouse(0x2200, 0, point));
    records.push_back(Mouse(id, a, point));
    held = new_held;
  };
  auto release = [&](uint32_t id, int32_t own) {
    for (int32_t other : {1, 4, 6})
      if (other != own && held == other)
        AddRelease(other, point, &records);
    records.push_back(Mouse(id, 0, point));
    held = 0;
  };
  switch (mode) {
    case 1:
      press(0x2201, 1, 1);
      break;
    case 2:
      if (HeldFlags(held) != 0)
        records.push_back(Mouse(0x2200, HeldFlags(held), point));
      break;
    case 3:
      release(0x2202, 1);
      break;
    case 4:
      press(0x2204, 2, 4);
      break;
    case 5:
      release(0x2205, 4);
      break;
    case 6:
      press(0x2207, 0x10, 6);
      break;
    case 7:
      release(0x2208, 6);
      break;
    case 9:
      AddRelease(held, point, &records);
      records.push_back(Mouse(0x2203, 0, point));
      held = 0;
      break;
    default:
      break;
  }
  if (!records.empty())
    SendToGame(conductor, records);
}

bool GameInput::HandleActionEvent(Conductor* conductor, const Json::Value& command) {
  RTC_DCHECK_RUN_ON(&sequence_);
  const GameType type = GameTypeFromKey(conductor->room().game_key_);
  const WindowId window = GameWindow(conductor);
  Placement placement;
  Action action;
  if (!ActionWindowReady(conductor, type, window, &placement) ||
      !ReadAction(conductor, command, &action))
    return true;
  KeepOnMonitor(conductor, window, type, &placement);
  int32_t x = 0, y = 0;
  if (!MapToClient(conductor, action, placement.client, &x, &y))
    return true;
  if (action.mode == 8) {
    const int32_t move = action.move;
    if (move == 0 || move < -kMaxWheelDelta || move > kMaxWheelDelta)
      return true;
    const int32_t delta = (type == EGT_TS || type == EGT_MRRW) ? -move : move;
    SendToGame(conductor, {Mouse(0x220A, (static_cast<uint32_t>(delta) & 0xFFFF) << 16,
                                 Point(placement.client.left + x, placement.client.top + y))});
    return true;
  }
  SendButtons(conductor, type, action.mode, Point(x, y), x, y, placement.client);
  return true;
}

bool GameInput::HandleMouseText(Conductor* conductor, const std::string& text) {
  RTC_DCHECK_RUN_ON(&sequence_);
  const int64_t now = now_seconds_();
  const GameType type = GameTypeFromKey(conductor->room().game_key_);
  const WindowId window = GameWindow(conductor);
  if (now - conductor->text_mouse_check_time_ > kStatusGateSeconds) {
    conductor->text_mouse_check_time_ = now;
    if (window == 0 || windows_->IsIconic(window) || windows_->Foreground() != window) {
      if (window == 0 || !BringGameWindowToFront(conductor, window, type)) {
        if (conductor->InputWarningsOn())
          LOG_MAIN << "Warning: ANC_WINDOWNOTEXIST";
        return true;
      }
    }
  }
  Placement placement;
  if (window == 0 || !ReadPlacement(window, &placement))
    return true;  // rectangles unreadable: nothing to map onto

  // Seven pieces: "mouse", mode, move, width, height, x, y.
  std::vector<std::string> pieces;
  size_t from = 0;
  for (int cut = 0; cut < 7; ++cut) {
    const size_t at = text.find('_', from);
    if (at == std::string::npos)
      break;
    pieces.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  pieces.push_back(text.substr(from));
  if (pieces.size() != 7) {
    conductor->LogViewerFault(ViewerFaultLog::kMouseCuts,
                              "CRITICAL FAIL: mouse event message strange!!(" +
                                  std::to_string(pieces.size()) + " pieces)");
    return false;
  }
  for (size_t i = 1; i < 7; ++i) {
    if (!DigitsAndMinus(pieces[i])) {
      conductor->LogViewerFault(
          ViewerFaultLog::kMouseDigits,
          "CRITICAL FAIL: mouse event message fuck!!(piece " + std::to_string(i + 1) + ")");
      return false;
    }
  }
  int32_t mode = 0, move = 0, width = 0, height = 0, px = 0, py = 0;
  IntOrZero(pieces[1], &mode);
  IntOrZero(pieces[2], &move);
  if (!LeadingInt(pieces[3], &width) || !LeadingInt(pieces[4], &height) ||
      !LeadingInt(pieces[5], &px) || !LeadingInt(pieces[6], &py)) {
    LOG_MAIN << "Warning: mouse text without a number dropped";
    return true;
  }
  if (width <= 0 || width > kMaxPictureSide || height <= 0 || height > kMaxPictureSide) {
    if (conductor->InputWarningsOn())
      LOG_MAIN << "Warning: x/y abnormal skip";
    return true;
  }
  if (mode == 8) {
    // The wheel's point is taken as it comes, so it must lie in the picture.
    if (move == 0 || move < -kMaxWheelDelta || move > kMaxWheelDelta || px < 0 || px > width ||
        py < 0 || py > height) {
      if (conductor->InputWarningsOn())
        LOG_MAIN << "Warning: mouse text wheel out of range skip";
      return true;
    }
    if (type != EGT_TS && type != EGT_MRRW)
      SendToGame(conductor, {Mouse(0x220A, (static_cast<uint32_t>(move) & 0xFFFF) << 16,
                                   Point(placement.client.left + px, placement.client.top + py))});
    return true;
  }
  if (px == -1 || py == -1 || mode == 6 || mode == 7) {
    px = width / 2;
    py = height / 2;
  }
  const double rx = static_cast<double>(px) / width;
  const double ry = static_cast<double>(py) / height;
  if (!(rx >= 0 && rx <= 1 && ry >= 0 && ry <= 1)) {
    LOG_MAIN << "ActionEvent Skip! => check x or y : x = " << rx << ", y = " << ry;
    return true;
  }
  KeepOnMonitor(conductor, window, type, &placement);
  const uint32_t point = Point(static_cast<int32_t>(placement.client.width() * rx),
                               static_cast<int32_t>(placement.client.height() * ry));
  SendToGame(conductor, TextModeRecords(mode, point, &conductor->text_mouse_mode_));
  return true;
}

// ---- keys -------------------------------------------------------------------------

bool GameInput::HandleKeyInput(Conductor* conductor, const Json::Value& command) {
  RTC_DCHECK_RUN_ON(&sequence_);
  const std::string key = Member(command, "key", "");
  if (key.empty())
    return true;
  const std::vector<std::string> parts = Split(key, '_');
  if (parts.size() != 2 && parts.size() != 3)
    return true;
  if (parts[0] == "undefined")
    return true;
  const bool shift = parts[0] == "shift", ctrl = parts[0] == "ctrl", alt = parts[0] == "alt";
  const bool two = parts.size() == 3;
  const std::string& name = two ? parts[1] : parts[0];
  const bool down = (two ? parts[2] : parts[1]) == "down";

  uint16_t code = 0;
  bool extended = false;
  auto found = conductor->key_names_.find(name);
  if (found != conductor->key_names_.end() && found->second <= 50) {
    const NamedKey entry = WebKeyOfId(found->second);
    code = entry.vk;
    extended = entry.extended;
  } else if (!name.empty() && DigitsAndMinus(name)) {
    code = static_cast<uint8_t>(name[0]);
  } else if (!name.empty() && std::isalpha(static_cast<unsigned char>(name[0]))) {
    code = static_cast<uint16_t>(std::toupper(static_cast<unsigned char>(name[0])));
  } else {
    return true;
  }

  std::vector<GameMessageRequest> records;
  if (!two) {
    if (down) {
      if (shift)
        records.push_back(Key(0x2100, 16));
      if (ctrl)
        records.push_back(Key(0x2100, 17));
      if (alt)
        records.push_back(Key(0x2104, 18));
      if (!shift && !ctrl && !alt && code != 0)
        records.push_back(Key(0x2100, code, extended));
    } else {
      if (shift)
        records.push_back(Key(0x2101, 16));
      if (ctrl)
        records.push_back(Key(0x2101, 17));
      if (alt)
        records.push_back(Key(0x2101, 18));
      if (!shift && !ctrl && !alt && code != 0)
        records.push_back(Key(0x2101, code, extended));
    }
  } else if (down) {
    if (alt && code != 18) {
      records.push_back(Key(0x2104, 18));
      records.push_back(Key(0x2104, code));
    } else if (code != 0) {
      records.push_back(Key(0x2100, code, extended));
    }
  } else {
    if (alt && code != 18) {
      records.push_back(Key(0x2105, code));
      records.push_back(Key(0x2101, 18));
    } else if (code != 0) {
      records.push_back(Key(0x2101, code, extended));
    }
  }
  if (!records.empty())
    SendToGame(conductor, records);
  return true;
}

std::optional<std::string> GameInput::KeyForInput(Conductor* conductor,
                                                  const Json::Value& command) {
  std::string key = Member(command, "key", "");
  if (key.empty())
    return std::nullopt;
  if (GameTypeFromKey(conductor->room().game_key_) == EGT_K2 &&
      CheckGameWindowForInput(conductor, GameWindow(conductor)))
    return std::nullopt;
  if (key.size() > kMaxKeyText)
    return std::nullopt;  // longer than the working copy holds
  return key;
}

bool GameInput::HandleNamedKeyInput(Conductor* conductor, const Json::Value& command) {
  RTC_DCHECK_RUN_ON(&sequence_);
  const std::optional<std::string> input = KeyForInput(conductor, command);
  if (!input)
    return true;
  const std::string& key = *input;
  const size_t first = key.find('_');
  const std::string head = Lower(key.substr(0, first));
  bool shift = false, ctrl = false, alt = false;
  std::string name, action;
  if (head == "shift" || head == "ctrl" || head == "alt") {
    shift = head == "shift";
    ctrl = head == "ctrl";
    alt = head == "alt";
    if (first == std::string::npos) {
      name = " ";
    } else {
      const size_t second = key.find('_', first + 1);
      name = key.substr(first + 1,
                        second == std::string::npos ? std::string::npos : second - first - 1);
      if (second != std::string::npos) {
        const size_t third = key.find('_', second + 1);
        action = key.substr(second + 1,
                            third == std::string::npos ? std::string::npos : third - second - 1);
      }
    }
  } else {
    name = key.substr(0, first);
    if (first != std::string::npos) {
      const size_t second = key.find('_', first + 1);
      action = key.substr(first + 1,
                          second == std::string::npos ? std::string::npos : second - first - 1);
    }
  }
  const std::string act = Lower(action);
  const bool do_down = act != "up";
  const bool do_up = act != "down";
  uint16_t code = 0;
  bool extended = false;
  if (!AppKey(name, &code, &extended)) {
    if (!shift && !ctrl && !alt)
      return true;
    code = 0;
    extended = false;
  }
  std::vector<GameMessageRequest> records;
  if (do_down) {
    if (shift) {
      records.push_back(Key(0x2100, 16));
      if (code == 16)
        records.push_back(Key(0x2101, 16));
    }
    if (ctrl) {
      records.push_back(Key(0x2100, 17));
      if (code == 17)
        records.push_back(Key(0x2101, 17));
    }
    if (alt) {
      records.push_back(Key(0x2104, 18));
      records.push_back(Key(0x2104, code));
      if (code == 18) {
        records.push_back(Key(0x2105, 18));
        records.push_back(Key(0x2101, 18));
      }
    } else if (code != 0) {
      records.push_back(Key(0x2100, code, extended));
    }
  }
  if (do_up) {
    if (alt && code != 18) {
      records.push_back(Key(0x2105, code));
      records.push_back(Key(0x2101, 18));
    } else if (code != 0) {
      records.push_back(Key(0x2101, code, extended));
    }
    if (ctrl && code != 17)
      records.push_back(Key(0x2101, 17));
    if (shift && code != 16)
      records.push_back(Key(0x2101, 16));
  }
  if (!records.empty())
    SendToGame(conductor, records);
  return true;
}

bool GameInput::HandleVkeyInput(Conductor* conductor, const Json::Value& command) {
  RTC_DCHECK_RUN_ON(&sequence_);
  const std::optional<std::string> input = KeyForInput(conductor, command);
  if (!input || !std::isdigit(static_cast<unsigned char>((*input)[0])))
    return true;
  const std::string& key = *input;
  const std::vector<std::string> parts = Split(key, '_');
  int32_t number = 0;
  if (!LeadingInt(parts[0], &number))
    return true;
  const std::string action = parts.size() > 1 ? parts[1] : "";
  std::vector<GameMessageRequest> records;
  const auto n = static_cast<uint32_t>(number);
  if (action != "up")
    records.push_back(GameMessageRequest{0x2001, n, std::nullopt, 0});
  if (action != "down")
    records.push_back(GameMessageRequest{0x2001, n, std::nullopt, 1});
  SendToGame(conductor, records);
  return true;
}

bool GameInput::HandleVjoystickInput(Conductor* conductor, const Json::Value& command) {
  RTC_DCHECK_RUN_ON(&sequence_);
  int32_t mode = 0, x = 0, y = 0;
  if (!LeadingInt(Member(command, "stickMode", "0"), &mode) ||
      !LeadingInt(Member(command, "stickPointX", "0"), &x) ||
      !LeadingInt(Member(command, "stickPointY", "0"), &y))
    return true;
  if (GameTypeFromKey(conductor->room().game_key_) == EGT_TS) {
    auto [it, inserted] = last_stick_mode_.try_emplace(conductor->room().game_pid_, 2);
    int32_t& last = it->second;
    if (last == 1 && mode == 2) {
      last = 2;
      return true;  // the stick's release is not passed on
    }
    if (last == 2 && mode == 1) {
      last = 1;
      if (CheckGameWindowForInput(conductor, GameWindow(conductor)))
        return true;
    }
  }
  SendToGame(conductor,
             {GameMessageRequest{0x2002, mode == 2 ? 0u : 1u, std::nullopt, Point(x, y)}});
  return true;
}

// ---- text and show state -------------------------------------------------------------

bool GameInput::HandleTextInput(Conductor* conductor, const Json::Value& command) {
  RTC_DCHECK_RUN_ON(&sequence_);
  const std::string text = Member(command, "text", "");
  if (text.empty())
    return true;
  int32_t type = 0;
  if (!IntOrZero(Member(command, "type", ""), &type))
    return true;
  const GameType game = GameTypeFromKey(conductor->room().game_key_);
  if (type == 0) {
    if (game == EGT_K2 && CheckGameWindowForInput(conductor, GameWindow(conductor)))
      return true;
    const std::u16string units = platform::Utf8ToUtf16(text);
    if (units.empty() || units.size() > 511)
      return true;
    QueueTyping(conductor, units);
    return true;
  }
  if (type == 1) {
    if (game == EGT_K2 || game == EGT_TS || game == EGT_K2M) {
      const std::u16string units = platform::Utf8ToUtf16(text);
      if (!units.empty() && units[0] == 0x08) {
        SendToGame(conductor, {Key(0x2100, 8), Key(0x2100, 8), Key(0x2101, 8)});
        return true;
      }
    }
    SendToGame(conductor, {GameMessageRequest{0x1001, 0, text, 0}});
    return true;
  }
  if (type == 101) {
    int32_t message_type = 0;
    if (!IntOrZero(Member(command, "msgType", ""), &message_type))
      return true;
    SendToGame(conductor,
               {GameMessageRequest{0x1101, static_cast<uint32_t>(message_type), text, 0}});
  }
  return true;
}

void GameInput::QueueTyping(Conductor* conductor, const std::u16string& units) {
  std::deque<TypedUnit>& queue = typing_[conductor->room().game_pid_];
  if (queue.size() + units.size() > kMaxPendingUnits) {
    LOG_MAIN << "Warning: typed text of " << units.size() << " units dropped, " << queue.size()
             << " still waiting";
    return;
  }
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    TypedUnit unit;
    unit.room = conductor;
    unit.alive = conductor->weak_from_this();
    auto add = [&](uint16_t vk, uint16_t scan, uint32_t flags) {
      unit.inputs.push_back({vk, scan, flags});
    };
    if (u == 0x08 || u == 0x0A || (u >= '0' && u <= '9')) {
      const uint16_t vk = u == 0x08 ? 0x08 : u == 0x0A ? 0x0D : static_cast<uint16_t>(u);
      const uint16_t scan = u == 0x08 ? 0x0E : u == 0x0A ? 0x1C : u == '0' ? 0x0B : u - '0' + 1;
      add(vk, scan, 0);
      add(vk, scan, KeyInput::kKeyUp);
    } else if (u >= 0xD800 && u <= 0xDFFF && i + 1 < units.size()) {
      const char16_t next = units[++i];
      add(0, u, KeyInput::kUnicode);
      add(0, next, KeyInput::kUnicode);
      add(0, u, KeyInput::kUnicode | KeyInput::kKeyUp);
      add(0, next, KeyInput::kUnicode | KeyInput::kKeyUp);
    } else {
      add(0, u, KeyInput::kUnicode);
      add(0, u, KeyInput::kUnicode | KeyInput::kKeyUp);
    }
    queue.push_back(std::move(unit));
  }
  if (!typing_scheduled_)
    TypeNext();
}

int GameInput::TypingRefusal(uint32_t pid) {
  // Keyboard input goes to the window with the input focus, or to a client
  // that grabbed the keyboard (a locker, a password prompt): only while the
  // focus is the game's own window and nobody grabs the keyboard.
  if (console_locked_)
    return kLockScreen;
  const platform::desktop::KeyboardTarget target = windows_->GetKeyboardTarget();
  if (target.grabbed)
    return kLockScreen;
  if (target.focus == 0 || windows_->OwnerPid(target.focus) != pid)
    return kWindowNotExist;
  return 0;
}

void GameInput::TypeNext() {
  RTC_DCHECK_RUN_ON(&sequence_);
  typing_scheduled_ = false;
  for (auto it = typing_.begin(); it != typing_.end();) {
    const uint32_t pid = it->first;
    std::deque<TypedUnit>& queue = it->second;
    while (!queue.empty() && queue.front().alive.expired())
      queue.pop_front();  // its room is gone
    if (queue.empty()) {
      it = typing_.erase(it);
      continue;
    }
    if (const int refusal = TypingRefusal(pid)) {
      LOG_MAIN << "Warning: typed text not sent: "
               << (refusal == kLockScreen ? "another program holds the keyboard"
                                          : "the focused window is not the game's")
               << " (" << queue.size() << " characters dropped)";
      // Each room whose text went is told once.
      std::vector<const Conductor*> told;
      for (const TypedUnit& unit : queue) {
        std::shared_ptr<Conductor> room = unit.alive.lock();
        if (!room || std::find(told.begin(), told.end(), unit.room) != told.end())
          continue;
        told.push_back(unit.room);
        Report(room.get(), refusal == kLockScreen ? FormatLockScreenStatus(kLockScreen)
                                                  : FormatWindowNotExistStatus(kWindowNotExist));
      }
      it = typing_.erase(it);
      continue;
    }
    windows_->SendInput(queue.front().inputs);
    queue.pop_front();
    it = queue.empty() ? typing_.erase(it) : std::next(it);
  }
  if (typing_.empty())
    return;
  typing_scheduled_ = true;
  std::weak_ptr<bool> alive = alive_;
  scheduler_(kTypingPauseMs, [this, alive] {
    if (alive.lock() && *alive.lock())
      TypeNext();
  });
}

void GameInput::OnRoomClosed(Conductor* conductor) {
  RTC_DCHECK_RUN_ON(&sequence_);
  for (auto it = typing_.begin(); it != typing_.end();) {
    std::erase_if(it->second, [&](const TypedUnit& unit) { return unit.room == conductor; });
    it = it->second.empty() ? typing_.erase(it) : std::next(it);
  }
}

size_t GameInput::pending_typing() const {
  RTC_DCHECK_RUN_ON(&sequence_);
  size_t n = 0;
  for (const auto& [pid, queue] : typing_)
    n += queue.size();
  return n;
}

bool GameInput::HandleWebShowState(Conductor* conductor, const Json::Value& command) {
  RTC_DCHECK_RUN_ON(&sequence_);
  const std::string room = Member(command, "roomID", "");
  const std::string state = Member(command, "state", "");
  const std::string width = Member(command, "screenWidth", "");
  const std::string height = Member(command, "screenHeight", "");
  if (!DigitsAndMinus(width)) {
    conductor->LogViewerFault(ViewerFaultLog::kShowState,
                              "CRITICAL FAIL: split screen width data strange!! ==> (" +
                                  std::to_string(width.size()) + " bytes)");
    return false;
  }
  if (!DigitsAndMinus(height)) {
    conductor->LogViewerFault(ViewerFaultLog::kShowState,
                              "CRITICAL FAIL: split screen height data strange!! ==> (" +
                                  std::to_string(height.size()) + " bytes)");
    return false;
  }
  if (room != conductor->room().room_id_) {
    LOG_MAIN << "Not matched roomID !!!";
    return true;
  }
  conductor->set_audio_enabled(false);
  ShowState show = conductor->show_state();
  int32_t w = 0, h = 0;
  if (!IntOrZero(width, &w))
    w = 0;
  if (!IntOrZero(height, &h))
    h = 0;
  show.screen_width = w;
  show.screen_height = h;
  if (state == "Main") {
    show.state = 0;
  } else if (state == "Sub") {
    show.state = 1;
  } else if (state == "Sleep") {
    show.state = 2;
  } else {
    LOG_MAIN << "INVALID webShowState value!!!";
  }
  conductor->SetShowState(show);
  if (state == "Main")
    conductor->set_audio_enabled(true);
  return true;
}

}  // namespace vesk::gamelink
