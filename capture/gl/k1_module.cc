// The OpenGL capture module, libk1v64.so.

#include "capture/gl/k1_config.h"
#include "capture/module/module_entry.h"

VESK_CAPTURE_MODULE_ENTRY(vesk::capture::K1Config)
