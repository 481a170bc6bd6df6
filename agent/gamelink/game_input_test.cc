#include "agent/gamelink/game_input.h"

#include <json/value.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/conductor/conductor.h"
#include "agent/conductor/conductor_messages.h"
#include "agent/gamelink/gamelink_test_support.h"
#include "agent/gamelink/message_map.h"
#include "agent/media/main_log_capture.h"
#include "platform/desktop/fake_window_system.h"
#include "platform/shm/shared_memory.h"
#include "platform/test_support/private_xvfb.h"
#include "platform/test_support/process_window.h"
#include "platform/x11/open_display.h"
#include "rtc/base/thread.h"

namespace vesk::gamelink {
namespace {

using platform::desktop::FakeWindowSystem;
using platform::desktop::KeyInput;
using test::AgentRecord;

constexpr uint32_t kPid = 4242;
constexpr WindowId kWindow = 7;

Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(platform::ParseJson(text, &v, nullptr)) << text;
  return v;
}

class GameInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    windows_.monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true}};
    // A 1280 x 720 client area with a 30-pixel title bar, at (100, 100).
    windows_.Add(kWindow,
                 {.pid = kPid, .window = {92, 70, 1380, 828}, .client = {100, 100, 1380, 820}});
    windows_.foreground = kWindow;
    input_.set_client(&client_);
    input_.set_clock([this] { return now_; });
    input_.set_scheduler([this](int delay, std::function<void()> task) {
      delays_.push_back(delay);
      tasks_.push_back(std::move(task));
    });
    conductor_ = MakeConductor(2, ECK_K2_HVS_LIVE);
  }
  std::shared_ptr<Conductor> MakeConductor(int32_t version, GameKey key) {
    auto c = Conductor::Create(nullptr, nullptr, &input_);
    c->room().game_pid_ = kPid;
    c->room().game_key_ = key;
    c->room().loader_version_ = version;
    c->room().room_id_ = "room-1";
    bool existed = false;
    c->message_map_ = platform::SharedMemory::Create(
        "input_test_" + std::to_string(++maps_) + "_MSG", MessageMapSize(version), &existed);
    return c;
  }
  void SetKey(GameKey key) { conductor_->room().game_key_ = key; }
  std::vector<AgentRecord> Records(Conductor* c = nullptr) {
    c = c ? c : conductor_.get();
    return test::GameRingRead(c->message_map_->data(), 8,
                              AgentToGameRing(c->room().loader_version_).size);
  }
  std::vector<uint32_t> Ids() {
    std::vector<uint32_t> ids;
    for (const AgentRecord& r : Records())
      ids.push_back(r.id);
    return ids;
  }
  void Action(const std::string& json) { input_.HandleActionEvent(conductor_.get(), Parse(json)); }
  void RunTasks() {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.erase(tasks_.begin());
      task();
    }
  }

  test::MainLogCapture log_;
  FakeWindowSystem windows_;
  GameInput input_{&windows_};
  test::RecordingGameLinkClient client_;
  std::shared_ptr<Conductor> conductor_;
  int64_t now_ = 1000;
  int maps_ = 0;
  std::vector<int> delays_;
  std::vector<std::function<void()>> tasks_;
};

std::string ActionJson(int mode, int x, int y, int w = 1280, int h = 720, int move = 0) {
  return R"({"command":"actionEvent","actionMode":")" + std::to_string(mode) +
         R"(","actionMove":)" + std::to_string(move) + R"(,"screenWidth":)" + std::to_string(w) +
         R"(,"screenHeight":")" + std::to_string(h) + R"(","actionPointX":)" + std::to_string(x) +
         R"(,"actionPointY":)" + std::to_string(y) + "}";
}

