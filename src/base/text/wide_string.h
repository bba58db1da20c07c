#pragma once
// WideString: UTF-16 text with an inline area for short texts and heap storage on the process
// heap beyond it (grown in place first). Every operation that stores text leaves it terminated;
// a failed allocation is QEL_E_OUT_OF_MEMORY and leaves the string exactly as it was.
// WideStringLarge has a 1024-unit inline area and grows exactly beyond it.

#include "base/qel_status.h"
#include "base/text/string_view.h"
#include "base/text/text_sink.h"
#include "nt/nt_rtl.h"
#include "nt/nt_teb.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qel {

namespace text_detail {
// A writable one-unit buffer holding NUL: the data of a sink over a string with no storage.
wchar_t* emptyBuffer();
} // namespace text_detail

// Formats into target, replacing its text: a 512-unit stack attempt, then heap attempts of 4096,
// 8192, ... units while the result does not fit. Each attempt reads a fresh copy of args.
[[nodiscard]] QelStatus formatReplacingV(TextSink& target, const wchar_t* format, va_list args);

template <size_t kInlineUnits, bool kExactBeyondInline = false> class BasicWideString
{
public:
    static constexpr size_t kInlineCapacity = kInlineUnits;

    BasicWideString() = default;
    ~BasicWideString() { release(); }
    BasicWideString(const BasicWideString&) = delete;
    BasicWideString& operator=(const BasicWideString&) = delete;
    BasicWideString(BasicWideString&& other) noexcept { swap(other); }
    BasicWideString& operator=(BasicWideString&& other) noexcept
    {
        if (this != &other) {
            release();
            swap(other);
        }
        return *this;
    }

    size_t length() const
    {
        return m_end == m_begin ? 0 : static_cast<size_t>(m_end - m_begin) - 1;
    }
    bool empty() const { return m_end == m_begin; }
    // Never null; the empty text when nothing is stored.
    const wchar_t* text() const { return m_end == m_begin ? L"" : m_begin; }
    // Units including room for the terminator.
    size_t capacity() const { return static_cast<size_t>(m_limit - m_begin); }
    // The storage (null when there is none); writable up to capacity().
    wchar_t* data() { return m_begin; }
    bool usesInlineArea() const { return m_inlineUsed != 0; }
    StringView view() const { return StringView(text(), static_cast<int64_t>(length())); }
    operator StringView() const { return view(); }
    wchar_t operator[](size_t index) const { return m_begin[index]; }

    // Capacity for n units (terminator included). Not exact: inline size, 129 below 256 bytes,
    // else n + n/2.
    [[nodiscard]] QelStatus reserve(size_t n, bool exact = false);
    // Keeps the first n units (kToNul: up to the first NUL within the capacity, else
    // QEL_E_INVALID_DATA); units beyond the old length are unspecified. Exact growth.
    [[nodiscard]] QelStatus setLength(int64_t n);
    [[nodiscard]] QelStatus assign(const wchar_t* first, const wchar_t* last);
    [[nodiscard]] QelStatus assign(StringView text) { return assign(text.begin(), text.end()); }
    [[nodiscard]] QelStatus append(const wchar_t* first, const wchar_t* last);
    [[nodiscard]] QelStatus append(StringView text) { return append(text.begin(), text.end()); }
    [[nodiscard]] QelStatus appendUnit(wchar_t unit) { return append(&unit, &unit + 1); }
    [[nodiscard]] QelStatus appendBackslash() { return appendUnit(L'\\'); }
    // Inserts before position, a pointer into the text or its end.
    [[nodiscard]] QelStatus insert(const wchar_t* position, const wchar_t* first,
                                   const wchar_t* last);
    [[nodiscard]] QelStatus insert(size_t index, StringView text);
    // Removes count units at position, both clamped to the length; count -1 cuts at position.
    [[nodiscard]] QelStatus erase(size_t position, int64_t count);
    // Copies the clamped range into out; out may be this string.
    [[nodiscard]] QelStatus substring(BasicWideString& out, size_t position, int64_t count) const;
    // Index of the first occurrence at or after from; -1 when absent, the string is empty, count
    // exceeds the length or from is past the end. An empty search text gives from.
    int64_t find(const wchar_t* what, int64_t count, size_t from = 0) const;
    int64_t find(StringView what, size_t from = 0) const
    {
        return find(what.data(), static_cast<int64_t>(what.length()), from);
    }
    // Replaces every occurrence left to right. QEL_I_OBJECT_NOT_FOUND when there is none and
    // QEL_E_INVALID_ARGUMENT for an empty search text; the string is then unchanged.
    [[nodiscard]] QelStatus replaceAll(const wchar_t* what, int64_t count,
                                       const wchar_t* replacement, int64_t replacementCount);
    [[nodiscard]] QelStatus replaceAll(StringView what, StringView replacement)
    {
        return replaceAll(what.data(), static_cast<int64_t>(what.length()), replacement.data(),
                          static_cast<int64_t>(replacement.length()));
    }
    // Remove leading (trailing) units that occur in set.
    [[nodiscard]] QelStatus trimLeft(StringView set);
    [[nodiscard]] QelStatus trimRight(StringView set);
    // Exchanges contents; either may hold its text inline.
    void swap(BasicWideString& other);
    // Byte-wise order of the UTF-16LE texts; on a tie the shorter is less.
    bool lessOrdinal(StringView other) const;
    bool equalsOrdinal(StringView other) const;

    // A sink that writes into this string (exact growth; adopt swaps with another sink of the
    // same string type). Valid while the string lives and is changed only through the sink.
    TextSink sink()
    {
        return TextSink{&kSinkOps, this, mutableText(), static_cast<int64_t>(length())};
    }

    // Formats (see formatV) and replaces the text; on failure the string is unchanged.
    [[nodiscard]] QelStatus format(const wchar_t* formatText, ...)
    {
        va_list args;
        va_start(args, formatText);
        TextSink target = sink();
        QelStatus status = formatReplacingV(target, formatText, args);
        va_end(args);
        return status;
    }

private:
    static HANDLE heap() { return nt::processHeap(); }
    bool onHeap() const { return m_begin != nullptr && m_inlineUsed == 0; }
    wchar_t* mutableText() { return m_end == m_begin ? text_detail::emptyBuffer() : m_begin; }
    bool holds(const wchar_t* p) const { return m_begin != nullptr && p >= m_begin && p < m_limit; }
    void release()
    {
        if (onHeap())
            nt::RtlFreeHeap(heap(), 0, m_begin);
        m_begin = m_end = m_limit = nullptr;
        m_inlineUsed = 0;
    }
    void storeLength(size_t n)
    {
        if (n == 0) {
            if (m_begin != nullptr)
                m_begin[0] = 0;
            m_end = m_begin;
            return;
        }
        m_begin[n] = 0;
        m_end = m_begin + n + 1;
    }

    static QelStatus sinkResize(TextSink* sink, int64_t newLength, void* context)
    {
        auto* self = static_cast<BasicWideString*>(context);
        QelStatus status = self->setLength(newLength);
        if (status < 0)
            return status;
        sink->data = self->mutableText();
        sink->length = static_cast<int64_t>(self->length());
        return 0;
    }
    static QelStatus sinkReserve(wchar_t** data, int64_t units, void* context)
    {
        auto* self = static_cast<BasicWideString*>(context);
        if (units < 0)
            return QEL_E_INVALID_ARGUMENT;
        QelStatus status = self->reserve(static_cast<size_t>(units) + 1, true);
        if (status < 0)
            return status;
        *data = self->m_begin;
        return 0;
    }
    static QelStatus sinkAdopt(TextSink* sink, const TextSinkOps* otherOps, void* otherContext,
                               TextSink* otherSink, void* context)
    {
        if (otherOps != &kSinkOps)
            return QEL_E_NOT_SUPPORTED;
        auto* self = static_cast<BasicWideString*>(context);
        auto* other = static_cast<BasicWideString*>(otherContext);
        self->swap(*other);
        sink->data = self->mutableText();
        sink->length = static_cast<int64_t>(self->length());
        if (otherSink != nullptr) {
            otherSink->data = other->mutableText();
            otherSink->length = static_cast<int64_t>(other->length());
        }
        return 0;
    }
    static int64_t sinkDescribe(uint32_t* kind, void* context)
    {
        auto* self = static_cast<BasicWideString*>(context);
        *kind = kSinkKindGrowable;
        size_t n = self->length();
        return static_cast<int64_t>(n > kInlineUnits ? n : kInlineUnits);
    }
    static inline const TextSinkOps kSinkOps = {2, &sinkResize, &sinkReserve, &sinkAdopt,
                                                &sinkDescribe};

    wchar_t m_inline[kInlineUnits];
    uint8_t m_inlineUsed = 0;
    wchar_t* m_begin = nullptr;
    wchar_t* m_end = nullptr;
    wchar_t* m_limit = nullptr;
};

