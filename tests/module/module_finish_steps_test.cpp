/*
 * Checks that a registered finish step runs once, at the finish that matches the first init, while
 * the module's lock counter still exists.
 */
#include "module/module_entry.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

int g_stepRuns = 0;
bool g_counterAliveDuringStep = false;

void recordingStep()
{
    ++g_stepRuns;
    g_counterAliveDuringStep = moduleLockCounter() != nullptr;
}

TEST(ModuleFinishSteps, TheFinishThatEndsTheModuleRunsTheStepBeforeTheCounterGoes)
{
    registerModuleFinishStep(ModuleFinishSlot::LogLibrary, recordingStep);
    g_stepRuns = 0;
    ASSERT_EQ(moduleEntry().init(), 0);
    ASSERT_EQ(moduleEntry().init(), 0);
    EXPECT_EQ(moduleEntry().finish(), 0);
    EXPECT_EQ(g_stepRuns, 0);
    EXPECT_EQ(moduleEntry().finish(), 0);
    EXPECT_EQ(g_stepRuns, 1);
    EXPECT_TRUE(g_counterAliveDuringStep);
    // The registration outlasts the test, so the slot is emptied to keep the step out of later
    // finishes.
    registerModuleFinishStep(ModuleFinishSlot::LogLibrary, nullptr);
}

} // namespace
} // namespace qel
