#pragma once
// QelStatus: the one result type of every operation that can fail. NT-status layout:
// 0 success, negative failure (warnings included), positive success with a remark.

#include <cstdint>

namespace qel {

using QelStatus = int32_t;

// Takes the value unsigned because the failure constants do not fit a positive int32_t; the cast
// keeps the bits, so 0xE0010001 becomes -536805375.
constexpr QelStatus makeStatus(uint32_t value)
{
    return static_cast<QelStatus>(value);
}

inline bool failed(QelStatus status)
{
    return status < 0;
}
// Exact complement of failed. Informational statuses pass too, so testing for 0 instead would
// treat a QEL_I_ result as a failure.
inline bool succeeded(QelStatus status)
{
    return status >= 0;
}

// The leading 0xE is severity 3 plus bit 29, and 0x001 after it is the facility. Compare whole
// values, not low codes: 0x0007 occurs both here as QEL_E_TOO_MANY and below as QEL_I_TOO_MANY.
constexpr QelStatus QEL_E_OUT_OF_MEMORY = makeStatus(0xE0010001);
constexpr QelStatus QEL_E_INVALID_ARGUMENT = makeStatus(0xE0010002);
constexpr QelStatus QEL_E_TOO_MANY = makeStatus(0xE0010007);
constexpr QelStatus QEL_E_TOO_LARGE = makeStatus(0xE001000B);
constexpr QelStatus QEL_E_NO_MORE_ITEMS = makeStatus(0xE001000E);
constexpr QelStatus QEL_E_NOT_FOUND = makeStatus(0xE0010013);
constexpr QelStatus QEL_E_WRONG_TYPE = makeStatus(0xE0010014);
constexpr QelStatus QEL_E_UNEXPECTED = makeStatus(0xE0010020);
constexpr QelStatus QEL_E_INVALID_COMBINATION = makeStatus(0xE0010039);
constexpr QelStatus QEL_E_NOT_AVAILABLE = makeStatus(0xE001003A);
constexpr QelStatus QEL_E_NOT_IMPLEMENTED = makeStatus(0xE001003C);
// From here through QEL_E_ACCESS_DENIED each code also stands in the table of qel_status.cpp as a
// bare number, so a value changed here must be changed there as well.
constexpr QelStatus QEL_E_FILE_NOT_FOUND = makeStatus(0xE001003D);
constexpr QelStatus QEL_E_PATH_NOT_FOUND = makeStatus(0xE001003E);
constexpr QelStatus QEL_E_INVALID_HANDLE = makeStatus(0xE001003F);
constexpr QelStatus QEL_E_EMPTY = makeStatus(0xE0010040);
constexpr QelStatus QEL_E_NOT_EMPTY = makeStatus(0xE0010041);
constexpr QelStatus QEL_E_READ_FAULT = makeStatus(0xE0010042);
constexpr QelStatus QEL_E_WRITE_FAULT = makeStatus(0xE0010043);
constexpr QelStatus QEL_E_INSUFFICIENT_BUFFER = makeStatus(0xE0010044);
constexpr QelStatus QEL_E_INVALID_DATA = makeStatus(0xE0010045);
// An NT warning keeps its own severity when converted: 0x80000006 maps to Win32 error 18 and comes
// out as 0xA0010046, which is negative but not equal to this constant.
constexpr QelStatus QEL_E_NO_MORE_FILES = makeStatus(0xE0010046);
constexpr QelStatus QEL_E_DUPLICATE_NAME = makeStatus(0xE0010047);
constexpr QelStatus QEL_E_UNSUPPORTED_TYPE = makeStatus(0xE0010048);
constexpr QelStatus QEL_E_BAD_LENGTH = makeStatus(0xE0010049);
constexpr QelStatus QEL_E_CRC = makeStatus(0xE001004A);
constexpr QelStatus QEL_E_INVALID_NAME = makeStatus(0xE001004B);
constexpr QelStatus QEL_E_OBJECT_NOT_FOUND = makeStatus(0xE001004C);
constexpr QelStatus QEL_E_INVALID_ADDRESS = makeStatus(0xE001004D);
constexpr QelStatus QEL_E_INVALID_ACCESS = makeStatus(0xE001004E);
// Reached from two Win32 errors, 183 and 80, so the original number cannot be recovered from the
// status.
constexpr QelStatus QEL_E_ALREADY_EXISTS = makeStatus(0xE001004F);
constexpr QelStatus QEL_E_NEGATIVE_SEEK = makeStatus(0xE0010051);
constexpr QelStatus QEL_E_NO_ACCESS = makeStatus(0xE0010052);
constexpr QelStatus QEL_E_SHARING_VIOLATION = makeStatus(0xE0010053);
constexpr QelStatus QEL_E_NOT_SUPPORTED = makeStatus(0xE0010054);
constexpr QelStatus QEL_E_INVALID_OPERATION = makeStatus(0xE0010055);
constexpr QelStatus QEL_E_INVALID_FUNCTION = makeStatus(0xE0010056);
constexpr QelStatus QEL_E_OPERATION_ABORTED = makeStatus(0xE0010057);
constexpr QelStatus QEL_E_ACCESS_DENIED = makeStatus(0xE0010058);
constexpr QelStatus QEL_E_WOULD_DEADLOCK = makeStatus(0xE0010072);
constexpr QelStatus QEL_E_NOT_INITIALIZED = makeStatus(0xE0010078);
constexpr QelStatus QEL_E_BUSY = makeStatus(0xE001008C);
constexpr QelStatus QEL_E_LOCKED = makeStatus(0xE0010094);
constexpr QelStatus QEL_E_TOO_MANY_LINKS = makeStatus(0xE0010096);
constexpr QelStatus QEL_E_DISK_FULL = makeStatus(0xE0010097);
constexpr QelStatus QEL_E_CONNECTION_REFUSED = makeStatus(0xE0010190);

constexpr QelStatus QEL_I_ABANDONED = makeStatus(0x60010003);
constexpr QelStatus QEL_I_ALREADY_LISTED = makeStatus(0x60010005);
constexpr QelStatus QEL_I_TOO_MANY = makeStatus(0x60010007);
constexpr QelStatus QEL_I_NO_MORE_ITEMS = makeStatus(0x6001000E);
constexpr QelStatus QEL_I_ALREADY_REGISTERED = makeStatus(0x60010021);
constexpr QelStatus QEL_I_OBJECT_NOT_FOUND = makeStatus(0x6001004C);
constexpr QelStatus QEL_I_NOT_SUPPORTED = makeStatus(0x60010054);
constexpr QelStatus QEL_I_NOT_PRESENT = makeStatus(0x6001006A);
constexpr QelStatus QEL_I_INTERRUPTED = makeStatus(0x60010083);
// Accepted and under way: what was asked for completes once a call in progress returns.
constexpr QelStatus QEL_I_PENDING = makeStatus(0x60010103);

// Severity 2 plus bit 29 gives the leading 0xA. The sign bit is set, so failed() is true for
// these; a caller that regards a timeout as normal has to check for it before the general failure
// branch.
constexpr QelStatus QEL_W_TIMEOUT = makeStatus(0xA0010004);
constexpr QelStatus QEL_W_NOTHING_TO_WAIT_FOR = makeStatus(0xA0010008);
constexpr QelStatus QEL_W_PROC_NOT_FOUND = makeStatus(0xA0010099);

// Converts the result of a native call, given as it came (an nt::NtStatus converts without a
// cast). 0x80000005 (buffer overflow) becomes QEL_E_INSUFFICIENT_BUFFER; non-zero success values
// become informational statuses. The one spelling of this conversion in the tree.
[[nodiscard]] QelStatus statusFromNtStatus(uint32_t ntStatus);

// Converts a Win32 error number; always an error (or 0 for 0).
[[nodiscard]] QelStatus statusFromWin32Error(uint32_t win32Error);

} // namespace qel
