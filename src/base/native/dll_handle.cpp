#include "base/native/dll_handle.h"

#include "base/native/native_runtime.h"
#include "base/native/path.h"
#include "base/native/spin_lock.h"
#include "base/native/win32_path.h"
#include "nt/nt_loader.h"
#include "nt/nt_process.h"
#include "nt/nt_rtl.h"
#include "nt/nt_teb.h"

#include <atomic>
#include <cstring>

namespace qel {

namespace {

// The directory of the process's image, which cannot change while the process lives: looked up
// at the first load and kept. One too long for the store is looked up at every load.
constexpr size_t kImageDirectoryUnits = 520;

struct ImageDirectory
{
    enum : uint32_t
    {
        Unknown = 0,
        Stored = 1,
        TooLong = 2,
    };
    std::atomic<uint32_t> state; // Stored is set after text and length (release)
    uint32_t length;
    wchar_t text[kImageDirectoryUnits];
    SpinLock lock;
};

constinit ImageDirectory g_imageDirectory{};

// Holds the process's loader lock, which the system also takes while it changes the list.
class LoaderLockGuard
{
public:
    LoaderLockGuard()
        : m_lock(*reinterpret_cast<RTL_CRITICAL_SECTION**>(nt::currentPeb() +
                                                           nt::kPebLoaderLockOffset))
    {
        (void)nt::RtlEnterCriticalSection(m_lock);
    }
    ~LoaderLockGuard() { (void)nt::RtlLeaveCriticalSection(m_lock); }
    LoaderLockGuard(const LoaderLockGuard&) = delete;
    LoaderLockGuard& operator=(const LoaderLockGuard&) = delete;

private:
    RTL_CRITICAL_SECTION* m_lock;
};

// Visits the in-load-order module list until visit returns true; the caller holds the lock.
template <typename F> const nt::LdrDataTableEntry* findModule(F&& visit)
{
    BYTE* ldr = *reinterpret_cast<BYTE**>(nt::currentPeb() + nt::kPebLdrOffset);
    if (ldr == nullptr)
        return nullptr;
    auto* head = reinterpret_cast<LIST_ENTRY*>(ldr + nt::kLdrInLoadOrderListOffset);
    for (LIST_ENTRY* link = head->Flink; link != nullptr && link != head; link = link->Flink) {
        // The load-order links are the first member of an entry, so the link's address is also the
        // entry's address; the links of another list would need an offset.
        auto* entry = reinterpret_cast<const nt::LdrDataTableEntry*>(link);
        if (visit(*entry))
            return entry;
    }
    return nullptr;
}

StringView viewOf(const nt::UnicodeString& name)
{
    if (name.Buffer == nullptr)
        return StringView();
    // Length counts bytes, and the text need not end in a NUL: a Length of 16 gives a view of 8
    // units.
    return StringView(name.Buffer, name.Length / 2);
}

wchar_t asciiLower(wchar_t c)
{
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c;
}

bool startsWithNoCase(const wchar_t* p, size_t n, const wchar_t* prefix)
{
    size_t k = std::wcslen(prefix);
    if (n < k)
        return false;
    for (size_t i = 0; i < k; ++i) {
        if (asciiLower(p[i]) != asciiLower(prefix[i]))
            return false;
    }
    return true;
}

bool isDriveAt(const wchar_t* p, size_t n, size_t i)
{
    if (n < i + 3)
        return false;
    wchar_t c = p[i];
    bool letter = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
    return letter && p[i + 1] == L':' && p[i + 2] == L'\\';
}

// The directory part of path.
QelStatus parentInto(StringView path, PathBuffer& out)
{
    TextSink sink = out.sink();
    return parentPath(path, sink);
}

QelStatus appendElement(PathBuffer& list, StringView element)
{
    QelStatus status = list.append(element);
    if (status >= 0)
        status = list.appendUnit(L';');
    return status;
}

// The directory of a library path as an absolute path, or empty: a relative directory (and a
// drive-relative one) would be searched below the current directory. A rooted one takes the
// current drive.
QelStatus libraryDirectoryOf(StringView libraryPath, PathBuffer& out)
{
    QelStatus status = parentInto(libraryPath, out);
    if (status < 0)
        return status;
    const wchar_t* d = out.text();
    size_t n = out.length();
    if (n == 0 || isFullyQualifiedPath(out.view()))
        return 0;
    // For example, the directory \tools gets the current drive, while lib does not start with a
    // separator and is cleared below, so that the caller adds no element for it.
    if (isPathSeparator(d[0])) {
        TextSink sink = out.sink();
        return getFullPath(out.view(), sink);
    }
    return out.setLength(0);
}

// The DLL path of the process parameters without elements that resolve against the current
// directory (".", relative names, empty elements).
QelStatus appendDllPathField(PathBuffer& list)
{
    BYTE* parameters =
        *reinterpret_cast<BYTE**>(nt::currentPeb() + nt::kPebProcessParametersOffset);
    if (parameters == nullptr)
        return 0;
    const auto* field =
        reinterpret_cast<const nt::UnicodeString*>(parameters + nt::kParamsDllPathOffset);
    StringView dllPath = viewOf(*field);
    const wchar_t* p = dllPath.data();
    size_t n = dllPath.length();
    bool first = true;
    size_t start = 0;
    // i runs up to and including n so that the last element, which has no semicolon after it, is
    // handled too. From C:\A;bin;;D:\B the text added is C:\A;D:\B.
    for (size_t i = 0; i <= n; ++i) {
        if (i < n && p[i] != L';')
            continue;
        if (isFullyQualifiedPath(StringView(p + start, static_cast<int64_t>(i - start)))) {
            // The separator goes before a kept element except for the first, because list already
            // ends in the semicolon that appendElement wrote.
            QelStatus status = first ? 0 : list.appendUnit(L';');
            if (status >= 0)
                status = list.append(p + start, p + i);
            if (status < 0)
                return status;
            first = false;
        }
        start = i + 1;
    }
    return 0;
}

} // namespace

DllHandle::~DllHandle()
{
    // Calls in a destructor do not reach an override in a derived class, so such a class has to do
    // its extra unloading work in its own destructor.
    DllHandle::unloadLibrary();
}

void DllHandle::unloadLibrary()
{
    void* module = m_module.exchange(nullptr, std::memory_order_acq_rel);
    if (module != nullptr)
        (void)nt::LdrUnloadDll(module);
}

HMODULE DllHandle::handle() const
{
    return static_cast<HMODULE>(m_module.load(std::memory_order_acquire));
}

QelStatus DllHandle::loadLibrary(const wchar_t* path)
{
    if (path == nullptr) {
        m_status = QEL_E_INVALID_ARGUMENT;
        return m_status;
    }
    size_t units = std::wcslen(path);
    if (units > 0x7FFF) {
        m_status = QEL_E_BAD_LENGTH;
        return m_status;
    }
    // Without a search path of our own the loader would search by default, current directory
    // included: no load then.
    WideString searchPath;
    TextSink searchSink = searchPath.sink();
    QelStatus built = buildDllSearchPath(path, searchSink);
    if (built < 0) {
        m_status = built;
        return m_status;
    }

    nt::UnicodeString name = {static_cast<USHORT>(units * 2), static_cast<USHORT>(units * 2),
                              const_cast<PWSTR>(path)};
    PVOID module = nullptr;
    nt::NtStatus status = nt::LdrLoadDll(searchPath.text(), nullptr, &name, &module);
    if (status < 0) {
        m_status = statusFromNtStatus(status);
        return m_status;
    }
    unloadLibrary();
    (void)m_module.exchange(module, std::memory_order_acq_rel);
    m_status = 0;
    return 0;
}

QelStatus DllHandle::getProcAddress(const char* name, void** address)
{
    if (m_status < 0)
        return m_status;
    // A null module would make the loader look in the main image.
    HMODULE module = handle();
    if (module == nullptr)
        return QEL_E_INVALID_HANDLE;
    if (name == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    size_t length = std::strlen(name);
    if (length > 0xFFFE)
        return QEL_E_BAD_LENGTH;
    nt::AnsiString exportName = {static_cast<USHORT>(length), static_cast<USHORT>(length + 1),
                                 const_cast<PCHAR>(name)};
    PVOID found = nullptr;
    nt::NtStatus status = nt::LdrGetProcedureAddress(module, &exportName, 0, &found);
    if (status < 0)
        return statusFromNtStatus(status);
    if (address != nullptr)
        (void)std::atomic_ref<void*>(*address).exchange(found, std::memory_order_acq_rel);
    return 0;
}

namespace {

// The directory of the image's full path (getFullPath, then parentPath of the image path by the
// process's id), from the store once it holds it.
QelStatus imageDirectory(PathBuffer& out)
{
    ImageDirectory& cache = g_imageDirectory;
    if (cache.state.load(std::memory_order_acquire) == ImageDirectory::Stored)
        return out.assign(StringView(cache.text, static_cast<int64_t>(cache.length)));
    PathBuffer image;
    TextSink imageSink = image.sink();
    QelStatus status = processImagePathById(
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(nt::currentClientId().UniqueProcess)),
        imageSink);
    if (status < 0)
        return status;
    PathBuffer imageFull;
    TextSink imageFullSink = imageFull.sink();
    status = getFullPath(image.view(), imageFullSink);
    if (status < 0)
        return status;
    status = parentInto(imageFull.view(), out);
    if (status < 0)
        return status;
    SpinLockGuard guard(cache.lock);
    if (cache.state.load(std::memory_order_acquire) == ImageDirectory::Unknown) {
        StringView directory = out.view();
        if (directory.length() < kImageDirectoryUnits) {
            std::memcpy(cache.text, directory.data(), directory.length() * sizeof(wchar_t));
            cache.length = static_cast<uint32_t>(directory.length());
            cache.state.store(ImageDirectory::Stored, std::memory_order_release);
        } else {
            cache.state.store(ImageDirectory::TooLong, std::memory_order_release);
        }
    }
    return 0;
}

} // namespace

QelStatus buildDllSearchPath(const wchar_t* libraryPath, TextSink& out)
{
    HMODULE ntdll = optionalNtdll().ntdll;
    if (ntdll == nullptr)
        return QEL_E_NOT_INITIALIZED;
    if (libraryPath == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    PathBuffer list;

    PathBuffer element;
    QelStatus status = imageDirectory(element);
    if (status >= 0)
        status = appendElement(list, element.view());
    if (status < 0)
        return status;

    PathBuffer ntdllPath;
    TextSink ntdllSink = ntdllPath.sink();
    status = modulePathOf(ntdll, ntdllSink);
    if (status < 0)
        return status;
    PathBuffer systemDirectory;
    status = parentInto(ntdllPath.view(), systemDirectory);
    if (status >= 0)
        status = appendElement(list, systemDirectory.view());
    if (status < 0)
        return status;

    StringView system = systemDirectory.view();
    size_t systemLength = system.length();
    if (systemLength != 0 && isPathSeparator(system.data()[systemLength - 1]))
        --systemLength;
    PathBuffer windowsDirectory;
    status =
        parentInto(StringView(system.data(), static_cast<int64_t>(systemLength)), windowsDirectory);
    if (status >= 0)
        status = appendElement(list, windowsDirectory.view());
    if (status >= 0)
        status = appendDllPathField(list);
    if (status < 0)
        return status;

    PathBuffer libraryDirectory;
    status = libraryDirectoryOf(StringView(libraryPath), libraryDirectory);
    if (status < 0)
        return status;
    if (libraryDirectory.length() == 0)
        return sinkAssign(out, list.view());
    PathBuffer result;
    status = appendElement(result, libraryDirectory.view());
    if (status >= 0)
        status = result.append(list.view());
    if (status < 0)
        return status;
    return sinkAssign(out, result.view());
}

QelStatus loaderNameToWin32(StringView name, TextSink& out)
{
    const wchar_t* p = name.data();
    size_t n = name.length();
    if (n == 0)
        return out.resize(0);

    const wchar_t* const uncPrefixes[] = {L"\\\\?\\UNC\\", L"\\??\\UNC\\", L"\\dosdevices\\UNC\\"};
    for (const wchar_t* prefix : uncPrefixes) {
        if (startsWithNoCase(p, n, prefix)) {
            size_t k = std::wcslen(prefix);
            PathBuffer result;
            QelStatus status = result.assign(StringView(L"\\\\", 2));
            if (status >= 0)
                status = result.append(p + k, p + n);
            if (status < 0)
                return status;
            return sinkAssign(out, result.view());
        }
    }
    const wchar_t* const drivePrefixes[] = {L"\\??\\", L"\\\\?\\", L"\\dosdevices\\"};
    for (const wchar_t* prefix : drivePrefixes) {
        size_t k = std::wcslen(prefix);
        if (startsWithNoCase(p, n, prefix) && isDriveAt(p, n, k))
            return sinkAssign(out, StringView(p + k, static_cast<int64_t>(n - k)));
    }
    // The length is tested first, so p[2] is read only when it exists. A question mark there means
    // a prefixed name that no branch above could convert, and it is refused rather than passed on
    // as a UNC path.
    if ((n >= 2 && p[0] == L'\\' && p[1] == L'\\' && (n == 2 || p[2] != L'?')) ||
        isDriveAt(p, n, 0))
        return sinkAssign(out, name);
    return QEL_E_INVALID_ARGUMENT;
}

QelStatus moduleInfoByAddress(ModuleInfo& out, uint32_t flags, const void* address)
{
    auto at = reinterpret_cast<uintptr_t>(address);
    ModuleInfo info;
    QelStatus status = 0;
    {
        LoaderLockGuard lock;
        const nt::LdrDataTableEntry* entry = findModule([at](const nt::LdrDataTableEntry& e) {
            auto base = reinterpret_cast<uintptr_t>(e.DllBase);
            // Subtracting, instead of adding base and size, avoids an overflow at the top of the
            // address space. With base 0x10000 and size 0x2000, 0x11FFF is inside and 0x12000 is
            // not.
            return base <= at && at - base < e.SizeOfImage;
        });
        if (entry == nullptr)
            return QEL_E_INVALID_DATA;
        info.base = reinterpret_cast<uintptr_t>(entry->DllBase);
        info.size = entry->SizeOfImage;
        // The names are copied while the lock is held, because the entry's buffers belong to the
        // loader and can go away when the module is unloaded.
        if (flags & kModuleInfoBaseName)
            status = info.baseName.assign(viewOf(entry->BaseDllName));
        if (status >= 0 && (flags & kModuleInfoFullName)) {
            TextSink fullSink = info.fullName.sink();
            status = loaderNameToWin32(viewOf(entry->FullDllName), fullSink);
        }
    }
    if (status < 0)
        return status;
    // out is touched only after the steps above have succeeded. A name that flags did not ask for
    // is replaced too, by the unset one in info.
    out.base = info.base;
    out.size = info.size;
    out.baseName.swap(info.baseName);
    out.fullName.swap(info.fullName);
    return 0;
}

QelStatus moduleFullNameByAddress(const void* address, TextSink& out)
{
    ModuleInfo info;
    QelStatus status = moduleInfoByAddress(info, kModuleInfoFullName, address);
    if (status < 0)
        return status;
    TextSink source = info.fullName.sink();
    return sinkTransfer(out, source);
}

QelStatus modulePathOf(HMODULE module, TextSink& out)
{
    PathBuffer fullName;
    {
        LoaderLockGuard lock;
        // DllBase must equal module exactly; an address inside the image, which
        // moduleInfoByAddress accepts, is not found here.
        const nt::LdrDataTableEntry* entry =
            findModule([module](const nt::LdrDataTableEntry& e) { return e.DllBase == module; });
        if (entry == nullptr)
            return QEL_E_INVALID_ARGUMENT;
        QelStatus status = fullName.assign(viewOf(entry->FullDllName));
        if (status < 0)
            return status;
    }
    // The conversion works on the copy after the lock is released, so it does not hold up the
    // loader.
    return toWin32Path(fullName.view(), out);
}

QelStatus moduleDirectoryOf(HMODULE module, CharBuffer& buffer, size_t* needed)
{
    PathBuffer path;
    TextSink pathSink = path.sink();
    QelStatus status = modulePathOf(module, pathSink);
    if (status < 0)
        return status;
    PathBuffer directory;
    status = parentInto(path.view(), directory);
    if (status < 0)
        return status;
    size_t length = directory.length();
    // A length equal to the capacity leaves no room for the NUL: 10 units need a capacity of 11.
    // buffer is left unchanged in this case.
    if (length >= buffer.capacity || buffer.data == nullptr) {
        if (needed != nullptr)
            *needed = length + 1;
        return QEL_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer.data, directory.text(), length * sizeof(wchar_t));
    buffer.data[length] = 0;
    buffer.length = length;
    if (needed != nullptr)
        *needed = length + 1;
    return 0;
}

} // namespace qel
