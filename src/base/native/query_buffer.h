#pragma once
// The one grow-and-retry loop of the module's queries, and the scratch buffer they grow.
//
// A query that answers "too small, this much is needed" is asked again with that much room, at
// most kQueryAttempts times in all: what it needs may grow between two calls (a key renamed, a
// value rewritten, the current directory changed), but not for ever. Every site that offers a
// system call a buffer and grows it on its answer goes through growAndRetry (or queryNative,
// its form for native calls); byte buffers are a QueryBuffer, text is sized in its own string.

#include "base/qel_status.h"
#include "nt/nt_base.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace qel {

constexpr int kQueryAttempts = 8;

// attempt(size, &needed) tries with room for size (bytes or units, as the caller counts) and
// gives QEL_E_INSUFFICIENT_BUFFER with needed set when that was too little; anything else ends
// the loop and is what it returns. A needed no larger than what was offered (an answer that
// does not say) doubles the room. QEL_E_INSUFFICIENT_BUFFER when the last attempt was still
// short.
template <typename Attempt>
[[nodiscard]] QelStatus growAndRetry(size_t firstSize, Attempt&& attempt)
{
    size_t size = firstSize;
    for (int i = 0; i < kQueryAttempts; ++i) {
        size_t needed = 0;
        QelStatus status = attempt(size, &needed);
        if (status != QEL_E_INSUFFICIENT_BUFFER)
            return status;
        size = needed > size ? needed : (size != 0 ? size * 2 : 1);
    }
    return QEL_E_INSUFFICIENT_BUFFER;
}

// Scratch space for one query's answer: the room a derived InlineQueryBuffer has in place,
// then a heap block of the size asked for, freed with the buffer. Growing keeps nothing of what
// was in it. A plain QueryBuffer has no room in place: its first query is offered none.
class QueryBuffer
{
public:
    QueryBuffer() = default;
    QueryBuffer(const QueryBuffer&) = delete;
    QueryBuffer& operator=(const QueryBuffer&) = delete;

    void* data() const { return m_data; }
    size_t size() const { return m_size; }
    template <typename T> const T* as() const { return static_cast<const T*>(m_data); }

    // Room for at least size bytes (8-aligned). QEL_E_OUT_OF_MEMORY leaves the buffer as it was.
    [[nodiscard]] QelStatus reserve(size_t size)
    {
        if (size <= m_size)
            return 0;
        std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[size]);
        if (!block)
            return QEL_E_OUT_OF_MEMORY;
        m_heap = std::move(block);
        m_data = m_heap.get();
        m_size = size;
        return 0;
    }

protected:
    QueryBuffer(void* inPlace, size_t size) : m_data(inPlace), m_size(size) {}

private:
    void* m_data = nullptr;
    size_t m_size = 0;
    std::unique_ptr<unsigned char[]> m_heap;
};

template <size_t InPlaceBytes> class InlineQueryBuffer : public QueryBuffer
{
public:
    InlineQueryBuffer() : QueryBuffer(m_inPlace, InPlaceBytes) {}

private:
    alignas(8) unsigned char m_inPlace[InPlaceBytes];
};

// Whether a native status says the buffer was too small for the answer.
inline bool isBufferShortage(nt::NtStatus status)
{
    return status == nt::kStatusBufferOverflow || status == nt::kStatusBufferTooSmall ||
           status == nt::kStatusInfoLengthMismatch;
}

// A native query into buffer: query(data, size, &reported) gives an nt::NtStatus and, when the
// buffer was too small, the size it needs in reported; the buffer grows to that and the query
// is asked again. The final status, mapped; the answer is in buffer when it succeeded.
template <typename Query> [[nodiscard]] QelStatus queryNative(QueryBuffer& buffer, Query&& query)
{
    return growAndRetry(buffer.size(), [&](size_t size, size_t* needed) -> QelStatus {
        QelStatus status = buffer.reserve(size);
        if (status < 0)
            return status;
        ULONG reported = 0;
        nt::NtStatus ntStatus = query(buffer.data(), static_cast<ULONG>(buffer.size()), &reported);
        if (isBufferShortage(ntStatus)) {
            *needed = reported;
            return QEL_E_INSUFFICIENT_BUFFER;
        }
        return statusFromNtStatus(ntStatus);
    });
}

} // namespace qel
