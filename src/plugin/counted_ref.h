#pragma once
// CountedObject: the first three operations of every reference-counted object of the module
// (destroy, addRef, release; a new object has count 1). CountedRef<T> holds one reference and
// drops it on every way out.

#include <cstdint>
#include <memory>
#include <utility>

namespace qel {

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
