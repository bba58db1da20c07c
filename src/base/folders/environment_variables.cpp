#include "base/folders/environment_variables.h"

#include "base/native/query_buffer.h"
#include "base/text/wide_string.h"
#include "nt/nt_environment.h"

namespace qel {
namespace {

// The byte counts of a counted string are 16-bit and even.
constexpr size_t kMaxCountedUnits = 0x7FFF;

// out points into text and owns nothing, so text must outlive its use. 0x7FFF units make 65534
// bytes; one more would wrap the 16-bit count to 0.
QelStatus countedString(StringView text, nt::UnicodeString& out)
{
    size_t units = text.length();
    if (units > kMaxCountedUnits)
        return QEL_E_INVALID_ARGUMENT;
    auto bytes = static_cast<USHORT>(units * sizeof(wchar_t));
    out = {bytes, bytes, const_cast<PWSTR>(text.data())};
    return 0;
}

// A destination of capacity units (terminator included) over buffer, which must hold them.
nt::UnicodeString destinationOf(wchar_t* buffer, size_t units)
{
    // A larger buffer is offered only up to the 16-bit limit, so a result beyond it still fails in
    // the system call.
    if (units > kMaxCountedUnits)
        units = kMaxCountedUnits;
    return {0, static_cast<USHORT>(units * sizeof(wchar_t)), buffer};
}

constexpr size_t kExpandFirstUnits = 512;

} // namespace

QelStatus getEnvironmentVariable(StringView name, TextSink& out)
{
    nt::UnicodeString counted;
    QelStatus status = countedString(name, counted);
    if (status < 0)
        return status;
    BasicWideString<261> value;
    nt::UnicodeString answer = {0, 0, nullptr};
    nt::NtStatus ntStatus = 0;
    // First into no room at all: the answer to that tells the length.
    status = growAndRetry(0, [&](size_t units, size_t* needed) -> QelStatus {
        if (units != 0) {
            QelStatus reserved = value.reserve(units, true);
            if (reserved < 0)
                return reserved;
        }
        answer = units != 0 ? destinationOf(value.data(), units) : nt::UnicodeString{0, 0, nullptr};
        ntStatus = nt::RtlQueryEnvironmentVariable_U(nullptr, &counted, &answer);
        if (ntStatus != nt::kStatusBufferTooSmall)
            return 0;
        *needed = answer.Length / sizeof(wchar_t) + 1;
        return QEL_E_INSUFFICIENT_BUFFER;
    });
    if (status < 0)
        return status;
    StringView text;
    if (ntStatus == nt::kStatusVariableNotFound) {
        status = QEL_I_NOT_PRESENT;
    } else if (!nt::ntSuccess(ntStatus)) {
        return statusFromNtStatus(ntStatus);
    } else if (answer.Length > answer.MaximumLength) {
        return QEL_E_UNEXPECTED;
    } else if (answer.Length == 0) {
        status = QEL_I_NOT_PRESENT;
    } else {
        status = 0;
        text = StringView(answer.Buffer, answer.Length / sizeof(wchar_t));
    }
    QelStatus sinkStatus = sinkAssign(out, text);
    return sinkStatus < 0 ? sinkStatus : status;
}

QelStatus expandEnvironmentStrings(TextSink& out, StringView text)
{
    nt::UnicodeString source;
    QelStatus status = countedString(text, source);
    if (status < 0)
        return status;
    BasicWideString<kExpandFirstUnits + 1> buffer;
    nt::UnicodeString destination = {0, 0, nullptr};
    status = growAndRetry(kExpandFirstUnits, [&](size_t units, size_t* needed) -> QelStatus {
        QelStatus reserved = buffer.reserve(units + 1, true);
        if (reserved < 0)
            return reserved;
        destination = destinationOf(buffer.data(), units);
        ULONG returnedBytes = 0;
        QelStatus expanded = statusFromNtStatus(
            nt::RtlExpandEnvironmentStrings_U(nullptr, &source, &destination, &returnedBytes));
        *needed = returnedBytes / sizeof(wchar_t) + 1;
        return expanded;
    });
    if (status < 0)
        return status;
    // Never trust a length beyond what was offered.
    USHORT bytes = destination.Length <= destination.MaximumLength ? destination.Length : 0;
    return sinkAssign(out, StringView(destination.Buffer, bytes / sizeof(wchar_t)));
}

} // namespace qel
