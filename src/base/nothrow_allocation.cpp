// The allocation functions behind every `new (std::nothrow)` of the module.
//
// The C++ runtime's own non-throwing forms call the throwing form and catch what it throws, so
// each failed allocation throws std::bad_alloc. Throwing needs memory as well: when the heap is
// exhausted the exception comes from the runtime's emergency reserve, whose lock is made on its
// first use and needs memory itself; when that fails, the lock's failure is thrown, which needs
// the reserve again, until the thread's stack overflows. And the first throw on a thread of the
// host makes the thread library keep a record of that thread (handles and memory) that the
// DLL's unload does not give back. Here a failure is a null and nothing is thrown.

#include <cstdlib>
#include <new>

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // Every successful allocation is a distinct block, the empty one too.
    return std::malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return std::malloc(size == 0 ? 1 : size);
}