TEST_F(GameInputTest, ActionModesReleaseTheHeldButtonFirst) {
  const uint32_t at = (360u << 16) | 640u;  // the client middle
  Action(ActionJson(1, 640, 360));
  Action(ActionJson(2, 640, 360));
  Action(ActionJson(4, 640, 360));  // right press while the left is held
  Action(ActionJson(5, 640, 360));
  Action(ActionJson(2, 640, 360));  // nothing held: nothing
  Action(ActionJson(9, 640, 360));
  EXPECT_EQ(Records(), (std::vector<AgentRecord>{{0x2200, 0, at, ""},
                                                 {0x2201, 1, at, ""},
                                                 {0x2200, 1, at, ""},
                                                 {0x2202, 0, at, ""},
                                                 {0x2200, 0, at, ""},
                                                 {0x2204, 2, at, ""},
                                                 {0x2205, 0, at, ""},
                                                 {0x2203, 0, at, ""}}));
  // No move before a press for this game type.
  SetKey(ECK_TS_HVS_LIVE);
  Action(ActionJson(1, 640, 360));
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{0x2201}));
}

TEST_F(GameInputTest, WheelAndItsLimits) {
  SetKey(ECK_MRRW_HVS_LIVE);
  Action(ActionJson(8, 0, 0, 1280, 720, 120));
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].a, (static_cast<uint32_t>(-120) & 0xFFFF) << 16);
  EXPECT_EQ(records[0].b, ((100u + 360) << 16) | (100u + 640));  // screen point
  for (int move : {0, 10000, -10000})
    Action(ActionJson(8, 0, 0, 1280, 720, move));
  EXPECT_TRUE(Records().empty());
}

TEST_F(GameInputTest, PointsAreMappedThroughTheLetterbox) {
  // A portrait picture on a landscape game: bars left and right of it.
  Action(ActionJson(1, 540, 960, 1080, 1920));
  ASSERT_EQ(Records().back().b, (360u << 16) | 640u);
  Action(ActionJson(3, 540, 576, 1080, 1920));  // ry 0.3 lies in the bar
  EXPECT_TRUE(Records().empty());
  Action(R"({"command":"actionEvent","actionMode":"1","screenWidth":"1280","screenHeight":"720"})");
  EXPECT_EQ(Records().back().b, (360u << 16) | 640u);  // no point: the middle
  for (
      const char* bad :
      {R"({"actionMode":"1","screenWidth":"0","screenHeight":"720"})",
       R"({"actionMode":"1","screenWidth":"10001","screenHeight":"720"})",
       R"({"actionMode":"x","screenWidth":"100","screenHeight":"720"})",
       R"({"actionMode":"1","screenWidth":"99999999999","screenHeight":"7"})",
       R"({"actionMode":"1","screenWidth":"100","screenHeight":"100","actionPointX":"150","actionPointY":"5"})"})
    input_.HandleActionEvent(conductor_.get(), Parse(bad));
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(log_.Count("ActionEvent Skip! => check x or y : x = 1.5, y = 0.05"), 1);
}

TEST_F(GameInputTest, WindowIsKeptOnItsMonitor) {
  windows_.Find(kWindow)->window = {100, 700, 1380, 1460};
  windows_.Find(kWindow)->client = {108, 730, 1372, 1452};
  Action(ActionJson(1, 640, 360));
  EXPECT_EQ(windows_.calls, (std::vector<std::string>{"MoveWindow(7,320,140,1280,760)"}));
  // A borderless window covering the primary monitor stays where it is.
  windows_.calls.clear();
  windows_.Find(kWindow)->window = windows_.Find(kWindow)->client = {0, 0, 1920, 1080};
  Action(ActionJson(1, 640, 360));
  EXPECT_TRUE(windows_.calls.empty());
  // A move that fails tells this game type so.
  SetKey(ECK_MRRW_HVS_LIVE);
  windows_.Find(kWindow)->window = {0, 500, 1280, 1260};
  windows_.Find(kWindow)->movable = false;
  Records();
  Action(ActionJson(3, 640, 360));
  EXPECT_EQ(Ids().front(), 0x10072u);
}

