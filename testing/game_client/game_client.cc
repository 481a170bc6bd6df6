// game_client: a stand-in for a game client that supports the agent. It
// shows an OpenGL window of its own (so a capture module can be loaded into
// it), announces itself in the shared game registry, keeps the message map of
// its loader version, prints every record the agent writes and every key the
// window receives, answers the agent's value requests, and writes records of
// its own on command. Written apart from the agent's code: its own readers
// and writers of the map layouts.
//
// Flags (besides the common flags of testing/games/audio/game_support.h;
// default key "K1_HVS_LIVE", loader 2):
//   --size=WxH       window size (default 640x360)
//   --frame-ms=N     pause after each frame (default 30)
//   --time-stamp     stamp each frame with the time it is drawn: 24 blocks of
//                    20 × 20 pixels at the top left, white for 1, the wall
//                    clock in ms modulo 2^24 with the most significant bit
//                    first, then a white and a black block (a viewer reads
//                    the delay from the window to its screen off it)
// --audio=KIND plays its tone through the Core Audio stand-in while the game
// runs (after the capture module is loaded, so that it is captured).
// Commands on stdin, one a line:
//   chat <id> <text>          a chat list of one message (0x1012E)
//   say <text>                the same, from "game"
//   keyboard <1|0>            show or hide the viewer's keyboard (0x5001/0x5002)
//   names <server> <name>     the game's names (0x10066)
//   push <category> <title> <body>
//   heartbeat <stop|go>       stop or restart the message-loop tick (loader 3, 4)
//   garbage <kind>            used, write-offset, length0, length3, length-huge,
//                             text-length, count, window, shrink (the map),
//                             shrink-block (the capture block: the game's own
//                             capture module dies of it), shrink-mutex (the
//                             registry mutex), flood (records for 1.5 s as
//                             fast as the ring takes them)
//   quit
// Keys typed into its window make a chat line too: Return sends what was
// typed since the last one, from "window".
// Output lines: "game_client: ready pid=<pid> window=0x<id>", "game_client:
// map open", "game_client: record id=0x<id> a=<a> b=<b> text=<text>",
// "game_client: key keysym=0x<keysym>".

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/process_info.h"
#include "platform/base/tick.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/shared_memory.h"
#include "platform/x11/x11_ptr.h"
#include "testing/games/audio/audio_player.h"
#include "testing/games/audio/game_support.h"

using namespace vesk;
using namespace vesk::games;

namespace {

uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
uint32_t Load32(uint8_t* p) {
  return __atomic_load_n(reinterpret_cast<uint32_t*>(p), __ATOMIC_ACQUIRE);
}
void Store32(uint8_t* p, uint32_t v) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(p), v, __ATOMIC_RELEASE);
}

// The map of one loader version, as the game client keeps it.
struct Layout {
  uint32_t size = 0;
  uint32_t ag_write = 0, ag_read = 0, ag_data = 0;  // agent to game
  uint32_t ga_write = 0, ga_read = 0, ga_data = 0;  // game to agent
  uint32_t ring = 0;
};
Layout LayoutOf(int version) {
  switch (version) {
    case 1:
      return {16392, 0, 0, 4, 8196, 0, 8200, 8192};
    case 2:
      return {16400, 0, 4, 8, 8200, 8204, 8208, 8192};
    case 3:
      return {131104, 0, 4, 8, 65544, 65548, 65552, 65536};
    default:
      return {132128, 0, 4, 8, 65544, 65548, 65552, 65536};
  }
}

class Record {
 public:
  explicit Record(uint32_t id) { U32(id); }
  Record& U32(uint32_t v) {
    bytes.resize(bytes.size() + 4);
    Put32(bytes.data() + bytes.size() - 4, v);
    return *this;
  }
  Record& Text(const std::string& t) {
    if (t.empty())
      return U32(0);
    U32(static_cast<uint32_t>(t.size() + 1));
    bytes.insert(bytes.end(), t.begin(), t.end());
    bytes.push_back(0);
    return *this;
  }
  std::vector<uint8_t> bytes;
};

class GameClient {
 public:
  GameClient(std::string entry, int version)
      : entry_(std::move(entry)), version_(version), layout_(LayoutOf(version)) {}

