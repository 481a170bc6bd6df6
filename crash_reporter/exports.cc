// The library's exported functions: checks in front of the reporter core.
// No exception leaves them.

#include "crash_reporter/hvcr.h"

#include <exception>
#include <string>

#include "crash_reporter/debug_log.h"
#include "crash_reporter/hvcr_plugin.h"
#include "crash_reporter/records.h"

using hvcr::DebugLog;
using hvcr::DebugOutput;
using hvcr::HvcrPlugin;

namespace {

// A required text that is null counts as empty.
std::string Text(const char* text) {
  return text ? std::string(text) : std::string();
}

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// "failed. - HVCR is not initialized" refusals.
bool Initialized(const char* name) {
  if (HvcrPlugin::Get().initialized())
    return true;
  DebugOutput(std::string("[HVCR] ") + name + " failed. - HVCR is not initialized \n");
  return false;
}

// "failed : HVCR is not initialized / is Paused" refusals.
bool StartedAndRunning(const char* name) {
  HvcrPlugin& plugin = HvcrPlugin::Get();
  if (!plugin.started()) {
    DebugOutput(std::string("[HVCR] ") + name + " failed : HVCR is not initialized\n");
    return false;
  }
  if (plugin.paused()) {
    DebugOutput(std::string("[HVCR] ") + name + " failed : HVCR is Paused\n");
    return false;
  }
  return true;
}

void ReportCaught(const char* what) {
  DebugLog("%s\r", what && *what ? what : "Unknown exception");
}

template <typename Fn>
auto Guarded(Fn fn, decltype(fn()) on_failure) noexcept -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    ReportCaught(e.what());
  } catch (...) {
    ReportCaught(nullptr);
  }
  return on_failure;
}

template <typename Fn>
void GuardedVoid(Fn fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    ReportCaught(e.what());
  } catch (...) {
    ReportCaught(nullptr);
  }
}

// The store to address 0 through a pointer the compiler cannot see through,
// so it stays a plain faulting store.
__attribute__((noinline)) void FaultAtZero() {
  volatile int* volatile target = nullptr;
  *target = 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool InitCrashReporter(const char* appId,
                                                              const char* projectName,
                                                              const char* ue4DumpPath,
                                                              const char* appVersion,
                                                              const char* executionGuid) {
  return Guarded(
      [&] {
        HvcrPlugin& plugin = HvcrPlugin::Get();
        if (plugin.initialized()) {
          DebugOutput("[HVCR] Initialize failed. - aleady initialized\n");
          return false;
        }
        const std::string app_id = Text(appId);
        if (app_id == "HVCR AppId") {
          DebugOutput("[HVCR] Initialize failed. - Please set HVCR AppId\n");
          return false;
        }
        if (app_id.empty()) {
          DebugOutput("[HVCR] AppId is empty\n");
          return false;
        }
        const std::string warning = "[HVCR] AppId is not correct - " + app_id + "\n";
        if (app_id.find('.') == std::string::npos)
          DebugOutput(warning);
        if (!IsLetter(app_id[0]))
          DebugOutput(warning);
        // The id names a folder and a part of the server's address.
        if (!hvcr::IsSafeAppId(app_id)) {
          DebugOutput("[HVCR] Initialize failed. - AppId is not correct\n");
          return false;
        }
        bool result;
        if (projectName && ue4DumpPath) {
          const std::string guid = Text(executionGuid);
          if (!guid.empty() && !hvcr::IsSafeId(guid)) {
            DebugOutput("[HVCR] Initialize failed. - ExecutionGuid is not correct\n");
            return false;
          }
          if (appVersion)
            result = plugin.InitCrashReporter(app_id, projectName, ue4DumpPath, appVersion, guid);
          else
            result = plugin.Initialize(app_id, projectName, ue4DumpPath);
        } else {
          result = plugin.Initialize(app_id, "", "");
        }
        plugin.set_initialized(result);
        return result;
      },
      false);
}

__attribute__((visibility("default"))) bool Initialize(const char* appId) {
  return InitCrashReporter(appId, nullptr, nullptr, nullptr, nullptr);
}

__attribute__((visibility("default"))) void StopHVCrashReporter(void) {
  GuardedVoid([] {
    if (!Initialized("StopHVCrashReporter"))
      return;
    DebugOutput("[HVCR] StopHVCrashReporter \n");
    HvcrPlugin::Get().Stop();
  });
}

__attribute__((visibility("default"))) bool Pause(void) {
  return Guarded([] { return Initialized("Pause") && HvcrPlugin::Get().Pause(); }, false);
}

__attribute__((visibility("default"))) bool Resume(void) {
  return Guarded([] { return Initialized("Resume") && HvcrPlugin::Get().Resume(); }, false);
}

__attribute__((visibility("default"))) void UpdateServerProperty(void) {
  GuardedVoid([] {
    if (!Initialized("UpdateServerProperty"))
      return;
    if (!HvcrPlugin::Get().started()) {
      DebugOutput("[HVCR] UpdateServerProperty failed : HVCR is not initialized\n");
      return;
    }
    if (!HvcrPlugin::Get().LoadServerProperties())
      DebugOutput("[HVCR] UpdateServerProperty failed\n");
  });
}

__attribute__((visibility("default"))) bool UpdateAppVersion(const char* appVersion,
                                                             const char* appBuildNumber) {
  return Guarded(
      [&] {
        if (!Initialized("UpdateAppVersion"))
          return false;
        return HvcrPlugin::Get().UpdateAppVersion(Text(appVersion), Text(appBuildNumber));
      },
      false);
}

__attribute__((visibility("default"))) void HandledExceptionLog(const char* text) {
  GuardedVoid([&] {
    if (!Initialized("HandledExceptionLog") || !StartedAndRunning("HandledExceptionString"))
      return;
    HvcrPlugin::Get().SaveExceptionInfo(Text(text));
  });
}

__attribute__((visibility("default"))) void LeaveBreadCrumbUserDefine(const char* text) {
  GuardedVoid([&] {
    if (!Initialized("LeaveBreadCrumbUserDefine") || !StartedAndRunning("LeaveBreadCrumb"))
      return;
    HvcrPlugin::Get().AddBreadcrumb(Text(text), hvcr::kUserDefined);
  });
}

__attribute__((visibility("default"))) void Crash(void) {
  if (!Initialized("Crash"))
    return;
  FaultAtZero();
}

__attribute__((visibility("default"))) void TestCrash(void) {
  FaultAtZero();
}

__attribute__((visibility("default"))) bool SetAppExtraData(const char* json) {
  return Guarded(
      [&] { return Initialized("SetAppExtraData") && HvcrPlugin::Get().SetExtraData(json); },
      false);
}

__attribute__((visibility("default"))) bool OnetimeSendCrashReport(const char* projectName,
                                                                   const char* ue4DumpPath,
                                                                   const char* userNote) {
  return Guarded(
      [&] {
        if (Text(projectName).empty()) {
          DebugOutput("[HVCR] OnetimeSendCrashReport failed. - projectName is empty\n");
          return false;
        }
        return HvcrPlugin::Get().OnetimeSendCrashReport(projectName, Text(ue4DumpPath),
                                                        Text(userNote));
      },
      false);
}

}  // extern "C"
