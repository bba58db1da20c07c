#pragma once
// SimpleWideString: UTF-16 text in an exactly sized array from the general allocator, no inline
// area. Growth copies the text and its terminator and frees the old array; a failed allocation
// is QEL_E_OUT_OF_MEMORY and leaves the string as it was.

#include "base/qel_status.h"
#include "base/text/string_view.h"

#include <cstddef>
#include <cstdint>

namespace qel {

class SimpleWideString
{
public:
    SimpleWideString() = default;
    ~SimpleWideString() { delete[] m_data; }
    SimpleWideString(const SimpleWideString&) = delete;
    SimpleWideString& operator=(const SimpleWideString&) = delete;
    SimpleWideString(SimpleWideString&& other) noexcept;
    SimpleWideString& operator=(SimpleWideString&& other) noexcept;

    size_t length() const { return m_length; }
    // Units including room for the terminator.
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_length == 0; }
    const wchar_t* text() const { return m_data != nullptr ? m_data : L""; }
    // The array (null before the first allocation); writable up to capacity().
    wchar_t* data() { return m_data; }
    StringView view() const { return StringView(text(), static_cast<int64_t>(m_length)); }
    operator StringView() const { return view(); }

    // Length n with a NUL at n, growing to n + 2 units when needed; n = -1 takes the first NUL
    // inside the capacity (QEL_E_INVALID_DATA if there is none).
    [[nodiscard]] QelStatus setLength(int64_t n);
    // Room for n units plus a terminator.
    [[nodiscard]] QelStatus reserve(size_t n);
    [[nodiscard]] QelStatus assign(StringView text);
    [[nodiscard]] QelStatus append(StringView text);
    [[nodiscard]] QelStatus appendUnit(wchar_t unit);

private:
    // Exactly capacity units, old text and terminator copied.
    QelStatus grow(size_t capacity);

    size_t m_length = 0;
    size_t m_capacity = 0;
    wchar_t* m_data = nullptr;
};

} // namespace qel
