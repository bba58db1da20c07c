/*
 * Answers whether a path names a file by reading its attributes once and folding missing paths and
 * directories into one status.
 */
#include "plugin/file_service.h"

#include "base/files/file_operations.h"
#include "base/text/string_view.h"
#include "nt/nt_file.h"

#include <cstdint>

namespace qel {

void FileService::destroy()
{
    delete this;
}

QelStatus FileService::fileExists(const wchar_t* path)
{
    uint32_t attributes = 0;
    QelStatus status = fileAttributes(attributes, StringView(path));
    // Tested before the general failure check, which would pass this status on unchanged.
    if (status == QEL_E_PATH_NOT_FOUND)
        return QEL_E_FILE_NOT_FOUND;
    if (status < 0)
        return status;
    if ((attributes & nt::kFileAttributeDirectory) != 0)
        return QEL_E_FILE_NOT_FOUND;
    return 0;
}

} // namespace qel
