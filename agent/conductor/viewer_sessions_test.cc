// Viewer after viewer on one Conductor, as a room sees them over a long
// evening: each session connects, streams and closes, and what it made goes
// with it. Threads, file descriptors and resident memory after the last
// session are where they were after the first one.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "agent/conductor/conductor_test_support.h"
#include "agent/conductor/viewer_session_test_support.h"
#include "rtc/base/thread.h"
#include "rtc/pc/pc_test_support.h"
#include "testing/viewer/webrtcbin_viewer.h"

namespace vesk {
namespace {

using rtc::test::PumpUntil;

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d))
      n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

struct Usage {
  int threads = 0;
  int fds = 0;
  double rss_mb = 0;
};

Usage Measure() {
  Usage u;
  u.threads = CountEntries("/proc/self/task");
  u.fds = CountEntries("/proc/self/fd") - 1;  // the directory being read
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    std::fclose(f);
  }
  u.rss_mb = resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
  return u;
}

std::string Text(const Usage& u) {
  return std::to_string(u.threads) + " threads, " + std::to_string(u.fds) + " fds, " +
         std::to_string(static_cast<int>(u.rss_mb)) + " MB";
}

class ViewerSessionsTest : public ::testing::Test {
 protected:
  ViewerSessionsTest() : entry_("K2_TEST/user1/x/3/sessions" + std::to_string(getpid())) {}

  void SetUp() override {
    rtc::Thread::WrapCurrent();
    game_ = std::make_unique<test::TestGame>(entry_, 640, 360);
    game_->Start();
    conductor_ = test::MakeLoopbackConductor(entry_, &client_, &main_window_, &link_);
    ASSERT_TRUE(conductor_);
  }
  void TearDown() override {
    if (conductor_)
      conductor_->Close();
    conductor_.reset();
    game_.reset();
  }

  // One viewer: connected, a few frames, then the room's session closes as
  // the signaling client closes it when the viewer leaves.
  void Session(int index) {
    client_.sent.clear();
    conductor_->room().room_state_ = GRS_PEER_CONNECTING;
    viewer::WebrtcbinViewer viewer;
    ASSERT_TRUE(viewer.Start());
    {
      test::ViewerRelay relay(&client_, &viewer, conductor_.get());
      ASSERT_EQ(conductor_->InitRTC("[]"), EINITRTC_OK);
      conductor_->CreateOffer();
      ASSERT_TRUE(PumpUntil([&] {
        relay.Relay();
        return conductor_->room().room_state_ == GRS_PEER_CONNECTED && viewer.video_frames() >= 3;
      })) << "session "
          << index << ": " << log_.Text();
    }
    conductor_->Close();
    conductor_->room().room_state_ = GRS_IN_ROOM;
    viewer.Stop();
  }

  // Usage once what the engine ends on its own threads has ended.
  Usage Settled(const Usage* target) {
    Usage u = Measure();
    PumpUntil(
        [&] {
          u = Measure();
          return target && u.threads <= target->threads && u.fds <= target->fds;
        },
        target ? test::kHangBound : std::chrono::milliseconds(1000));
    return u;
  }

  const std::string entry_;
  test::MainLogCapture log_;
  std::unique_ptr<test::TestGame> game_;
  test::FakeClient client_;
  test::FakeMainWnd main_window_;
  test::FakeGameLink link_;
  std::shared_ptr<Conductor> conductor_;
};

TEST_F(ViewerSessionsTest, ThirtySessionsInARowLeaveNothingBehind) {
  constexpr int kSessions = 30;
  // The first session loads what stays for the process (the engine's
  // plugins, the encoders' tables, thread pools).
  Session(0);
  ASSERT_FALSE(HasFatalFailure());
  const Usage base = Settled(nullptr);
  for (int i = 1; i < kSessions; ++i) {
    Session(i);
    ASSERT_FALSE(HasFatalFailure());
  }
  const Usage after = Settled(&base);
  std::printf("after the first session: %s; after %d: %s\n", Text(base).c_str(), kSessions,
              Text(after).c_str());
  EXPECT_LE(after.threads, base.threads) << Text(base) << " -> " << Text(after);
  EXPECT_LE(after.fds, base.fds) << Text(base) << " -> " << Text(after);
  // A leaked session keeps about 7 MB; what the allocator and the libraries'
  // caches add over all the sessions stays well below 2 MB a session.
  EXPECT_LE(after.rss_mb, base.rss_mb + 2.0 * (kSessions - 1))
      << Text(base) << " -> " << Text(after);
}

}  // namespace
}  // namespace vesk
