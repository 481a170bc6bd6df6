#pragma once

// HTTPS requests to the crash-report server over libcurl: the server's
// certificate and name are always checked (against HVCR_CA_FILE when set,
// else the system's store), every step has a deadline, and nothing but
// HTTP/1.1 is spoken. Synchronous; thread-safe (one handle per request).

#include <cstddef>
#include <string>
#include <vector>

namespace hvcr {

struct HttpsRequest {
  const char* method = "GET";
  std::string path;
  std::vector<std::string> headers;  // "Name: value"; "Name:" removes a default
  std::string body;
  const char* user_agent = nullptr;
  // Answer bytes kept; the transfer ends once this many have arrived.
  size_t max_answer = 4096;
};

struct HttpsAnswer {
  enum Failure { kNone, kOpen, kOptions, kSend, kReceive };
  Failure failure = kNone;  // kNone: a status came back
  long status = 0;
  std::string body;
  bool truncated = false;  // the answer was longer than max_answer
  int code = 0;            // the transfer's error number
  std::string reason;      // its text, for the log
};

// One request to the configured server (host, port, CA file, time-outs of
// GetSettings()).
HttpsAnswer SendHttps(const HttpsRequest& request);

// "host:port" of the configured server, for log lines.
std::string ServerUrlText();

}  // namespace hvcr
