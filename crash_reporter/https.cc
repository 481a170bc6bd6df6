#include "crash_reporter/https.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "crash_reporter/settings.h"
#include "platform/curl/curl_ptr.h"

namespace hvcr {
namespace {

struct Sink {
  std::string* body;
  size_t max;
  bool truncated = false;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  Sink* sink = static_cast<Sink*>(user);
  const size_t bytes = size * count;
  const size_t room = sink->max - sink->body->size();
  if (bytes > room) {
    sink->body->append(data, room);
    sink->truncated = true;
    return 0;  // enough: ends the transfer
  }
  sink->body->append(data, bytes);
  return bytes;
}

// libcurl's easy handle is an opaque void, which the platform's owner types
// cannot hold; this one gives it back the same way.
struct EasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

std::string HostForUrl(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::string ServerUrlText() {
  const Settings& s = GetSettings();
  return s.server_host + ":" + std::to_string(s.server_port);
}

HttpsAnswer SendHttps(const HttpsRequest& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpsAnswer answer;
  const EasyHandle handle(curl_easy_init());
  CURL* const curl = handle.get();
  if (!curl) {
    answer.failure = HttpsAnswer::kOpen;
    answer.reason = "no transfer handle";
    return answer;
  }
  const Settings& s = GetSettings();
  const std::string url =
      "https://" + HostForUrl(s.server_host) + ":" + std::to_string(s.server_port) + request.path;
  char error[CURL_ERROR_SIZE] = {};
  Sink sink{&answer.body, request.max_answer};
  vesk::platform::CurlSlistPtr header_list;
  for (const std::string& h : request.headers) {
    // The list keeps its first entry as it grows; a failed append leaves it whole.
    if (curl_slist* grown = curl_slist_append(header_list.get(), h.c_str()))
      header_list.reset(grown);
  }
  curl_slist* const headers = header_list.get();
  // The per-step time-out covers connecting (name, TCP and TLS) and any
  // stall; the whole request ends after four of them.
  const long step_ms = static_cast<long>(s.timeout_ms);
  const long stall_s = step_ms < 1000 ? 1 : step_ms / 1000;
  bool ok = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, step_ms) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_s) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 4 * step_ms) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnData) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
  if (ok && !s.ca_file.empty())
    ok = curl_easy_setopt(curl, CURLOPT_CAINFO, s.ca_file.c_str()) == CURLE_OK;
  if (ok && request.user_agent)
    ok = curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent) == CURLE_OK;
  if (ok && std::string(request.method) == "POST") {
    ok = curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(request.body.size())) == CURLE_OK;
  }
  if (!ok) {
    answer.failure = HttpsAnswer::kOptions;
    answer.reason = "request options refused";
  } else {
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    answer.code = static_cast<int>(rc);
    answer.truncated = sink.truncated;
    if (status > 0) {
      answer.status = status;
    } else {
      long sent = 0;
      curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
      answer.failure = sent > 0 ? HttpsAnswer::kReceive : HttpsAnswer::kSend;
      answer.reason = error[0] ? error : curl_easy_strerror(rc);
      answer.body.clear();
    }
  }
  return answer;
}

}  // namespace hvcr
