#include "base/native/win32_path.h"

#include "base/native/kernel_handle.h"
#include "base/native/path.h"
#include "base/native/query_buffer.h"
#include "nt/nt_file.h"
#include "nt/nt_mountmgr.h"
#include "nt/nt_object.h"
#include "nt/nt_process.h"
#include "nt/nt_system.h"

#include <cstring>
#include <initializer_list>

namespace qel {

namespace {

constexpr size_t kLinkTargetRoom = 320;
constexpr int kDriveLinkHops = 1024;
constexpr int kResolutionPasses = 60;
constexpr size_t kMaxCountedUnits = 0x7FFF;
constexpr size_t kVolumeNameUnits = 52;
constexpr ULONG kMountPointsInitialBytes = 32;

wchar_t asciiLower(wchar_t c)
{
    // Folds ASCII letters and nothing else, so the comparisons built on it do not depend on a
    // locale.
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c;
}

bool isDriveLetter(wchar_t c)
{
    wchar_t lower = asciiLower(c);
    return lower >= L'a' && lower <= L'z';
}

bool equalNoCaseAscii(const wchar_t* a, const wchar_t* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    }
    return true;
}

bool startsWithNoCase(StringView text, const wchar_t* prefix, size_t prefixLength)
{
    return text.length() >= prefixLength && equalNoCaseAscii(text.data(), prefix, prefixLength);
}

bool startsWithExact(StringView text, const wchar_t* prefix, size_t prefixLength)
{
    return text.length() >= prefixLength &&
           std::memcmp(text.data(), prefix, prefixLength * sizeof(wchar_t)) == 0;
}

// path begins with target and ends there or goes on with '\'.
bool isUnder(StringView path, StringView target)
{
    size_t n = target.length();
    if (n == 0 || !startsWithNoCase(path, target.data(), n))
        return false;
    // The next character decides: \Device\HarddiskVolume1 must not claim
    // \Device\HarddiskVolume10\x, where '0' follows the matched part.
    return path.length() == n || path.data()[n] == L'\\';
}

StringView tail(StringView text, size_t from)
{
    size_t n = text.length();
    // Clamping keeps n - from from wrapping when the cut lies at or past the end; the result is
    // then empty.
    if (from >= n)
        return StringView(text.data() + n, 0);
    return StringView(text.data() + from, static_cast<int64_t>(n - from));
}

QelStatus assignPieces(TextSink& out, StringView first, StringView second)
{
    // Both pieces are joined here first, so a failed append leaves out untouched.
    PathBuffer result;
    QelStatus status = result.assign(first);
    if (status >= 0)
        status = result.append(second);
    if (status < 0)
        return status;
    return sinkAssign(out, result.view());
}

// \??\X or \\?\X style: the characters at 1 and 2 become '\' and '.'.
QelStatus assignAsDevicePath(TextSink& out, StringView path)
{
    PathBuffer result;
    QelStatus status = result.assign(path);
    if (status < 0)
        return status;
    if (result.length() >= 3) {
        result.data()[1] = L'\\';
        result.data()[2] = L'.';
    }
    return sinkAssign(out, result.view());
}

// A device name to match after "\Device\". removed is both the number of characters compared and
// the number cut off, so it must equal the length of prefix, backslash included.
struct RedirectorPrefix
{
    const wchar_t* prefix;
    size_t removed;
};

struct RedirectorRow
{
    wchar_t key[2];
    RedirectorPrefix first;
    RedirectorPrefix second;
};

const RedirectorRow kRedirectors[] = {
    {{L'n', L'm'}, {L"LanmanRedirector\\", 17}, {nullptr, 0}},
    {{L'p', L'\\'}, {L"Mup\\DfsClient\\", 14}, {L"Mup\\", 4}},
    {{L'n', L'd'}, {L"WinDfs\\Root\\", 12}, {L"WinDfs\\", 7}},
    {{L'r', L'd'}, {L"NwRdr\\", 6}, {nullptr, 0}},
    {{L'f', L's'}, {L"HGFS\\", 5}, {nullptr, 0}},
    {{L't', L'w'}, {L"NetWareRedirector\\", 18}, {nullptr, 0}},
};

// The characters after "\Device\" and a redirector's prefix, or false.
bool redirectorRemainder(StringView rest, StringView& remainder)
{
    // Reads indexes 2 and 3 unchecked; the caller has to pass at least four characters.
    wchar_t k0 = asciiLower(rest.data()[2]);
    wchar_t k1 = asciiLower(rest.data()[3]);
    for (const RedirectorRow& row : kRedirectors) {
        if (row.key[0] != k0 || row.key[1] != k1)
            continue;
        for (const RedirectorPrefix* prefix : {&row.first, &row.second}) {
            if (prefix->prefix == nullptr)
                continue;
            if (startsWithNoCase(rest, prefix->prefix, prefix->removed)) {
                remainder = tail(rest, prefix->removed);
                return true;
            }
        }
        // Keys are unique in the table, so once a row's key has matched, no later row can.
        return false;
    }
    return false;
}

struct MountPointName
{
    wchar_t text[kVolumeNameUnits + 1];
    size_t length;
};

} // namespace

