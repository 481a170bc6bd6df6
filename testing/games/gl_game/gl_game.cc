// Test game for the OpenGL capture module that takes OpenGL the ways real
// programs do:
//   gl_game [--late <ms>] [--swap-by-proc-address] [--size <w>x<h>]
// It links no OpenGL library: libGL.so.1 is opened with dlopen (local
// symbols, as SDL2 opens it), <ms> milliseconds after the start with
// --late, and every entry point is taken from it with dlsym; with
// --swap-by-proc-address the buffer swap is taken through
// glXGetProcAddressARB, as SDL2 takes it. Every frame the left half is red
// and the right half green, and it swaps until it is killed.

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include "platform/x11/x11_ptr.h"

namespace {

struct Gl {
  XVisualInfo* (*choose_visual)(Display*, int, int*);
  GLXContext (*create_context)(Display*, XVisualInfo*, GLXContext, Bool);
  Bool (*make_current)(Display*, GLXDrawable, GLXContext);
  void (*swap_buffers)(Display*, GLXDrawable);
  void* (*get_proc_address)(const GLubyte*);
  void (*viewport)(GLint, GLint, GLsizei, GLsizei);
  void (*scissor)(GLint, GLint, GLsizei, GLsizei);
  void (*enable)(GLenum);
  void (*clear_color)(GLfloat, GLfloat, GLfloat, GLfloat);
  void (*clear)(GLbitfield);
};

template <class Fn>
bool Take(void* library, Fn* out, const char* name) {
  *out = reinterpret_cast<Fn>(dlsym(library, name));
  if (!*out)
    fprintf(stderr, "gl_game: no %s\n", name);
  return *out != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int late_ms = 0;
  bool by_proc_address = false;
  int width = 320, height = 240;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--late") == 0 && i + 1 < argc) {
      late_ms = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--swap-by-proc-address") == 0) {
      by_proc_address = true;
    } else if (strcmp(argv[i], "--size") == 0 && i + 1 < argc &&
               sscanf(argv[++i], "%dx%d", &width, &height) == 2) {
    } else {
      fprintf(stderr, "usage: gl_game [--late ms] [--swap-by-proc-address] [--size WxH]\n");
      return 2;
    }
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    fprintf(stderr, "gl_game: no display\n");
    return 3;
  }
  if (late_ms > 0)
    usleep(late_ms * 1000);
  void* library = dlopen("libGL.so.1", RTLD_NOW | RTLD_LOCAL);
  Gl gl{};
  if (!library || !Take(library, &gl.choose_visual, "glXChooseVisual") ||
      !Take(library, &gl.create_context, "glXCreateContext") ||
      !Take(library, &gl.make_current, "glXMakeCurrent") ||
      !Take(library, &gl.swap_buffers, "glXSwapBuffers") ||
      !Take(library, &gl.get_proc_address, "glXGetProcAddressARB") ||
      !Take(library, &gl.viewport, "glViewport") || !Take(library, &gl.scissor, "glScissor") ||
      !Take(library, &gl.enable, "glEnable") || !Take(library, &gl.clear_color, "glClearColor") ||
      !Take(library, &gl.clear, "glClear"))
    return 4;
  if (by_proc_address) {
    gl.swap_buffers = reinterpret_cast<void (*)(Display*, GLXDrawable)>(
        gl.get_proc_address(reinterpret_cast<const GLubyte*>("glXSwapBuffers")));
    if (!gl.swap_buffers)
      return 4;
  }

  int attributes[] = {
      GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
  const vesk::platform::XFreePtr<XVisualInfo> visual(
      gl.choose_visual(display, DefaultScreen(display), attributes));
  if (!visual)
    return 5;
  XSetWindowAttributes set = {};
  set.colormap =
      XCreateColormap(display, RootWindow(display, visual->screen), visual->visual, AllocNone);
  Window window = XCreateWindow(display, RootWindow(display, visual->screen), 0, 0, width, height,
                                0, visual->depth, InputOutput, visual->visual, CWColormap, &set);
  XMapWindow(display, window);
  XSync(display, False);
  GLXContext context = gl.create_context(display, visual.get(), nullptr, True);
  if (!context || !gl.make_current(display, window, context))
    return 6;
  gl.viewport(0, 0, width, height);
  gl.enable(GL_SCISSOR_TEST);
  for (;;) {
    gl.scissor(0, 0, width / 2, height);
    gl.clear_color(1, 0, 0, 1);
    gl.clear(GL_COLOR_BUFFER_BIT);
    gl.scissor(width / 2, 0, width - width / 2, height);
    gl.clear_color(0, 1, 0, 1);
    gl.clear(GL_COLOR_BUFFER_BIT);
    gl.swap_buffers(display, window);
    usleep(10000);
  }
}
