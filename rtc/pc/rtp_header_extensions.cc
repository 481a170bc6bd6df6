#include "rtc/pc/rtp_header_extensions.h"

#include <gst/rtp/gstrtphdrext.h>

#include <mutex>
#include <string>

#include "rtc/base/field_trial.h"

namespace rtc {
namespace {

// The playout-delay extension element: the payloader finds it by its URI
// when the caps name the URI (its automatic header extensions).
struct PlayoutDelayExtension {
  GstRTPHeaderExtension parent;
};
struct PlayoutDelayExtensionClass {
  GstRTPHeaderExtensionClass parent_class;
};

G_DEFINE_TYPE(PlayoutDelayExtension, vesk_playout_delay_extension, GST_TYPE_RTP_HEADER_EXTENSION)

GstRTPHeaderExtensionFlags SupportedFlags(GstRTPHeaderExtension*) {
  return GstRTPHeaderExtensionFlags(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                    GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize MaxSize(GstRTPHeaderExtension*, const GstBuffer*) {
  return 3;
}

gssize Write(GstRTPHeaderExtension*,
             const GstBuffer*,
             GstRTPHeaderExtensionFlags,
             GstBuffer*,
             guint8* data,
             gsize size) {
  const std::optional<PlayoutDelay> delay = PlayoutDelayFromFieldTrials();
  if (!delay || size < 3)
    return 0;  // nothing to say
  WritePlayoutDelay(*delay, data);
  return 3;
}

gboolean Read(GstRTPHeaderExtension*,
              GstRTPHeaderExtensionFlags,
              const guint8*,
              gsize,
              GstBuffer*) {
  return TRUE;  // we only send it
}

void vesk_playout_delay_extension_class_init(PlayoutDelayExtensionClass* klass) {
  GstRTPHeaderExtensionClass* ext = GST_RTP_HEADER_EXTENSION_CLASS(klass);
  ext->get_supported_flags = SupportedFlags;
  ext->get_max_size = MaxSize;
  ext->write = Write;
  ext->read = Read;
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Playout delay",
                                        GST_RTP_HDREXT_ELEMENT_CLASS,
                                        "The viewer's smallest and largest playout delay", "Vesk");
  gst_rtp_header_extension_class_set_uri(ext, kPlayoutDelayUri);
}

void vesk_playout_delay_extension_init(PlayoutDelayExtension*) {}

void RegisterPlayoutDelayExtension() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_element_register(nullptr, "veskrtphdrextplayoutdelay", GST_RANK_MARGINAL,
                         vesk_playout_delay_extension_get_type());
  });
}

void SetExtmap(GstStructure* s, int id, const char* uri) {
  gst_structure_set(s, ("extmap-" + std::to_string(id)).c_str(), G_TYPE_STRING, uri, nullptr);
}

}  // namespace

std::optional<PlayoutDelay> PlayoutDelayFromFieldTrials() {
  const std::string group = field_trial::FindFullName("WebRTC-ForceSendPlayoutDelay");
  if (group.empty())
    return std::nullopt;
  const auto min = field_trial::GroupParameter(group, "min_ms");
  const auto max = field_trial::GroupParameter(group, "max_ms");
  if (!min || !max || *min < 0 || *min > *max || *max > 0xfff * 10)
    return std::nullopt;
  return PlayoutDelay{*min, *max};
}

void WritePlayoutDelay(const PlayoutDelay& delay, uint8_t out[3]) {
  const unsigned min = static_cast<unsigned>(delay.min_ms / 10);
  const unsigned max = static_cast<unsigned>(delay.max_ms / 10);
  out[0] = static_cast<uint8_t>(min >> 4);
  out[1] = static_cast<uint8_t>(((min & 0xf) << 4) | (max >> 8));
  out[2] = static_cast<uint8_t>(max & 0xff);
}

void AddVideoHeaderExtensions(GstStructure* s) {
  SetExtmap(s, kTransportSequenceNumberId, kTransportSequenceNumberUri);
  if (PlayoutDelayFromFieldTrials()) {
    RegisterPlayoutDelayExtension();
    SetExtmap(s, kPlayoutDelayId, kPlayoutDelayUri);
  }
}

}  // namespace rtc
