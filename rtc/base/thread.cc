#include "rtc/base/thread.h"

#include "rtc/base/ui_loop.h"

namespace rtc {

MessageHandler::~MessageHandler() = default;

}  // namespace rtc
