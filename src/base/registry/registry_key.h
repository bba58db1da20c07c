#pragma once
// RegistryKey: the heap form of a registry key, handed out unbound by RegistryKeyFactory and
// used through its virtual operations (slot order is fixed). Every operation from setView on
// needs a bound key: QEL_E_NOT_INITIALIZED (false for the bool operations) before setRoot.
// One thread at a time, like the RegistryKeyRef it wraps.

#include "base/qel_status.h"
#include "base/registry/registry_key_ref.h"
#include "base/text/string_view.h"
#include "base/text/wide_string.h"

#include <cstdint>
#include <memory>

namespace qel {

struct ChangeSink;

class RegistryKey
{
public:
    RegistryKey() = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Slot 0. Closes the key.
    virtual ~RegistryKey();
    // Slot 1. Binds the key to a predefined root once; QEL_E_INVALID_OPERATION the second time.
    [[nodiscard]] virtual QelStatus setRoot(uint32_t root);
    // Slot 2. Needs no binding.
    virtual bool is64BitSystem();
    // Slots 3-14 forward to RegistryKeyRef.
    [[nodiscard]] virtual QelStatus setView(const int32_t* view);
    virtual bool keyExists(StringView path);
    virtual bool valueExists(StringView name);
    [[nodiscard]] virtual QelStatus open(StringView path);
    [[nodiscard]] virtual QelStatus openOrCreate(StringView path, uint64_t reserved);
    [[nodiscard]] virtual QelStatus deleteKey(StringView path, uint8_t recursive);
    [[nodiscard]] virtual QelStatus deleteValue(StringView name);
    [[nodiscard]] virtual QelStatus close();
    [[nodiscard]] virtual QelStatus queryDword(uint32_t* out, StringView name);
    [[nodiscard]] virtual QelStatus queryString(WideString* out, StringView name);
    [[nodiscard]] virtual QelStatus setString(StringView text, StringView name);
    [[nodiscard]] virtual QelStatus setDword(uint32_t value, StringView name, uint8_t bigEndian);
    // Slot 15. Arms a change notification on the current location and hands the new
    // RegistryChangeWatch to the sink (defined with the watch). The third argument is ignored.
    [[nodiscard]] virtual QelStatus watch(const ChangeSink& sink, int32_t subtree,
                                          uint64_t reserved);
    // Slot 16.
    virtual bool isOpen();

    bool isBound() const { return m_bound != 0; }
    // The wrapped key (null while unbound), for the units that extend this object.
    RegistryKeyRef* ref() const { return m_ref.get(); }

private:
    // The bound ref with its native side made; a status when there is none.
    [[nodiscard]] QelStatus ready();

    uint8_t m_bound = 0;
    std::unique_ptr<RegistryKeyRef> m_ref;
};

} // namespace qel
