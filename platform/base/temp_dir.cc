#include "platform/base/temp_dir.h"
