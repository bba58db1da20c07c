// Directory listing and recursive removal against the plain Win32 walk over the same trees.

#include "base/files/directory_find.h"
#include "base/files/file_operations.h"
#include "base/native/native_runtime.h"
#include "support/bench.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// GetTempPathW returns a path ending in a backslash, so the tag follows it directly. The tag keeps
// the two trees of one removal round apart even when both calls read the same tick count.
std::wstring scratchRoot(const wchar_t* tag)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp) + tag + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(GetTickCount64());
}

// The parent must already exist, since CreateDirectoryW makes just the last level. Each handle is
// closed at once, because one left open with share mode 0 would make a later deletion fail.
void createFiles(const std::wstring& directory, int count)
{
    CreateDirectoryW(directory.c_str(), nullptr);
    for (int i = 0; i < count; ++i) {
        std::wstring name = directory + L"\\file-" + std::to_wstring(i) + L".dat";
        HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    }
}

// Gives 100 folders of 100 files each: 10,000 files in 101 directories, counting the root, which
// has to come first.
void buildTree(const std::wstring& root)
{
    CreateDirectoryW(root.c_str(), nullptr);
    for (int folder = 0; folder < 100; ++folder)
        createFiles(root + L"\\folder-" + std::to_wstring(folder), 100);
}

// A successful open already stands on the first entry, so the loop counts before it calls next. A
// nonzero status ends it, whether that means the end or an error; a listing cut short shows up
// when the caller compares the count with countSystem.
size_t countOurs(const std::wstring& directory)
{
    qel::DirectoryEnumerator enumerator;
    size_t count = 0;
    qel::QelStatus status = enumerator.open(qel::StringView(directory.c_str()), L"*", 0xFF);
    while (status == 0) {
        ++count;
        status = enumerator.next();
    }
    return count;
}

// The count includes the "." and ".." entries that the wildcard returns, so 10,000 files normally
// give 10,002.
size_t countSystem(const std::wstring& directory)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((directory + L"\\*").c_str(), &data);
    size_t count = 0;
    if (find == INVALID_HANDLE_VALUE)
        return count;
    do {
        ++count;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return count;
}

// Works depth first, because RemoveDirectoryW takes only an empty directory. Results of the inner
// calls are not looked at: anything left in a child keeps its parent from being empty, so the
// failure surfaces in the outermost return value.
bool removeSystem(const std::wstring& directory)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((directory + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = data.cFileName;
            // In a do-while loop, continue still evaluates the condition, so the walk moves on;
            // without this test it would recurse into the same directory forever.
            if (name == L"." || name == L"..")
                continue;
            std::wstring child = directory + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeSystem(child);
            else
                DeleteFileW(child.c_str());
        } while (FindNextFileW(find, &data));
        // The search handle has to go first, as an open one can keep the directory from being
        // removed.
        FindClose(find);
    }
    return RemoveDirectoryW(directory.c_str()) != 0;
}

// Needs at least one sample. Sorting works on the by-value copy. An even count yields the upper
// middle: four samples give index 2, the third smallest.
double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

QEL_BENCH(enumerateDirectory)
{
    if (qel::initNativeRuntime() < 0)
        return;
    std::wstring directory = scratchRoot(L"qel-bench-enum");
    createFiles(directory, 10000);
    size_t ours = 0;
    size_t system = 0;
    double oursNs = qel::bench::measureNs([&] { ours = countOurs(directory); }, 3);
    double refNs = qel::bench::measureNs([&] { system = countSystem(directory); }, 3);
    if (ours != system)
        std::printf("enumerate_dir: listed %zu entries, the system %zu\n", ours, system);
    qel::bench::report("enumerate_dir", oursNs, refNs);
    removeSystem(directory);
}

// Both trees are built before either is removed, and the order alternates between rounds: the
// host file system's cost for a removal depends on how recently it wrote the files.
QEL_BENCH(removeTree)
{
    if (qel::initNativeRuntime() < 0)
        return;
    std::vector<double> oursSamples;
    std::vector<double> refSamples;
    for (int round = 0; round < 4; ++round) {
        std::wstring ours = scratchRoot(L"qel-bench-tree-ours");
        std::wstring ref = scratchRoot(L"qel-bench-tree-ref");
        buildTree(ours);
        buildTree(ref);
        auto runOurs = [&] {
            double start = qel::bench::nowNs();
            qel::QelStatus status = qel::removeDirectory(qel::StringView(ours.c_str()), true, 0);
            // The sample is taken before the status check, so printing stays out of the timing,
            // and a failed removal still counts as a sample.
            oursSamples.push_back(qel::bench::nowNs() - start);
            if (status < 0)
                std::printf("remove_tree: removeDirectory gave 0x%08X\n",
                            static_cast<unsigned>(status));
        };
        auto runRef = [&] {
            double start = qel::bench::nowNs();
            bool removed = removeSystem(ref);
            refSamples.push_back(qel::bench::nowNs() - start);
            if (!removed)
                std::printf("remove_tree: the Win32 walk left the tree behind\n");
        };
        // Rounds 0 and 2 start with ours, 1 and 3 with the reference, so each goes first twice.
        if (round % 2 == 0) {
            runOurs();
            runRef();
        } else {
            runRef();
            runOurs();
        }
    }
    qel::bench::report("remove_tree", median(oursSamples), median(refSamples));
}