QelStatus readSymbolicLink(StringView name, TextSink& out)
{
    size_t nameUnits = name.length();
    if (nameUnits > kMaxCountedUnits)
        return QEL_E_BAD_LENGTH;
    nt::UnicodeString linkName = {static_cast<USHORT>(nameUnits * 2),
                                  static_cast<USHORT>(nameUnits * 2),
                                  const_cast<PWSTR>(name.data())};
    size_t offered = static_cast<size_t>(out.length);
    if (offered > kMaxCountedUnits)
        offered = kMaxCountedUnits;
    return growAndRetry(offered, [&](size_t units, size_t* needed) -> QelStatus {
        if (units > kMaxCountedUnits)
            return QEL_E_UNEXPECTED;
        QelStatus status = out.resize(static_cast<int64_t>(units));
        if (status < 0)
            return status;
        nt::ObjectAttributes attributes =
            nt::makeObjectAttributes(&linkName, nt::kObjCaseInsensitive);
        KernelHandle link;
        nt::NtStatus ntStatus =
            nt::ZwOpenSymbolicLinkObject(link.out(), nt::kSymbolicLinkQuery, &attributes);
        if (ntStatus < 0)
            return statusFromNtStatus(ntStatus);
        nt::UnicodeString target = {0, static_cast<USHORT>(units * 2), out.data};
        ULONG returned = 0;
        ntStatus = nt::ZwQuerySymbolicLinkObject(link.get(), &target, &returned);
        if (ntStatus == nt::kStatusBufferTooSmall) {
            // The reported size may count a terminator; the target's own length never does.
            *needed = (returned > target.Length ? returned : target.Length) / 2 + 1;
            return QEL_E_INSUFFICIENT_BUFFER;
        }
        if (ntStatus < 0)
            return statusFromNtStatus(ntStatus);
        return out.resize(target.Length / 2);
    });
}

QelStatus processDriveLetters(DriveLetters& out)
{
    nt::ProcessDeviceMapQuery map = {};
    nt::NtStatus status = nt::ZwQueryInformationProcess(
        nt::currentProcess(), static_cast<nt::ProcessInformationClass>(nt::kProcessDeviceMapClass),
        &map, sizeof(map), nullptr);
    if (status < 0)
        return statusFromNtStatus(status);
    DriveLetters letters = {};
    for (int bit = 0; bit < 26; ++bit) {
        if (map.DriveMap & (1u << bit))
            letters.letters[letters.count++] = static_cast<wchar_t>(L'a' + bit);
    }
    if (letters.count > 1 && letters.letters[0] != L'c') {
        for (size_t i = 1; i < letters.count; ++i) {
            if (letters.letters[i] == L'c') {
                letters.letters[i] = letters.letters[0];
                letters.letters[0] = L'c';
                break;
            }
        }
    }
    out = letters;
    return 0;
}

QelStatus driveTarget(wchar_t letter, TextSink& out)
{
    wchar_t name[] = {L'\\', L'?', L'?', L'\\', letter, L':', 0};
    if (name[4] >= L'a' && name[4] <= L'z')
        name[4] = static_cast<wchar_t>(name[4] - 32);
    PathBuffer current;
    TextSink currentSink = current.sink();
    QelStatus status = currentSink.resize(kLinkTargetRoom);
    if (status >= 0)
        status = readSymbolicLink(StringView(name, 6), currentSink);
    if (status < 0)
        return status;

    const wchar_t kLanman[] = L"\\Device\\LanmanRedirector";
    StringView target = current.view();
    if (target.length() > 24 && startsWithExact(target, kLanman, 24) &&
        target.data()[24] == L'\\' && target.data()[25] == L';') {
        // Erases from the ';' up to the next backslash. In \Device\LanmanRedirector\;X:0\srv the
        // ';' is at 25 and the backslash at 29, so four characters go and two backslashes stay
        // side by side.
        int64_t slash = current.find(StringView(L"\\", 1), 26);
        if (slash >= 0) {
            status = current.erase(25, slash - 25);
            if (status < 0)
                return status;
        }
    }

    PathBuffer next;
    // The bound ends the walk if links lead back to each other.
    for (int hop = 0; hop < kDriveLinkHops; ++hop) {
        TextSink nextSink = next.sink();
        if (nextSink.resize(kLinkTargetRoom) < 0)
            break;
        if (readSymbolicLink(current.view(), nextSink) < 0)
            break;
        current.swap(next);
    }
    return sinkAssign(out, current.view());
}

