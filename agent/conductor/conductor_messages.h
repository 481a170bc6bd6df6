#pragma once

// The texts a Conductor reads and writes, as pure functions: the gateway's
// ICE-server list, the rewriting of a viewer's session description (bandwidth
// line and payload order), the signaling messages and the cutting of the
// data channel's byte stream into JSON objects.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_text.h"
#include "rtc/pc/ice_server.h"

namespace vesk {

// Viewer text written into a log line is cut to this many bytes.
inline constexpr size_t kMaxLoggedViewerText = 256;
std::string TextForLog(std::string_view text);
// The same for a viewer's input: what a viewer typed (the string value of
// every "text" member) is left out, only its length is written.
std::string ViewerInputForLog(std::string_view text);

// JSON with the library's default stream writer (members in name order, tab
// indentation, " : " between name and value).
std::string WriteJson(const Json::Value& value);
// The text of member `name` of an object (numbers and booleans as their
// text); false when the root is no object, the member is missing or it is
// not convertible to text.
bool MemberText(const Json::Value& root, const char* name, std::string* out);

// The gateway's IceServers reply: for every element of a root array with a
// "urls" array, one server per URL carrying the element's "user_name" and
// "credential". A root that is not an array gives no servers. False (with
// the reader's errors) when the text is not JSON.
bool ParseIceServers(const std::string& text, rtc::IceServers* servers, std::string* errors);

// How a viewer's session description is rewritten before it is applied.
struct RemoteDescriptionRewrite {
  bool hardware_wanted = false;  // put the video payload types in the offer's order
  std::string offer_sdp;         // our offer, as last set
  int32_t resolution_level = 1;  // the viewers' video quality, 1 to 3
  int32_t view_type = 0;         // 1: web viewer
};
// Returns the rewritten description (every line ended by a line feed); the
// log lines of the bandwidth change go into `log_lines`.
std::string RewriteRemoteDescription(const std::string& sdp,
                                     const RemoteDescriptionRewrite& rewrite,
                                     std::vector<std::string>* log_lines);

// The "b=AS:" text that replaces the video section's connection line, and
// the log text before it; false for a quality outside 1 to 3.
bool BandwidthLineFor(int32_t resolution_level,
                      int32_t view_type,
                      std::string* line,
                      std::string* log_text);

// {"sdp": ..., "type": ...}
std::string SessionDescriptionMessage(const std::string& type, const std::string& sdp);
// {"candidate": ..., "id": ..., "label": ...}
std::string CandidateMessage(const std::string& mid, int mline_index, const std::string& line);
// The members of a received candidate message; "label" may be a number or a
// text holding a whole decimal number. False when one is missing or unusable.
bool ParseCandidateMessage(const Json::Value& root,
                           std::string* mid,
                           int* mline_index,
                           std::string* line);

// Cuts the next object out of the data channel's buffer: from the first "{"
// to the "}" that closes it (nested objects and braces inside strings
// included). The bytes before the "{" and the object leave the buffer.
// False, with the buffer unchanged, when there is no "{" or it is not closed
// yet.
bool TakeNextObject(std::string* buffer, std::string* object);

// True when a web viewer's message is the legacy mouse text ("mouse_" and
// its fields, no JSON): it begins with "mouse_" and does not continue an
// object that `pending` (what waits in the buffer) has begun.
bool IsMouseText(std::string_view message, std::string_view pending);

// The log lines of a viewer's bad input, per room: the first line of each
// kind is written, later ones of that kind only counted and the count
// written at most once a second, so a viewer cannot flood the log. Lines
// carry sizes and reasons, never the viewer's text.
class ViewerFaultLog {
 public:
  enum Kind {
    kTooLong,
    kNoObjectEnd,
    kNotJson,
    kMouseText,
    kMouseCuts,
    kMouseDigits,
    kShowState,
    kKindCount
  };
  static constexpr uint32_t kIntervalMs = 1000;
  // The line to write now for one more fault of `kind` (`line` describes
  // it) at `now_ms`; "" when it is only counted.
  std::string Note(Kind kind, const std::string& line, uint32_t now_ms);

 private:
  struct State {
    bool seen = false;
    uint32_t pending = 0;
    uint32_t last_ms = 0;
  };
  State states_[kKindCount];
};

}  // namespace vesk
