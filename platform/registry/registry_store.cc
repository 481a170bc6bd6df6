#include "platform/registry/registry_store.h"
