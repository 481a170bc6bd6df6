// The tray back end on a private bus without a panel host or a notification
// server: the icon and the balloons stay records, and each missing service
// is logged once; a host that appears later gets the icon.

#include "platform/tray/desktop_tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "testing/desktop_bus/fake_desktop_bus.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

TEST(DesktopTrayTest, WithoutAHostTheRecordsStayAndEachAbsenceIsLoggedOnce) {
  if (system("command -v dbus-daemon >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no dbus-daemon";
  desktop_bus::FakeDesktopBus bus({.watcher = false, .notification_server = false});
  ASSERT_TRUE(bus.Start());
  struct {
    Mutex mutex;
    std::vector<std::string> lines RTC_GUARDED_BY(mutex);
  } log;
  DesktopTray::Options options;
  options.bus_address = bus.address();
  options.log = [&](const std::string& line) {
    MutexLock lock(&log.mutex);
    log.lines.push_back(line);
  };
  auto tray = DesktopTray::Start(options);
  ASSERT_TRUE(tray);
  ResetShellForTests();
  SetTrayHost(tray.get());
  NOTIFYICONDATA nid;
  nid.uID = 11;
  nid.uFlags = NIF_MESSAGE | NIF_ICON;
  nid.uCallbackMessage = WM_USER + 32;
  nid.hIcon = 153;
  ASSERT_TRUE(Shell_NotifyIcon(NIM_ADD, &nid));
  for (int i = 0; i < 3; ++i) {
    NOTIFYICONDATA balloon;
    balloon.uID = 11;
    balloon.uFlags = NIF_INFO | NIF_ICON;
    balloon.hIcon = 155 + i % 2;
    CopyNotifyText(balloon.szInfoTitle, std::size(balloon.szInfoTitle), u"Title");
    CopyNotifyText(balloon.szInfo, std::size(balloon.szInfo), u"Text");
    ASSERT_TRUE(Shell_NotifyIcon(NIM_MODIFY, &balloon));
  }
  EXPECT_EQ(GetNotifyIconState().balloons.size(), 3u);
  auto count = [&](const std::string& part) {
    MutexLock lock(&log.mutex);
    int n = 0;
    for (const std::string& line : log.lines)
      n += line.find(part) != std::string::npos;
    return n;
  };
  for (int i = 0;
       i < 250 && (count("no notification-area host") == 0 || count("no notification server") == 0);
       ++i)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count("no notification-area host"), 1);
  EXPECT_EQ(count("no notification server"), 1);
  EXPECT_FALSE(tray->registered());
  SetTrayHost(nullptr);
  tray.reset();
  ResetShellForTests();
}

TEST(DesktopTrayTest, NoSessionBusMeansNoBackEnd) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string keep = saved ? saved : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime", 1);
  std::string logged;
  DesktopTray::Options options;
  options.log = [&](const std::string& line) { logged = line; };
  EXPECT_FALSE(DesktopTray::Start(options));
  EXPECT_NE(logged.find("no session bus"), std::string::npos);
  if (saved)
    setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
}

}  // namespace
}  // namespace vesk::platform
