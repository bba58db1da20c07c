#include "plugin/registry_key_watcher.h"

#include "base/native/native_runtime.h"
#include "base/registry/registry_roots.h"
#include "base/registry/scratch_keys.h"
#include "log/recording_logger.h"
#include "nt/nt_registry.h"
#include "nt/nt_sync.h"
#include "nt/nt_system.h"

#include "support/handle_count.h"
#include "support/joining_thread.h"
#include "support/test_event.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>
#include <tlhelp32.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qel {
namespace {

constexpr DWORD kEventTimeoutMs = 10000;
constexpr int32_t kDefaultView = kViewDefault;

bool underWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

int processThreadCount()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    int count = 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            ++count;
    }
    CloseHandle(snapshot);
    return count;
}

// An auto-reset event that counts how often it was set.
struct Signal
{
    test::TestEvent event{test::TestEvent::Reset::Auto};
    std::atomic<int> count{0};
    void raise()
    {
        ++count;
        event.set();
    }
    bool wait(DWORD ms = kEventTimeoutMs) { return event.wait(ms); }
};

// Records every call; onKeyChanged and onKeyReopened read the value "V" through the reader.
class RecordingListener : public RegistryWatchListener
{
public:
    Signal changed;
    Signal reopened;
    // Raised by both calls that read the key.
    Signal delivered;
    Signal lost;
    Signal stopped;
    std::atomic<QelStatus> stopStatus{0};
    std::function<void(RegistryKeyReader*)> changedHook;
    std::function<void()> lostHook;
    std::function<void()> stoppedHook;
    // Set by the owner once stop has returned: any call after that is a fault.
    std::atomic<bool> closed{false};
    std::atomic<int> callsAfterClose{0};

    std::wstring lastText()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lastText;
    }

    // Waits until the key read "text" through either call: one call may stand for several
    // changes, and a key made and then written may be reopened before or after its value came.
    bool waitForText(const std::wstring& text, DWORD ms = kEventTimeoutMs)
    {
        const ULONGLONG deadline = GetTickCount64() + ms;
        for (;;) {
            if (lastText() == text)
                return true;
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline || !delivered.wait(static_cast<DWORD>(deadline - now)))
                return lastText() == text;
        }
    }

    QelStatus onKeyChanged(RegistryKeyReader* reader) override
    {
        noteCall();
        read(reader);
        if (changedHook)
            changedHook(reader);
        changed.raise();
        delivered.raise();
        return 0;
    }
    QelStatus onKeyReopened(RegistryKeyReader* reader) override
    {
        noteCall();
        read(reader);
        reopened.raise();
        delivered.raise();
        return 0;
    }
    QelStatus onKeyLost() override
    {
        noteCall();
        if (lostHook)
            lostHook();
        lost.raise();
        return 0;
    }
    QelStatus onWatchStopped(QelStatus status) override
    {
        noteCall();
        stopStatus = status;
        if (stoppedHook)
            stoppedHook();
        stopped.raise();
        return 0;
    }

private:
    void noteCall()
    {
        if (closed)
            ++callsAfterClose;
    }
    void read(RegistryKeyReader* reader)
    {
        WideString text;
        TextSink sink = text.sink();
        QelStatus status = reader->queryString(&sink, StringView(L"V"));
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lastText = status >= 0 ? std::wstring(text.text(), text.length()) : L"<error>";
    }

    std::mutex m_mutex;
    std::wstring m_lastText;
};

// Holds the worker in the first onKeyChanged (after it has read the key) until mayGoOn.
struct FirstChangeHold
{
    Signal entered;
    Signal mayGoOn;
    std::atomic<bool> once{true};

    explicit FirstChangeHold(RecordingListener& listener)
    {
        listener.changedHook = [this](RegistryKeyReader*) {
            if (once.exchange(false)) {
                entered.raise();
                mayGoOn.wait();
            }
        };
    }
};

class RegistryKeyWatcherTest : public test::ScratchKeyTest
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initNativeRuntime(), 0); }
    static void TearDownTestSuite() { finishNativeRuntime(); }

    void SetUp() override
    {
        if (underWine() && !osVersion().isWindows8OrLater())
            GTEST_SKIP() << "Wine aborts in CsrClientCallServer: run with a Windows 8+ prefix";
        ScratchKeyTest::SetUp();
        m_target = m_userPath + L"\\Target";
        ASSERT_EQ(RegistryKeyWatcher::create(&m_logger, m_factory, &m_watcher), 0);
        ASSERT_EQ(m_watcher->addListener(&m_listener, m_registration.put()), 0);
    }

    void TearDown() override
    {
        if (m_watcher != nullptr) {
            EXPECT_EQ(m_watcher->stop(), 0);
            m_registration.reset();
            m_watcher->release();
        }
        ScratchKeyTest::TearDown();
    }

    QelStatus startOn(const std::wstring& path, uint8_t subtree = 0)
    {
        return m_watcher->start(kHkeyCurrentUser, StringView(path.c_str()), &kDefaultView, subtree);
    }

    void setValue(const std::wstring& path, const std::wstring& text)
    {
        test::setText(HKEY_CURRENT_USER, path, L"V", text);
    }

    uint8_t targetPresent()
    {
        uint8_t present = 0xFF;
        EXPECT_EQ(m_watcher->isTargetPresent(&present), 0);
        return present;
    }

    test::RecordingLogger m_logger{static_cast<int32_t>(LogLevel::Trace)};
    // The watcher's factory; null for the shared one.
    RegistryKeyFactory* m_factory = nullptr;
    RecordingListener m_listener;
    RegistryKeyWatcher* m_watcher = nullptr;
    CountedRef<ListenerRegistration> m_registration;
    std::wstring m_target;
};

