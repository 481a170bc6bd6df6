// What a person gets from `make run`: the run script (in its mode with free
// ports and a private folder) starts the stand-ins, a game and the agent and
// prints the viewer page's address; the page, opened in headless Chromium,
// shows the game and takes real input events (through the browser's
// DevTools: the pointer, keys, typed text), which reach the game-client
// stand-in as the records the agent makes of them; the game's chat comes
// back to the page. A SIGINT (a Ctrl-C) or a SIGTERM to the script then
// stops the agent first, as its window's Close does (it leaves its rooms and
// unregisters while the gateway still runs), and ends everything of the run:
// no process, no zombie, no shared-memory object, no temporary file. The
// page's figures (frames a second, the time from the join to the first
// frame, the delay from the game's window to the page) are printed with the
// idle machine's targets beside them; they are not checked (a loaded
// machine may be slow).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "common/src/log_decoder.h"
#include "common/src/logger.h"
#include "common/src/utilities.h"
#include "platform/process/spawn.h"
#include "platform/test_support/private_xvfb.h"
#include "platform/test_support/wait.h"
#include "testing/viewer/chromium_runner.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kLogKeySuffix[] = "7C3A";  // the default config.ini's

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The machine's load over the last minute, printed beside the figures.
std::string LoadAverage() {
  const std::string text = ReadFile("/proc/loadavg");
  return text.substr(0, text.find(' '));
}

// Page and game are looked at every 100 ms.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = test::kHangBound) {
  return test::WaitUntil(done, limit, [] { std::this_thread::sleep_for(100ms); });
}

// The records the game-client stand-in printed: id, a, b and text.
struct Record {
  uint32_t id, a, b;
  std::string text;
};
std::vector<Record> RecordsIn(const std::string& log) {
  static const std::regex line("record id=0x([0-9A-F]+) a=([0-9]+) b=([0-9]+) text=([^\n]*)");
  std::vector<Record> out;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    out.push_back({static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16)),
                   static_cast<uint32_t>(std::stoul((*it)[2])),
                   static_cast<uint32_t>(std::stoul((*it)[3])), (*it)[4]});
  }
  return out;
}

class MakeRunViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (viewer::ChromiumRunner::FindBrowser().empty())
      GTEST_SKIP() << "no Chromium";
    if (!test::PrivateXvfb::Available())
      GTEST_SKIP() << "no Xvfb";
    // A network of the run's own: loopback and a pair of adapters with an
    // address (the agent needs an adapter, and both ends of the stream a
    // network to meet on), so that the run's ports and packets meet nothing
    // else. The adapters' hardware addresses are fixed: they make the key
    // of the agent's logs, which this process works out once.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 ||
        system("ip link set lo up && ip link add vt0 address 02:76:65:73:6b:01 type veth "
               "peer name vt1 address 02:76:65:73:6b:02 && "
               "ip link set vt0 up && ip link set vt1 up && "
               "ip addr add 10.211.0.1/24 dev vt0 2>/dev/null") != 0)
      GTEST_SKIP() << "needs a network namespace of its own (root)";
    mac_ = GetMacAddressText();
    ASSERT_FALSE(mac_.empty());
    // Whatever of the run outlives its parent becomes ours, to be seen.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    build_ = std::getenv("VESK_BUILD_DIR");
    source_ = std::getenv("VESK_SOURCE_DIR");
    run_ = fs::current_path() / ("make_run_viewer_" + std::to_string(getpid()));
    fs::remove_all(run_);
    fs::create_directories(run_);
  }
  void TearDown() override {
    chromium_.Stop();
    if (starter_ > 0) {
      kill(starter_, SIGKILL);
      int code;
      platform::WaitForExit(starter_, test::kHangBoundMs, &code);
    }
    if (script_ > 0) {
      kill(script_, SIGKILL);
      int code;
      platform::WaitForExit(script_, test::kHangBoundMs, &code);
    }
    // After a failure, what the script started (each in a session of its
    // own) must not go on running on the machine.
    if (!run_.empty()) {
      for (int pid : RunProcesses())
        kill(pid, SIGKILL);
      test::WaitUntil([&] { return RunProcesses().empty(); });
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
    if (!run_.empty() && !HasFailure())
      fs::remove_all(run_);
  }

  // The run script as `make run` calls it, with free ports (or, with
  // `usual_ports`, the usual ones, which in this test's own network are free
  // unless it holds them) and this run's folder; its output into script.log.
  // With `through_starter`, a shell in between starts it (and waits for it),
  // as make does.
  void StartScript(bool through_starter = false, bool usual_ports = false) {
    const std::string command = "bash '" + source_.string() + "/scripts/run-agent.sh' " +
                                (usual_ports ? "" : "--free-ports ") + "--run-dir '" +
                                run_.string() + "' '" + build_.string() + "' > '" +
                                (run_ / "script.log").string() + "' 2>&1 < /dev/null";
    platform::SpawnResult started = platform::SpawnProcess(
        "/bin/bash", {"-c", through_starter ? command + "; exit $?" : "exec " + command});
    ASSERT_TRUE(started.started);
    if (!through_starter) {
      script_ = started.pid;
      return;
    }
    starter_ = started.pid;
    const std::string children =
        "/proc/" + std::to_string(starter_) + "/task/" + std::to_string(starter_) + "/children";
    ASSERT_TRUE(Eventually([&] { return !ReadFile(children).empty(); }));
    script_ = std::stoi(ReadFile(children));
  }
  std::string ScriptLog() const { return ReadFile(run_ / "script.log"); }
  std::string GameLog() const { return ReadFile(run_ / "game_client.log"); }
  std::string GatewayLog() const { return ReadFile(run_ / "gateway.log"); }

  // The page's state, as its script keeps it.
  Json::Value Page() {
    return chromium_.Evaluate(
        "Object.assign({}, page, {videoWidth: video.videoWidth, videoHeight: video.videoHeight,"
        " audioPlaying: !document.getElementById('audio').paused})");
  }
  // The picture's box in the page: its middle, and a point at (fx, fy) of it.
  bool PicturePoint(double fx, double fy, double* x, double* y) {
    const Json::Value p = chromium_.Evaluate(
        "(() => { const p = picture(); return p && "
        "{left: p.left, top: p.top, width: p.width, "
        "height: p.height}; })()");
    if (!p.isObject())
      return false;
    *x = p["left"].asDouble() + p["width"].asDouble() * fx;
    *y = p["top"].asDouble() + p["height"].asDouble() * fy;
    return true;
  }
  void Mouse(const char* type, double x, double y, const char* button = "left") {
    Json::Value event(Json::objectValue);
    event["type"] = type;
    event["x"] = x;
    event["y"] = y;
    event["button"] = button;
    event["clickCount"] = 1;
    chromium_.Call("Input.dispatchMouseEvent", event);
  }
  void Wheel(double x, double y, double delta_y) {
    Json::Value event(Json::objectValue);
    event["type"] = "mouseWheel";
    event["x"] = x;
    event["y"] = y;
    event["deltaX"] = 0;
    event["deltaY"] = delta_y;
    chromium_.Call("Input.dispatchMouseEvent", event);
  }
  void Key(const char* type,
           const char* key,
           const char* code,
           int virtual_key,
           const char* text = "") {
    Json::Value event(Json::objectValue);
    event["type"] = type;
    event["key"] = key;
    event["code"] = code;
    event["windowsVirtualKeyCode"] = virtual_key;
    event["nativeVirtualKeyCode"] = virtual_key;
    if (*text)
      event["text"] = text;
    chromium_.Call("Input.dispatchKeyEvent", event);
  }
  void Press(const char* key, const char* code, int virtual_key, const char* text = "") {
    Key(*text ? "keyDown" : "rawKeyDown", key, code, virtual_key, text);
    Key("keyUp", key, code, virtual_key);
  }
  // Types `text` into the field `id` of the page and sends it with Return.
  void TypeInto(const std::string& id, const std::string& text) {
    chromium_.Evaluate("document.getElementById('" + id + "').focus()");
    Json::Value insert(Json::objectValue);
    insert["text"] = text;
    chromium_.Call("Input.insertText", insert);
    Press("Enter", "Enter", 13, "\r");
  }
  // The records the game got since `from` (an index of all its records).
  std::vector<Record> RecordsSince(size_t from) {
    std::vector<Record> all = RecordsIn(GameLog());
    return std::vector<Record>(all.begin() + static_cast<long>(std::min(from, all.size())),
                               all.end());
  }
  size_t RecordCount() { return RecordsIn(GameLog()).size(); }
  bool WaitForRecord(size_t from, const std::function<bool(const Record&)>& match) {
    return Eventually(
        [&] {
          for (const Record& r : RecordsSince(from))
            if (match(r))
              return true;
          return false;
        },
        test::kHangBound);
  }
  // A point record near (x, y) of the game's client area.
  static bool Near(uint32_t packed, int x, int y) {
    const int px = static_cast<int>(packed & 0xFFFF), py = static_cast<int>(packed >> 16);
    return std::abs(px - x) <= 2 && std::abs(py - y) <= 2;
  }
  // The processes of the run that are left, one line each: those that ended
  // unreaped (each outlived its parent, so it is this test's now), except
  // the browser's own, and those that still run with the run's settings.
  std::string LeftProcesses() {
    std::string left;
    for (;;) {
      siginfo_t info{};
      if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        break;
      const int pid = info.si_pid;
      std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
      stat = stat.substr(0, stat.rfind(')') + 1);  // "pid (name)"
      waitpid(pid, nullptr, 0);
      const bool browser =
          stat.find("(chrom") != std::string::npos || stat.find("crashpad") != std::string::npos;
      if (!browser)
        left += "ended, not collected: " + stat + "\n";
    }
    for (int pid : RunProcesses())
      left += "running: " + std::to_string(pid) + " " +
              ReadFile("/proc/" + std::to_string(pid) + "/comm");
    return left;
  }
  // The processes that still run with the run's settings.
  std::vector<int> RunProcesses() const {
    std::vector<int> pids;
    const std::string marker = "VESK_REGISTRY_ROOT=" + (run_ / "registry").string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string environ_text = ReadFile(entry.path() / "environ");
      if (environ_text.find(marker + '\0') != std::string::npos)
        pids.push_back(std::stoi(entry.path().filename().string()));
    }
    return pids;
  }

  // One of the agent's logs (the main one, or v1aP.log of its gateway
  // traffic), decoded with the run's key.
  std::string AgentLog(const char* file = "v1aN.log") {
    const std::optional<LogKey> key = MakeLogKey(mac_, kLogKeySuffix);
    std::istringstream in(ReadFile(run_ / "runtime" / "vesk" / file));
    std::string line, out;
    while (std::getline(in, line)) {
      if (line.empty())
        continue;
      if (std::optional<std::string> plain = DecodeLogLine(*key, line))
        out += *plain + "\n";
    }
    return out;
  }

  // Opens the printed address in the browser and waits until the page shows
  // the game and its data channel is open.
  void OpenThePage() {
    static const std::regex kAddress("Watch and play: (http://127\\.0\\.0\\.1:[0-9]+/)");
    std::string url;
    ASSERT_TRUE(Eventually([&] {
      const std::string log = ScriptLog();
      std::smatch address;
      if (std::regex_search(log, address, kAddress))
        url = address[1];
      return !url.empty();
    })) << ScriptLog();
    EXPECT_NE(ScriptLog().find("Stop with Ctrl-C."), std::string::npos);
    ASSERT_TRUE(chromium_.Start(url, {"--window-size=1280,800"}, true));
    ASSERT_TRUE(chromium_.AttachToPage());
    Json::Value page;
    ASSERT_TRUE(Eventually([&] {
      page = Page();
      return page["framesDecoded"].asInt() >= 10 && page["channelOpen"].asBool();
    })) << page.toStyledString()
        << ScriptLog() << GatewayLog() << GameLog();
  }

  // The stop by `signo` to the script while the page watches: the agent
  // first, as its window's Close (it closes the viewer's session, the game
  // told, and unregisters as the user's own end while the gateway still
  // runs; the login is forgotten in its store), then the game, the
  // stand-ins and the private Xvfb; the script ends with 0 and nothing of
  // the run is left: no process (every one that outlived its parent would
  // be ours now), no zombie, no shared-memory object, no temporary file.
  // With the starter's pid as `target`, the signal goes to the starter,
  // and the script, left without it, is this test's child to wait for.
  void ExpectCleanStop(int signo, int target = -1) {
    const auto signalled = fs::file_time_type::clock::now();
    kill(target > 0 ? target : script_, signo);
    int code = -1;
    if (target > 0) {
      ASSERT_EQ(platform::WaitForExit(target, test::kHangBoundMs, &code),
                platform::WaitStatus::kExited);
      starter_ = -1;
    }
    ASSERT_EQ(platform::WaitForExit(script_, test::kHangBoundMs, &code),
              platform::WaitStatus::kExited)
        << ScriptLog();
    script_ = -1;
    chromium_.Stop();
    EXPECT_EQ(code, 0) << ScriptLog();
    EXPECT_NE(ScriptLog().find("vesk run: stopping: the agent first"), std::string::npos)
        << ScriptLog();
    EXPECT_NE(ScriptLog().find("vesk run: the agent ended (0)"), std::string::npos) << ScriptLog();
    const std::string agent = AgentLog();
    EXPECT_NE(agent.find("Info: Stopping on signal 15"), std::string::npos) << agent;
    EXPECT_NE(agent.find("Info: Stopped"), std::string::npos) << agent;
    EXPECT_EQ(agent.find("Warning: Shutdown did not finish"), std::string::npos) << agent;
    EXPECT_EQ(agent.find("the X display is gone"), std::string::npos) << agent;
    // Unregistered as the user's own end, then logged out.
    const std::string traffic = AgentLog("v1aP.log");
    const size_t unregister = traffic.rfind("POST /VeskSignaling/UnregisterUser");
    ASSERT_NE(unregister, std::string::npos) << traffic;
    EXPECT_NE(traffic.find("<ReasonCode>2011</ReasonCode></Request>", unregister),
              std::string::npos)
        << traffic.substr(unregister);
    EXPECT_NE(traffic.find("POST /Auth/LogoutMyClient", unregister), std::string::npos)
        << traffic.substr(unregister);
    EXPECT_NE(GatewayLog().find("request /VeskSignaling/UnregisterUser"), std::string::npos)
        << GatewayLog();
    const std::string game = GameLog();
    const size_t closed = game.rfind("record id=0x102 ");
    EXPECT_NE(closed, std::string::npos) << game;
    EXPECT_NE(game.find("game_client: done", closed == std::string::npos ? 0 : closed),
              std::string::npos)
        << game;
    // The user's store, written at the end: no sign-in kept, no temporary
    // file of a write.
    const fs::path store = run_ / "registry" / "user" / "registry.json";
    ASSERT_TRUE(fs::exists(store));
    EXPECT_GE(fs::last_write_time(store), signalled);
    EXPECT_NE(ReadFile(store).find("\"veskSystemValAutoLoginCheck\" : \"false\""),
              std::string::npos)
        << ReadFile(store);

    EXPECT_EQ(LeftProcesses(), "");
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(run_ / "runtime")) {
      if (entry.is_regular_file() && entry.path().parent_path().filename() != "vesk")
        left.push_back(entry.path().string());
    }
    for (const auto& entry : fs::recursive_directory_iterator(run_ / "tmp"))
      left.push_back(entry.path().string());
    for (const auto& entry : fs::recursive_directory_iterator(run_ / "registry")) {
      if (entry.path().filename().string().find(".tmp.") != std::string::npos)
        left.push_back(entry.path().string());
    }
    EXPECT_FALSE(fs::exists(run_ / "game_client.in"));
    EXPECT_TRUE(left.empty()) << left.front();
  }

  fs::path build_, source_, run_;
  // The run's adapter address: the agent's device identity and log key.
  std::string mac_;
  int script_ = -1, starter_ = -1;
  viewer::ChromiumRunner chromium_;
};

