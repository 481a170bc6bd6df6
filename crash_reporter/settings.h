#pragma once

// Settings of the crash reporter, read once from the host's environment
// (the library lives in other programs' processes and has no settings file;
// the agent puts the server of its own config.ini there):
//   HVCR_SERVER_HOST   crash-report server host (built-in default below)
//   HVCR_SERVER_PORT   its HTTPS port (443)
//   HVCR_CA_FILE       a PEM file of certificates to trust instead of the
//                      system's store (the server's certificate is always checked)
//   HVCR_HTTP_TIMEOUT_MS  the per-step time-out of a request (15000); a request
//                      ends at the latest after four of them
//   HVCR_REFRESH_MS    interval of the server-properties refresh (1800000)
//   HVCR_RANDOM_SEED   seed of the sampling draws (a random seed when unset)

#include <cstdint>
#include <string>

namespace hvcr {

struct Settings {
  std::string server_host = "127.0.0.1";
  uint16_t server_port = 443;
  std::string ca_file;
  uint32_t timeout_ms = 15000;
  uint32_t refresh_ms = 1800000;
  bool has_seed = false;
  uint64_t seed = 0;
};

const Settings& GetSettings();

}  // namespace hvcr
