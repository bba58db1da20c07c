#include "base/native/worker_thread.h"

#include "base/native/hw_exception.h"
#include "base/native/kernel_handle.h"
#include "base/native/native_runtime.h"
#include "base/native/spin_lock.h"
#include "nt/nt_loader.h"
#include "nt/nt_rtl.h"
#include "nt/nt_sync.h"
#include "nt/nt_system.h"
#include "nt/nt_teb.h"
#include "nt/nt_thread.h"

#include <atomic>
#include <utility>

extern "C" IMAGE_DOS_HEADER __ImageBase;

extern "C" {
// Entered with rcx = fault state and rdx = the address after the faulting instruction; see below.
void qelFaultEntry();
uint32_t qelCallGuarded(uint32_t (*fn)(void*), void* argument);
[[noreturn]] void qelRaiseTranslatedFault(qel::ThreadFaultState* state);
EXCEPTION_DISPOSITION qelGuardHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                      void* dispatcher);
}

// GCC has no structured-exception translator, so a fault is turned into a throw by making the
// faulting instruction look like a call: the vectored handler points the thread at
// qelFaultEntry, which pushes the fake return address (after the fault, so the unwinder finds
// the fault's own try region) and falls into qelFaultTrampoline, a frame with real unwind
// information that calls the throwing function. The push happens after the context is
// restored, so nothing near the dispatcher's records on the stack is overwritten.
//
// qelCallGuarded runs fn(argument) under a frame handler that passes anything escaping it to
// threadFaultFilter; the nop keeps the return address out of the epilogue so that the handler
// is still consulted for that frame.
asm(R"(
    .text
    .p2align 4
    .globl qelFaultEntry
qelFaultEntry:
    pushq %rdx
    .globl qelFaultTrampoline
    .def qelFaultTrampoline; .scl 2; .type 32; .endef
    .seh_proc qelFaultTrampoline
qelFaultTrampoline:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    .seh_endprologue
    andq $-16, %rsp
    subq $32, %rsp
    call qelRaiseTranslatedFault
    int3
    .seh_endproc

    .p2align 4
    .globl qelCallGuarded
    .def qelCallGuarded; .scl 2; .type 32; .endef
    .seh_proc qelCallGuarded
qelCallGuarded:
    .seh_handler qelGuardHandler, @except
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq %rcx, %rax
    movq %rdx, %rcx
    call *%rax
    nop
    addq $40, %rsp
    ret
    .seh_endproc
    .text
)");

namespace qel {
namespace {

constexpr uint32_t kMaxTranslatingThreads = 32;
constexpr SIZE_T kMaximumStack = 0x100000;
constexpr SIZE_T kCommittedStack = 0x1000;
constexpr nt::NtStatus kProcessFaultExit = static_cast<nt::NtStatus>(0xFFFFFFFF);

// Translating threads by id. The handler reads the table without the lock: a slot's state is
// published before its id and its id cleared before the state.
struct TranslatingThread
{
    std::atomic<uint32_t> threadId;
    std::atomic<ThreadFaultState*> state;
};

SpinLock g_translationLock;
TranslatingThread g_translating[kMaxTranslatingThreads] = {};
uint32_t g_translatingCount = 0;
PVOID g_vectoredHandler = nullptr;

bool insideModule(uintptr_t address)
{
    uintptr_t base = reinterpret_cast<uintptr_t>(&__ImageBase);
    auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + __ImageBase.e_lfanew);
    return address - base < headers->OptionalHeader.SizeOfImage;
}

ThreadFaultState* translatingState(uint32_t threadId)
{
    for (TranslatingThread& slot : g_translating) {
        if (slot.threadId.load(std::memory_order_acquire) == threadId)
            return slot.state.load(std::memory_order_acquire);
    }
    return nullptr;
}

LONG NTAPI translateFault(EXCEPTION_POINTERS* info)
{
    EXCEPTION_RECORD* record = info->ExceptionRecord;
    CONTEXT* context = info->ContextRecord;
    DWORD code = record->ExceptionCode;
    // A stack overflow leaves no room for the trampoline's frame: it goes on to the filter.
    if (code == nt::kExceptionStackOverflow ||
        (record->ExceptionFlags & nt::kExceptionNoncontinuable))
        return EXCEPTION_CONTINUE_SEARCH;
    if (!insideModule(context->Rip))
        return EXCEPTION_CONTINUE_SEARCH;
    uint32_t threadId =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(nt::currentClientId().UniqueThread));
    ThreadFaultState* state = translatingState(threadId);
    if (state == nullptr || state->busy != 0)
        return EXCEPTION_CONTINUE_SEARCH;
    bool translate =
        (state->flags & TranslateAllFaults) != 0 ||
        ((state->flags & TranslateInPageErrors) != 0 && code == nt::kExceptionInPageError);
    if (!translate)
        return EXCEPTION_CONTINUE_SEARCH;

