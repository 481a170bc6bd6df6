#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/conductor/conductor.h"
#include "agent/gamelink/gamelink_test_support.h"
#include "agent/gamelink/message_map.h"
#include "agent/main_wnd/main_wnd.h"
#include "capture/common/capture_layout.h"
#include "common/src/localized_text.h"
#include "gtest/gtest.h"
#include "platform/base/scoped_fd.h"
#include "platform/desktop/fake_window_system.h"
#include "platform/shm/shared_memory.h"
#include "rtc/base/thread.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class MainWndGamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = fs::temp_directory_path() / ("main_wnd_games_test_" + std::to_string(getpid()));
    fs::create_directories(registry_);
    setenv("VESK_REGISTRY_ROOT", registry_.c_str(), 1);
    wnd_.set_game_link_client(&client_);
  }
  void TearDown() override { fs::remove_all(registry_); }
  // A Conductor of the list in `state` (room type `type`).
  Conductor* Add(GameRoomState state, VESK_ROOM_TYPE type = VESK_ROOM_TYPE_APP) {
    auto c = Conductor::Create(&client_, &wnd_, nullptr);
    c->room().room_state_ = state;
    c->room().room_type_ = type;
    wnd_.GetConductors().push_back(c);
    return c.get();
  }

  fs::path registry_;
  test::RecordingGameLinkClient client_;
  MainWnd wnd_{nullptr};
};

// A game killed while it held its capture objects leaves them unheld; the
// next game scan removes them and leaves what is held.
TEST_F(MainWndGamesTest, GameScanSweepsObjectsNobodyHolds) {
  wnd_.set_window_system(std::make_unique<platform::desktop::FakeWindowSystem>());
  ASSERT_TRUE(wnd_.StartGameLink());
  const std::string& folder = platform::SharedMemoryFolder();
  ASSERT_FALSE(folder.empty());
  const std::string left = folder + platform::ObjectNameFor("K1_HVS_LIVE/u/x/4_CI_AUDIO");
  ASSERT_TRUE(platform::ScopedFd(open(left.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600)).is_valid());
  auto held = platform::SharedMemory::Create("K1_HVS_LIVE/u/x/4_CI", 1092, nullptr);
  ASSERT_TRUE(held);
  EXPECT_TRUE(fs::exists(left));
  wnd_.UpdateGames();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(folder + platform::ObjectNameFor("K1_HVS_LIVE/u/x/4_CI")));
  EXPECT_TRUE(fs::exists(folder + platform::ObjectNameFor(capture::kGameRegistryName)));
}

TEST_F(MainWndGamesTest, NoticeHeightsAndOrder) {
  struct Case {
    std::u16string text;
    bool time;
    int height;
    std::u16string title;
  } cases[] = {{u"t\r\nl1\r\nl2", true, 103, u"t"},
               {u"", false, 31, GetLocalizedText(45)},
               {u"one line", false, 31, GetLocalizedText(45)},
               {u"  Title\r\n  body", false, 19 + 12 + 19, u"Title"}};
  for (const Case& c : cases) {
    wnd_.ShowNotice(c.text, c.time, NoticeArgs());
    EXPECT_EQ(wnd_.notices().front().height, c.height);
    EXPECT_EQ(wnd_.notices().front().title, c.title);
  }
  EXPECT_EQ(wnd_.notices().front().body, u"body");
  NoticeArgs extra{true, u"a\r\nb", 3};
  wnd_.ShowNotice(u"T\r\nB", false, extra);
  EXPECT_EQ(wnd_.notices().front().height, 19 + 12 + 19 + 38);
  for (int i = 0; i < 100; ++i)
    wnd_.ShowNotice(u"n\r\n" + std::u16string(1, u'a' + i % 26), false, NoticeArgs());
  ASSERT_EQ(wnd_.notices().size(), 100u);
  EXPECT_EQ(wnd_.notices().front().y, 104);
  EXPECT_EQ(wnd_.notices()[1].y, 104 + wnd_.notices()[0].height + 1);
  EXPECT_TRUE(wnd_.notices().back().is_last);
  EXPECT_FALSE(wnd_.notices().front().is_last);
}

TEST_F(MainWndGamesTest, ErrorCodeIsTakenOnce) {
  EXPECT_EQ(wnd_.TakeErrorCode(), -1);
  wnd_.SaveErrorCode(1004);
  EXPECT_EQ(wnd_.TakeErrorCode(), 1004);
  EXPECT_EQ(wnd_.TakeErrorCode(), 0);
}

