#pragma once
// The owners of the module's objects. RefCount is the count of every reference-counted object;
// CountedObject the first three operations of those handed between units (destroy, addRef,
// release; a new object has count 1); CountedRef<T> holds one reference and drops it on every
// way out; OwnedPtr<T> owns an object with a single owner that ends through its destroy.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace qel {

// The reference count of a counted object: 1 at construction, changed from any thread. Every
// change is acquire-release: the thread that takes the count to 0 sees what every earlier holder
// wrote, and the destruction it starts comes after all of it.
class RefCount
{
public:
    RefCount() = default;
    RefCount(const RefCount&) = delete;
    RefCount& operator=(const RefCount&) = delete;

    // Each returns the new count; the caller destroys the object when decrement gives 0.
    int32_t increment() { return m_count.fetch_add(1, std::memory_order_acq_rel) + 1; }
    int32_t decrement() { return m_count.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    int32_t value() const { return m_count.load(std::memory_order_acquire); }

private:
    std::atomic<int32_t> m_count{1};
};

// No virtual destructor: destroy takes slot 0, as across module boundaries.
class CountedObject
{
public:
    // Deletes the object; called by release when the count reaches 0.
    virtual void destroy() = 0;
    // Each returns the new count.
    virtual int32_t addRef() = 0;
    virtual int32_t release() = 0;

protected:
    ~CountedObject() = default;
};

template <typename T> class CountedRef
{
public:
    CountedRef() = default;
    // Takes over one reference (null allowed).
    explicit CountedRef(T* adopted) : m_ptr(adopted) {}
    ~CountedRef() { reset(); }
    CountedRef(const CountedRef&) = delete;
    CountedRef& operator=(const CountedRef&) = delete;
    CountedRef(CountedRef&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    CountedRef& operator=(CountedRef&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_ptr = std::exchange(other.m_ptr, nullptr);
        }
        return *this;
    }

    // Adds a reference of its own to shared (null allowed).
    static CountedRef share(T* shared)
    {
        if (shared != nullptr)
            shared->addRef();
        return CountedRef(shared);
    }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

    // Hands the reference to the caller.
    T* detach() { return std::exchange(m_ptr, nullptr); }
    void reset()
    {
        if (T* ptr = std::exchange(m_ptr, nullptr))
            ptr->release();
    }
    // For out parameters: drops what is held and gives the slot to fill.
    T** put()
    {
        reset();
        return &m_ptr;
    }

private:
    T* m_ptr = nullptr;
};

// The owner of an object with a single owner, which ends through its destroy operation (slot 0).
template <typename T> struct DestroyingDeleter
{
    void operator()(T* object) const { object->destroy(); }
};
template <typename T> using OwnedPtr = std::unique_ptr<T, DestroyingDeleter<T>>;

} // namespace qel
