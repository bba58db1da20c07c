/*
 * Implements two growable arrays, one of bytes and one of untyped pointers, on a shared growth
 * rule and a shared reallocation step. Each vector is three pointers into one block: begin, end of
 * the used part, and limit of the allocation. Operations that may need room call reserve first and
 * move the end only after it succeeds, which keeps the old contents on failure. Growth replaces
 * the block, so pointers into a vector don't survive it.
 */
#include "base/text/byte_vector.h"

#include <cstring>
#include <new>
#include <utility>

namespace qel {

namespace {

// The growth rule shared by both vectors, in entries of entrySize bytes.
bool growthCapacity(size_t n, bool exact, size_t entrySize, size_t smallCapacity, size_t* out)
{
    size_t capacity;
    // For n = 300 bytes, exact gives 300 and amortised growth 450. Small requests get a fixed
    // size: below 256 entries for bytes, below 32 for 8-byte pointers.
    if (exact)
        capacity = n;
    else if (n < 256 / entrySize)
        capacity = smallCapacity;
    else if (n > SIZE_MAX - n / 2)
        return false;
    else
        capacity = n + n / 2;
    // Keeps the block within half the address range, so that the difference of two pointers into
    // it still fits a signed value.
    if (capacity > SIZE_MAX / entrySize / 2)
        return false;
    *out = capacity;
    return true;
}

// Moves the entries of a vector's block into a new one of the capacity the growth rule gives
// for n; the block is left as it was when that fails.
template <typename Entry>
QelStatus regrow(Entry*& begin, Entry*& end, Entry*& limit, size_t n, bool exact,
                 size_t smallCapacity)
{
    size_t newCapacity;
    if (!growthCapacity(n, exact, sizeof(Entry), smallCapacity, &newCapacity))
        return QEL_E_OUT_OF_MEMORY;
    Entry* fresh = new (std::nothrow) Entry[newCapacity];
    if (fresh == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    size_t count = static_cast<size_t>(end - begin);
    // An empty vector may have a null begin, which must not reach memcpy.
    if (count != 0)
        std::memcpy(fresh, begin, count * sizeof(Entry));
    // The old block goes only now, after its entries have been copied.
    delete[] begin;
    begin = fresh;
    end = fresh + count;
    limit = fresh + newCapacity;
    return 0;
}

} // namespace

ByteVector& ByteVector::operator=(ByteVector&& other) noexcept
{
    // Without this test a self-assignment would move the contents into empty and free them.
    // Otherwise empty takes the old block and frees it, and other is left empty.
    if (this != &other) {
        ByteVector empty;
        swap(empty);
        swap(other);
    }
    return *this;
}

void ByteVector::swap(ByteVector& other)
{
    std::swap(m_begin, other.m_begin);
    std::swap(m_end, other.m_end);
    std::swap(m_limit, other.m_limit);
}

QelStatus ByteVector::reserve(size_t n, bool exact)
{
    if (capacity() >= n)
        return 0;
    return regrow(m_begin, m_end, m_limit, n, exact, 257);
}

QelStatus ByteVector::resize(size_t n)
{
    size_t count = size();
    if (n > count) {
        // Exact growth: a vector resized one byte at a time reallocates at each step.
        QelStatus status = reserve(n, true);
        if (status < 0)
            return status;
        std::memset(m_begin + count, 0, n - count);
    }
    // Shrinking only moves the end; the block and its capacity stay.
    m_end = m_begin + n;
    return 0;
}

QelStatus ByteVector::append(const void* bytes, size_t count)
{
    if (count == 0)
        return 0;
    size_t old = size();
    if (count > SIZE_MAX / 4 - old)
        return QEL_E_OUT_OF_MEMORY;
    const uint8_t* source = static_cast<const uint8_t*>(bytes);
    // The source may lie in this vector's own block, which reserve can free. Its offset is kept
    // and applied to the new block.
    bool aliased = m_begin != nullptr && source >= m_begin && source < m_limit;
    size_t offset = aliased ? static_cast<size_t>(source - m_begin) : 0;
    QelStatus status = reserve(old + count, false);
    if (status < 0)
        return status;
    if (aliased)
        source = m_begin + offset;
    std::memmove(m_begin + old, source, count);
    m_end = m_begin + old + count;
    return 0;
}

QelStatus ByteVector::assign(const void* bytes, size_t count)
{
    const uint8_t* source = static_cast<const uint8_t*>(bytes);
    // A source inside the block is shifted to the front without allocating; all count bytes must
    // lie in the block. The ranges may overlap, hence memmove.
    if (m_begin != nullptr && source >= m_begin && source < m_limit) {
        std::memmove(m_begin, source, count);
        m_end = m_begin + count;
        return 0;
    }
    QelStatus status = reserve(count, true);
    if (status < 0)
        return status;
    if (count != 0)
        std::memcpy(m_begin, source, count);
    m_end = m_begin + count;
    return 0;
}

PointerVector& PointerVector::operator=(PointerVector&& other) noexcept
{
    if (this != &other) {
        PointerVector empty;
        swap(empty);
        swap(other);
    }
    return *this;
}

void PointerVector::swap(PointerVector& other)
{
    std::swap(m_begin, other.m_begin);
    std::swap(m_end, other.m_end);
    std::swap(m_limit, other.m_limit);
}

QelStatus PointerVector::reserve(size_t n, bool exact)
{
    if (capacity() >= n)
        return 0;
    return regrow(m_begin, m_end, m_limit, n, exact, 33);
}

QelStatus PointerVector::resize(size_t n)
{
    size_t count = size();
    if (n > count) {
        QelStatus status = reserve(n, true);
        if (status < 0)
            return status;
        for (size_t i = count; i < n; ++i)
            m_begin[i] = nullptr;
    }
    m_end = m_begin + n;
    return 0;
}

QelStatus PointerVector::pushBack(void* entry)
{
    // From empty the capacity goes to 33, and the 34th entry raises it to 34 + 17 = 51.
    QelStatus status = reserve(size() + 1, false);
    if (status < 0)
        return status;
    *m_end++ = entry;
    return 0;
}

QelStatus PointerVector::insert(size_t index, void* entry)
{
    size_t count = size();
    // An index past the end appends.
    if (index > count)
        index = count;
    QelStatus status = reserve(count + 1, false);
    if (status < 0)
        return status;
    std::memmove(m_begin + index + 1, m_begin + index, (count - index) * sizeof(void*));
    m_begin[index] = entry;
    ++m_end;
    return 0;
}

void PointerVector::erase(size_t index)
{
    size_t count = size();
    if (index >= count)
        return;
    // Closes the gap: erasing index 1 of 4 moves two entries down. What the removed pointer refers
    // to is not freed.
    std::memmove(m_begin + index, m_begin + index + 1, (count - index - 1) * sizeof(void*));
    --m_end;
}

} // namespace qel
