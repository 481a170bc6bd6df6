#pragma once

// Runs the report-server stand-in (report_server.py) for a test: TLS on
// 127.0.0.1 with the build's test certificates, its answers from a script
// file the test rewrites, every upload it saw as one JSON record.

#include <json/json.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vesk::report_server {

class ReportServerProcess {
 public:
  // `root`: a folder of the test's own for the port file, the log and the script.
  explicit ReportServerProcess(std::string root);
  ~ReportServerProcess();
  ReportServerProcess(const ReportServerProcess&) = delete;
  ReportServerProcess& operator=(const ReportServerProcess&) = delete;

  // Starts it with the certificate "server" (the one tests trust) or "other";
  // false when it did not come up.
  bool Start(const std::string& cert = "server");
  void Stop();
  // How it answers the next connections ({"mode": "ok"} to begin with).
  void SetScript(const std::string& json);
  // The uploads it saw, one per connection, once `count` are there (or what
  // there is after a few seconds).
  std::vector<Json::Value> Records(size_t count) const;
  void ClearRecords();

  const std::string& port() const { return port_; }
  // The certificate a client trusts it with.
  std::string ca_file() const { return certs_ + "server-cert.pem"; }
  const std::string& certs() const { return certs_; }

 private:
  std::string root_, certs_, port_ = "9";
  pid_t pid_ = -1;
};

}  // namespace vesk::report_server