using WideString = BasicWideString<16>;
using WideStringLarge = BasicWideString<1024, true>;

template <size_t N, bool E> QelStatus BasicWideString<N, E>::reserve(size_t n, bool exact)
{
    if (capacity() >= n)
        return 0;
    if (onHeap() && n <= 0x7FFFFFFFu) {
        if (nt::RtlReAllocateHeap(heap(), nt::kHeapReallocInPlaceOnly, m_begin,
                                  n * sizeof(wchar_t)) != nullptr) {
            m_limit = m_begin + n;
            return 0;
        }
    }
    size_t newCapacity;
    if (n <= N) {
        newCapacity = N;
    } else if (exact || E) {
        newCapacity = n;
    } else if (n * sizeof(wchar_t) < 256) {
        newCapacity = 129;
    } else {
        if (n > SIZE_MAX - n / 2)
            return QEL_E_OUT_OF_MEMORY;
        newCapacity = n + n / 2;
    }
    if (newCapacity > SIZE_MAX / sizeof(wchar_t))
        return QEL_E_OUT_OF_MEMORY;
    wchar_t* storage;
    bool inlineStorage = m_inlineUsed == 0 && newCapacity <= N;
    if (inlineStorage) {
        storage = m_inline;
    } else {
        storage =
            static_cast<wchar_t*>(nt::RtlAllocateHeap(heap(), 0, newCapacity * sizeof(wchar_t)));
        if (storage == nullptr)
            return QEL_E_OUT_OF_MEMORY;
    }
    size_t stored = static_cast<size_t>(m_end - m_begin);
    if (stored != 0)
        std::memcpy(storage, m_begin, stored * sizeof(wchar_t));
    if (onHeap())
        nt::RtlFreeHeap(heap(), 0, m_begin);
    m_inlineUsed = inlineStorage ? 1 : 0;
    m_begin = storage;
    m_end = storage + stored;
    m_limit = storage + newCapacity;
    return 0;
}

