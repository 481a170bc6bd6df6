#pragma once

// What the game client tells the agent: each record of a game-to-agent half
// becomes a message to the room's viewers (on-screen keyboard, joystick,
// chat), a change of the game's names or character values, or a push request
// to the gateway. UI thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {
class Conductor;
class GameLinkClient;
}  // namespace vesk

namespace vesk::gamelink {

// Handles the record at bytes + *cursor (of `size` bytes in all) for
// `conductor`, whose room group's Conductors are among `conductors`, and
// moves *cursor past it. A record whose counts or lengths do not fit is
// dropped with one log line and the cursor moves to `size`.
void HandleGameMessage(GameLinkClient* client,
                       Conductor* conductor,
                       const std::vector<std::shared_ptr<Conductor>>& conductors,
                       const uint8_t* bytes,
                       uint32_t size,
                       uint32_t* cursor);

}  // namespace vesk::gamelink
