#include "fault/fault.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compat/compat.h"
#include "fault/fault_host.h"

// The runtime's claim on the end of the run (runtime/exit.h), where the runtime is linked in.
extern "C" void runtime_end_begin(int code) __attribute__((weak));

thread_local uint64_t* runtime_fault_recover = nullptr;

namespace {

constexpr uint64_t kImageWindow = 0x20000000;
constexpr int kMaxBacktrace = 24;

std::atomic<uint64_t> image_base{0};
std::atomic<uint64_t> image_size{0};
std::atomic<const FaultIsaHooks*> isa_hooks{nullptr};
std::atomic<GpuFaultHandler> gpu_handle_fault{nullptr};
std::atomic<GpuWriteDump> gpu_dump_writes{nullptr};
std::atomic<bool> fatal_reported{false};

bool InImageWindow(uint64_t address) {
    const uint64_t base = image_base.load(std::memory_order_relaxed);
    return base != 0 && address >= base && address - base < kImageWindow;
}

// Faults that are ours to judge: in the guest image, in the runtime itself, or in no module
// (guest code outside the image, stubs, trap pages). A fault in any other module is passed on.
bool IsFatalLocation(uint64_t rip) {
    if (InImageWindow(rip)) return true;
    fault_host::ModuleInfo module{};
    if (!fault_host::FindModule(rip, &module)) return true;
    return module.is_runtime;
}

const char* AccessName(FaultAccess access) {
    switch (access) {
    case FaultAccess::Write: return "write";
    case FaultAccess::Execute: return "execute";
    default: return "read";
    }
}

}  // namespace

void runtime_fault_set_image(uint64_t image, uint64_t size) {
    image_size.store(size, std::memory_order_relaxed);
    image_base.store(image, std::memory_order_release);
}

void runtime_fault_set_isa_hooks(const FaultIsaHooks* hooks) {
    isa_hooks.store(hooks, std::memory_order_release);
}

void runtime_fault_set_gpu(GpuFaultHandler handle_fault, GpuWriteDump dump_writes) {
    gpu_dump_writes.store(dump_writes, std::memory_order_relaxed);
    gpu_handle_fault.store(handle_fault, std::memory_order_release);
}

void describe_address(char* text, size_t size, uint64_t address) {
    const uint64_t base = image_base.load(std::memory_order_acquire);
    const FaultIsaHooks* hooks = isa_hooks.load(std::memory_order_acquire);
    if (hooks != nullptr && hooks->describe != nullptr && hooks->describe(address, text, size)) return;
    if (InImageWindow(address)) {
        snprintf(text, size, "guest offset 0x%llx", static_cast<unsigned long long>(address - base));
        return;
    }
    fault_host::ModuleInfo module{};
    if (fault_host::FindModule(address, &module) && module.path != nullptr) {
        const char* name = strrchr(module.path, '/');
        name = name ? name + 1 : module.path;
        snprintf(text, size, "%s+0x%llx", name, static_cast<unsigned long long>(address - module.base));
        return;
    }
    snprintf(text, size, "%p", reinterpret_cast<void*>(address));
}

bool runtime_fault_in_library(uint64_t address) {
    return !InImageWindow(address) && fault_host::InLibrary(address);
}

bool runtime_fault_dispatch(FaultRecord& record) {
    using Kind = FaultRecord::Kind;
    switch (record.kind) {
    case Kind::Breakpoint: {
        const FaultIsaHooks* hooks = isa_hooks.load(std::memory_order_acquire);
        if (hooks != nullptr && hooks->emulate_trap != nullptr) {
            uint64_t block[17];
            block[0] = record.Flags();
            for (int i = 0; i < 16; ++i) block[1 + i] = record.Reg(i);
            uint64_t resume = 0;
            if (hooks->emulate_trap(record.InstructionAddress(), block, &resume)) {
                record.Flags() = block[0];
                for (int i = 0; i < 16; ++i) record.Reg(i) = block[1 + i];
                record.Rip() = resume;
                return true;
            }
        }
        // Not a rewritten site: nothing else handles breakpoints, so it is fatal.
        fatal_exception(record);
    }
    case Kind::AccessViolation: {
        if (GpuFaultHandler gpu = gpu_handle_fault.load(std::memory_order_acquire)) {
            if (gpu(&record, reinterpret_cast<void*>(record.address)) != 0) return true;
        }
        if (uint64_t* recover = runtime_fault_recover) {
            runtime_fault_recover = nullptr;
            fault_host::ResumeIn(record, ps4_longjmp, recover, 1);
            return true;
        }
        break;
    }
    case Kind::Misalignment:
    case Kind::IllegalInstruction:
    case Kind::IntegerDivideByZero:
    case Kind::PrivilegedInstruction:
        break;
    default:
        // Not one of ours to judge: only an otherwise unhandled fault becomes the fatal report.
        return false;
    }
    if (IsFatalLocation(record.InstructionAddress())) fatal_exception(record);
    return false;
}

