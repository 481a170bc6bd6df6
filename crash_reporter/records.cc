#include "crash_reporter/records.h"

#include <sys/random.h>

#include <random>

#include "crash_reporter/json_text.h"

namespace hvcr {

std::string NewExecutionId() {
  uint8_t bytes[16] = {};
  size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof(bytes)) {
    std::random_device device;
    for (uint8_t& b : bytes)
      b = static_cast<uint8_t>(device());
  }
  // A version 4 (random) UUID without its dashes.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

bool IsSafeId(std::string_view id) {
  if (id.empty() || id.size() > 64)
    return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  }
  return true;
}

bool IsSafeAppId(std::string_view app_id) {
  if (app_id.empty() || app_id.size() > 128 || app_id == "." || app_id == "..")
    return false;
  for (char c : app_id) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F)
      return false;
  }
  return true;
}

std::string UrlPathPart(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

std::string ExecutionRecordText(const AppRecord& record, const std::string& app_start_time) {
  Json::Value root(Json::objectValue);
  root["appBuildNumber"] = record.app_build_number;
  root["appStartTime"] = app_start_time;
  root["appVersion"] = record.app_version;
  root["osLocale"] = record.os_locale;
  root["osVersion"] = record.os_version;
  root["rdp"] = record.rdp;
  root["screenX"] = record.screen_x;
  root["screenY"] = record.screen_y;
  return WriteJson(root);
}

bool ParseExecutionRecord(std::string_view text, AppRecord* record) {
  Json::Value root;
  if (!ParseJson(text, &root) || !root.isObject())
    return false;
  for (const char* name :
       {"appStartTime", "appVersion", "appBuildNumber", "osVersion", "osLocale"}) {
    if (!root[name].isString())
      return false;
  }
  if (!root["screenX"].isInt() || !root["screenY"].isInt() || !root["rdp"].isBool())
    return false;
  record->app_start_time = root["appStartTime"].asString();
  record->app_version = root["appVersion"].asString();
  record->app_build_number = root["appBuildNumber"].asString();
  record->os_version = root["osVersion"].asString();
  record->os_locale = root["osLocale"].asString();
  record->screen_x = root["screenX"].asInt();
  record->screen_y = root["screenY"].asInt();
  record->rdp = root["rdp"].asBool();
  return true;
}

std::string ExtractExecutionGuid(std::string_view xml) {
  // A plain scan (a regular expression engine recurses per character and
  // overflows the stack on a long run in a hostile file).
  static constexpr std::string_view kOpen = "<ExecutionGuid>";
  static constexpr std::string_view kClose = "</ExecutionGuid>";
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           (c >= '(' && c <= '?');
  };
  // Each character is looked at a bounded number of times, whatever the file
  // holds (the time stays linear in its size).
  size_t at = 0;
  while ((at = xml.find(kOpen, at)) != std::string_view::npos) {
    const size_t start = at + kOpen.size();
    size_t end = start;
    while (end < xml.size() && allowed(xml[end]))
      ++end;
    // The run is greedy: the closing tag (all of whose characters the run
    // takes too) is the last one inside it, after at least one character.
    const std::string_view run = xml.substr(start, end - start);
    const size_t close = run.rfind(kClose);
    if (close != std::string_view::npos && close > 0)
      return std::string(run.substr(0, close));
    // An opening tag further inside the same run ends at the same place and
    // sees no closing tag either: the search goes on after the run.
    at = end > start ? end : start;
  }
  return {};
}

}  // namespace hvcr
