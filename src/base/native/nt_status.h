#pragma once
// The conversion every unit that calls ntdll applies to a native result before it leaves.

#include "base/qel_status.h"
#include "nt/nt_base.h"

namespace qel {

inline QelStatus fromNt(nt::NtStatus status)
{
    return statusFromNtStatus(static_cast<uint32_t>(status));
}

} // namespace qel
