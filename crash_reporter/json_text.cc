#include "crash_reporter/json_text.h"

#include "platform/json/json_text.h"

namespace hvcr {

std::string WriteJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["commentStyle"] = "None";
  builder["indentation"] = "   ";
  return Json::writeString(builder, value);
}

bool ParseJson(std::string_view text, Json::Value* out) {
  return vesk::platform::ParseJson(text, out, nullptr);
}

}  // namespace hvcr
