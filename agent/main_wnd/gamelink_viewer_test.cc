// One viewer session end to end on this machine: a game client (an OpenGL
// window with the capture module loaded) announces itself, the controller's
// game scan finds it, a Conductor streams it to headless Chromium, the
// viewer's clicks, keys and text arrive as the game's records and as key
// events in the game's window, the game's chat reaches the viewer, the
// viewer leaves, and the game's exit releases its Conductor. The gateway's
// part (the room and the relay of the session texts) is played by the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/conductor/conductor.h"
#include "agent/conductor/conductor_messages.h"
#include "agent/gamelink/character_info.h"
#include "agent/gamelink/game_input.h"
#include "agent/gamelink/gamelink_test_support.h"
#include "agent/gamelink/message_map.h"
#include "agent/main_wnd/main_wnd.h"
#include "agent/media/main_log_capture.h"
#include "agent/signaling/peer_connection_client.h"
#include "capture/common/capture_layout.h"
#include "common/src/config_values.h"
#include "platform/desktop/window_system.h"
#include "platform/shm/shared_memory.h"
#include "platform/test_support/private_xvfb.h"
#include "platform/test_support/scratch_dir.h"
#include "platform/test_support/wait.h"
#include "rtc/base/thread.h"
#include "rtc/pc/pc_test_support.h"
#include "testing/games/audio/game_process.h"
#include "testing/gateway/fake_gateway.h"
#include "testing/viewer/chromium_runner.h"
#include "testing/viewer/signaling_relay.h"

namespace vesk {
namespace {

using rtc::test::PumpUntil;

// The games and the agent of these tests on an X server of their own (when
// Xvfb is there): text typed for a game goes only into the focused window,
// which no test running beside them may take away. Their private folder
// (where the capture modules log, among others) is one of the tests' own
// under TMPDIR, removed at the end.
class PrivateDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    if (test::PrivateXvfb::Available() && xvfb_.Start())
      setenv("DISPLAY", xvfb_.display().c_str(), 1);
    temp_.emplace("vesk-gamelink-viewer");
    if (!temp_->path().empty())
      setenv("VESK_TEMP_DIR", temp_->path().c_str(), 1);
  }
  void TearDown() override {
    xvfb_.Stop();
    temp_.reset();
  }

 private:
  test::PrivateXvfb xvfb_;
  std::optional<test::ScratchDir> temp_;
};
[[maybe_unused]] ::testing::Environment* const kPrivateDisplay =
    ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

// The signaling client's side the test needs: session texts to the page,
// group texts to the group's rooms.
class RelayClient : public test::RecordingGameLinkClient {
 public:
  void SendToPeer(const std::string& command,
                  const std::string& json,
                  const std::string& room) override {
    RecordingGameLinkClient::SendToPeer(command, json, room);
    if ((command == "Offer" || command == "Candidate") && relay)
      relay->SendToPage(json);
  }
  void SendToRoomDataChannel(const std::string& group, const std::string& text) override {
    RecordingGameLinkClient::SendToRoomDataChannel(group, text);
    for (const auto& c : *conductors)
      if (c->room().room_group_id_ == group)
        c->SendDataChannelMessage(text);
  }
  viewer::SignalingRelay* relay = nullptr;
  ConductorList* conductors = nullptr;
};

// The game-client stand-in with the capture module in its window, its output
// read as it comes. A failed check must not leave the game running: it is
// killed unless it was quit.
class GameClientRun {
 public:
  GameClientRun(const std::string& user, const std::string& loader, const std::string& size) {
    const std::string build = std::getenv("VESK_BUILD_DIR");
    run_ = games::StartGame("game_client",
                            {"--key=K1_HVS_LIVE", "--user=" + user, "--loader=" + loader,
                             "--size=" + size, "--module=" + build + "/lib/libk1v64.so"},
                            {}, true);
    if (run_.pid > 0)
      fcntl(run_.out.get(), F_SETFL, fcntl(run_.out.get(), F_GETFL) | O_NONBLOCK);
  }
  ~GameClientRun() {
    if (run_.pid > 0 && !quit_) {
      kill(run_.pid, SIGKILL);
      games::FinishGame(std::move(run_));
    }
  }
  bool started() const { return run_.pid > 0; }
  uint32_t pid() const { return static_cast<uint32_t>(run_.pid); }
  // One line to the game's command input.
  bool Command(const std::string& line) {
    const std::string text = line + "\n";
    return write(run_.in.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  bool Has(const std::string& text) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(run_.out.get(), buffer, sizeof(buffer))) > 0)
      all_.append(buffer, static_cast<size_t>(n));
    return all_.find(text) != std::string::npos;
  }
  const std::string& all() const { return all_; }
  // Ends the game with "quit" and waits for it, its output read to the end.
  games::GameResult Quit() {
    EXPECT_TRUE(Command("quit"));
    quit_ = true;
    fcntl(run_.out.get(), F_SETFL, fcntl(run_.out.get(), F_GETFL) & ~O_NONBLOCK);
    return games::FinishGame(std::move(run_));
  }

 private:
  games::GameRun run_;
  bool quit_ = false;
  std::string all_;
};

