#pragma once
// Library loading through the native loader, and what the loader knows about the modules in the
// process. Loads search the library's own directory, the host's directory, the system and Windows
// directories and the process's DLL path; never the current directory.

#include "base/native/process_image_path.h"
#include "base/qel_status.h"
#include "base/text/string_view.h"
#include "base/text/text_sink.h"
#include "base/text/wide_string.h"

#include <atomic>
#include <windows.h>

#include <cstdint>

namespace qel {

// One loaded library. A failed load keeps the library held before and records the failure,
// which getProcAddress then reports. Not for loading and unloading from several threads at once.
class DllHandle
{
public:
    DllHandle() = default;
    virtual ~DllHandle();
    DllHandle(const DllHandle&) = delete;
    DllHandle& operator=(const DllHandle&) = delete;

    // Unloads the held library, if any, and clears the handle.
    virtual void unloadLibrary();

    // Loads path (NUL-terminated) with the search path of buildDllSearchPath; on success the
    // previously held library is unloaded after the new one is in. A search path that cannot be
    // built fails the load with its status (QEL_E_NOT_INITIALIZED before the native runtime is
    // started): the loader's default search would include the current directory.
    [[nodiscard]] QelStatus loadLibrary(const wchar_t* path);
    // The address of an export; stored into *address (if given) with an atomic exchange.
    // QEL_E_INVALID_HANDLE when nothing is held (never loaded, or unloaded).
    [[nodiscard]] QelStatus getProcAddress(const char* name, void** address);

    HMODULE handle() const;
    QelStatus lastStatus() const { return m_status; }

private:
    std::atomic<void*> m_module{nullptr};
    QelStatus m_status = 0;
};

// "dir;" elements: the library's directory (when path has one that is absolute, or rooted and
// completed with the current drive), the host image's directory, the system directory, the
// Windows directory, then the DLL path of the process parameters without its relative elements.
// QEL_E_NOT_INITIALIZED before the native runtime is started. The current directory is left out: it
// is whatever the host's starter chose, and loading code from there is the planted-library hole.
// The image's directory is asked for at the first call only (the image does not move).
[[nodiscard]] QelStatus buildDllSearchPath(const wchar_t* libraryPath, TextSink& out);

constexpr uint32_t kModuleInfoBaseName = 0x1;
constexpr uint32_t kModuleInfoFullName = 0x2;

struct ModuleInfo
{
    uint64_t base = 0;
    uint64_t size = 0;
    WideString baseName;
    WideString fullName;
};

// The module containing address, from the loader's list (read under the loader lock). flags
// ask for the base name and the full name (in Win32 form). QEL_E_INVALID_DATA when no module
// holds the address; QEL_E_INVALID_ARGUMENT for a full name of no known form.
[[nodiscard]] QelStatus moduleInfoByAddress(ModuleInfo& out, uint32_t flags, const void* address);

// The full name (Win32 form) of the module containing address.
[[nodiscard]] QelStatus moduleFullNameByAddress(const void* address, TextSink& out);

// A loader full name in Win32 form: "\??\", "\\?\" and "\dosdevices\" prefixes are removed from
// drive paths and turned into "\\" for UNC paths; Win32 drive and UNC paths are kept.
[[nodiscard]] QelStatus loaderNameToWin32(StringView name, TextSink& out);

// The Win32 path of a loaded module; QEL_E_INVALID_ARGUMENT when module is not loaded.
[[nodiscard]] QelStatus modulePathOf(HMODULE module, TextSink& out);

// The directory of a loaded module, NUL-terminated in buffer; QEL_E_INSUFFICIENT_BUFFER with
// *needed (if given) set to the length plus one when it does not fit.
[[nodiscard]] QelStatus moduleDirectoryOf(HMODULE module, CharBuffer& buffer, size_t* needed);

} // namespace qel
