#include "appapi/app_api_binder.h"

#include "base/native/path.h"
#include "base/native/test_override.h"
#include "base/registry/registry_key_ref.h"
#include "base/registry/registry_roots.h"
#include "base/text/wide_string.h"

namespace qel {
namespace {

constexpr const wchar_t kRegistrationKeyPath[] = L"Software\\Qel\\Vor";
constexpr const wchar_t kRegistrationValueName[] = L"AppApi1_x64";

TextOverride g_registrationOverride;

// The library's path as registered; a failure is not reported, the caller just has no path.
QelStatus readLibraryPath(WideString& out)
{
    WideString keyPath;
    QelStatus status = g_registrationOverride.read(StringView(kRegistrationKeyPath), keyPath);
    if (status < 0)
        return status;
    RegistryKeyRef key(kHkeyLocalMachine);
    if (is64BitSystem()) {
        // The view must be chosen before open, which uses it; a 32-bit system keeps the default
        // view.
        status = key.setView(kView64Bit);
        if (status < 0)
            return status;
    }
    status = key.open(keyPath.view());
    if (status < 0)
        return status;
    return key.queryString(out, StringView(kRegistrationValueName));
}

} // namespace

QelStatus setAppApiRegistrationForTesting(StringView keyPath)
{
    return g_registrationOverride.set(keyPath);
}

void AppApiBinder::destroy()
{
    delete this;
}

QelStatus AppApiBinder::bind(AppApiFunctionTable* table)
{
    if (isLoaded())
        return QEL_E_LOCKED;
    if (table == nullptr)
        return QEL_E_INVALID_ARGUMENT;

    // A failure to read the registration or load the library is "not found", except running out
    // of memory, which says nothing of the library.
    WideString path;
    QelStatus status = readLibraryPath(path);
    if (status >= 0 && !path.empty()) {
        // A relative value would go through the loader's search order (the host's current
        // directory among others), where whoever starts the host chooses what is found.
        if (!isFullyQualifiedPath(path.view()))
            return QEL_E_INVALID_NAME;
        status = m_library.loadLibrary(path.text());
    }
    if (status == QEL_E_OUT_OF_MEMORY)
        return status;
    if (!isLoaded())
        return QEL_E_OBJECT_NOT_FOUND;

    for (size_t i = 0; i < kAppApiSlotCount; ++i) {
        void* address = nullptr;
        status = m_library.getProcAddress(kAppApiExportNames[i], &address);
        if (status < 0)
            return kAppApiExportGroups[i] <= 2 ? status : QEL_W_PROC_NOT_FOUND;
        table->slots[i].store(address, std::memory_order_release);
    }
    return 0;
}

} // namespace qel
