#include "base/registry/registry_key_ref.h"

#include "base/native/kernel_handle.h"
#include "base/native/path.h"
#include "base/native/query_buffer.h"
#include "base/registry/registry_paths.h"
#include "base/text/text_case.h"
#include "nt/nt_registry.h"
#include "nt/nt_sync.h"

#include <cstring>
#include <new>
#include <utility>

namespace qel {
namespace {

// Win32 error 161 (bad path name) and 1018 (key marked for deletion) as they arrive here.
constexpr QelStatus kStatusBadPathName = makeStatus(0xC00700A1);
constexpr QelStatus kStatusKeyMarkedForDeletion = makeStatus(0xC00703FA);
// STATUS_NO_MORE_ENTRIES as statusFromNtStatus gives it.
constexpr QelStatus kStatusNoMoreEntries = makeStatus(0x80070103);

// Upper case because createKeyPath searches an upcased copy of the path.
constexpr wchar_t kDoubleWow6432Node[] = L"\\WOW6432NODE\\WOW6432NODE";
// One separator and the eleven letters of the name, so erasing this many units removes one whole
// component.
constexpr size_t kWow6432NodeUnits = 12;
// "SOFTWARE\Classes" and its separator, the head of every classes-relative path.
constexpr size_t kClassesPrefixUnits = 17;
// The registry nests at most 512 levels; deeper means a link loop, not a tree.
constexpr int kMaxDeleteDepth = 512;

constexpr size_t kQueryBufferSize = 256;
constexpr ULONG kValueHeaderSize = nt::kKeyValuePartialInfoHeaderSize;

// Multi-string data is not counted here, so readValue adds no terminator to it and queryString
// reports a wrong type.
bool isStringType(uint32_t type)
{
    return type == nt::kRegSz || type == nt::kRegExpandSz;
}

bool isNotFound(QelStatus status)
{
    return status == QEL_E_FILE_NOT_FOUND || status == QEL_E_PATH_NOT_FOUND;
}

// A path below a key with an empty component (a leading separator, or two in a row) names no
// key. The system's answer to such a name depends on how the path is finally opened: relative,
// merged below the classes or rewritten absolute for the 32-bit view, where Wine folds the
// separators together and opens a key.
bool hasEmptyComponent(StringView path)
{
    const wchar_t* text = path.data();
    size_t length = path.length();
    for (size_t i = 0; i < length; ++i) {
        // For "a\\b" the second separator follows another one and the path is refused. A single
        // trailing separator passes, and so does an empty path, which the callers use to open the
        // base key itself again.
        if (text[i] == L'\\' && (i == 0 || text[i - 1] == L'\\'))
            return true;
    }
    return false;
}

// Appends "\path" to a key path; an empty path adds nothing.
QelStatus appendSubPath(WideString& keyPath, StringView path)
{
    if (path.empty())
        return 0;
    QelStatus status = keyPath.appendBackslash();
    if (status < 0)
        return status;
    return keyPath.append(path);
}

// Opens the machine's copy of a key of the user's classes for reading values; false where key
// is not the user's copy or the machine has none.
bool openMachineClassesCopy(RegistryKeyNode& node, HANDLE key, KernelHandle& machine)
{
    WideString relative;
    bool isMachine = false;
    if (classesRelativePath(node.roots, key, relative, isMachine) < 0 || isMachine)
        return false;
    return openKeyRaw(node, rootHandleValue(kHkeyLocalMachine), machine.out(), relative,
                      nt::kKeyQueryValue) >= 0;
}

// Opens parent\path for deletion and deletes it.
QelStatus deleteOneKey(RegistryKeyNode& node, HANDLE parent, StringView path, ACCESS_MASK mask)
{
    KernelHandle key;
    QelStatus status = openKeyRaw(node, parent, key.out(), path, mask | nt::kDelete);
    if (status < 0)
        return status;
    nt::NtStatus ntStatus = nt::ZwDeleteKey(key.get());
    return nt::ntSuccess(ntStatus) ? 0 : statusFromNtStatus(ntStatus);
}

} // namespace

// The flags are worked out once here. The classes flag is what later sends opens, queries and
// deletes through the merged paths.
RegistryKeyRef::RegistryKeyRef(uint32_t root) : m_root(root)
{
    if (ProcessRegistryFlags::current().wow64Process != 0)
        m_flags |= kKeyFlagWow64Process;
    if (root == kHkeyClassesRoot)
        m_flags |= kKeyFlagClassesRoot;
}

RegistryKeyRef::RegistryKeyRef(uint32_t root, int32_t view) : RegistryKeyRef(root)
{
    m_view = view;
}

// View and flags are copied once, so later changes to the parent's are not picked up. The handles
// are not copied: until this ref opens a key it asks the parent for its handle each time.
RegistryKeyRef::RegistryKeyRef(RegistryKeyRef* parent)
    : m_parent(parent), m_view(parent->m_view), m_flags(parent->m_flags)
{
}

RegistryKeyRef::~RegistryKeyRef()
{
    close();
}

QelStatus RegistryKeyRef::ensureNode()
{
    if (m_node != nullptr)
        return 0;
    m_node.reset(new (std::nothrow) RegistryKeyNode(this));
    return m_node != nullptr ? 0 : QEL_E_OUT_OF_MEMORY;
}

// The view bits are worked out on each call, so a view set before the first open applies to that
// open.
ACCESS_MASK RegistryKeyRef::readMask() const
{
    return nt::kKeyRead | accessForView(m_view, m_flags);
}

ACCESS_MASK RegistryKeyRef::fullMask() const
{
    return nt::kKeyAllAccess | accessForView(m_view, m_flags);
}

// Changes the view after checking it against the open key or the parent, since handles opened
// under one mode cannot be carried over to another. A refused view leaves the old one in place.
QelStatus RegistryKeyRef::setView(int32_t view)
{
    int32_t mode = view & kViewModeMask;
    // Only the mode bits are compared, so the other bits of the view may still change on an open
    // key.
    if (isOpen()) {
        if (mode != (m_view & kViewModeMask))
            return QEL_E_NOT_SUPPORTED;
    } else if (m_parent != nullptr && mode != (m_parent->m_view & kViewModeMask)) {
        return QEL_E_NOT_SUPPORTED;
    }
    if ((mode == kView32Bit || mode == kView64Bit) && !is64BitSystem())
        return QEL_E_NOT_AVAILABLE;
    if (mode == kViewNative && m_root != 0 && m_root != kHkeyLocalMachine && m_root != kHkeyUsers)
        return QEL_E_INVALID_COMBINATION;
    m_view = view;
    return 0;
}

void RegistryKeyRef::closeHandles()
{
    m_node->readHandle.discard();
    m_node->fullHandle.discard();
    m_node->state = KeyNodeClosed;
}

void RegistryKeyRef::close()
{
    if (m_node != nullptr)
        closeHandles();
}

// The parent must go as well as the handles: with no handle of its own the ref would otherwise
// resolve to the parent's key and not to the new root. The view and the process flag are kept.
void RegistryKeyRef::repositionAtRoot(uint32_t root)
{
    close();
    m_parent = nullptr;
    m_root = root;
    m_flags &= ~kKeyFlagClassesRoot;
    if (root == kHkeyClassesRoot)
        m_flags |= kKeyFlagClassesRoot;
}

QelStatus RegistryKeyRef::readHandle(HANDLE& out)
{
    QelStatus status = ensureNode();
    if (status < 0)
        return status;
    switch (m_node->state) {
    case KeyNodeRead:
    case KeyNodeBoth:
        out = m_node->readHandle.get();
        return 0;
    case KeyNodeFull: {
        KernelHandle handle;
        status = mergedOpen(m_node->fullHandle.get(), StringView(), readMask(), handle.out());
        if (status < 0)
            return status;
        out = handle.get();
        m_node->readHandle = std::move(handle);
        m_node->state = KeyNodeBoth;
        return 0;
    }
    default:
        if (m_parent != nullptr)
            return m_parent->readHandle(out);
        out = rootHandleValue(m_root);
        return 0;
    }
}

QelStatus RegistryKeyRef::fullHandle(HANDLE& out)
{
    QelStatus status = ensureNode();
    if (status < 0)
        return status;
    switch (m_node->state) {
    case KeyNodeFull:
    case KeyNodeBoth:
        out = m_node->fullHandle.get();
        return 0;
    case KeyNodeRead: {
        KernelHandle handle;
        status = openKeyRaw(*m_node, m_node->readHandle.get(), handle.out(), StringView(),
                            fullMask());
        if (status < 0)
            return status;
        out = handle.get();
        m_node->fullHandle = std::move(handle);
        m_node->state = KeyNodeBoth;
        return 0;
    }
    default:
        if (m_parent != nullptr)
            return m_parent->fullHandle(out);
        out = rootHandleValue(m_root);
        return 0;
    }
}

// For direct native calls such as ZwSetValueKey, which need a real handle where fullHandle may
// give a predefined root value. The opened root belongs to the node's cache, so callers do not
// close the result.
QelStatus RegistryKeyRef::resolvedFullHandle(HANDLE& out)
{
    QelStatus status = fullHandle(out);
    if (status < 0)
        return status;
    return m_node->roots.resolveRoot(out);
}

QelStatus RegistryKeyRef::currentHandle(HANDLE& out)
{
    QelStatus status = ensureNode();
    if (status < 0)
        return status;
    switch (m_node->state) {
    case KeyNodeRead:
    case KeyNodeBoth:
        out = m_node->readHandle.get();
        return 0;
    case KeyNodeFull:
        out = m_node->fullHandle.get();
        return 0;
    default:
        if (m_parent != nullptr)
            return m_parent->currentHandle(out);
        out = rootHandleValue(m_root);
        return 0;
    }
}

// Opens parent\path, under the classes root first in the user's copy and then in the machine's.
// With the parent at the root, ".txt" becomes SOFTWARE\CLASSES\.txt and is tried below the current
// user, then below the local machine.
QelStatus RegistryKeyRef::mergedOpen(HANDLE parent, StringView path, ACCESS_MASK access,
                                     HANDLE* out)
{
    if ((m_flags & kKeyFlagClassesRoot) == 0)
        return openKeyRaw(*m_node, parent, out, path, access);
    WideString relative;
    QelStatus status = 0;
    // The root value itself stands for no key with a path to take apart, so its relative path is
    // written out here.
    if (parent == rootHandleValue(kHkeyClassesRoot)) {
        status = relative.assign(StringView(L"SOFTWARE\\CLASSES"));
    } else {
        bool isMachine = false;
        status = classesRelativePath(m_node->roots, parent, relative, isMachine);
    }
    if (status >= 0)
        status = appendSubPath(relative, path);
    if (status < 0)
        return status;
    // A failure of whatever kind in the user's copy leads on to the machine's, and then the
    // machine's status is the one the caller sees.
    status = openKeyRaw(*m_node, rootHandleValue(kHkeyCurrentUser), out, relative, access);
    if (status >= 0)
        return status;
    return openKeyRaw(*m_node, rootHandleValue(kHkeyLocalMachine), out, relative, access);
}

QelStatus RegistryKeyRef::open(StringView path)
{
    if (hasEmptyComponent(path))
        return QEL_E_NOT_FOUND;
    HANDLE base = nullptr;
    QelStatus status = readHandle(base);
    if (status < 0)
        return status;
    KernelHandle handle;
    status = mergedOpen(base, path, readMask(), handle.out());
    if (status < 0) {
        if (isNotFound(status) || status == kStatusBadPathName || status == QEL_E_INVALID_NAME ||
            status == QEL_E_BAD_LENGTH)
            return QEL_E_NOT_FOUND;
        return status;
    }
    closeHandles();
    m_node->readHandle = std::move(handle);
    m_node->state = KeyNodeRead;
    return 0;
}

QelStatus RegistryKeyRef::openOrCreate(StringView path)
{
    // Whatever the reason for the failed open, creation is tried next, and its status is what the
    // caller gets.
    if (open(path) >= 0)
        return 0;
    StringView resolved = path.resolved();
    for (wchar_t unit : resolved) {
        if (unit == L'\\')
            return createKeyPath(resolved);
    }
    return createOneKey(resolved);
}

QelStatus RegistryKeyRef::createOneKey(StringView name)
{
    HANDLE base = nullptr;
    QelStatus status = fullHandle(base);
    if (status < 0)
        return status;
    KernelHandle handle;
    status = mergedCreate(base, name, fullMask(), handle.out());
    if (status < 0)
        return status;
    closeHandles();
    m_node->fullHandle = std::move(handle);
    m_node->state = KeyNodeFull;
    return 0;
}

// Creates the missing components of a path one at a time, then opens the whole path from this ref.
// A failure midway leaves the keys created so far in place.
QelStatus RegistryKeyRef::createKeyPath(StringView path)
{
    WideString collapsed;
    QelStatus status = collapsed.assign(path);
    if (status < 0)
        return status;
    for (;;) {
        // The upcased copy serves the search alone, so the stored path keeps its case. The index
        // found in it is used on the original, which needs both to have the same number of units.
        WideString upper;
        TextSink sink = upper.sink();
        status = upcase(collapsed.view(), sink);
        if (status < 0)
            return status;
        int64_t at = upper.find(StringView(kDoubleWow6432Node));
        if (at < 0)
            break;
        // In "A\Wow6432Node\Wow6432Node\B" the match is at 1, and erasing 12 units leaves
        // "A\Wow6432Node\B". Three in a row take two passes, and each pass shortens the path, so
        // the loop ends.
        status = collapsed.erase(static_cast<size_t>(at), kWow6432NodeUnits);
        if (status < 0)
            return status;
    }
    {
        // The walker moves down in place of this ref, whose own position has to stay at the base
        // for the final open. Leaving the block closes the walker's handles first.
        RegistryKeyRef walker(this);
        bool opening = true;
        const wchar_t* text = collapsed.text();
        size_t length = collapsed.length();
        size_t start = 0;
        // For "a\b", start goes 0, 2, 4 and the loop ends past length 3. A trailing separator
        // gives one empty component at the end, which is skipped.
        while (start <= length) {
            size_t end = start;
            while (end < length && text[end] != L'\\')
                ++end;
            StringView component(text + start, static_cast<int64_t>(end - start));
            start = end + 1;
            if (component.empty())
                continue;
            // Existing components are only opened for reading. After the first that fails, the
            // rest are created without another open, since nothing can exist below a key that was
            // missing.
            if (opening && walker.open(component) < 0)
                opening = false;
            if (!opening) {
                status = walker.createOneKey(component);
                if (status < 0)
                    return status;
            }
        }
    }
    // Replaces the position with the finished key, holding a read handle.
    return open(collapsed.view());
}

// Creates parent\path with the given access. Under the classes root it creates the key in one copy
// by its full relative path, then opens it through the merged view.
QelStatus RegistryKeyRef::mergedCreate(HANDLE parent, StringView path, ACCESS_MASK access,
                                       HANDLE* out)
{
    if ((m_flags & kKeyFlagClassesRoot) == 0)
        return createKeyRaw(*m_node, parent, out, path, access);
    WideString relative;
    bool isMachine = false;
    QelStatus status = classesRelativePath(m_node->roots, parent, relative, isMachine);
    if (status >= 0)
        status = appendSubPath(relative, path);
    if (status < 0)
        return status;
    {
        // This ref has the machine root and so no classes flag: its own creates take the direct
        // branch above, and the recursion stops there.
        RegistryKeyRef machine(kHkeyLocalMachine, m_view);
        status = machine.createKeyPath(relative.view());
    }
    if (status < 0) {
        // Where the machine's classes are closed to this process, the user's copy serves.
        uint32_t second = (m_view & kViewNative) != 0 ? kHkeyLocalMachine : kHkeyCurrentUser;
        RegistryKeyRef user(second, m_view);
        status = user.createKeyPath(relative.view());
        if (status < 0)
            return status;
    }
    // The merged open starts at the classes root, so the head must come off:
    // "SOFTWARE\Classes\.txt\shell" loses 17 units and leaves ".txt\shell". A path no longer than
    // the head leaves rest empty and opens the classes root itself.
    StringView rest;
    if (relative.length() > kClassesPrefixUnits)
        rest = StringView(relative.text() + kClassesPrefixUnits,
                          static_cast<int64_t>(relative.length() - kClassesPrefixUnits));
    return mergedOpen(rootHandleValue(kHkeyClassesRoot), rest, access, out);
}

// The probe does the opening so that this ref keeps its position. A key that exists but may not be
// opened for reading counts as missing.
bool RegistryKeyRef::keyExists(StringView path)
{
    RegistryKeyRef probe(this);
    return probe.open(path) == 0;
}

QelStatus RegistryKeyRef::queryValue(HANDLE key, StringView name, uint32_t* type, void* data,
                                     uint32_t capacity, uint32_t* length)
{
    QelStatus status = m_node->roots.resolveRoot(key);
    if (status < 0)
        return status;
    nt::UnicodeString valueName;
    countedName(name, valueName);
    InlineQueryBuffer<kQueryBufferSize> buffer;
    // Grown only for a caller with room for the data: without a destination, or with too
    // little, the header of the short answer tells the type and the length.
    bool answered = false;
    status = growAndRetry(buffer.size(), [&](size_t size, size_t* needed) -> QelStatus {
        QelStatus reserved = buffer.reserve(size);
        if (reserved < 0)
            return reserved;
        ULONG reported = 0;
        nt::NtStatus ntStatus =
            nt::ZwQueryValueKey(key, &valueName, nt::KeyValuePartialInformation, buffer.data(),
                                static_cast<ULONG>(buffer.size()), &reported);
        if (ntStatus != nt::kStatusBufferOverflow)
            return statusFromNtStatus(ntStatus);
        uint32_t dataNeeded = reported > kValueHeaderSize ? reported - kValueHeaderSize : 0;
        if (data == nullptr || capacity < dataNeeded) {
            *type = buffer.as<nt::KeyValuePartialInfo>()->Type;
            *length = dataNeeded;
            answered = true;
            return data == nullptr ? 0 : QEL_E_BAD_LENGTH;
        }
        *needed = reported;
        return QEL_E_INSUFFICIENT_BUFFER;
    });
    if (status < 0 || answered)
        return status;
    const auto* info = buffer.as<nt::KeyValuePartialInfo>();
    uint32_t dataLength = info->DataLength;
    if (dataLength > buffer.size() - kValueHeaderSize)
        dataLength = static_cast<uint32_t>(buffer.size() - kValueHeaderSize);
    *type = info->Type;
    *length = dataLength;
    if (data == nullptr)
        return 0;
    if (capacity < dataLength)
        return QEL_E_BAD_LENGTH;
    std::memcpy(data, info->Data, dataLength);
    return 0;
}

QelStatus RegistryKeyRef::mergedQueryValue(HANDLE key, StringView name, uint32_t* type, void* data,
                                           uint32_t capacity, uint32_t* length)
{
    QelStatus status = queryValue(key, name, type, data, capacity, length);
    if ((m_flags & kKeyFlagClassesRoot) == 0 || status >= 0 || status == QEL_E_BAD_LENGTH)
        return status;
    KernelHandle machine;
    if (!openMachineClassesCopy(*m_node, key, machine))
        return status;
    return queryValue(machine.get(), name, type, data, capacity, length);
}

// Tells whether one key has the value without reading its data. The small buffer is enough,
// because an overflow proves that the value is there just as a success does.
bool RegistryKeyRef::valueAt(HANDLE key, StringView name)
{
    if (m_node->roots.resolveRoot(key) < 0)
        return false;
    nt::UnicodeString valueName;
    countedName(name, valueName);
    alignas(8) unsigned char buffer[16];
    ULONG reported = 0;
    nt::NtStatus ntStatus = nt::ZwQueryValueKey(key, &valueName, nt::KeyValuePartialInformation,
                                                buffer, sizeof(buffer), &reported);
    return ntStatus == 0 || (ntStatus == nt::kStatusBufferOverflow && reported != 0);
}

bool RegistryKeyRef::valueExists(StringView name)
{
    HANDLE key = nullptr;
    if (currentHandle(key) < 0)
        return false;
    if (valueAt(key, name))
        return true;
    if ((m_flags & kKeyFlagClassesRoot) == 0)
        return false;
    KernelHandle machine;
    if (!openMachineClassesCopy(*m_node, key, machine))
        return false;
    return valueAt(machine.get(), name);
}

// Reads a value of whatever size: first into a stack buffer, then once more into a sized block if
// it did not fit. The result is swapped into out at the end, so a failure leaves out as it was.
QelStatus RegistryKeyRef::readValue(RegistryValue& out, StringView name)
{
    HANDLE key = nullptr;
    QelStatus status = currentHandle(key);
    if (status < 0)
        return status;
    alignas(8) unsigned char small[kQueryBufferSize];
    uint32_t type = 0;
    uint32_t length = 0;
    ByteVector data;
    status = mergedQueryValue(key, name, &type, small, sizeof(small), &length);
    if (status == QEL_E_BAD_LENGTH) {
        // Room for the terminator that string data may need, so it is added without a copy.
        status = data.reserve(static_cast<size_t>(length) + 3, true);
        if (status >= 0)
            status = data.resize(length);
        if (status < 0)
            return status;
        // The value may have changed since its size was taken. A shorter one is trimmed to what
        // was read; a longer one ends the call with QEL_E_BAD_LENGTH.
        uint32_t reread = 0;
        status = mergedQueryValue(key, name, &type, data.data(), length, &reread);
        if (status < 0)
            return status;
        status = data.resize(reread);
    } else if (status >= 0) {
        status = data.assign(small, length);
    }
    if (status < 0)
        return status;
    if (isStringType(type) && !data.empty()) {
        // A stray odd byte becomes the low half of a last unit; the text then gets its NUL.
        if (data.size() % 2 != 0) {
            const uint8_t zero = 0;
            status = data.append(&zero, 1);
        }
        // The five bytes 61 00 62 00 63 are first padded to six, and their last unit is then
        // 0x0063, so two zero bytes follow. The result is "abc" and its NUL in eight bytes, the
        // five plus the three reserved.
        size_t size = data.size();
        if (status >= 0 && (data[size - 2] != 0 || data[size - 1] != 0)) {
            const uint8_t nul[2] = {0, 0};
            status = data.append(nul, 2);
        }
        if (status < 0)
            return status;
    }
    out.type = static_cast<int32_t>(type);
    out.data.swap(data);
    return 0;
}

QelStatus RegistryKeyRef::queryDword(uint32_t& out, StringView name)
{
    RegistryValue value;
    QelStatus status = readValue(value, name);
    if (status < 0)
        return status;
    // Both byte orders are accepted, and the result is the number itself: 01 00 00 00 as a plain
    // dword and 00 00 00 01 as a big-endian one both give 1.
    if (value.type != nt::kRegDword && value.type != nt::kRegDwordBigEndian)
        return QEL_E_WRONG_TYPE;
    if (value.data.size() != 4)
        return QEL_E_BAD_LENGTH;
    const uint8_t* b = value.data.data();
    if (value.type == nt::kRegDwordBigEndian)
        out = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
    else
        out = uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | uint32_t(b[0]);
    return 0;
}

namespace {

// The text of string data without its terminator; false for other types.
bool stringText(const RegistryValue& value, StringView& text)
{
    if (!isStringType(static_cast<uint32_t>(value.type)))
        return false;
    // readValue has made sure that non-empty string data ends in a NUL, so one unit can be
    // dropped: eight bytes are four units and three characters. Empty data has no terminator to
    // drop and gives empty text.
    size_t units = value.data.size() / sizeof(wchar_t);
    text = units == 0 ? StringView(L"", 0)
                      : StringView(reinterpret_cast<const wchar_t*>(value.data.data()),
                                   static_cast<int64_t>(units - 1));
    return true;
}

} // namespace

QelStatus RegistryKeyRef::queryString(WideString& out, StringView name)
{
    RegistryValue value;
    QelStatus status = readValue(value, name);
    if (status < 0)
        return status;
    StringView text;
    if (!stringText(value, text))
        return QEL_E_WRONG_TYPE;
    return out.assign(text);
}

QelStatus RegistryKeyRef::queryString(TextSink& out, StringView name)
{
    RegistryValue value;
    QelStatus status = readValue(value, name);
    if (status < 0)
        return status;
    StringView text;
    if (!stringText(value, text))
        return QEL_E_WRONG_TYPE;
    return sinkAssign(out, text);
}

QelStatus RegistryKeyRef::setValue(uint32_t type, const void* data, uint32_t size, StringView name)
{
    HANDLE key = nullptr;
    QelStatus status = resolvedFullHandle(key);
    if (status < 0)
        return status;
    nt::UnicodeString valueName;
    countedName(name, valueName);
    nt::NtStatus ntStatus =
        nt::ZwSetValueKey(key, &valueName, 0, type, const_cast<void*>(data), size);
    return nt::ntSuccess(ntStatus) ? 0 : statusFromNtStatus(ntStatus);
}

QelStatus RegistryKeyRef::setDword(uint32_t value, StringView name, bool bigEndian)
{
    uint8_t bytes[4];
    // 0x12345678 is stored as 12 34 56 78 here. The other branch copies the value as it lies in
    // memory, which on Windows is little-endian: 78 56 34 12.
    if (bigEndian) {
        bytes[0] = uint8_t(value >> 24);
        bytes[1] = uint8_t(value >> 16);
        bytes[2] = uint8_t(value >> 8);
        bytes[3] = uint8_t(value);
    } else {
        std::memcpy(bytes, &value, sizeof(bytes));
    }
    return setValue(bigEndian ? nt::kRegDwordBigEndian : nt::kRegDword, bytes, sizeof(bytes), name);
}

QelStatus RegistryKeyRef::setString(StringView text, StringView name)
{
    size_t units = text.length();
    // The stored size has 32 bits and includes the terminator. The largest length let through,
    // 0x7FFFFFFE units, gives 0xFFFFFFFE bytes, which still fits.
    if (units >= 0x7FFFFFFFu)
        return QEL_E_TOO_LARGE;
    uint32_t size = static_cast<uint32_t>((units + 1) * sizeof(wchar_t));
    // A view with an explicit length need not be followed by a NUL: store a terminated copy.
    if (text.rawLength() >= 0 && text.rawText() != nullptr) {
        WideString copy;
        QelStatus status = copy.assign(text);
        if (status < 0)
            return status;
        return setValue(nt::kRegSz, units == 0 ? L"" : copy.text(), size, name);
    }
    // The size counts one unit past the text, so the data passed here has to end in a NUL that can
    // be read.
    return setValue(nt::kRegSz, text.data(), size, name);
}

QelStatus RegistryKeyRef::deleteValue(StringView name)
{
    HANDLE key = nullptr;
    QelStatus status = resolvedFullHandle(key);
    if (status < 0)
        return status;
    nt::UnicodeString valueName;
    countedName(name, valueName);
    nt::NtStatus ntStatus = nt::ZwDeleteValueKey(key, &valueName);
    return nt::ntSuccess(ntStatus) ? 0 : statusFromNtStatus(ntStatus);
}

// Deletes parent\path in one copy, trying the plain delete first. A key already marked for
// deletion counts as deleted. The tree pass runs only when it was asked for and the plain delete
// failed, as it does on a key with subkeys.
QelStatus RegistryKeyRef::deleteCopy(HANDLE parent, StringView path, bool recursive,
                                     ACCESS_MASK mask)
{
    QelStatus status = deleteOneKey(*m_node, parent, path, mask);
    if (status == kStatusKeyMarkedForDeletion)
        status = 0;
    // A key the plain delete removed is gone: the recursive pass would only report it missing.
    if (status >= 0 || !recursive)
        return status;
    return deleteTree(parent, path, mask, 0);
}

QelStatus RegistryKeyRef::deleteTree(HANDLE parent, StringView path, ACCESS_MASK mask, int depth)
{
    if (depth > kMaxDeleteDepth)
        return QEL_E_TOO_MANY;
    {
        KernelHandle key;
        QelStatus status = openKeyRaw(*m_node, parent, key.out(), path, mask | nt::kKeyRead);
        if (status < 0)
            return status;
        InlineQueryBuffer<kQueryBufferSize> buffer;
        ULONG index = 0;
        for (;;) {
            QelStatus entry = queryNative(buffer, [&](void* data, ULONG size, ULONG* needed) {
                return nt::ZwEnumerateKey(key.get(), index, nt::KeyNodeInformation, data, size,
                                          needed);
            });
            if (entry < 0)
                break;
            const auto* info = buffer.as<nt::KeyNodeInfo>();
            ULONG nameBytes = info->NameLength;
            if (nameBytes > buffer.size() - nt::kKeyNodeInfoHeaderSize)
                nameBytes = static_cast<ULONG>(buffer.size() - nt::kKeyNodeInfoHeaderSize);
            StringView child(info->Name, static_cast<int64_t>(nameBytes / sizeof(wchar_t)));
            WideString childName;
            if (childName.assign(child) < 0)
                break;
            QelStatus childStatus = deleteTree(key.get(), childName.view(), mask, depth + 1);
            // A child that stays behind is stepped over; the others move up into its index.
            if (childStatus < 0 && childStatus != kStatusNoMoreEntries)
                ++index;
        }
    }
    return deleteOneKey(*m_node, parent, path, mask);
}

QelStatus RegistryKeyRef::deleteBothCopies(HANDLE current, StringView path, bool recursive,
                                           ACCESS_MASK mask)
{
    WideString relative;
    bool isMachine = false;
    QelStatus status = classesRelativePath(m_node->roots, current, relative, isMachine);
    if (status < 0)
        return status;

    // Only a copy that does not exist is skipped: one this process may not open would survive
    // a delete reported as done.
    bool machineSkipped = false;
    QelStatus machineStatus = 0;
    {
        KernelHandle machine;
        HANDLE handle = current;
        if (!isMachine) {
            status = openKeyRaw(*m_node, rootHandleValue(kHkeyLocalMachine), machine.out(),
                                relative, mask);
            if (status < 0 && !isNotFound(status))
                return status;
            machineSkipped = status < 0;
            handle = machine.get();
        }
        if (!machineSkipped)
            machineStatus = deleteCopy(handle, path, recursive, mask);
    }
    if (!machineSkipped && machineStatus < 0 && !isNotFound(machineStatus))
        return machineStatus;

    KernelHandle user;
    HANDLE handle = current;
    if (isMachine) {
        status = openKeyRaw(*m_node, rootHandleValue(kHkeyCurrentUser), user.out(), relative, mask);
        if (status < 0)
            return isNotFound(status) ? machineStatus : status;
        handle = user.get();
    }
    QelStatus userStatus = deleteCopy(handle, path, recursive, mask);
    if (userStatus == QEL_E_PATH_NOT_FOUND)
        return 0;
    if (userStatus == QEL_E_FILE_NOT_FOUND && !machineSkipped && machineStatus >= 0)
        return 0;
    return userStatus;
}

// The path is relative to the current key, and this ref keeps its position and handles.
QelStatus RegistryKeyRef::deleteKey(StringView path, bool recursive)
{
    HANDLE base = nullptr;
    QelStatus status = fullHandle(base);
    // A key read-only so far is opened again for the delete; when it is already marked for
    // deletion, so is everything below it, as when the delete itself finds it so.
    if (status == kStatusKeyMarkedForDeletion)
        return 0;
    if (status < 0)
        return status;
    ACCESS_MASK mask = fullMask();
    if ((m_flags & kKeyFlagClassesRoot) != 0)
        return deleteBothCopies(base, path, recursive, mask);
    return deleteCopy(base, path, recursive, mask);
}

// Opens a new handle on the current key with the access asked for plus the view bits. It is not
// stored in the node, so the caller owns it and must close it.
QelStatus RegistryKeyRef::openCurrent(ACCESS_MASK access, HANDLE* out)
{
    HANDLE base = nullptr;
    QelStatus status = readHandle(base);
    if (status < 0)
        return status;
    return mergedOpen(base, StringView(), access | accessForView(m_view, m_flags), out);
}

QelStatus RegistryKeyRef::loadHive(StringView name, StringView file)
{
    HANDLE base = nullptr;
    QelStatus status = resolvedFullHandle(base);
    if (status < 0)
        return status;
    // The path conversion reads up to the NUL: give it a terminated copy of the view.
    WideString fileText;
    status = fileText.assign(file);
    if (status < 0)
        return status;
    NtPath nativeFile;
    status = toNtPath(fileText.view(), nativeFile);
    if (status < 0)
        return status;
    if (name.length() > kMaxNativeNameUnits)
        return QEL_E_BAD_LENGTH;
    nt::UnicodeString hiveName;
    countedName(name, hiveName);
    nt::ObjectAttributes target =
        nt::makeObjectAttributes(&hiveName, nt::kObjCaseInsensitive | nt::kObjKernelHandle, base);
    nt::ObjectAttributes source =
        nt::makeObjectAttributes(nativeFile.get(), nt::kObjCaseInsensitive | nt::kObjKernelHandle);
    nt::NtStatus ntStatus = nt::ZwLoadKey(&target, &source);
    return nt::ntSuccess(ntStatus) ? 0 : statusFromNtStatus(ntStatus);
}

void RegistryKeyRef::unloadHive(StringView name)
{
    // Cut short, the name could be another hive's.
    if (name.length() > kMaxNativeNameUnits)
        return;
    HANDLE base = nullptr;
    if (fullHandle(base) < 0)
        return;
    KernelHandle key;
    if (openKeyRaw(*m_node, base, key.out(), StringView(), nt::kKeyAllAccess) < 0)
        return;
    nt::UnicodeString hiveName;
    countedName(name, hiveName);
    nt::ObjectAttributes target = nt::makeObjectAttributes(
        &hiveName, nt::kObjCaseInsensitive | nt::kObjKernelHandle, key.get());
    (void)nt::ZwUnloadKey(&target);
}

QelStatus readStringValue(StringView path, StringView name, TextSink& out)
{
    size_t pathBytes = path.length() * sizeof(wchar_t);
    // Beyond what a counted name can hold the length would wrap and name another key.
    if (pathBytes > 0xFFFE)
        return QEL_E_INVALID_ARGUMENT;
    nt::UnicodeString keyName{static_cast<USHORT>(pathBytes), static_cast<USHORT>(pathBytes),
                              const_cast<PWSTR>(path.data())};
    nt::ObjectAttributes attributes = nt::makeObjectAttributes(&keyName, nt::kObjCaseInsensitive);
    KernelHandle key;
    nt::NtStatus ntStatus = nt::ZwOpenKey(key.out(), nt::kKeyQueryValue, &attributes);
    if (!nt::ntSuccess(ntStatus))
        return statusFromNtStatus(ntStatus);
    nt::UnicodeString valueName;
    countedName(name, valueName);
    InlineQueryBuffer<532> buffer;
    QelStatus status = queryNative(buffer, [&](void* data, ULONG size, ULONG* needed) {
        return nt::ZwQueryValueKey(key.get(), &valueName, nt::KeyValuePartialInformation, data,
                                   size, needed);
    });
    if (status < 0)
        return status;
    const auto* info = buffer.as<nt::KeyValuePartialInfo>();
    ULONG length = info->DataLength;
    if (info->Type != nt::kRegSz || length == 0 || length % 2 != 0 ||
        length > buffer.size() - kValueHeaderSize)
        return QEL_E_WRONG_TYPE;
    const auto* text = reinterpret_cast<const wchar_t*>(info->Data);
    size_t units = length / sizeof(wchar_t);
    if (text[units - 1] != 0)
        return QEL_E_WRONG_TYPE;
    return sinkAssign(out, StringView(text, static_cast<int64_t>(units - 1)));
}

} // namespace qel
