#pragma once
// ModuleObject: the counting base of every object the module hands to its host. It holds the
// reference count (1 at construction), one lock on the module lock counter for the object's
// whole life, so that GetLockCount tells the host how many such objects are alive, and one module
// use, so that a finish while it lives keeps what the object uses until it is gone.
//
// Its virtual destructor is its only virtual operation; it never appears in a table that another
// compiler's code calls (the host interface comes first in the derived object and has no
// destructor slot).

#include "base/counted_ref.h"
#include "module/module_entry.h"

#include <cstdint>

namespace qel {

class ModuleObject
{
public:
    ModuleObject(const ModuleObject&) = delete;
    ModuleObject& operator=(const ModuleObject&) = delete;

protected:
    // Locks counter (when not null; an object made before the module started holds no lock).
    explicit ModuleObject(ModuleLockCounter* counter);
    // Unlocks the counter taken at construction.
    virtual ~ModuleObject();

    // Atomic, from any thread; each returns the new count. At 0 releaseReference deletes the
    // whole object through the virtual destructor; the caller must not touch it afterwards.
    int32_t addReference();
    int32_t releaseReference();

private:
    RefCount m_refs;
    ModuleLockCounter* m_lockCounter;
};

} // namespace qel
