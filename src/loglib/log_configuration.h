#pragma once
// LogConfiguration: makes sure, once, that the log library knows the module's log and
// configuration directories and has read "vvpnlog.cfg", and hands out named loggers. A
// module-wide shared instance; reference counted. Logging is optional: without the library every
// logger is null and records are skipped.
//
// The configuration directory (the user's local application data, then Qel\log\vor1) is made
// writable for restricted code and low-integrity processes: other parts of the product running
// sandboxed write there. The log library reads its configuration file from that directory, so
// such a process can change what the library is told to do (where it writes, how much). A
// reparse point at that name is left as it is and the directories are not set: the entries
// added for sandboxed writers would land on whatever it leads to.
//
// The log directory is the machine's shared folder only when an installer made it (its owner
// is the system, the administrators or the installer service); a folder planted there by any
// other user would receive every user's records.

#include "base/counted_ref.h"
#include "base/folders/numbered_folders.h"
#include "base/qel_status.h"
#include "base/security/well_known_sid.h"
#include "base/shared_instance.h"
#include "base/text/wide_string.h"
#include "log/logger.h"
#include "loglib/log_library.h"

#include <atomic>
#include <cstdint>

namespace qel {

// prepareConfigDirectory options.
constexpr uint32_t kConfigAllowRestricted = 0x1; // allow entry for S-1-5-12, inherited
constexpr uint32_t kConfigLowIntegrity = 0x2;    // low mandatory label, inherited
constexpr uint32_t kConfigRoaming = 0x4;         // below the roaming application data instead
constexpr uint32_t kConfigIgnoreSecurity = 0x8;  // a failure to adjust the security is no failure
// What the module passes.
constexpr uint32_t kConfigDefaultOptions = 11;

class LogConfiguration
{
public:
    // The module's configuration over the shared LogLibrary, count 1.
    [[nodiscard]] static QelStatus createInstance(LogConfiguration** out);
    // Tests only: a configuration over library (referenced until the configuration goes).
    [[nodiscard]] static QelStatus createFor(LogLibrary* library, LogConfiguration** out);

    int32_t addRef();
    int32_t release();

    // The logger called name, or null when the library is not available; always 0. Until the
    // configuration succeeded once, each call tries it again first (its failure is not
    // reported). Any thread.
    [[nodiscard]] QelStatus getLogger(const wchar_t* name, Logger** out);

    // Loads the library, tells its log object the directories (unless it has them already) and
    // has it read fileName. The failure of any step is returned; without the library nothing is
    // looked up or made.
    [[nodiscard]] QelStatus configure(const wchar_t* fileName);

    bool configured() const { return m_configured.load(std::memory_order_acquire) != 0; }
    // The module's last finish: the next getLogger configures again (and reports a refused
    // configuration directory again).
    void reset()
    {
        m_configured.store(uint8_t{0}, std::memory_order_release);
        m_refusalReported.store(uint8_t{0}, std::memory_order_release);
    }

private:
    LogConfiguration() = default;
    ~LogConfiguration();
    LogConfiguration(const LogConfiguration&) = delete;
    LogConfiguration& operator=(const LogConfiguration&) = delete;

    SharedInstanceHandle<LogLibrary> library() const;

    // One warning per module start for a configuration directory that is a reparse point.
    void reportRefusedDirectory(Logger* logger);

    WideString m_fileName;
    std::atomic<uint8_t> m_configured{0};
    std::atomic<uint8_t> m_refusalReported{0};
    RefCount m_refs;
    CountedRef<LogLibrary> m_library; // empty: the shared one
};

// A reference to the module's shared LogConfiguration (empty only when memory ran out).
SharedInstanceHandle<LogConfiguration> acquireLogConfiguration();

// folder, then "Qel", middle and last, joined with backslashes.
[[nodiscard]] QelStatus productDataPath(SpecialFolderId folder, StringView middle, StringView last,
                                        WideString& out);

// What is known of CommonAppData\Qel\log\vor1 when the log directory is chosen.
struct SharedLogFolderFacts
{
    bool found = false;               // its attributes could be read
    uint32_t attributes = 0;          // of the name itself, not of what a link leads to
    const SidBuffer* owner = nullptr; // null when the owner could not be read
};

enum class LogFolderChoice
{
    Shared,          // CommonAppData\Qel\log\vor1
    ModuleDirectory, // the directory of the module's own file
};

// The shared folder only when it is a directory, not a reparse point, owned by LocalSystem
// (S-1-5-18), the administrators (S-1-5-32-544) or the installer service (TrustedInstaller,
// S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464). Its access list is left to
// the installer: a shared log folder is one that all users may write.
LogFolderChoice chooseLogFolder(const SharedLogFolderFacts& facts);

// CommonAppData\Qel\log\vor1 when chooseLogFolder takes it (its owner is read without
// following a reparse point), else the directory of the module's own file.
[[nodiscard]] QelStatus computeLogDirectory(WideString& out);

// Whether the configuration folder, by the attributes of the name itself, may be opened to
// sandboxed writers: 0 for a directory, kStatusReparsePointRefused for a reparse point (a
// junction there would carry the entries to its target), QEL_E_ALREADY_EXISTS for a file.
[[nodiscard]] QelStatus configFolderVerdict(uint32_t attributes);

// Creates LocalAppData\Qel\log\vor1 (RoamingAppData with kConfigRoaming) with its missing
// parents and merges the entries the options ask for into its security, never through a
// reparse point; the directory in out. A folder that configFolderVerdict refuses is a failure
// whatever the options, and is left as it is.
[[nodiscard]] QelStatus prepareConfigDirectory(uint32_t options, WideString& out);

// Tests only: productDataPath uses root\<folder number> in place of each special folder; null
// restores the folders. Not thread-safe: set it before anything configures.
void setProductDataRootForTest(const wchar_t* root);

} // namespace qel
