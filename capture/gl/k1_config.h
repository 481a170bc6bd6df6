#pragma once

#include "capture/module/capture_module.h"

namespace vesk::capture {

// The OpenGL module (label "k1"): buffer-swap hook installed in the load
// notification (or, for a game that loads OpenGL later, once it is loaded),
// audio hooks tried at most six times.
const ModuleConfig& K1Config();

}  // namespace vesk::capture
