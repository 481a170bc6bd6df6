#pragma once

#include <cstdint>
#include <string>

#include "capture/common/capture_layout.h"

namespace vesk::capture {

// Who this process is, as the registry entries name it.
struct ProcessIdentity {
  uint32_t pid = 0;
  // Creation-time words; the query is made only when an entry needs it.
  bool (*creation_time)(uint32_t pid, uint32_t* low, uint32_t* high) = nullptr;
};

struct GameLookupResult {
  bool found = false;
  std::string entry_text;  // the whole entry text of the matching slot
  std::string key_name;    // its text before the first "/"
  // A matching entry without any "/": its text, which the caller logs.
  std::string unsplit_text;
};

// Searches the 32 registry slots in order for this process's entry. Entries
// of loader version 1-2 (or texts that do not split into four fields) match
// by process id and creation time, entries of loader version 3-4 by process
// id alone; other loader versions never match. The first match wins. Every
// text is read within its 104-byte field.
GameLookupResult FindGameEntry(const uint8_t* registry,
                               uint32_t registry_size,
                               const ProcessIdentity& self);

// The game-key code of a key name (case-insensitive, 0 for unknown) and its
// family (0 for none).
uint32_t GameKeyCodeFromName(const std::string& name);
int32_t GameFamilyOf(uint32_t game_key);

}  // namespace vesk::capture
