/*
 * Edits text held behind a TextSink, a buffer reached through a table of function pointers, and
 * implements that table for an array of fixed size. The append functions resize the sink and then
 * write through sink.data, read again after the resize because the buffer may have moved.
 * sinkTransfer first offers the source to the target's adopt and otherwise copies. FixedTextSink
 * never allocates and answers a length that does not fit with QEL_E_INSUFFICIENT_BUFFER.
 */
#include "base/text/text_sink.h"

#include <cstring>

namespace qel {

namespace {

// A length past INT64_MAX would reach resize as a negative length, which means "measure".
bool fits(const TextSink& sink, size_t count)
{
    return count <= static_cast<uint64_t>(INT64_MAX - sink.length);
}

// Where text begins inside the sink's text (its terminator included): a resize may move the
// buffer, and the text is then found at the same offset in the new one.
bool offsetInSink(const TextSink& sink, const wchar_t* text, size_t* offset)
{
    if (sink.data == nullptr || sink.length < 0)
        return false;
    // The addresses are compared as integers, because text may belong to an unrelated array, where
    // ordering pointers is unspecified. With text two units in, the difference is 4 bytes and the
    // offset 2.
    auto first = reinterpret_cast<uintptr_t>(sink.data);
    auto at = reinterpret_cast<uintptr_t>(text);
    if (at < first || at > first + static_cast<uint64_t>(sink.length) * sizeof(wchar_t))
        return false;
    *offset = (at - first) / sizeof(wchar_t);
    return true;
}

} // namespace

QelStatus sinkAppend(TextSink& sink, const wchar_t* text, size_t count)
{
    if (count == 0)
        return 0;
    if (!fits(sink, count))
        return QEL_E_OUT_OF_MEMORY;
    int64_t oldLength = sink.length;
    size_t offset = 0;
    // The offset has to be taken before the resize, which changes sink.length and may invalidate
    // text.
    bool own = offsetInSink(sink, text, &offset);
    QelStatus status = sink.resize(oldLength + static_cast<int64_t>(count));
    if (status < 0)
        return status;
    std::memmove(sink.data + oldLength, own ? sink.data + offset : text, count * sizeof(wchar_t));
    return 0;
}

QelStatus sinkAppend(TextSink& sink, StringView text)
{
    return sinkAppend(sink, text.data(), text.length());
}

QelStatus sinkAppendUnit(TextSink& sink, wchar_t unit)
{
    int64_t oldLength = sink.length;
    QelStatus status = sink.resize(oldLength + 1);
    if (status < 0)
        return status;
    sink.data[oldLength] = unit;
    return 0;
}

QelStatus sinkAppendRepeated(TextSink& sink, wchar_t unit, size_t count)
{
    if (count == 0)
        return 0;
    if (!fits(sink, count))
        return QEL_E_OUT_OF_MEMORY;
    int64_t oldLength = sink.length;
    QelStatus status = sink.resize(oldLength + static_cast<int64_t>(count));
    if (status < 0)
        return status;
    for (size_t i = 0; i < count; ++i)
        sink.data[oldLength + static_cast<int64_t>(i)] = unit;
    return 0;
}

QelStatus sinkAssign(TextSink& sink, StringView text)
{
    size_t count = text.length();
    if (count > static_cast<uint64_t>(INT64_MAX))
        return QEL_E_OUT_OF_MEMORY;
    size_t offset = 0;
    if (offsetInSink(sink, text.data(), &offset)) {
        // A part of the sink's own text. Shrinking may drop what lies past the new length, so
        // the part moves to the front first; growing keeps the old text, so it moves after.
        size_t inside = static_cast<size_t>(sink.length) - offset;
        // Clips the move to what the sink's text holds from offset on: in a text of 6, offset 2
        // leaves 4 units, and a count of 3 moves 3.
        if (inside > count)
            inside = count;
        if (count <= static_cast<size_t>(sink.length)) {
            std::memmove(sink.data, sink.data + offset, inside * sizeof(wchar_t));
            return sink.resize(static_cast<int64_t>(count));
        }
        QelStatus status = sink.resize(static_cast<int64_t>(count));
        if (status < 0)
            return status;
        std::memmove(sink.data, sink.data + offset, inside * sizeof(wchar_t));
        return 0;
    }
    QelStatus status = sink.resize(static_cast<int64_t>(count));
    if (status < 0)
        return status;
    if (count != 0)
        std::memmove(sink.data, text.data(), count * sizeof(wchar_t));
    return 0;
}

QelStatus sinkTransfer(TextSink& target, TextSink& source)
{
    if (target.ops->version > 1 && target.ops->adopt != nullptr) {
        QelStatus status =
            target.ops->adopt(&target, source.ops, source.context, &source, target.context);
        // QEL_E_NOT_SUPPORTED alone leads on to the copy; another failure is returned, as success
        // is.
        if (status != QEL_E_NOT_SUPPORTED)
            return status;
    }
    return sinkAssign(target, StringView(source.data, source.length));
}

// Version 2 announces adopt and describe, which sinkTransfer and narrowToWide call only after
// testing for version > 1.
const TextSinkOps FixedTextSink::kOps = {2, &FixedTextSink::resizeOp, &FixedTextSink::reserveOp,
                                         &FixedTextSink::adoptOp, &FixedTextSink::describeOp};

FixedTextSink::FixedTextSink(wchar_t* buffer, size_t capacity, size_t* lengthOut)
    : m_buffer(buffer), m_capacity(capacity), m_lengthOut(lengthOut)
{
    ops = &kOps;
    // The operations find this object through context, so it has to stay at its address while the
    // sink is in use.
    context = this;
    data = buffer;
    length = 0;
    if (m_capacity != 0)
        m_buffer[0] = 0;
    if (m_lengthOut != nullptr)
        *m_lengthOut = 0;
}

QelStatus FixedTextSink::resizeOp(TextSink* sink, int64_t newLength, void* context)
{
    auto* self = static_cast<FixedTextSink*>(context);
    // A negative length asks for the first NUL in the array; an array without one is refused
    // before anything changes.
    if (newLength < 0) {
        size_t n = 0;
        while (n < self->m_capacity && self->m_buffer[n] != 0)
            ++n;
        if (n == self->m_capacity)
            return QEL_E_INSUFFICIENT_BUFFER;
        newLength = static_cast<int64_t>(n);
    }
    // The terminator needs a unit too: capacity 10 takes lengths up to 9.
    if (static_cast<uint64_t>(newLength) >= self->m_capacity)
        return QEL_E_INSUFFICIENT_BUFFER;
    self->m_buffer[newLength] = 0;
    sink->data = self->m_buffer;
    sink->length = newLength;
    if (self->m_lengthOut != nullptr)
        *self->m_lengthOut = static_cast<size_t>(newLength);
    return 0;
}

QelStatus FixedTextSink::reserveOp(wchar_t** data, int64_t units, void* context)
{
    auto* self = static_cast<FixedTextSink*>(context);
    if (units < 0 || static_cast<uint64_t>(units) >= self->m_capacity)
        return QEL_E_INSUFFICIENT_BUFFER;
    *data = self->m_buffer;
    return 0;
}

// The text has to end up in the caller's array, so taking over another buffer is refused and
// sinkTransfer copies.
QelStatus FixedTextSink::adoptOp(TextSink*, const TextSinkOps*, void*, TextSink*, void*)
{
    return QEL_E_NOT_SUPPORTED;
}

int64_t FixedTextSink::describeOp(uint32_t* kind, void* context)
{
    auto* self = static_cast<FixedTextSink*>(context);
    *kind = kSinkKindFixed;
    // The longest text that fits, without its terminator; capacity 0 gives -1, which narrowToWide
    // answers with QEL_E_INSUFFICIENT_BUFFER.
    return static_cast<int64_t>(self->m_capacity) - 1;
}

} // namespace qel
