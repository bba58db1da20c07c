// Run by the configure step under Wine: can this compiler's code turn a hardware fault into a
// throw that unwinds as a C++ exception does? Faults are translated as worker threads do it: a
// vectored handler makes the faulting instruction look like a call of a frame with unwind
// information, which throws. That works only when the compiler lets every trapping instruction
// throw (GCC's -fnon-call-exceptions); a compiler that ignores the option leaves the faulting
// frame without a cleanup, so its destructors are skipped, or has no handler there at all, so
// the throw ends in std::terminate. Exit status 0 and "translated" only when both cases unwind
// as they should; "untranslated" says what went wrong.

#include <windows.h>

#include <cstdio>

extern "C" void checkFaultEntry();
extern "C" [[noreturn]] void checkRaiseFault();

asm(R"(
    .text
    .p2align 4
    .globl checkFaultEntry
checkFaultEntry:
    pushq %rdx
    .def checkFaultTrampoline; .scl 3; .type 32; .endef
    .seh_proc checkFaultTrampoline
checkFaultTrampoline:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    .seh_endprologue
    andq $-16, %rsp
    subq $32, %rsp
    call checkRaiseFault
    int3
    .seh_endproc
)");

namespace {

struct TranslatedFault
{
};

volatile int* volatile g_badPointer = reinterpret_cast<int*>(0x10);
volatile int g_destructorsRun = 0;

LONG NTAPI redirectFault(EXCEPTION_POINTERS* info)
{
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    // The return address points after the fault, inside the faulting instruction's region.
    info->ContextRecord->Rdx = info->ContextRecord->Rip + 1;
    info->ContextRecord->Rip = reinterpret_cast<DWORD64>(&checkFaultEntry);
    return EXCEPTION_CONTINUE_EXECUTION;
}

struct Counted
{
    ~Counted() { g_destructorsRun = g_destructorsRun + 1; }
};

__attribute__((noinline)) void faultWithLiveObject()
{
    Counted counted;
    *g_badPointer = 1;
}

// Called through a pointer, so that the caller's handler cannot be dropped for a callee the
// compiler believes never throws.
void (*volatile g_faultingCallee)() = faultWithLiveObject;

} // namespace

extern "C" void checkRaiseFault()
{
    throw TranslatedFault{};
}

int main()
{
    if (AddVectoredExceptionHandler(1, redirectFault) == nullptr) {
        std::printf("no vectored exception handler could be installed\n");
        return 4;
    }
    try {
        g_faultingCallee();
    } catch (const TranslatedFault&) {
    }
    if (g_destructorsRun != 1) {
        std::printf("untranslated: a fault in a callee was caught, but the destructor of the "
                    "callee's live object ran %d times, not once\n",
                    g_destructorsRun);
        return 1;
    }
    std::fflush(stdout);
    // A fault in the frame of the handler itself: the throw must find that handler.
    bool caught = false;
    try {
        *g_badPointer = 2;
    } catch (const TranslatedFault&) {
        caught = true;
    }
    if (!caught)
        return 2;
    std::printf("translated: destructors ran\n");
    return 0;
}
