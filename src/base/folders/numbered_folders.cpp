#include "base/folders/numbered_folders.h"

#include "base/folders/numbered_folder_table.h"
#include "base/native/dll_handle.h"
#include "base/native/path.h"

namespace qel {

QelStatus getSpecialFolder(SpecialFolderId id, TextSink& out)
{
    return getSpecialFolder(specialFolderTable(), id, out);
}

QelStatus copySpecialFolder(SpecialFolderId id, CharBuffer& buffer, size_t& needed)
{
    return copySpecialFolder(specialFolderTable(), id, buffer, needed);
}

QelStatus ensureFolderTable()
{
    return ensureFolderTable(specialFolderTable());
}

QelStatus moduleOwnDirectory(TextSink& out)
{
    PathBuffer file;
    TextSink fileSink = file.sink();
    QelStatus status =
        moduleFullNameByAddress(reinterpret_cast<const void*>(&moduleOwnDirectory), fileSink);
    if (status < 0)
        return status;
    return parentPath(file.view(), out);
}

} // namespace qel