TEST_F(MainWndGamesTest, StreamingEndsWhenTheLastViewerLeaves) {
  Conductor* a = Add(GRS_PEER_CONNECTED, VESK_ROOM_TYPE_WEB);
  Conductor* b = Add(GRS_PEER_CONNECTED, VESK_ROOM_TYPE_WEB);
  wnd_.OnStreamingStarted(b);
  EXPECT_EQ(wnd_.viewer_kind(), 2);
  wnd_.OnStreamingEnded(b);  // still in its connected state while it closes
  EXPECT_EQ(wnd_.status_image(), 8);
  EXPECT_EQ(wnd_.viewer_kind(), 1);
  b->room().room_state_ = GRS_IN_ROOM;
  wnd_.OnStreamingEnded(a);
  EXPECT_EQ(wnd_.status_image(), 3);
  EXPECT_EQ(wnd_.viewer_kind(), -1);
  Conductor* share = Add(GRS_PEER_CONNECTED, VESK_ROOM_TYPE_WEB_SHARE);
  wnd_.OnStreamingStarted(share);
  EXPECT_EQ(wnd_.status_image(), 3);  // not reported for this room type
}

TEST_F(MainWndGamesTest, ClearingConductorsWhileTheyCloseKeepsTheListWhole) {
  // Rooms with a session: each one's close reports the end of its stream,
  // which walks the list while it is being cleared.
  rtc::Thread::WrapCurrent();
  for (int i = 0; i < 3; ++i) {
    Conductor* c = Add(GRS_PEER_CONNECTED);
    c->set_entry_text("K1_HVS_LIVE/clear" + std::to_string(i) + "/x/2/" + std::to_string(getpid()));
    ASSERT_TRUE(c->OpenCaptureInfo());
    rtc::PeerConnectionFactory::Options options;
    options.local_addresses = {"127.0.0.1"};
    c->set_factory_options(options);
    ASSERT_EQ(c->InitRTC("[]"), EINITRTC_OK);
  }
  wnd_.OnStreamingStarted(wnd_.GetConductors()[0].get());
  EXPECT_EQ(wnd_.viewer_kind(), 2);
  wnd_.ClearConductors();
  EXPECT_TRUE(wnd_.GetConductors().empty());
  EXPECT_EQ(wnd_.status_image(), 3);  // "streaming has ended", once nothing is left
  EXPECT_EQ(wnd_.viewer_kind(), -1);
}

TEST_F(MainWndGamesTest, FurtherRoomsOfAGroupShareTheMapWithoutResettingIt) {
  const std::string name = "K1_HVS_LIVE/group/x/2";
  bool existed = false;
  auto map = platform::SharedMemory::Create(name + "_MSG", gamelink::MessageMapSize(2), &existed);
  auto first = Conductor::Create(&client_, &wnd_, nullptr);
  first->set_entry_text(name);
  first->room().loader_version_ = 2;
  first->room().room_group_id_ = "group-1";
  first->room().game_key_ = ECK_K1_HVS_LIVE;
  first->room().game_pid_ = 77;
  first->room().conductor_id_ = 1;
  const uint32_t pending = 40;  // records the game has not read yet
  std::memcpy(map->data(), &pending, 4);
  ASSERT_TRUE(wnd_.MakeConductor(first.get(), "room-4", VESK_ROOM_TYPE_WEB));
  ASSERT_EQ(wnd_.GetConductors().size(), 1u);
  const Conductor& second = *wnd_.GetConductors()[0];
  EXPECT_EQ(second.room().room_id_, "room-4");
  EXPECT_EQ(second.room().room_state_, GRS_IN_ROOM);
  EXPECT_EQ(second.room().room_group_id_, "group-1");
  EXPECT_EQ(second.room().game_pid_, 77u);
  uint32_t write_offset = 0;
  std::memcpy(&write_offset, map->data(), 4);
  EXPECT_EQ(write_offset, pending);

  wnd_.ClearConductors();
  map.reset();  // the game closed its map, and no room holds it any more
  EXPECT_FALSE(wnd_.MakeConductor(first.get(), "room-5", VESK_ROOM_TYPE_APP));
  EXPECT_TRUE(wnd_.GetConductors().empty());
}

TEST_F(MainWndGamesTest, GameStartResult) {
  wnd_.OnGameStartResult("GameStartResult", "<PlayAppId>APP</PlayAppId>");
  wnd_.OnGameStartResult("GameStartResult", "<PlayAppId>APP</PlayAppId><Code>0</Code>");
  wnd_.OnGameStartResult("GameStartResult", "<Code>1002");
  EXPECT_EQ(client_.Count("SendToPeer"), 3);
  ASSERT_EQ(client_.Count("SendSetLogData"), 2);
  EXPECT_EQ(client_.sent[2].n, 5);
  EXPECT_EQ(client_.sent[2].a, "APP");
  EXPECT_EQ(client_.sent[4].n, 6);
  EXPECT_EQ(client_.sent[4].b, "1002");
}

}  // namespace
}  // namespace vesk
