#pragma once
// Junctions (mount points) made with the system's own call, FSCTL_SET_REPARSE_POINT on a new
// empty directory. Wine 8 does not implement that call (ERROR_NOT_SUPPORTED): tests skip there.

#include <windows.h>

#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qel::testing_support {

// Makes link a new directory that is a junction to target (a drive path). False with the
// system's last error when either step fails; a directory made for a failed junction is left.
inline bool makeJunction(const std::wstring& link, const std::wstring& target)
{
    if (!CreateDirectoryW(link.c_str(), nullptr))
        return false;
    HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    // The mount-point buffer: tag, data length, then the substitute name (with its terminator)
    // and an empty print name.
    std::wstring substitute = L"\\??\\" + target;
    size_t nameBytes = substitute.size() * 2;
    std::vector<uint8_t> buffer(16 + nameBytes + 4);
    uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
    uint16_t fields[6] = {
        static_cast<uint16_t>(8 + nameBytes + 4), 0, 0, static_cast<uint16_t>(nameBytes),
        static_cast<uint16_t>(nameBytes + 2),     0};
    std::memcpy(buffer.data(), &tag, 4);
    std::memcpy(buffer.data() + 4, fields, sizeof(fields));
    std::memcpy(buffer.data() + 16, substitute.c_str(), nameBytes);
    DWORD returned = 0;
    BOOL set = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                               static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
    return set != 0;
}

// The skip reason of a test that needs a junction and could not make one.
inline std::string junctionSkipReason()
{
    return "no junction could be made (error " + std::to_string(GetLastError()) +
           "): Wine does not implement FSCTL_SET_REPARSE_POINT";
}

} // namespace qel::testing_support
