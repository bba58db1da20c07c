#pragma once
// A growable sink whose buffer moves on every resize, as a heap buffer may. The old buffer is
// then filled with '#' and kept until the sink goes, so a read through a stale pointer shows
// as '#' in the result instead of as a chance fault.

#include "base/text/text_sink.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qel::test {

class MovingSink : public TextSink
{
public:
    explicit MovingSink(const wchar_t* initial = L"")
    {
        static const TextSinkOps kOps = {2, &resizeOp, nullptr, nullptr, nullptr};
        ops = &kOps;
        context = this;
        size_t n = std::wcslen(initial);
        moveTo(n);
        std::memcpy(data, initial, n * sizeof(wchar_t));
    }

    std::wstring text() const { return std::wstring(data, static_cast<size_t>(length)); }
    size_t moves() const { return m_buffers.size() - 1; }

private:
    static QelStatus resizeOp(TextSink* sink, int64_t newLength, void* context)
    {
        auto* self = static_cast<MovingSink*>(context);
        if (newLength < 0)
            newLength = static_cast<int64_t>(std::wcslen(self->data));
        if (newLength > (int64_t(1) << 24))
            return QEL_E_OUT_OF_MEMORY;
        self->moveTo(static_cast<size_t>(newLength));
        (void)sink;
        return 0;
    }

    void moveTo(size_t n)
    {
        std::unique_ptr<wchar_t[]> fresh(new wchar_t[n + 1]);
        size_t keep = 0;
        if (!m_buffers.empty()) {
            keep = static_cast<size_t>(length) < n ? static_cast<size_t>(length) : n;
            std::memcpy(fresh.get(), data, keep * sizeof(wchar_t));
            for (size_t i = 0; i < m_capacity - 1; ++i)
                data[i] = L'#';
            data[m_capacity - 1] = 0;
        }
        for (size_t i = keep; i < n; ++i)
            fresh[i] = L'?';
        fresh[n] = 0;
        data = fresh.get();
        length = static_cast<int64_t>(n);
        m_capacity = n + 1;
        m_buffers.push_back(std::move(fresh));
    }

    std::vector<std::unique_ptr<wchar_t[]>> m_buffers;
    size_t m_capacity = 0;
};

} // namespace qel::test