TEST_F(MakeRunViewer, WatchPlayAndStop) {
  StartScript();
  // The page a person opens, as a web page first.
  ASSERT_NO_FATAL_FAILURE(OpenThePage());
  Json::Value page = Page();
  EXPECT_EQ(page["view"].asString(), "web");
  EXPECT_EQ(page["videoWidth"].asInt(), 640);
  EXPECT_EQ(page["videoHeight"].asInt(), 360);
  // Figures a few seconds in: printed, not checked.
  std::this_thread::sleep_for(5s);
  page = Page();
  // On an idle machine a 640x360 game is seen at 25 frames a second or more,
  // its first frame within 5 s of the join.
  const bool met = page["fps"].asDouble() >= 25 && page["joinToFirstFrameMs"].asInt() <= 5000;
  std::cout << "page figures: " << page["fps"].asDouble() << " frames/s, first frame "
            << page["joinToFirstFrameMs"].asInt() << " ms after the join, window to page "
            << page["delayMs"].asInt() << " ms (" << page["delaySamples"].asInt()
            << " stamped frames), " << page["videoCodec"].asString() << ", sound "
            << (page["audioBytes"].asInt() > 0 ? "received" : "none")
            << (met ? "; meets" : "; MISSES") << " the idle machine's targets (25 frames/s, "
            << "first frame within 5000 ms); load " << LoadAverage() << std::endl;
  RecordProperty("fps", std::to_string(page["fps"].asDouble()));
  RecordProperty("join_to_first_frame_ms", page["joinToFirstFrameMs"].asInt());
  RecordProperty("window_to_page_ms", page["delayMs"].asInt());
  EXPECT_GT(page["audioBytes"].asInt(), 0) << "the game's tone";

  // A click at a quarter of the picture's width, its middle in height, then
  // a key and the wheel, as the web page sends them.
  double x = 0, y = 0;
  ASSERT_TRUE(PicturePoint(0.25, 0.5, &x, &y));
  size_t from = RecordCount();
  Mouse("mouseMoved", x, y);
  Mouse("mousePressed", x, y);
  Mouse("mouseReleased", x, y);
  EXPECT_TRUE(WaitForRecord(from, [](const Record& r) {
    return r.id == 0x2201 && r.a == 1 && Near(r.b, 160, 180);
  })) << GameLog();
  EXPECT_TRUE(WaitForRecord(from, [](const Record& r) { return r.id == 0x2202; })) << GameLog();
  from = RecordCount();
  Press("a", "KeyA", 65, "a");
  EXPECT_TRUE(WaitForRecord(from, [](const Record& r) { return r.id == 0x2100 && r.a == 65; }))
      << GameLog();
  EXPECT_TRUE(WaitForRecord(from, [](const Record& r) { return r.id == 0x2101 && r.a == 65; }))
      << GameLog();
  from = RecordCount();
  Wheel(x, y, -120);
  EXPECT_TRUE(WaitForRecord(from, [](const Record& r) {
    return r.id == 0x220A && r.a == (120u << 16);
  })) << GameLog();

  // Text: a chat line the game takes whole, and keys typed into the game's
  // window (the agent types only into a window of the game's: it has the
  // focus on the run's display).
  from = RecordCount();
  TypeInto("say", "hello game");
  EXPECT_TRUE(WaitForRecord(from, [](const Record& r) {
    return r.id == 0x1001 && r.text == "hello game";
  })) << GameLog();
  {
    std::smatch window;
    const std::string log = GameLog();
    ASSERT_TRUE(std::regex_search(log, window, std::regex("window=0x([0-9a-f]+)")));
    const unsigned long xid = std::stoul(window[1], nullptr, 16);
    std::string number = ReadFile(run_ / "xvfb.display");
    number = number.substr(0, number.find('\n'));
    Display* x11 = XOpenDisplay((":" + number).c_str());
    ASSERT_TRUE(x11);
    XSetInputFocus(x11, xid, RevertToParent, CurrentTime);
    XSync(x11, False);
    XCloseDisplay(x11);
  }
  TypeInto("type", "hi");
  EXPECT_TRUE(Eventually([&] {
    const std::string log = GameLog();
    return log.find("key keysym=0x68") != std::string::npos &&
           log.find("key keysym=0x69") != std::string::npos;
  })) << GameLog()
      << AgentLog();

  // The game's chat reaches the page.
  {
    std::ofstream commands(run_ / "game_client.in");
    commands << "say hello viewer" << std::endl;
  }
  EXPECT_TRUE(Eventually([&] {
    const Json::Value now = Page();
    for (const Json::Value& line : now["chat"])
      if (line.asString() == "game: hello viewer")
        return true;
    return false;
  })) << Page().toStyledString();

  // The same page as the phone app: it joins the app's room, and a touch
  // becomes the app's actionEvent (the agent takes the bars off), a key its
  // named key, a button of the game its number.
  chromium_.Evaluate(
      "(() => { const v = document.getElementById('view'); v.value = 'app'; "
      "v.dispatchEvent(new Event('change')); })()");
  ASSERT_TRUE(Eventually([&] {
    page = Page();
    return page["view"].asString() == "app" && page["channelOpen"].asBool() &&
           page["firstFrame"].asBool();
  })) << page.toStyledString()
      << GatewayLog();
  ASSERT_TRUE(PicturePoint(0.75, 0.25, &x, &y));
  from = RecordCount();
  Mouse("mousePressed", x, y);
  Mouse("mouseReleased", x, y);
  EXPECT_TRUE(WaitForRecord(from, [](const Record& r) {
    return r.id == 0x2201 && r.a == 1 && Near(r.b, 480, 90);
  })) << GameLog();
  from = RecordCount();
  Press("b", "KeyB", 66, "b");
  EXPECT_TRUE(WaitForRecord(from, [](const Record& r) { return r.id == 0x2100 && r.a == 66; }))
      << GameLog();
  from = RecordCount();
  chromium_.Evaluate(
      "(() => { const b = document.querySelector('#buttons button'); "
      "b.dispatchEvent(new PointerEvent('pointerdown')); "
      "b.dispatchEvent(new PointerEvent('pointerup')); })()");
  EXPECT_TRUE(WaitForRecord(from, [](const Record& r) {
    return r.id == 0x2001 && r.a == 1 && r.b == 1;
  })) << GameLog();

  // The stop, as a Ctrl-C at the script, while the page watches.
  ExpectCleanStop(SIGINT);
}

