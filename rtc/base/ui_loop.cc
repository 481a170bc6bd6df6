#include "rtc/base/ui_loop.h"

#include "rtc/base/thread.h"
