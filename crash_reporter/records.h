#pragma once

// Execution ids, the execution record and the UE4 ExecutionGuid.

#include <cstdint>
#include <string>
#include <string_view>

namespace hvcr {

// One described execution (UTF-8 texts).
struct AppRecord {
  std::string execution_id;
  std::string app_start_time;
  std::string app_version;
  std::string app_build_number;
  std::string os_version;
  std::string os_locale;
  int32_t screen_x = 0;
  int32_t screen_y = 0;
  bool rdp = false;
};

// A new random id: 32 lower-case hexadecimal digits.
std::string NewExecutionId();
// An id that may name files of the data directory: 1 to 64 characters of
// letters, digits and '-'. Ids that come from files or the host are checked
// with it before they become part of a path.
bool IsSafeId(std::string_view id);
// An application id that may name a folder: 1 to 128 bytes, no '/', no '\\',
// no control characters, not "." or "..".
bool IsSafeAppId(std::string_view app_id);
// `text` for a part of a URL's path: all but letters, digits and "._-~"
// percent-encoded.
std::string UrlPathPart(std::string_view text);

// The execution record: the record's fields with `app_start_time` as the
// start time.
std::string ExecutionRecordText(const AppRecord& record, const std::string& app_start_time);
// Takes the fields of a record text into `record` (not its id). False, with
// `record` unchanged, when the text is not a record (not JSON, not an object,
// a member missing or of another type).
bool ParseExecutionRecord(std::string_view text, AppRecord* record);

// The first "<ExecutionGuid>...</ExecutionGuid>" whose content is made of
// letters, digits and the characters '(' to '?' and ')'; "" when none.
std::string ExtractExecutionGuid(std::string_view xml);

}  // namespace hvcr
