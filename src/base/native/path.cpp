#include "base/native/path.h"

#include "base/native/native_runtime.h"
#include "base/native/query_buffer.h"
#include "nt/nt_path.h"
#include "nt/nt_rtl.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace qel {

namespace {

constexpr size_t kInPlaceUnits = 260;
// A counted string holds at most 0xFFFE bytes, and the system stores a terminator after the
// text: no NT path, and no path handed to the system, may be longer than this.
constexpr size_t kMaxNtPathUnits = 0x7FFE;
constexpr size_t kReadSlackUnits = 4;
// Room in front of a path for the "\\?\" of its long form.
constexpr size_t kPrefixRoomUnits = 4;

// The working strings of toNtPath also hold the "\\?\" prefix, a drive and the zeros after the
// text in place, so that no path below 260 characters needs the heap.
constexpr size_t kLongFormUnits = kInPlaceUnits + 16;
using LongFormBuffer = BasicWideString<kLongFormUnits>;

bool startsWith(const wchar_t* p, size_t n, const wchar_t* literal, size_t literalLength)
{
    return n >= literalLength && std::memcmp(p, literal, literalLength * sizeof(wchar_t)) == 0;
}

bool isDriveLetterColonSeparator(const wchar_t* p, size_t n)
{
    return n >= 3 && p[1] == L':' && isPathSeparator(p[2]);
}

bool beginsWithTwoSeparators(const wchar_t* p, size_t n)
{
    return n >= 2 && isPathSeparator(p[0]) && isPathSeparator(p[1]);
}

// The system reads a path up to its first NUL: a view that holds one would name something
// shorter than itself (an ancestor, say), so it names nothing.
bool holdsNul(StringView path)
{
    return std::wmemchr(path.data(), L'\0', path.length()) != nullptr;
}

// "\\?\" and "\\.\" (with either separator first).
bool isDeviceForm(const wchar_t* p, size_t n)
{
    return beginsWithTwoSeparators(p, n) && n >= 4 && p[3] == L'\\' &&
           (p[2] == L'?' || p[2] == L'.');
}

// Absolute in the sense of joinPath: X:, X:\..., or two leading separators.
bool isAbsoluteForJoin(const wchar_t* p, size_t n)
{
    return (n == 2 && p[1] == L':') || (n > 2 && p[1] == L':' && isPathSeparator(p[2])) ||
           beginsWithTwoSeparators(p, n);
}

bool endsWithSeparator(const wchar_t* p, size_t n)
{
    return n != 0 && isPathSeparator(p[n - 1]);
}

template <typename Buffer> QelStatus appendTo(Buffer& buffer, const wchar_t* p, size_t n)
{
    return buffer.append(p, p + n);
}

// The system's full path of a NUL-terminated path, written into buffer from index offset on (the
// caller fills the units before it); first in place, then at the size the system asks for.
// QEL_E_BAD_LENGTH when the result would not fit a counted string.
template <typename Buffer>
QelStatus fullPathInto(const wchar_t* path, Buffer& buffer, size_t offset = 0)
{
    size_t firstOffer = (Buffer::kInlineCapacity - 1 - offset) * sizeof(wchar_t);
    return growAndRetry(firstOffer, [&](size_t offered, size_t* needed) -> QelStatus {
        QelStatus status =
            buffer.setLength(static_cast<int64_t>(offset + offered / sizeof(wchar_t)) - 1);
        if (status < 0)
            return status;
        ULONG bytes = nt::RtlGetFullPathName_U(path, static_cast<ULONG>(offered),
                                               buffer.data() + offset, nullptr);
        if (bytes < sizeof(wchar_t))
            return QEL_E_UNEXPECTED;
        if (bytes < offered)
            return buffer.setLength(static_cast<int64_t>(offset + bytes / sizeof(wchar_t)));
        // Too small: the answer is the size needed, terminator included.
        if (offset + bytes / sizeof(wchar_t) > kMaxNtPathUnits + 1)
            return QEL_E_BAD_LENGTH;
        *needed = (bytes + 1) & ~1u;
        return QEL_E_INSUFFICIENT_BUFFER;
    });
}

QelStatus readCurrentDirectory(PathBuffer& buffer)
{
    return growAndRetry(
        kInPlaceUnits * sizeof(wchar_t), [&](size_t offered, size_t* needed) -> QelStatus {
            QelStatus status =
                buffer.setLength(static_cast<int64_t>(offered / sizeof(wchar_t)) - 1);
            if (status < 0)
                return status;
            ULONG bytes = nt::RtlGetCurrentDirectory_U(static_cast<ULONG>(offered), buffer.data());
            if (bytes == 0)
                return QEL_E_UNEXPECTED;
            if (bytes < offered)
                return buffer.setLength(bytes / sizeof(wchar_t));
            *needed = (bytes + 1) & ~1u;
            return QEL_E_INSUFFICIENT_BUFFER;
        });
}

// "X:\" of the current directory, for a rooted path; QEL_E_INVALID_DATA when it has no drive.
QelStatus currentDrive(wchar_t (&drive)[3])
{
    PathBuffer directory;
    QelStatus status = readCurrentDirectory(directory);
    PathBuffer root;
    TextSink rootSink = root.sink();
    if (status >= 0)
        status = driveRootOf(directory.view(), rootSink);
    if (status < 0)
        return status;
    // Whatever prefix the directory has, the drive is the last three units of its root.
    std::memcpy(drive, root.text() + root.length() - 3, sizeof(drive));
    return 0;
}

// Puts "\\?\" (offset 4) or "\\?\UNC\" (offset 6) before the full path that fullPathInto wrote at
// offset, when it has the shape of a drive or a UNC path; false leaves the buffer unchanged.
bool prefixLongForm(LongFormBuffer& buffer, size_t offset)
{
    wchar_t* d = buffer.data();
    size_t n = buffer.length();
    if (offset == 4 && isDriveLetterColonSeparator(d + 4, n - 4)) {
        std::memcpy(d, L"\\\\?\\", 4 * sizeof(wchar_t));
        return true;
    }
    // The server's two separators become the tail of "\\?\UNC\".
    if (offset == 6 && n >= 8 && d[6] == L'\\' && d[7] == L'\\') {
        std::memcpy(d, L"\\\\?\\UNC", 7 * sizeof(wchar_t));
        return true;
    }
    return false;
}

// The long form of a path whose last element the system's full path turned into a reserved
// device name: the directory's full path, then the name, normalised on its own as a last element
// (trailing dots and spaces stripped). The directory is not normalised twice: a second pass would
// strip another trailing dot from its elements.
QelStatus keepDeviceName(const wchar_t* p, size_t n, size_t offset, LongFormBuffer& out)
{
    size_t name = n;
    while (name > 0 && !isPathSeparator(p[name - 1]))
        --name;
    LongFormBuffer directory;
    QelStatus status = directory.assign(StringView(p, static_cast<int64_t>(name)));
    if (status >= 0)
        status = fullPathInto(directory.text(), out, offset);
    if (status < 0)
        return status;
    if (!prefixLongForm(out, offset))
        return QEL_E_PATH_NOT_FOUND;
    if (!endsWithSeparator(out.text(), out.length()))
        status = out.appendBackslash();

    // Any drive serves as the name's stand-in directory; nothing is looked up.
    constexpr size_t kStandInUnits = 7;
    LongFormBuffer nameAlone;
    if (status >= 0)
        status = nameAlone.assign(StringView(L"\\\\?\\C:\\", kStandInUnits));
    if (status >= 0)
        status = appendTo(nameAlone, p + name, n - name);
    LongFormBuffer normalised;
    if (status >= 0)
        status = fullPathInto(nameAlone.text(), normalised);
    if (status < 0)
        return status;
    if (normalised.length() <= kStandInUnits ||
        !startsWith(normalised.text(), normalised.length(), L"\\\\?\\C:\\", kStandInUnits))
        return QEL_E_PATH_NOT_FOUND;
    status = appendTo(out, normalised.text() + kStandInUnits, normalised.length() - kStandInUnits);
    if (status < 0)
        return status;
    return out.length() > kMaxNtPathUnits ? QEL_E_BAD_LENGTH : 0;
}

// An element that ends in a dot or a space: "." and "..", and names whose trailing dots and
// spaces the full-path step strips (differently for a "\\?\" path under Wine).
bool hasElementEndingInDotOrSpace(const wchar_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if ((p[i] == L'.' || p[i] == L' ') && (i + 1 == n || isPathSeparator(p[i + 1])))
            return true;
    }
    return false;
}