TEST_F(GameInputTest, WindowProblemsAreReportedAtMostEveryFiveSeconds) {
  windows_.Find(kWindow)->client = {100, 100, 1380, 100};  // collapsed
  Action(ActionJson(1, 640, 360));
  EXPECT_TRUE(Records().empty());
  windows_.Find(kWindow)->visible = false;
  Action(ActionJson(1, 640, 360));
  now_ += 3;
  Action(ActionJson(1, 640, 360));
  now_ += 3;
  Action(ActionJson(1, 640, 360));
  EXPECT_EQ(client_.Texts("SendToPeer"),
            (std::vector<std::string>(2, FormatWindowNotExistStatus(2002))));
  EXPECT_TRUE(Records().empty());
  // The gate is the room's: another room of the game is told at once.
  auto other = MakeConductor(2, ECK_K2_HVS_LIVE);
  input_.HandleActionEvent(other.get(), Parse(ActionJson(1, 640, 360)));
  EXPECT_EQ(client_.Count("SendToPeer"), 3);
}

TEST_F(GameInputTest, AWindowTheGameNamesIsUsedOnlyWhenItIsTheGamesOwn) {
  auto c = MakeConductor(3, ECK_K2_HVS_LIVE);
  windows_.Add(9, {.pid = 1, .window = {0, 0, 50, 50}, .client = {0, 0, 50, 50}});
  SetMapWindowHandle(MapViewOf(*c), 9);  // another program's window
  EXPECT_EQ(input_.CheckGameWindow(c.get()), EINITRTC_WINDOW_NOT_EXIST);
  windows_.Find(9)->iconic = true;
  input_.HandleActionEvent(c.get(), Parse(ActionJson(1, 640, 360)));
  input_.HandleNamedKeyInput(c.get(), Parse(R"({"key":"a"})"));
  EXPECT_TRUE(windows_.calls.empty());  // never shown, moved or focused
  EXPECT_TRUE(Records(c.get()).empty());
  SetMapWindowHandle(MapViewOf(*c), kWindow);
  EXPECT_EQ(input_.CheckGameWindow(c.get()), ERRORCODE_SUCCESS);
  SetMapWindowHandle(MapViewOf(*c), 0);
  EXPECT_EQ(input_.CheckGameWindow(c.get()), EINITRTC_WINDOW_NOT_EXIST);
}

TEST_F(GameInputTest, CheckGameWindowRestoresOrAsksTheGameTo) {
  struct Case {
    int32_t version;
    GameKey key;
    GlobalCode result;
    bool restore_request;
  } cases[] = {{2, ECK_K1_HVS_LIVE, ERRORCODE_SUCCESS, true},
               {2, ECK_KORRCLASSIC_HVS_LIVE, ERRORCODE_SUCCESS, true},
               {4, ECK_KORRCLASSIC_HVS_LIVE, EINITRTC_WINDOW_MINIMIZED, false},
               {3, ECK_K1_HVS_LIVE, ERRORCODE_SUCCESS, true},
               {1, ECK_QL_HVS_LIVE, EINITRTC_WINDOW_MINIMIZED, false}};
  for (const Case& c : cases) {
    windows_.Find(kWindow)->iconic = true;
    windows_.Find(kWindow)->restorable = false;
    auto conductor = MakeConductor(c.version, c.key);
    SetMapWindowHandle(MapViewOf(*conductor), kWindow);
    EXPECT_EQ(input_.CheckGameWindow(conductor.get()), c.result) << c.key << "/" << c.version;
    EXPECT_TRUE(conductor->window_restored_);
    if (c.version != 1) {
      EXPECT_EQ(Records(conductor.get()).size(), c.restore_request ? 1u : 0u) << c.key;
    }
  }
  // A window made anew is found again (the old id is gone).
  windows_.Remove(kWindow);
  windows_.Add(11, {.pid = kPid, .window = {0, 0, 10, 10}, .client = {0, 0, 10, 10}});
  EXPECT_EQ(input_.CheckGameWindow(conductor_.get()), ERRORCODE_SUCCESS);
  EXPECT_EQ(conductor_->game_window_, 11u);
}

