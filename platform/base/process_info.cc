#include "platform/base/process_info.h"
