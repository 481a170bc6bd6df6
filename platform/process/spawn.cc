#include "platform/process/spawn.h"