// The room of the game process `pid` among the window's rooms, or null.
std::shared_ptr<Conductor> RoomOfGame(MainWnd& wnd, uint32_t pid) {
  std::shared_ptr<Conductor> room;
  for (const auto& c : wnd.GetConductors())
    if (c->room().game_pid_ == pid)
      room = c;
  return room;
}

TEST(GamelinkViewerPlays, ViewerWatchesPlaysChatsAndLeaves) {
  if (!std::getenv("DISPLAY"))
    GTEST_SKIP() << "no X display";
  if (viewer::ChromiumRunner::FindBrowser().empty())
    GTEST_SKIP() << "no Chromium";
  ASSERT_TRUE(std::getenv("VESK_SOURCE_DIR") && std::getenv("VESK_BUILD_DIR"));
  rtc::Thread::WrapCurrent();
  test::MainLogCapture log;
  MutableSettingsForStartup().support_multi_room = true;

  // The clients outlive the controller, as in the agent.
  RelayClient client;
  viewer::SignalingRelay relay(std::string(std::getenv("VESK_SOURCE_DIR")) +
                               "/testing/viewer/page");
  MainWnd wnd(nullptr);
  ASSERT_GT(relay.Start(), 0);
  client.relay = &relay;
  client.conductors = &wnd.GetConductors();
  wnd.set_game_link_client(&client);
  ASSERT_TRUE(wnd.StartGameLink());

  // The game client with the capture module in its window.
  const std::string user = "viewer-" + std::to_string(getpid());
  GameClientRun game(user, "2", "640x360");
  ASSERT_TRUE(game.started());

  // The scan finds it; the gateway's room group is played here.
  std::shared_ptr<Conductor> c;
  ASSERT_TRUE(PumpUntil([&] {
    wnd.UpdateGames();
    c = RoomOfGame(wnd, game.pid());
    return c != nullptr && game.Has("map open");
  })) << game.all()
      << log.Text();
  EXPECT_EQ(c->room().game_client_id_, user);
  // The signaling tick's start of the capture: the module is asked for a
  // present, and its first one confirms the capture.
  capture::CaptureInfo* info = c->capture_info();
  ASSERT_NE(info, nullptr);
  capture::Store(info->probe, 1u);
  ASSERT_TRUE(PumpUntil([&] {
    return capture::Load(info->present_tick) != 0 && capture::Load(info->width) != 0 &&
           capture::Load(info->height) != 0;
  })) << game.all();
  uint32_t ready = 12100;
  std::atomic_ref<uint32_t>(info->status).compare_exchange_strong(ready, 13001u);
  c->room().room_group_id_ = "group-1";
  c->room().room_id_ = "room-1";
  c->room().room_state_ = GRS_IN_ROOM;
  wnd.game_input()->SendToGame(c.get(),
                               {GameMessageRequest{0x10065, 0, std::string("server_name"), 0},
                                GameMessageRequest{0x10065, 1, std::string("character_name"), 0}});
  ASSERT_TRUE(PumpUntil([&] {
    wnd.ReadGameMessages(c.get());
    return c->character_texts_[Conductor::kCharacterName] == "Hero";
  })) << game.all();
  EXPECT_EQ(c->character_texts_[Conductor::kServerName], "Stand-in Server");
  EXPECT_GE(client.Count("SendUpdateRoom"), 1);

  // A phone-app viewer joins and watches.
  viewer::ChromiumRunner chromium;
  ASSERT_TRUE(chromium.Start(relay.PageUrl("index.html")));
  c->set_view_type(VESK_VIEW_TYPE_MOBILE);
  c->room().room_state_ = GRS_PEER_CONNECTING;
  rtc::PeerConnectionFactory::Options options;
  options.local_addresses = {"127.0.0.1"};
  c->set_factory_options(options);
  ASSERT_EQ(c->InitRTC("[]"), EINITRTC_OK) << log.Text();
  c->CreateOffer();
  Json::Value report;
  auto page = [&] {
    std::string text;
    while (relay.WaitFromPage(&text, 0))
      c->OnRTCMessage(text);
    platform::ParseJson(relay.LatestReport(), &report, nullptr);
    wnd.ReadGameMessages(c.get());
  };
  ASSERT_TRUE(PumpUntil([&] {
    page();
    return report["framesDecoded"].asInt() >= 10 && report["ownChannelOpen"].asBool() &&
           c->room().room_state_ == GRS_PEER_CONNECTED && c->GetCaptureStatus() == ECSR_OK;
  })) << relay.LatestReport()
      << game.all() << log.Text();
  EXPECT_EQ(report["videoWidth"].asInt(), 640);
  EXPECT_EQ(wnd.viewer_kind(), 0);
  ASSERT_TRUE(PumpUntil([&] { return game.Has("record id=0x101 "); })) << game.all();

  // The viewer plays: a touch, a key and a text record.
  auto send = [&](const std::string& json) {
    Json::Value wrapper;
    wrapper["type"] = "send";
    wrapper["text"] = json;
    relay.SendToPage(WriteJson(wrapper));
  };
  send(
      R"({"command":"actionEvent","actionMode":"1","screenWidth":"640","screenHeight":"360","actionPointX":"320","actionPointY":"180"})");
  send(R"({"command":"keyInput","key":"a"})");
  send(R"({"command":"textInput","type":"1","text":"hello game"})");
  const std::string click = "record id=0x2201 a=1 b=" + std::to_string((180u << 16) | 320u);
  ASSERT_TRUE(PumpUntil([&] {
    page();
    return game.Has(click) && game.Has("record id=0x2101 a=65") && game.Has("text=hello game");
  })) << game.all()
      << log.Text();

  // Typed text reaches the game's window as its keys.
  auto desktop = platform::desktop::CreateX11WindowSystem();
  ASSERT_TRUE(desktop);
  const platform::desktop::WindowId window = desktop->FindProcessWindow(game.pid());
  ASSERT_NE(window, 0u);
  desktop->SetForeground(window);
  send(R"({"command":"textInput","type":"0","text":"hi"})");
  EXPECT_TRUE(PumpUntil([&] {
    page();
    return game.Has("key keysym=0x68") && game.Has("key keysym=0x69");
  })) << game.all()
      << log.Text();

  // The game's chat reaches the viewer.
  ASSERT_TRUE(game.Command("chat u1 welcome viewer"));
  ASSERT_TRUE(PumpUntil([&] {
    page();
    return relay.LatestReport().find("welcome viewer") != std::string::npos;
  })) << relay.LatestReport()
      << game.all();

  // The viewer leaves, then the game ends: its room leaves and its
  // Conductor goes.
  c->Close();
  c->room().room_state_ = GRS_IN_ROOM;
  EXPECT_EQ(wnd.viewer_kind(), -1);
  ASSERT_TRUE(PumpUntil([&] { return game.Has("record id=0x102 "); })) << game.all();
  chromium.Stop();
  games::GameResult result = game.Quit();
  EXPECT_EQ(result.exit_code, 0) << result.output;
  wnd.UpdateGames();
  EXPECT_EQ(c->room().room_state_, GRS_LEAVE_ROOMGROUP);
  EXPECT_EQ(c->room().leave_reason_, LRR_PROCESS_NOT_EXIST);
  c->room().room_state_ = GRS_INIT;  // the signaling client left the room
  c.reset();
  EXPECT_TRUE(PumpUntil([&] {
    wnd.UpdateGames();
    return wnd.GetConductors().empty();
  })) << log.Text();
  relay.Stop();
}

