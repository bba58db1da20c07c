#include "base/registry/registry_paths.h"

#include "base/native/kernel_handle.h"
#include "base/native/native_runtime.h"
#include "base/native/query_buffer.h"
#include "base/text/text_case.h"
#include "nt/nt_registry.h"
#include "nt/nt_sync.h"

#include <cwchar>
#include <new>

namespace qel {
namespace {

// Lookups must ignore case because a rewritten path is handed over in upper case.
constexpr ULONG kKeyObjectAttributes = nt::kObjCaseInsensitive | nt::kObjKernelHandle;

// The upper-case spelling is matched against upcased text, the mixed-case one is what gets
// inserted. In a path upcased before the insertion, an exact-case search therefore finds just the
// inserted component.
constexpr wchar_t kWow6432Node[] = L"\\WOW6432NODE";                     // 12 units
constexpr wchar_t kWow6432NodeInserted[] = L"\\Wow6432Node";             // 12 units
constexpr wchar_t kMachineSoftware[] = L"\\REGISTRY\\MACHINE\\SOFTWARE"; // 26 units
constexpr wchar_t kMachine[] = L"\\REGISTRY\\MACHINE";                   // 17 units
constexpr wchar_t kUser[] = L"\\REGISTRY\\USER";                         // 14 units
constexpr wchar_t kSoftwareClasses[] = L"\\SOFTWARE\\CLASSES";           // 17 units
constexpr wchar_t kClassesSuffix[] = L"_CLASSES";                        // 8 units
constexpr wchar_t kSoftwareClassesRelative[] = L"SOFTWARE\\CLASSES";

template <size_t N> constexpr size_t unitsOf(const wchar_t (&)[N])
{
    // The array size counts the closing NUL, which must not take part in matches or offsets.
    return N - 1;
}

// The units of text at [at, at + length) equal literal (already upper case).
bool matchesAt(StringView text, size_t at, const wchar_t* literal, size_t length)
{
    if (at + length > text.length())
        return false;
    const wchar_t* p = text.data() + at;
    for (size_t i = 0; i < length; ++i) {
        if (p[i] != literal[i])
            return false;
    }
    return true;
}

// Precondition: at is no greater than the length. Callers ensure it by matching the text before at
// first; the end is tested before the unit is read, as a view need not have a NUL there.
bool endsComponentAt(StringView text, size_t at)
{
    return at == text.length() || text.data()[at] == L'\\';
}

// A prefix that ends a whole component: \REGISTRY\MACHINE\SOFTWAREX is not below SOFTWARE.
template <size_t N> bool startsWithComponent(StringView text, const wchar_t (&prefix)[N])
{
    return matchesAt(text, 0, prefix, N - 1) && endsComponentAt(text, N - 1);
}

// Index of the first \WOW6432NODE in upper that is a whole component, or -1.
int64_t findWow6432Component(const WideString& upper, size_t from = 0)
{
    // A hit inside a longer name is skipped and the search resumes one unit later. In
    // \A\WOW6432NODEX\WOW6432NODE the hit at 2 is followed by X, so the result is 15.
    for (;;) {
        int64_t at = upper.find(StringView(kWow6432Node), from);
        if (at < 0)
            return -1;
        if (endsComponentAt(upper.view(), static_cast<size_t>(at) + unitsOf(kWow6432Node)))
            return at;
        from = static_cast<size_t>(at) + 1;
    }
}

// classesRelativePath cuts the original text at positions found in the upper-case copy, so the two
// must correspond unit for unit.
QelStatus upcaseInto(StringView text, WideString& out)
{
    TextSink sink = out.sink();
    return upcase(text, sink);
}

// Index of the first backslash at or after from, or the length.
size_t nextSeparator(StringView text, size_t from)
{
    size_t length = text.length();
    for (size_t i = from; i < length; ++i) {
        if (text.data()[i] == L'\\')
            return i;
    }
    return length;
}

// Where the per-user rules insert \Wow6432Node into upper (which starts with \REGISTRY\USER),
// or -1 when the path is not redirected.
int64_t userInsertPosition(const WideString& upper)
{
    StringView u = upper.view();
    size_t length = u.length();
    // The first unit after \REGISTRY\USER\, index 15, where the name of the user's hive starts.
    constexpr size_t kFirstComponent = unitsOf(kUser) + 1;
    if (length < kFirstComponent)
        return -1;
    size_t pos = nextSeparator(u, kFirstComponent);
    constexpr size_t kSuffix = unitsOf(kClassesSuffix);
    // The lower bound on pos keeps the suffix test within the hive's name. For
    // \REGISTRY\USER\S-1_CLASSES\CLSID, pos is 26, the suffix matches at 18, and the insertion
    // goes at 26, directly below the hive.
    bool classesHive =
        pos >= kFirstComponent + kSuffix && matchesAt(u, pos - kSuffix, kClassesSuffix, kSuffix);
    if (classesHive)
        return static_cast<int64_t>(pos);
    // In an ordinary user hive only Software\Classes is redirected:
    // \REGISTRY\USER\S-1\SOFTWARE\CLASSES\X has pos 18 and gives 18 + 17 = 35, just before \X.
    if (matchesAt(u, pos, kSoftwareClasses, unitsOf(kSoftwareClasses)) &&
        endsComponentAt(u, pos + unitsOf(kSoftwareClasses)))
        return static_cast<int64_t>(pos + unitsOf(kSoftwareClasses));
    return -1;
}

// The native name of a predefined root that always opens the same key, or null.
const wchar_t* fixedRootName(HANDLE value)
{
    if (value == rootHandleValue(kHkeyLocalMachine))
        return kMachine;
    if (value == rootHandleValue(kHkeyUsers))
        return kUser;
    if (value == rootHandleValue(kHkeyClassesRoot))
        return L"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes";
    return nullptr;
}

// The steps shared by open and create; call issues the one native request.
template <typename Call>
QelStatus rawKeyCall(RegistryKeyNode& node, HANDLE parent, HANDLE* out, StringView subPath,
                     ACCESS_MASK access, Call&& call)
{
    access &= ~static_cast<ACCESS_MASK>(kAccessOptionMask);
    bool redirect = (access & nt::kKeyWow64_32Key) != 0 && node.processFlags.is64BitProcess != 0;
    QelStatus status = 0;
    // A root whose native name is fixed needs no handle to be rewritten, and none at all when
    // the rewrite makes the path absolute.
    if (!redirect || fixedRootName(parent) == nullptr) {
        status = node.roots.resolveRoot(parent);
        if (status < 0)
            return status;
    }
    WideString rewrittenPath;
    bool rewritten = false;
    if (redirect) {
        status = rewriteFor32BitView(node, parent, subPath, rewritten, rewrittenPath, access);
        if (status < 0)
            return status;
    }
    if (parent != nullptr) {
        status = node.roots.resolveRoot(parent);
        if (status < 0)
            return status;
    }
    StringView path = rewritten ? rewrittenPath.view() : subPath;
    if (path.length() > kMaxNativeNameUnits)
        return QEL_E_BAD_LENGTH;
    nt::UnicodeString name;
    countedName(path, name);
    nt::ObjectAttributes attributes = nt::makeObjectAttributes(&name, kKeyObjectAttributes, parent);
    HANDLE handle = nullptr;
    nt::NtStatus ntStatus = 0;
    status = call(&handle, access, &attributes, ntStatus);
    if (status < 0)
        return status;
    if (!nt::ntSuccess(ntStatus))
        return statusFromNtStatus(ntStatus);
    *out = handle;
    return 0;
}

// The 32-bit subtree that the view inserts into a path need not exist yet, nor the key it goes
// below (a fresh user's classes have neither until something is created in them): creates what
// is missing up to the inserted subtree when the absolute name holds one.
bool createInsertedSubtree(const nt::ObjectAttributes* attributes)
{
    if (attributes->RootDirectory != nullptr || attributes->ObjectName == nullptr)
        return false;
    const wchar_t* text = attributes->ObjectName->Buffer;
    size_t length = attributes->ObjectName->Length / sizeof(wchar_t);
    constexpr size_t kInserted = unitsOf(kWow6432NodeInserted);
    size_t subtreeEnd = 0;
    for (size_t at = 0; at + kInserted <= length && subtreeEnd == 0; ++at) {
        if (std::wmemcmp(text + at, kWow6432NodeInserted, kInserted) == 0 &&
            (at + kInserted == length || text[at + kInserted] == L'\\'))
            subtreeEnd = at + kInserted;
    }
    if (subtreeEnd == 0)
        return false;
    // Below \REGISTRY\<hive>, one component at a time; existing ones are only opened.
    nt::NtStatus created = nt::kStatusObjectNameNotFound;
    size_t separators = 0;
    for (size_t end = 1; end <= subtreeEnd; ++end) {
        if (end < subtreeEnd && text[end] != L'\\')
            continue;
        if (++separators < 3)
            continue;
        nt::UnicodeString prefix;
        countedName(StringView(text, static_cast<int64_t>(end)), prefix);
        nt::ObjectAttributes prefixAttributes =
            nt::makeObjectAttributes(&prefix, attributes->Attributes, nullptr);
        KernelHandle handle;
        created = nt::ZwCreateKey(handle.out(), nt::kKeyCreateSubKey, &prefixAttributes, 0,
                                  nullptr, nt::kRegOptionNonVolatile, nullptr);
    }
    return nt::ntSuccess(created);
}

} // namespace

void countedName(StringView text, nt::UnicodeString& out)
{
    // The length fields are 16-bit byte counts, so a longer text would wrap; the cap is even and
    // never splits a unit. The buffer is borrowed: text must outlive out.
    size_t bytes = text.length() * sizeof(wchar_t);
    if (bytes > kMaxNativeNameUnits * sizeof(wchar_t))
        bytes = kMaxNativeNameUnits * sizeof(wchar_t);
    out.Length = static_cast<USHORT>(bytes);
    out.MaximumLength = static_cast<USHORT>(bytes);
    out.Buffer = const_cast<PWSTR>(text.data());
}

QelStatus keyNativePath(RootHandleCache& roots, HANDLE key, WideString& out)
{
    QelStatus status = roots.resolveRoot(key);
    if (status < 0)
        return status;
    InlineQueryBuffer<256> buffer;
    status = queryNative(buffer, [&](void* data, ULONG size, ULONG* needed) {
        return nt::ZwQueryKey(key, nt::KeyNameInformation, data, size, needed);
    });
    if (status < 0)
        return status;
    const auto* info = buffer.as<nt::KeyNameInfo>();
    size_t nameBytes = info->NameLength;
    if (nameBytes > buffer.size() - sizeof(ULONG))
        nameBytes = buffer.size() - sizeof(ULONG);
    return out.assign(info->Name, info->Name + nameBytes / sizeof(wchar_t));
}

QelStatus classesRelativePath(RootHandleCache& roots, HANDLE key, WideString& out, bool& isMachine)
{
    WideString path;
    QelStatus status = keyNativePath(roots, key, path);
    if (status < 0)
        return status;
    if (path.length() < unitsOf(kMachine))
        return QEL_E_INVALID_ARGUMENT;
    WideString upper;
    status = upcaseInto(path.view(), upper);
    if (status < 0)
        return status;
    bool machine = matchesAt(upper.view(), 0, kMachine, unitsOf(kMachine));
    if (machine) {
        status = path.erase(0, unitsOf(kMachine) + 1);
    } else {
        constexpr size_t kFirstComponent = unitsOf(kUser) + 1;
        // With \REGISTRY\USER\S-1_Classes\.txt, pos is 26; cutting there leaves \.txt, whose
        // backslash joins it to the inserted SOFTWARE\CLASSES. With
        // \REGISTRY\USER\S-1\Software\Classes\.txt, pos is 18 and 19 units go, leaving
        // Software\Classes\.txt.
        size_t pos = nextSeparator(upper.view(), kFirstComponent);
        constexpr size_t kSuffix = unitsOf(kClassesSuffix);
        if (pos >= kSuffix && matchesAt(upper.view(), pos - kSuffix, kClassesSuffix, kSuffix)) {
            // A per-user classes hive: its root stands for Software\Classes of the user.
            status = path.erase(0, static_cast<int64_t>(pos));
            if (status >= 0)
                status = path.insert(0, StringView(kSoftwareClassesRelative));
        } else {
            status = path.erase(0, static_cast<int64_t>(pos) + 1);
        }
    }
    if (status < 0)
        return status;
    // Both outputs are set only here, so a failure above leaves them as the caller had them.
    out.swap(path);
    isMachine = machine;
    return 0;
}

// There are three successful outcomes. Nothing to do: rewritten stays false and parent and access
// are untouched. A repeated subtree name removed: path is new but still relative to the same
// parent. A subtree name inserted: path is absolute and parent is cleared. Callers must therefore
// use parent and access as they stand afterwards.
QelStatus rewriteFor32BitView(RegistryKeyNode& node, HANDLE& parent, StringView subPath,
                              bool& rewritten, WideString& path, ACCESS_MASK& access)
{
    rewritten = false;
    WideString full;
    // Without the parent's name the rules below simply find nothing to redirect.
    if (const wchar_t* fixed = fixedRootName(parent)) {
        QelStatus status = full.assign(StringView(fixed));
        if (status < 0)
            return status;
    } else if (keyNativePath(node.roots, parent, full) < 0) {
        full = WideString();
    }
    // Taken before the sub-path is appended, to tell later whether a match lies in the parent's
    // part of the name.
    size_t parentLength = full.length();
    bool hasSubPath = !subPath.empty();
    if (hasSubPath) {
        QelStatus status = full.appendBackslash();
        if (status >= 0)
            status = full.append(subPath);
        if (status < 0)
            return status;
    }
    WideString upper;
    QelStatus status = upcaseInto(full.view(), upper);
    if (status < 0)
        return status;

    int64_t first = findWow6432Component(upper);
    if (first >= 0) {
        // The path already names the 32-bit subtree.
        if (!hasSubPath)
            return 0;
        // Only whole components count: a parent SOFTWARE\Wow6432NodeX is not inside it, and a
        // sub-key Wow6432NodeX is not the subtree's name repeated.
        bool parentInside = static_cast<size_t>(first) + unitsOf(kWow6432Node) <= parentLength;
        WideString upperSub;
        status = upcaseInto(subPath, upperSub);
        if (status < 0)
            return status;
        constexpr size_t kName = unitsOf(kWow6432Node) - 1;
        // The name may stand after a backslash or open the sub-path, where no backslash precedes
        // it; the second test covers that form.
        bool subPathNamesIt = findWow6432Component(upperSub) >= 0 ||
                              (matchesAt(upperSub.view(), 0, kWow6432Node + 1, kName) &&
                               endsComponentAt(upperSub.view(), kName));
        // Named on one side only, the subtree is reached by the request as it stands.
        if (!parentInside || !subPathNamesIt)
            return 0;
        // The parent is already inside the subtree, so an empty path is left, which opens the
        // parent itself.
        if (upperSub.equalsOrdinal(StringView(kWow6432Node + 1))) {
            upperSub = WideString();
        } else {
            // Searching again from the point of removal also catches neighbours:
            // A\WOW6432NODE\WOW6432NODE\B loses 12 units at index 1 twice and ends as A\B.
            for (int64_t at = findWow6432Component(upperSub); at >= 0;
                 at = findWow6432Component(upperSub, static_cast<size_t>(at))) {
                status = upperSub.erase(static_cast<size_t>(at), unitsOf(kWow6432Node));
                if (status < 0)
                    return status;
            }
        }
        path.swap(upperSub);
        rewritten = true;
        return 0;
    }

    // For HKEY_LOCAL_MACHINE with Software\Acme the position is 26, giving
    // \REGISTRY\MACHINE\SOFTWARE\Wow6432Node\ACME.
    int64_t insertAt = -1;
    if (startsWithComponent(upper.view(), kMachineSoftware))
        insertAt = static_cast<int64_t>(unitsOf(kMachineSoftware));
    else if (startsWithComponent(upper.view(), kUser))
        insertAt = userInsertPosition(upper);
    if (insertAt < 0)
        return 0;
    status = upper.insert(static_cast<size_t>(insertAt), StringView(kWow6432NodeInserted));
    if (status < 0)
        return status;
    path.swap(upper);
    // An absolute native name is only accepted without a root directory. The view flag goes too,
    // as the path now names the 32-bit subtree itself.
    parent = nullptr;
    access &= ~static_cast<ACCESS_MASK>(nt::kKeyWow64_32Key);
    rewritten = true;
    return 0;
}

QelStatus openKeyRaw(RegistryKeyNode& node, HANDLE parent, HANDLE* out, StringView subPath,
                     ACCESS_MASK access, HANDLE transaction)
{
    return rawKeyCall(node, parent, out, subPath, access,
                      [&](HANDLE* handle, ACCESS_MASK mask, nt::ObjectAttributes* attributes,
                          nt::NtStatus& ntStatus) -> QelStatus {
                          if (transaction == nullptr) {
                              ntStatus = nt::ZwOpenKey(handle, mask, attributes);
                          } else {
                              // The transacted calls are looked up at run time because not every
                              // system exports them; a missing one is reported through the return
                              // value, before any native status exists.
                              auto fn = reinterpret_cast<nt::ZwOpenKeyTransactedFn>(
                                  optionalNtdll().ZwOpenKeyTransacted);
                              if (fn == nullptr)
                                  return QEL_E_NOT_AVAILABLE;
                              ntStatus = fn(handle, mask, attributes, transaction);
                          }
                          return 0;
                      });
}

QelStatus createKeyRaw(RegistryKeyNode& node, HANDLE parent, HANDLE* out, StringView subPath,
                       ACCESS_MASK access, HANDLE transaction)
{
    return rawKeyCall(node, parent, out, subPath, access,
                      [&](HANDLE* handle, ACCESS_MASK mask, nt::ObjectAttributes* attributes,
                          nt::NtStatus& ntStatus) -> QelStatus {
                          if (transaction == nullptr) {
                              ntStatus = nt::ZwCreateKey(handle, mask, attributes, 0, nullptr,
                                                         nt::kRegOptionNonVolatile, nullptr);
                              // The native call creates only the last component and reports a
                              // missing ancestor as not found. If the inserted subtree can be
                              // made, one retry follows; otherwise the first status stands.
                              if (ntStatus == nt::kStatusObjectNameNotFound &&
                                  createInsertedSubtree(attributes))
                                  ntStatus = nt::ZwCreateKey(handle, mask, attributes, 0, nullptr,
                                                             nt::kRegOptionNonVolatile, nullptr);
                          } else {
                              auto fn = reinterpret_cast<nt::ZwCreateKeyTransactedFn>(
                                  optionalNtdll().ZwCreateKeyTransacted);
                              if (fn == nullptr)
                                  return QEL_E_NOT_AVAILABLE;
                              ntStatus = fn(handle, mask, attributes, 0, nullptr,
                                            nt::kRegOptionNonVolatile, transaction, nullptr);
                          }
                          return 0;
                      });
}

} // namespace qel
