#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

namespace vesk::platform {

// Parses one JSON text, whoever wrote it (a viewer, the gateway, a stored
// file). Never throws: every failure of the reader, a syntax error as much as
// nesting deeper than the reader allows, answers false with the reason in
// *errors (optional). Comments are not kept. With `whole_text` anything but
// blanks after the value is refused too. Thread-safe.
bool ParseJson(std::string_view text,
               Json::Value* root,
               std::string* errors,
               bool whole_text = false);

}  // namespace vesk::platform
