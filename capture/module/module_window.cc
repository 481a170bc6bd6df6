#include "capture/module/module_window.h"

#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

// X11 last: its macros clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/base/mutex.h"

namespace vesk::capture {

namespace {

struct HiddenClass {
  std::u16string name;
  uint32_t style;
  uint32_t size;
};
struct HiddenWindow {
  std::u16string class_name, title;
  uint32_t style;
  int32_t x, y, width, height;
};

// Never destroyed (module-wide state outlives the library's C++
// destructors, see capture_module.cc).
struct Table {
  platform::Mutex mutex;
  std::vector<HiddenClass> classes RTC_GUARDED_BY(mutex);
  std::vector<std::unique_ptr<HiddenWindow>> windows RTC_GUARDED_BY(mutex);
};
Table& T() {
  static auto* table = new Table();
  return *table;
}

// The Xlib calls used, taken from the copy the game has loaded.
struct Xlib {
  Display* (*open_display)(const char*);
  int (*close_display)(Display*);
  Atom (*intern_atom)(Display*, const char*, Bool);
  Status (*query_tree)(Display*, Window, Window*, Window*, Window**, unsigned int*);
  int (*get_window_property)(Display*,
                             Window,
                             Atom,
                             long,
                             long,
                             Bool,
                             Atom,
                             Atom*,
                             int*,
                             unsigned long*,
                             unsigned long*,
                             unsigned char**);
  Status (*get_window_attributes)(Display*, Window, XWindowAttributes*);
  Status (*get_transient_for_hint)(Display*, Window, Window*);
  int (*free)(void*);
};

bool LoadXlib(Xlib* x) {
  void* library = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (!library)
    return false;
  auto get = [library](auto* out, const char* name) {
    *out = reinterpret_cast<std::remove_pointer_t<decltype(out)>>(dlsym(library, name));
    return *out != nullptr;
  };
  return get(&x->open_display, "XOpenDisplay") && get(&x->close_display, "XCloseDisplay") &&
         get(&x->intern_atom, "XInternAtom") && get(&x->query_tree, "XQueryTree") &&
         get(&x->get_window_property, "XGetWindowProperty") &&
         get(&x->get_window_attributes, "XGetWindowAttributes") &&
         get(&x->get_transient_for_hint, "XGetTransientForHint") && get(&x->free, "XFree");
}

}  // namespace

bool RegisterHiddenWindowClass(const char16_t* class_name, uint32_t style, uint32_t class_size) {
  platform::MutexLock lock(&T().mutex);
  for (const HiddenClass& c : T().classes) {
    if (c.name == class_name)
      return false;
  }
  T().classes.push_back({class_name, style, class_size});
  return true;
}

bool UnregisterHiddenWindowClass(const char16_t* class_name) {
  platform::MutexLock lock(&T().mutex);
  for (auto it = T().classes.begin(); it != T().classes.end(); ++it) {
    if (it->name == class_name) {
      T().classes.erase(it);
      return true;
    }
  }
  return false;
}

HWND CreateHiddenWindow(const char16_t* class_name,
                        const char16_t* title,
                        uint32_t style,
                        int32_t x,
                        int32_t y,
                        int32_t width,
                        int32_t height) {
  platform::MutexLock lock(&T().mutex);
  for (const HiddenClass& c : T().classes) {
    if (c.name != class_name)
      continue;
    T().windows.push_back(std::unique_ptr<HiddenWindow>(
        new HiddenWindow{class_name, title, style, x, y, width, height}));
    return reinterpret_cast<HWND>(T().windows.back().get());
  }
  return nullptr;
}

void DestroyHiddenWindow(HWND window) {
  platform::MutexLock lock(&T().mutex);
  for (auto it = T().windows.begin(); it != T().windows.end(); ++it) {
    if (reinterpret_cast<HWND>(it->get()) == window) {
      T().windows.erase(it);
      return;
    }
  }
}

HWND FindGameWindow(uint32_t pid) {
  Xlib x;
  if (!LoadXlib(&x))
    return nullptr;
  Display* display = x.open_display(nullptr);
  if (!display)
    return nullptr;
  HWND found = nullptr;
  const Atom pid_atom = x.intern_atom(display, "_NET_WM_PID", True);
  Window root_return, parent_return, *children = nullptr;
  unsigned int count = 0;
  if (pid_atom != 0 && x.query_tree(display, DefaultRootWindow(display), &root_return,
                                    &parent_return, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (x.get_window_property(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                                &format, &items, &after, &data) != Success)
        continue;
      const bool ours = data && type == XA_CARDINAL && format == 32 && items == 1 &&
                        static_cast<uint32_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      if (data)
        x.free(data);
      if (!ours)
        continue;
      XWindowAttributes attributes;
      Window owner = 0;
      if (!x.get_window_attributes(display, children[i], &attributes) ||
          attributes.map_state != IsViewable ||
          x.get_transient_for_hint(display, children[i], &owner))
        continue;
      found = reinterpret_cast<HWND>(static_cast<uintptr_t>(children[i]));
    }
  }
  if (children)
    x.free(children);
  x.close_display(display);
  return found;
}

}  // namespace vesk::capture
