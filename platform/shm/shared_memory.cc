#include "platform/shm/shared_memory.h"
