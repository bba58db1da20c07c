/*
 * Checks that a ModuleObject holds one lock on its counter from construction until its last
 * release destroys it. Probe makes the reference counting callable and reports its destruction
 * through an int of the test. The counter is declared before the probes are made and every probe
 * is released before the test ends, so the counter outlives them.
 */
#include "plugin/module_object.h"

#include "support/joining_thread.h"
#include "support/test_event.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <vector>

namespace qel {
namespace {

// A counter of our own: its lock count is what GetLockCount would answer.
struct CounterDeleter
{
    // The counter is given up through its own destroy, so unique_ptr needs this instead of its
    // plain delete.
    void operator()(ModuleLockCounter* counter) const { counter->destroy(); }
};
using CounterPtr = std::unique_ptr<ModuleLockCounter, CounterDeleter>;

// Reports its destruction through the virtual destructor of the base.
class Probe final : public ModuleObject
{
public:
    Probe(ModuleLockCounter* counter, int* destroyed) : ModuleObject(counter), m_destroyed(destroyed)
    {
    }
    int32_t addRef() { return addReference(); }
    int32_t release() { return releaseReference(); }

private:
    // Private, so a test can neither delete a Probe nor put one on the stack: the last release is
    // the only way out.
    ~Probe() override { ++*m_destroyed; }

    int* m_destroyed;
};

TEST(ModuleObject, HoldsOneLockForItsWholeLife)
{
    CounterPtr counter(new ModuleLockCounter);
    int destroyed = 0;
    Probe* first = new Probe(counter.get(), &destroyed);
    EXPECT_EQ(counter->count(), 1);
    Probe* second = new Probe(counter.get(), &destroyed);
    EXPECT_EQ(counter->count(), 2);
    EXPECT_EQ(first->release(), 0);
    EXPECT_EQ(counter->count(), 1);
    EXPECT_EQ(second->release(), 0);
    EXPECT_EQ(counter->count(), 0);
    EXPECT_EQ(destroyed, 2);
}

TEST(ModuleObject, WithoutACounterNothingIsLocked)
{
    int destroyed = 0;
    Probe* probe = new Probe(nullptr, &destroyed);
    // With a null counter the object must still count its references and destroy itself.
    EXPECT_EQ(probe->release(), 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(ModuleObject, CountsStartAtOneAndTheLastReleaseDestroys)
{
    CounterPtr counter(new ModuleLockCounter);
    int destroyed = 0;
    Probe* probe = new Probe(counter.get(), &destroyed);
    EXPECT_EQ(probe->addRef(), 2);
    EXPECT_EQ(probe->release(), 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(counter->count(), 1);
    EXPECT_EQ(probe->release(), 0);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(counter->count(), 0);
}

// References taken and dropped on eight threads at once: none is lost, the object goes once.
TEST(ModuleObject, ReferencesFromManyThreadsAreNoneOfThemLost)
{
    CounterPtr counter(new ModuleLockCounter);
    int destroyed = 0;
    Probe* probe = new Probe(counter.get(), &destroyed);
    test::TestEvent go;
    {
        std::vector<test::JoiningThread> threads;
        for (int i = 0; i < 8; ++i) {
            // Each thread waits for the event so that the loops overlap. Every addRef comes before
            // its release and the test keeps its own reference, so the count never falls below 1
            // while they run.
            threads.emplace_back([&] {
                go.wait();
                for (int j = 0; j < 20000; ++j) {
                    probe->addRef();
                    probe->release();
                }
            });
        }
        // Set before the block ends: the thread objects go there and must be done before destroyed
        // is read below.
        go.set();
    }
    EXPECT_EQ(destroyed, 0);
    // After 160000 balanced pairs only the first reference is left. A lost addRef would have
    // destroyed the object early, and a lost release would leave this above 0.
    EXPECT_EQ(probe->release(), 0);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(counter->count(), 0);
}

} // namespace
} // namespace qel