  bool OpenWindow(uint32_t width, uint32_t height) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
      Say("no X display");
      return false;
    }
    int attributes[] = {
        GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
    const platform::XFreePtr<XVisualInfo> visual(
        glXChooseVisual(display_, DefaultScreen(display_), attributes));
    if (!visual) {
      Say("no GLX visual");
      return false;
    }
    Window root = DefaultRootWindow(display_);
    XSetWindowAttributes set{};
    set.colormap = XCreateColormap(display_, root, visual->visual, AllocNone);
    set.event_mask = KeyPressMask | StructureNotifyMask | FocusChangeMask;
    window_ = XCreateWindow(display_, root, 0, 0, width, height, 0, visual->depth, InputOutput,
                            visual->visual, CWColormap | CWEventMask, &set);
    const unsigned long pid = platform::CurrentProcessId();
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XStoreName(display_, window_, "game_client");
    XMapWindow(display_, window_);
    XEvent event;
    do {
      XNextEvent(display_, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    context_ = glXCreateContext(display_, visual.get(), nullptr, True);
    if (!context_ || !glXMakeCurrent(display_, window_, context_)) {
      Say("no GL context");
      return false;
    }
    width_ = width;
    height_ = height;
    return true;
  }

  void Frame(int n) {
    glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0.1f, 0.2f + 0.3f * static_cast<float>(n % 30) / 30.0f, 0.5f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    glScissor(static_cast<GLint>((n * 8) % width_), 0, static_cast<GLsizei>(width_ / 8),
              static_cast<GLsizei>(height_));
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    if (time_stamp_)
      DrawTimeStamp();
    glXSwapBuffers(display_, window_);
  }

  void set_time_stamp(bool on) { time_stamp_ = on; }

  // The key's first keysym as the server maps it now. Xlib's own copy of the
  // map can lag behind keys bound a moment before (on a busy machine a
  // freshly bound key was read as no keysym); the agent keeps a binding until
  // its key is needed again, so the server's map still holds it when the key
  // is read.
  KeySym ServerKeysym(unsigned keycode) {
    int per_keycode = 0;
    const platform::XFreePtr<KeySym> syms(
        XGetKeyboardMapping(display_, static_cast<KeyCode>(keycode), 1, &per_keycode));
    return syms && per_keycode > 0 ? syms.get()[0] : NoSymbol;
  }

  void PumpX() {
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
      } else if (event.type == KeyPress) {
        Say("key keysym=0x%lx", ServerKeysym(event.xkey.keycode));
        OnTypedKey(&event.xkey);
      }
    }
  }

  // Loader 3, 4: the game makes its map; 1, 2: the agent does, we open it.
  void OpenMap() {
    if (map_)
      return;
    const std::string name = entry_ + "_MSG";
    if (version_ >= 3) {
      bool existed = false;
      map_ = platform::SharedMemory::Create(name, layout_.size, &existed);
      if (!map_)
        return;
      std::memset(map_->data(), 0, layout_.size);
      const uint64_t handle = window_;
      Put32(map_->data() + 131088, static_cast<uint32_t>(handle));
      Put32(map_->data() + 131092, static_cast<uint32_t>(handle >> 32));
    } else {
      map_ = platform::SharedMemory::Open(name);
      if (!map_ || map_->size() < layout_.size) {
        map_.reset();
        return;
      }
      if (version_ == 1) {
        vg_ = platform::NamedMutex::Create(entry_ + "_MUTEX_VG", nullptr);
        gv_ = platform::NamedMutex::Create(entry_ + "_MUTEX_GV", nullptr);
      }
    }
    Say("map open");
  }

  void Beat() {
    if (map_ && !map_cut_ && version_ >= 3 && heartbeat_)
      Store32(map_->data() + 131096, platform::GetTickCount());
  }

  // The records the agent wrote since the last call.
  void ReadAgentRecords() {
    if (!map_ || map_cut_)
      return;
    uint8_t* m = map_->data();
    if (version_ == 1) {
      if (!vg_ || vg_->Wait(500) != platform::WaitResult::kAcquired)
        return;
      const uint32_t used = std::min<uint32_t>(Load32(m + 0), 8192);
      std::vector<uint8_t> copy(m + 4, m + 4 + used);
      Store32(m + 0, 0);
      vg_->Release();
      for (uint32_t at = 0; at + 4 <= used;) {
        const uint32_t length = RecordLength(copy.data() + at, used - at);
        if (length == 0)
          break;
        OnAgentRecord(copy.data() + at, length);
        at += length;
      }
      return;
    }
    uint32_t r = Load32(m + layout_.ag_read);
    const uint32_t w = Load32(m + layout_.ag_write);
    while (r != w && r < layout_.ring) {
      std::vector<uint8_t> frame(4);
      for (uint32_t i = 0; i < 4; ++i)
        frame[i] = m[layout_.ag_data + (r + i) % layout_.ring];
      const uint32_t length = Get32(frame.data());
      if (length < 4 || length > layout_.ring)
        break;
      frame.resize(length);
      for (uint32_t i = 4; i < length; ++i)
        frame[i] = m[layout_.ag_data + (r + i) % layout_.ring];
      r = (r + length) % layout_.ring;
      Store32(m + layout_.ag_read, r);
      OnAgentRecord(frame.data() + 4, length - 4);
    }
  }

  // False when the record did not fit.
  bool Write(const std::vector<uint8_t>& record) {
    if (!map_ || map_cut_)
      return false;
    uint8_t* m = map_->data();
    if (version_ == 1) {
      if (!gv_ || gv_->Wait(500) != platform::WaitResult::kAcquired)
        return false;
      const uint32_t used = Load32(m + 8196);
      const bool fits = used <= 8192 && record.size() <= 8192 - used;
      if (fits) {
        std::memcpy(m + 8200 + used, record.data(), record.size());
        Store32(m + 8196, used + static_cast<uint32_t>(record.size()));
      }
      gv_->Release();
      return fits;
    }
    const uint32_t w = Load32(m + layout_.ga_write);
    const uint32_t r = Load32(m + layout_.ga_read);
    const uint32_t frame = static_cast<uint32_t>(record.size()) + 4;
    if (w >= layout_.ring || (r + layout_.ring - w - 1) % layout_.ring < frame)
      return false;
    std::vector<uint8_t> bytes(4);
    Put32(bytes.data(), frame);
    bytes.insert(bytes.end(), record.begin(), record.end());
    for (uint32_t i = 0; i < frame; ++i)
      m[layout_.ga_data + (w + i) % layout_.ring] = bytes[i];
    Store32(m + layout_.ga_write, (w + frame) % layout_.ring);
    return true;
  }

  // One command line; false for "quit".
  bool Command(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "quit")
      return false;
    if (word == "chat") {
      std::string id, text;
      in >> id;
      std::getline(in >> std::ws, text);
      Chat(id, text);
    } else if (word == "say") {
      std::string text;
      std::getline(in >> std::ws, text);
      Chat("game", text);
    } else if (word == "keyboard") {
      int show = 0;
      in >> show;
      Write(Record(show ? 0x5001 : 0x5002).bytes);
    } else if (word == "names") {
      std::string server, name;
      in >> server >> name;
      Write(Record(0x10066).U32(0).Text(server).bytes);
      Write(Record(0x10066).U32(1).Text(name).bytes);
    } else if (word == "push") {
      uint32_t category = 0;
      std::string title, body;
      in >> category >> title;
      std::getline(in >> std::ws, body);
      Write(Record(0x100CA).U32(category).Text(title).Text(body).bytes);
    } else if (word == "heartbeat") {
      std::string mode;
      in >> mode;
      heartbeat_ = mode != "stop";
    } else if (word == "garbage") {
      std::string kind;
      in >> kind;
      Garbage(kind);
    }
    Say("did %s", line.c_str());
    return true;
  }

  bool open() const { return map_ != nullptr; }

 private:
  // A chat list of one message.
  void Chat(const std::string& id, const std::string& text) {
    Write(Record(0x1012E).U32(1).Text(id).Text(text).U32(1).U32(0).bytes);
  }

  // Keys typed into the window gather into a line that Return sends.
  void OnTypedKey(XKeyEvent* key) {
    char text[16] = {};
    KeySym sym = 0;
    const int n = XLookupString(key, text, sizeof(text) - 1, &sym, nullptr);
    if (sym == XK_Return || sym == XK_KP_Enter) {
      if (!typed_.empty())
        Chat("window", typed_);
      typed_.clear();
    } else if (sym == XK_BackSpace) {
      if (!typed_.empty())
        typed_.pop_back();
    } else if (n > 0 && typed_.size() < 200) {
      for (int i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x20)
          typed_.push_back(text[i]);
      }
    }
  }

  // The wall clock in ms (modulo 2^24) as blocks at the top left.
  void DrawTimeStamp() {
    constexpr int kBlock = 20, kBits = 24;
    if (width_ < (kBits + 2) * kBlock || height_ < kBlock)
      return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
    const uint32_t stamp = static_cast<uint32_t>(ms & 0xFFFFFF);
    for (int i = 0; i < kBits + 2; ++i) {
      const bool white = i < kBits ? (stamp >> (kBits - 1 - i)) & 1 : i == kBits;
      // GL counts rows from the bottom.
      glScissor(i * kBlock, static_cast<GLint>(height_) - kBlock, kBlock, kBlock);
      const float v = white ? 1.0f : 0.0f;
      glClearColor(v, v, v, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
    }
  }

  std::string typed_;
  bool time_stamp_ = false;

  // Size of a record by its id in a version-1 half (no length word there).
  static uint32_t RecordLength(const uint8_t* p, uint32_t left) {
    const uint32_t id = Get32(p);
    if (id == 0x101 || id == 0x102 || id == 0x1102 || (id >= 0x10070 && id <= 0x10072))
      return 4;
    if (id == 0x1006F)
      return left >= 8 ? 8 : 0;
    if (id == 0x1001 || id == 0x1101 || id == 0x10065)
      return left >= 12 && Get32(p + 8) <= left - 12 ? 12 + Get32(p + 8) : 0;
    return left >= 12 ? 12 : 0;
  }

  void OnAgentRecord(const uint8_t* p, uint32_t size) {
    if (size < 4)
      return;
    const uint32_t id = Get32(p);
    const uint32_t a = size >= 8 ? Get32(p + 4) : 0;
    const uint32_t b = size >= 12 ? Get32(p + 8) : 0;
    std::string text;
    if ((id == 0x1001 || id == 0x1101 || id == 0x10065) && b > 0 && size >= 12 + b)
      text.assign(reinterpret_cast<const char*>(p + 12),
                  strnlen(reinterpret_cast<const char*>(p + 12), b));
    const uint32_t shown_b = id == 0x1006F ? a : b;
    Say("record id=0x%X a=%u b=%u text=%s", id, id == 0x1006F ? 0 : a, shown_b, text.c_str());
    if (id == 0x10065)
      Answer(a);
  }

  // The value a request names, as the game reports it.
  void Answer(uint32_t index) {
    static const char* const kAnswers[][2] = {{"server_name", "Stand-in Server"},
                                              {"character_name", "Hero"},
                                              {"earned_exp", "1200"},
                                              {"item_cnt", "7"},
                                              {"kill_cnt", "3"},
                                              {"earned_adn", "990"},
                                              {"location", "Town"},
                                              {"level", "42"},
                                              {"align", "good"}};
    if (index < 9)
      Write(Record(0x10068).Text(kAnswers[index][0]).Text(kAnswers[index][1]).bytes);
  }

  void Garbage(const std::string& kind) {
    if (!map_)
      return;
    uint8_t* m = map_->data();
    if (version_ == 1 && kind == "used") {
      Store32(m + 8196, 0xFFFFFFF0u);  // and the agent's half as well
      Store32(m + 0, 0xFFFFFFF0u);
      return;
    }
    if (kind == "write-offset") {
      Store32(m + layout_.ga_write, 0xFFFFFFF0u);
      Store32(m + layout_.ag_read, layout_.ring + 5);
    } else if (kind == "length0" || kind == "length3" || kind == "length-huge") {
      const uint32_t w = Load32(m + layout_.ga_write);
      const uint32_t length = kind == "length0" ? 0 : kind == "length3" ? 3 : 0xFFFFFFFFu;
      for (uint32_t i = 0; i < 4; ++i)
        m[layout_.ga_data + (w + i) % layout_.ring] = static_cast<uint8_t>(length >> (8 * i));
      Store32(m + layout_.ga_write, (w + 8) % layout_.ring);
    } else if (kind == "text-length") {
      Write(Record(0x10066).U32(1).U32(60000).bytes);
    } else if (kind == "count") {
      Write(Record(0x1012E).U32(0xFFFFFFFFu).bytes);
    } else if (kind == "shrink") {
      // Cut the map to one page under the agent's view of it.
      const std::string path =
          platform::SharedMemoryFolder() + platform::ObjectNameFor(entry_ + "_MSG");
      if (truncate(path.c_str(), 4096) != 0)
        Say("cannot shrink the map");
      map_cut_ = true;  // our own view of it is gone too
    } else if (kind == "shrink-block" || kind == "shrink-mutex") {
      const std::string object = kind == "shrink-block"
                                     ? platform::ObjectNameFor(entry_ + "_CI")
                                     : platform::ObjectNameFor("HVWQPIMM_MUTEX") + ".mutex";
      if (truncate((platform::SharedMemoryFolder() + object).c_str(), 0) != 0)
        Say("cannot shrink %s", object.c_str());
    } else if (kind == "flood") {
      const uint32_t until = platform::GetTickCount() + 1500;
      uint64_t written = 0;
      const std::vector<uint8_t> record = Record(0x5002).bytes;
      while (static_cast<int32_t>(until - platform::GetTickCount()) > 0) {
        if (Write(record))
          ++written;
      }
      Say("flooded %llu", static_cast<unsigned long long>(written));
    } else if (kind == "window" && version_ >= 3) {
      Put32(m + 131088, DefaultRootWindow(display_));  // not this process's window
    }
  }

  std::string entry_;
  int version_;
  Layout layout_;
  Display* display_ = nullptr;
  Window window_ = 0;
  GLXContext context_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
  std::unique_ptr<platform::SharedMemory> map_;
  std::unique_ptr<platform::NamedMutex> vg_, gv_;
  bool heartbeat_ = true;
  bool map_cut_ = false;

 public:
  Window window() const { return window_; }
};

}  // namespace