// The long form of a drive path (X:\...), or with unc of a UNC path: "\\?\" or "\\?\UNC\" before
// the system's full path, with a reserved device name in the last element kept as a file name.
// The root of a "\\?\" path is the prefix itself, so ".." there would climb onto the drive
// letter. A drive path without an element that ends in a dot or a space (so without "." and
// "..") takes the full path of its prefixed form, which keeps device names and costs less (p has
// room for the prefix in front of it); others take that of the plain path, whose root ".."
// cannot leave. A UNC path always takes the plain one: the prefixed form would also normalise the
// server and share names, which the system keeps as they are.
QelStatus longFormOf(wchar_t* p, size_t n, bool unc, LongFormBuffer& out)
{
    if (!unc && !hasElementEndingInDotOrSpace(p, n)) {
        std::memcpy(p - 4, L"\\\\?\\", 4 * sizeof(wchar_t));
        return fullPathInto(p - 4, out);
    }
    size_t offset = unc ? 6 : 4;
    QelStatus status = fullPathInto(p, out, offset);
    if (status < 0)
        return status;
    if (isDeviceForm(out.text() + offset, out.length() - offset))
        return keepDeviceName(p, n, offset, out);
    if (!prefixLongForm(out, offset))
        return out.erase(0, static_cast<int64_t>(offset));
    return 0;
}

