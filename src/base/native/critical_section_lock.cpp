/*
 * Wraps an RTL critical section and records in m_initialized whether one exists, so a repeated
 * initialize or destroy does nothing; enter and leave do not check that record.
 */
#include "base/native/critical_section_lock.h"

#include "nt/nt_rtl.h"

namespace qel {

void CriticalSectionLock::initialize()
{
    if (m_initialized)
        return;
    m_initialized = nt::RtlInitializeCriticalSection(&m_section) >= 0;
}

void CriticalSectionLock::destroy()
{
    if (!m_initialized)
        return;
    (void)nt::RtlDeleteCriticalSection(&m_section);
    m_initialized = false;
}

void CriticalSectionLock::enter()
{
    (void)nt::RtlEnterCriticalSection(&m_section);
}

void CriticalSectionLock::leave()
{
    (void)nt::RtlLeaveCriticalSection(&m_section);
}

} // namespace qel