TEST_F(RegistryKeyWatcherTest, ValueSetUnderTheKeyReachesOnKeyChangedWithAReaderOfIt)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    ASSERT_EQ(startOn(m_target), 0);
    EXPECT_EQ(targetPresent(), 1);
    for (const wchar_t* text : {L"first", L"second", L"third"}) {
        SCOPED_TRACE(testing::Message() << "value " << text);
        setValue(m_target, text);
        EXPECT_TRUE(m_listener.waitForText(text)) << "last read: " << m_listener.lastText();
    }
    EXPECT_EQ(m_listener.lost.count, 0);

    CountedRef<RegistryKeyReader> reader;
    ASSERT_EQ(m_watcher->openReader(reader.put()), 0);
    EXPECT_TRUE(reader->valueExists(StringView(L"V")));
}

TEST_F(RegistryKeyWatcherTest, KeyCreatedAfterStartReachesOnKeyReopened)
{
    ASSERT_EQ(startOn(m_target + L"\\Deeper"), 0);
    EXPECT_EQ(targetPresent(), 0);
    CountedRef<RegistryKeyReader> reader;
    EXPECT_EQ(m_watcher->openReader(reader.put()), QEL_E_NOT_FOUND);
    EXPECT_FALSE(reader);

    // Two levels: the watch climbs back down one ancestor per change.
    test::makeKey(HKEY_CURRENT_USER, m_target);
    const std::wstring madeLater = L"made later";
    test::setText(HKEY_CURRENT_USER, m_target + L"\\Deeper", L"V", madeLater);
    ASSERT_TRUE(m_listener.waitForText(madeLater)) << "last read: " << m_listener.lastText();
    EXPECT_GE(m_listener.reopened.count, 1);
    EXPECT_EQ(targetPresent(), 1);
    ASSERT_EQ(m_watcher->openReader(reader.put()), 0);

    // Now the target itself is watched.
    reader.reset();
    setValue(m_target + L"\\Deeper", L"changed");
    EXPECT_TRUE(m_listener.waitForText(L"changed"));
}

TEST_F(RegistryKeyWatcherTest, SubtreeFlagReportsChangesBelowTheTarget)
{
    test::makeKey(HKEY_CURRENT_USER, m_target + L"\\Sub");
    ASSERT_EQ(startOn(m_target, 1), 0);
    setValue(m_target + L"\\Sub", L"below");
    EXPECT_TRUE(m_listener.changed.wait());
}

TEST_F(RegistryKeyWatcherTest, PathWhoseFirstComponentIsMissingIsAnInvalidName)
{
    std::wstring missing = test::uniqueKeyName(L"QelMissing") + L"\\A\\B";
    EXPECT_EQ(startOn(missing), QEL_E_INVALID_NAME);
    uint8_t present = 0;
    EXPECT_EQ(m_watcher->isTargetPresent(&present), QEL_E_NOT_INITIALIZED);
    bool logged176 = false;
    bool logged88 = false;
    for (const test::LogRecord& record : m_logger.records()) {
        logged176 |= record.recordNumber == 176;
        logged88 |= record.recordNumber == 88;
    }
    EXPECT_TRUE(logged176);
    EXPECT_TRUE(logged88);

    // The failed start left nothing behind: a good start works and stops cleanly.
    test::makeKey(HKEY_CURRENT_USER, m_target);
    EXPECT_EQ(startOn(m_target), 0);
    EXPECT_EQ(targetPresent(), 1);
}

// A listener may stop the watch from inside its call: the worker cannot wait for itself, so the
// stop says it is under way, and the loop ends once the call returns, calling nobody again.
TEST_F(RegistryKeyWatcherTest, StopFromInsideAListenerEndsTheWatchOnceTheCallReturns)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    std::atomic<QelStatus> stopStatus{1};
    std::atomic<QelStatus> presentAfterStop{1};
    m_listener.changedHook = [&](RegistryKeyReader*) {
        if (stopStatus != 1)
            return;
        stopStatus = m_watcher->stop();
        uint8_t present = 0;
        presentAfterStop = m_watcher->isTargetPresent(&present);
        m_listener.closed = true;
    };
    int threadsBefore = processThreadCount();
    ASSERT_EQ(startOn(m_target), 0);
    setValue(m_target, L"one");
    ASSERT_TRUE(m_listener.waitForText(L"one"));
    ASSERT_TRUE(m_listener.changed.count >= 1);
    EXPECT_EQ(stopStatus, QEL_I_PENDING);
    EXPECT_EQ(presentAfterStop, QEL_E_NOT_INITIALIZED);
    // The owner's stop waits for the ending worker, which tells nobody of later changes.
    setValue(m_target, L"two");
    EXPECT_EQ(m_watcher->stop(), 0);
    EXPECT_EQ(processThreadCount(), threadsBefore);
    EXPECT_EQ(m_listener.callsAfterClose, 0);

    m_listener.closed = false;
    ASSERT_EQ(startOn(m_target), 0);
    setValue(m_target, L"three");
    EXPECT_TRUE(m_listener.waitForText(L"three"));
}