// Tries the redirector table first, then compares the path with the device behind each drive
// letter. The first eight characters are skipped as "\Device\" without a check; ntToWin32Path
// tests for them before it calls.
QelStatus deviceToWin32Path(StringView path, TextSink& out, bool& converted)
{
    converted = false;
    size_t n = path.length();
    if (n > 8) {
        StringView rest = tail(path, 8);
        StringView remainder;
        // The length test covers the two key characters that redirectorRemainder reads.
        if (rest.length() > 4 && redirectorRemainder(rest, remainder)) {
            // Drop the redirector's own elements (";LanmanRedirector", ";X:0000...").
            while (remainder.length() > 3 &&
                   (remainder.data()[0] == L';' || remainder.data()[1] == L':')) {
                // With ;X:0\srv\share the scan starts at index 2, stops at the backslash at 4 and
                // leaves srv\share, which becomes \\srv\share below.
                const wchar_t* r = remainder.data();
                size_t rn = remainder.length();
                size_t i = 2;
                while (i < rn && r[i] != L'\\')
                    ++i;
                remainder = i < rn ? tail(remainder, i + 1) : StringView(r + rn, 0);
            }
            QelStatus status = assignPieces(out, StringView(L"\\\\", 2), remainder);
            if (status < 0)
                return status;
            converted = true;
            return 0;
        }
    }

    DriveLetters letters;
    QelStatus status = processDriveLetters(letters);
    if (status < 0)
        return status;
    PathBuffer target;
    for (size_t i = 0; i < letters.count; ++i) {
        TextSink targetSink = target.sink();
        // A letter whose link cannot be read is passed over, so one bad mapping does not stop the
        // search.
        if (driveTarget(letters.letters[i], targetSink) < 0)
            continue;
        if (!isUnder(path, target.view()))
            continue;
        wchar_t drive[2] = {letters.letters[i], L':'};
        // The tail keeps its leading backslash: with c: on \Device\HarddiskVolume2 (23
        // characters), \Device\HarddiskVolume2\dir becomes c:\dir. The bare device name becomes c:
        // alone.
        status = assignPieces(out, StringView(drive, 2), tail(path, target.length()));
        if (status < 0)
            return status;
        converted = true;
        return 0;
    }
    return 0;
}

QelStatus queryMountPoints(ByteVector& out)
{
    nt::UnicodeString deviceName;
    nt::RtlInitUnicodeString(&deviceName, nt::kMountPointManagerDevice);
    nt::ObjectAttributes attributes =
        nt::makeObjectAttributes(&deviceName, nt::kObjCaseInsensitive);
    nt::IoStatusBlock io = {};
    KernelHandle manager;
    nt::NtStatus status =
        nt::ZwCreateFile(manager.out(), nt::kSynchronize | nt::kFileReadAttributes, &attributes, &io,
                         nullptr, 0, nt::kFileShareRead | nt::kFileShareWrite, nt::kFileOpen,
                         nt::kFileSynchronousIoNonalert, nullptr, 0);
    if (status < 0)
        return statusFromNtStatus(status);

    // The answer is handed out as it is: the buffer is the caller's vector, not a scratch one.
    ByteVector answer;
    QelStatus result =
        growAndRetry(kMountPointsInitialBytes, [&](size_t bytes, size_t* needed) -> QelStatus {
            QelStatus resized = answer.resize(bytes);
            if (resized < 0)
                return resized;
            nt::MountmgrMountPoint all = {};
            nt::NtStatus ioStatus = nt::ZwDeviceIoControlFile(
                manager.get(), nullptr, nullptr, nullptr, &io, nt::kIoctlMountmgrQueryPoints, &all,
                sizeof(all), answer.data(), static_cast<ULONG>(answer.size()));
            if (ioStatus == nt::kStatusBufferOverflow) {
                // The answer's first field is the size of the whole answer.
                ULONG size;
                std::memcpy(&size, answer.data(), sizeof(size));
                *needed = size;
                return QEL_E_INSUFFICIENT_BUFFER;
            }
            return statusFromNtStatus(ioStatus);
        });
    if (result < 0)
        return result;
    out.swap(answer);
    return 0;
}

