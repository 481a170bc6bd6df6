#pragma once

// The one JSON writer of the reporter (no comments, three blanks of
// indentation, so members come out sorted by name) and a reader that never
// throws.

#include <string>
#include <string_view>

#include <json/json.h>

namespace hvcr {

std::string WriteJson(const Json::Value& value);
// The JSON library's reader at its default settings; false (and `out` null)
// when the text does not parse.
bool ParseJson(std::string_view text, Json::Value* out);

}  // namespace hvcr
