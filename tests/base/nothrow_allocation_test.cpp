// The module's non-throwing allocations: a failure is a null with nothing thrown on the way (a
// throw needs memory too, and the first one on a host's thread leaves the thread library's
// record of that thread behind after the DLL is unloaded).

#include "support/import_slot.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <new>

// This executable's import slot of the C runtime's malloc, which the allocation functions call
// through.
extern "C" void* __imp_malloc;

namespace qel {
namespace {

// A size nothing else in the process asks for.
constexpr size_t kRefusedSize = 123457;

using MallocFn = void* (*)(size_t);
MallocFn g_realMalloc = nullptr;
DWORD g_thread = 0;
int g_raised = 0;

void* refusingMalloc(size_t size)
{
    return size == kRefusedSize ? nullptr : g_realMalloc(size);
}

LONG CALLBACK countRaised(EXCEPTION_POINTERS*)
{
    if (GetCurrentThreadId() == g_thread)
        ++g_raised;
    return EXCEPTION_CONTINUE_SEARCH;
}

// While it lives, malloc refuses blocks of kRefusedSize and every exception raised on this
// thread is counted (a C++ throw is one too).
class RefusedBlocks
{
public:
    RefusedBlocks() : m_real(__imp_malloc)
    {
        g_realMalloc = reinterpret_cast<MallocFn>(m_real);
        g_thread = GetCurrentThreadId();
        g_raised = 0;
        m_handler = AddVectoredExceptionHandler(1, &countRaised);
        test::setImportSlot(__imp_malloc, reinterpret_cast<void*>(&refusingMalloc));
    }
    ~RefusedBlocks()
    {
        test::setImportSlot(__imp_malloc, m_real);
        RemoveVectoredExceptionHandler(m_handler);
    }
    RefusedBlocks(const RefusedBlocks&) = delete;
    RefusedBlocks& operator=(const RefusedBlocks&) = delete;

    int raised() const { return g_raised; }

private:
    void* m_real;
    void* m_handler = nullptr;
};

struct Block
{
    char bytes[kRefusedSize];
};

TEST(NoThrowAllocation, AFailedAllocationIsANullAndRaisesNothing)
{
    struct Case
    {
        const char* name;
        std::function<void*()> allocate;
    };
    const Case cases[] = {
        {"an object", [] { return static_cast<void*>(new (std::nothrow) Block); }},
        {"an array", [] { return static_cast<void*>(new (std::nothrow) char[kRefusedSize]); }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        void* block = nullptr;
        int raised = 0;
        {
            RefusedBlocks refused;
            block = row.allocate();
            raised = refused.raised();
        }
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(raised, 0) << "the failure was thrown and caught inside the allocation";
        ::operator delete(block);
    }
}

TEST(NoThrowAllocation, EmptyArraysAreDistinctBlocks)
{
    char* first = new (std::nothrow) char[0];
    char* second = new (std::nothrow) char[0];
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    delete[] first;
    delete[] second;
}

} // namespace
} // namespace qel