    state->busy = 1;
    state->record = *record;
    state->record.ExceptionRecord = nullptr;
    state->context = *context;
    state->pointers.ExceptionRecord = &state->record;
    state->pointers.ContextRecord = &state->context;
    context->Rcx = reinterpret_cast<DWORD64>(state);
    context->Rdx = context->Rip + 1;
    context->Rip = reinterpret_cast<DWORD64>(&qelFaultEntry);
    return EXCEPTION_CONTINUE_EXECUTION;
}

QelStatus registerTranslatingThread(uint32_t threadId, ThreadFaultState* state)
{
    SpinLockGuard guard(g_translationLock);
    TranslatingThread* free = nullptr;
    for (TranslatingThread& slot : g_translating) {
        if (slot.threadId == 0) {
            free = &slot;
            break;
        }
    }
    if (free == nullptr)
        return QEL_E_TOO_MANY;
    if (g_translatingCount == 0) {
        g_vectoredHandler = nt::RtlAddVectoredExceptionHandler(1, &translateFault);
        if (g_vectoredHandler == nullptr)
            return QEL_E_OUT_OF_MEMORY;
    }
    ++g_translatingCount;
    free->state.store(state, std::memory_order_release);
    free->threadId.store(threadId, std::memory_order_release);
    return 0;
}

void unregisterTranslatingThread(ThreadFaultState* state)
{
    SpinLockGuard guard(g_translationLock);
    for (TranslatingThread& slot : g_translating) {
        if (slot.threadId != 0 && slot.state == state) {
            slot.threadId.store(0u, std::memory_order_release);
            slot.state.store(nullptr, std::memory_order_release);
            if (--g_translatingCount == 0) {
                (void)nt::RtlRemoveVectoredExceptionHandler(g_vectoredHandler);
                g_vectoredHandler = nullptr;
            }
        }
    }
}

struct CsrCreateThreadMessage
{
    nt::CsrApiMessageHeader header;
    HANDLE thread;
    uint64_t processId;
    uint64_t threadId;
};
static_assert(sizeof(CsrCreateThreadMessage) == 64 + 24);

void registerWithSubsystem(HANDLE thread, const nt::ClientId& client)
{
    if (!kernel32Present() || osVersion().isWindows8OrLater())
        return;
    CsrCreateThreadMessage message = {};
    message.thread = thread;
    message.processId = reinterpret_cast<uintptr_t>(client.UniqueProcess);
    message.threadId = reinterpret_cast<uintptr_t>(client.UniqueThread);
    (void)nt::CsrClientCallServer(&message, nullptr, nt::kCsrCreateThreadApi,
                                  sizeof(message) - sizeof(message.header));
}

// The DLL this code is linked into, or null when it is part of the program itself.
HMODULE containingDll()
{
    auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS64*>(
        reinterpret_cast<const BYTE*>(&__ImageBase) + __ImageBase.e_lfanew);
    if ((headers->FileHeader.Characteristics & IMAGE_FILE_DLL) == 0)
        return nullptr;
    return reinterpret_cast<HMODULE>(&__ImageBase);
}

} // namespace

