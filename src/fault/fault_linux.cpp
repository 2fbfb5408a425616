// Linux side of fault handling: signals stand in for the vectored exception handler, each
// faulting thread runs its handler on an alternate stack, and resuming means editing the
// interrupted context and returning from the handler.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include "compat/compat.h"
#include "fault/fault.h"
#include "fault/fault_host.h"

namespace {

// This is the usable part only. Each mapping is 4096 bytes larger for the guard page, and the
// destructor of AltStack must unmap that same sum. InLibrary alone puts about 12 KiB of buffers on
// this stack when a handler calls it.
constexpr size_t kAltStackSize = 256 * 1024;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
// Indexed by signal number. Only the entries of kSignals are ever filled, by
// runtime_fault_install, and PassOn reads them to find the handler that ours replaced.
struct sigaction previous[NSIG];
uint64_t runtime_module_base = 0;

// Register numbers of the host context in the sequence rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8-r15.
constexpr int kRegIndex[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                               REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

// Points into the context the kernel restores when the handler returns, so a write through it
// changes the interrupted thread's registers.
greg_t* Gregs(void* context) {
    return static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
}

// The platform exception code each kind of fault stands for, as the fatal report prints it.
uint32_t CodeOf(FaultRecord::Kind kind) {
    switch (kind) {
    case FaultRecord::Kind::AccessViolation: return 0xC0000005u;
    case FaultRecord::Kind::Breakpoint: return 0x80000003u;
    case FaultRecord::Kind::Misalignment: return 0x80000002u;
    case FaultRecord::Kind::IllegalInstruction: return 0xC000001Du;
    case FaultRecord::Kind::IntegerDivideByZero: return 0xC0000094u;
    case FaultRecord::Kind::IntegerOverflow: return 0xC0000095u;
    case FaultRecord::Kind::PrivilegedInstruction: return 0xC0000096u;
    default: return 0xC0000001u;
    }
}

// The signal number picks the group and si_code the exact kind. For access violations the
// processor's error code then tells what sort of access it was. The record keeps a pointer to the
// live context, so it is valid only while the handler runs.
FaultRecord MakeRecord(int sig, siginfo_t* info, void* context) {
    FaultRecord record{};
    record.host_context = context;
    record.address = reinterpret_cast<uint64_t>(info->si_addr);
    record.access = FaultAccess::Read;
    switch (sig) {
    case SIGSEGV:
        record.kind = FaultRecord::Kind::AccessViolation;
        // A general-protection fault (privileged or non-canonical access) carries no page address.
        if (info->si_code == SI_KERNEL) record.kind = FaultRecord::Kind::PrivilegedInstruction;
        break;
    case SIGBUS:
        record.kind = info->si_code == BUS_ADRALN ? FaultRecord::Kind::Misalignment
                                                   : FaultRecord::Kind::AccessViolation;
        break;
    case SIGILL:
        record.kind = info->si_code == ILL_PRVOPC ? FaultRecord::Kind::PrivilegedInstruction
                                                  : FaultRecord::Kind::IllegalInstruction;
        break;
    case SIGFPE:
        record.kind = info->si_code == FPE_INTDIV   ? FaultRecord::Kind::IntegerDivideByZero
                      : info->si_code == FPE_INTOVF ? FaultRecord::Kind::IntegerOverflow
                                                    : FaultRecord::Kind::Other;
        break;
    case SIGTRAP:
        record.kind = FaultRecord::Kind::Breakpoint;
        break;
    default:
        record.kind = FaultRecord::Kind::Other;
        break;
    }
    if (record.kind == FaultRecord::Kind::AccessViolation) {
        // Bit 1 of the x86 page-fault error code marks a write and bit 4 an instruction fetch. The
        // fetch is tested first: 0x15 gives Execute, 0x7 gives Write and 0x4 gives Read.
        const greg_t err = Gregs(context)[REG_ERR];
        record.access = (err & 0x10) ? FaultAccess::Execute : (err & 0x2) ? FaultAccess::Write : FaultAccess::Read;
    }
    record.code = CodeOf(record.kind);
    return record;
}

// Comes back only if an earlier handler took the signal and returned, after which the thread
// resumes from the context as that handler left it. An ignored signal counts as unclaimed, because
// returning would just run the same faulting instruction again.
void PassOn(int sig, siginfo_t* info, void* context, const FaultRecord& record) {
    const struct sigaction& old = previous[sig];
    // sa_handler and sa_sigaction may share storage, so this flag decides which of them may be
    // read.
    if (old.sa_flags & SA_SIGINFO) {
        if (old.sa_sigaction != nullptr) {
            old.sa_sigaction(sig, info, context);
            return;
        }
    } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN && old.sa_handler != nullptr) {
        old.sa_handler(sig);
        return;
    }
    // Nobody before us wants it: an unhandled fault is fatal.
    fatal_exception(record);
}

void OnSignal(int sig, siginfo_t* info, void* context) {
    // A fault can strike between a failed call and the test of errno in the interrupted code.
    // System calls made while handling it, such as the one in SafeRead, must not change what that
    // code sees.
    const int saved_errno = errno;
    FaultRecord record = MakeRecord(sig, info, context);
    if (!runtime_fault_dispatch(record)) PassOn(sig, info, context, record);
    errno = saved_errno;
}

// Owned by one thread and destroyed when that thread exits. The stack is switched off before it is
// unmapped, otherwise a late signal would be delivered onto memory that is gone.
struct AltStack {
    void* memory = nullptr;
    ~AltStack() {
        if (memory == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(memory, kAltStackSize + 4096);
    }
};
thread_local AltStack alt_stack;

}  // namespace

uint64_t FaultRecord::InstructionAddress() const {
    const uint64_t rip = static_cast<uint64_t>(Gregs(host_context)[REG_RIP]);
    // The processor reports a breakpoint one byte past the int3.
    return kind == Kind::Breakpoint ? rip - 1 : rip;
}
// Assigning to this moves the point where the thread resumes. For a breakpoint it already lies
// after the int3, one more than InstructionAddress returns.
uint64_t& FaultRecord::Rip() const {
    return reinterpret_cast<uint64_t&>(Gregs(host_context)[REG_RIP]);
}
uint64_t& FaultRecord::Rsp() const {
    return reinterpret_cast<uint64_t&>(Gregs(host_context)[REG_RSP]);
}
uint64_t& FaultRecord::Rbp() const {
    return reinterpret_cast<uint64_t&>(Gregs(host_context)[REG_RBP]);
}
// The table translates the documented sequence into Linux's own register order. The mask keeps the
// lookup inside the table, so 16 wraps round to rax.
uint64_t& FaultRecord::Reg(int index) const {
    return reinterpret_cast<uint64_t&>(Gregs(host_context)[kRegIndex[index & 15]]);
}
uint64_t& FaultRecord::Flags() const {
    return reinterpret_cast<uint64_t&>(Gregs(host_context)[REG_EFL]);
}

// An alternate stack belongs to the thread that sets it, so this must run on the thread it is
// meant for. Without one, a stack overflow leaves no room to run the handler. Repeated calls on a
// thread do nothing.
void runtime_fault_thread_init() {
    if (alt_stack.memory != nullptr) return;
    // One guard page below the stack, so a runaway handler faults instead of corrupting memory.
    void* memory = mmap(nullptr, kAltStackSize + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        compat_stop(21, "STOP: alternate signal stack failed at %p (+0x%zx), error %d\n", nullptr, kAltStackSize,
                    errno);
    }
    mprotect(memory, 4096, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + 4096;
    stack.ss_size = kAltStackSize;
    sigaltstack(&stack, nullptr);
    // Holds the start of the whole mapping, guard page included, because that is the address
    // munmap needs.
    alt_stack.memory = memory;
}

extern "C" void runtime_fault_install(void) {
    static bool installed = false;
    // A second pass would save OnSignal as its own predecessor, and PassOn would then call it
    // without end.
    if (!installed) {
        installed = true;
        Dl_info self{};
        if (dladdr(reinterpret_cast<void*>(&runtime_fault_install), &self) != 0) {
            runtime_module_base = reinterpret_cast<uint64_t>(self.dli_fbase);
        }
        struct sigaction action{};
        action.sa_sigaction = OnSignal;
        // SA_NODEFER leaves the signal unblocked inside the handler. A second fault there is
        // delivered again, whereas a blocked one would make the kernel kill the process without a
        // report.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (int sig : kSignals) sigaction(sig, &action, &previous[sig]);
    }
    runtime_fault_thread_init();
}

namespace fault_host {

// The kernel does the copying, so a bad address comes back as an error or a short count instead of
// a signal. Either one differs from size and gives false; `out` may then be partly written.
bool SafeRead(uint64_t address, void* out, size_t size) {
    struct iovec local{out, size};
    struct iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// The path is the loader's own string, so it must not be freed and holds only while the module
// stays loaded.
bool FindModule(uint64_t address, ModuleInfo* info) {
    Dl_info dl{};
    if (dladdr(reinterpret_cast<void*>(address), &dl) == 0 || dl.dli_fbase == nullptr) return false;
    info->path = dl.dli_fname;
    info->base = reinterpret_cast<uint64_t>(dl.dli_fbase);
    info->is_runtime = info->base == runtime_module_base;
    return true;
}

namespace {

// Moves `text` to the first character that is not a lowercase hex digit: "7f10-" gives 0x7f10 and
// leaves it at the '-'. Without any digit the result is 0 and the pointer stays put.
uint64_t ParseHex(const char*& text) {
    uint64_t value = 0;
    for (;; ++text) {
        const char c = *text;
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return value;
        value = value * 16 + static_cast<uint64_t>(digit);
    }
}

// One line of /proc/self/maps ("start-end perms offset dev inode path"): true when its range
// holds the address, with *library telling whether it maps a file of a library.
bool MappingHolds(const char* line, uint64_t address, const char* executable, bool* library) {
    // The end is exclusive: for "1000-3000" the address 0x2fff matches and 0x3000 does not.
    const uint64_t start = ParseHex(line);
    if (*line++ != '-') return false;
    const uint64_t end = ParseHex(line);
    if (address < start || address >= end) return false;
    // Steps over perms, offset, dev and inode. What remains is the path with any spaces inside it.
    // It is empty for anonymous memory and starts with '[' for entries such as [heap], so neither
    // passes the '/' test.
    for (int field = 0; field < 4; ++field) {
        while (*line == ' ') ++line;
        while (*line != ' ' && *line != '\0') ++line;
    }
    while (*line == ' ') ++line;
    // Memory files (the guest's memory) and devices are no library; neither is the program.
    *library = line[0] == '/' && strncmp(line, "/memfd:", 7) != 0 && strncmp(line, "/dev/", 5) != 0 &&
               strcmp(line, executable) != 0;
    return true;
}

}  // namespace

bool InLibrary(uint64_t address) {
    // Read here, with system calls only: a fault handler may not take the loader's lock.
    char executable[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof(executable) - 1);
    // readlink adds no terminator, which is why it was offered one byte less than the buffer
    // holds. A failure gives an empty name.
    executable[length > 0 ? length : 0] = '\0';
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return false;
    char chunk[4096];
    char line[PATH_MAX + 256];
    // Lives across reads, since a line may begin in one chunk and end in the next.
    size_t used = 0;
    bool library = false;
    bool found = false;
    while (!found) {
        const ssize_t n = read(maps, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !found; ++i) {
            if (chunk[i] != '\n') {
                // Characters beyond the buffer are dropped. The address range stands at the front
                // of the line, so it still parses correctly.
                if (used < sizeof(line) - 1) line[used++] = chunk[i];
                continue;
            }
            line[used] = '\0';
            used = 0;
            found = MappingHolds(line, address, executable, &library);
        }
    }
    close(maps);
    return found && library;
}

unsigned long ThreadId() {
    return static_cast<unsigned long>(gettid());
}

DumpResult WriteDump(const char* path, const FaultRecord& record) {
    // O_EXCL joins the test for an existing file and its creation into one step, so of two threads
    // faulting together only one gets the file.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EEXIST ? DumpResult::Exists : DumpResult::Failed;
    bool ok = dprintf(fd, "fault: kind %u code 0x%08x address 0x%llx access %u thread %lu\n",
                      static_cast<unsigned>(record.kind), record.code,
                      static_cast<unsigned long long>(record.address), static_cast<unsigned>(record.access),
                      ThreadId()) > 0;
    static const char* const kNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                           "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    for (int i = 0; i < 16; ++i) {
        dprintf(fd, "%s=%016llx\n", kNames[i], static_cast<unsigned long long>(record.Reg(i)));
    }
    dprintf(fd, "rip=%016llx rflags=%016llx\nhost back-trace:\n", static_cast<unsigned long long>(record.Rip()),
            static_cast<unsigned long long>(record.Flags()));
    void* frames[64];
    // Writes straight to the descriptor; backtrace_symbols would allocate, which may hang if the
    // fault struck inside the allocator.
    backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
    dprintf(fd, "memory map:\n");
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(maps, buffer, sizeof(buffer))) > 0) {
            // A short write marks the dump as failed, but the copying goes on so that the file
            // holds as much as possible.
            if (write(fd, buffer, static_cast<size_t>(n)) != n) ok = false;
        }
        close(maps);
    }
    // A failed dump leaves its partial file in place, so a later call with the same path reports
    // Exists.
    if (fsync(fd) != 0) ok = false;
    close(fd);
    return ok ? DumpResult::Written : DumpResult::Failed;
}

void ResumeIn(const FaultRecord& record, void (*target)(uint64_t*, int), uint64_t* arg0, int arg1) {
    greg_t* gregs = Gregs(record.host_context);
    const uint64_t rsp = static_cast<uint64_t>(gregs[REG_RSP]);
    // At function entry the ABI expects rsp to be 8 past a multiple of 16, as if a call had just
    // pushed its return address. 168 is 160 + 8, which gives that and also clears the 128-byte red
    // zone: 0x70001234 becomes 0x70001230, then 0x70001188. No return address is stored there, so
    // `target` must not return.
    gregs[REG_RSP] = static_cast<greg_t>((rsp & ~uint64_t{15}) - 168);
    gregs[REG_RDI] = reinterpret_cast<greg_t>(arg0);
    gregs[REG_RSI] = arg1;
    gregs[REG_RIP] = reinterpret_cast<greg_t>(target);
}

void SleepForever() {
    // pause returns after each handled signal, hence the loop.
    for (;;) pause();
}

}  // namespace fault_host
