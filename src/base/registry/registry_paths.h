#pragma once
// From a Win32-style request (parent key or predefined root, relative path, access with view
// bits) to one native open: native key names, classes-relative paths, the rewrite that lets a
// 64-bit process reach the 32-bit view, and the raw open and create calls.

#include "base/qel_status.h"
#include "base/registry/registry_key_node.h"
#include "base/text/string_view.h"
#include "base/text/wide_string.h"
#include "nt/nt_base.h"

#include <windows.h>

namespace qel {

// Full native name of an open key (or a predefined root), e.g. \REGISTRY\MACHINE\SOFTWARE.
// out is replaced only on success.
[[nodiscard]] QelStatus keyNativePath(RootHandleCache& roots, HANDLE key, WideString& out);

// For a key below a classes root, its path relative to HKEY_LOCAL_MACHINE (isMachine true) or
// HKEY_CURRENT_USER. QEL_E_INVALID_ARGUMENT for a name too short to be below a root.
[[nodiscard]] QelStatus classesRelativePath(RootHandleCache& roots, HANDLE key, WideString& out,
                                            bool& isMachine);

// For a 64-bit process asked for the 32-bit view: when the key lies in a redirected subtree,
// path becomes its absolute native name inside Wow6432Node, parent becomes 0 and
// KEY_WOW64_32KEY leaves access. An empty subPath means none.
[[nodiscard]] QelStatus rewriteFor32BitView(RegistryKeyNode& node, HANDLE& parent,
                                            StringView subPath, bool& rewritten, WideString& path,
                                            ACCESS_MASK& access);

// The most units a counted native name holds (0xFFFC bytes).
constexpr size_t kMaxNativeNameUnits = 0xFFFC / sizeof(wchar_t);

// Opens parent\subPath (parent itself for an empty path) with access; bits 28-31 of access
// never reach the system. With a transaction the transacted open is used, QEL_E_NOT_AVAILABLE
// when the system lacks it. A path (as rewritten for the 32-bit view) longer than
// kMaxNativeNameUnits gives QEL_E_BAD_LENGTH: cut short it could name an ancestor. *out is
// written only on success.
[[nodiscard]] QelStatus openKeyRaw(RegistryKeyNode& node, HANDLE parent, HANDLE* out,
                                   StringView subPath, ACCESS_MASK access,
                                   HANDLE transaction = nullptr);

// Opens or creates (non-volatile) parent\subPath, as openKeyRaw; does not tell which happened.
[[nodiscard]] QelStatus createKeyRaw(RegistryKeyNode& node, HANDLE parent, HANDLE* out,
                                     StringView subPath, ACCESS_MASK access,
                                     HANDLE transaction = nullptr);

// A counted native name of the view; the system gets at most 0xFFFC bytes (32766 units). Key
// paths never reach it longer (they are refused); value names are refused by the system
// beyond 16383 units.
void countedName(StringView text, nt::UnicodeString& out);

} // namespace qel
