#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shm/shared_memory.h"

namespace vesk {

// The agent's view of a game's audio ring ("<entry>_CI_AUDIO"). The ring is
// made by whichever side opens it first; a new ring starts with a zero header,
// an existing one keeps its header. Open() returns the cached view on later
// calls.
class AudioRingView {
 public:
  void SetName(std::string_view name);
  const std::string& name() const { return name_; }

  // The whole ring (header and data), or null when it cannot be opened.
  uint8_t* Open();
  void Close();
  // An AudioRingCode of the last Open.
  uint32_t status() const { return status_; }

 private:
  std::string name_;
  std::unique_ptr<platform::SharedMemory> mapping_;
  uint32_t status_ = 0;
};

}  // namespace vesk