// The system's conversion. Where the system says why it failed, a lack of memory is told as
// such: it says nothing of the path.
QelStatus systemNtPath(const wchar_t* path, NtPath& out)
{
    auto withStatus = reinterpret_cast<nt::RtlDosPathNameToNtPathNameWithStatusFn>(
        optionalNtdll().RtlDosPathNameToNtPathName_U_WithStatus);
    if (withStatus == nullptr)
        return nt::RtlDosPathNameToNtPathName_U(path, out.receive(), nullptr, nullptr)
                   ? 0
                   : QEL_E_PATH_NOT_FOUND;
    nt::NtStatus status = withStatus(path, out.receive(), nullptr, nullptr);
    if (status == nt::kStatusNoMemory)
        return QEL_E_OUT_OF_MEMORY;
    return status < 0 ? QEL_E_PATH_NOT_FOUND : 0;
}

// The system's counted length wraps beyond 0xFFFF bytes (Wine then reports success with a
// prefix of the path, which names an ancestor): the name must end at its terminator.
QelStatus acceptNtPath(NtPath& result, NtPath& out)
{
    const nt::UnicodeString* name = result.get();
    if (name->Buffer == nullptr || name->Length % sizeof(wchar_t) != 0 ||
        name->Length + sizeof(wchar_t) > name->MaximumLength ||
        name->Buffer[name->Length / sizeof(wchar_t)] != 0)
        return QEL_E_BAD_LENGTH;
    out = static_cast<NtPath&&>(result);
    return 0;
}

QelStatus fullPathToSink(const wchar_t* path, TextSink& out)
{
    // First asked how much it needs, then given that.
    ULONG firstSize = nt::RtlGetFullPathName_U(path, 0, nullptr, nullptr);
    return growAndRetry(firstSize, [&](size_t size, size_t* needed) -> QelStatus {
        if (size < sizeof(wchar_t))
            return QEL_E_UNEXPECTED;
        size_t units = size / sizeof(wchar_t);
        QelStatus status = out.resize(static_cast<int64_t>(units) - 1);
        if (status < 0)
            return status;
        ULONG offered = static_cast<ULONG>(units * sizeof(wchar_t));
        ULONG bytes = nt::RtlGetFullPathName_U(path, offered, out.data, nullptr);
        if (bytes < sizeof(wchar_t))
            return QEL_E_UNEXPECTED;
        if (bytes < offered)
            return out.resize(bytes / sizeof(wchar_t));
        // The current directory grew between the calls: the answer no longer fits.
        *needed = bytes + sizeof(wchar_t);
        return QEL_E_INSUFFICIENT_BUFFER;
    });
}

QelStatus assignTo(TextSink& out, const PathBuffer& buffer)
{
    return sinkAssign(out, buffer.view());
}

// Appends relative to a result that holds base (b, bn), with one separator between them.
QelStatus appendElement(PathBuffer& result, const wchar_t* b, size_t bn, StringView relative)
{
    if (!endsWithSeparator(b, bn)) {
        QelStatus status = result.appendBackslash();
        if (status < 0)
            return status;
    }
    return result.append(relative);
}

