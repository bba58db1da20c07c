#include "base/qel_status.h"

#include "nt/nt_rtl.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qel {
namespace {

struct NtCase
{
    uint32_t nt;
    uint32_t expected;
};

// The Win32 equivalents come from the system; the expectations follow from the map.
TEST(StatusFromNtStatus, MapsTheDocumentedExamples)
{
    const NtCase cases[] = {
        {0x00000000, 0x00000000}, // success stays plain
        {0x80000005, 0xE0010044}, // buffer overflow is an error without a lookup
        {0xC0000022, 0xE0010058}, // access denied -> Win32 5
        {0xC000000F, 0xE001003D}, // no such file -> Win32 2
        {0xC0000034, 0xE001003D}, // object name not found -> Win32 2
        {0xC000003A, 0xE001003E}, // object path not found -> Win32 3
        {0xC0000008, 0xE001003F}, // invalid handle -> Win32 6
        {0xC000000D, 0xE0010002}, // invalid parameter -> Win32 87
        {0xC0000017, 0xC0070008}, // no memory -> Win32 8, not in the map
        {0x8000001A, 0x80070103}, // no more entries -> Win32 259: a warning, so a failure
        {0x00000103, 0x400703E5}, // pending -> Win32 997: a success with a remark
        {0xC0000135, 0xE001003E}, // DLL not found -> Win32 126 -> path not found
        {0xC0000023, 0xE0010044}, // buffer too small -> Win32 122
        {0xC0000120, 0xE0010057}, // cancelled -> Win32 995
    };
    for (const NtCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "nt=0x" << c.nt);
        EXPECT_EQ(static_cast<uint32_t>(statusFromNtStatus(c.nt)), c.expected);
    }
}

TEST(StatusFromNtStatus, KeepsSeverityAndCarriesUnmappedWin32Numbers)
{
    // One code of each severity whose Win32 equivalent is outside the map.
    const uint32_t codes[] = {0x00000102, 0x40000000, 0x80000006, 0xC0000001, 0xC00000BB,
                              0xC000007A, 0x4000000D, 0x8000000B, 0xC0000043};
    for (uint32_t nt : codes) {
        SCOPED_TRACE(testing::Message() << std::hex << "nt=0x" << nt);
        uint32_t win32 = nt::RtlNtStatusToDosError(static_cast<nt::NtStatus>(nt));
        uint32_t severity = nt >> 30 == 0 ? 1 : nt >> 30;
        uint32_t status = static_cast<uint32_t>(statusFromNtStatus(nt));
        EXPECT_EQ(status >> 30, severity);
        QelStatus asWin32 = statusFromWin32Error(win32);
        if ((static_cast<uint32_t>(asWin32) & 0x0FFF0000u) == 0x00010000u) {
            // The Win32 number is one of ours: same own code, the NT severity.
            EXPECT_EQ(status & 0x3FFFFFFFu, static_cast<uint32_t>(asWin32) & 0x3FFFFFFFu);
        } else {
            EXPECT_EQ(status, severity << 30 | 0x00070000u | (win32 & 0xFFFFu));
        }
        EXPECT_EQ(status < 0x80000000u, (nt >> 30) < 2) << "sign follows the NT severity";
    }
}

TEST(StatusFromWin32Error, MapsEveryRowAndCarriesTheRest)
{
    const NtCase cases[] = {
        {0, 0},
        {2, 0xE001003D},
        {3, 0xE001003E},
        {126, 0xE001003E},
        {80, 0xE001004F},
        {183, 0xE001004F},
        {5, 0xE0010058},
        {14, 0xE0010001},
        {8, 0xC0070008},
        {87, 0xE0010002},
        {10061, 0xE0010190},
        {112, 0xE0010097},
        {4317, 0xE0010055},
        {1630, 0xE0010048},
        {259, 0xC0070103},
        {0x12345, 0xC0072345},
    };
    for (const NtCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "win32=" << c.nt);
        EXPECT_EQ(static_cast<uint32_t>(statusFromWin32Error(c.nt)), c.expected);
    }
}

} // namespace
} // namespace qel
