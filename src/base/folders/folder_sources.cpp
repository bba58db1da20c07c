/*
 * Keeps the registry locations that the folder lookups read behind one pointer that is never null:
 * it starts at the constant system set, and passing null to the setter puts it back there. The
 * pointer is a plain variable without a lock, which is why a swap must not overlap a lookup.
 */
#include "base/folders/folder_sources.h"

namespace qel {
namespace {

constexpr FolderSources kSystemSources = {
    L"SYSTEM\\CurrentControlSet\\Services\\Qel\\SystemValues",
    L"SYSTEM\\Setup",
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FolderDescriptions",
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
    kAskTheSystem,
};

const FolderSources* g_sources = &kSystemSources;

} // namespace

const FolderSources& systemFolderSources()
{
    return kSystemSources;
}

const FolderSources& folderSources()
{
    return *g_sources;
}

void setFolderSourcesForTest(const FolderSources* sources)
{
    g_sources = sources != nullptr ? sources : &kSystemSources;
}

} // namespace qel
