#pragma once
// TextOverride: a module-wide text that tests put in place of one of the module's fixed registry
// locations, so that each test works in a key of its own. Set only by a test's own call (never
// from the environment, the registry or an export); zero-initialised static storage is "not
// set". Any thread.

#include "base/native/spin_lock.h"
#include "base/qel_status.h"
#include "base/text/string_view.h"
#include "base/text/wide_string.h"

#include <cstddef>
#include <cstring>

namespace qel {

class TextOverride
{
public:
    static constexpr size_t kCapacity = 512;

    constexpr TextOverride() = default;
    TextOverride(const TextOverride&) = delete;
    TextOverride& operator=(const TextOverride&) = delete;

    // The empty text clears the override. QEL_E_TOO_LARGE (nothing changed) beyond kCapacity.
    [[nodiscard]] QelStatus set(StringView text)
    {
        size_t length = text.length();
        if (length > kCapacity)
            return QEL_E_TOO_LARGE;
        SpinLockGuard guard(m_lock);
        if (length != 0)
            std::memcpy(m_text, text.data(), length * sizeof(wchar_t));
        m_length = length;
        return 0;
    }

    // The override when one is set, else fallback.
    [[nodiscard]] QelStatus read(StringView fallback, WideString& out)
    {
        SpinLockGuard guard(m_lock);
        if (m_length == 0)
            return out.assign(fallback);
        return out.assign(StringView(m_text, static_cast<int64_t>(m_length)));
    }

private:
    SpinLock m_lock;
    wchar_t m_text[kCapacity] = {};
    size_t m_length = 0;
};

} // namespace qel
