#include "base/native/process_image_path.h"

#include "base/native/kernel_handle.h"
#include "base/native/native_runtime.h"
#include "base/native/path.h"
#include "base/native/win32_path.h"
#include "base/text/byte_vector.h"
#include "nt/nt_process.h"
#include "nt/nt_system.h"

#include <cstring>

namespace qel {

namespace {

constexpr size_t kImageNameInPlaceBytes = 512;
constexpr size_t kPebReadBytes = 896;
constexpr size_t kParametersReadBytes = 1024;
constexpr int kGrowAttempts = 8;

QelStatus readMemory(HANDLE process, const void* address, void* buffer, size_t size)
{
    SIZE_T read = 0;
    nt::NtStatus status =
        nt::ZwReadVirtualMemory(process, const_cast<void*>(address), buffer, size, &read);
    if (status < 0)
        return statusFromNtStatus(status);
    return read == size ? 0 : QEL_E_READ_FAULT;
}

QelStatus convertImageName(const nt::UnicodeString& name, TextSink& out)
{
    size_t units = name.Length / sizeof(wchar_t);
    if (units <= 2 || name.Buffer == nullptr)
        return QEL_E_INVALID_ARGUMENT;
    return ntToWin32Path(StringView(name.Buffer, static_cast<int64_t>(units)), out);
}

QelStatus imagePathFromSystem(HANDLE process, TextSink& out)
{
    alignas(8) uint8_t inPlace[kImageNameInPlaceBytes];
    ULONG needed = 0;
    nt::NtStatus ntStatus = nt::ZwQueryInformationProcess(process, nt::ProcessImageFileName,
                                                          inPlace, sizeof(inPlace), &needed);
    if (ntStatus >= 0)
        return convertImageName(*reinterpret_cast<nt::UnicodeString*>(inPlace), out);
    QelStatus status = statusFromNtStatus(ntStatus);
    if (status != QEL_E_INSUFFICIENT_BUFFER && status != QEL_E_BAD_LENGTH)
        return status;
    if (needed <= sizeof(inPlace)) {
        ntStatus = nt::ZwQueryInformationProcess(process, nt::ProcessImageFileName, inPlace,
                                                 sizeof(inPlace), &needed);
        if (ntStatus < 0)
            return statusFromNtStatus(ntStatus);
        return convertImageName(*reinterpret_cast<nt::UnicodeString*>(inPlace), out);
    }
    ByteVector large;
    status = large.resize(needed);
    if (status < 0)
        return status;
    ntStatus = nt::ZwQueryInformationProcess(process, nt::ProcessImageFileName, large.data(),
                                             static_cast<ULONG>(large.size()), &needed);
    if (ntStatus < 0)
        return statusFromNtStatus(ntStatus);
    return convertImageName(*reinterpret_cast<nt::UnicodeString*>(large.data()), out);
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
    size_t capacity = 260;
    for (int attempt = 0; attempt < kGrowAttempts; ++attempt) {
        QelStatus status = working.setLength(static_cast<int64_t>(capacity) - 1);
        if (status < 0)
            return status;
        CharBuffer buffer = {0, capacity, working.data()};
        size_t needed = 0;
        status = processImagePathById(processId, buffer, &needed);
        if (status == QEL_E_INSUFFICIENT_BUFFER && needed > capacity) {
            capacity = needed;
            continue;
        }
        if (status < 0)
            return status;
        return sinkAssign(out, StringView(buffer.data, static_cast<int64_t>(buffer.length)));
    }
    return QEL_E_INSUFFICIENT_BUFFER;
}

} // namespace qel
