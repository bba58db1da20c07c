#include "plugin/module_object.h"

namespace qel {

ModuleObject::ModuleObject(ModuleLockCounter* counter) : m_lockCounter(counter)
{
    enterModuleUse();
    if (m_lockCounter != nullptr)
        m_lockCounter->lock();
}

ModuleObject::~ModuleObject()
{
    if (m_lockCounter != nullptr)
        m_lockCounter->unlock();
    // Last: it may carry out a finish that waited for this object.
    leaveModuleUse();
}

int32_t ModuleObject::addReference()
{
    return __atomic_add_fetch(&m_refs, 1, __ATOMIC_ACQ_REL);
}

int32_t ModuleObject::releaseReference()
{
    int32_t count = __atomic_sub_fetch(&m_refs, 1, __ATOMIC_ACQ_REL);
    if (count == 0)
        delete this;
    return count;
}

} // namespace qel
