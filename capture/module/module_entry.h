#pragma once

#include "capture/module/capture_module.h"

// The load notification of a capture module library: everything starts in
// the library's constructor and is undone in its destructor.
#define VESK_CAPTURE_MODULE_ENTRY(config_function)                                       \
  namespace {                                                                            \
  __attribute__((constructor)) void OnModuleLoad() {                                     \
    ::vesk::capture::CaptureDllMain(config_function(), ::vesk::capture::kProcessAttach); \
  }                                                                                      \
  __attribute__((destructor)) void OnModuleUnload() {                                    \
    ::vesk::capture::CaptureDllMain(config_function(), ::vesk::capture::kProcessDetach); \
  }                                                                                      \
  }
