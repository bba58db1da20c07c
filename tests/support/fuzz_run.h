#pragma once
// A seeded loop's seed and number of cases. A long run (a DISABLED_ test) takes them from
// QEL_FUZZ_SEED and QEL_FUZZ_CASES when they are set, read strictly (decimal or 0x hex digits,
// nothing else); the ordinary suite's short pass of the same loop has fixed ones. Either prints
// "fuzz: <test>: seed <decimal>, <n> cases" when it starts and, when the test failed or a
// watchdog ends the process, the one command that replays it.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace qel::test {

// Decimal or 0x/0X hex digits only (no sign, space or suffix), at most max; false otherwise.
inline bool parseFuzzNumber(const char* text, uint64_t max, uint64_t* value)
{
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    if (*text == '\0')
        return false;
    uint64_t result = 0;
    for (; *text != '\0'; ++text) {
        char c = *text;
        uint64_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint64_t>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<uint64_t>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<uint64_t>(c - 'A' + 10);
        else
            return false;
        if (result > (max - digit) / static_cast<uint64_t>(base))
            return false;
        result = result * static_cast<uint64_t>(base) + digit;
    }
    *value = result;
    return true;
}

// The replay command of the run in progress, for a watchdog that ends the process; null when
// none is.
inline std::atomic<const char*>& runningReplayCommand()
{
    static std::atomic<const char*> command{nullptr};
    return command;
}

// Prints the replay command of the run in progress, if any, to stderr.
inline void printRunningReplayCommand()
{
    if (const char* command = runningReplayCommand().load())
        std::fprintf(stderr, "fuzz: replay with: %s\n", command);
}

// A small seeded generator (splitmix64): the same seed gives the same cases.
class FuzzRandom
{
public:
    explicit FuzzRandom(uint64_t seed) : m_state(seed) {}

    uint64_t next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, bound); 0 for a bound of 0.
    uint32_t below(uint32_t bound) { return bound == 0 ? 0 : static_cast<uint32_t>(next() % bound); }
    bool oneIn(uint32_t n) { return below(n) == 0; }

private:
    uint64_t m_state;
};

class FuzzRun
{
public:
    // A long run: QEL_FUZZ_SEED and QEL_FUZZ_CASES when set, else the defaults.
    static FuzzRun fromEnvironment(uint64_t defaultSeed, uint32_t defaultCases)
    {
        return FuzzRun(defaultSeed, defaultCases, true);
    }
    // The ordinary suite's short pass: these, whatever the environment holds.
    static FuzzRun fixed(uint64_t seed, uint32_t cases) { return FuzzRun(seed, cases, false); }

    ~FuzzRun()
    {
        runningReplayCommand().store(nullptr);
        if (m_refusal.empty() && testing::Test::HasFailure())
            std::printf("fuzz: %s failed; replay with: %s\n", m_test.c_str(), m_replay.c_str());
    }
    FuzzRun(const FuzzRun&) = delete;
    FuzzRun& operator=(const FuzzRun&) = delete;

    // Fails, naming the variable and its text, when an environment value was refused:
    // ASSERT_TRUE(run.ready()) before the loop.
    testing::AssertionResult ready() const
    {
        if (m_refusal.empty())
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << m_refusal;
    }

    uint64_t seed() const { return m_seed; }
    uint32_t cases() const { return m_cases; }
    const std::string& replayCommand() const { return m_replay; }

    // "seed <n> case <i>", valid until the next call.
    const char* describe(uint64_t index)
    {
        std::snprintf(m_description, sizeof m_description, "seed %llu case %llu",
                      static_cast<unsigned long long>(m_seed),
                      static_cast<unsigned long long>(index));
        return m_description;
    }