TEST_F(GameInputTest, BringToFrontActivatesInOrder) {
  windows_.foreground = 3;
  EXPECT_TRUE(input_.BringGameWindowToFront(conductor_.get(), kWindow, EGT_K2));
  EXPECT_EQ(windows_.calls,
            (std::vector<std::string>{"ShowWindow(7,0)", "ShowWindow(7,5)", "Attach(7,3)",
                                      "ShowWindow(7,1)", "SetForeground(7)", "BringToTop(7)",
                                      "SetFocus(7)", "SetActive(7)", "Enable(7)", "Detach(7,3)"}));
  windows_.Find(kWindow)->iconic = true;
  windows_.Find(kWindow)->restorable = false;
  EXPECT_FALSE(input_.BringGameWindowToFront(conductor_.get(), kWindow, EGT_QL));
  EXPECT_EQ(client_.Texts("SendToPeer").back(), FormatWindowMinimizedStatus(2003));
}

TEST_F(GameInputTest, MouseTextForm) {
  SetKey(ECK_K1_HVS_LIVE);
  EXPECT_TRUE(input_.HandleMouseText(conductor_.get(), "mouse_1_0_1080_1920_540_960"));
  EXPECT_EQ(Records(), (std::vector<AgentRecord>{{0x2201, 1, (360u << 16) | 640u, ""}}));
  EXPECT_FALSE(input_.HandleMouseText(conductor_.get(), "mouse_1_0_1080"));
  EXPECT_FALSE(input_.HandleMouseText(conductor_.get(), "mouse_1_0_1080_1920_54a_960"));
  EXPECT_FALSE(input_.HandleMouseText(conductor_.get(), "mouse_1_0_1080_1920_5_9_7"));
  // The first of each kind is logged (later ones are counted), without the
  // viewer's text.
  EXPECT_EQ(log_.Count("CRITICAL FAIL: mouse event message strange!!(4 pieces)"), 1);
  EXPECT_EQ(log_.Count("CRITICAL FAIL: mouse event message fuck!!(piece 6)"), 1);
  EXPECT_EQ(log_.Count("54a"), 0);
  EXPECT_TRUE(input_.HandleMouseText(conductor_.get(), "mouse_10_0_100_100_50_50"));
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{0x2202, 0x2206, 0x2205}));
}

// The wheel of the text form takes its point as it comes: only inside the
// viewer's picture, and only a delta a wheel can turn.
TEST_F(GameInputTest, MouseTextWheelIsRangeChecked) {
  SetKey(ECK_K2_HVS_LIVE);
  for (const char* text :
       {"mouse_8_120_1080_1920_2147483647_5", "mouse_8_120_1080_1920_5_-2147483648",
        "mouse_8_2147483647_1080_1920_5_5", "mouse_8_0_1080_1920_5_5",
        "mouse_8_120_2147483647_1920_5_5", "mouse_8_120_1080_1920_1081_5"})
    EXPECT_TRUE(input_.HandleMouseText(conductor_.get(), text)) << text;
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(input_.HandleMouseText(conductor_.get(), "mouse_8_-120_1080_1920_5_6"));
  EXPECT_EQ(Records(),
            (std::vector<AgentRecord>{{0x220A, 0xFF880000u, ((100u + 6) << 16) | (100u + 5), ""}}));
}

TEST_F(GameInputTest, WebKeys) {
  struct Case {
    const char* key;
    std::vector<AgentRecord> records;
  } cases[] = {
      {"a_down", {{0x2100, 0x41, 0x1E0001, ""}}},
      {"enter_up", {{0x2101, 0x0D, (0x1Cu << 16) + 0xC0000001, ""}}},
      {"left_down", {{0x2100, 0x25, (0x4Bu << 16) + 0x01000001, ""}}},
      {"space_down", {}},
      {"spacebar_down", {{0x2100, 0x20, 0x390001, ""}}},
      {"alt_f4_down", {{0x2104, 18, 0x20380001, ""}, {0x2104, 0x73, 0x203E0001, ""}}},
      {"alt_f4_up", {{0x2105, 0x73, 0xE03E0001, ""}, {0x2101, 18, 0xC0380001, ""}}},
      {"shift_a_down", {{0x2100, 0x41, 0x1E0001, ""}}},
      {"shift_down", {{0x2100, 16, 0x2A0001, ""}}},
      {"a", {}},
      {"a_b_c_d", {}},
      {"undefined_down", {}},
      {"7_down", {{0x2100, 0x37, 0x080001, ""}}},
      {"-_down", {{0x2100, 0x2D, (0x52u << 16) + 1, ""}}},
      {"w_down", {{0x2100, 0x57, 0x110001, ""}}},
  };
  for (const Case& c : cases) {
    input_.HandleKeyInput(conductor_.get(), Parse(std::string(R"({"key":")") + c.key + "\"}"));
    EXPECT_EQ(Records(), c.records) << c.key;
  }
}

