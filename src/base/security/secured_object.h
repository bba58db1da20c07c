#pragma once
// Reading and writing the security of a file or registry key named by path.

#include "base/native/kernel_handle.h"
#include "base/qel_status.h"
#include "base/security/security_descriptor.h"
#include "base/text/wide_string.h"

#include <windows.h>

#include <cstdint>

namespace qel {

enum SecuredObjectKind : int32_t
{
    kSecuredFile = 0,
    kSecuredFileToo = 1,
    kSecuredRegistryKey = 2, // a native key path (\REGISTRY\MACHINE\...)
};

// ERROR_REPARSE_POINT_ENCOUNTERED as a status: a name that is a reparse point was refused.
constexpr QelStatus kStatusReparsePointRefused = makeStatus(0xC007112B);

struct SecuredObjectRef
{
    int32_t kind = kSecuredFile;
    WideString path;
    // Registry only: the key is opened inside this transaction (Windows Vista or later).
    HANDLE* transaction = nullptr;
    // Files only: every open takes the name itself, never what a reparse point there (a
    // junction, a symbolic link) leads to, and a name that is one is refused with
    // kStatusReparsePointRefused before anything is read or written.
    bool refuseReparsePoint = false;
};

// Opens the object with the access needed to read (READ_CONTROL, plus ACCESS_SYSTEM_SECURITY
// for the system list) or to write the parts of mask. Unknown kinds: QEL_E_NOT_SUPPORTED.
[[nodiscard]] QelStatus openSecuredObject(KernelHandle& out, const SecuredObjectRef& ref,
                                          bool forWriting, uint32_t mask);

// Whether the object carries a discretionary list (or, when the label can be read, a system
// list) that writing security would change.
[[nodiscard]] QelStatus supportsSecurity(bool& out, const SecuredObjectRef& ref);

// Replaces object's contents with the object's current security for mask (the label bit is
// dropped before Windows Vista).
[[nodiscard]] QelStatus readSecurity(SecurityObject& object, const SecuredObjectRef& ref,
                                     uint32_t mask);

// Writes the parts object holds; QEL_I_NOT_SUPPORTED without writing when the target has no
// discretionary list.
[[nodiscard]] QelStatus writeSecurity(SecurityObject& object, const SecuredObjectRef& ref);

// Writes object's parts over the target's current security: for each list, object's entries
// replace the target's entries for the same SIDs and every other target entry is kept, entries
// of types this library does not interpret and inherited entries included. The target's lists
// keep their protected and auto-inherited bits, and an empty list stays a list. A null list in
// object makes the target's null; a target whose discretionary list is null (or missing) keeps
// it null when object brings allow entries only (they add nothing), and gives
// QEL_E_NOT_SUPPORTED for other entries.
[[nodiscard]] QelStatus mergeSecurity(SecurityDescriptor& object, const SecuredObjectRef& ref);

} // namespace qel
