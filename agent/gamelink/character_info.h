#pragma once

// Character information for the gateway: the values asked of the game, the
// thumbnail of its latest frame, the GameCharacterInfoChanges request, and
// the XML body templates of the signaling client's requests. UI thread.
//
// Every text from the game or a viewer that goes into an XML body is
// escaped (XmlEscape); the templates take escaped texts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/conductor/game_link.h"
#include "common/src/game_key.h"

namespace vesk {
class Conductor;
class GameLinkClient;
}  // namespace vesk

namespace vesk::gamelink {

// & < > " ' as entities; control characters that XML 1.0 does not allow
// (all below U+0020 but tab, line feed and carriage return) as U+FFFD.
std::string XmlEscape(std::string_view text);

// The value requests (0x10065) of a game type; false for a type without.
bool GetAppDataFields(GameType type, std::vector<GameMessageRequest>* records);

// The gateway's GameCharacterInfo command for a room: asks the game for its
// values, notes the time (100 ns units since 1601) and the capture block's
// copy tick, asks the capture module for one frame and marks the request
// pending. False (nothing asked) for a game type without values.
bool RequestCharacterInfo(GameLink* link, Conductor* conductor, int64_t now);

// Sends the pending request of a room once the game has answered and a new
// frame was copied; gives up after 3 s or when the capture stopped.
void SendGameCharacterInfoChanges(GameLinkClient* client,
                                  Conductor* conductor,
                                  const std::string& service,
                                  int64_t now);

// A JPEG thumbnail of a frame, base64: 1 with the text, 0 (empty text) when it
// stays too large at every quality, -1 when the frame does not fit the
// `frame_bytes` it lies in or cannot be converted.
int MakeThumbnailBase64(std::string* out,
                        uint32_t width,
                        uint32_t height,
                        uint32_t pitch,
                        const uint8_t* pixels,
                        uint64_t frame_bytes,
                        GameType type);
// The JPEG quality of the next thumbnail (lowered for good when one is too
// large).
int ThumbnailQuality();
void SetThumbnailQualityForTest(int quality);

}  // namespace vesk::gamelink
