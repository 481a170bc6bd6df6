/* A host program of the crash-reporter library in plain C that states no
 * version of its own, for tests:
 *
 *   hvcr_plain_host <appId>     InitCrashReporter(appId, 4 nulls), prints "init 0|1"
 */
#include <stdio.h>

#include "crash_reporter/hvcr.h"

int main(int argc, char** argv) {
  if (argc != 2)
    return 64;
  printf("init %d\n", InitCrashReporter(argv[1], NULL, NULL, NULL, NULL) ? 1 : 0);
  return 0;
}
