#pragma once
// What a folder or variable request gave: its status and the text the sink received.

#include "base/folders/numbered_folder_table.h"
#include "base/text/wide_string.h"
#include "support/wide_text.h"

#include <string>

namespace qel::test {

struct Answer
{
    QelStatus status;
    std::wstring text;
};

inline Answer folderOf(SpecialFolderTable& table, SpecialFolderId id)
{
    WideString out;
    TextSink sink = out.sink();
    QelStatus status = getSpecialFolder(table, id, sink);
    return {status, textOf(out)};
}

} // namespace qel::test