template <size_t N, bool E> QelStatus BasicWideString<N, E>::setLength(int64_t n)
{
    if (n < 0) {
        size_t cap = capacity();
        size_t found = 0;
        while (found < cap && m_begin[found] != 0)
            ++found;
        if (cap != 0 && found == cap)
            return QEL_E_INVALID_DATA;
        storeLength(found);
        return 0;
    }
    size_t count = static_cast<size_t>(n);
    if (count != 0) {
        if (count == SIZE_MAX)
            return QEL_E_OUT_OF_MEMORY;
        QelStatus status = reserve(count + 1, true);
        if (status < 0)
            return status;
    }
    storeLength(count);
    return 0;
}

template <size_t N, bool E>
QelStatus BasicWideString<N, E>::assign(const wchar_t* first, const wchar_t* last)
{
    size_t count = first == nullptr ? 0 : static_cast<size_t>(last - first);
    if (count == 0) {
        storeLength(0);
        return 0;
    }
    if (holds(first)) {
        std::memmove(m_begin, first, count * sizeof(wchar_t));
        storeLength(count);
        return 0;
    }
    QelStatus status = reserve(count + 1, true);
    if (status < 0)
        return status;
    std::memcpy(m_begin, first, count * sizeof(wchar_t));
    storeLength(count);
    return 0;
}

