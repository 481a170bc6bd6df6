#include "platform/crash/minidump_writer.h"
