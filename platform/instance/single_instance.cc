#include "platform/instance/single_instance.h"