template <size_t N, bool E>
QelStatus BasicWideString<N, E>::append(const wchar_t* first, const wchar_t* last)
{
    size_t count = first == nullptr ? 0 : static_cast<size_t>(last - first);
    if (count == 0)
        return 0;
    size_t oldLength = length();
    if (count > SIZE_MAX / 4 - oldLength)
        return QEL_E_OUT_OF_MEMORY;
    // The source may lie in this string's own storage, which reserve can move.
    bool aliased = holds(first);
    size_t offset = aliased ? static_cast<size_t>(first - m_begin) : 0;
    QelStatus status = reserve(oldLength + count + 1, false);
    if (status < 0)
        return status;
    const wchar_t* source = aliased ? m_begin + offset : first;
    std::memmove(m_begin + oldLength, source, count * sizeof(wchar_t));
    storeLength(oldLength + count);
    return 0;
}

template <size_t N, bool E>
QelStatus BasicWideString<N, E>::insert(const wchar_t* position, const wchar_t* first,
                                        const wchar_t* last)
{
    size_t index = position == nullptr || m_begin == nullptr
                       ? length()
                       : static_cast<size_t>(position - m_begin);
    if (index > length())
        index = length();
    return insert(index, StringView(first, first == nullptr ? 0 : last - first));
}

template <size_t N, bool E> QelStatus BasicWideString<N, E>::insert(size_t index, StringView what)
{
    size_t count = what.length();
    if (count == 0)
        return 0;
    size_t oldLength = length();
    if (index > oldLength)
        index = oldLength;
    if (holds(what.data())) {
        BasicWideString copy;
        QelStatus status = copy.assign(what);
        if (status < 0)
            return status;
        return insert(index, copy.view());
    }
    if (count > SIZE_MAX / 4 - oldLength)
        return QEL_E_OUT_OF_MEMORY;
    QelStatus status = reserve(oldLength + count + 1, false);
    if (status < 0)
        return status;
    std::memmove(m_begin + index + count, m_begin + index, (oldLength - index) * sizeof(wchar_t));
    std::memcpy(m_begin + index, what.data(), count * sizeof(wchar_t));
    storeLength(oldLength + count);
    return 0;
}

template <size_t N, bool E> QelStatus BasicWideString<N, E>::erase(size_t position, int64_t count)
{
    size_t oldLength = length();
    if (position >= oldLength)
        return 0;
    size_t remove = oldLength - position;
    if (count >= 0 && static_cast<uint64_t>(count) < remove)
        remove = static_cast<size_t>(count);
    if (remove == 0)
        return 0;
    std::memmove(m_begin + position, m_begin + position + remove,
                 (oldLength - position - remove) * sizeof(wchar_t));
    storeLength(oldLength - remove);
    return 0;
}

template <size_t N, bool E>
QelStatus BasicWideString<N, E>::substring(BasicWideString& out, size_t position,
                                           int64_t count) const
{
    size_t total = length();
    if (position > total)
        position = total;
    size_t take = total - position;
    if (count >= 0 && static_cast<uint64_t>(count) < take)
        take = static_cast<size_t>(count);
    if (&out == this) {
        out.storeLength(position + take);
        return out.erase(0, static_cast<int64_t>(position));
    }
    return out.assign(m_begin + position, m_begin + position + take);
}

template <size_t N, bool E>
int64_t BasicWideString<N, E>::find(const wchar_t* what, int64_t count, size_t from) const
{
    size_t total = length();
    if (total == 0 || from > total)
        return -1;
    size_t n = what == nullptr ? 0 : count < 0 ? std::wcslen(what) : static_cast<size_t>(count);
    if (n == 0)
        return static_cast<int64_t>(from);
    if (n > total)
        return -1;
    for (size_t i = from; i + n <= total; ++i) {
        if (m_begin[i] == what[0] && std::memcmp(m_begin + i, what, n * sizeof(wchar_t)) == 0)
            return static_cast<int64_t>(i);
    }
    return -1;
}

