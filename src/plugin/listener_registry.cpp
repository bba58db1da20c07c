#include "plugin/listener_registry.h"

#include "base/registry/registry_key_factory.h"
#include "base/shared_instance.h"

namespace qel {
namespace {

constexpr const wchar_t* kLogSource = SourceId::kListenerRegistry;

SharedInstance<ListenerTableFactory> g_tableFactory;
SharedInstance<ListenerEntryFactory> g_entryFactory;

TeardownRegistration g_tableFactoryTeardown(TeardownSlot::ListenerTableFactory,
                                            [] { g_tableFactory.teardown(); });
TeardownRegistration g_entryFactoryTeardown(TeardownSlot::ListenerEntryFactory,
                                            [] { g_entryFactory.teardown(); });

// The registry key factory makes listener registries through this registration.
struct MakerRegistration
{
    MakerRegistration() { registerListenerRegistryMaker(&createListenerRegistry); }
};
const MakerRegistration g_makerRegistration;

} // namespace

class ListenerRegistry final : public ListenerSource,
                               public ListenerRemoval,
                               public ListenerDispatch
{
public:
    ListenerRegistry(CountedObject* owner, Logger* logger)
        : m_owner(CountedRef<CountedObject>::share(owner)), m_logger(logger)
    {
        if (!m_lock.isInitialized()) {
            m_constructionStatus = QEL_E_OUT_OF_MEMORY;
            return;
        }
        m_constructionStatus = sharedListenerEntryFactory(&m_entryFactory);
        if (m_constructionStatus < 0)
            return;
        ListenerTable* table = nullptr;
        m_constructionStatus = m_entryFactory->createTable(&table);
        m_table.reset(table);
    }

    QelStatus constructionStatus() const { return m_constructionStatus; }

    void destroy() override { delete this; }
    int32_t addRef() override { return m_refs.increment(); }
    int32_t release() override
    {
        int32_t count = m_refs.decrement();
        if (count == 0)
            destroy();
        return count;
    }

    // On success the caller receives the registration's first and only reference; releasing it
    // ends the subscription. On failure out is left untouched.
    QelStatus add(ListenerRegistration** out, void* listener, uintptr_t option) override
    {
        QEL_LOG(Trace, m_logger, 47);
        CriticalSectionGuard guard(m_lock);
        if (listener == nullptr) {
            QEL_LOG(Error, m_logger, 53);
            return QEL_E_INVALID_ARGUMENT;
        }
        // The lock is recursive: only the dispatching thread itself gets this far while the
        // flag is set.
        if (m_dispatching != 0) {
            QEL_LOG(Error, m_logger, 59);
            return QEL_E_ACCESS_DENIED;
        }
        CountedRef<ListenerRegistration> registration;
        QelStatus status = m_entryFactory->createRegistration(registration.put(), listener, option,
                                                              static_cast<ListenerRemoval*>(this));
        if (status < 0) {
            QEL_LOG(Error, m_logger, 66, status);
            return status;
        }
        // Growing first means the append cannot fail once the caller is promised a registration.
        // If this step fails, the registration is destroyed on return and calls remove, which
        // re-enters the held lock and finds no entry.
        status = m_table->reserve(m_table->size() + 1);
        if (status < 0) {
            QEL_LOG(Error, m_logger, 71, status);
            return status;
        }
        // The table holds no reference: the caller's reference decides the registration's life.
        m_table->appendReserved(registration.get());
        *out = registration.detach();
        QEL_LOG(Trace, m_logger, 77);
        return 0;
    }

    // On success the lock is still held when this returns; releasing the snapshot leaves it. Each
    // failure path gets the same cleanup from the local reference, whose release undoes just the
    // steps the snapshot has recorded.
    QelStatus snapshot(ListenerSnapshot** out) override
    {
        QEL_LOG(Trace, m_logger, 112);
        CountedRef<ListenerSnapshot> snapshot;
        QelStatus status =
            m_entryFactory->createSnapshot(snapshot.put(), static_cast<ListenerDispatch*>(this));
        if (status < 0) {
            QEL_LOG(Error, m_logger, 116, status);
            return status;
        }
        // Comes before the flag is read: another thread's dispatch blocks here until it ends, so a
        // flag still set afterwards belongs to this thread.
        status = snapshot->enterLock(&m_lock);
        if (status < 0) {
            QEL_LOG(Error, m_logger, 120, status);
            return status;
        }
        // A refused nested snapshot does not own the dispatch, so its release leaves the flag of
        // the live one alone.
        if (m_dispatching != 0) {
            QEL_LOG(Error, m_logger, 126);
            return QEL_E_ACCESS_DENIED;
        }
        m_dispatching = 1;
        // Recorded before the copy, so that a failing setItems still clears the flag when the
        // snapshot is released.
        snapshot->ownDispatch();
        status = snapshot->setItems(*m_table);
        if (status < 0) {
            QEL_LOG(Error, m_logger, 135, status);
            return status;
        }
        *out = snapshot.detach();
        QEL_LOG(Trace, m_logger, 145);
        return 0;
    }

    // Allowed during a dispatch: the snapshot works on its own copy, so the table may shrink, but
    // a listener removed midway is still in that copy. An entry that is not in the table is
    // ignored and the result is still 0.
    QelStatus remove(ListenerRegistration* registration) override
    {
        QEL_LOG(Trace, m_logger, 85);
        CriticalSectionGuard guard(m_lock);
        (void)m_table->eraseFirst(registration);
        QEL_LOG(Trace, m_logger, 95);
        return 0;
    }

    // Takes no lock itself, because the snapshot calls it while still holding the one it entered.
    void endDispatch() override
    {
        QEL_LOG(Trace, m_logger, 103);
        m_dispatching = 0;
    }

private:
    ~ListenerRegistry() = default;

    RefCount m_refs;
    CountedRef<CountedObject> m_owner;
    ListenerEntryFactory* m_entryFactory = nullptr;
    Logger* m_logger;
    std::unique_ptr<ListenerTable> m_table;
    CriticalSectionLock m_lock;
    // Read and written only while m_lock is held; this is what makes a plain byte enough.
    uint8_t m_dispatching = 0;
    QelStatus m_constructionStatus = 0;
};

// The reference runs one way, from registration to registry; a counted pointer back from the table
// would form a cycle and neither would be freed.
ListenerRegistration::ListenerRegistration(void* listener, uintptr_t option,
                                           ListenerRemoval* registry)
    : m_listener(listener), m_option(option),
      m_registry(CountedRef<ListenerRemoval>::share(registry))
{
}

ListenerRegistration::~ListenerRegistration()
{
    // Runs before any member is destroyed. If another thread is copying the table, remove waits
    // for the lock, and the listener and option stay readable until then.
    if (m_registry)
        (void)m_registry->remove(this);
    // May drop the last reference and destroy the registry, so nothing may use it after this.
    m_registry.reset();
}

void ListenerRegistration::destroy()
{
    delete this;
}
int32_t ListenerRegistration::addRef()
{
    return m_refs.increment();
}
int32_t ListenerRegistration::release()
{
    int32_t count = m_refs.decrement();
    if (count == 0)
        destroy();
    return count;
}

ListenerSnapshot::ListenerSnapshot(ListenerDispatch* registry,
                                   std::unique_ptr<ListenerItemArray> items)
    : m_registry(CountedRef<ListenerDispatch>::share(registry)), m_items(std::move(items))
{
}

// The lock lives in the registry, so it is left before the registry's reference is dropped.
ListenerSnapshot::~ListenerSnapshot()
{
    if (m_lockEntered && m_ownsDispatch)
        m_registry->endDispatch();
    m_items.reset();
    if (m_lockEntered)
        m_lock->leave();
    m_registry.reset();
}

void ListenerSnapshot::destroy()
{
    delete this;
}
int32_t ListenerSnapshot::addRef()
{
    return m_refs.increment();
}
int32_t ListenerSnapshot::release()
{
    int32_t count = m_refs.decrement();
    if (count == 0)
        destroy();
    return count;
}

// The returned pointer is good only while the snapshot lives. Until setItems has succeeded the
// result is empty.
ListenerItems ListenerSnapshot::items() const
{
    if (!m_itemsSet)
        return {nullptr, 0};
    return {m_items->data(), m_items->size()};
}

QelStatus ListenerSnapshot::enterLock(CriticalSectionLock* lock)
{
    // A second entry is refused because the destructor leaves the lock just once.
    if (m_lockEntered)
        return QEL_E_INVALID_OPERATION;
    if (lock == nullptr || !lock->isInitialized())
        return QEL_E_NOT_INITIALIZED;
    lock->enter();
    m_lock = lock;
    m_lockEntered = true;
    return 0;
}

// The caller must hold the registry's lock, since the table's bare pointers stay valid only while
// removal is blocked. The listener pointers are copied without taking a reference.
QelStatus ListenerSnapshot::setItems(const ListenerTable& table)
{
    QelStatus status = m_items->reserve(table.size());
    if (status < 0)
        return status;
    for (size_t i = 0; i < table.size(); ++i)
        m_items->appendReserved({table[i]->listener(), table[i]->option()});
    // Set last, so a failed reserve leaves items() empty.
    m_itemsSet = true;
    return 0;
}

QelStatus ListenerTableFactory::createInstance(ListenerTableFactory** out)
{
    ListenerTableFactory* factory = new (std::nothrow) ListenerTableFactory;
    if (factory == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    *out = factory;
    return 0;
}

int32_t ListenerTableFactory::addRef()
{
    return m_refs.increment();
}
int32_t ListenerTableFactory::release()
{
    int32_t count = m_refs.decrement();
    if (count == 0)
        delete this;
    return count;
}

QelStatus ListenerTableFactory::createItemArray(ListenerItemArray** out)
{
    ListenerItemArray* items = new (std::nothrow) ListenerItemArray;
    if (items == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    *out = items;
    return 0;
}

QelStatus ListenerEntryFactory::createInstance(ListenerEntryFactory** out)
{
    ListenerEntryFactory* factory = new (std::nothrow) ListenerEntryFactory;
    if (factory == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    *out = factory;
    return 0;
}

int32_t ListenerEntryFactory::addRef()
{
    return m_refs.increment();
}
int32_t ListenerEntryFactory::release()
{
    int32_t count = m_refs.decrement();
    if (count == 0)
        delete this;
    return count;
}

QelStatus ListenerEntryFactory::createRegistration(ListenerRegistration** out, void* listener,
                                                   uintptr_t option, ListenerRemoval* registry)
{
    ListenerRegistration* registration =
        new (std::nothrow) ListenerRegistration(listener, option, registry);
    if (registration == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    *out = registration;
    return 0;
}

QelStatus ListenerEntryFactory::createSnapshot(ListenerSnapshot** out, ListenerDispatch* registry)
{
    ListenerTableFactory* tableFactory = nullptr;
    QelStatus status = sharedListenerTableFactory(&tableFactory);
    if (status < 0)
        return status;
    ListenerItemArray* made = nullptr;
    status = tableFactory->createItemArray(&made);
    if (status < 0)
        return status;
    std::unique_ptr<ListenerItemArray> items(made);
    ListenerSnapshot* snapshot = new (std::nothrow) ListenerSnapshot(registry, std::move(items));
    if (snapshot == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    *out = snapshot;
    return 0;
}

QelStatus ListenerEntryFactory::createTable(ListenerTable** out)
{
    ListenerTable* table = new (std::nothrow) ListenerTable;
    if (table == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    *out = table;
    return 0;
}

QelStatus sharedListenerEntryFactory(ListenerEntryFactory** out)
{
    return g_entryFactory.acquirePointer(out);
}

QelStatus sharedListenerTableFactory(ListenerTableFactory** out)
{
    return g_tableFactory.acquirePointer(out);
}

// The caller gets the first reference through the ListenerSource interface; out is written only on
// success.
QelStatus createListenerRegistry(ListenerSource** out, CountedObject* owner, Logger* logger)
{
    ListenerRegistry* registry = new (std::nothrow) ListenerRegistry(owner, logger);
    if (registry == nullptr)
        return QEL_E_OUT_OF_MEMORY;
    QelStatus status = registry->constructionStatus();
    if (status < 0) {
        // Nobody else has a reference yet, so the object is destroyed directly, which also drops
        // its reference on the owner.
        registry->destroy();
        return status;
    }
    *out = static_cast<ListenerSource*>(registry);
    return 0;
}

} // namespace qel
