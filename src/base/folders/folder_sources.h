#pragma once
// Where the folder lookups read: the registry keys, each below the root its reader names. The
// product always reads the system's keys; tests point them at scratch keys of their own.

#include <cstdint>

namespace qel {

struct FolderSources
{
    const wchar_t* systemValuesKey;       // below HKLM: the product's folder values
    const wchar_t* setupKey;              // below HKLM: "SystemPartition"
    const wchar_t* userShellFoldersKey;   // below HKCU, then HKLM
    const wchar_t* shellFoldersKey;       // below HKCU, then HKLM
    const wchar_t* folderDescriptionsKey; // below HKLM: one sub-key per known-folder GUID
    const wchar_t* profileListKey;        // below HKLM: one sub-key per SID text
    // kAskTheSystem, or 0 / 1 for the answer of registryHivesAvailable.
    int32_t hivesAvailable;
};

constexpr int32_t kAskTheSystem = -1;

// The system's keys.
const FolderSources& systemFolderSources();
// The sources in force.
const FolderSources& folderSources();

// For tests only: reads go to sources from now on (null restores the system's). The caller keeps
// sources alive and makes the change while no lookup runs.
void setFolderSourcesForTest(const FolderSources* sources);

} // namespace qel