// A listener call that goes on (the owner's code waits for something) does not hold up a stop
// from another thread: the stop says so, and the worker ends once the call returns.
TEST_F(RegistryKeyWatcherTest, StopDuringALongListenerCallDoesNotWaitForIt)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    FirstChangeHold hold(m_listener);
    int threadsBefore = processThreadCount();
    ASSERT_EQ(startOn(m_target), 0);
    setValue(m_target, L"held");
    ASSERT_TRUE(hold.entered.wait());
    EXPECT_EQ(m_watcher->stop(), QEL_I_PENDING);
    m_listener.closed = true;
    uint8_t present = 0;
    EXPECT_EQ(m_watcher->isTargetPresent(&present), QEL_E_NOT_INITIALIZED)
        << "a stopped watch is told without waiting for the listener";
    // Asked again while the call still goes on, the stop gives the same answer.
    EXPECT_EQ(m_watcher->stop(), QEL_I_PENDING);
    setValue(m_target, L"after the stop");
    hold.mayGoOn.raise();
    EXPECT_EQ(m_watcher->stop(), 0);
    EXPECT_EQ(processThreadCount(), threadsBefore);
    EXPECT_EQ(m_listener.callsAfterClose, 0);
    EXPECT_EQ(m_listener.changed.count, 1);
}

TEST_F(RegistryKeyWatcherTest, StopWhenNeverStartedAndStopTwiceReturnZero)
{
    EXPECT_EQ(m_watcher->stop(), 0);
    uint8_t present = 0;
    EXPECT_EQ(m_watcher->isTargetPresent(&present), QEL_E_NOT_INITIALIZED);
    CountedRef<RegistryKeyReader> reader;
    EXPECT_EQ(m_watcher->openReader(reader.put()), QEL_E_NOT_INITIALIZED);

    test::makeKey(HKEY_CURRENT_USER, m_target);
    ASSERT_EQ(startOn(m_target), 0);
    EXPECT_EQ(startOn(m_target), 0) << "a second start changes nothing";
    EXPECT_EQ(m_watcher->stop(), 0);
    EXPECT_EQ(m_watcher->stop(), 0);
    EXPECT_EQ(m_watcher->isTargetPresent(&present), QEL_E_NOT_INITIALIZED);
}

// Windows completes the watch on a deleted key; Wine does not, and the loop learns of the
// deletion through the parent's watch instead. Either way the listeners hear of the loss.
TEST_F(RegistryKeyWatcherTest, DeletingTheWatchedKeyReachesOnKeyLost)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    ASSERT_EQ(startOn(m_target), 0);
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, m_target.c_str()), ERROR_SUCCESS);
    ASSERT_TRUE(m_listener.lost.wait());
    // The parent is watched now, and the key coming back is noticed.
    test::setText(HKEY_CURRENT_USER, m_target, L"V", L"back");
    ASSERT_TRUE(m_listener.reopened.wait());
    EXPECT_EQ(targetPresent(), 1);
}

// The loop also watches the parent of the key it has open, to learn of a deletion that the
// key's own watch does not report; the parent's other changes reach no listener.
TEST_F(RegistryKeyWatcherTest, ChangesBesideTheWatchedKeyReachNoListener)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    ASSERT_EQ(startOn(m_target), 0);
    const std::wstring sibling = m_userPath + L"\\Sibling";
    test::makeKey(HKEY_CURRENT_USER, sibling);
    test::setText(HKEY_CURRENT_USER, m_userPath, L"V", L"parent value");
    test::removeTree(HKEY_CURRENT_USER, sibling);
    // A change of the key itself comes after those, and is the only thing reported.
    setValue(m_target, L"own");
    ASSERT_TRUE(m_listener.waitForText(L"own")) << "last read: " << m_listener.lastText();
    EXPECT_EQ(m_listener.changed.count, 1);
    EXPECT_EQ(m_listener.lost.count, 0);
    EXPECT_EQ(m_listener.reopened.count, 0);
    EXPECT_EQ(targetPresent(), 1);
}

// While the target is missing its nearest ancestor is watched; when that goes too, the loop
// climbs further, and the whole path coming back is noticed.
TEST_F(RegistryKeyWatcherTest, DeletedAncestorIsLeftForItsParentAndThePathComingBackIsNoticed)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    ASSERT_EQ(startOn(m_target + L"\\A\\B"), 0);
    EXPECT_EQ(targetPresent(), 0);
    test::removeTree(HKEY_CURRENT_USER, m_target);
    // A change of the old ancestor's parent reaches the loop only if it now watches there.
    test::setText(HKEY_CURRENT_USER, m_target + L"\\A\\B", L"V", L"back");
    EXPECT_TRUE(m_listener.waitForText(L"back")) << "last read: " << m_listener.lastText();
    EXPECT_EQ(targetPresent(), 1);
    EXPECT_EQ(m_listener.lost.count, 0) << "the target itself was never open before";
}

