#pragma once
// Hardware faults translated into thrown objects on worker threads that ask for it, and the
// module's status-carrying exception. Thrown by value; none of them leaves a worker's run.

#include "base/qel_status.h"

#include <windows.h>

#include <cstdint>

namespace qel {

enum HwFaultKind : uint32_t
{
    HwFaultAccessViolation = 1,
    HwFaultInPageError = 2,
    HwFaultBreakpoint = 3,
    HwFaultDatatypeMisalignment = 4,
    HwFaultFloatDivideByZero = 5,
    HwFaultFloatOverflow = 6,
    HwFaultFloatUnderflow = 7,
    HwFaultFloatDenormalOperand = 8,
    HwFaultIllegalInstruction = 9,
    HwFaultPrivilegedInstruction = 10,
    HwFaultIntegerDivideByZero = 11,
    HwFaultIntegerOverflow = 12,
    HwFaultSingleStep = 13,
    HwFaultStackOverflow = 14,
    HwFaultOther = 15,
};

// The kind for an exception code; HwFaultOther for codes outside the table.
uint32_t hwFaultKindFromCode(uint32_t code);

class QelBasSyncThreadHwException
{
public:
    QelBasSyncThreadHwException(uint32_t kind, uint32_t code, EXCEPTION_POINTERS* pointers)
        : m_kind(kind), m_code(code), m_exceptionPointers(pointers)
    {
    }
    virtual ~QelBasSyncThreadHwException() = default;
    virtual uint32_t kind() const { return m_kind; }
    virtual uint64_t code() const { return m_code; }
    // The fault's record; valid while the exception is being handled.
    virtual EXCEPTION_POINTERS* exceptionPointers() const { return m_exceptionPointers; }

private:
    uint32_t m_kind;
    uint64_t m_code;
    EXCEPTION_POINTERS* m_exceptionPointers;
};

// Kinds 1 and 2 also carry the address whose access failed and the faulting instruction.
class QelBasSyncThreadAccessViolationHwException : public QelBasSyncThreadHwException
{
public:
    QelBasSyncThreadAccessViolationHwException(uint32_t kind, uint32_t code,
                                               EXCEPTION_POINTERS* pointers);
    virtual uint64_t dataAddress() const { return m_dataAddress; }
    virtual uint64_t instructionAddress() const { return m_instructionAddress; }

private:
    uint64_t m_dataAddress;
    uint64_t m_instructionAddress;
};

class QelBasSyncThreadInPageErrorHwException : public QelBasSyncThreadHwException
{
public:
    QelBasSyncThreadInPageErrorHwException(uint32_t kind, uint32_t code,
                                           EXCEPTION_POINTERS* pointers);
    virtual uint64_t dataAddress() const { return m_dataAddress; }
    virtual uint64_t instructionAddress() const { return m_instructionAddress; }

private:
    uint64_t m_dataAddress;
    uint64_t m_instructionAddress;
};

class QelBasSyncThreadStackOverflowHwException : public QelBasSyncThreadHwException
{
public:
    using QelBasSyncThreadHwException::QelBasSyncThreadHwException;
};

// Throws the object of the fault's class and kind; never returns.
[[noreturn]] void translateAllFaults(uint32_t code, EXCEPTION_POINTERS* pointers);
// Throws for an in-page error (code 0xC0000006) as translateAllFaults does; returns otherwise.
void translateInPageError(uint32_t code, EXCEPTION_POINTERS* pointers);

// A failure carried by a throw; only the status is filled in by this module. The inner
// exception is not copied with the object.
class QelException
{
public:
    explicit QelException(QelStatus status) : m_status(status) {}
    QelException(const QelException& other)
        : m_status(other.m_status), m_message(nullptr), m_number(other.m_number)
    {
    }
    QelException& operator=(const QelException&) = delete;
    virtual ~QelException() = default;

    QelStatus status() const { return m_status; }
    uint64_t number() const { return m_number; }
    const QelException* inner() const { return m_inner; }

private:
    // The layout's other fields; this module never fills the message or the record chains.
    QelStatus m_status;
    [[maybe_unused]] const wchar_t* m_message = nullptr;
    uint64_t m_number = 0;
    QelException* m_inner = nullptr;
    [[maybe_unused]] void* m_textPairs = nullptr;
    [[maybe_unused]] void* m_textNumberRecords = nullptr;
};

} // namespace qel
