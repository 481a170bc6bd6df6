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

/* The host program's version, which every report carries ("version" and
 * "build"): a host states it once, at file scope in one of its sources,
 *
 *   HVCR_HOST_VERSION("1.2.3-beta", 1, 2, 3, 4)
 *
 * with its product version (a literal text without quotes or backslashes) and
 * the four numbers of its file version, of which the third is the build
 * number. They become two ELF notes of the program (owner "HVCR"; type 1 the
 * product version, NUL-terminated; type 2 the four numbers, 32 bits each),
 * which the library reads from the running program. A host without them is
 * reported with an empty version and build. */
#define HVCR_VERSION_NOTE_TEXT_(x) #x
#define HVCR_VERSION_NOTE_TEXT(x) HVCR_VERSION_NOTE_TEXT_(x)
#define HVCR_HOST_VERSION(product, major, minor, build, revision) \
  __asm__(".pushsection .note.hvcr.version,\"a\",%note\n"                                   \
          ".balign 4\n"                                                                     \
          ".long 5, 3f - 2f, 1\n"                                                           \
          ".asciz \"HVCR\"\n"                                                               \
          ".balign 4\n"                                                                     \
          "2: .asciz \"" product "\"\n"                                                     \
          "3: .balign 4\n"                                                                  \
          ".long 5, 16, 2\n"                                                                \
          ".asciz \"HVCR\"\n"                                                               \
          ".balign 4\n"                                                                     \
          ".long " HVCR_VERSION_NOTE_TEXT(major) ", " HVCR_VERSION_NOTE_TEXT(minor) ", "       \
          HVCR_VERSION_NOTE_TEXT(build) ", " HVCR_VERSION_NOTE_TEXT(revision) "\n"             \
          ".popsection\n")

#endif  // HVCR_H_
