#pragma once

// Reads encrypted log lines back (the report side's recipe, written with an
// independent cipher implementation): base64, AES-128-ECB, PKCS#7, final NUL.

#include <optional>
#include <string>
#include <string_view>

#include "common/src/logger.h"

namespace vesk {

// The plain log line of one encrypted line; nothing when it is not one.
std::optional<std::string> DecodeLogLine(const LogKey& key, std::string_view base64_line);

}  // namespace vesk