// The same session with the gateway's part played by the gateway stand-in
// and the signaling client: the client signs in, its tick runs the game
// scan and makes the game's room group, the viewer joins through the
// gateway, the session texts travel through it, the tick reads the game's
// records (its chat reaches the viewer), the viewer leaves, and the game's
// exit sends the room group away.
TEST(GamelinkViewerPlays, ThroughTheGateway) {
  if (!std::getenv("DISPLAY"))
    GTEST_SKIP() << "no X display";
  if (viewer::ChromiumRunner::FindBrowser().empty())
    GTEST_SKIP() << "no Chromium";
  ASSERT_TRUE(std::getenv("VESK_SOURCE_DIR") && std::getenv("VESK_BUILD_DIR"));
  rtc::Thread::WrapCurrent();
  test::MainLogCapture log;
  MutableSettingsForStartup().support_multi_room = true;
  MutableSettingsForStartup().support_room_types = {0};

  gateway::FakeGateway gateway;
  ASSERT_GT(gateway.Start(), 0);
  viewer::SignalingRelay relay(std::string(std::getenv("VESK_SOURCE_DIR")) +
                               "/testing/viewer/page");
  ASSERT_GT(relay.Start(), 0);
  gateway.On("SendMessage", [&](const gateway::Frame& f) -> std::optional<gateway::Reply> {
    const std::string command = gateway::ElementOf(f.body, "Command");
    if (command == "Offer" || command == "Candidate") {
      std::string value = gateway::ElementOf(f.body, "Value");
      while (!value.empty() && value.front() == '\n')
        value.erase(0, 1);
      relay.SendToPage(value);
    }
    return std::nullopt;
  });
  MainWnd wnd(nullptr);
  std::string token = "token-abc";
  bool auto_login = false, cafe_ip = false;
  auto client = std::make_unique<PeerConnectionClient>(&wnd);
  client->set_server("127.0.0.1", gateway.port());
  client->set_gateway_public_key(gateway.GatewayKeyText());
  client->set_login_source({&token, &auto_login, &cafe_ip});
  client->set_ice_timeout_ms(60000);
  ASSERT_TRUE(wnd.StartGameLink());
  wnd.set_game_link_client(client.get());
  client->set_game_link({wnd.game_input(), [&](Conductor* c) { wnd.ReadGameMessages(c); }});

  const std::string user = "gateway-" + std::to_string(getpid());
  AccountInfo account;
  account.enabled = true;
  account.email = "player@example.org";
  wnd.GetAccounts()[user] = account;
  GameClientRun game(user, "2", "640x360");
  ASSERT_TRUE(game.started());

  client->Connect();
  ASSERT_TRUE(PumpUntil([&] { return client->state() == 7; })) << log.Text();
  std::shared_ptr<Conductor> c;
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& found : wnd.GetConductors())
      if (found->room().game_pid_ == game.pid() && found->room().room_state_ == GRS_IN_ROOM)
        c = found;
    return c != nullptr;
  })) << game.all()
      << log.Text();
  rtc::PeerConnectionFactory::Options options;
  options.local_addresses = {"127.0.0.1"};
  c->set_factory_options(options);
  // The game's names reach the gateway once the room is made.
  ASSERT_TRUE(PumpUntil([&] { return c->character_texts_[Conductor::kCharacterName] == "Hero"; }))
      << game.all();

  viewer::ChromiumRunner chromium;
  ASSERT_TRUE(chromium.Start(relay.PageUrl("index.html")));
  gateway.SendNotify("UserJoin", c->room().room_id_,
                     {"<DeviceAlias>phone</DeviceAlias><ViewType>0</ViewType>"});
  Json::Value report;
  auto page = [&] {
    std::string text;
    while (relay.WaitFromPage(&text, 0)) {
      Json::Value parsed;
      platform::ParseJson(text, &parsed, nullptr);
      gateway.SendNotify(parsed["type"].asString() == "answer" ? "Answer" : "Candidate",
                         c->room().room_id_, {gateway::EscapeText(text)});
    }
    platform::ParseJson(relay.LatestReport(), &report, nullptr);
  };
  ASSERT_TRUE(PumpUntil([&] {
    page();
    return c->room().room_state_ == GRS_PEER_CONNECTED && report["framesDecoded"].asInt() >= 10 &&
           report["ownChannelOpen"].asBool() && c->GetCaptureStatus() == ECSR_OK;
  })) << relay.LatestReport()
      << game.all() << log.Text();

  auto send = [&](const std::string& json) {
    Json::Value wrapper;
    wrapper["type"] = "send";
    wrapper["text"] = json;
    relay.SendToPage(WriteJson(wrapper));
  };
  send(
      R"({"command":"actionEvent","actionMode":"4","screenWidth":"640","screenHeight":"360","actionPointX":"160","actionPointY":"90"})");
  send(R"({"command":"keyInput","key":"enter"})");
  const std::string press = "record id=0x2204 a=2 b=" + std::to_string((90u << 16) | 160u);
  ASSERT_TRUE(PumpUntil([&] {
    page();
    return game.Has(press) && game.Has("record id=0x2100 a=13");
  })) << game.all()
      << log.Text();

  // The tick reads the game's chat and sends it to the room group.
  ASSERT_TRUE(game.Command("chat u1 through the gateway"));
  ASSERT_TRUE(PumpUntil([&] {
    page();
    return relay.LatestReport().find("through the gateway") != std::string::npos;
  })) << relay.LatestReport()
      << game.all();

  // The viewer leaves; then the game ends and its room group goes.
  gateway.SendNotify("LeaveRoom", c->room().room_id_, {});
  ASSERT_TRUE(PumpUntil([&] {
    return c->room().room_state_ == GRS_IN_ROOM && !c->peer_connection();
  })) << log.Text();
  ASSERT_TRUE(PumpUntil([&] { return game.Has("record id=0x102 "); })) << game.all();
  chromium.Stop();
  game.Quit();
  ASSERT_TRUE(PumpUntil([&] { return RoomOfGame(wnd, game.pid()) == nullptr; })) << log.Text();
  EXPECT_GE(gateway.Count("DeleteRoomGroup") + gateway.Count("LeaveRoom"), 1) << log.Text();
  c.reset();
  client.reset();
  relay.Stop();
  gateway.Stop();
}

