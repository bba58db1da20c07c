#pragma once
// RegistryKeyRef: a registry key that remembers where it stands (a predefined root, or a parent
// key, and the path opened so far) and opens native handles lazily, as weakly as each
// operation allows. A key rooted at HKEY_CLASSES_ROOT sees the merged classes view: reads look
// in the user's classes first, writes go to the machine's first, deletions apply to both.
//
// One thread at a time; the key takes no lock. A child key must not outlive its parent.

#include "base/qel_status.h"
#include "base/registry/registry_key_node.h"
#include "base/registry/registry_roots.h"
#include "base/text/byte_vector.h"
#include "base/text/string_view.h"
#include "base/text/text_sink.h"
#include "base/text/wide_string.h"

#include <windows.h>

#include <cstdint>
#include <memory>

namespace qel {

// A value as read: its type code and data bytes. String data (REG_SZ, REG_EXPAND_SZ) always
// ends in a NUL unit: a missing one is added, and a stray odd byte is completed to a unit.
struct RegistryValue
{
    int32_t type = 0;
    ByteVector data;
};

class RegistryKeyRef
{
public:
    // A key at a predefined root (kHkey...). HKEY_CLASSES_ROOT gets the merged classes view.
    explicit RegistryKeyRef(uint32_t root);
    // A key below parent, starting at the parent's current location with its view and flags.
    explicit RegistryKeyRef(RegistryKeyRef* parent);
    ~RegistryKeyRef();
    RegistryKeyRef(const RegistryKeyRef&) = delete;
    RegistryKeyRef& operator=(const RegistryKeyRef&) = delete;

    uint32_t root() const { return m_root; }
    RegistryKeyRef* parent() const { return m_parent; }
    int32_t view() const { return m_view; }
    uint32_t flags() const { return m_flags; }
    // True while the key holds a handle of its own (after open or openOrCreate).
    bool isOpen() const { return m_node != nullptr && m_node->state != KeyNodeClosed; }

    // Makes the native side; QEL_E_OUT_OF_MEMORY when that fails. Every operation calls it.
    [[nodiscard]] QelStatus ensureNode();

    // Sets the view word. The mode must match an open key's (or a closed child's parent's):
    // QEL_E_NOT_SUPPORTED; 32/64-bit modes need a 64-bit system: QEL_E_NOT_AVAILABLE; the
    // native mode needs HKLM, HKU or a parent: QEL_E_INVALID_COMBINATION.
    [[nodiscard]] QelStatus setView(int32_t view);

    // Descends to path below the current location (read access). QEL_E_NOT_FOUND when it does
    // not exist or cannot name a key (a leading separator, two in a row, a name the system
    // calls invalid, a path too long for a native name); on failure the key stays where it was.
    [[nodiscard]] QelStatus open(StringView path);
    // open, or create the missing keys along path (full access).
    [[nodiscard]] QelStatus openOrCreate(StringView path);
    // True when path below the current location can be opened for reading.
    bool keyExists(StringView path);
    bool valueExists(StringView name);
    // Deletes path below the current location; recursive deletes its sub-keys first.
    [[nodiscard]] QelStatus deleteKey(StringView path, bool recursive);
    [[nodiscard]] QelStatus deleteValue(StringView name);

    // Value queries: QEL_E_WRONG_TYPE for another type, QEL_E_BAD_LENGTH for a DWORD that is
    // not 4 bytes, the system's status (QEL_E_FILE_NOT_FOUND) for a missing value. The output
    // is written only on success.
    [[nodiscard]] QelStatus queryDword(uint32_t& out, StringView name);
    // REG_SZ or REG_EXPAND_SZ (unexpanded) without its terminator; REG_MULTI_SZ is refused.
    [[nodiscard]] QelStatus queryString(WideString& out, StringView name);
    [[nodiscard]] QelStatus queryString(TextSink& out, StringView name);
    [[nodiscard]] QelStatus readValue(RegistryValue& out, StringView name);

    // An empty name is the key's default value.
    [[nodiscard]] QelStatus setString(StringView text, StringView name);
    [[nodiscard]] QelStatus setDword(uint32_t value, StringView name, bool bigEndian);
    [[nodiscard]] QelStatus setValue(uint32_t type, const void* data, uint32_t size,
                                     StringView name);

    // Loads the hive file (a Win32 path) as sub-key name of the current location; unloads it.
    [[nodiscard]] QelStatus loadHive(StringView name, StringView file);
    void unloadHive(StringView name);

    // Back to the parent's location (or the root). Never fails.
    void close();
    // Closes the key and moves it to a predefined root with no parent; the view is kept, the
    // merged classes view applies only to HKEY_CLASSES_ROOT.
    void repositionAtRoot(uint32_t root);

    // A new handle on the current location with access plus the view bits, merged for a
    // classes root (for change notification). The caller closes it.
    [[nodiscard]] QelStatus openCurrent(ACCESS_MASK access, HANDLE* out);

    // The access masks of this key: KEY_READ, KEY_ALL_ACCESS with the view bits.
    ACCESS_MASK readMask() const;
    ACCESS_MASK fullMask() const;

private:
    RegistryKeyRef(uint32_t root, int32_t view);

    [[nodiscard]] QelStatus readHandle(HANDLE& out);
    [[nodiscard]] QelStatus fullHandle(HANDLE& out);
    // fullHandle with a predefined root turned into its real handle, for the native calls.
    [[nodiscard]] QelStatus resolvedFullHandle(HANDLE& out);
    [[nodiscard]] QelStatus currentHandle(HANDLE& out);
    void closeHandles();

    [[nodiscard]] QelStatus mergedOpen(HANDLE parent, StringView path, ACCESS_MASK access,
                                       HANDLE* out);
    [[nodiscard]] QelStatus mergedCreate(HANDLE parent, StringView path, ACCESS_MASK access,
                                         HANDLE* out);
    [[nodiscard]] QelStatus createOneKey(StringView name);
    [[nodiscard]] QelStatus createKeyPath(StringView path);

    [[nodiscard]] QelStatus queryValue(HANDLE key, StringView name, uint32_t* type, void* data,
                                       uint32_t capacity, uint32_t* length);
    [[nodiscard]] QelStatus mergedQueryValue(HANDLE key, StringView name, uint32_t* type,
                                             void* data, uint32_t capacity, uint32_t* length);
    bool valueAt(HANDLE key, StringView name);

    [[nodiscard]] QelStatus deleteCopy(HANDLE parent, StringView path, bool recursive,
                                       ACCESS_MASK mask);
    [[nodiscard]] QelStatus deleteTree(HANDLE parent, StringView path, ACCESS_MASK mask, int depth);
    [[nodiscard]] QelStatus deleteBothCopies(HANDLE current, StringView path, bool recursive,
                                             ACCESS_MASK mask);

    std::unique_ptr<RegistryKeyNode> m_node;
    uint32_t m_root = 0;
    RegistryKeyRef* m_parent = nullptr;
    int32_t m_view = 0;
    uint32_t m_flags = 0;
};

// Reads a REG_SZ value of the key with absolute native name path, without a key object.
// QEL_E_WRONG_TYPE unless the value is REG_SZ data ending in a NUL unit.
[[nodiscard]] QelStatus readStringValue(StringView path, StringView name, TextSink& out);

} // namespace qel
