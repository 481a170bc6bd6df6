#pragma once

// The RTP header extensions the video stream offers and sends:
// - the transport-wide sequence number, which makes the viewer send
//   transport-wide feedback (arrival times of every packet) for the send-side
//   bandwidth estimate;
// - the playout delay (our own extension element; the engine has none):
//   the smallest and largest delay the viewer's jitter buffer should hold,
//   from the field trial "WebRTC-ForceSendPlayoutDelay".

#include <gst/gst.h>

#include <cstdint>
#include <optional>

namespace rtc {

inline constexpr char kTransportSequenceNumberUri[] =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr int kTransportSequenceNumberId = 3;
inline constexpr char kPlayoutDelayUri[] =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr int kPlayoutDelayId = 6;

struct PlayoutDelay {
  int min_ms = 0;
  int max_ms = 0;
  bool operator==(const PlayoutDelay&) const = default;
};

// "WebRTC-ForceSendPlayoutDelay/min_ms:<ms>,max_ms:<ms>/"; nullopt when the
// trial is not set or its values are not 0 <= min <= max <= 40950 (the
// extension carries 12 bits of 10 ms each).
std::optional<PlayoutDelay> PlayoutDelayFromFieldTrials();

// The three bytes of the extension: minimum and maximum in 10 ms units, 12
// bits each.
void WritePlayoutDelay(const PlayoutDelay& delay, uint8_t out[3]);

// Sets the caps fields "extmap-<id>" of the extensions above on `s` (the
// playout delay only when its trial is set), registering our extension
// element first. Idempotent.
void AddVideoHeaderExtensions(GstStructure* s);

}  // namespace rtc
