#pragma once
// RegistryKeyNode: the native side of one key object, made when the key first needs it. It
// holds the roots this key has opened and the handles of the key's current location.

#include "base/native/kernel_handle.h"
#include "base/registry/registry_roots.h"

#include <windows.h>

#include <cstdint>

namespace qel {

class RegistryKeyRef;

enum KeyNodeState : int32_t
{
    KeyNodeClosed = 0,
    KeyNodeRead = 1, // read handle only
    KeyNodeFull = 2, // full handle only
    KeyNodeBoth = 3, // both, opened on the same key
};

struct RegistryKeyNode
{
    explicit RegistryKeyNode(RegistryKeyRef* ownerRef)
        : processFlags(ProcessRegistryFlags::current()), owner(ownerRef)
    {
    }
    RegistryKeyNode(const RegistryKeyNode&) = delete;
    RegistryKeyNode& operator=(const RegistryKeyNode&) = delete;

    ProcessRegistryFlags processFlags;
    RootHandleCache roots;
    KernelHandle readHandle; // KEY_READ plus the view bits
    KernelHandle fullHandle; // KEY_ALL_ACCESS plus the view bits
    int32_t state = KeyNodeClosed;
    // The ref whose root, parent and view the node works with; read live.
    RegistryKeyRef* owner;
};

} // namespace qel
