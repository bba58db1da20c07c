/*
 * Checks what the runtime start records about the system, how starts and finishes are counted, and
 * the random byte generator. The recorded facts are compared with answers fetched directly from
 * Windows. Tests on the fixture hold one start of their own from SetUp to TearDown, and the count
 * is shared by the whole process, so a test that drives it to zero must put back the starts it
 * took away. The generator is checked against a second, plain implementation of the same step.
 */
#include "base/native/native_runtime.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qel {
namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);

// Each test runs between one start and one finish, so it sees a count of at least one. TearDown
// also runs after a failed SetUp; the extra finish does no harm because the count stops at zero.
class NativeRuntimeTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(initNativeRuntime(), 0); }
    void TearDown() override { finishNativeRuntime(); }
};

TEST_F(NativeRuntimeTest, RecordsTheVersionTheSystemReports)
{
    OSVERSIONINFOW info = {};
    // The size must be filled in before the call, because the system uses it to tell which
    // structure it was given.
    info.dwOSVersionInfoSize = sizeof(info);
    // RtlGetVersion is asked directly because it reports the real version, whereas the documented
    // version calls may answer according to the program's manifest.
    auto getVersion = reinterpret_cast<RtlGetVersionFn>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion"));
    ASSERT_NE(getVersion, nullptr);
    ASSERT_EQ(getVersion(&info), 0);

    const OsVersionInfo& os = osVersion();
    EXPECT_EQ(os.valid, 1u);
    EXPECT_EQ(os.majorVersion, info.dwMajorVersion);
    EXPECT_EQ(os.minorVersion, info.dwMinorVersion);
    EXPECT_EQ(os.moduleArchitecture, static_cast<uint32_t>(CpuX64));
    SYSTEM_INFO native = {};
    GetNativeSystemInfo(&native);
    // 2 is the value for AMD64, and any other native processor is expected as 1 here.
    EXPECT_EQ(os.nativeArchitecture,
              native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? 2u : 1u);
    EXPECT_TRUE(os.is64BitSystem());
    EXPECT_EQ(systemFacts().pageSize, native.dwPageSize);
}

TEST_F(NativeRuntimeTest, BindsTheOptionalExportsByName)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const OptionalNtdllTable& table = optionalNtdll();
    EXPECT_EQ(table.ntdll, ntdll);
    // Both sides are looked up by name, so an export that this system lacks must be null in the
    // table for the comparison to hold.
    EXPECT_EQ(table.RtlGetVersion, GetProcAddress(ntdll, "RtlGetVersion"));
    EXPECT_EQ(table.ZwCreateMutant, GetProcAddress(ntdll, "ZwCreateMutant"));
    EXPECT_EQ(table.RtlDecodePointer, GetProcAddress(ntdll, "RtlDecodePointer"));
    EXPECT_EQ(table.ZwCreateKeyTransacted, GetProcAddress(ntdll, "ZwCreateKeyTransacted"));
    EXPECT_EQ(table.RtlDosPathNameToNtPathName_U_WithStatus,
              GetProcAddress(ntdll, "RtlDosPathNameToNtPathName_U_WithStatus"));
}

TEST_F(NativeRuntimeTest, StartsAreCountedAndFinishNeverGoesBelowZero)
{
    int32_t base = nativeRuntimeStartCount();
    EXPECT_GE(base, 1);
    uint32_t major = osVersion().majorVersion;
    ASSERT_EQ(initNativeRuntime(), 0);
    EXPECT_EQ(nativeRuntimeStartCount(), base + 1);
    EXPECT_EQ(osVersion().majorVersion, major);
    finishNativeRuntime();
    EXPECT_EQ(nativeRuntimeStartCount(), base);

    // With a base of 1 this makes four finishes for one start; the three surplus ones must leave
    // the count at zero, not at -3.
    for (int32_t i = 0; i < base + 3; ++i)
        finishNativeRuntime();
    EXPECT_EQ(nativeRuntimeStartCount(), 0);
    EXPECT_EQ(osVersion().valid, 1u) << "records keep their values";
    // Puts back the starts taken away above, so that TearDown and any outer holder still find
    // theirs.
    for (int32_t i = 0; i < base; ++i)
        ASSERT_EQ(initNativeRuntime(), 0);
}

// Kept at namespace scope so that the lambdas passed as the first start can count without
// capturing anything.
int g_firstStarts = 0;