bool currentThreadHoldsLoaderLock()
{
    BYTE* peb = nt::currentPeb();
    if (peb == nullptr)
        return false;
    auto* lock = *reinterpret_cast<RTL_CRITICAL_SECTION**>(peb + nt::kPebLoaderLockOffset);
    return lock != nullptr && nt::RtlIsCriticalSectionLockedByThread(lock) != 0;
}

LONG threadFaultFilter(EXCEPTION_POINTERS* pointers)
{
    (void)kernel32Present();
    const Kernel32Table& kernel32 = kernel32Table();
    uintptr_t module = kernel32.module.load(std::memory_order_acquire);
    FARPROC filter = kernel32.UnhandledExceptionFilter.load(std::memory_order_acquire);
    if (module != 0 && module != kKernel32Absent && filter != nullptr) {
        using Filter = LONG(WINAPI*)(EXCEPTION_POINTERS*);
        return reinterpret_cast<Filter>(filter)(pointers);
    }
    BYTE* peb = nt::currentPeb();
    if (peb != nullptr && peb[nt::kPebBeingDebuggedOffset] != 0)
        return EXCEPTION_CONTINUE_SEARCH;
    return EXCEPTION_EXECUTE_HANDLER;
}

WorkerThread::WorkerThread() : m_stopEvent(&m_ownStopEvent) {}

WorkerThread::~WorkerThread()
{
    unregisterTranslatingThread(&m_fault);
    (void)m_ownStopEvent.close();
    (void)close();
}

QelStatus WorkerThread::start(const uint32_t* options)
{
    if (kind() != HandleKind::None && wait(0) == QEL_W_TIMEOUT)
        return QEL_E_BUSY;
    m_flags = options != nullptr ? *options : 0;

    if (m_stopEvent == &m_ownStopEvent) {
        QelStatus status =
            m_ownStopEvent.isOwned() ? m_ownStopEvent.reset() : m_ownStopEvent.create(true, false);
        if (status < 0)
            return status;
    }

    // Taken before the thread exists and given back by the thread's own exit; a thread that
    // never ran gives it back here.
    m_heldModule = nullptr;
    if ((m_flags & ExitByTerminate) == 0) {
        HMODULE dll = containingDll();
        if (dll != nullptr) {
            nt::NtStatus added = nt::LdrAddRefDll(0, dll);
            if (added < 0)
                return statusFromNtStatus(added);
            m_heldModule = dll;
        }
    }

    // Until the object owns it, a thread that cannot be set up is ended and its handle closed.
    KernelHandle thread;
    nt::ClientId client = {};
    nt::NtStatus created = nt::RtlCreateUserThread(
        nt::currentProcess(), nullptr, TRUE, 0, kMaximumStack, kCommittedStack,
        &WorkerThread::threadEntry, this, thread.out(), &client);
    if (created < 0) {
        giveBackModule();
        return statusFromNtStatus(created);
    }

    uint32_t newThreadId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(client.UniqueThread));
    unregisterTranslatingThread(&m_fault);
    if ((m_flags & (TranslateAllFaults | TranslateInPageErrors)) != 0) {
        m_fault.flags = m_flags;
        m_fault.busy = 0;
        QelStatus status = registerTranslatingThread(newThreadId, &m_fault);
        if (status < 0) {
            (void)nt::ZwTerminateThread(thread.get(), 0);
            giveBackModule();
            return status;
        }
    }

    QelStatus attached = attach(std::move(thread));
    if (attached < 0) {
        // The old handle could not be closed; keep it rather than lose the new thread's.
        unregisterTranslatingThread(&m_fault);
        (void)nt::ZwTerminateThread(thread.get(), 0);
        giveBackModule();
        return attached;
    }
    HANDLE owned = get();
    m_threadId.store(newThreadId, std::memory_order_release);

    registerWithSubsystem(owned, client);

    if ((m_flags & StartSuspended) != 0)
        return 0;
    nt::NtStatus resumed = nt::ZwResumeThread(owned, nullptr);
    if (resumed >= 0)
        return 0;
    unregisterTranslatingThread(&m_fault);
    (void)nt::ZwTerminateThread(owned, 0);
    (void)close();
    giveBackModule();
    return statusFromNtStatus(resumed);
}

