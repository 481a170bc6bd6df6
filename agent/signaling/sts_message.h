#pragma once

// The STS/1.0 messages of the gateway connection.
//
//   request:  "POST /<service>/<command> STS/1.0\r\n"  (the reader also takes GET)
//   reply:    "STS/1.0 <code> <text>\r\n"               (the text runs to the line end)
//   headers:  "<name>: <value>\r\n" ... ; "s" sequence (a reply's carries a
//             trailing "R"), "l" or "Content-Length" body length
//   "\r\n", then the body (XML).
//
// The reader works on the bytes received so far: a message is complete,
// incomplete (more bytes will tell) or malformed (no later byte can mend it;
// the connection ends). Bare LF line ends are taken.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Longest message, in either direction.
inline constexpr size_t kMaxStsMessageSize = 65534;

struct StsMessage {
  bool is_request = false;
  // Request: method and path ("/VeskSignaling/NotifySignaling").
  std::string method;
  std::string path;
  // Reply: status code and text.
  int32_t status_code = 0;
  std::string status_text;
  // Header "s" read as a leading decimal number; 0 when absent.
  int32_t sequence = 0;
  std::string body;
};

enum class StsScanResult { kComplete, kIncomplete, kMalformed };

struct StsScan {
  StsScanResult result = StsScanResult::kIncomplete;
  // Bytes of the complete message.
  size_t length = 0;
  // Why the bytes are malformed.
  std::string error;
};

// Looks for one message at the start of `bytes`; on kComplete fills `out`.
StsScan ScanStsMessage(std::string_view bytes, StsMessage* out);

// A request; `sequence` only when a reply is expected. The body length is
// its byte count.
std::string BuildStsRequest(std::string_view service,
                            std::string_view command,
                            std::optional<int32_t> sequence,
                            std::string_view body);
// The agent's reply to a gateway request with sequence `sequence`.
std::string BuildStsReply(int32_t sequence, std::string_view code, std::string_view text);

}  // namespace vesk