// The worker's close and reopen waits for a reader the owner holds. Deleting the sub-key
// signals the subtree watch (Wine reports no deletion of the watched key itself), and the
// listener holds the worker while the key goes, so the re-arm fails for certain.
TEST_F(RegistryKeyWatcherTest, ReaderHeldAcrossADeletionOfTheKeyKeepsItsKey)
{
    test::makeKey(HKEY_CURRENT_USER, m_target + L"\\Sub");
    FirstChangeHold hold(m_listener);
    Signal ownerHasReader;
    Signal inLost;
    m_listener.lostHook = [&] {
        inLost.raise();
        ownerHasReader.wait();
    };
    ASSERT_EQ(startOn(m_target, 1), 0);

    setValue(m_target, L"before");
    ASSERT_TRUE(hold.entered.wait());
    // The worker sits in the listener with its watch armed again.
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, (m_target + L"\\Sub").c_str()), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, m_target.c_str()), ERROR_SUCCESS);
    hold.mayGoOn.raise();

    // The re-arm fails and onKeyLost runs; the key object is still open on the target.
    ASSERT_TRUE(inLost.wait());
    CountedRef<RegistryKeyReader> reader;
    ASSERT_EQ(m_watcher->openReader(reader.put()), 0);
    ownerHasReader.raise();
    // The worker now wants to close the key and must wait for this reader.
    EXPECT_EQ(targetPresent(), 1);
    for (int i = 0; i < 50; ++i) {
        uint32_t dword = 0;
        EXPECT_LT(reader->queryDword(&dword, StringView(L"V")), 0);
        EXPECT_FALSE(reader->valueExists(StringView(L"V")));
    }
    EXPECT_EQ(targetPresent(), 1);
    reader.reset();

    // The loop went on with the parent: the key coming back is noticed.
    test::setText(HKEY_CURRENT_USER, m_target, L"V", L"again");
    EXPECT_TRUE(m_listener.waitForText(L"again")) << "last read: " << m_listener.lastText();
    EXPECT_GE(m_listener.reopened.count, 1);
}

// The watch is armed again before the listeners run, so a change made while one of them is
// still busy with the previous one is reported after it.
TEST_F(RegistryKeyWatcherTest, ChangeMadeWhileAListenerRunsIsReportedAfterIt)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    FirstChangeHold hold(m_listener);
    ASSERT_EQ(startOn(m_target), 0);
    setValue(m_target, L"first");
    ASSERT_TRUE(hold.entered.wait());
    // Written while the worker sits in the listener that read "first".
    setValue(m_target, L"second");
    hold.mayGoOn.raise();
    EXPECT_TRUE(m_listener.waitForText(L"second")) << "last read: " << m_listener.lastText();
}

// A factory over the real keys that records the subtree flag of every watch its keys arm, and
// whose keys' watch and readers can be made to fail.
class HookedFactory : public RegistryKeyFactory
{
public:
    std::atomic<QelStatus> watchFailure{0};
    std::atomic<bool> failReaders{false};
    // Raised for every reader refused while failReaders is set.
    Signal readerRefused;
    // Runs on the arming thread after every watch call.
    std::function<void()> afterWatch;
    // Runs on the arming thread just before watch call number beforeWatchCall (counted from 1).
    std::function<void()> beforeWatch;
    std::atomic<int> beforeWatchCall{0};
    // Watch call number failCall (counted from 1) runs out of memory.
    std::atomic<int> failWatchCall{0};
    // Raised after every watch call, armed or failed.
    Signal watched;

    QelStatus createKey(RegistryKey** out) override
    {
        *out = new (std::nothrow) Key(*this);
        return *out != nullptr ? 0 : QEL_E_OUT_OF_MEMORY;
    }
    QelStatus createReader(RegistryKey* key, CriticalSectionLock* lock,
                           RegistryKeyReader** out) override
    {
        if (failReaders) {
            readerRefused.raise();
            return QEL_E_OUT_OF_MEMORY;
        }
        return RegistryKeyFactory::createReader(key, lock, out);
    }

    std::vector<int32_t> subtreeFlags()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_subtreeFlags;
    }

private:
    class Key : public RegistryKey
    {
    public:
        explicit Key(HookedFactory& factory) : m_factory(factory) {}
        QelStatus watch(const ChangeSink& sink, int32_t subtree, uint64_t reserved) override
        {
            if (m_factory.beforeWatch && m_factory.watched.count + 1 == m_factory.beforeWatchCall)
                m_factory.beforeWatch();
            QelStatus failure = m_factory.watchFailure;
            if (m_factory.watched.count + 1 == m_factory.failWatchCall)
                failure = QEL_E_OUT_OF_MEMORY;
            QelStatus status = failure < 0 ? failure : RegistryKey::watch(sink, subtree, reserved);
            {
                std::lock_guard<std::mutex> guard(m_factory.m_mutex);
                m_factory.m_subtreeFlags.push_back(subtree);
            }
            if (m_factory.afterWatch)
                m_factory.afterWatch();
            m_factory.watched.raise();
            return status;
        }

    private:
        HookedFactory& m_factory;
    };

    std::mutex m_mutex;
    std::vector<int32_t> m_subtreeFlags;
};