template <size_t N, bool E>
QelStatus BasicWideString<N, E>::replaceAll(const wchar_t* what, int64_t count,
                                            const wchar_t* replacement, int64_t replacementCount)
{
    size_t n = what == nullptr ? 0 : count < 0 ? std::wcslen(what) : static_cast<size_t>(count);
    size_t r = replacement == nullptr ? 0
               : replacementCount < 0 ? std::wcslen(replacement)
                                      : static_cast<size_t>(replacementCount);
    // An empty search text would match again after each replacement without end.
    if (n == 0)
        return QEL_E_INVALID_ARGUMENT;
    size_t total = length();
    size_t hits = 0;
    for (int64_t at = find(what, static_cast<int64_t>(n), 0); at >= 0;
         at = find(what, static_cast<int64_t>(n), static_cast<size_t>(at) + n))
        ++hits;
    if (hits == 0)
        return QEL_I_OBJECT_NOT_FOUND;
    if (r > n && hits > (SIZE_MAX / 4 - total) / (r - n))
        return QEL_E_OUT_OF_MEMORY;
    size_t resultLength = total - hits * n + hits * r;
    BasicWideString result;
    if (resultLength != 0) {
        QelStatus status = result.reserve(resultLength + 1, true);
        if (status < 0)
            return status;
    }
    size_t written = 0;
    size_t from = 0;
    for (int64_t at = find(what, static_cast<int64_t>(n), 0); at >= 0;
         at = find(what, static_cast<int64_t>(n), from)) {
        size_t hit = static_cast<size_t>(at);
        std::memcpy(result.m_begin + written, m_begin + from, (hit - from) * sizeof(wchar_t));
        written += hit - from;
        if (r != 0)
            std::memcpy(result.m_begin + written, replacement, r * sizeof(wchar_t));
        written += r;
        from = hit + n;
    }
    if (total > from)
        std::memcpy(result.m_begin + written, m_begin + from, (total - from) * sizeof(wchar_t));
    result.storeLength(resultLength);
    swap(result);
    return 0;
}

template <size_t N, bool E> QelStatus BasicWideString<N, E>::trimLeft(StringView set)
{
    size_t total = length();
    size_t k = 0;
    while (k < total && std::wmemchr(set.data(), m_begin[k], set.length()) != nullptr)
        ++k;
    return erase(0, static_cast<int64_t>(k));
}

template <size_t N, bool E> QelStatus BasicWideString<N, E>::trimRight(StringView set)
{
    size_t total = length();
    size_t keep = total;
    while (keep > 0 && std::wmemchr(set.data(), m_begin[keep - 1], set.length()) != nullptr)
        --keep;
    if (keep != total)
        storeLength(keep);
    return 0;
}

template <size_t N, bool E> void BasicWideString<N, E>::swap(BasicWideString& other)
{
    if (this == &other)
        return;
    wchar_t saved[N];
    std::memcpy(saved, m_inline, sizeof(m_inline));
    std::memcpy(m_inline, other.m_inline, sizeof(m_inline));
    std::memcpy(other.m_inline, saved, sizeof(m_inline));
    auto rebase = [](wchar_t*& p, wchar_t* fromArea, wchar_t* toArea, bool inlineText) {
        if (inlineText && p != nullptr)
            p = toArea + (p - fromArea);
    };
    wchar_t* begin = m_begin;
    wchar_t* end = m_end;
    wchar_t* limit = m_limit;
    uint8_t used = m_inlineUsed;
    m_begin = other.m_begin;
    m_end = other.m_end;
    m_limit = other.m_limit;
    m_inlineUsed = other.m_inlineUsed;
    other.m_begin = begin;
    other.m_end = end;
    other.m_limit = limit;
    other.m_inlineUsed = used;
    rebase(m_begin, other.m_inline, m_inline, m_inlineUsed != 0);
    rebase(m_end, other.m_inline, m_inline, m_inlineUsed != 0);
    rebase(m_limit, other.m_inline, m_inline, m_inlineUsed != 0);
    rebase(other.m_begin, m_inline, other.m_inline, other.m_inlineUsed != 0);
    rebase(other.m_end, m_inline, other.m_inline, other.m_inlineUsed != 0);
    rebase(other.m_limit, m_inline, other.m_inline, other.m_inlineUsed != 0);
}

template <size_t N, bool E> bool BasicWideString<N, E>::lessOrdinal(StringView other) const
{
    size_t a = length();
    size_t b = other.length();
    int order = std::memcmp(text(), other.data(), (a < b ? a : b) * sizeof(wchar_t));
    if (order != 0)
        return order < 0;
    return a < b;
}

template <size_t N, bool E> bool BasicWideString<N, E>::equalsOrdinal(StringView other) const
{
    size_t a = length();
    return a == other.length() && std::memcmp(text(), other.data(), a * sizeof(wchar_t)) == 0;
}

} // namespace qel
