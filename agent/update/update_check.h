#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/src/global_code.h"

namespace vesk {

// How the update check starts the updater program.
struct UpdateCheckOptions {
  // The updater, "updater/updater" in the program's folder (an absolute path,
  // so the elevated start never runs a file found through the working
  // directory).
  std::string updater_path;
  // Longest wait for the check; an updater that has not ended by then is
  // killed and the check counts as failed.
  uint32_t check_timeout_ms = 120000;
  // The command that starts a program with elevated rights (setting
  // `elevation_command`).
  std::string elevation_command = "pkexec";
};

// The options of this installation: updater/updater beside the program, the
// configured elevation command.
UpdateCheckOptions DefaultUpdateCheckOptions();

// Starts the updater with "vesk-update-check" and maps its exit code: 0 →
// ELUSE_NEED_UPDATE, 1 → ELUSE_NO_NEED_UPDATE, anything else (a signal or the
// time-out included) → ELUSE_RETURN_ERROR; ELUSE_CREATEPROCESS_FAILED when it
// cannot be started.
GlobalCode OpenUpdateSystem(const UpdateCheckOptions& options);

// Starts the updater elevated with "vesk-update-run" without waiting for it:
// ELUSE_THREAD_RUN when started, ELUSE_USER_DENIED when the elevation was
// refused, ELUSE_CREATEPROCESS_FAILED otherwise.
GlobalCode OpenUpdateSystemElevated(const UpdateCheckOptions& options);

// The whole check of a start: asks the updater; when an update is needed
// shows |notify_update| (the user's acknowledgement of the update message)
// and starts the elevated run. Answers true when the agent must end now for
// the update.
bool CheckForUpdate(const UpdateCheckOptions& options, const std::function<void()>& notify_update);

}  // namespace vesk
