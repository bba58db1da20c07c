#include "base/folders/environment_variables.h"

#include "base/text/wide_string.h"
#include "nt/nt_environment.h"

namespace qel {
namespace {

// The byte counts of a counted string are 16-bit and even.
constexpr size_t kMaxCountedUnits = 0x7FFF;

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
    nt::NtStatus ntStatus = nt::RtlQueryEnvironmentVariable_U(nullptr, &counted, &answer);
    if (ntStatus == nt::kStatusBufferTooSmall) {
        size_t units = answer.Length / sizeof(wchar_t) + 1;
        status = value.reserve(units, true);
        if (status < 0)
            return status;
        answer = destinationOf(value.data(), units);
        ntStatus = nt::RtlQueryEnvironmentVariable_U(nullptr, &counted, &answer);
    }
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
    status = buffer.reserve(kExpandFirstUnits + 1, true);
    if (status < 0)
        return status;
    nt::UnicodeString destination = destinationOf(buffer.data(), kExpandFirstUnits);
    ULONG returnedBytes = 0;
    status = statusFromNtStatus(
        nt::RtlExpandEnvironmentStrings_U(nullptr, &source, &destination, &returnedBytes));
    if (status == QEL_E_INSUFFICIENT_BUFFER) {
        size_t units = returnedBytes / sizeof(wchar_t) + 1;
        status = buffer.reserve(units, true);
        if (status < 0)
            return status;
        destination = destinationOf(buffer.data(), units);
        status = statusFromNtStatus(
            nt::RtlExpandEnvironmentStrings_U(nullptr, &source, &destination, &returnedBytes));
    }
    if (status < 0)
        return status;
    // Never trust a length beyond what was offered.
    USHORT bytes = destination.Length <= destination.MaximumLength ? destination.Length : 0;
    return sinkAssign(out, StringView(destination.Buffer, bytes / sizeof(wchar_t)));
}

} // namespace qel
