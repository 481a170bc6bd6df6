#pragma once

// Owners of the engine's objects: each holds one reference (or, for the
// plain structures, the object itself) and gives it back with the engine's
// own call when it goes out of scope, so every early return lets go. They
// are move-only, like the GLib owners beside them (platform/glib).
//
//   GstElementPtr queue = MakeElement("queue");
//   if (!queue || !gst_bin_add(bin, queue.get()))  // the bin takes its own reference
//     return false;

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "platform/base/scoped_ptr.h"
#include "platform/glib/glib_ptr.h"

namespace rtc {

using vesk::platform::GBytesPtr;
using vesk::platform::GCharPtr;
using vesk::platform::GErrorPtr;
using vesk::platform::GObjectPtr;

template <class T>
using GstObjectPtr = vesk::platform::ScopedPtr<T, gst_object_unref>;
using GstElementPtr = GstObjectPtr<GstElement>;
using GstPadPtr = GstObjectPtr<GstPad>;
using GstBusPtr = GstObjectPtr<GstBus>;

using GstCapsPtr = vesk::platform::ScopedPtr<GstCaps, gst_caps_unref>;
using GstBufferPtr = vesk::platform::ScopedPtr<GstBuffer, gst_buffer_unref>;
using GstSamplePtr = vesk::platform::ScopedPtr<GstSample, gst_sample_unref>;
using GstEventPtr = vesk::platform::ScopedPtr<GstEvent, gst_event_unref>;
using GstPromisePtr = vesk::platform::ScopedPtr<GstPromise, gst_promise_unref>;
using GstStructurePtr = vesk::platform::ScopedPtr<GstStructure, gst_structure_free>;
using GstSdpMessagePtr = vesk::platform::ScopedPtr<GstSDPMessage, gst_sdp_message_free>;
using GstSessionDescriptionPtr =
    vesk::platform::ScopedPtr<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;

// A new element of `factory`, owned: its floating reference is taken over,
// so adding it to a bin leaves this owner a reference of its own (drop it
// once the bin is the only user). Empty when the factory is missing.
inline GstElementPtr MakeElement(const char* factory, const char* name = nullptr) {
  GstElement* element = gst_element_factory_make(factory, name);
  return GstElementPtr(element ? GST_ELEMENT(gst_object_ref_sink(element)) : nullptr);
}

// One more reference to `object` (which may be null).
template <class T>
GstObjectPtr<T> RefObject(T* object) {
  return GstObjectPtr<T>(object ? static_cast<T*>(gst_object_ref(object)) : nullptr);
}

}  // namespace rtc