QelStatus volumeGuidPath(StringView path, TextSink& out, bool& converted)
{
    converted = false;
    ByteVector answer;
    QelStatus status = queryMountPoints(answer);
    if (status < 0)
        return status;
    if (answer.size() < 2 * sizeof(ULONG))
        return 0;
    const uint8_t* base = answer.data();
    ULONG count;
    std::memcpy(&count, base + sizeof(ULONG), sizeof(count));
    // The count is cut to the whole records that fit, so the loop below cannot read past the
    // answer.
    size_t room = (answer.size() - 2 * sizeof(ULONG)) / sizeof(nt::MountmgrMountPoint);
    if (count > room)
        count = static_cast<ULONG>(room);

    const wchar_t kVolumePrefix[] = L"\\??\\Volume{";
    PathBuffer target;
    for (ULONG i = 0; i < count; ++i) {
        nt::MountmgrMountPoint point;
        std::memcpy(&point, base + 2 * sizeof(ULONG) + i * sizeof(point), sizeof(point));
        // Lengths are in bytes: a volume name of 48 characters takes 96, so 95 or less cannot hold
        // one. The offset is widened before the addition, which therefore cannot wrap in 32 bits.
        if (point.SymbolicLinkNameLength <= 95 || point.SymbolicLinkNameOffset == 0 ||
            static_cast<size_t>(point.SymbolicLinkNameOffset) + point.SymbolicLinkNameLength >
                answer.size())
            continue;
        size_t units = point.SymbolicLinkNameLength / 2;
        PathBuffer linkName;
        status = linkName.setLength(static_cast<int64_t>(units));
        if (status < 0)
            return status;
        std::memcpy(linkName.data(), base + point.SymbolicLinkNameOffset, units * sizeof(wchar_t));
        if (!startsWithExact(linkName.view(), kVolumePrefix, 11))
            continue;
        int64_t brace = linkName.find(StringView(L"}", 1), 11);
        if (brace < 0)
            continue;
        // Volume names are 48 characters; anything longer than the record holds is skipped.
        MountPointName name;
        // The name ends with the brace, so a brace at index 47 gives the usual 48 characters;
        // whatever follows it in the link name is dropped.
        name.length = static_cast<size_t>(brace) + 1;
        if (name.length > kVolumeNameUnits)
            continue;
        std::memcpy(name.text, linkName.text(), name.length * sizeof(wchar_t));
        name.text[name.length] = 0;

        TextSink targetSink = target.sink();
        if (readSymbolicLink(StringView(name.text, static_cast<int64_t>(name.length)), targetSink) <
            0)
            continue;
        // isUnder expects the separator right after the target, so a trailing backslash must not
        // count as part of it. It then stays at the front of the tail.
        size_t targetLength = target.length();
        if (targetLength != 0 && target.text()[targetLength - 1] == L'\\')
            --targetLength;
        if (!isUnder(path, StringView(target.text(), static_cast<int64_t>(targetLength))))
            continue;
        PathBuffer result;
        status = result.assign(StringView(name.text, static_cast<int64_t>(name.length)));
        if (status >= 0)
            status = result.append(tail(path, targetLength));
        if (status < 0)
            return status;
        result.data()[1] = L'\\';
        result.data()[2] = L'.';
        status = sinkAssign(out, result.view());
        if (status < 0)
            return status;
        converted = true;
        return 0;
    }
    return 0;
}