class HookedWatcherTest : public RegistryKeyWatcherTest
{
protected:
    void SetUp() override
    {
        m_factory = &m_hooked;
        RegistryKeyWatcherTest::SetUp();
    }

    // Waits until the loop has armed (or tried to arm) count watches in all.
    bool waitForWatches(int count, DWORD ms = kEventTimeoutMs)
    {
        while (m_hooked.watched.count < count) {
            if (!m_hooked.watched.wait(ms))
                return m_hooked.watched.count >= count;
        }
        return true;
    }

    HookedFactory m_hooked;
};

// An ancestor is watched for its own changes only: only those can mean the target came, and a
// subtree watch would wake the loop for every change anywhere below it.
TEST_F(HookedWatcherTest, AncestorIsWatchedWithoutItsSubtreeAndTheTargetWithIt)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    ASSERT_EQ(startOn(m_target + L"\\Child", 1), 0);
    EXPECT_EQ(targetPresent(), 0);
    test::setText(HKEY_CURRENT_USER, m_target + L"\\Child", L"V", L"child");
    ASSERT_TRUE(m_listener.waitForText(L"child")) << "last read: " << m_listener.lastText();
    ASSERT_EQ(targetPresent(), 1);

    std::vector<int32_t> flags = m_hooked.subtreeFlags();
    ASSERT_GE(flags.size(), 2u);
    for (size_t i = 0; i + 1 < flags.size(); ++i)
        EXPECT_EQ(flags[i], 0) << "watch " << i << " was on the ancestor";
    EXPECT_EQ(flags.back(), 1) << "the target itself is watched with its subtree";
}

// A change of the ancestor that leaves the target missing is nobody's business: the listeners
// hear of the target only once the loop has it open again.
TEST_F(HookedWatcherTest, AncestorChangesThatLeaveTheTargetMissingAreNotReported)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    ASSERT_EQ(startOn(m_target + L"\\Child"), 0);
    // One watch from start; the loop arms the next one after it has handled each change.
    ASSERT_TRUE(waitForWatches(1));
    const struct
    {
        const char* name;
        std::function<void()> change;
    } rows[] = {
        {"value of the ancestor", [&] { setValue(m_target, L"ancestor"); }},
        {"new sibling of the target",
         [&] { test::makeKey(HKEY_CURRENT_USER, m_target + L"\\Other"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int before = m_hooked.watched.count;
        row.change();
        ASSERT_TRUE(waitForWatches(before + 1));
        EXPECT_EQ(m_listener.reopened.count, 0);
        EXPECT_EQ(m_listener.changed.count, 0);
        EXPECT_EQ(m_listener.lost.count, 0);
        EXPECT_EQ(targetPresent(), 0);
    }

    test::setText(HKEY_CURRENT_USER, m_target + L"\\Child", L"V", L"child");
    EXPECT_TRUE(m_listener.waitForText(L"child")) << "last read: " << m_listener.lastText();
    EXPECT_GE(m_listener.reopened.count, 1);
    EXPECT_EQ(targetPresent(), 1);
}

// A target made after the loop found it missing but before the ancestor's watch was armed
// brings no notification: the loop looks again once the watch is armed.
TEST_F(HookedWatcherTest, TargetMadeJustBeforeTheAncestorIsWatchedIsNotMissed)
{
    struct Row
    {
        const char* name;
        int watchCall;
        const wchar_t* text;
    };
    const Row rows[] = {{"before the watch that start arms", 1, L"made before the first watch"},
                        {"before a watch that the loop arms", 2, L"made before a later watch"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::wstring child = m_target + L"\\Child";
        test::makeKey(HKEY_CURRENT_USER, m_target);
        test::removeTree(HKEY_CURRENT_USER, child);
        m_hooked.beforeWatchCall = m_hooked.watched.count + row.watchCall;
        m_hooked.beforeWatch = [&] { test::setText(HKEY_CURRENT_USER, child, L"V", row.text); };
        ASSERT_EQ(startOn(child), 0);
        // The loop arms its own watch after a change of the ancestor.
        if (row.watchCall > 1)
            setValue(m_target, L"ancestor changed");
        EXPECT_TRUE(m_listener.waitForText(row.text)) << "last read: " << m_listener.lastText();
        EXPECT_EQ(targetPresent(), 1);
        ASSERT_EQ(m_watcher->stop(), 0);
        m_hooked.beforeWatch = nullptr;
    }
}

// start arms the first watch so that a change right after it is reported; when that one cannot
// be armed, the loop's own comes later, and the listeners read the key once it is armed.
TEST_F(HookedWatcherTest, AChangeMadeBeforeTheLoopArmsAWatchThatStartCouldNotIsReported)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    setValue(m_target, L"before start");
    m_hooked.failWatchCall = m_hooked.watched.count + 1;
    m_hooked.beforeWatchCall = m_hooked.watched.count + 2;
    m_hooked.beforeWatch = [&] { setValue(m_target, L"made before the loop's watch"); };
    ASSERT_EQ(startOn(m_target), 0);
    EXPECT_TRUE(m_listener.waitForText(L"made before the loop's watch"))
        << "last read: " << m_listener.lastText();
    EXPECT_EQ(m_listener.lost.count, 0);
    ASSERT_EQ(m_watcher->stop(), 0);
    m_hooked.beforeWatch = nullptr;
}

// A watch that cannot be armed is tried again after a pause that doubles while the failures go
// on; the loop never gives up, and once the key can be watched again its state is reported.
TEST_F(HookedWatcherTest, WatchThatKeepsFailingIsTriedAgainAfterGrowingPausesUntilItWorks)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    std::vector<ULONGLONG> attempts;
    std::mutex attemptsMutex;
    m_hooked.watchFailure = QEL_E_NO_ACCESS;
    m_hooked.afterWatch = [&] {
        std::lock_guard<std::mutex> guard(attemptsMutex);
        attempts.push_back(GetTickCount64());
    };
    test::Watchdog watchdog("a failing watch", 60000);
    ASSERT_EQ(startOn(m_target), 0);
    ASSERT_TRUE(m_listener.lost.wait()) << "each failed watch on the target is a loss";
    // Tries come in bursts (the reopen, then the loop's own pass) after pauses of 1 s and 2 s.
    auto pauses = [&] {
        std::lock_guard<std::mutex> guard(attemptsMutex);
        std::vector<ULONGLONG> found;
        for (size_t i = 1; i < attempts.size(); ++i) {
            if (attempts[i] - attempts[i - 1] >= 500)
                found.push_back(attempts[i] - attempts[i - 1]);
        }
        return found;
    };
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (pauses().size() < 2 && GetTickCount64() < deadline)
        (void)m_hooked.watched.wait(1000);
    std::vector<ULONGLONG> seen = pauses();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_GE(seen[0], 900u);
    EXPECT_GE(seen[1], 1800u) << "the second pause is twice the first";
    EXPECT_EQ(m_listener.stopped.count, 0) << "the loop never ends on its own";
    EXPECT_EQ(targetPresent(), 1) << "the watcher stays started";
    // The key is there all along but cannot be watched: one loss, and no coming back at each
    // try, which would show the key going and coming for nothing.
    EXPECT_EQ(m_listener.lost.count, 1);
    EXPECT_EQ(m_listener.reopened.count, 0);

    setValue(m_target, L"watchable again");
    m_hooked.watchFailure = 0;
    // The next try, at most 4 s away, opens the key again and reports what it holds.
    EXPECT_TRUE(m_listener.waitForText(L"watchable again", 15000));
    setValue(m_target, L"watched again");
    EXPECT_TRUE(m_listener.waitForText(L"watched again"));
    m_hooked.afterWatch = nullptr;
}

TEST_F(HookedWatcherTest, StopWhileTheLoopPausesAfterAFailureIsAPlainStop)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    m_hooked.watchFailure = QEL_E_NO_ACCESS;
    ASSERT_EQ(startOn(m_target), 0);
    ASSERT_TRUE(m_listener.lost.wait());
    EXPECT_EQ(m_watcher->stop(), 0);
    m_listener.closed = true;
    EXPECT_EQ(m_listener.stopped.count, 0);
    EXPECT_EQ(m_listener.callsAfterClose, 0);
}

