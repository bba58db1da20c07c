#include "loglib/log_configuration.h"

#include "base/files/file_operations.h"
#include "base/native/path.h"
#include "base/security/secured_object.h"
#include "base/security/security_descriptor.h"
#include "module/module_entry.h"

#include <cstring>
#include <new>

namespace qel {
namespace {

constexpr const wchar_t* kLogSource = SourceId::kLogConfiguration;

constexpr wchar_t kConfigurationFile[] = L"vvpnlog.cfg";
// Inherited by subdirectories and files.
constexpr uint32_t kInheritedEntry = 0x3;
constexpr uint32_t kDirectoryAttribute = 0x10;
constexpr uint32_t kReparsePointAttribute = 0x400;

const wchar_t* g_productDataRoot = nullptr;

SharedInstance<LogConfiguration> g_sharedConfiguration;

const TeardownRegistration g_teardown(TeardownSlot::LogConfiguration,
                                      [] { g_sharedConfiguration.teardown(); });

// The loggers handed out belong to the log object given back here: the host has released every
// object that held one before its last finish.
const ModuleFinishRegistration g_finish(ModuleFinishSlot::LogLibrary, [] {
    // The state is looked at first because acquire would otherwise create a configuration merely
    // to reset it.
    const uint32_t state = g_sharedConfiguration.state();
    if (state != SharedInstance<LogConfiguration>::Absent &&
        state != SharedInstance<LogConfiguration>::Finished) {
        SharedInstanceHandle<LogConfiguration> configuration = g_sharedConfiguration.acquire();
        // If the flag stayed set, getLogger would skip configure after the unload below.
        if (configuration)
            configuration.get()->reset();
    }
    unloadSharedLogLibrary();
});

// S-1-16-4096, the low mandatory level.
SidBuffer lowIntegritySid()
{
    // Binary SID layout: revision 1, one sub-authority, then a six-byte big-endian authority whose
    // last byte is 16. The sub-authority is little-endian, so bytes 00 10 00 00 read as 0x1000 =
    // 4096. The bytes not assigned here rely on the zero initialization.
    SidBuffer sid{};
    sid.bytes[0] = 1;
    sid.bytes[1] = 1;
    sid.bytes[7] = 16;
    sid.bytes[8] = 0x00;
    sid.bytes[9] = 0x10;
    return sid;
}

// Identifier authority 5 (NT) and the sub-authorities of an owner an installer leaves.
struct TrustedOwner
{
    uint8_t count;
    uint32_t subAuthorities[6];
};
// LocalSystem, the administrators and the installer service (TrustedInstaller).
constexpr TrustedOwner kTrustedOwners[] = {
    {1, {18}},
    {2, {32, 544}},
    {6, {80, 956008885, 3418522649, 1831038044, 1853292631, 2271478464}},
};

bool isTrustedOwner(const SidBuffer& sid)
{
    static constexpr uint8_t kNtAuthority[6] = {0, 0, 0, 0, 0, 5};
    if (sid.bytes[0] != 1 || std::memcmp(sid.bytes + 2, kNtAuthority, 6) != 0)
        return false;
    for (const TrustedOwner& owner : kTrustedOwners) {
        if (sid.bytes[1] != owner.count)
            continue;
        bool same = true;
        for (uint8_t i = 0; i < owner.count && same; ++i) {
            uint32_t sub;
            std::memcpy(&sub, sid.bytes + 8 + 4 * i, 4);
            same = sub == owner.subAuthorities[i];
        }
        if (same)
            return true;
    }
    return false;
}

QelStatus configDirectoryPath(uint32_t options, WideString& out)
{
    const SpecialFolderId folder = (options & kConfigRoaming) ? SpecialFolderId::RoamingAppData
                                                              : SpecialFolderId::LocalAppData;
    return productDataPath(folder, StringView(L"log"), StringView(L"vor1"), out);
}

QelStatus allowSandboxedWriters(const WideString& directory, uint32_t options)
{
    if ((options & (kConfigAllowRestricted | kConfigLowIntegrity)) == 0)
        return 0;
    SecurityDescriptor wanted;
    QelStatus status = 0;
    if (options & kConfigAllowRestricted)
        status = wanted.addAllowedForRestricted(kInheritedEntry);
    if (status >= 0 && (options & kConfigLowIntegrity)) {
        SidBuffer low = lowIntegritySid();
        status = wanted.setLabel(low.sid(), kInheritedEntry);
    }
    if (status < 0)
        return status;
    SecuredObjectRef target;
    target.kind = kSecuredFile;
    target.refuseReparsePoint = true;
    status = target.path.assign(directory.view());
    if (status < 0)
        return status;
    return mergeSecurity(wanted, target);
}

} // namespace

QelStatus LogConfiguration::createInstance(LogConfiguration** out)
{
    return createFor(nullptr, out);
}

QelStatus LogConfiguration::createFor(LogLibrary* library, LogConfiguration** out)
{
    auto* configuration = new (std::nothrow) LogConfiguration;
    if (configuration == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    QelStatus status = configuration->m_fileName.assign(StringView(kConfigurationFile));
    if (status < 0) {
        delete configuration;
        return status;
    }
    configuration->m_library = CountedRef<LogLibrary>::share(library);
    *out = configuration;
    return 0;
}

LogConfiguration::~LogConfiguration() = default;

int32_t LogConfiguration::addRef()
{
    return m_refs.increment();
}

int32_t LogConfiguration::release()
{
    int32_t count = m_refs.decrement();
    if (count == 0)
        delete this;
    return count;
}

SharedInstanceHandle<LogLibrary> LogConfiguration::library() const
{
    if (!m_library)
        return acquireLogLibrary();
    SharedInstanceHandle<LogLibrary> handle;
    handle.adopt(CountedRef<LogLibrary>::share(m_library.get()).detach(), false);
    return handle;
}

QelStatus LogConfiguration::getLogger(const wchar_t* name, Logger** out)
{
    QelStatus configuration = 0;
    if (!configured() && !m_fileName.empty()) {
        configuration = configure(m_fileName.text());
        if (configuration >= 0)
            m_configured.store(uint8_t{1}, std::memory_order_release);
    }
    *out = nullptr;
    SharedInstanceHandle<LogLibrary> held = this->library();
    LogLibrary* library = held.get();
    if (library == nullptr)
        return 0;
    if (library->logObject() != nullptr || library->ensureLoaded() >= 0) {
        Logger* logger = nullptr;
        LogObject* object = library->logObject();
        if (object != nullptr && object->getLogger(&logger, name) >= 0)
            *out = logger;
    }
    if (configuration == kStatusReparsePointRefused)
        reportRefusedDirectory(*out);
    return 0;
}

void LogConfiguration::reportRefusedDirectory(Logger* logger)
{
    if (logger == nullptr || m_refusalReported.exchange(uint8_t{1}, std::memory_order_acq_rel))
        return;
    WideString directory;
    if (configDirectoryPath(kConfigDefaultOptions, directory) >= 0)
        QEL_LOG(Warning, logger, 201, directory.text());
}

QelStatus LogConfiguration::configure(const wchar_t* fileName)
{
    SharedInstanceHandle<LogLibrary> held = this->library();
    LogLibrary* library = held.get();
    if (library == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    if (library->logObject() == nullptr) {
        library->clearLibraryDirectory();
        // Loaded before the question is asked: another module of the process may have set the
        // directories already, and they are not to be overwritten. Loaded before the directories
        // are looked for, too: without a library (a load that failed stays failed) the answer is
        // the same, and nothing is looked up for it.
        QelStatus status = library->ensureLoaded();
        if (status < 0)
            return status;
    }
    WideString logDirectory;
    QelStatus status = computeLogDirectory(logDirectory);
    if (status < 0)
        return status;
    LogObject* object = library->logObject();
    if (object == nullptr || object->isConfigured() == 0) {
        WideString configDirectory;
        status = prepareConfigDirectory(kConfigDefaultOptions, configDirectory);
        if (status < 0)
            return status;
        status = library->setDirectories(logDirectory.text(), configDirectory.text());
        if (status < 0)
            return status;
    }
    return library->loadConfiguration(fileName);
}

SharedInstanceHandle<LogConfiguration> acquireLogConfiguration()
{
    return g_sharedConfiguration.acquire();
}

QelStatus productDataPath(SpecialFolderId folder, StringView middle, StringView last,
                          WideString& out)
{
    // The path is built in a local and swapped into out at the end, so a failure leaves the
    // caller's string as it was.
    WideString path;
    QelStatus status = 0;
    if (g_productDataRoot != nullptr) {
        const int32_t number = static_cast<int32_t>(folder);
        // Holds two digits, so the folder number must lie between 0 and 99. For 7 the array is
        // "07" and digits + 1 skips the leading zero; 28 is used whole. With the root C:\t, 28
        // begins the path C:\t\28.
        const wchar_t digits[] = {static_cast<wchar_t>(L'0' + number / 10),
                                  static_cast<wchar_t>(L'0' + number % 10), 0};
        const wchar_t* text = number < 10 ? digits + 1 : digits;
        status = path.assign(StringView(g_productDataRoot));
        if (status >= 0)
            status = path.appendBackslash();
        if (status >= 0)
            status = path.append(StringView(text));
    } else {
        TextSink sink = path.sink();
        status = getSpecialFolder(folder, sink);
    }
    if (status < 0)
        return status;
    // A folder such as a drive root may already end in a separator. The empty test comes first
    // because length() - 1 has no valid index in an empty path.
    if (path.empty() || !isPathSeparator(path[path.length() - 1]))
        status = path.appendBackslash();
    if (status >= 0)
        status = path.append(StringView(L"Qel\\"));
    if (status >= 0)
        status = path.append(middle);
    if (status >= 0)
        status = path.appendBackslash();
    if (status >= 0)
        status = path.append(last);
    if (status < 0)
        return status;
    out.swap(path);
    return 0;
}

LogFolderChoice chooseLogFolder(const SharedLogFolderFacts& facts)
{
    const bool directory = facts.found && (facts.attributes & kDirectoryAttribute) != 0 &&
                           (facts.attributes & kReparsePointAttribute) == 0;
    if (directory && facts.owner != nullptr && isTrustedOwner(*facts.owner))
        return LogFolderChoice::Shared;
    return LogFolderChoice::ModuleDirectory;
}

QelStatus computeLogDirectory(WideString& out)
{
    WideString path;
    SharedLogFolderFacts facts;
    SecurityDescriptor security;
    if (productDataPath(SpecialFolderId::CommonAppData, StringView(L"log"), StringView(L"vor1"),
                        path) >= 0) {
        facts.found = fileAttributes(facts.attributes, path.view()) >= 0;
        SecuredObjectRef folder;
        folder.kind = kSecuredFile;
        folder.refuseReparsePoint = true;
        if (facts.found && folder.path.assign(path.view()) >= 0 &&
            readSecurity(security, folder, kSecurityOwner) >= 0 && security.ownerNumber() != -1)
            facts.owner = &security.owner();
    }
    if (chooseLogFolder(facts) == LogFolderChoice::Shared) {
        out.swap(path);
        return 0;
    }
    WideString own;
    TextSink sink = own.sink();
    QelStatus status = moduleOwnDirectory(sink);
    if (status < 0)
        return status;
    out.swap(own);
    return 0;
}

QelStatus configFolderVerdict(uint32_t attributes)
{
    if (attributes & kReparsePointAttribute)
        return kStatusReparsePointRefused;
    if ((attributes & kDirectoryAttribute) == 0)
        return QEL_E_ALREADY_EXISTS;
    return 0;
}

QelStatus prepareConfigDirectory(uint32_t options, WideString& out)
{
    WideString path;
    QelStatus status = configDirectoryPath(options, path);
    if (status < 0)
        return status;
    status = createDirectory(path.view(), true, nullptr);
    if (status < 0 && status != QEL_E_ALREADY_EXISTS)
        return status;
    uint32_t attributes = 0;
    status = fileAttributes(attributes, path.view());
    if (status >= 0)
        status = configFolderVerdict(attributes);
    if (status < 0)
        return status;
    status = allowSandboxedWriters(path, options);
    // A link planted after the look above is refused by the merge itself; that is no mere
    // failure to adjust the security.
    if ((options & kConfigIgnoreSecurity) && status != kStatusReparsePointRefused)
        status = 0;
    if (status < 0)
        return status;
    out.swap(path);
    return 0;
}

void setProductDataRootForTest(const wchar_t* root)
{
    // Only the pointer is kept: the string must stay alive until the root is replaced or set to
    // null.
    g_productDataRoot = root;
}

} // namespace qel
