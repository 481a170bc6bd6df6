#include "platform/base/paths.h"
