/*
 * Folds native and Win32 error numbers into QelStatus values. Both converters look the Win32
 * number up in one table: a hit gives the program's own code, a miss keeps the low 16 bits of the
 * number under facility 7. The NT path first turns its status into a Win32 number and carries the
 * severity over, while the Win32 path uses severity 3 for every non-zero number.
 */
#include "base/qel_status.h"

#include "nt/nt_rtl.h"

namespace qel {
namespace {

struct Win32ErrorMapping
{
    uint32_t win32Error;
    uint16_t ownCode;
};

// Several errors may share a code (3 and 126 both give 0x003E), but a second row for the same
// error would never be reached, since the first match wins.
constexpr Win32ErrorMapping kWin32ErrorMap[] = {
    {2, 0x003D},   {3, 0x003E},    {6, 0x003F},   {4306, 0x0040}, {4307, 0x0041}, {30, 0x0042},
    {29, 0x0043},  {122, 0x0044},  {13, 0x0045},  {18, 0x0046},   {52, 0x0047},   {1630, 0x0048},
    {24, 0x0049},  {23, 0x004A},   {123, 0x004B}, {4312, 0x004C}, {487, 0x004D},  {12, 0x004E},
    {183, 0x004F}, {87, 0x0002},   {131, 0x0051}, {998, 0x0052},  {14, 0x0001},   {32, 0x0053},
    {50, 0x0054},  {4317, 0x0055}, {1, 0x0056},   {995, 0x0057},  {5, 0x0058},    {10061, 0x0190},
    {126, 0x003E}, {80, 0x004F},   {112, 0x0097},
};
static_assert(sizeof(kWin32ErrorMap) / sizeof(kWin32ErrorMap[0]) == 33);

const Win32ErrorMapping* findMapping(uint32_t win32Error)
{
    for (const Win32ErrorMapping& row : kWin32ErrorMap) {
        if (row.win32Error == win32Error)
            return &row;
    }
    return nullptr;
}

} // namespace

QelStatus statusFromNtStatus(uint32_t ntStatus)
{
    if (ntStatus == 0)
        return 0;
    // Handled ahead of the general path, which would keep this status at warning severity 2.
    if (ntStatus == 0x80000005u)
        return QEL_E_INSUFFICIENT_BUFFER;
    // The top two bits are the severity. A non-zero success has 0 there and is raised to 1, so it
    // stays positive. Example: 0xC0000034 has severity 3 and maps to Win32 error 2, giving
    // 0xC0000000 | 0x20010000 | 0x003D = 0xE001003D, QEL_E_FILE_NOT_FOUND.
    uint32_t severity = ntStatus >> 30;
    if (severity == 0)
        severity = 1;
    uint32_t win32 = nt::RtlNtStatusToDosError(static_cast<nt::NtStatus>(ntStatus));
    if (const Win32ErrorMapping* row = findMapping(win32))
        return makeStatus(severity << 30 | 0x20010000u | row->ownCode);
    return makeStatus(severity << 30 | 0x00070000u | (win32 & 0xFFFFu));
}

QelStatus statusFromWin32Error(uint32_t win32Error)
{
    if (win32Error == 0)
        return 0;
    if (const Win32ErrorMapping* row = findMapping(win32Error))
        return makeStatus(0xE0010000u | row->ownCode);
    return makeStatus(0xC0070000u | (win32Error & 0xFFFFu));
}

} // namespace qel
