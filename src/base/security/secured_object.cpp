#include "base/security/secured_object.h"

#include "base/native/kernel_handle.h"
#include "base/native/native_runtime.h"
#include "base/native/path.h"
#include "base/native/query_buffer.h"
#include "nt/nt_file.h"
#include "nt/nt_registry.h"
#include "nt/nt_security.h"

#include <new>
#include <utility>

namespace qel {
namespace {

constexpr ULONG kShareAll = nt::kFileShareRead | nt::kFileShareWrite | nt::kFileShareDelete;
constexpr ULONG kObjectAttributes = nt::kObjCaseInsensitive | nt::kObjKernelHandle;

// The label bit is cleared before any rights are worked out, as mandatory labels exist only from
// Windows Vista on.
uint32_t effectiveMask(uint32_t mask)
{
    if (!osVersion().isVistaOrLater())
        mask &= ~kSecurityLabel;
    return mask;
}

// Reading always asks for READ_CONTROL, while writing asks for a right per part. Writing owner and
// discretionary list gives WRITE_OWNER plus WRITE_DAC; reading both lists gives READ_CONTROL plus
// ACCESS_SYSTEM_SECURITY. A write mask of 0 asks for no right.
ACCESS_MASK accessFor(bool forWriting, uint32_t mask)
{
    ACCESS_MASK access = 0;
    if (!forWriting) {
        access = nt::kReadControl;
    } else {
        if (mask & (kSecurityOwner | kSecurityGroup | kSecurityLabel))
            access |= nt::kWriteOwner;
        if (mask & kSecurityDacl)
            access |= nt::kWriteDac;
    }
    // The system list can be read or written only with this right, whichever the direction.
    if (mask & kSecuritySacl)
        access |= nt::kAccessSystemSecurity;
    return access;
}

QelStatus openKey(KernelHandle& out, const SecuredObjectRef& ref, ACCESS_MASK access)
{
    size_t length = ref.path.length();
    if (length == 0 || length > 0x7FFF)
        return QEL_E_INVALID_ARGUMENT;
    nt::UnicodeString name{static_cast<USHORT>(length * 2), static_cast<USHORT>(length * 2),
                           const_cast<wchar_t*>(ref.path.text())};
    nt::ObjectAttributes attributes = nt::makeObjectAttributes(&name, kObjectAttributes);
    KernelHandle handle;
    nt::NtStatus status;
    if (ref.transaction != nullptr) {
        if (!osVersion().isVistaOrLater())
            return QEL_E_NOT_SUPPORTED;
        auto getCurrent = reinterpret_cast<nt::RtlGetCurrentTransactionFn>(
            optionalNtdll().RtlGetCurrentTransaction);
        auto setCurrent = reinterpret_cast<nt::RtlSetCurrentTransactionFn>(
            optionalNtdll().RtlSetCurrentTransaction);
        if (getCurrent == nullptr || setCurrent == nullptr)
            return QEL_E_NOT_IMPLEMENTED;
        HANDLE previous = getCurrent();
        setCurrent(*ref.transaction);
        status = nt::ZwOpenKey(handle.out(), access, &attributes);
        setCurrent(previous);
    } else {
        if (osVersion().nativeArchitecture == CpuX64)
            access |= nt::kKeyWow64_64Key;
        status = nt::ZwOpenKey(handle.out(), access, &attributes);
    }
    if (status < 0)
        return statusFromNtStatus(status);
    return out.attach(std::move(handle));
}

QelStatus openFile(KernelHandle& out, const SecuredObjectRef& ref, ACCESS_MASK access)
{
    NtPath ntPath;
    QelStatus result = toNtPath(ref.path.view(), ntPath);
    if (result < 0)
        return result;
    nt::ObjectAttributes attributes = nt::makeObjectAttributes(ntPath.get(), kObjectAttributes);
    nt::IoStatusBlock io{};
    KernelHandle handle;
    ULONG options = 0;
    if (ref.refuseReparsePoint) {
        access |= nt::kFileReadAttributes;
        options |= nt::kFileOpenReparsePoint;
    }
    nt::NtStatus status =
        nt::ZwOpenFile(handle.out(), access, &attributes, &io, kShareAll, options);
    if (status < 0)
        return statusFromNtStatus(status);
    if (ref.refuseReparsePoint) {
        // Asked of the handle, so that a link planted after any earlier look is seen too.
        nt::FileBasicInfo basic{};
        status = nt::ZwQueryInformationFile(handle.get(), &io, &basic, sizeof(basic),
                                            nt::FileBasicInformation);
        if (status < 0)
            return statusFromNtStatus(status);
        if (basic.FileAttributes & nt::kFileAttributeReparsePoint)
            return kStatusReparsePointRefused;
    }
    return out.attach(std::move(handle));
}

// The self-relative descriptor the system hands back, in a buffer the first query sizes.
struct QueriedDescriptor
{
    QueryBuffer buffer;
    size_t size = 0;