// A game killed while its room still holds the capture block, and started
// again at once: its capture module attaches (with a block of its own) and
// the scan pairs the new run's room with that block, not the old one.
TEST(GamelinkViewerPlays, ARestartedGameCapturesAgain) {
  if (!std::getenv("DISPLAY"))
    GTEST_SKIP() << "no X display";
  ASSERT_TRUE(std::getenv("VESK_BUILD_DIR"));
  rtc::Thread::WrapCurrent();
  test::MainLogCapture log;
  test::RecordingGameLinkClient client;
  MainWnd wnd(nullptr);
  wnd.set_game_link_client(&client);
  ASSERT_TRUE(wnd.StartGameLink());
  const std::string user = "restart-" + std::to_string(getpid());
  auto room_of = [&](uint32_t pid) {
    std::shared_ptr<Conductor> found;
    EXPECT_TRUE(PumpUntil([&] {
      wnd.UpdateGames();
      found = RoomOfGame(wnd, pid);
      return found != nullptr;
    })) << log.Text();
    return found;
  };
  uint32_t first_pid = 0;
  std::shared_ptr<Conductor> first;
  {
    GameClientRun game(user, "3", "320x240");
    ASSERT_TRUE(game.started());
    first_pid = game.pid();
    first = room_of(first_pid);
    ASSERT_TRUE(first);
    first->room().room_state_ = GRS_PEER_CONNECTED;  // a viewer watches
  }                                                  // killed, its room and block still here
  GameClientRun again(user, "3", "320x240");
  ASSERT_TRUE(again.started());
  std::shared_ptr<Conductor> second = room_of(again.pid());
  ASSERT_TRUE(second);
  capture::CaptureInfo* info = second->capture_info();
  ASSERT_NE(info, nullptr);
  // The module records itself as the block's writer right after it makes
  // the block, which a scan may already have found: waited for.
  EXPECT_TRUE(PumpUntil([&] { return capture::Load(info->writer_pid) == again.pid(); }))
      << capture::Load(info->writer_pid) << " " << again.pid();
  EXPECT_NE(second->capture_info(), first->capture_info());
  EXPECT_TRUE(PumpUntil([&] { return capture::Load(info->status) >= 12100u; }))
      << again.all();  // the new run's module is in
  // The old run's room leaves: its game is gone.
  EXPECT_TRUE(PumpUntil([&] {
    wnd.UpdateGames();
    return first->room().room_state_ == GRS_LEAVE_ROOMGROUP ||
           first->room().room_state_ == GRS_LEAVE_ROOM;
  }));
}

