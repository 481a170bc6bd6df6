/* The crash reporter's interface: plain C functions, UTF-8 texts. Call one
 * InitCrashReporter (or Initialize) first; the others refuse until it has
 * succeeded, except TestCrash and OnetimeSendCrashReport. Nothing the library
 * does lets an exception or a signal of its own reach the caller. Settings
 * come from the environment (see crash_reporter/settings.h). */
#ifndef HVCR_H_
#define HVCR_H_

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

bool Initialize(const char* appId);
bool InitCrashReporter(const char* appId,
                       const char* projectName,
                       const char* ue4DumpPath,
                       const char* appVersion,
                       const char* executionGuid);
void StopHVCrashReporter(void);
bool Pause(void);
bool Resume(void);
void UpdateServerProperty(void);
bool UpdateAppVersion(const char* appVersion, const char* appBuildNumber);
void HandledExceptionLog(const char* text);
void LeaveBreadCrumbUserDefine(const char* text);
void Crash(void);
void TestCrash(void);
bool SetAppExtraData(const char* json);
bool OnetimeSendCrashReport(const char* projectName, const char* ue4DumpPath, const char* userNote);

#ifdef __cplusplus
}
#endif

#endif  // HVCR_H_
