#include "testing/viewer/webrtcbin_setup.h"

#include <nice/agent.h>

#include "platform/glib/glib_ptr.h"
#include "rtc/pc/gst_ptr.h"

namespace vesk::viewer {

bool GatherOnlyOn(GstElement* webrtcbin, const std::vector<std::string>& addresses) {
  platform::GObjectPtr<GObject> ice;
  g_object_get(webrtcbin, "ice-agent", ice.Receive(), nullptr);
  platform::GObjectPtr<NiceAgent> agent;
  if (ice)
    g_object_get(ice.get(), "agent", agent.Receive(), nullptr);
  if (!agent)
    return false;
  for (const auto& text : addresses) {
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_string(&address, text.c_str());
    nice_agent_add_local_address(agent.get(), &address);
  }
  return true;
}

void DropBusMessages(GstElement* pipeline) {
  const rtc::GstBusPtr bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline)));
  gst_bus_set_sync_handler(
      bus.get(),
      [](GstBus*, GstMessage* message, gpointer) {
        gst_message_unref(message);  // a dropped message is the handler's to free
        return GST_BUS_DROP;
      },
      nullptr, nullptr);
}

}  // namespace vesk::viewer