TEST_F(GameInputTest, AppKeysVirtualKeysAndJoystick) {
  auto ids_and_keys = [&] {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const AgentRecord& r : Records())
      out.emplace_back(r.id, r.a);
    return out;
  };
  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    const char* json;
    Pairs records;
  } cases[] = {
      {R"({"key":"A"})", {{0x2100, 0x41}, {0x2101, 0x41}}},
      {R"({"key":"shift_a"})", {{0x2100, 16}, {0x2100, 0x41}, {0x2101, 0x41}, {0x2101, 16}}},
      {R"({"key":"F13_down"})", {{0x2100, 0x7C}}},
      {R"({"key":"F25"})", {}},
      {R"({"key":"Left_Down"})", {{0x2100, 0x25}}},
      {R"({"key":"ctrl"})", {{0x2100, 17}, {0x2101, 17}}},
      {R"({"key":"\\_up"})", {{0x2101, 0xDC}}},
      {R"({"key":"12_down"})", {{0x2001, 12}}},
  };
  for (const Case& c : cases) {
    if (std::string(c.json).find("12_") != std::string::npos)
      input_.HandleVkeyInput(conductor_.get(), Parse(c.json));
    else
      input_.HandleNamedKeyInput(conductor_.get(), Parse(c.json));
    EXPECT_EQ(ids_and_keys(), c.records) << c.json;
  }
  input_.HandleVkeyInput(conductor_.get(), Parse(R"({"key":"12"})"));
  EXPECT_EQ(Records(), (std::vector<AgentRecord>{{0x2001, 12, 0, ""}, {0x2001, 12, 1, ""}}));
  input_.HandleVkeyInput(conductor_.get(), Parse(R"({"key":"x12_down"})"));
  input_.HandleNamedKeyInput(conductor_.get(),
                             Parse("{\"key\":\"" + std::string(128, 'a') + "\"}"));
  EXPECT_TRUE(Records().empty());

  // A locked session drops every app key with one report each.
  input_.set_console_locked(true);
  input_.HandleNamedKeyInput(conductor_.get(), Parse(R"({"key":"a"})"));
  input_.HandleNamedKeyInput(conductor_.get(), Parse(R"({"key":"b"})"));
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(client_.Texts("SendToPeer"),
            (std::vector<std::string>(2, FormatLockScreenStatus(2007))));
  input_.set_console_locked(false);

  SetKey(ECK_TS_HVS_LIVE);
  for (const char* mode : {"1", "1", "2", "1"})
    input_.HandleVjoystickInput(conductor_.get(), Parse(std::string(R"({"stickMode":")") + mode +
                                                        R"(","stickPointX":5,"stickPointY":-3})"));
  EXPECT_EQ(Records(), (std::vector<AgentRecord>(3, {0x2002, 1, 0xFFFD0005u, ""})));
}