    // Says how far the run is, at most every 10 s: call it as cases are done.
    void progress(uint64_t done)
    {
        ULONGLONG now = GetTickCount64();
        if (now - m_lastProgress < 10000)
            return;
        m_lastProgress = now;
        std::printf("fuzz: %s: %llu of %u cases, %llu s\n", m_test.c_str(),
                    static_cast<unsigned long long>(done), m_cases,
                    static_cast<unsigned long long>((now - m_started) / 1000));
        std::fflush(stdout);
    }

private:
    FuzzRun(uint64_t seed, uint32_t cases, bool fromEnvironment) : m_seed(seed), m_cases(cases)
    {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        if (test != nullptr)
            m_test = std::string(test->test_suite_name()) + "." + test->name();
        if (fromEnvironment) {
            uint64_t value = 0;
            if (read("QEL_FUZZ_SEED", "a seed", 0, UINT64_MAX, &value))
                m_seed = value;
            if (read("QEL_FUZZ_CASES", "a number of cases", 1, UINT32_MAX, &value))
                m_cases = static_cast<uint32_t>(value);
        }
        m_replay = replayCommand(fromEnvironment);
        m_started = m_lastProgress = GetTickCount64();
        if (!m_refusal.empty())
            return;
        std::printf("fuzz: %s: seed %llu, %u cases%s\n", m_test.c_str(),
                    static_cast<unsigned long long>(m_seed), m_cases,
                    fromEnvironment ? " (QEL_FUZZ_SEED, QEL_FUZZ_CASES)" : " (fixed)");
        std::fflush(stdout);
        runningReplayCommand().store(m_replay.c_str());
    }

    // True when the variable is set and valid; one that is set but not a number from min to
    // max is refused (ready() says so).
    bool read(const char* name, const char* what, uint64_t min, uint64_t max, uint64_t* value)
    {
        char text[64] = {};
        SetLastError(ERROR_SUCCESS);
        DWORD length = GetEnvironmentVariableA(name, text, sizeof text);
        if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
            return false;
        if (length < sizeof text && parseFuzzNumber(text, max, value) && *value >= min)
            return true;
        m_refusal += std::string(m_refusal.empty() ? "" : "; ") + name + "=\"" +
                     (length < sizeof text ? text : "(too long)") + "\" is not " + what + " from " +
                     std::to_string(min) + " to " + std::to_string(max) +
                     " in decimal or 0x hex digits";
        return false;
    }

    // "cd <checkout> && [variables] scripts/run [--prefix <prefix>] <program> <filter>": the
    // checkout is where this header lives; the program and prefix are the running ones.
    std::string replayCommand(bool fromEnvironment) const
    {
        std::string header = __FILE__;
        for (char& c : header)
            c = c == '\\' ? '/' : c;
        std::string root;
        size_t tests = header.rfind("/tests/support/");
        if (tests != std::string::npos)
            root = header.substr(0, tests);
        auto relative = [&root](const std::string& path) {
            if (!root.empty() && path.compare(0, root.size() + 1, root + "/") == 0)
                return path.substr(root.size() + 1);
            return path;
        };
        char module[MAX_PATH] = {};
        GetModuleFileNameA(nullptr, module, MAX_PATH);
        std::string program = module;
        for (char& c : program)
            c = c == '\\' ? '/' : c;
        // Wine shows the Unix root as drive Z:.
        if (program.compare(0, 3, "Z:/") == 0 || program.compare(0, 3, "z:/") == 0)
            program.erase(0, 2);
        char prefix[MAX_PATH] = {};
        GetEnvironmentVariableA("WINEPREFIX", prefix, MAX_PATH);
        char locale[64] = {};
        GetEnvironmentVariableA("LC_ALL", locale, sizeof locale);

        std::string command = root.empty() ? std::string() : "cd " + root + " && ";
        if (locale[0] != '\0')
            command += std::string("LC_ALL=") + locale + " ";
        if (fromEnvironment)
            command += "QEL_FUZZ_SEED=" + std::to_string(m_seed) +
                       " QEL_FUZZ_CASES=" + std::to_string(m_cases) + " ";
        command += "scripts/run ";
        if (prefix[0] != '\0' && relative(prefix) != "build/wineprefix")
            command += "--prefix " + relative(prefix) + " ";
        command += relative(program);
        if (m_test.find("DISABLED_") != std::string::npos)
            command += " --gtest_also_run_disabled_tests";
        return command + " --gtest_filter='" + m_test + "'";
    }

    uint64_t m_seed;
    uint32_t m_cases;
    std::string m_test = "(no test)";
    std::string m_refusal;
    std::string m_replay;
    ULONGLONG m_started = 0;
    ULONGLONG m_lastProgress = 0;
    char m_description[64] = {};
};

} // namespace qel::test
