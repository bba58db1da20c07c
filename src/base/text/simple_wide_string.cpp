/*
 * Owns one NUL-terminated array of wide units and keeps its length and capacity in step with it.
 * The storing functions get their room through grow, the one place that allocates, and write the
 * terminator and m_length after it has succeeded. Views into the string's own array are accepted
 * as input, which is why assign and append compare the source pointer with m_data.
 */
#include "base/text/simple_wide_string.h"

#include <cstring>
#include <new>

namespace qel {

SimpleWideString::SimpleWideString(SimpleWideString&& other) noexcept
    : m_length(other.m_length), m_capacity(other.m_capacity), m_data(other.m_data)
{
    // The moved-from string gives up the pointer, or both destructors would free the same array.
    other.m_length = 0;
    other.m_capacity = 0;
    other.m_data = nullptr;
}

SimpleWideString& SimpleWideString::operator=(SimpleWideString&& other) noexcept
{
    // Self-assignment has to skip the body, since the delete would free the array about to be
    // taken over.
    if (this != &other) {
        delete[] m_data;
        m_length = other.m_length;
        m_capacity = other.m_capacity;
        m_data = other.m_data;
        other.m_length = 0;
        other.m_capacity = 0;
        other.m_data = nullptr;
    }
    return *this;
}

QelStatus SimpleWideString::grow(size_t capacity)
{
    if (capacity <= m_capacity)
        return 0;
    if (capacity > SIZE_MAX / sizeof(wchar_t) / 2)
        return QEL_E_OUT_OF_MEMORY;
    wchar_t* fresh = new (std::nothrow) wchar_t[capacity];
    if (fresh == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    // Units written through data() past the terminator are not carried over, so setLength must
    // take them in before the next growth.
    if (m_data != nullptr)
        std::memcpy(fresh, m_data, (m_length + 1) * sizeof(wchar_t));
    else
        fresh[0] = 0;
    delete[] m_data;
    m_data = fresh;
    m_capacity = capacity;
    return 0;
}

QelStatus SimpleWideString::setLength(int64_t n)
{
    if (n < 0) {
        size_t found = 0;
        while (found < m_capacity && m_data[found] != 0)
            ++found;
        if (found == m_capacity)
            return m_capacity == 0 ? 0 : QEL_E_INVALID_DATA;
        m_length = found;
        return 0;
    }
    size_t count = static_cast<size_t>(n);
    // Length n needs n + 1 units, so n equal to the capacity already grows: with capacity 8, n = 7
    // fits and n = 8 allocates 10.
    if (count >= m_capacity) {
        if (count > SIZE_MAX / 4)
            return QEL_E_OUT_OF_MEMORY;
        QelStatus status = grow(count + 2);
        if (status < 0)
            return status;
    }
    m_data[count] = 0;
    m_length = count;
    return 0;
}

QelStatus SimpleWideString::reserve(size_t n)
{
    if (n >= SIZE_MAX / 4)
        return QEL_E_OUT_OF_MEMORY;
    return grow(n + 1);
}

QelStatus SimpleWideString::assign(StringView text)
{
    size_t count = text.length();
    const wchar_t* source = text.data();
    if (m_data != nullptr && source >= m_data && source < m_data + m_capacity) {
        std::memmove(m_data, source, count * sizeof(wchar_t));
        m_data[count] = 0;
        m_length = count;
        return 0;
    }
    QelStatus status = reserve(count);
    if (status < 0)
        return status;
    std::memcpy(m_data, source, count * sizeof(wchar_t));
    m_data[count] = 0;
    m_length = count;
    return 0;
}

QelStatus SimpleWideString::append(StringView text)
{
    size_t count = text.length();
    if (count == 0)
        return 0;
    if (count > SIZE_MAX / 4 - m_length)
        return QEL_E_OUT_OF_MEMORY;
    const wchar_t* source = text.data();
    bool aliased = m_data != nullptr && source >= m_data && source < m_data + m_capacity;
    // grow frees the old array, so an aliased source is remembered as an offset and rebuilt from
    // the new m_data after reserve.
    size_t offset = aliased ? static_cast<size_t>(source - m_data) : 0;
    QelStatus status = reserve(m_length + count);
    if (status < 0)
        return status;
    if (aliased)
        source = m_data + offset;
    std::memmove(m_data + m_length, source, count * sizeof(wchar_t));
    m_length += count;
    m_data[m_length] = 0;
    return 0;
}

QelStatus SimpleWideString::appendUnit(wchar_t unit)
{
    return append(StringView(&unit, 1));
}

} // namespace qel
