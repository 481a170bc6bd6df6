#pragma once

#include <cstdint>

namespace vesk::platform {

// Windows error numbers that the platform layer reports through the last error.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorModNotFound = 126;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorCancelled = 1223;  // the user refused an elevation prompt
constexpr uint32_t kErrorTimeout = 1460;

// The calling thread's last error, as set by the platform layer's calls.
// Thread-local; never fails; safe in a signal handler (no allocation).
uint32_t GetLastError();
void SetLastError(uint32_t error);

}  // namespace vesk::platform
