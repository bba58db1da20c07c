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
    return m_refs.increment();
}

int32_t ModuleObject::releaseReference()
{
    int32_t count = m_refs.decrement();
    if (count == 0)
        delete this;
    return count;
}

} // namespace qel
