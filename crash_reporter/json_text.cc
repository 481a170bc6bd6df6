#include "crash_reporter/json_text.h"

#include <memory>

namespace hvcr {

std::string WriteJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["commentStyle"] = "None";
  builder["indentation"] = "   ";
  return Json::writeString(builder, value);
}

bool ParseJson(std::string_view text, Json::Value* out) {
  *out = Json::Value();
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    if (reader->parse(text.data(), text.data() + text.size(), out, &errors))
      return true;
  } catch (const std::exception&) {
  }
  *out = Json::Value();
  return false;
}

}  // namespace hvcr
