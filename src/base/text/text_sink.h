#pragma once
// TextSink: the output protocol of every routine that produces text. The owner of a buffer fills
// the four words; a producer appends k units by resizing to length + k and then storing the k
// units at data + old length. data and length are valid after every successful call.

#include "base/qel_status.h"
#include "base/text/string_view.h"

#include <cstddef>
#include <cstdint>

namespace qel {

struct TextSink;

enum : uint32_t
{
    kSinkKindFixed = 0,
    kSinkKindGrowable = 1,
};

struct TextSinkOps
{
    uintptr_t version; // 2
    // Holds exactly newLength units (prefix kept, the rest unspecified), NUL-terminated; updates
    // data and length. newLength -1: the length of the NUL-terminated text now in the buffer.
    QelStatus (*resize)(TextSink* sink, int64_t newLength, void* context);
    // Room for units plus a terminator; *data receives the buffer.
    QelStatus (*reserve)(wchar_t** data, int64_t units, void* context);
    // Takes over other's text without copying when it is of the same kind; QEL_E_NOT_SUPPORTED
    // otherwise (the caller then resizes and copies).
    QelStatus (*adopt)(TextSink* sink, const TextSinkOps* otherOps, void* otherContext,
                       TextSink* otherSink, void* context);
    // A capacity hint; *kind is kSinkKindGrowable or kSinkKindFixed.
    int64_t (*describe)(uint32_t* kind, void* context);
};

struct TextSink
{
    const TextSinkOps* ops = nullptr;
    void* context = nullptr;
    wchar_t* data = nullptr;
    int64_t length = 0;

    [[nodiscard]] QelStatus resize(int64_t newLength)
    {
        return ops->resize(this, newLength, context);
    }
};

// Producer helpers over any sink. The text may be a part of the sink's own text (it is read
// where the resize leaves it); text beyond the sink's length is not the sink's.
[[nodiscard]] QelStatus sinkAppend(TextSink& sink, const wchar_t* text, size_t count);
[[nodiscard]] QelStatus sinkAppend(TextSink& sink, StringView text);
[[nodiscard]] QelStatus sinkAppendUnit(TextSink& sink, wchar_t unit);
[[nodiscard]] QelStatus sinkAppendRepeated(TextSink& sink, wchar_t unit, size_t count);
// Replaces the sink's text.
[[nodiscard]] QelStatus sinkAssign(TextSink& sink, StringView text);
// Hands source's text to target: adopt when target accepts it, else resize and copy.
[[nodiscard]] QelStatus sinkTransfer(TextSink& target, TextSink& source);

// A sink over a caller's array of capacity units (terminator included). Resizing to capacity or
// more fails with QEL_E_INSUFFICIENT_BUFFER; the length is mirrored into *lengthOut if given.
class FixedTextSink : public TextSink
{
public:
    FixedTextSink(wchar_t* buffer, size_t capacity, size_t* lengthOut = nullptr);
    FixedTextSink(const FixedTextSink&) = delete;
    FixedTextSink& operator=(const FixedTextSink&) = delete;

    size_t capacity() const { return m_capacity; }
    StringView view() const { return StringView(data, length); }

private:
    static QelStatus resizeOp(TextSink* sink, int64_t newLength, void* context);
    static QelStatus reserveOp(wchar_t** data, int64_t units, void* context);
    static QelStatus adoptOp(TextSink* sink, const TextSinkOps* otherOps, void* otherContext,
                             TextSink* otherSink, void* context);
    static int64_t describeOp(uint32_t* kind, void* context);
    static const TextSinkOps kOps;

    wchar_t* m_buffer;
    size_t m_capacity;
    size_t* m_lengthOut;
};

} // namespace qel
