#include "testing/viewer/webrtcbin_setup.h"

#include <nice/agent.h>

namespace vesk::viewer {

bool GatherOnlyOn(GstElement* webrtcbin, const std::vector<std::string>& addresses) {
  GObject* ice = nullptr;
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  NiceAgent* agent = nullptr;
  if (ice) {
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_unref(ice);
  }
  if (!agent)
    return false;
  for (const auto& text : addresses) {
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_string(&address, text.c_str());
    nice_agent_add_local_address(agent, &address);
  }
  g_object_unref(agent);
  return true;
}

void DropBusMessages(GstElement* pipeline) {
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer) {
        gst_message_unref(message);  // a dropped message is the handler's to free
        return GST_BUS_DROP;
      },
      nullptr, nullptr);
  gst_object_unref(bus);
}

}  // namespace vesk::viewer
