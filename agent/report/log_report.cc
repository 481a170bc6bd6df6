#include "agent/report/log_report.h"

#include <curl/curl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/src/logger.h"
#include "platform/base/errno_text.h"
#include "platform/base/strconv.h"
#include "platform/curl/curl_ptr.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A text with its NUL, after its length (NUL included).
void PutText(std::vector<uint8_t>* out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size() + 1));
  out->insert(out->end(), text.begin(), text.end());
  out->push_back(0);
}

void CurlInitOnce() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// One TLS stream to the report server over libcurl.
class Stream {
 public:
  explicit Stream(const ReportOptions& o) : options_(o) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int Connect() {
    CurlInitOnce();
    curl_.reset(curl_easy_init());
    if (!curl_) {
      LOG_MAIN << "LogReport:socket failed with error: " << platform::ErrnoText(ENOMEM);
      return kReportSocketFailed;
    }
    const std::string url = "https://" + options_.host + ":" + options_.port + "/";
    const bool ok =
        curl_easy_setopt(curl_.get(), CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(curl_.get(), CURLOPT_CONNECT_ONLY, 1L) == CURLE_OK &&
        curl_easy_setopt(curl_.get(), CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(curl_.get(), CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(curl_.get(), CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(curl_.get(), CURLOPT_PROXY, "") == CURLE_OK &&
        curl_easy_setopt(curl_.get(), CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options_.connect_timeout.count())) == CURLE_OK &&
        // The window's end is seen while the connection (TLS included) is
        // being made, not only once it stands.
        curl_easy_setopt(curl_.get(), CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
        curl_easy_setopt(curl_.get(), CURLOPT_XFERINFOFUNCTION, &Stream::OnProgress) == CURLE_OK &&
        curl_easy_setopt(curl_.get(), CURLOPT_XFERINFODATA, this) == CURLE_OK &&
        (options_.ca_file.empty() ||
         curl_easy_setopt(curl_.get(), CURLOPT_CAINFO, options_.ca_file.c_str()) == CURLE_OK);
    if (!ok) {
      LOG_MAIN << "LogReport:setsockopt error";
      return kReportSetOptionFailed;
    }
    const CURLcode rc = curl_easy_perform(curl_.get());
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      LOG_MAIN << "LogReport:Unable to connect to server (cancelled)";
      return kReportConnectFailed;
    }
    if (rc == CURLE_COULDNT_RESOLVE_HOST) {
      LOG_MAIN << "LogReport:getaddrinfo failed with error: " << rc;
      return kReportResolveFailed;
    }
    if (rc != CURLE_OK) {
      LOG_MAIN << "LogReport:Unable to connect to server (" << curl_easy_strerror(rc) << ")";
      return kReportConnectFailed;
    }
    curl_socket_t s = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl_.get(), CURLINFO_ACTIVESOCKET, &s) != CURLE_OK ||
        s == CURL_SOCKET_BAD) {
      LOG_MAIN << "LogReport:Unable to connect to server";
      return kReportConnectFailed;
    }
    socket_ = s;
    return kReportOk;
  }

  // Sends all of `data` within the send time-out.
  bool Send(const uint8_t* data, size_t size) {
    const Clock::time_point deadline = Clock::now() + options_.send_timeout;
    if (Cancelled())
      return false;
    while (size > 0) {
      size_t sent = 0;
      const CURLcode rc = curl_easy_send(curl_.get(), data, size, &sent);
      if (rc == CURLE_AGAIN) {
        if (!Wait(POLLOUT, deadline)) {
          if (!Cancelled())
            last_error_ = "time-out";
          return false;
        }
        continue;
      }
      if (rc != CURLE_OK) {
        last_error_ = curl_easy_strerror(rc);
        return false;
      }
      data += sent;
      size -= sent;
    }
    return true;
  }

  // Reads until `want` bytes are there, the peer closes or the time-out.
  int ReceiveAnswer(std::vector<uint8_t>* out, size_t want) {
    const Clock::time_point deadline = Clock::now() + options_.answer_timeout;
    uint8_t buf[4096];
    while (out->size() < want) {
      size_t got = 0;
      const CURLcode rc = curl_easy_recv(curl_.get(), buf, sizeof(buf), &got);
      if (rc == CURLE_AGAIN) {
        if (!Wait(POLLIN, deadline)) {
          LOG_MAIN << "LogReport:recv failed with error: "
                   << (Cancelled() ? "cancelled" : "time-out");
          return kReportClosed;
        }
        continue;
      }
      if (rc != CURLE_OK) {
        LOG_MAIN << "LogReport:recv failed with error: " << curl_easy_strerror(rc);
        return kReportClosed;
      }
      if (got == 0)
        return kReportClosed;
      out->insert(out->end(), buf, buf + got);
    }
    return kReportOk;
  }

  const std::string& last_error() const { return last_error_; }

 private:
  bool Wait(short events, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || Cancelled())
      return false;
    pollfd p{static_cast<int>(socket_), events, 0};
    return poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) >= 0 && !Cancelled();
  }
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Stream*>(self)->Cancelled() ? 1 : 0;
  }
  bool Cancelled() {
    if (!options_.cancel || !options_.cancel->load())
      return false;
    last_error_ = "cancelled";
    return true;
  }

  const ReportOptions& options_;
  platform::CurlEasyPtr curl_;
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  std::string last_error_;
};

}  // namespace

