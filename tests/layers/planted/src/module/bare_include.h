#include "module_entry.h"
