#include "base/native/process_image_path.h"

#include "base/native/kernel_handle.h"
#include "base/native/native_runtime.h"
#include "base/native/path.h"
#include "base/native/query_buffer.h"
#include "base/native/win32_path.h"
#include "nt/nt_process.h"
#include "nt/nt_system.h"

#include <cstring>

namespace qel {

namespace {

constexpr size_t kImageNameInPlaceBytes = 512;
constexpr size_t kPebReadBytes = 896;
constexpr size_t kParametersReadBytes = 1024;

QelStatus readMemory(HANDLE process, const void* address, void* buffer, size_t size)
{
    SIZE_T read = 0;
    nt::NtStatus status =
        nt::ZwReadVirtualMemory(process, const_cast<void*>(address), buffer, size, &read);
    if (status < 0)
        return statusFromNtStatus(status);
    return read == size ? 0 : QEL_E_READ_FAULT;
}

// The name's text lies in the query's own buffer, so the conversion has to finish while that
// buffer is alive. Length counts bytes: a Length of 4 is two units and is refused.
QelStatus convertImageName(const nt::UnicodeString& name, TextSink& out)
{
    size_t units = name.Length / sizeof(wchar_t);
    if (units <= 2 || name.Buffer == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    return ntToWin32Path(StringView(name.Buffer, static_cast<int64_t>(units)), out);
}

QelStatus imagePathFromSystem(HANDLE process, TextSink& out)
{
    InlineQueryBuffer<kImageNameInPlaceBytes> buffer;
    QelStatus status = queryNative(buffer, [&](void* data, ULONG size, ULONG* needed) {
        return nt::ZwQueryInformationProcess(process, nt::ProcessImageFileName, data, size, needed);
    });
    if (status < 0)
        return status;
    return convertImageName(*buffer.as<nt::UnicodeString>(), out);
}

} // namespace

QelStatus processImagePath(HANDLE process, TextSink& out, uint8_t allowRead)
{
    bool asked = false;
    QelStatus status = 0;
    if (osVersion().isXpOrLater()) {
        asked = true;
        status = imagePathFromSystem(process, out);
    }
    // A failed system query is dropped in favour of the memory read, whose status then replaces
    // it; without read permission the first failure stands.
    if (allowRead != 0 && (!asked || status < 0))
        return imagePathFromPeb(process, out);
    return status;
}

QelStatus imagePathFromPeb(HANDLE process, TextSink& out)
{
    nt::ProcessBasicInfo basic = {};
    nt::NtStatus ntStatus = nt::ZwQueryInformationProcess(process, nt::ProcessBasicInformation,
                                                          &basic, sizeof(basic), nullptr);
    if (ntStatus < 0)
        return statusFromNtStatus(ntStatus);
    if (basic.PebBaseAddress == nullptr)
        return QEL_E_UNEXPECTED;

    alignas(8) uint8_t peb[kPebReadBytes];
    QelStatus status = readMemory(process, basic.PebBaseAddress, peb, sizeof(peb));
    if (status < 0)
        return status;
    void* parametersAddress;
    std::memcpy(&parametersAddress, peb + nt::kPebProcessParametersOffset, sizeof(void*));
    // Another process's block is its own to fill: a missing pointer is no address to read at.
    if (parametersAddress == nullptr)
        return QEL_E_UNEXPECTED;
    alignas(8) uint8_t parameters[kParametersReadBytes];
    status = readMemory(process, parametersAddress, parameters, sizeof(parameters));
    if (status < 0)
        return status;
    nt::UnicodeString image;
    std::memcpy(&image, parameters + nt::kParamsImagePathOffset, sizeof(image));

    size_t units = image.Length / sizeof(wchar_t);
    if (units != 0 && image.Buffer == nullptr)
        return QEL_E_UNEXPECTED;
    PathBuffer path;
    status = path.setLength(static_cast<int64_t>(units));
    if (status < 0)
        return status;
    if (units != 0) {
        status = readMemory(process, image.Buffer, path.data(), units * sizeof(wchar_t));
        if (status < 0)
            return status;
    }
    return sinkAssign(out, path.view());
}

QelStatus processImagePathById(uint32_t processId, CharBuffer& buffer, size_t* needed)
{
    ACCESS_MASK query = osVersion().isVistaOrLater() ? nt::kProcessQueryLimitedInformation
                                                     : nt::kProcessQueryInformation;
    nt::ClientId client = {reinterpret_cast<HANDLE>(static_cast<uintptr_t>(processId)), nullptr};
    nt::ObjectAttributes attributes = nt::makeObjectAttributes(nullptr, 0);
    KernelHandle process;
    uint8_t allowRead = 1;
    nt::NtStatus ntStatus =
        nt::ZwOpenProcess(process.out(), query | nt::kProcessVmRead, &attributes, &client);
    if (ntStatus == nt::kStatusAccessDenied) {
        allowRead = 0;
        ntStatus = nt::ZwOpenProcess(process.out(), query, &attributes, &client);
    }
    if (ntStatus < 0)
        return statusFromNtStatus(ntStatus);

    PathBuffer path;
    TextSink pathSink = path.sink();
    QelStatus status = processImagePath(process.get(), pathSink, allowRead);
    if (status < 0)
        return status;
    size_t length = path.length();
    if (needed != nullptr)
        *needed = length + 1;
    if (length >= buffer.capacity || buffer.data == nullptr)
        return QEL_E_INSUFFICIENT_BUFFER;
    std::memcpy(buffer.data, path.text(), length * sizeof(wchar_t));
    buffer.data[length] = 0;
    buffer.length = length;
    return status;
}

QelStatus processImagePathById(uint32_t processId, TextSink& out)
{
    PathBuffer working;
    CharBuffer buffer = {};
    QelStatus status = growAndRetry(260, [&](size_t capacity, size_t* needed) -> QelStatus {
        QelStatus resized = working.setLength(static_cast<int64_t>(capacity) - 1);
        if (resized < 0)
            return resized;
        buffer = {0, capacity, working.data()};
        return processImagePathById(processId, buffer, needed);
    });
    if (status < 0)
        return status;
    return sinkAssign(out, StringView(buffer.data, static_cast<int64_t>(buffer.length)));
}

} // namespace qel
