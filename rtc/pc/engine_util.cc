#include "rtc/pc/engine_util.h"

#include <nice/agent.h>

namespace rtc {

bool ConfigureIceAgent(GstElement* webrtcbin, const std::vector<std::string>& addresses) {
  GObject* ice = nullptr;
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  if (!ice)
    return false;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  g_object_unref(ice);
  if (!agent)
    return false;
  // Keepalives as connectivity checks: a viewer that vanished ends in kFailed.
  g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
  bool ok = true;
  for (const std::string& text : addresses) {
    NiceAddress address;
    nice_address_init(&address);
    ok = ok && nice_address_set_from_string(&address, text.c_str()) &&
         nice_agent_add_local_address(agent, &address);
  }
  g_object_unref(agent);
  return ok;
}

std::string GErrorText(const GstStructure* reply) {
  if (!reply || !gst_structure_has_field(reply, "error"))
    return "";
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error && error->message ? error->message : "engine error";
  if (error)
    g_error_free(error);
  return text;
}

}  // namespace rtc
