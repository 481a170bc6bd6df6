#include "platform/json/json_text.h"

#include <json/reader.h>

#include <exception>
#include <memory>

namespace vesk::platform {

bool ParseJson(std::string_view text, Json::Value* root, std::string* errors, bool whole_text) {
  std::string messages;
  bool ok = false;
  try {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = whole_text;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ok = reader->parse(text.data(), text.data() + text.size(), root, &messages);
  } catch (const std::exception& e) {
    // The reader throws where it gives up (its nesting limit among others).
    messages = e.what();
    ok = false;
  } catch (...) {
    messages = "the JSON reader failed";
    ok = false;
  }
  if (!ok)
    *root = Json::Value();
  if (errors)
    *errors = messages;
  return ok;
}

}  // namespace vesk::platform
