#pragma once
// ListenerRegistry: the listeners of one event source. A listener stays registered exactly as long
// as its ListenerRegistration is held. The source dispatches over a ListenerSnapshot, a copy of the
// list that holds the registry's lock until it is released:
//
//     CountedRef<ListenerSnapshot> snapshot;
//     if (source->snapshot(snapshot.put()) >= 0) {
//         for (const ListenerItem& item : snapshot->items())
//             static_cast<MyListener*>(item.listener)->onEvent();
//     }   // released here: lock left, other threads' add and remove go on
//
// While a thread dispatches, its own add and snapshot are refused with QEL_E_ACCESS_DENIED and
// other threads' add and remove wait. A snapshot is released on the thread that took it.

#include "base/counted_ref.h"
#include "base/native/critical_section_lock.h"
#include "base/qel_status.h"
#include "log/logger.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace qel {

class ListenerRegistration;
class ListenerSnapshot;

// A growable array of plain values; every growth that can fail reports QEL_E_OUT_OF_MEMORY and
// leaves the array as it was.
template <typename T> class ListenerArray
{
    static_assert(std::is_trivially_copyable_v<T>);

public:
    ListenerArray() = default;
    ListenerArray(const ListenerArray&) = delete;
    ListenerArray& operator=(const ListenerArray&) = delete;

    size_t size() const { return m_size; }
    const T* data() const { return m_data.get(); }
    const T& operator[](size_t index) const { return m_data[index]; }

    // Makes room for capacity values in all.
    [[nodiscard]] QelStatus reserve(size_t capacity)
    {
        if (capacity <= m_capacity)
            return 0;
        size_t grown = m_capacity < 4 ? 4 : m_capacity * 2;
        if (grown < capacity)
            grown = capacity;
        if (grown > SIZE_MAX / sizeof(T))
            return QEL_E_OUT_OF_MEMORY;
        std::unique_ptr<T[]> data(new (std::nothrow) T[grown]);
        if (!data)
            return QEL_E_OUT_OF_MEMORY;
        for (size_t i = 0; i < m_size; ++i)
            data[i] = m_data[i];
        m_data = std::move(data);
        m_capacity = grown;
        return 0;
    }
    // Call only after reserving the place.
    void appendReserved(const T& value) { m_data[m_size++] = value; }
    // Erases the first slot equal to value; later slots move up. False when there is none.
    bool eraseFirst(const T& value)
    {
        for (size_t i = 0; i < m_size; ++i) {
            if (m_data[i] == value) {
                for (size_t j = i + 1; j < m_size; ++j)
                    m_data[j - 1] = m_data[j];
                --m_size;
                return true;
            }
        }
        return false;
    }

private:
    std::unique_ptr<T[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// One entry of a snapshot: the listener (not counted) and the option given to add.
struct ListenerItem
{
    void* listener;
    uintptr_t option;
};

using ListenerTable = ListenerArray<ListenerRegistration*>;
using ListenerItemArray = ListenerArray<ListenerItem>;

// The registry as its event source holds it.
class ListenerSource : public CountedObject
{
public:
    // Registers listener (not counted) with option; out receives a new registration (count 1)
    // whose last release removes the listener. QEL_E_INVALID_ARGUMENT for a null listener,
    // QEL_E_ACCESS_DENIED during this thread's own dispatch, QEL_E_OUT_OF_MEMORY.
    [[nodiscard]] virtual QelStatus add(ListenerRegistration** out, void* listener,
                                        uintptr_t option) = 0;
    // A copy of the list in the order of add, holding the registry's lock until released.
    // QEL_E_ACCESS_DENIED during this thread's own dispatch, QEL_E_OUT_OF_MEMORY.
    [[nodiscard]] virtual QelStatus snapshot(ListenerSnapshot** out) = 0;

protected:
    ~ListenerSource() = default;
};

// The registry as a registration holds it.
class ListenerRemoval : public CountedObject
{
public:
    // Called only by the registration's destruction.
    [[nodiscard]] virtual QelStatus remove(ListenerRegistration* registration) = 0;

protected:
    ~ListenerRemoval() = default;
};

// The registry as a snapshot holds it.
class ListenerDispatch : public CountedObject
{
public:
    // Called only by the destruction of the snapshot that began the dispatch.
    virtual void endDispatch() = 0;

protected:
    ~ListenerDispatch() = default;
};

class ListenerRegistration final : public CountedObject
{
public:
    ListenerRegistration(void* listener, uintptr_t option, ListenerRemoval* registry);

    void destroy() override;
    int32_t addRef() override;
    int32_t release() override;

    virtual void* listener() const { return m_listener; }
    virtual uintptr_t option() const { return m_option; }

private:
    ~ListenerRegistration();

    RefCount m_refs;
    void* m_listener;
    uintptr_t m_option;
    CountedRef<ListenerRemoval> m_registry;
};

struct ListenerItems
{
    const ListenerItem* data;
    size_t count;

    const ListenerItem* begin() const { return data; }
    const ListenerItem* end() const { return data + count; }
    size_t size() const { return count; }
    const ListenerItem& operator[](size_t index) const { return data[index]; }
};

class ListenerSnapshot final : public CountedObject
{
public:
    // Takes over items (never null).
    ListenerSnapshot(ListenerDispatch* registry, std::unique_ptr<ListenerItemArray> items);

    void destroy() override;
    int32_t addRef() override;
    int32_t release() override;

    // The listeners in table order; valid while the snapshot is held.
    virtual ListenerItems items() const;

    // Used only while the registry builds the snapshot. enterLock keeps lock entered until the
    // snapshot is destroyed; setItems copies the table and makes this snapshot the one whose
    // destruction ends the dispatch.
    [[nodiscard]] virtual QelStatus enterLock(CriticalSectionLock* lock);
    [[nodiscard]] virtual QelStatus setItems(const ListenerTable& table);
    void ownDispatch() { m_ownsDispatch = true; }

private:
    ~ListenerSnapshot();

    RefCount m_refs;
    CountedRef<ListenerDispatch> m_registry;
    CriticalSectionLock* m_lock = nullptr;
    std::unique_ptr<ListenerItemArray> m_items;
    bool m_itemsSet = false;
    bool m_lockEntered = false;
    bool m_ownsDispatch = false;
};

// Module-wide and stateless: makes the item arrays of snapshots.
class ListenerTableFactory final
{
public:
    static QelStatus createInstance(ListenerTableFactory** out);
    int32_t addRef();
    int32_t release();

    [[nodiscard]] QelStatus createItemArray(ListenerItemArray** out);

private:
    ListenerTableFactory() = default;
    ~ListenerTableFactory() = default;

    RefCount m_refs;
};

// Module-wide and stateless: makes registrations, snapshots and the tables of new registries.
class ListenerEntryFactory final
{
public:
    static QelStatus createInstance(ListenerEntryFactory** out);
    int32_t addRef();
    int32_t release();

    // The registration takes a reference to registry.
    [[nodiscard]] QelStatus createRegistration(ListenerRegistration** out, void* listener,
                                               uintptr_t option, ListenerRemoval* registry);
    // The snapshot takes a reference to registry and has an empty item array.
    [[nodiscard]] QelStatus createSnapshot(ListenerSnapshot** out, ListenerDispatch* registry);
    [[nodiscard]] QelStatus createTable(ListenerTable** out);

private:
    ListenerEntryFactory() = default;
    ~ListenerEntryFactory() = default;

    RefCount m_refs;
};

// The shared instances; valid until unload. QEL_E_OUT_OF_MEMORY when they cannot be created.
[[nodiscard]] QelStatus sharedListenerEntryFactory(ListenerEntryFactory** out);
[[nodiscard]] QelStatus sharedListenerTableFactory(ListenerTableFactory** out);

// Creates a registry (count 1) and stores its source interface in out. The registry keeps owner
// (may be null) alive until it is destroyed and borrows logger (may be null).
// QEL_E_OUT_OF_MEMORY when an allocation fails.
[[nodiscard]] QelStatus createListenerRegistry(ListenerSource** out, CountedObject* owner,
                                               Logger* logger);

} // namespace qel
