#pragma once
// ScopedHandle: owns one kernel handle for the length of an operation and closes it on every
// way out; release() hands it over to a longer-lived owner. Null is the only invalid value.

#include "nt/nt_sync.h"

#include <utility>

namespace qel {

class ScopedHandle
{
public:
    ScopedHandle() = default;
    explicit ScopedHandle(HANDLE handle) : m_handle(handle) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScopedHandle(ScopedHandle&& other) noexcept : m_handle(other.release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    HANDLE get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }
    // For a native call's out parameter; closes what is held first.
    HANDLE* out()
    {
        reset();
        return &m_handle;
    }
    // Gives the handle up without closing it.
    HANDLE release() { return std::exchange(m_handle, nullptr); }
    void reset(HANDLE handle = nullptr)
    {
        if (HANDLE old = std::exchange(m_handle, handle))
            (void)nt::ZwClose(old);
    }

private:
    HANDLE m_handle = nullptr;
};

} // namespace qel