    uint8_t* bytes() const { return static_cast<uint8_t*>(buffer.data()); }
};

QelStatus querySecurity(HANDLE handle, uint32_t mask, QueriedDescriptor& out)
{
    out.size = 0;
    ULONG offered = 0;
    QelStatus status = queryNative(out.buffer, [&](void* data, ULONG size, ULONG* needed) {
        offered = size;
        return nt::ZwQuerySecurityObject(handle, mask, data, size, needed);
    });
    if (status < 0)
        return status;
    out.size = offered;
    if (out.bytes() == nullptr || !isValidSelfRelative(out.bytes(), out.size))
        return QEL_E_INVALID_ARGUMENT;
    return 0;
}

bool hasList(const QueriedDescriptor& descriptor, bool system)
{
    BOOLEAN present = FALSE;
    BOOLEAN defaulted = FALSE;
    PACL acl = nullptr;
    nt::NtStatus status =
        system ? nt::RtlGetSaclSecurityDescriptor(descriptor.bytes(), &present, &acl, &defaulted)
               : nt::RtlGetDaclSecurityDescriptor(descriptor.bytes(), &present, &acl, &defaulted);
    return status >= 0 && present && acl != nullptr;
}

bool namesSidOf(const AceList& list, PSID sid)
{
    for (const AceEntry* entry = list.first; entry != nullptr; entry = entry->next) {
        if (entry->raw == nullptr && nt::RtlEqualSid(const_cast<uint8_t*>(entry->sid.bytes), sid))
            return true;
    }
    return false;
}

bool allowsOnly(const AceList& list)
{
    for (const AceEntry* entry = list.first; entry != nullptr; entry = entry->next) {
        if (entry->raw != nullptr || entry->type != kAceAllow)
            return false;
    }
    return true;
}

QelStatus mergeList(SecurityDescriptor& merged, const SecurityDescriptor& object,
                    const SecurityDescriptor& current, AceListKind kind)
{
    const AceListForm ours = object.list(kind).form;
    const AceListForm theirs = current.list(kind).form;
    if (ours == AceListForm::Null) {
        merged.resetList(kind, AceListForm::Null);
        return 0;
    }
    // A discretionary list that is null (or missing) lets everybody do everything: allow entries
    // add nothing to it, and writing ours alone would shut everybody else out. A deny entry
    // would need everybody else named.
    if (kind == AceListKind::Discretionary && theirs != AceListForm::Entries) {
        if (!allowsOnly(object.list(kind)))
            return QEL_E_NOT_SUPPORTED;
        merged.resetList(kind, AceListForm::Null);
        return 0;
    }
    merged.resetList(kind, AceListForm::Entries);
    for (const AceEntry* entry = object.list(kind).first; entry != nullptr; entry = entry->next) {
        QelStatus status = merged.addEntry(kind, *entry);
        if (status < 0)
            return status;
    }
    const AceList& objectList = object.list(kind);
    for (const AceEntry* entry = current.list(kind).first; entry != nullptr; entry = entry->next) {
        // Entries kept verbatim cannot be matched against ours and are never dropped.
        if (entry->raw == nullptr && namesSidOf(objectList, const_cast<uint8_t*>(entry->sid.bytes)))
            continue;
        QelStatus status = merged.addEntry(kind, *entry);
        if (status < 0)
            return status;
    }
    return 0;
}

} // namespace

QelStatus openSecuredObject(KernelHandle& out, const SecuredObjectRef& ref, bool forWriting,
                            uint32_t mask)
{
    ACCESS_MASK access = accessFor(forWriting, mask);
    switch (ref.kind) {
    case kSecuredFile:
    case kSecuredFileToo:
        return openFile(out, ref, access);
    case kSecuredRegistryKey:
        return openKey(out, ref, access);
    default:
        return QEL_E_NOT_SUPPORTED;
    }
}

QelStatus supportsSecurity(bool& out, const SecuredObjectRef& ref)
{
    KernelHandle handle;
    QelStatus status = openSecuredObject(handle, ref, false, 0);
    if (status < 0)
        return status;
    uint32_t mask = kSecurityDacl | kSecurityLabel;
    QueriedDescriptor descriptor;
    status = querySecurity(handle.get(), mask, descriptor);
    // Reading the label can be refused where the discretionary list is readable, so the query is
    // repeated without it. The bit is known to be set, so the exclusive or clears it, and the test
    // below then skips the system list.
    if (status == QEL_E_ACCESS_DENIED) {
        mask ^= kSecurityLabel;
        status = querySecurity(handle.get(), mask, descriptor);
    }
    if (status < 0)
        return status;
    out = hasList(descriptor, false) || ((mask & kSecurityLabel) && hasList(descriptor, true));
    return 0;
}

QelStatus readSecurity(SecurityObject& object, const SecuredObjectRef& ref, uint32_t mask)
{
    mask = effectiveMask(mask);
    KernelHandle handle;
    QelStatus status = openSecuredObject(handle, ref, false, mask);
    if (status < 0)
        return status;
    QueriedDescriptor descriptor;
    status = querySecurity(handle.get(), mask, descriptor);
    if (status < 0)
        return status;
    return object.setFromDescriptor(descriptor.bytes(), mask);
}

QelStatus writeSecurity(SecurityObject& object, const SecuredObjectRef& ref)
{
    bool supported = true;
    if (supportsSecurity(supported, ref) >= 0 && !supported)
        return QEL_I_NOT_SUPPORTED;
    uint32_t mask = 0;
    QelStatus status = object.presentMask(&mask);
    if (status < 0)
        return status;
    mask = effectiveMask(mask);
    if (mask == 0)
        return 0;
    KernelHandle handle;
    status = openSecuredObject(handle, ref, true, mask);
    if (status < 0)
        return status;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    status = object.getDescriptor(&descriptor);
    if (status < 0)
        return status;
    nt::NtStatus ntStatus = nt::ZwSetSecurityObject(handle.get(), mask, descriptor);
    if (ntStatus < 0)
        return statusFromNtStatus(ntStatus);
    return 0;
}

QelStatus mergeSecurity(SecurityDescriptor& object, const SecuredObjectRef& ref)
{
    // Only the parts object holds are read and written, so an object with just discretionary
    // entries leaves owner and group alone.
    uint32_t mask = 0;
    QelStatus status = object.presentMask(&mask);
    if (status < 0)
        return status;
    SecurityDescriptor current;
    status = readSecurity(current, ref, mask);
    if (status < 0)
        return status;
    SecurityDescriptor merged;
    if (mask & kSecurityDacl) {
        status = mergeList(merged, object, current, AceListKind::Discretionary);
        if (status < 0)
            return status;
    }
    if (mask & kSecuritySacl) {
        status = mergeList(merged, object, current, AceListKind::System);
        if (status < 0)
            return status;
    }
    if ((mask & kSecurityLabel) && object.label().present()) {
        status =
            merged.setLabel(const_cast<uint8_t*>(object.label().sid.bytes), object.label().flags);
        if (status < 0)
            return status;
    }
    if (mask & kSecurityOwner) {
        status = merged.setOwner(const_cast<uint8_t*>(object.owner().bytes));
        if (status < 0)
            return status;
    }
    if (mask & kSecurityGroup) {
        status = merged.setGroup(const_cast<uint8_t*>(object.group().bytes));
        if (status < 0)
            return status;
    }
    // A protected list must stay protected: losing the bit lets the parent's inheritable
    // entries in.
    merged.setControl(current.control());
    return writeSecurity(merged, ref);
}

} // namespace qel
