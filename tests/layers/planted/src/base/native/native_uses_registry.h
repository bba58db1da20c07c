#include "base/registry/registry_key.h"