QelStatus ntToWin32Path(StringView path, TextSink& out)
{
    if (path.length() == 0 || path.data()[0] != L'\\')
        return QEL_E_INVALID_ARGUMENT;

    PathBuffer current;
    QelStatus status = current.assign(path);
    if (status < 0)
        return status;
    PathBuffer remembered;
    bool haveRemembered = false;
    PathBuffer target;
    PathBuffer next;

    for (int passesLeft = kResolutionPasses;;) {
        StringView now = current.view();
        if (!haveRemembered && startsWithExact(now, L"\\??\\", 4)) {
            status = remembered.assign(now);
            if (status < 0)
                return status;
            haveRemembered = true;
        }
        if (startsWithNoCase(now, L"\\Device\\", 8)) {
            bool converted = false;
            status = deviceToWin32Path(now, out, converted);
            if (status < 0 || converted)
                return status;
        }
        if (startsWithExact(now, L"\\??\\", 4) && now.length() >= 6 && now.data()[5] == L':')
            return sinkAssign(out, tail(now, 4));

        // Counting down from 60 before the test allows 59 link replacements; the sixtieth pass can
        // still succeed in the checks above, but otherwise ends here.
        if (--passesLeft <= 0)
            return QEL_E_TOO_MANY_LINKS;

        bool resolved = false;
        size_t n = now.length();
        // Tries the prefixes that end before a backslash, shortest first, and finally the whole
        // path. For \SystemRoot\System32 the first candidate is \SystemRoot (end = 11), and
        // \System32 is appended to its target.
        for (size_t end = 0; end <= n && !resolved; ++end) {
            if (end < n && now.data()[end] != L'\\')
                continue;
            if (end == 0)
                continue; // the empty prefix names nothing
            TextSink targetSink = target.sink();
            if (readSymbolicLink(StringView(now.data(), static_cast<int64_t>(end)), targetSink) < 0)
                continue;
            // Built in next because now still views current; the swap follows once both parts are
            // copied.
            status = next.assign(target.view());
            if (status >= 0)
                status = next.append(tail(now, end));
            if (status < 0)
                return status;
            current.swap(next);
            resolved = true;
        }
        if (resolved)
            continue;

        bool converted = false;
        // Nothing in the path is a link any more, so a volume without a drive letter is the
        // remaining chance. A failed query is returned as it is, without using the remembered
        // name.
        status = volumeGuidPath(now, out, converted);
        if (status < 0 || converted)
            return status;
        if (haveRemembered)
            return assignAsDevicePath(out, remembered.view());
        return QEL_E_PATH_NOT_FOUND;
    }
}

QelStatus toWin32Path(StringView path, TextSink& out)
{
    const wchar_t* p = path.data();
    size_t n = path.length();
    if (n == 0)
        return QEL_E_INVALID_ARGUMENT;
    // Only a letter before the colon makes a drive path, in either form.
    if (n >= 2 && p[1] == L':' && isDriveLetter(p[0])) {
        if (n == 2 || isPathSeparator(p[2]))
            return sinkAssign(out, path);
        return QEL_E_INVALID_ARGUMENT;
    }
    if (startsWithExact(path, L"\\\\?\\", 4)) {
        if (n > 8 && asciiLower(p[4]) == L'u' && asciiLower(p[5]) == L'n' &&
            asciiLower(p[6]) == L'c' && p[7] == L'\\') {
            PathBuffer result;
            QelStatus status = result.assign(StringView(L"\\", 1));
            if (status >= 0)
                status = result.append(tail(path, 7));
            if (status < 0)
                return status;
            return sinkAssign(out, result.view());
        }
        if (n >= 6 && p[5] == L':' && isDriveLetter(p[4])) {
            PathBuffer result;
            QelStatus status = result.assign(tail(path, 4));
            if (status < 0)
                return status;
            return sinkAssign(out, result.view());
        }
        return QEL_E_INVALID_DATA;
    }
    if (startsWithExact(path, L"\\\\.\\", 4))
        return QEL_E_UNSUPPORTED_TYPE;
    if (n >= 2 && p[0] == L'\\' && p[1] == L'\\')
        return sinkAssign(out, path);
    if (p[0] == L'\\') {
        if (n < 3)
            return QEL_E_INVALID_ARGUMENT;
        PathBuffer result;
        TextSink resultSink = result.sink();
        QelStatus status = ntToWin32Path(path, resultSink);
        if (status < 0)
            return status;
        const wchar_t* r = result.text();
        size_t rn = result.length();
        if (rn <= 1 || !(r[1] == L':' || (r[0] == L'\\' && r[1] == L'\\')))
            return QEL_E_UNSUPPORTED_TYPE;
        return sinkAssign(out, result.view());
    }
    if (p[0] == L'/' && n >= 3 && isPathSeparator(p[1]))
        return sinkAssign(out, path);
    return QEL_E_INVALID_ARGUMENT;
}

} // namespace qel
