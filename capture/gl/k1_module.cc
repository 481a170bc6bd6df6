// The OpenGL capture module, libk1v64.so: everything starts in the load
// notification (the library's constructor) and is undone in its destructor.

#include "capture/gl/k1_config.h"

namespace {

__attribute__((constructor)) void OnModuleLoad() {
  vesk::capture::CaptureDllMain(vesk::capture::K1Config(), vesk::capture::kProcessAttach);
}

__attribute__((destructor)) void OnModuleUnload() {
  vesk::capture::CaptureDllMain(vesk::capture::K1Config(), vesk::capture::kProcessDetach);
}

}  // namespace
