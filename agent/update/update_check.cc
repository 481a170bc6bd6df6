#include "agent/update/update_check.h"

#include "common/src/config_values.h"
#include "common/src/logger.h"
#include "platform/base/errno_text.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/process/spawn.h"

namespace vesk {

UpdateCheckOptions DefaultUpdateCheckOptions() {
  UpdateCheckOptions options;
  options.updater_path = platform::ExecutableDir() + "/updater/updater";
  std::string command = Settings().elevation_command;
  if (!command.empty())
    options.elevation_command = command;
  return options;
}

GlobalCode OpenUpdateSystem(const UpdateCheckOptions& options) {
  platform::SpawnResult started =
      platform::SpawnProcess(options.updater_path, {"vesk-update-check"});
  if (!started.started) {
    LOG_MAIN << "Error: OpenUpdateSystem: CreateProcess failed: "
             << platform::ErrnoText(started.error);
    return ELUSE_CREATEPROCESS_FAILED;
  }
  int exit_code = -1;
  platform::WaitStatus status =
      platform::WaitForExit(started.pid, options.check_timeout_ms, &exit_code);
  if (status == platform::WaitStatus::kTimeout) {
    LOG_MAIN << "Error: OpenUpdateSystem: updater did not end within " << options.check_timeout_ms
             << " ms";
    platform::KillProcess(started.pid);
    platform::WaitForExit(started.pid, 0xFFFFFFFFu, &exit_code);
    return ELUSE_RETURN_ERROR;
  }
  if (status != platform::WaitStatus::kExited)
    return ELUSE_RETURN_ERROR;
  if (exit_code == 0)
    return ELUSE_NEED_UPDATE;
  if (exit_code == 1)
    return ELUSE_NO_NEED_UPDATE;
  return ELUSE_RETURN_ERROR;
}

GlobalCode OpenUpdateSystemElevated(const UpdateCheckOptions& options) {
  int pid = -1;
  platform::ElevatedResult result = platform::SpawnElevated(
      options.elevation_command, options.updater_path, {"vesk-update-run"}, &pid);
  switch (result) {
    case platform::ElevatedResult::kStarted:
      return ELUSE_THREAD_RUN;
    case platform::ElevatedResult::kRefused:
      LOG_MAIN << "Error: OpenUpdateSystem: User denied runas permission "
               << platform::kErrorCancelled;
      return ELUSE_USER_DENIED;
    case platform::ElevatedResult::kFailed:
      break;
  }
  if (!platform::FileExists(options.updater_path))
    LOG_MAIN << "Error: OpenUpdateSystem: File not found " << platform::kErrorFileNotFound;
  return ELUSE_CREATEPROCESS_FAILED;
}

bool CheckForUpdate(const UpdateCheckOptions& options, const std::function<void()>& notify_update) {
  switch (OpenUpdateSystem(options)) {
    case ELUSE_NEED_UPDATE:
      if (notify_update)
        notify_update();
      if (OpenUpdateSystemElevated(options) == ELUSE_THREAD_RUN)
        return true;
      LOG_MAIN << "Error: Run update fail";
      return false;
    case ELUSE_NO_NEED_UPDATE:
      LOG_MAIN << "Info: No need update";
      return false;
    case ELUSE_RETURN_ERROR:
      LOG_MAIN << "Error: Check update fail";
      return false;
    default:
      return false;
  }
}

}  // namespace vesk