// Readers that cannot be made (memory ran out) cost the listeners only a late report: after a
// pause the key is opened again and its state told.
TEST_F(HookedWatcherTest, AReportThatCannotBeMadeComesLateButComes)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    ASSERT_EQ(startOn(m_target), 0);
    m_hooked.failReaders = true;
    setValue(m_target, L"not readable yet");
    ASSERT_TRUE(m_hooked.readerRefused.wait());
    m_hooked.failReaders = false;
    EXPECT_TRUE(m_listener.waitForText(L"not readable yet", 15000));
    EXPECT_GE(m_listener.reopened.count, 1);
    setValue(m_target, L"read again");
    EXPECT_TRUE(m_listener.waitForText(L"read again"));
}

// A listener that stops the watch from inside its call, while an owner keeps calling start: the
// starts wait for the ending loop without holding the lock that the listener's own calls need,
// and the last of them starts the watcher again.
TEST_F(HookedWatcherTest, StartRacingALoopStoppedByItsListenerWaitsForItWithoutTheLock)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    std::atomic<QelStatus> stopStatus{0};
    std::atomic<QelStatus> presentStatus{0};
    std::atomic<QelStatus> readerStatus{0};
    std::atomic<QelStatus> restartStatus{0};
    Signal stoppedByListener;
    m_listener.changedHook = [&](RegistryKeyReader*) {
        stopStatus = m_watcher->stop();
        uint8_t present = 0;
        presentStatus = m_watcher->isTargetPresent(&present);
        CountedRef<RegistryKeyReader> reader;
        readerStatus = m_watcher->openReader(reader.put());
        restartStatus = startOn(m_target);
        stoppedByListener.raise();
    };
    test::Watchdog watchdog("start racing a stopped loop", 60000);
    ASSERT_EQ(startOn(m_target), 0);
    for (int round = 1; round <= 100 && !HasFailure(); ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::atomic<bool> starting{true};
        std::atomic<int> failedStarts{0};
        test::JoiningThread owner([&] {
            while (starting) {
                if (startOn(m_target) != 0)
                    ++failedStarts;
            }
        });
        setValue(m_target, L"round " + std::to_wstring(round));
        bool stopped = stoppedByListener.wait();
        starting = false;
        owner.join();
        ASSERT_TRUE(stopped);
        EXPECT_EQ(failedStarts, 0);
        EXPECT_EQ(stopStatus, QEL_I_PENDING);
        EXPECT_EQ(presentStatus, QEL_E_NOT_INITIALIZED);
        EXPECT_EQ(readerStatus, QEL_E_NOT_INITIALIZED);
        EXPECT_EQ(restartStatus, QEL_E_WOULD_DEADLOCK);
        // Started again, by the owner's last call (after the old loop had ended) or by this one.
        ASSERT_EQ(startOn(m_target), 0);
        EXPECT_EQ(targetPresent(), 1);
    }
}

