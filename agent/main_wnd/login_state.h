#pragma once

#include <string>

namespace vesk {

// Process-wide sign-in state set when the login window's result arrives (UI
// thread only).
struct LoginState {
  // Authentication token handed to the signaling client's login; the client
  // clears it once the handshake has used it.
  std::string login_token;
  // The result asked for automatic sign-in ("AUTO_TRUE").
  bool auto_login_result = false;
  // Signed in from a PC-café address ("ISCAFEIP_TRUE").
  bool cafe_ip = false;
  // "Stay signed in" (menu item and registry value veskSystemValAutoLoginCheck).
  bool stay_signed_in = false;
  // The question whether to stay signed in was put once since the last
  // forgotten login.
  bool stay_signed_in_offered = false;
};

LoginState& GetLoginState();

}  // namespace vesk
