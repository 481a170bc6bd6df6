#include "platform/netid/adapters.h"