// A SIGTERM to the script (what a service manager or `kill` sends) stops the
// run as a Ctrl-C does.
TEST_F(MakeRunViewer, StopOnSigtermWhileWatched) {
  StartScript();
  ASSERT_NO_FATAL_FAILURE(OpenThePage());
  ExpectCleanStop(SIGTERM);
}

// A usual port of the run that another program holds is named with its
// holder, and the stand-in takes a free port instead, which the agent is
// told in its config.ini; the ports that are free stay the usual ones.
TEST_F(MakeRunViewer, TakenPortsAreNamedAndFreeOnesTaken) {
  std::vector<int> held;
  for (const int port : {6600, 6680}) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << port;
    ASSERT_EQ(listen(fd, 1), 0);
    held.push_back(fd);
  }
  StartScript(false, true);
  ASSERT_TRUE(Eventually([&] {
    return ScriptLog().find("Stop with Ctrl-C.") != std::string::npos;
  })) << ScriptLog();
  const std::string log = ScriptLog();
  const std::string holder = " \\(pid " + std::to_string(getpid()) + "\\); ";
  EXPECT_TRUE(
      std::regex_search(log, std::regex("vesk run: port 6600 \\(gateway\\) is taken by [^ ]+" +
                                        holder + "the gateway takes a free port instead")))
      << log;
  EXPECT_TRUE(
      std::regex_search(log, std::regex("vesk run: port 6680 \\(viewer page\\) is taken by [^ ]+" +
                                        holder + "the viewer page takes a free port instead")))
      << log;
  EXPECT_EQ(log.find("port 20278"), std::string::npos) << log;
  std::string gateway_port = ReadFile(run_ / "gateway.port");
  gateway_port = gateway_port.substr(0, gateway_port.find('\n'));
  EXPECT_NE(gateway_port, "6600");
  EXPECT_EQ(log.find("Watch and play: http://127.0.0.1:6680/"), std::string::npos) << log;
  const std::string config = ReadFile(run_ / "program" / "config.ini");
  EXPECT_NE(config.find("\nport=" + gateway_port + "\n"), std::string::npos) << config;
  EXPECT_NE(config.find("\nproxy_port=20278\n"), std::string::npos) << config;
  // The agent signs in at the gateway on the port it was told.
  EXPECT_TRUE(Eventually([&] {
    return GatewayLog().find("request /VeskSignaling/RegisterUser") != std::string::npos;
  })) << GatewayLog();
  kill(script_, SIGTERM);
  int code = -1;
  ASSERT_EQ(platform::WaitForExit(script_, test::kHangBoundMs, &code),
            platform::WaitStatus::kExited);
  script_ = -1;
  EXPECT_EQ(code, 0) << ScriptLog();
  for (const int fd : held)
    close(fd);
}

// What started the run ending outright (make killed, say) stops the run as
// a Ctrl-C does, instead of leaving it with nobody to stop it.
TEST_F(MakeRunViewer, StopWhenWhatStartedTheRunIsKilled) {
  StartScript(true);
  ASSERT_NO_FATAL_FAILURE(OpenThePage());
  const int starter = starter_;
  ExpectCleanStop(SIGKILL, starter);
  EXPECT_NE(ScriptLog().find("vesk run: what started the run (pid " + std::to_string(starter) +
                             ") has ended"),
            std::string::npos)
      << ScriptLog();
}

}  // namespace
}  // namespace vesk
