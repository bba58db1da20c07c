/*
 * Checks the two conversions into a QelStatus, one from an NT status and one from a Win32 error
 * number, against fixed lists of input and expected code. Both conversions share one table of
 * known Win32 numbers: a number with a row gets a code of the 0xE001 family, and a number without
 * one is carried inside the result. The NT conversion first turns its status into a Win32 number,
 * so its rows also show how the severity of the status changes the code found.
 */
#include "base/qel_status.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

struct Case
{
    const char* name;
    // An NT status in the first test and a Win32 error number in the second.
    uint32_t input;
    uint32_t expected;
};

// The Win32 equivalents are the system's (RtlNtStatusToDosError); the severity is the NT one.
TEST(StatusFromNtStatus, MapsThroughTheWin32TableWithTheNtSeverity)
{
    // Traced for 0x80000006: the system gives Win32 18, whose table code is 0xE0010046, and the
    // warning severity clears bit 30, which leaves 0xA0010046. A number without a row goes into
    // the low half below 0x0007, with the severity on top: 0xC0000017 gives 8 and so 0xC0070008,
    // while 0x00000103 gives 997 (0x3E5) and so 0x400703E5. Read as signed numbers, the error and
    // warning results are negative and the informational ones positive.
    const Case cases[] = {
        {"success stays plain", 0x00000000, 0x00000000},
        {"buffer overflow is an error without a lookup", 0x80000005, 0xE0010044},
        {"access denied -> 5", 0xC0000022, 0xE0010058},
        {"file is a directory -> 5", 0xC00000BA, 0xE0010058},
        {"no such file -> 2", 0xC000000F, 0xE001003D},
        {"object name not found -> 2", 0xC0000034, 0xE001003D},
        {"object path not found -> 3", 0xC000003A, 0xE001003E},
        {"invalid handle -> 6", 0xC0000008, 0xE001003F},
        {"invalid parameter -> 87", 0xC000000D, 0xE0010002},
        {"DLL not found -> 126, path not found", 0xC0000135, 0xE001003E},
        {"buffer too small -> 122", 0xC0000023, 0xE0010044},
        {"cancelled -> 995", 0xC0000120, 0xE0010057},
        {"sharing violation -> 32", 0xC0000043, 0xE0010053},
        {"not supported -> 50", 0xC00000BB, 0xE0010054},
        {"no memory -> 8, not in the table", 0xC0000017, 0xC0070008},
        {"unsuccessful -> 31, not in the table", 0xC0000001, 0xC007001F},
        {"procedure not found -> 127, not in the table", 0xC000007A, 0xC007007F},
        {"warning no more files -> 18: an own warning", 0x80000006, 0xA0010046},
        {"warning misalignment -> 998: an own warning", 0x80000002, 0xA0010052},
        {"warning no more entries -> 259: a carried warning, so a failure", 0x8000001A, 0x80070103},
        {"warning no inheritance -> 1391", 0x8000000B, 0x8007056F},
        {"pending -> 997: a success with a remark", 0x00000103, 0x400703E5},
        {"timeout -> 1460: success values count as informational", 0x00000102, 0x400705B4},
        {"informational image not at base -> 700", 0x40000003, 0x400702BC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // QelStatus is signed, so the cast makes this a comparison of the plain 32 bits with the
        // unsigned constant.
        EXPECT_EQ(static_cast<uint32_t>(statusFromNtStatus(c.input)), c.expected);
    }
}

// Every row of the table, in its order, then what lies outside it.
TEST(StatusFromWin32Error, MapsEveryRowOfTheTableAndCarriesTheRest)
{
    // The lookup uses the whole number, but the carrying keeps just the low half. So 0x10002 does
    // not find the row of 2 and becomes 0xC0070002, and 0x12345 becomes 0xC0072345. There is no NT
    // severity here, so numbers outside the table get the error form: 259 gives 0xC0070103, where
    // the NT warning that leads to 259 gives 0x80070103.
    const Case cases[] = {
        {"ERROR_FILE_NOT_FOUND", 2, 0xE001003D},
        {"ERROR_PATH_NOT_FOUND", 3, 0xE001003E},
        {"ERROR_INVALID_HANDLE", 6, 0xE001003F},
        {"ERROR_EMPTY", 4306, 0xE0010040},
        {"ERROR_NOT_EMPTY", 4307, 0xE0010041},
        {"ERROR_READ_FAULT", 30, 0xE0010042},
        {"ERROR_WRITE_FAULT", 29, 0xE0010043},
        {"ERROR_INSUFFICIENT_BUFFER", 122, 0xE0010044},
        {"ERROR_INVALID_DATA", 13, 0xE0010045},
        {"ERROR_NO_MORE_FILES", 18, 0xE0010046},
        {"ERROR_DUP_NAME", 52, 0xE0010047},
        {"ERROR_UNSUPPORTED_TYPE", 1630, 0xE0010048},
        {"ERROR_BAD_LENGTH", 24, 0xE0010049},
        {"ERROR_CRC", 23, 0xE001004A},
        {"ERROR_INVALID_NAME", 123, 0xE001004B},
        {"ERROR_OBJECT_NOT_FOUND", 4312, 0xE001004C},
        {"ERROR_INVALID_ADDRESS", 487, 0xE001004D},
        {"ERROR_INVALID_ACCESS", 12, 0xE001004E},
        {"ERROR_ALREADY_EXISTS", 183, 0xE001004F},
        {"ERROR_INVALID_PARAMETER", 87, 0xE0010002},
        {"ERROR_NEGATIVE_SEEK", 131, 0xE0010051},
        {"ERROR_NOACCESS", 998, 0xE0010052},
        {"ERROR_OUTOFMEMORY", 14, 0xE0010001},
        {"ERROR_SHARING_VIOLATION", 32, 0xE0010053},
        {"ERROR_NOT_SUPPORTED", 50, 0xE0010054},
        {"ERROR_INVALID_OPERATION", 4317, 0xE0010055},
        {"ERROR_INVALID_FUNCTION", 1, 0xE0010056},
        {"ERROR_OPERATION_ABORTED", 995, 0xE0010057},
        {"ERROR_ACCESS_DENIED", 5, 0xE0010058},
        {"WSAECONNREFUSED", 10061, 0xE0010190},
        {"ERROR_MOD_NOT_FOUND", 126, 0xE001003E},
        {"ERROR_FILE_EXISTS", 80, 0xE001004F},
        {"ERROR_DISK_FULL", 112, 0xE0010097},
        {"0 is success", 0, 0},
        {"ERROR_NOT_ENOUGH_MEMORY is not ERROR_OUTOFMEMORY", 8, 0xC0070008},
        {"ERROR_NO_MORE_ITEMS, never a warning", 259, 0xC0070103},
        {"only the low 16 bits are carried", 0x12345, 0xC0072345},
        {"a number whose low bits match a row is not that row", 0x10002, 0xC0070002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<uint32_t>(statusFromWin32Error(c.input)), c.expected);
    }
}

} // namespace
} // namespace qel