TEST_F(GameInputTest, TypedTextGoesOnlyIntoTheGamesFocusedWindowPaced) {
  SetKey(ECK_K1_HVS_LIVE);
  input_.HandleTextInput(conductor_.get(),
                         Parse("{\"text\":\"ab1\xF0\x9F\x98\x80\\n\",\"type\":\"0\"}"));
  RunTasks();
  using V = std::vector<KeyInput>;
  EXPECT_EQ(windows_.inputs,
            (std::vector<V>{V{{0, 'a', 4}, {0, 'a', 6}}, V{{0, 'b', 4}, {0, 'b', 6}},
                            V{{0x31, 0x02, 0}, {0x31, 0x02, 2}},
                            V{{0, 0xD83D, 4}, {0, 0xDE00, 4}, {0, 0xD83D, 6}, {0, 0xDE00, 6}},
                            V{{0x0D, 0x1C, 0}, {0x0D, 0x1C, 2}}}));
  EXPECT_EQ(delays_, (std::vector<int>(4, GameInput::kTypingPauseMs)));
  EXPECT_TRUE(Records().empty());

  // Another program has the focus: nothing of the text is typed there.
  windows_.inputs.clear();
  windows_.Add(30, {.pid = 99, .window = {}, .client = {}});
  windows_.foreground = 30;
  input_.HandleTextInput(conductor_.get(), Parse(R"({"text":"secret","type":0})"));
  RunTasks();
  EXPECT_TRUE(windows_.inputs.empty());
  EXPECT_EQ(input_.pending_typing(), 0u);
  EXPECT_EQ(log_.Count("the focused window is not the game's (6 characters dropped)"), 1);

  // Too long for one text, and more than may wait.
  input_.HandleTextInput(conductor_.get(),
                         Parse("{\"text\":\"" + std::string(512, 'x') + "\",\"type\":0}"));
  EXPECT_EQ(input_.pending_typing(), 0u);
  windows_.foreground = kWindow;
  for (int i = 0; i < 5; ++i)
    input_.HandleTextInput(conductor_.get(),
                           Parse("{\"text\":\"" + std::string(500, 'x') + "\",\"type\":0}"));
  EXPECT_EQ(input_.pending_typing(), 4u * 500 - 1);  // the first unit is typed at once
  EXPECT_EQ(log_.Count("Warning: typed text of 500 units dropped"), 1);
}

