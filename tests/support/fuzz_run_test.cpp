// The fuzz loops' seed and case count: QEL_FUZZ_SEED and QEL_FUZZ_CASES are read strictly
// (a bad value is refused by name, never run as 0), the short passes ignore them, and the replay
// command carries what the run used.

#include "support/fuzz_run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qel::test {
namespace {

struct NumberRow
{
    const char* text;
    uint64_t max;
    std::optional<uint64_t> value; // nothing: refused
};

TEST(FuzzRunNumbers, DecimalOrHexDigitsOnly)
{
    const NumberRow rows[] = {
        {"0", UINT64_MAX, 0},
        {"1069911", UINT64_MAX, 1069911},
        {"0012", UINT64_MAX, 12}, // decimal, not octal
        {"0x10", UINT64_MAX, 16},
        {"0XfF", UINT64_MAX, 255},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"0xFFFFFFFFFFFFFFFF", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"0x10000000000000000", UINT64_MAX, std::nullopt},
        {"4294967295", UINT32_MAX, 4294967295u},
        {"4294967296", UINT32_MAX, std::nullopt},
        {"banana", UINT64_MAX, std::nullopt},
        {"", UINT64_MAX, std::nullopt},
        {"0x", UINT64_MAX, std::nullopt},
        {"-1", UINT64_MAX, std::nullopt},
        {"+1", UINT64_MAX, std::nullopt},
        {" 1", UINT64_MAX, std::nullopt},
        {"1 ", UINT64_MAX, std::nullopt},
        {"1e3", UINT64_MAX, std::nullopt},
        {"0x1g", UINT64_MAX, std::nullopt},
        {"12abc", UINT64_MAX, std::nullopt},
    };
    for (const NumberRow& row : rows) {
        SCOPED_TRACE(std::string("\"") + row.text + "\"");
        uint64_t value = 12345;
        bool parsed = parseFuzzNumber(row.text, row.max, &value);
        EXPECT_EQ(parsed, row.value.has_value());
        if (row.value) {
            EXPECT_EQ(value, *row.value);
        }
    }
}

// Sets a variable for one scope and puts back what was there.
class ScopedVariable
{
public:
    ScopedVariable(const char* name, const char* value) : m_name(name)
    {
        char old[256];
        DWORD length = GetEnvironmentVariableA(name, old, sizeof old);
        if (length > 0 && length < sizeof old)
            m_old = std::string(old, length);
        SetEnvironmentVariableA(name, value);
    }
    ~ScopedVariable() { SetEnvironmentVariableA(m_name, m_old ? m_old->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(FuzzRunEnvironment, ALongRunTakesBothAndTheReplayCarriesThem)
{
    ScopedVariable seed("QEL_FUZZ_SEED", "0x105357");
    ScopedVariable cases("QEL_FUZZ_CASES", "250");
    FuzzRun run = FuzzRun::fromEnvironment(7, 20000);
    ASSERT_TRUE(run.ready());
    EXPECT_EQ(run.seed(), 0x105357u);
    EXPECT_EQ(run.cases(), 250u);
    const std::string& replay = run.replayCommand();
    EXPECT_NE(replay.find("QEL_FUZZ_SEED=1069911 QEL_FUZZ_CASES=250 scripts/run "), std::string::npos)
        << replay;
    EXPECT_NE(replay.find("support_fuzz_run_test.exe"), std::string::npos) << replay;
    EXPECT_NE(replay.find("--gtest_filter='FuzzRunEnvironment.ALongRunTakesBothAndTheReplayCarriesThem'"),
              std::string::npos)
        << replay;
}

TEST(FuzzRunEnvironment, ALongRunRefusesABadValueByName)
{
    struct Row
    {
        const char* variable;
        const char* value;
    };
    const Row rows[] = {
        {"QEL_FUZZ_SEED", "banana"}, {"QEL_FUZZ_SEED", ""},   {"QEL_FUZZ_SEED", "-5"},
        {"QEL_FUZZ_CASES", "0"},     {"QEL_FUZZ_CASES", "1e6"}, {"QEL_FUZZ_CASES", "4294967296"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.variable) + "=" + row.value);
        ScopedVariable variable(row.variable, row.value);
        FuzzRun run = FuzzRun::fromEnvironment(7, 20000);
        testing::AssertionResult ready = run.ready();
        EXPECT_FALSE(ready);
        EXPECT_NE(std::string(ready.message()).find(std::string(row.variable) + "=\"" + row.value + "\""),
                  std::string::npos)
            << ready.message();
    }
}

TEST(FuzzRunEnvironment, AShortPassIgnoresTheEnvironment)
{
    ScopedVariable seed("QEL_FUZZ_SEED", "banana");
    ScopedVariable cases("QEL_FUZZ_CASES", "99");
    FuzzRun run = FuzzRun::fixed(3, 40);
    ASSERT_TRUE(run.ready());
    EXPECT_EQ(run.seed(), 3u);
    EXPECT_EQ(run.cases(), 40u);
    EXPECT_EQ(run.replayCommand().find("QEL_FUZZ"), std::string::npos) << run.replayCommand();
}

} // namespace
} // namespace qel::test
