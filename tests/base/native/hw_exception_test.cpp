/*
 * Checks which C++ exception the fault translators throw for a Windows exception code, and what
 * data it carries. One table of codes drives the translator tests, and a hand-made exception
 * record stands in for a real fault, so no fault is raised. The first test looks at the exact
 * class, the second at catching through the common base, the third at the translator that handles
 * in-page errors alone. A last test covers copying a QelException.
 */
#include "base/native/hw_exception.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

struct FaultRow
{
    const char* name;
    uint32_t code;
    uint32_t kind;
    // The most derived class expected. An unscoped enum, so it compares directly with the int that
    // records which handler ran.
    enum Class
    {
        Base,
        AccessViolation,
        InPage,
        StackOverflow
    } thrown;
};

// The last two rows have codes without a kind of their own: both are expected as kind 15 in the
// stack overflow class, which a real stack overflow shares with kind 14.
const FaultRow kRows[] = {
    {"access violation", 0xC0000005, 1, FaultRow::AccessViolation},
    {"in-page error", 0xC0000006, 2, FaultRow::InPage},
    {"breakpoint", 0x80000003, 3, FaultRow::Base},
    {"misalignment", 0x80000002, 4, FaultRow::Base},
    {"float divide by zero", 0xC000008E, 5, FaultRow::Base},
    {"float overflow", 0xC0000091, 6, FaultRow::Base},
    {"float underflow", 0xC0000093, 7, FaultRow::Base},
    {"float denormal", 0xC000008D, 8, FaultRow::Base},
    {"illegal instruction", 0xC000001D, 9, FaultRow::Base},
    {"privileged instruction", 0xC0000096, 10, FaultRow::Base},
    {"integer divide by zero", 0xC0000094, 11, FaultRow::Base},
    {"integer overflow", 0xC0000095, 12, FaultRow::Base},
    {"single step", 0x80000004, 13, FaultRow::Base},
    {"stack overflow", 0xC00000FD, 14, FaultRow::StackOverflow},
    {"float inexact (not in the table)", 0xC000008F, 15, FaultRow::StackOverflow},
    {"software code", 0xE06D7363, 15, FaultRow::StackOverflow},
};

struct FakeFault
{
    EXCEPTION_RECORD record = {};
    CONTEXT context = {};
    // Points at the two members above, so a copied FakeFault would still refer to the original;
    // the object must outlive the exception under test.
    EXCEPTION_POINTERS pointers = {&record, &context};

    explicit FakeFault(uint32_t code)
    {
        record.ExceptionCode = code;
        record.ExceptionAddress = reinterpret_cast<void*>(0x140001234);
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = 1;
        // For memory faults the second parameter is the address that was accessed, which
        // dataAddress() is expected to return.
        record.ExceptionInformation[1] = 0xDEAD0000;
    }
};

TEST(TranslateAllFaults, ThrowsTheClassAndKindOfEveryCode)
{
    for (const FaultRow& row : kRows) {
        SCOPED_TRACE(row.name);
        FakeFault fault(row.code);
        // Matches no class, so the comparison at the end also fails if nothing was thrown.
        int caughtAs = -1;
        try {
            // The handlers below run from derived to base, since the first match wins: with the
            // base first, each fault would be recorded as Base.
            translateAllFaults(row.code, &fault.pointers);
        } catch (const QelBasSyncThreadAccessViolationHwException& e) {
            caughtAs = FaultRow::AccessViolation;
            EXPECT_EQ(e.dataAddress(), 0xDEAD0000u);
            EXPECT_EQ(e.instructionAddress(), 0x140001234u);
        } catch (const QelBasSyncThreadInPageErrorHwException& e) {
            caughtAs = FaultRow::InPage;
            EXPECT_EQ(e.dataAddress(), 0xDEAD0000u);
            EXPECT_EQ(e.instructionAddress(), 0x140001234u);
        } catch (const QelBasSyncThreadStackOverflowHwException& e) {
            caughtAs = FaultRow::StackOverflow;
            EXPECT_EQ(e.kind(), row.kind);
        } catch (const QelBasSyncThreadHwException& e) {
            caughtAs = FaultRow::Base;
            EXPECT_EQ(e.kind(), row.kind);
            EXPECT_EQ(e.code(), row.code);
            EXPECT_EQ(e.exceptionPointers(), &fault.pointers);
        }
        EXPECT_EQ(caughtAs, row.thrown);
    }
}

TEST(TranslateAllFaults, EveryClassIsCaughtAsTheBase)
{
    for (const FaultRow& row : kRows) {
        SCOPED_TRACE(row.name);
        FakeFault fault(row.code);
        try {
            translateAllFaults(row.code, &fault.pointers);
        } catch (const QelBasSyncThreadHwException& e) {
            // Sign-extended to 64 bits, 0xC0000005 would become 0xFFFFFFFFC0000005 and differ from
            // the row's code.
            EXPECT_EQ(e.kind(), row.kind);
            EXPECT_EQ(e.code(), row.code); // zero-extended, never sign-extended
        }
    }
}

TEST(TranslateInPageError, ThrowsOnlyForInPageErrors)
{
    for (const FaultRow& row : kRows) {
        SCOPED_TRACE(row.name);
        FakeFault fault(row.code);
        bool thrown = false;
        try {
            translateInPageError(row.code, &fault.pointers);
        } catch (const QelBasSyncThreadInPageErrorHwException& e) {
            thrown = true;
            EXPECT_EQ(e.kind(), 2u);
            EXPECT_EQ(e.dataAddress(), 0xDEAD0000u);
        }
        // For other codes the translator has to return normally, without throwing this class.
        EXPECT_EQ(thrown, row.code == 0xC0000006);
    }
}

TEST(QelException, CopyKeepsTheStatusButNotTheInnerException)
{
    QelException original(QEL_E_NOT_FOUND);
    QelException copy(original);
    EXPECT_EQ(copy.status(), QEL_E_NOT_FOUND);
    EXPECT_EQ(copy.inner(), nullptr);
}

} // namespace
} // namespace qel