// A key that denies notification access (which reading needs as well) cannot be watched: the
// start fails cleanly, and a key that turns so while watched ends the loop, which tells the
// listeners instead of spinning.
class DeniedNotifyTest : public RegistryKeyWatcherTest
{
protected:
    static constexpr const wchar_t* kDenyNotify = L"D:(D;OICI;0x10;;;WD)(A;OICI;KA;;;WD)";
    static constexpr const wchar_t* kAllowAll = L"D:(A;OICI;KA;;;WD)";

    void TearDown() override
    {
        if (m_watcher != nullptr) {
            EXPECT_EQ(m_watcher->stop(), 0);
        }
        setSecurity(m_target + L"\\Child", kAllowAll);
        setSecurity(m_target, kAllowAll);
        RegistryKeyWatcherTest::TearDown();
    }

    static bool setSecurity(const std::wstring& path, const wchar_t* sddl)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, WRITE_DAC, &key) != ERROR_SUCCESS)
            return false;
        bool done = setSecurity(key, sddl);
        RegCloseKey(key);
        return done;
    }

    static bool setSecurity(HKEY key, const wchar_t* sddl)
    {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                  &descriptor, nullptr))
            return false;
        LONG error = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor);
        LocalFree(descriptor);
        return error == ERROR_SUCCESS;
    }

    Signal m_refused;

    static bool notifyDenied(const std::wstring& path)
    {
        HKEY probe = nullptr;
        LONG error = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_NOTIFY, &probe);
        if (probe != nullptr)
            RegCloseKey(probe);
        return error == ERROR_ACCESS_DENIED;
    }
};

TEST_F(DeniedNotifyTest, StartOnSuchAKeyFailsAndLeavesNothingRunning)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    ASSERT_TRUE(setSecurity(m_target, kDenyNotify));
    if (!notifyDenied(m_target))
        GTEST_SKIP() << "this system does not enforce the key's access list";
    int threadsBefore = processThreadCount();
    ULONG handlesBefore = test::openHandleCount();
    EXPECT_EQ(startOn(m_target), QEL_E_ACCESS_DENIED);
    uint8_t present = 0;
    EXPECT_EQ(m_watcher->isTargetPresent(&present), QEL_E_NOT_INITIALIZED);
    EXPECT_EQ(processThreadCount(), threadsBefore);
    EXPECT_EQ(test::openHandleCount(), handlesBefore);
}

// A key that turns unwatchable while watched costs a loss and pauses, never the watch itself:
// once its access list allows notification again, the loop reports it.
TEST_F(DeniedNotifyTest, KeyThatTurnsUnwatchableIsWatchedAgainOnceItsAccessAllows)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    // The key could not be opened again: it stays missing to the listeners, and is tried later.
    m_logger.setObserver([this](const test::LogRecord& record) {
        if (record.recordNumber == 438)
            m_refused.raise();
    });
    ASSERT_EQ(startOn(m_target + L"\\Child"), 0);
    EXPECT_EQ(targetPresent(), 0);

    // The parent is watched; the target appears with a list that denies notification.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kDenyNotify, SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    HKEY parent = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, m_target.c_str(), 0, KEY_CREATE_SUB_KEY, &parent),
              ERROR_SUCCESS);
    nt::UnicodeString name;
    nt::RtlInitUnicodeString(&name, L"Child");
    nt::ObjectAttributes attributes =
        nt::makeObjectAttributes(&name, nt::kObjCaseInsensitive, parent, descriptor);
    HANDLE child = nullptr;
    nt::NtStatus created = nt::ZwCreateKey(&child, WRITE_DAC, &attributes, 0, nullptr, 0, nullptr);
    LocalFree(descriptor);
    RegCloseKey(parent);
    ASSERT_EQ(created, 0);
    nt::ZwClose(child);
    if (!notifyDenied(m_target + L"\\Child"))
        GTEST_SKIP() << "this system does not enforce the key's access list";

    test::Watchdog watchdog("a key turned unwatchable", 60000);
    ASSERT_TRUE(m_refused.wait()) << "the key was never tried";
    EXPECT_EQ(m_listener.stopped.count, 0) << "the loop never ends on its own";
    ASSERT_TRUE(setSecurity(m_target + L"\\Child", kAllowAll));
    setValue(m_target + L"\\Child", L"allowed again");
    EXPECT_TRUE(m_listener.waitForText(L"allowed again", 15000));
    EXPECT_EQ(targetPresent(), 1);
}

