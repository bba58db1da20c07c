#pragma once
// ByteVector and PointerVector: contiguous arrays from the general allocator. A failed
// allocation is QEL_E_OUT_OF_MEMORY and leaves the vector as it was.

#include "base/qel_status.h"

#include <cstddef>
#include <cstdint>

namespace qel {

class ByteVector
{
public:
    ByteVector() = default;
    ~ByteVector() { delete[] m_begin; }
    ByteVector(const ByteVector&) = delete;
    ByteVector& operator=(const ByteVector&) = delete;
    ByteVector(ByteVector&& other) noexcept { swap(other); }
    ByteVector& operator=(ByteVector&& other) noexcept;

    uint8_t* data() { return m_begin; }
    const uint8_t* data() const { return m_begin; }
    size_t size() const { return static_cast<size_t>(m_end - m_begin); }
    size_t capacity() const { return static_cast<size_t>(m_limit - m_begin); }
    bool empty() const { return m_end == m_begin; }
    uint8_t& operator[](size_t i) { return m_begin[i]; }
    uint8_t operator[](size_t i) const { return m_begin[i]; }

    // Capacity for n bytes; exact allocates n, otherwise 257 below 256 bytes, else n + n/2.
    [[nodiscard]] QelStatus reserve(size_t n, bool exact = false);
    // New bytes are zero.
    [[nodiscard]] QelStatus resize(size_t n);
    [[nodiscard]] QelStatus append(const void* bytes, size_t count);
    [[nodiscard]] QelStatus assign(const void* bytes, size_t count);
    void clear() { m_end = m_begin; }
    void swap(ByteVector& other);

private:
    uint8_t* m_begin = nullptr;
    uint8_t* m_end = nullptr;
    uint8_t* m_limit = nullptr;
};

class PointerVector
{
public:
    PointerVector() = default;
    ~PointerVector() { delete[] m_begin; }
    PointerVector(const PointerVector&) = delete;
    PointerVector& operator=(const PointerVector&) = delete;
    PointerVector(PointerVector&& other) noexcept { swap(other); }
    PointerVector& operator=(PointerVector&& other) noexcept;

    void** data() { return m_begin; }
    void* const* data() const { return m_begin; }
    size_t size() const { return static_cast<size_t>(m_end - m_begin); }
    size_t capacity() const { return static_cast<size_t>(m_limit - m_begin); }
    bool empty() const { return m_end == m_begin; }
    void*& operator[](size_t i) { return m_begin[i]; }
    void* operator[](size_t i) const { return m_begin[i]; }

    // Capacity for n entries; exact allocates n, otherwise 33 below 256 bytes, else n + n/2.
    [[nodiscard]] QelStatus reserve(size_t n, bool exact = false);
    // New entries are null.
    [[nodiscard]] QelStatus resize(size_t n);
    [[nodiscard]] QelStatus pushBack(void* entry);
    [[nodiscard]] QelStatus insert(size_t index, void* entry);
    // Removes the entry at index (no effect past the end).
    void erase(size_t index);
    void clear() { m_end = m_begin; }
    void swap(PointerVector& other);

private:
    void** m_begin = nullptr;
    void** m_end = nullptr;
    void** m_limit = nullptr;
};

} // namespace qel
