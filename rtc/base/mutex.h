#pragma once

// The platform layer's annotated mutex, under the names rtc/ code uses.

#include "platform/base/mutex.h"

namespace rtc {

using Mutex = vesk::platform::Mutex;
using MutexLock = vesk::platform::MutexLock;
using ConditionVariable = vesk::platform::ConditionVariable;

}  // namespace rtc