// The parent's watch is a part of the watch: one that cannot be made (here the parent denies
// notification) is a recorded failure, tried again after a pause while the key's own watch goes
// on, and once made it reports the key's deletion (under Wine the only report of it).
TEST_F(DeniedNotifyTest, AParentThatCannotBeWatchedIsTriedAgainAndThenReportsADeletion)
{
    const std::wstring child = m_target + L"\\Child";
    test::makeKey(HKEY_CURRENT_USER, child);
    ASSERT_TRUE(setSecurity(m_target, kDenyNotify));
    if (!notifyDenied(m_target))
        GTEST_SKIP() << "this system does not enforce the key's access list";
    Signal parentRefused;
    m_logger.setObserver([&](const test::LogRecord& record) {
        if (record.recordNumber == 460)
            parentRefused.raise();
    });
    ASSERT_EQ(startOn(child), 0);
    ASSERT_TRUE(parentRefused.wait()) << "the parent's failure was not recorded";
    setValue(child, L"watched all the same");
    EXPECT_TRUE(m_listener.waitForText(L"watched all the same"));

    ASSERT_TRUE(setSecurity(m_target, kAllowAll));
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, child.c_str()), ERROR_SUCCESS);
    EXPECT_TRUE(m_listener.lost.wait(15000)) << "the deletion was never reported";
    m_logger.setObserver(nullptr);
}

// Start and stop many times while another thread keeps changing the key: nothing may leak or
// hang, and no listener call may follow a returned stop.
constexpr ULONG kOneTimeHandleSlack = 2;

void runCycles(RegistryKeyWatcher* watcher, RecordingListener& listener, const std::wstring& path,
               int cycles, DWORD watchdogMs)
{
    std::atomic<bool> done{false};
    test::Watchdog watchdog("start/stop cycles", watchdogMs);
    test::JoiningThread changer([&] {
        for (int i = 0; !done; ++i)
            test::setText(HKEY_CURRENT_USER, path, L"V", std::to_wstring(i));
    });

    listener.changed.event.reset();
    // Failures end the loop rather than return, so the changer thread is always joined.
    for (int i = 0; i < cycles && !testing::Test::HasFailure(); ++i) {
        listener.closed = false;
        EXPECT_EQ(watcher->start(kHkeyCurrentUser, StringView(path.c_str()), &kDefaultView, 0), 0);
        // Most cycles stop before the worker sees a change; the first one waits for one, which
        // the changer's writes must bring.
        if (i == 0) {
            EXPECT_TRUE(listener.changed.wait()) << "the watch never fired";
        }
        if (i % 7 == 0) {
            CountedRef<RegistryKeyReader> reader;
            EXPECT_EQ(watcher->openReader(reader.put()), 0);
        }
        EXPECT_EQ(watcher->stop(), 0);
        listener.closed = true;
    }
    done = true;
    changer.join();
}

TEST_F(RegistryKeyWatcherTest, ThousandsOfStartStopCyclesLeakNothing)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    // A short warm-up with the same threads, so lazily made process-wide objects (the thread
    // library's record of this thread among them) are counted in the baseline.
    runCycles(m_watcher, m_listener, m_target, 3, 300000);
    ULONG handlesBefore = test::openHandleCount();
    int threadsBefore = processThreadCount();

    runCycles(m_watcher, m_listener, m_target, 2000, 300000);

    EXPECT_EQ(m_listener.callsAfterClose, 0);
    // A leak per cycle would show as thousands. A lock of the thread library or of the system
    // that is contended for the first time during the run makes its event then, once.
    EXPECT_LE(test::openHandleCount(), handlesBefore + kOneTimeHandleSlack);
    EXPECT_EQ(processThreadCount(), threadsBefore);
    EXPECT_GT(m_listener.changed.count + m_listener.reopened.count, 0) << "the watch never fired";
}

// Minutes of the same with more listeners; run on demand with --gtest_also_run_disabled_tests.
TEST_F(RegistryKeyWatcherTest, DISABLED_StressStartStopForMinutes)
{
    test::makeKey(HKEY_CURRENT_USER, m_target);
    RecordingListener second;
    CountedRef<ListenerRegistration> secondRegistration;
    ASSERT_EQ(m_watcher->addListener(&second, secondRegistration.put()), 0);
    // The same warm-up as above: the locks that two threads meet on make their events once.
    runCycles(m_watcher, m_listener, m_target, 3, 300000);
    ULONG handlesBefore = test::openHandleCount();
    DWORD startTick = GetTickCount();
    while (GetTickCount() - startTick < 180000)
        runCycles(m_watcher, m_listener, m_target, 5000, 600000);
    EXPECT_EQ(m_listener.callsAfterClose + second.callsAfterClose, 0);
    EXPECT_LE(test::openHandleCount(), handlesBefore + kOneTimeHandleSlack);
}

} // namespace
} // namespace qel