void appendHexByte(wchar_t*& at, uint8_t value)
{
    static const wchar_t kDigits[] = L"0123456789abcdef";
    *at++ = kDigits[value >> 4];
    *at++ = kDigits[value & 0x0F];
}

// A random version-4 GUID in lowercase text, 36 characters.
void randomGuidText(wchar_t (&text)[37])
{
    uint8_t bytes[16];
    randomUuidBytes(bytes);
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    wchar_t* at = text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *at++ = L'-';
        appendHexByte(at, bytes[i]);
    }
    *at = 0;
}

bool needsProtection(const wchar_t* p, size_t n)
{
    size_t start = 0;
    for (size_t i = 0; i <= n; ++i) {
        bool atEnd = i == n;
        if (!atEnd && !isPathSeparator(p[i]))
            continue;
        size_t length = i - start;
        if (length != 0) {
            const wchar_t* element = p + start;
            bool dotOnly = (length == 1 && element[0] == L'.') ||
                           (length == 2 && element[0] == L'.' && element[1] == L'.');
            wchar_t last = element[length - 1];
            if (last == L'.' && !dotOnly)
                return true;
            if (atEnd && last == L' ')
                return true;
        }
        start = i + 1;
    }
    return false;
}

} // namespace

NtPath::~NtPath()
{
    reset();
}

NtPath::NtPath(NtPath&& other) noexcept : m_value(other.m_value)
{
    other.m_value = {};
}

NtPath& NtPath::operator=(NtPath&& other) noexcept
{
    if (this != &other) {
        reset();
        m_value = other.m_value;
        other.m_value = {};
    }
    return *this;
}

void NtPath::reset()
{
    if (m_value.Buffer != nullptr)
        nt::RtlFreeUnicodeString(&m_value);
    m_value = {};
}

QelStatus toNtPath(StringView path, NtPath& out)
{
    size_t n = path.length();
    if (n > kMaxNtPathUnits)
        return QEL_E_BAD_LENGTH;
    if (path.rawLength() >= 0 && holdsNul(path))
        return QEL_E_INVALID_NAME;
    const wchar_t* given = path.data();
    bool rooted = n >= 1 && isPathSeparator(given[0]) && (n == 1 || !isPathSeparator(given[1]));
    bool ntPath = (n > 4 && startsWith(given, n, L"\\??\\", 4)) ||
                  (n > 8 && startsWith(given, n, L"\\Device\\", 8));
    wchar_t drive[3] = {};
    if (rooted && !ntPath) {
        QelStatus status = currentDrive(drive);
        if (status < 0)
            return status;
    }

    // The system gets a copy of our own, also of a terminated text: room for the long-form prefix
    // in front, the current drive of a rooted path, the text, and zeros after it (the system's
    // conversion reads up to three units past the terminator of a short path under Wine, which
    // must neither fault beyond the caller's text nor see stray units).
    size_t driveUnits = rooted && !ntPath ? 3 : 0;
    size_t length = driveUnits + n;
    if (length > kMaxNtPathUnits)
        return QEL_E_BAD_LENGTH;
    LongFormBuffer source;
    QelStatus status =
        source.setLength(static_cast<int64_t>(kPrefixRoomUnits + length + kReadSlackUnits));
    if (status < 0)
        return status;
    wchar_t* current = source.data() + kPrefixRoomUnits;
    std::memcpy(current, drive, driveUnits * sizeof(wchar_t));
    std::memcpy(current + driveUnits, given, n * sizeof(wchar_t));
    std::fill(current + length, current + length + kReadSlackUnits, L'\0');

    if (ntPath) {
        NtPath copy;
        if (!nt::RtlCreateUnicodeString(copy.receive(), current))
            return QEL_E_OUT_OF_MEMORY;
        return acceptNtPath(copy, out);
    }

    bool drivePath = rooted || isDriveLetterColonSeparator(current, length);
    // A bare "X:" names the current directory of that drive; as "\\?\X:" it would name the
    // volume itself, so it is left to the system like other drive-relative forms. Short UNC paths
    // and the "\\?\" and "\\.\" forms, with forward slashes too, are the system's to convert.
    bool longUnc = !drivePath && length >= 260 && current[0] == L'\\' && current[1] == L'\\' &&
                   !isDeviceForm(current, length);
    LongFormBuffer full;
    const wchar_t* converted = current;
    if (drivePath || longUnc) {
        status = longFormOf(current, length, longUnc, full);
        if (status < 0)
            return status;
        if (full.length() > kMaxNtPathUnits)
            return QEL_E_BAD_LENGTH;
        converted = full.text();
    }

    NtPath result;
    status = systemNtPath(converted, result);
    if (status < 0)
        return status;
    return acceptNtPath(result, out);
}