// Keys go where the keyboard's focus is, or to a client grabbing the
// keyboard, whatever the foreground hint says: typed only into the game's own
// focused window with nobody grabbing, else the game's text is dropped and
// the viewer told.
TEST_F(GameInputTest, TypedTextIsRefusedUnlessTheGameHoldsTheKeyboard) {
  SetKey(ECK_K1_HVS_LIVE);
  windows_.Add(30, {.pid = 99, .window = {}, .client = {}});
  auto type = [&](const std::string& text) {
    input_.HandleTextInput(conductor_.get(), Parse(R"({"text":")" + text + R"(","type":0})"));
    RunTasks();
  };
  struct Case {
    const char* name;
    WindowId focus;
    bool grabbed, locked;
    const char* line;
    std::string report;
  } cases[] = {
      {"focus elsewhere", 30, false, false, "the focused window is not the game's",
       FormatWindowNotExistStatus(2002)},
      {"no focus", 0xDEAD, false, false, "the focused window is not the game's",
       FormatWindowNotExistStatus(2002)},
      {"keyboard grabbed", kWindow, true, false, "another program holds the keyboard",
       FormatLockScreenStatus(2007)},
      {"session locked", kWindow, false, true, "another program holds the keyboard",
       FormatLockScreenStatus(2007)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windows_.inputs.clear();
    client_.sent.clear();
    windows_.foreground = kWindow;  // the hint says the game
    windows_.keyboard_focus = c.focus;
    windows_.keyboard_grabbed = c.grabbed;
    input_.set_console_locked(c.locked);
    const std::string line = std::string(c.line) + " (4 characters dropped)";
    const int logged = log_.Count(line);
    type("pass");
    EXPECT_TRUE(windows_.inputs.empty());
    EXPECT_EQ(input_.pending_typing(), 0u);
    EXPECT_EQ(log_.Count(line), logged + 1) << log_.Text();
    EXPECT_EQ(client_.Texts("SendToPeer"), std::vector<std::string>{c.report});
  }
  windows_.keyboard_focus = 0;
  windows_.keyboard_grabbed = false;
  input_.set_console_locked(false);
  type("ok");
  EXPECT_EQ(windows_.inputs.size(), 2u);
}

// Each game has its own queue: a game without the focus loses its text, the
// game with it keeps typing; a room's text goes when its session ends.
TEST_F(GameInputTest, TypingQueuesArePerGameAndEndWithTheRoom) {
  SetKey(ECK_K1_HVS_LIVE);
  auto other_game = MakeConductor(2, ECK_K1_HVS_LIVE);
  other_game->room().game_pid_ = 5151;
  other_game->room().room_id_ = "room-2";
  input_.HandleTextInput(conductor_.get(), Parse(R"({"text":"abc","type":0})"));
  input_.HandleTextInput(other_game.get(), Parse(R"({"text":"xyz","type":0})"));
  EXPECT_EQ(input_.pending_typing(), 5u);  // the first of "abc" is typed at once
  RunTasks();
  ASSERT_EQ(windows_.inputs.size(), 3u);
  EXPECT_EQ(windows_.inputs[2][0].scan, 'c');
  EXPECT_EQ(client_.sent.size(), 1u);
  EXPECT_EQ(client_.sent[0].c, "room-2");

  // The room has a session with its viewer, which leaves while its text waits.
  rtc::Thread::WrapCurrent();
  conductor_->set_entry_text("K1_HVS_LIVE/typing/x/2/" + std::to_string(getpid()));
  ASSERT_TRUE(conductor_->OpenCaptureInfo());
  rtc::PeerConnectionFactory::Options options;
  options.local_addresses = {"127.0.0.1"};
  conductor_->set_factory_options(options);
  ASSERT_EQ(conductor_->InitRTC("[]"), EINITRTC_OK);
  windows_.inputs.clear();
  input_.HandleTextInput(conductor_.get(), Parse(R"({"text":"typed later","type":0})"));
  EXPECT_EQ(input_.pending_typing(), 10u);
  conductor_->Close();
  EXPECT_EQ(input_.pending_typing(), 0u);
  RunTasks();
  EXPECT_EQ(windows_.inputs.size(), 1u);  // only what was typed before it left
}

// On a real X server: a second client that holds the focus (while the
// window manager's hint still names the game) or grabs the keyboard (a
// password prompt) never receives the viewer's text, nor does the game;
// once the game has the keyboard again, the text reaches it.
TEST(GameInputX11Test, TypedTextNeverReachesAnotherClient) {
  vesk::test::PrivateXvfb xvfb;
  if (!vesk::test::PrivateXvfb::Available() || !xvfb.Start())
    GTEST_SKIP() << "no Xvfb of our own";
  const char* saved = getenv("DISPLAY");
  const std::string saved_display = saved ? saved : "";
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  auto windows = platform::desktop::CreateX11WindowSystem();
  ASSERT_TRUE(windows);
  Display* game_display = platform::OpenXDisplay().release();
  Display* other = platform::OpenXDisplay().release();
  ASSERT_TRUE(game_display && other);
  using vesk::test::MapProcessWindow;
  const Window game = MapProcessWindow(game_display, kPid, KeyPressMask);
  const Window prompt = MapProcessWindow(other, 99, KeyPressMask);
  auto key_presses = [](Display* d) {
    XSync(d, False);
    int n = 0;
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      n += event.type == KeyPress;
    }
    return n;
  };

  GameInput input(windows.get());
  test::RecordingGameLinkClient client;
  input.set_client(&client);
  input.set_scheduler([](int, const std::function<void()>& task) { task(); });  // no pauses
  auto room = Conductor::Create(nullptr, nullptr, &input);
  room->room().game_pid_ = kPid;
  room->room().game_key_ = ECK_K1_HVS_LIVE;
  room->room().room_id_ = "room-1";
  auto type = [&](const char* text) {
    // Typed at once (no pauses); SendInput waits until the server took the
    // keys, so a client's next round trip finds them.
    input.HandleTextInput(room.get(), Parse(std::string(R"({"text":")") + text + R"(","type":0})"));
  };

  // The prompt has the focus; the root's hint says the game is active.
  XChangeProperty(other, DefaultRootWindow(other), XInternAtom(other, "_NET_ACTIVE_WINDOW", False),
                  XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&game), 1);
  XSetInputFocus(other, prompt, RevertToParent, CurrentTime);
  XSync(other, False);
  type("secret");
  EXPECT_EQ(key_presses(other), 0);
  EXPECT_EQ(key_presses(game_display), 0);
  EXPECT_EQ(client.Texts("SendToPeer"), std::vector<std::string>{FormatWindowNotExistStatus(2002)});

  // The game has the focus, but the prompt grabs the keyboard.
  XSetInputFocus(other, game, RevertToParent, CurrentTime);
  ASSERT_EQ(XGrabKeyboard(other, prompt, False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(other, False);
  type("secret");
  EXPECT_EQ(key_presses(other), 0);
  EXPECT_EQ(key_presses(game_display), 0);
  EXPECT_EQ(client.Texts("SendToPeer"), (std::vector<std::string>{FormatWindowNotExistStatus(2002),
                                                                  FormatLockScreenStatus(2007)}));

  XUngrabKeyboard(other, CurrentTime);
  XSync(other, False);
  type("hi");
  EXPECT_EQ(key_presses(game_display), 2);
  EXPECT_EQ(key_presses(other), 0);
  room.reset();
  XCloseDisplay(other);
  XCloseDisplay(game_display);
  windows.reset();
  if (saved_display.empty())
    unsetenv("DISPLAY");
  else
    setenv("DISPLAY", saved_display.c_str(), 1);
}

TEST_F(GameInputTest, TextRecords) {
  input_.HandleTextInput(conductor_.get(), Parse(R"({"text":"\bhello","type":"1"})"));
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{0x2100, 0x2100, 0x2101}));
  SetKey(ECK_K1_HVS_LIVE);
  input_.HandleTextInput(conductor_.get(), Parse(R"({"text":"\bhi","type":1})"));
  input_.HandleTextInput(conductor_.get(), Parse(R"({"text":"yo","type":"101","msgType":"3"})"));
  input_.HandleTextInput(conductor_.get(), Parse(R"({"text":"yo","type":"101"})"));
  input_.HandleTextInput(conductor_.get(), Parse(R"({"text":"yo","type":"2"})"));
  input_.HandleTextInput(conductor_.get(), Parse(R"({"text":"yo","type":"x"})"));
  EXPECT_EQ(Records(), (std::vector<AgentRecord>{
                           {0x1001, 0, 4, "\bhi"}, {0x1101, 3, 3, "yo"}, {0x1101, 0, 3, "yo"}}));
}

