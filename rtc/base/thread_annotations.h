#pragma once

// The annotations live with the platform layer's Mutex, so that code below
// rtc/ uses the same ones.
#include "platform/base/thread_annotations.h"
