#include "platform/shm/named_mutex.h"
