#pragma once
// What the module expects of the log library: its interface identifiers, its exports, the log
// object and the framework component objects. The library is built by another compiler: every
// table has one slot per operation in declaration order and no virtual destructor (it would take
// two slots). Only the slots named here are ever called.

#include "base/qel_status.h"
#include "loader/module_registry.h"
#include "log/logger.h"

#include <cstdint>
#include <utility>

namespace qel {

inline constexpr InterfaceId kLogObjectV3Id = {{0xb7, 0x74, 0x0f, 0x5d, 0x25, 0x33, 0x3b, 0xa8,
                                                0xa1, 0x20, 0xef, 0xae, 0xef, 0x55, 0xa9, 0xa1}};
inline constexpr InterfaceId kLogObjectV2Id = {{0xb7, 0x74, 0x0f, 0x5c, 0x25, 0x33, 0x3b, 0xa8,
                                                0xa1, 0x20, 0xef, 0xae, 0xef, 0x55, 0xa9, 0xa1}};
inline constexpr InterfaceId kLogObjectV1Id = {{0x1e, 0x45, 0x8b, 0xc8, 0x8c, 0x88, 0x40, 0x2a,
                                                0x80, 0x40, 0xc9, 0x01, 0xa0, 0x87, 0x18, 0xf0}};
// Passed when the log object is given back.
inline constexpr InterfaceId kReleaseLogObjectId = {{0x34, 0xc0, 0xa2, 0x22, 0xf4, 0x69, 0x43, 0x27,
                                                     0x9f, 0x8b, 0x01, 0x9b, 0xc5, 0x63, 0x70,
                                                     0x61}};
// The library as a framework component.
inline constexpr InterfaceId kFrameworkComponentId = {{0xa5, 0xa4, 0x6a, 0x71, 0xbf, 0x08, 0x4e,
                                                       0xfa, 0x9a, 0x9c, 0xb7, 0x1c, 0x15, 0x9c,
                                                       0x9f, 0x60}};

// The library's root object. The module calls slots 0, 2, 24 and (from version 2) 35.
class LogObject
{
public:
    // Fills *out with the logger of that name (owned by the library).
    virtual QelStatus getLogger(Logger** out, const wchar_t* name) = 0;
    virtual QelStatus reservedSlot1() = 0;
    // Non-zero: the directories are set already.
    virtual uint8_t isConfigured() = 0;
    virtual QelStatus reservedSlot3() = 0;
    virtual QelStatus reservedSlot4() = 0;
    virtual QelStatus reservedSlot5() = 0;
    virtual QelStatus reservedSlot6() = 0;
    virtual QelStatus reservedSlot7() = 0;
    virtual QelStatus reservedSlot8() = 0;
    virtual QelStatus reservedSlot9() = 0;
    virtual QelStatus reservedSlot10() = 0;
    virtual QelStatus reservedSlot11() = 0;
    virtual QelStatus reservedSlot12() = 0;
    virtual QelStatus reservedSlot13() = 0;
    virtual QelStatus reservedSlot14() = 0;
    virtual QelStatus reservedSlot15() = 0;
    virtual QelStatus reservedSlot16() = 0;
    virtual QelStatus reservedSlot17() = 0;
    virtual QelStatus reservedSlot18() = 0;
    virtual QelStatus reservedSlot19() = 0;
    virtual QelStatus reservedSlot20() = 0;
    virtual QelStatus reservedSlot21() = 0;
    virtual QelStatus reservedSlot22() = 0;
    virtual QelStatus reservedSlot23() = 0;
    // Reads the configuration file of that name (in the configuration directory).
    virtual QelStatus loadConfiguration(const wchar_t* fileName) = 0;
    virtual QelStatus reservedSlot25() = 0;
    virtual QelStatus reservedSlot26() = 0;
    virtual QelStatus reservedSlot27() = 0;
    virtual QelStatus reservedSlot28() = 0;
    virtual QelStatus reservedSlot29() = 0;
    virtual QelStatus reservedSlot30() = 0;
    virtual QelStatus reservedSlot31() = 0;
    virtual QelStatus reservedSlot32() = 0;
    virtual QelStatus reservedSlot33() = 0;
    virtual QelStatus reservedSlot34() = 0;
    // Interface version 2 and later only: a version 1 object has no such slot.
    virtual QelStatus setDirectories(const wchar_t* logDirectory,
                                     const wchar_t* configDirectory) = 0;

protected:
    ~LogObject() = default;
};

// What the framework route hands back: its slot 3 is the log object.
class FrameworkHandle
{
public:
    virtual QelStatus reservedSlot0() = 0;
    virtual QelStatus reservedSlot1() = 0;
    virtual QelStatus reservedSlot2() = 0;
    virtual LogObject* logObject() = 0;

protected:
    ~FrameworkHandle() = default;
};

// Gives a framework handle back.
using FrameworkReleaseFunction = void (*)(FrameworkHandle* handle);

// Owns a framework handle: gives it back once, through the function that came with it (none:
// it is never given back), when reset or destroyed.
class FrameworkHandleRef
{
public:
    FrameworkHandleRef() = default;
    FrameworkHandleRef(FrameworkHandle* handle, FrameworkReleaseFunction giveBack)
        : m_handle(handle), m_giveBack(giveBack)
    {
    }
    ~FrameworkHandleRef() { reset(); }
    FrameworkHandleRef(const FrameworkHandleRef&) = delete;
    FrameworkHandleRef& operator=(const FrameworkHandleRef&) = delete;
    FrameworkHandleRef& operator=(FrameworkHandleRef&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
            m_giveBack = std::exchange(other.m_giveBack, nullptr);
        }
        return *this;
    }

    FrameworkHandle* get() const { return m_handle; }
    void reset()
    {
        FrameworkHandle* handle = std::exchange(m_handle, nullptr);
        FrameworkReleaseFunction giveBack = std::exchange(m_giveBack, nullptr);
        if (handle != nullptr && giveBack != nullptr)
            giveBack(handle);
    }

private:
    FrameworkHandle* m_handle = nullptr;
    FrameworkReleaseFunction m_giveBack = nullptr;
};

// The object the framework source gives for kFrameworkComponentId.
class FrameworkComponent
{
public:
    virtual QelStatus reservedSlot0() = 0;
    virtual QelStatus reservedSlot1() = 0;
    // Drops the caller's reference.
    virtual uint32_t release() = 0;
    virtual FrameworkHandle* frameworkHandle() = 0;
    virtual FrameworkReleaseFunction frameworkRelease() = 0;

protected:
    ~FrameworkComponent() = default;
};

// The exports of the direct route, looked up by name.
using QelGetLogObjectFunction = QelStatus (*)(const InterfaceId* identifier, void** out);
using QelReleaseLogObjectFunction = QelStatus (*)(const InterfaceId* identifier, void* object);

} // namespace qel