int main(int argc, char** argv) {
  CommonOptions common;
  common.loader_version = 2;
  uint32_t width = 640, height = 360;
  int frame_ms = 30;
  bool time_stamp = false;
  if (!ParseGameFlags(argc, argv, &common, nullptr, [&](const std::string& arg) {
        std::string v;
        if (arg == "--time-stamp") {
          time_stamp = true;
          return true;
        }
        if (FlagValue(arg, "size", &v))
          return ParseSize(v, &width, &height);
        if (FlagValue(arg, "frame-ms", &v)) {
          frame_ms = std::atoi(v.c_str());
          return frame_ms >= 0;
        }
        return false;
      }))
    return 2;
  const std::string key = common.key.empty() ? "K1_HVS_LIVE" : common.key;
  const std::string entry =
      key + "/" + common.user + "/" + common.third + "/" + std::to_string(common.loader_version);
  GameClient game(entry, common.loader_version);
  if (!game.OpenWindow(width, height))
    return 1;
  game.set_time_stamp(time_stamp);
  // The window first: the capture module looks for it when it loads.
  CommonOptions session_options = common;
  session_options.key = key;
  auto session = GameSession::Start(session_options, key);
  if (!session)
    return 1;
  // The tone, once the module is there to capture it.
  AudioPlayer audio;
  if (common.audio != "none" && !audio.Start(common.audio, 10, ""))
    Say("audio: cannot play %s", common.audio.c_str());
  Say("ready pid=%u window=0x%lx", platform::CurrentProcessId(), game.window());
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  std::string pending;
  bool stdin_open = true;
  for (int n = 0;; ++n) {
    game.OpenMap();
    game.Beat();
    game.Frame(n);
    game.PumpX();
    game.ReadAgentRecords();
    char buffer[512];
    ssize_t got;
    bool quit = false;
    while (stdin_open && (got = read(0, buffer, sizeof(buffer))) > 0)
      pending.append(buffer, static_cast<size_t>(got));
    if (stdin_open && got == 0)
      stdin_open = false;  // no more commands; run until killed
    for (size_t at; (at = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, at);
      pending.erase(0, at + 1);
      if (!game.Command(line))
        quit = true;
    }
    if (quit)
      break;
    platform::SleepMs(static_cast<uint32_t>(frame_ms));
  }
  Say("done");
  return 0;
}