TEST(NativeRuntimeStart, AFailedFirstStartIsNotCountedSoTheNextOneDoesTheWork)
{
    // The first-start work runs only when the count is zero, so starts already held are given back
    // here and taken again at the end.
    int32_t held = nativeRuntimeStartCount();
    for (int32_t i = 0; i < held; ++i)
        finishNativeRuntime();
    ASSERT_EQ(nativeRuntimeStartCount(), 0);
    g_firstStarts = 0;
    EXPECT_EQ(initNativeRuntimeWith([] {
                  ++g_firstStarts;
                  return QEL_E_UNEXPECTED;
              }),
              QEL_E_UNEXPECTED);
    EXPECT_EQ(nativeRuntimeStartCount(), 0);

    auto succeeds = [] {
        ++g_firstStarts;
        return QelStatus{0};
    };
    EXPECT_EQ(initNativeRuntimeWith(succeeds), 0);
    // One run for the failed start and one for the start after it; had the failure been counted,
    // the second start would have skipped the work.
    EXPECT_EQ(g_firstStarts, 2) << "the start after the failed one did the work again";
    EXPECT_EQ(initNativeRuntimeWith(succeeds), 0);
    EXPECT_EQ(g_firstStarts, 2) << "later starts only count";
    EXPECT_EQ(nativeRuntimeStartCount(), 2);

    // Two finishes match the two counted starts; the failed one needs none.
    finishNativeRuntime();
    finishNativeRuntime();
    for (int32_t i = 0; i < held; ++i)
        ASSERT_EQ(initNativeRuntime(), 0);
}

TEST_F(NativeRuntimeTest, FindsTheKernel32ThatIsAlreadyLoaded)
{
    EXPECT_TRUE(kernel32Present());
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    EXPECT_EQ(kernel32Table().module, reinterpret_cast<uintptr_t>(kernel32));
    EXPECT_EQ(kernel32Table().UnhandledExceptionFilter,
              GetProcAddress(kernel32, "UnhandledExceptionFilter"));
    // Looking the module up again after the start has already found it must succeed as well.
    EXPECT_EQ(lookupKernel32(), 0);
}

TEST(CpuArchitecture, MapsProcessorArchitectures)
{
    struct Row
    {
        uint16_t processor;
        uint32_t expected;
    };
    // Of these values only 6 and 9 have a result of their own, 3 and 2; the others, 0xFFFF
    // included, fall back to 1.
    const Row rows[] = {{0, 1}, {5, 1}, {6, 3}, {9, 2}, {12, 1}, {0xFFFF, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.processor);
        EXPECT_EQ(cpuArchitectureFromProcessor(row.processor), row.expected);
    }
}

// One step of the documented generator, written out independently.
uint64_t step(uint64_t s)
{
    // The product may wrap at 64 bits without harm, because 2^48 divides 2^64 and the remainder
    // stays the same. A state of 0 steps to 11.
    return (s * 0x5DEECE66Dull + 11) % (1ull << 48);
}

TEST(RandomBytes, SixteenBytesTakeFourStepsWrittenLittleEndian)
{
    uint64_t state = 0x1330E;
    uint8_t out[16];
    randomBytes(state, out, out + 16);
    uint64_t s = 0x1330E;
    for (int group = 0; group < 4; ++group) {
        s = step(s);
        // Dropping 17 of the 48 state bits leaves 31, so the top bit of each value, and with it of
        // every fourth output byte, is zero.
        uint32_t r = static_cast<uint32_t>(s >> 17);
        for (int b = 0; b < 4; ++b)
            EXPECT_EQ(out[group * 4 + b], static_cast<uint8_t>(r >> (8 * b)));
    }
    // The caller's state must end exactly where the last step left it, so that a following call
    // continues the sequence.
    EXPECT_EQ(state, s);
}

TEST(RandomBytes, AnOddLengthTakesTheHighBytesOfAnExtraStepFirst)
{
    uint64_t state = 12345;
    uint8_t out[6];
    // Six bytes are one group of four and two left over. The odd two come first, from bits 16 to
    // 31 of the first step, and the second step fills the remaining four.
    randomBytes(state, out, out + 6);
    uint64_t s1 = step(12345);
    uint32_t r1 = static_cast<uint32_t>(s1 >> 17);
    uint64_t s2 = step(s1);
    uint32_t r2 = static_cast<uint32_t>(s2 >> 17);
    const uint8_t expected[6] = {static_cast<uint8_t>(r1 >> 16), static_cast<uint8_t>(r1 >> 24),
                                 static_cast<uint8_t>(r2),       static_cast<uint8_t>(r2 >> 8),
                                 static_cast<uint8_t>(r2 >> 16), static_cast<uint8_t>(r2 >> 24)};
    EXPECT_EQ(std::memcmp(out, expected, 6), 0);
    EXPECT_EQ(state, s2);
}

// No state is passed in, so the difference has to come from what the function keeps or draws by
// itself.
TEST(RandomUuidBytes, SuccessiveCallsDiffer)
{
    uint8_t a[16];
    uint8_t b[16];
    randomUuidBytes(a);
    randomUuidBytes(b);
    EXPECT_NE(std::memcmp(a, b, 16), 0);
}

} // namespace
} // namespace qel