TEST_F(GameInputTest, WebShowState) {
  auto show = [&](const std::string& json) {
    return input_.HandleWebShowState(conductor_.get(), Parse(json));
  };
  conductor_->set_audio_enabled(true);
  EXPECT_TRUE(
      show(R"({"roomID":"room-1","state":"Sub","screenWidth":"1080","screenHeight":"1920"})"));
  EXPECT_FALSE(conductor_->audio_enabled());
  EXPECT_EQ(conductor_->show_state().state, 1);
  EXPECT_EQ(conductor_->show_state().screen_width, 1080);
  EXPECT_TRUE(
      show(R"({"roomID":"room-1","state":"Main","screenWidth":"1080","screenHeight":"1920"})"));
  EXPECT_TRUE(conductor_->audio_enabled());
  EXPECT_TRUE(
      show(R"({"roomID":"room-1","state":"main","screenWidth":"1080","screenHeight":"1920"})"));
  EXPECT_FALSE(conductor_->audio_enabled());
  EXPECT_EQ(conductor_->show_state().state, 0);
  EXPECT_FALSE(
      show(R"({"roomID":"room-1","state":"Main","screenWidth":"1920px","screenHeight":"1"})"));
  EXPECT_TRUE(show(R"({"roomID":"room-2","state":"Main","screenWidth":"1","screenHeight":"1"})"));
  EXPECT_FALSE(conductor_->audio_enabled());
  EXPECT_EQ(log_.Count("INVALID webShowState value!!!"), 1);
  EXPECT_EQ(log_.Count("CRITICAL FAIL: split screen width data strange!! ==> (6 bytes)"), 1);
  EXPECT_EQ(log_.Count("Not matched roomID !!!"), 1);
}

}  // namespace
}  // namespace vesk::gamelink
