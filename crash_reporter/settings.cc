#include "crash_reporter/settings.h"

#include <stdlib.h>

#include <cerrno>

namespace hvcr {
namespace {

bool ReadNumber(const char* name, uint64_t max, uint64_t* out) {
  const char* text = getenv(name);
  if (!text || !*text)
    return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > max)
    return false;
  *out = value;
  return true;
}

Settings ReadSettings() {
  Settings s;
  if (const char* host = getenv("HVCR_SERVER_HOST"); host && *host)
    s.server_host = host;
  if (const char* ca = getenv("HVCR_CA_FILE"); ca && *ca)
    s.ca_file = ca;
  uint64_t value = 0;
  if (ReadNumber("HVCR_SERVER_PORT", 65535, &value) && value > 0)
    s.server_port = static_cast<uint16_t>(value);
  if (ReadNumber("HVCR_HTTP_TIMEOUT_MS", 600000, &value) && value > 0)
    s.timeout_ms = static_cast<uint32_t>(value);
  if (ReadNumber("HVCR_REFRESH_MS", 0xFFFFFFFFu, &value) && value > 0)
    s.refresh_ms = static_cast<uint32_t>(value);
  if (ReadNumber("HVCR_RANDOM_SEED", UINT64_MAX, &value)) {
    s.has_seed = true;
    s.seed = value;
  }
  return s;
}

}  // namespace

const Settings& GetSettings() {
  static const Settings settings = ReadSettings();
  return settings;
}

}  // namespace hvcr
