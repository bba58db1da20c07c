#include "base/qel_status.h"
#include "nt/nt_base.h"
#include "qel_build_identity.h"
