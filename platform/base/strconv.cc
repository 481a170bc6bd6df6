#include "platform/base/strconv.h"
