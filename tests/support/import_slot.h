#pragma once
// Stand-ins for native functions: the library's code calls ntdll through this executable's import
// slots, so a test that points a slot at its own function reroutes the library's calls too.

#include <windows.h>

namespace qel::test {

// Writes value into an import slot, which the loader leaves read-only, and restores the
// slot's protection. A stand-in saves the slot's old value first and writes it back when done.
inline void setImportSlot(void*& slot, void* value)
{
    DWORD old;
    VirtualProtect(&slot, sizeof(void*), PAGE_READWRITE, &old);
    slot = value;
    VirtualProtect(&slot, sizeof(void*), old, &old);
}

// Points an import slot at a stand-in for as long as it lives; saved() is what the slot held.
class ScopedImportSlot
{
public:
    ScopedImportSlot(void*& slot, void* standIn) : m_slot(slot), m_saved(slot)
    {
        setImportSlot(slot, standIn);
    }
    ~ScopedImportSlot() { setImportSlot(m_slot, m_saved); }
    ScopedImportSlot(const ScopedImportSlot&) = delete;
    ScopedImportSlot& operator=(const ScopedImportSlot&) = delete;

    void* saved() const { return m_saved; }

private:
    void*& m_slot;
    void* m_saved;
};

} // namespace qel::test
