#include "base/qel_status.h"
