/*
 * Checks the growth, editing and failure behaviour of the byte and pointer vectors. The array
 * delete operators are replaced for the whole program, so a vector that reads its old block after
 * moving to a new one yields overwritten bytes and a failed comparison. The tests pin exact
 * capacities, append a vector's own bytes to itself, and request impossible sizes to show that
 * content, size and address stay as they were.
 */
#include "base/text/byte_vector.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Freed arrays are overwritten first, so that reading one after its release shows in the data
// (through a volatile pointer: a plain store before free would be dropped as dead).
void operator delete[](void* block) noexcept
{
    static void* (*volatile fill)(void*, int, size_t) = std::memset;
    // The size has to be asked for while the block is still allocated. It also relies on array new
    // taking its memory from malloc, as free does.
    if (block != nullptr)
        fill(block, 0xDD, _msize(block));
    std::free(block);
}
void operator delete[](void* block, size_t) noexcept
{
    operator delete[](block);
}

namespace qel {
namespace {

TEST(ByteVector, GrowthRule)
{
    struct Row
    {
        const char* name;
        size_t request;
        bool exact;
        size_t capacity;
    };
    // Inexact requests below 256 all get 257, and from 256 on half is added: 256 + 128 = 384. An
    // exact request gets just what it asks for.
    const Row rows[] = {
        {"small", 10, false, 257},
        {"just below 256", 255, false, 257},
        {"256 grows by half", 256, false, 384},
        {"large", 1000, false, 1500},
        {"exact small", 10, true, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ByteVector v;
        ASSERT_EQ(v.reserve(row.request, row.exact), 0);
        EXPECT_EQ(v.capacity(), row.capacity);
        EXPECT_EQ(v.size(), 0u);
    }
}

TEST(ByteVector, AppendKeepsContentAndFailureChangesNothing)
{
    ByteVector v;
    ASSERT_EQ(v.append("abc", 3), 0);
    ASSERT_EQ(v.append(v.data(), v.size()), 0);
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(std::memcmp(v.data(), "abcabc", 6), 0);
    const uint8_t* before = v.data();
    EXPECT_EQ(v.reserve(size_t(1) << 60, true), QEL_E_OUT_OF_MEMORY);
    EXPECT_EQ(v.resize(size_t(1) << 60), QEL_E_OUT_OF_MEMORY);
    // Adding half to this request would wrap size_t to a smaller number, so the refusal has to
    // come before that sum is trusted.
    EXPECT_EQ(v.reserve(SIZE_MAX - 1), QEL_E_OUT_OF_MEMORY);
    EXPECT_EQ(v.data(), before);
    EXPECT_EQ(v.size(), 6u);
    EXPECT_EQ(std::memcmp(v.data(), "abcabc", 6), 0);
    ASSERT_EQ(v.resize(8), 0);
    EXPECT_EQ(v[7], 0);
}

TEST(ByteVector, AppendOfItsOwnBytesSurvivesTheMove)
{
    struct Row
    {
        const char* name;
        size_t size;
        size_t offset;
        size_t count;
    };
    const Row rows[] = {
        {"whole, into the small block", 200, 0, 200},
        {"tail, growing by half", 1000, 600, 400},
        {"last byte", 256, 255, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ByteVector v;
        std::string expected;
        for (size_t i = 0; i < row.size; ++i)
            expected.push_back(static_cast<char>('a' + i % 26));
        // The exact reserve leaves the vector full, so the next append has to reallocate while its
        // source lies in the old block.
        ASSERT_EQ(v.reserve(row.size, true), 0);
        ASSERT_EQ(v.append(expected.data(), expected.size()), 0);
        ASSERT_EQ(v.capacity(), row.size);
        ASSERT_EQ(v.append(v.data() + row.offset, row.count), 0);
        expected += expected.substr(row.offset, row.count);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data()), v.size()), expected);
    }
}

TEST(PointerVector, GrowthRuleAndEditing)
{
    PointerVector v;
    int a = 0, b = 0, c = 0;
    ASSERT_EQ(v.pushBack(&a), 0);
    EXPECT_EQ(v.capacity(), 33u);
    ASSERT_EQ(v.pushBack(&c), 0);
    ASSERT_EQ(v.insert(1, &b), 0);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], &a);
    EXPECT_EQ(v[1], &b);
    EXPECT_EQ(v[2], &c);
    v.erase(0);
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], &b);
    ASSERT_EQ(v.resize(40), 0);
    EXPECT_EQ(v.capacity(), 40u);
    EXPECT_EQ(v[39], nullptr);
    ASSERT_EQ(v.pushBack(&a), 0);
    // The forty elements fill the capacity, so the push asks for 41 and gets 41 + 20 = 61.
    EXPECT_EQ(v.capacity(), 61u);
    EXPECT_EQ(v.reserve(size_t(1) << 58, true), QEL_E_OUT_OF_MEMORY);
    EXPECT_EQ(v.size(), 41u);
    EXPECT_EQ(v[0], &b);
}

} // namespace
} // namespace qel