void fatal_exception(const FaultRecord& record) {
    // A fault met while another end of the run is under way (a display that closed, the guest's
    // exit) is often that end's consequence on another thread (a driver using the broken
    // connection): that end is kept, whole, and ends within its time limit even when it waits for
    // this thread. Our own end is held to that limit too (a report that waits for a lock another
    // stopped thread holds).
    if (runtime_end_begin != nullptr) runtime_end_begin(3);
    if (fatal_reported.exchange(true)) fault_host::SleepForever();

    // A fault inside the emulation of a rewritten instruction is the guest's, at its site: the
    // report shows the guest's registers there, not the emulation's.
    const FaultIsaHooks* hooks = isa_hooks.load(std::memory_order_acquire);
    const char* emulated = nullptr;
    uint64_t site_address = 0;
    uint64_t block[17];
    if (hooks != nullptr && hooks->emulating != nullptr && hooks->emulating(block, &site_address, &emulated)) {
        record.Flags() = block[0];
        for (int i = 0; i < 16; ++i) record.Reg(i) = block[1 + i];
        record.Rip() = site_address;
    }

    char where[324];
    describe_address(where, sizeof(where), record.InstructionAddress());
    if (emulated != nullptr) {
        const size_t used = strlen(where);
        snprintf(where + used, sizeof(where) - used, " while emulating %s", emulated);
    }
    const unsigned long tid = fault_host::ThreadId();
    if (record.kind == FaultRecord::Kind::AccessViolation) {
        fprintf(stderr, "Fault: %s access to %p at %s (thread %lu)\n", AccessName(record.access),
                reinterpret_cast<void*>(record.address), where, tid);
    } else {
        fprintf(stderr, "Fault: exception 0x%08lx at %s (thread %lu)\n", static_cast<unsigned long>(record.code),
                where, tid);
    }
    fprintf(stderr,
            "  rax=%016llx rbx=%016llx rcx=%016llx rdx=%016llx\n"
            "  rsi=%016llx rdi=%016llx rbp=%016llx rsp=%016llx\n",
            static_cast<unsigned long long>(record.Reg(0)), static_cast<unsigned long long>(record.Reg(3)),
            static_cast<unsigned long long>(record.Reg(1)), static_cast<unsigned long long>(record.Reg(2)),
            static_cast<unsigned long long>(record.Reg(6)), static_cast<unsigned long long>(record.Reg(7)),
            static_cast<unsigned long long>(record.Reg(5)), static_cast<unsigned long long>(record.Reg(4)));

    if (GpuWriteDump dump = gpu_dump_writes.load(std::memory_order_acquire);
        dump != nullptr && gpu_handle_fault.load(std::memory_order_acquire) != nullptr) {
        dump(const_cast<FaultRecord*>(&record));
    }

    // Frame-pointer back-trace, read without faulting.
    uint64_t frame = record.Rbp();
    for (int n = 0; n < kMaxBacktrace && frame != 0; ++n) {
        uint64_t pair[2];
        if (!fault_host::SafeRead(frame, pair, sizeof(pair))) break;
        describe_address(where, sizeof(where), pair[1]);
        fprintf(stderr, "  #%d %s\n", n, where);
        if (pair[0] <= frame) break;
        frame = pair[0];
    }

    if (hooks != nullptr && hooks->report != nullptr) {
        hooks->report();
    }

    const char* dump_path = getenv("VARDENNE_FATAL_DUMP");
    if (dump_path != nullptr && dump_path[0] != '\0') {
        const fault_host::DumpResult result = fault_host::WriteDump(dump_path, record);
        if (result != fault_host::DumpResult::Exists) {
            fprintf(stderr, "Fault dump: %s (%s)\n", dump_path,
                    result == fault_host::DumpResult::Written ? "written" : "failed");
        }
    }
    compat_exit(3);
}
