#include "rtc/pc/engine_util.h"

#include <nice/agent.h>

namespace rtc {

bool ConfigureIceAgent(GstElement* webrtcbin, const std::vector<std::string>& addresses) {
  GObjectPtr<GObject> ice;
  g_object_get(webrtcbin, "ice-agent", ice.Receive(), nullptr);
  if (!ice)
    return false;
  GObjectPtr<NiceAgent> agent;
  g_object_get(ice.get(), "agent", agent.Receive(), nullptr);
  if (!agent)
    return false;
  // Keepalives as connectivity checks: a viewer that vanished ends in kFailed.
  g_object_set(agent.get(), "keepalive-conncheck", TRUE, nullptr);
  bool ok = true;
  for (const std::string& text : addresses) {
    NiceAddress address;
    nice_address_init(&address);
    ok = ok && nice_address_set_from_string(&address, text.c_str()) &&
         nice_agent_add_local_address(agent.get(), &address);
  }
  return ok;
}

std::string GErrorText(const GstStructure* reply) {
  if (!reply || !gst_structure_has_field(reply, "error"))
    return "";
  GErrorPtr error;
  gst_structure_get(reply, "error", G_TYPE_ERROR, error.Receive(), nullptr);
  return vesk::platform::GErrorMessage(error, "engine error");
}

}  // namespace rtc