ReportServerChoice ChooseReportServer(const std::u16string& ip_override,
                                      int environment_index,
                                      const std::string& rc_host,
                                      const std::string& live_host) {
  ReportServerChoice c;
  if (!ip_override.empty()) {
    for (char16_t ch : ip_override)
      c.host.push_back(static_cast<char>(ch & 0xFF));
    c.choice = 2;
  } else if (environment_index == 5) {  // RC
    c.host = rc_host;
    c.choice = 2;
  } else if (environment_index == 2) {  // OP
    c.host = rc_host;
    c.choice = 0;
  } else {
    c.host = live_host;
    c.choice = 3;
  }
  return c;
}

std::vector<uint8_t> BuildReportHeader(const std::string& version_label,
                                       const std::string& mac_text,
                                       bool unencrypted_logs,
                                       const std::string& description_utf8) {
  std::vector<uint8_t> out;
  PutU32(&out, kReportUploadType);
  PutText(&out, "vesk-sa");
  // The version label is at most 64 bytes with its NUL.
  PutText(&out, version_label.substr(0, 63));
  PutU32(&out, 0);  // an empty text field
  PutText(&out, mac_text);
  PutU32(&out, unencrypted_logs ? 1 : 0);
  if (!description_utf8.empty()) {
    PutU32(&out, static_cast<uint32_t>(12 + description_utf8.size() + 1));
    PutU32(&out, kReportDescriptionBlock);
    PutText(&out, description_utf8);
  }
  return out;
}

std::vector<uint8_t> BuildFileBlockHead(const std::string& name, uint32_t size) {
  std::vector<uint8_t> out;
  PutU32(&out, static_cast<uint32_t>(16 + name.size() + 1));
  PutU32(&out, kReportFileBlock);
  PutU32(&out, size);
  PutText(&out, name);
  return out;
}

