#pragma once
// FileService: the state provider's window on the file system. No state; any thread.

#include "base/qel_status.h"

namespace qel {

class FileService
{
public:
    FileService() = default;
    FileService(const FileService&) = delete;
    FileService& operator=(const FileService&) = delete;

    // Slot 0 (the destructor): deletes the service.
    virtual void destroy();
    // 0 when an entry of that name (NUL-terminated; null is the empty text) exists and is not a
    // directory. QEL_E_FILE_NOT_FOUND when it is missing, a directory on its way is missing, or
    // it is a directory; any other failure of the attribute query as it is.
    [[nodiscard]] virtual QelStatus fileExists(const wchar_t* path);

protected:
    virtual ~FileService() = default;
};

} // namespace qel
