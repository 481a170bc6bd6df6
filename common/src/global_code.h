#pragma once

// The agent's application-wide result codes. They travel as plain 32-bit
// integers: in logs, in the capture-info block shared with the capture
// modules, in thread messages of the login-window server, as updater results
// and as error codes in agent-status messages to the gateway. The numbers
// are therefore part of the contract; never renumber them.

#include <cstdint>
#include <ostream>
#include <string>

#include "common/src/enum_names.h"

namespace vesk {

// clang-format off
#define VESK_GLOBAL_CODE_LIST(E, V)                 \
  /* general */                                     \
  V(ERRORCODE_SUCCESS, 0)                           \
  E(ERRORCODE_BAD_PARAM_ERROR)                      \
  /* peer-connection set-up and status */           \
  V(EINITRTC_OK, 2001)                              \
  E(EINITRTC_WINDOW_NOT_EXIST)                      \
  E(EINITRTC_WINDOW_MINIMIZED)                      \
  E(EINITRTC_FACTORY_INIT_ERROR)                    \
  E(EINITRTC_ICE_PARSING_ERROR)                     \
  E(EINITRTC_CONN_INIT_ERROR)                       \
  E(EINITRTC_LOCK_SCREEN)                           \
  E(EINITRTC_ALREADY_CONNECTED)                     \
  E(EINITRTC_ACCOUNT_DISABLE)                       \
  E(EINITRTC_DOUBLE_LOGIN_KICK)                     \
  E(EINITRTC_DISCONNET)                             \
  /* video frame receiver */                        \
  V(ECSR_OK, 3001)                                  \
  E(ECSR_NO_CAPTURE_INFO)                           \
  E(ECSR_DIRECTX_CAPTURE_FAILED)                    \
  E(ECSR_GETIMAGEBUFFER_FAILED)                     \
  E(ECSR_UNKNOWN_CAPTURE_TYPE)                      \
  E(ECSR_UNKNOWN_PITCH_SCALE)                       \
  E(ECSR_UNKNOWN_SAMPLE_SIZE)                       \
  E(ECSR_TEXTURE_CAPTURE_FAILED)                    \
  /* screen-capture conditions */                   \
  V(ECSR_NO_WINDOWS_HANDLE, 3301)                   \
  E(ECSR_GETADAPTERDISPLAYMODE_FAILED)              \
  E(ECSR_CREATEDEVICE_FAILED)                       \
  E(ECSR_CREATEOFFSCREENPLAINSURFACE_FAILED)        \
  E(ECSR_SESSION_LOCKED)                            \
  E(ECSR_SCREEN_SAVER)                              \
  E(ECSR_WINDOWS_ICONIC)                            \
  E(ECSR_WINDOW_NOT_EXIST)                          \
  E(ECSR_SURFACE_NOT_FOUND)                         \
  E(ECSR_VIEWPORT_SIZE_TOO_SMALL)                   \
  E(ECSR_GETFRONTBUFFERDATA_FAILED)                 \
  E(ECSR_GETDC_FAILED)                              \
  /* capture-module start-up status */              \
  V(CILE_DLL_INIT_ERROR, 12001)                     \
  E(CILE_WRONG_DLL_VERSION_ERROR)                   \
  E(CILE_GETMODULEHANDLEW_FAILED)                   \
  E(CILE_GETPROCADDRESS_FAILED)                     \
  E(CILE_PATTERN_NOT_FOUND)                         \
  E(CILE_ENDSCENE_FPTR_NULL)                        \
  E(CILE_WRONG_GAME_KEY_INFO_ERROR)                 \
  E(CILE_AUDIO_INIT_FAILED)                         \
  E(CILE_DETOUR_TRANSACTION_COMMIT_FAILED)          \
  V(CILE_DLL_INIT_SUCCESS, 12100)                   \
  /* capture results */                             \
  V(CILE_CAPTURE_SUCCESS, 13001)                    \
  E(CILE_CAPTURE_TRY)                               \
  E(CILE_TOO_SMALL_VIEWPORT_ERROR)                  \
  E(CILE_GETMAPFILEBUFFER_ERROR)                    \
  E(CILE_GETBACKBUFFER_ERROR)                       \
  E(CILE_CREATEOFFSCREENPLAINSURFACE_ERROR)         \
  E(CILE_GETRENDERTARGETDATA_ERROR)                 \
  E(CILE_CREATERENDERTARGET_ERROR)                  \
  E(CILE_STRETCHRECT_ERROR)                         \
  V(CILE_CAPTURE_ERROR_MAX, 13999)                  \
  /* login-window server and login window */        \
  V(ELWSE_THREAD_RUNNING, 15000)                    \
  E(ELWSE_GETADDRINFO_FAILED)                       \
  E(ELWSE_SOCKET_FAILED)                            \
  E(ELWSE_BIND_FAILED)                              \
  E(ELWSE_LISTEN_FAILED)                            \
  E(ELWSE_CREATEPROCESS_FAILED)                     \
  E(ELWSE_THREAD_RUN)                               \
  E(ELWSE_ACCEPT_FAILED)                            \
  E(ELWSE_SOCKET_CLOSED)                            \
  E(ELWSE_RETURN_ERROR)                             \
  E(ELWSE_RECV_FAILED)                              \
  E(ELWSE_RETURN_OK)                                \
  /* update check */                                \
  V(ELUSE_CREATEPROCESS_FAILED, 16000)              \
  E(ELUSE_NEED_UPDATE)                              \
  E(ELUSE_NO_NEED_UPDATE)                           \
  E(ELUSE_RETURN_ERROR)                             \
  E(ELUSE_THREAD_RUN)                               \
  E(ELUSE_USER_DENIED)
// clang-format on

enum GlobalCode : int32_t { VESK_GLOBAL_CODE_LIST(VESK_ENUM_ENTRY, VESK_ENUM_VALUE) };

VESK_PRINTABLE_ENUM(GlobalCode, VESK_GLOBAL_CODE_LIST(VESK_ENUM_TEXT, VESK_ENUM_VALUE_TEXT))

// "GlobalCode::ELWSE_RETURN_OK (15011)"; a value without a name as its number.
std::string GlobalCodeToString(int32_t code);

// Writes the to-text form into a (log line) stream.
std::ostream& operator<<(std::ostream& os, GlobalCode code);

}  // namespace vesk
