#include "capture/module/game_lookup.h"

#include <stdlib.h>

#include <algorithm>

#include "common/src/game_key.h"

namespace vesk::capture {

GameLookupResult FindGameEntry(const uint8_t* registry,
                               uint32_t registry_size,
                               const ProcessIdentity& self) {
  GameLookupResult result;
  bool time_known = false;
  uint32_t time_low = 0, time_high = 0;
  const uint32_t slots = std::min(kGameRegistrySlotCount, registry_size / kGameRegistrySlotSize);
  for (uint32_t i = 0; i < slots; ++i) {
    const auto& slot = reinterpret_cast<const GameRegistrySlot*>(registry)[i];
    const uint32_t pid = Load(slot.process_id);
    if (pid == 0)
      continue;
    const std::string text = EntryTextOf(slot);
    // Split at the first three "/"; the loader version follows the third.
    const size_t first = text.find('/');
    const size_t second = first == std::string::npos ? first : text.find('/', first + 1);
    const size_t third = second == std::string::npos ? second : text.find('/', second + 1);
    const bool split = third != std::string::npos && first + 1 < text.size();
    const int loader = split ? atoi(text.c_str() + third + 1) : 0;

    bool match = false;
    if (!split || loader <= 2) {
      if (pid != self.pid)
        continue;
      if (!time_known) {
        if (!self.creation_time || !self.creation_time(self.pid, &time_low, &time_high))
          return result;  // no creation time: no entry can be checked
        time_known = true;
      }
      match = Load(slot.time_low) == time_low && Load(slot.time_high) == time_high;
    } else if (loader == 3 || loader == 4) {
      match = pid == self.pid;
    }
    if (!match)
      continue;

    if (first == std::string::npos) {
      result.unsplit_text = text;
      return result;
    }
    result.found = true;
    result.entry_text = text;
    result.key_name = text.substr(0, first);
    return result;
  }
  return result;
}

uint32_t GameKeyCodeFromName(const std::string& name) {
  return static_cast<uint32_t>(GameKeyFromName(name));
}

int32_t GameFamilyOf(uint32_t game_key) {
  return GameTypeFromKey(static_cast<int32_t>(game_key));
}

}  // namespace vesk::capture