// A game client that writes garbage into its map and names a window of
// another process: each refusal is logged once, nothing is read or written
// outside the map, and the agent goes on.
TEST(GamelinkViewerPlays, GarbageFromTheGameIsRefusedOnce) {
  if (!std::getenv("DISPLAY"))
    GTEST_SKIP() << "no X display";
  ASSERT_TRUE(std::getenv("VESK_BUILD_DIR"));
  rtc::Thread::WrapCurrent();
  test::MainLogCapture log;
  test::RecordingGameLinkClient client;
  MainWnd wnd(nullptr);
  wnd.set_game_link_client(&client);
  ASSERT_TRUE(wnd.StartGameLink());
  GameClientRun game("garbage-" + std::to_string(getpid()), "3", "320x240");
  ASSERT_TRUE(game.started());
  std::shared_ptr<Conductor> c;
  ASSERT_TRUE(PumpUntil([&] {
    wnd.UpdateGames();
    c = RoomOfGame(wnd, game.pid());
    return c != nullptr;
  })) << game.all()
      << log.Text();
  c->room().room_state_ = GRS_IN_ROOM;
  EXPECT_EQ(wnd.game_input()->CheckGameWindow(c.get()), ERRORCODE_SUCCESS);

  auto garbage = [&](const std::string& kind) {
    EXPECT_TRUE(game.Command("garbage " + kind));
    EXPECT_TRUE(PumpUntil([&] { return game.Has("did garbage " + kind); })) << kind << game.all();
    for (int pass = 0; pass < 3; ++pass)
      wnd.ReadGameMessages(c.get());
  };
  struct Case {
    const char* kind;
    const char* line;
  } cases[] = {
      {"text-length", "record 0x10066 dropped: text length 60000 does not fit"},
      {"count", "record 0x1012e dropped: count 4294967295 does not fit"},
      {"length-huge", "GV:75,length:4294967295"},
      {"length3", "GV:75,length:3"},
  };
  for (const Case& k : cases) {
    garbage(k.kind);
    EXPECT_EQ(log.Count(k.line), 1) << k.kind << "\n" << log.Text();
  }
  // A game that keeps writing: every pass takes a bounded share and returns.
  EXPECT_TRUE(game.Command("garbage flood"));
  int passes = 0;
  int most = 0;
  EXPECT_TRUE(test::WaitUntil([&] { return game.Has("did garbage flood"); }, test::kHangBound,
                              [&] {
                                most = std::max(most, wnd.ReadGameMessages(c.get()));
                                ++passes;
                              }));
  EXPECT_LE(most, gamelink::kMaxRecordsPerPass);
  EXPECT_GT(passes, 1);
  // A window of another process in the map: not the game's window.
  garbage("window");
  EXPECT_EQ(wnd.game_input()->CheckGameWindow(c.get()), EINITRTC_WINDOW_NOT_EXIST);
  // Offsets outside the rings: refused both ways, once each while they stay.
  garbage("write-offset");
  wnd.game_input()->SendToGame(c.get(), {GameMessageRequest{0x2201, 1, std::nullopt, 0}});
  EXPECT_EQ(log.Count("GV:26,offsets w:4294967280"), 1) << log.Text();
  EXPECT_EQ(log.Count("SendToGame:Msg queue full,8705,w:"), 1) << log.Text();
  // The game cuts its map short under the agent: nothing past it is touched.
  garbage("shrink");
  wnd.game_input()->SendToGame(c.get(), {GameMessageRequest{0x2201, 1, std::nullopt, 0}});
  EXPECT_EQ(log.Count("made its message map smaller"), 1) << log.Text();
  // The game still runs and the agent still scans it.
  wnd.UpdateGames();
  EXPECT_TRUE(c->room().seen_in_scan_ || c->room().room_state_ == GRS_IN_ROOM);
  EXPECT_NE(std::find(wnd.GetConductors().begin(), wnd.GetConductors().end(), c),
            wnd.GetConductors().end());
  // The registry mutex cut short: scans fail as a failed wait does.
  garbage("shrink-mutex");
  EXPECT_FALSE(wnd.UpdateGames());
  EXPECT_EQ(log.Count("UpdateGames:WaitForSingleObject:WAIT_FAILED"), 1) << log.Text();
  // The capture block cut short (the game's own capture module dies of it):
  // lost for the room, not the end of the agent.
  ASSERT_NE(c->capture_info(), nullptr);
  EXPECT_TRUE(game.Command("garbage shrink-block"));
  const std::string block = platform::SharedMemoryFolder() +
                            platform::ObjectNameFor(std::string(c->entry_text()) + "_CI");
  EXPECT_TRUE(PumpUntil([&] {
    struct stat st;
    return stat(block.c_str(), &st) == 0 && st.st_size == 0;
  }));
  EXPECT_TRUE(gamelink::RequestCharacterInfo(wnd.game_input(), c.get(), 0));
  EXPECT_EQ(c->capture_info(), nullptr);
}

}  // namespace
}  // namespace vesk
