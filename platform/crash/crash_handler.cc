#include "platform/crash/crash_handler.h"
