/*
 * Turns a structured exception code and its EXCEPTION_POINTERS into a thrown C++ object. The table
 * maps the code to a kind, and the kind picks the class to throw; the access-violation and in-page
 * classes also take two addresses from the exception record. The special classes derive from
 * QelBasSyncThreadHwException, so a handler for that base placed first would catch them too.
 */
#include "base/native/hw_exception.h"

namespace qel {
namespace {

struct FaultKindRow
{
    uint32_t code;
    uint32_t kind;
};

constexpr FaultKindRow kFaultKinds[] = {
    {0xC0000005, HwFaultAccessViolation},     {0xC0000006, HwFaultInPageError},
    {0x80000003, HwFaultBreakpoint},          {0x80000002, HwFaultDatatypeMisalignment},
    {0xC000008E, HwFaultFloatDivideByZero},   {0xC0000091, HwFaultFloatOverflow},
    {0xC0000093, HwFaultFloatUnderflow},      {0xC000008D, HwFaultFloatDenormalOperand},
    {0xC000001D, HwFaultIllegalInstruction},  {0xC0000096, HwFaultPrivilegedInstruction},
    {0xC0000094, HwFaultIntegerDivideByZero}, {0xC0000095, HwFaultIntegerOverflow},
    {0x80000004, HwFaultSingleStep},          {0xC00000FD, HwFaultStackOverflow},
};

uint64_t dataAddressOf(const EXCEPTION_POINTERS* pointers)
{
    // For access violations and in-page errors the first parameter tells the type of access and
    // the second the address, so a record with fewer than two yields 0.
    if (pointers == nullptr || pointers->ExceptionRecord == nullptr ||
        pointers->ExceptionRecord->NumberParameters < 2)
        return 0;
    return pointers->ExceptionRecord->ExceptionInformation[1];
}

uint64_t instructionAddressOf(const EXCEPTION_POINTERS* pointers)
{
    if (pointers == nullptr || pointers->ExceptionRecord == nullptr)
        return 0;
    return reinterpret_cast<uintptr_t>(pointers->ExceptionRecord->ExceptionAddress);
}

} // namespace

uint32_t hwFaultKindFromCode(uint32_t code)
{
    for (const FaultKindRow& row : kFaultKinds) {
        if (row.code == code)
            return row.kind;
    }
    return HwFaultOther;
}

// The addresses are copied out at once, so they stay readable after the record behind pointers is
// gone.
QelBasSyncThreadAccessViolationHwException::QelBasSyncThreadAccessViolationHwException(
    uint32_t kind, uint32_t code, EXCEPTION_POINTERS* pointers)
    : QelBasSyncThreadHwException(kind, code, pointers), m_dataAddress(dataAddressOf(pointers)),
      m_instructionAddress(instructionAddressOf(pointers))
{
}

QelBasSyncThreadInPageErrorHwException::QelBasSyncThreadInPageErrorHwException(
    uint32_t kind, uint32_t code, EXCEPTION_POINTERS* pointers)
    : QelBasSyncThreadHwException(kind, code, pointers), m_dataAddress(dataAddressOf(pointers)),
      m_instructionAddress(instructionAddressOf(pointers))
{
}

void translateAllFaults(uint32_t code, EXCEPTION_POINTERS* pointers)
{
    // Kinds 14 and 15 arrive as the same class, so a handler tells a real stack overflow by
    // kind(). Code 0xC0000094 gives kind 11 and the plain base class.
    uint32_t kind = hwFaultKindFromCode(code);
    switch (kind) {
    case HwFaultAccessViolation:
        throw QelBasSyncThreadAccessViolationHwException(kind, code, pointers);
    case HwFaultInPageError:
        throw QelBasSyncThreadInPageErrorHwException(kind, code, pointers);
    case HwFaultStackOverflow:
    case HwFaultOther:
        // Codes outside the table share the stack-overflow class, as callers expect.
        throw QelBasSyncThreadStackOverflowHwException(kind, code, pointers);
    default:
        throw QelBasSyncThreadHwException(kind, code, pointers);
    }
}

void translateInPageError(uint32_t code, EXCEPTION_POINTERS* pointers)
{
    if (code == 0xC0000006)
        throw QelBasSyncThreadInPageErrorHwException(HwFaultInPageError, code, pointers);
}

} // namespace qel