// Only for a thread that never ran: a running thread gives its reference back itself.
void WorkerThread::giveBackModule()
{
    if (m_heldModule != nullptr) {
        (void)nt::LdrUnloadDll(m_heldModule);
        m_heldModule = nullptr;
    }
}

QelStatus WorkerThread::requestStop()
{
    if (kind() == HandleKind::None)
        return 0;
    return statusFromNtStatus(nt::ZwSetEvent(m_stopEvent->nativeValue(), nullptr));
}

bool WorkerThread::isCurrentThread() const
{
    return kind() != HandleKind::None &&
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(nt::currentClientId().UniqueThread)) ==
               threadId();
}

QelStatus WorkerThread::stopAndJoin()
{
    if (kind() == HandleKind::None)
        return 0;
    nt::NtStatus status = nt::ZwSetEvent(m_stopEvent->nativeValue(), nullptr);
    if (status < 0)
        return statusFromNtStatus(status);
    if (kind() == HandleKind::None)
        return 0;
    return wait(kInfinite);
}

uint32_t WorkerThread::callRun(void* object)
{
    auto* self = static_cast<WorkerThread*>(object);
    uint32_t exitCode = self->run();
    unregisterTranslatingThread(&self->m_fault);
    // The object may be gone once onExit returns.
    self->onExit();
    return exitCode;
}

LONG NTAPI WorkerThread::threadEntry(PVOID object)
{
    auto* self = static_cast<WorkerThread*>(object);
    const uint32_t flags = self->m_flags;
    HMODULE heldModule = self->m_heldModule;
    uint32_t exitCode = qelCallGuarded(&WorkerThread::callRun, self);
    if ((flags & ExitByTerminate) != 0)
        (void)nt::ZwTerminateThread(nt::currentThread(), static_cast<nt::NtStatus>(exitCode));
    // Giving the reference back may unload this code: kernel32 does it and ends the thread
    // without returning here.
    if (heldModule != nullptr)
        FreeLibraryAndExitThread(heldModule, exitCode);
    nt::RtlExitUserThread(static_cast<nt::NtStatus>(exitCode));
}

} // namespace qel

extern "C" void qelRaiseTranslatedFault(qel::ThreadFaultState* state)
{
    uint32_t code = state->record.ExceptionCode;
    state->busy = 0;
    if ((state->flags & qel::TranslateAllFaults) != 0)
        qel::translateAllFaults(code, &state->pointers);
    qel::translateInPageError(code, &state->pointers);
    // The handler only sends faults that one of the translators throws for.
    for (;;)
        (void)qel::nt::ZwTerminateProcess(qel::nt::currentProcess(), qel::kProcessFaultExit);
}

extern "C" EXCEPTION_DISPOSITION qelGuardHandler(EXCEPTION_RECORD* record, void*, CONTEXT* context,
                                                 void*)
{
    if ((record->ExceptionFlags & (qel::nt::kExceptionUnwinding | qel::nt::kExceptionExitUnwind)) !=
        0)
        return ExceptionContinueSearch;
    EXCEPTION_POINTERS pointers = {record, context};
    LONG verdict = qel::threadFaultFilter(&pointers);
    if (verdict == EXCEPTION_CONTINUE_EXECUTION)
        return ExceptionContinueExecution;
    if (verdict == EXCEPTION_CONTINUE_SEARCH)
        return ExceptionContinueSearch;
    for (;;)
        (void)qel::nt::ZwTerminateProcess(qel::nt::currentProcess(), qel::kProcessFaultExit);
}