QelStatus getFullPath(StringView path, TextSink& out)
{
    if (holdsNul(path))
        return QEL_E_INVALID_NAME;
    // The output may hold the input.
    PathBuffer input;
    QelStatus status = input.assign(path);
    if (status < 0)
        return status;
    return fullPathToSink(input.text(), out);
}

QelStatus getFullPathKeepingDeviceNames(StringView path, TextSink& out)
{
    if (holdsNul(path))
        return QEL_E_INVALID_NAME;
    PathBuffer work;
    QelStatus status = work.assign(path);
    if (status < 0)
        return status;

    ULONG device = nt::RtlIsDosDeviceName_U(work.text());
    wchar_t guid[37] = {};
    if (device != 0) {
        randomGuidText(guid);
        size_t at = ((device >> 16) + (device & 0xFFFF)) / sizeof(wchar_t);
        status = work.insert(at, StringView(guid, 36));
        if (status < 0)
            return status;
    }

    PathBuffer full;
    TextSink fullSink = full.sink();
    status = fullPathToSink(work.text(), fullSink);
    if (status < 0)
        return status;
    if (device == 0)
        return assignTo(out, full);

    int64_t found = full.find(StringView(guid, 36));
    if (found >= 0) {
        status = full.erase(static_cast<size_t>(found), 36);
        if (status < 0)
            return status;
    }
    const wchar_t* f = full.text();
    size_t n = full.length();
    // \\.\CON names the device itself: it is its own full path, not a share on a server ".".
    if (isDeviceForm(f, n))
        return assignTo(out, full);
    PathBuffer result;
    if (isDriveLetterColonSeparator(f, n)) {
        status = result.assign(StringView(L"\\\\?\\", 4));
        if (status >= 0)
            status = appendTo(result, f, n);
    } else if (beginsWithTwoSeparators(f, n)) {
        status = result.assign(StringView(L"\\\\?\\UNC", 7));
        if (status >= 0)
            status = appendTo(result, f + 1, n - 1);
    } else {
        return QEL_E_INVALID_ARGUMENT;
    }
    if (status < 0)
        return status;
    return assignTo(out, result);
}

size_t rootLength(StringView path)
{
    const wchar_t* p = path.data();
    size_t n = path.length();
    if (n > 1 && p[1] == L':')
        return n > 2 && isPathSeparator(p[2]) ? 3 : 2;
    if (n > 1 && isPathSeparator(p[0]) && isPathSeparator(p[1])) {
        if (n < 3)
            return 2;
        size_t i = 2;
        while (i < n && !isPathSeparator(p[i]))
            ++i;
        if (i == n)
            return n;
        ++i;
        while (i < n && !isPathSeparator(p[i]))
            ++i;
        return i;
    }
    return n >= 1 && isPathSeparator(p[0]) ? 1 : 0;
}

QelStatus pathRoot(StringView path, TextSink& out)
{
    size_t n = path.length();
    size_t root = rootLength(path);
    PathBuffer result;
    QelStatus status =
        result.assign(StringView(path.data(), static_cast<int64_t>(root < n ? root : n)));
    if (status < 0)
        return status;
    return assignTo(out, result);
}

