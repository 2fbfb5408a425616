// Processor faults of guest and host code: the handler chain (rewritten breakpoints, the GPU
// half's page tracking, armed recovery points, the fatal report) and the recovery point itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// A recovery point: callee-saved registers, stack pointer and return address, xmm6 to xmm15,
// MXCSR and the x87 control word (256 bytes).
//   words 0-7: rbx, rbp, rdi, rsi, r12, r13, r14, r15; word 8: stack pointer after return;
//   word 9: return address; bytes 80-239: xmm6-xmm15; 240: MXCSR; 244: x87 control word.
using ps4_jmp_buf = uint64_t[32];

extern "C" {
// Stores the state and returns 0; returns again with the longjmp value (never 0) later.
int ps4_setjmp(ps4_jmp_buf buffer) __attribute__((returns_twice));
// Resumes at the matching ps4_setjmp, which then returns value (0 becomes 1).
[[noreturn]] void ps4_longjmp(ps4_jmp_buf buffer, int value);
}

// The calling thread's armed recovery point, or null. Host code that may touch faulting guest
// memory arms it after ps4_setjmp returned 0 and clears it when done; a fault that nothing else
// claims disarms it and resumes there with 1.
extern thread_local uint64_t* runtime_fault_recover;

// Runs `body` with a recovery point armed on this thread and the caller's point restored after:
// true when it ran to the end, false when a fault ended it (what it built is then dropped
// without its destructors having run). `on_fault` runs after such a fault, before returning.
template <typename Body, typename OnFault>
bool RunWithFaultRecovery(Body&& body, OnFault&& on_fault) {
    uint64_t* const previous = runtime_fault_recover;
    ps4_jmp_buf recovery;
    if (ps4_setjmp(recovery) != 0) {
        runtime_fault_recover = previous;
        on_fault();
        return false;
    }
    runtime_fault_recover = recovery;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    body();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    runtime_fault_recover = previous;
    return true;
}

template <typename Body>
bool RunWithFaultRecovery(Body&& body) {
    return RunWithFaultRecovery(static_cast<Body&&>(body), [] {});
}

enum class FaultAccess : uint8_t { Read, Write, Execute };

// The record every fault handler of both halves sees, whatever the host's own fault record is.
struct FaultRecord {
    enum class Kind : uint8_t {
        AccessViolation,  // a page fault on a data or instruction address
        Breakpoint,       // int3
        Misalignment,
        IllegalInstruction,
        IntegerDivideByZero,
        IntegerOverflow,
        PrivilegedInstruction,
        Other,
    };
    Kind kind;
    FaultAccess access;      // for access violations
    uint64_t address;        // faulting data address (access violations)
    uint32_t code;           // the platform exception code the kind stands for
    void* host_context;      // the host's thread context (ucontext_t on Linux)

    // Address of the faulting instruction (for a breakpoint: the int3 itself).
    uint64_t InstructionAddress() const;
    uint64_t& Rip() const;
    uint64_t& Rsp() const;
    uint64_t& Rbp() const;
    // General registers by the host context's sequence: rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi,
    // r8 to r15 (index 0 to 15).
    uint64_t& Reg(int index) const;
    uint64_t& Flags() const;
};

// The ISA rewrite plugs in here when a rewrite table is loaded.
struct FaultIsaHooks {
    // A breakpoint at `address`: the register block is the flags word followed by the sixteen
    // general registers (rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8-r15). Returns true and sets
    // *resume_rip when the site is a rewritten one that was emulated.
    bool (*emulate_trap)(uint64_t address, uint64_t* registers, uint64_t* resume_rip);
    // Describes an address inside the rewrite's stub area; false when it is not one.
    bool (*describe)(uint64_t address, char* text, size_t size);
    // The rewrite's report, written to standard error on a fatal fault.
    void (*report)();
    // When the calling thread is emulating a rewritten site: true with the guest's register
    // block there (flags, then the sixteen general registers), the site's address and the name
    // of its instruction.
    bool (*emulating)(uint64_t* registers, uint64_t* site_address, const char** instruction);
};

// The GPU half, once initialised: ps4gpu_handle_fault and ps4gpu_dump_guest_writes, called with
// the FaultRecord as their context.
using GpuFaultHandler = int (*)(void* context, void* address);
using GpuWriteDump = void (*)(void* context);

// Installs the handlers for the process (first in the chain) and the calling thread's
// alternate signal stack. Called once by main before the boot file is read.
extern "C" void runtime_fault_install(void);
// Gives the calling thread an alternate signal stack for fault handling; every thread that can
// fault calls it once (threads the runtime creates do so at their start).
void runtime_fault_thread_init();
// The guest image window that fatal faults are checked against (0, 0 before loading).
void runtime_fault_set_image(uint64_t image, uint64_t size);
void runtime_fault_set_isa_hooks(const FaultIsaHooks* hooks);
void runtime_fault_set_gpu(GpuFaultHandler handle_fault, GpuWriteDump dump_writes);

// Writes a readable location of a host address into text (at most 323 characters).
void describe_address(char* text, size_t size, uint64_t address);
// Whether code at `address` belongs to a shared library (a Vulkan driver, the window system's
// client library, the C library) rather than to the runtime itself or to guest code. Takes no lock
// and allocates nothing, so that a fault handler may ask it whatever the faulting thread held.
bool runtime_fault_in_library(uint64_t address);
// The fatal report for a fault; ends the process with exit code 3.
[[noreturn]] void fatal_exception(const FaultRecord& record);
