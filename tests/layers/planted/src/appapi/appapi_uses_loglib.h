#include "loglib/log_library.h"