QelStatus driveRootOf(StringView path, TextSink& out)
{
    const wchar_t* p = path.data();
    size_t n = path.length();
    size_t c = 0;
    if (n >= 5 && p[0] == L'\\' && p[3] == L'\\' &&
        (((p[1] == L'\\' || p[1] == L'?') && p[2] == L'?') || (p[1] == L'\\' && p[2] == L'.')))
        c = 4;
    wchar_t letter = n >= c + 2 ? p[c] : 0;
    bool isLetter = (letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z');
    if (n < c + 2 || p[c + 1] != L':' || !isLetter) {
        QelStatus status = out.resize(0);
        if (status < 0)
            return status;
        return QEL_E_INVALID_DATA;
    }
    wchar_t root[7];
    std::memcpy(root, p, (c + 2) * sizeof(wchar_t));
    root[c + 2] = L'\\';
    return sinkAssign(out, StringView(root, static_cast<int64_t>(c + 3)));
}

QelStatus parentPath(StringView path, TextSink& out)
{
    const wchar_t* p = path.data();
    size_t n = path.length();
    size_t kept = 0;
    for (size_t k = n; k-- > 1;) {
        if (isPathSeparator(p[k])) {
            kept = k;
            while (kept > 0 && isPathSeparator(p[kept - 1]))
                --kept;
            break;
        }
    }
    if (kept > 1 && p[kept - 1] == L':' && kept < n)
        ++kept;
    if (kept == 0 && n != 0 && isPathSeparator(p[0]))
        kept = 1;
    PathBuffer result;
    QelStatus status = result.assign(StringView(p, static_cast<int64_t>(kept < n ? kept : n)));
    if (status < 0)
        return status;
    return assignTo(out, result);
}

QelStatus joinPath(StringView base, StringView relative, TextSink& out)
{
    const wchar_t* b = base.data();
    size_t bn = base.length();
    const wchar_t* r = relative.data();
    size_t rn = relative.length();

    PathBuffer result;
    QelStatus status = 0;
    if (rn == 0) {
        status = result.assign(base);
    } else if (bn == 0 || isAbsoluteForJoin(r, rn)) {
        status = result.assign(relative);
    } else if (isPathSeparator(r[0]) && (rn == 1 || !isPathSeparator(r[1]))) {
        if (isAbsoluteForJoin(b, bn) && b[1] == L':') {
            size_t root = rootLength(base);
            if (root > 0 && isPathSeparator(b[root - 1]))
                --root;
            status = appendTo(result, b, root);
            if (status >= 0)
                status = result.append(relative);
        } else {
            status = result.assign(relative);
        }
    } else {
        status = result.assign(base);
        if (status >= 0)
            status = appendElement(result, b, bn, relative);
    }
    if (status < 0)
        return status;
    return assignTo(out, result);
}

QelStatus appendPath(StringView base, StringView relative, TextSink& out)
{
    const wchar_t* b = base.data();
    size_t bn = base.length();
    const wchar_t* r = relative.data();
    size_t rn = relative.length();

    PathBuffer result;
    TextSink resultSink = result.sink();
    QelStatus status;
    if (bn > 3 && startsWith(b, bn, L"\\\\?\\", 4)) {
        if (rn == 1 && r[0] == L'.')
            status = result.assign(base);
        else if (rn == 2 && r[0] == L'.' && r[1] == L'.')
            status = parentPath(base, resultSink);
        else
            status = joinPath(base, relative, resultSink);
    } else if (!needsProtection(r, rn)) {
        return joinPath(base, relative, out);
    } else if (isDriveLetterColonSeparator(b, bn)) {
        status = result.assign(StringView(L"\\\\?\\", 4));
        if (status >= 0)
            status = result.append(base);
        if (status >= 0)
            status = appendElement(result, b, bn, relative);
    } else {
        if (rootLength(base) < 2 || !beginsWithTwoSeparators(b, bn))
            return QEL_E_INVALID_ARGUMENT;
        status = result.assign(StringView(L"\\\\?\\UNC", 7));
        if (status >= 0)
            status = appendTo(result, b + 1, bn - 1);
        if (status >= 0)
            status = appendElement(result, b, bn, relative);
    }
    if (status < 0)
        return status;
    // A long-form name is passed on verbatim, and '/' is no separator in it.
    if (startsWith(result.text(), result.length(), L"\\\\?\\", 4)) {
        wchar_t* d = result.data();
        for (size_t i = 4; i < result.length(); ++i) {
            if (d[i] == L'/')
                d[i] = L'\\';
        }
    }
    return assignTo(out, result);
}

bool isFullyQualifiedPath(StringView path)
{
    const wchar_t* p = path.data();
    const size_t n = path.length();
    if (n < 3 || std::wmemchr(p, L'\0', n) != nullptr)
        return false;
    const bool letter = (p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z');
    return (letter && isDriveLetterColonSeparator(p, n)) || beginsWithTwoSeparators(p, n);
}

} // namespace qel