std::vector<std::string> ReportFiles(const std::string& folder, bool dump_only) {
  std::vector<std::string> patterns = {"vesk.dmp"};
  if (!dump_only) {
    patterns.insert(patterns.end(), {"v1*.log", "vldr*.log", "vlog*.log"});
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& pattern : patterns) {
    for (const std::string& name : names) {
      if (fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0)
        continue;
      if (std::find(out.begin(), out.end(), name) != out.end())
        continue;
      struct stat st;
      // Links are never followed: only the folder's own regular files go out.
      if (lstat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        continue;
      if (static_cast<uint64_t>(st.st_size) > kReportMaxFileSize) {
        LOG_MAIN << "SendFileToReportServer:File too big";
        continue;
      }
      out.push_back(name);
    }
  }
  return out;
}

int LogReport(const ReportOptions& options, bool dump_only) {
  if (!options.mac_text)
    return kReportNoMac;
  const std::vector<std::string> files = ReportFiles(options.folder, dump_only);
  if (files.empty()) {
    // An upload with nothing in it would tell the user "sent" for nothing.
    LOG_MAIN << "LogReport:no file to send";
    return kReportNothingToSend;
  }
  Stream stream(options);
  if (const int rc = stream.Connect(); rc != kReportOk)
    return rc;
  std::vector<uint8_t> buffer =
      BuildReportHeader(options.version_label, *options.mac_text, options.unencrypted_logs,
                        platform::Utf16ToUtf8(options.description));
  if (!stream.Send(buffer.data(), buffer.size())) {
    LOG_MAIN << "LogReport:send failed with error: " << stream.last_error();
    return kReportSendFailed;
  }
  std::vector<std::string> sent;
  buffer.reserve(kReportBufferSize);
  for (const std::string& name : files) {
    const std::string path = options.folder + "/" + name;
    std::ifstream f(path, std::ios::binary);
    struct stat st;
    if (!f || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      LOG_MAIN << "SendFileToReportServer:CreateFileW failed, " << platform::ErrnoText(errno);
      continue;
    }
    const uint64_t size = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kReportMaxFileSize);
    if (size == 0)
      continue;
    buffer = BuildFileBlockHead(name, static_cast<uint32_t>(size));
    uint64_t left = size;
    // The first send holds the block head and the start of the file, each
    // later one up to a whole buffer.
    while (left > 0) {
      const size_t room = kReportBufferSize - buffer.size();
      const size_t want = static_cast<size_t>(std::min<uint64_t>(room, left));
      const size_t at = buffer.size();
      buffer.resize(at + want);
      f.read(reinterpret_cast<char*>(buffer.data() + at), static_cast<std::streamsize>(want));
      if (static_cast<size_t>(f.gcount()) != want) {
        // The block was announced with its size: a short file cannot be
        // finished well-formed, so the upload ends here.
        LOG_MAIN << "SendFileToReportServer:ReadFile failed, " << want << " " << f.gcount();
        return kReportSendFailed;
      }
      left -= want;
      if (!stream.Send(buffer.data(), buffer.size())) {
        LOG_MAIN << "SendFileToReportServer: need to check the log report server check. send "
                    "failed with error: "
                 << stream.last_error();
        return kReportSendFailed;
      }
      buffer.clear();
    }
    sent.push_back(path);
  }
  std::vector<uint8_t> end;
  PutU32(&end, 8);
  PutU32(&end, kReportEndBlock);
  if (!stream.Send(end.data(), end.size())) {
    LOG_MAIN << "LogReport:send failed with error: " << stream.last_error();
    return kReportSendFailed;
  }
  std::vector<uint8_t> answer;
  if (stream.ReceiveAnswer(&answer, 8) != kReportOk) {
    LOG_MAIN << "LogReport: connection closed";
    return kReportClosed;
  }
  uint32_t word = 0;
  for (int i = 0; i < 4; ++i)
    word |= static_cast<uint32_t>(answer[4 + i]) << (8 * i);
  if (word != 0) {
    LOG_MAIN << "LogReport:wrong answer: " << word;
    return kReportWrongAnswer;
  }
  // The dump goes only once the server has confirmed it.
  if (dump_only)
    for (const std::string& path : sent)
      std::filesystem::remove(path);
  return kReportOk;
}

bool StartStatReport(int server_choice, ReportOptions options) {
  if (server_choice != 2)
    return false;
  options.description = u"DMP";
  std::thread([options = std::move(options)] {
    const int rc = LogReport(options, true);
    if (rc != kReportOk && rc != kReportNothingToSend)
      LOG_MAIN << "Warning: StatReport: the crash dump stays for the next start (" << rc << ")";
  }).detach();
  return true;
}

}  // namespace vesk
