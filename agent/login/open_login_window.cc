#include "agent/login/login_window_server.h"
#include "common/src/config_values.h"
#include "common/src/utilities.h"

namespace vesk {

GlobalCode OpenLoginWindow(uint32_t ui_thread_id, uint32_t message_id) {
  const AgentSettings& settings = Settings();
  return TheLoginWindowServer().Open(
      ui_thread_id, message_id,
      {"vesk-login", BuildSignInAddress(settings.login_web, settings.language_index,
                                        settings.environment_index, GetTargetAppId())});
}

}  // namespace vesk
