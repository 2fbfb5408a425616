// Linux form of the fatal evidence: the back-trace with the executable's load address, and a
// create-only text dump (back-trace with symbols, registers at the stop, /proc/self/maps).
#include "common/fatal_evidence.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <ucontext.h>
#include <unistd.h>

namespace Common::Detail {

namespace {

// Upper bound on the stack depth kept; deeper callers are left out.
constexpr int kMaxFrames = 48;

// Lowest load address of the main program (the first object dl_iterate_phdr reports).
int FindImageBase(dl_phdr_info* info, size_t, void* data) {
    // Starting from the maximum lets the lowest loadable segment win whatever the table's order;
    // with none, the object's load offset alone is used.
    std::uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && ph.p_vaddr < lowest) {
            lowest = ph.p_vaddr;
        }
    }
    if (lowest == UINTPTR_MAX) {
        lowest = 0;
    }
    // The mask rounds down to a page: with 4096-byte pages, 0x555555554040 becomes 0x555555554000.
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    *static_cast<std::uintptr_t*>(data) = (info->dlpi_addr + lowest) & ~(page - 1);
    return 1; // stop after the main program
}

// One write may take only part of the data, so the loop goes on with the rest: if 60 of 100 bytes
// go out, 40 remain. An interrupted call is repeated; another error ends the loop and leaves what
// was already written.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteText(int fd, const char* text) {
    return WriteAll(fd, text, std::strlen(text));
}

bool WriteRegisters(int fd) {
    // getcontext captures the registers of this call, so rip and rsp belong to the capture code.
    // Zeroed first, so that slots it does not fill print as 0.
    ucontext_t context{};
    if (getcontext(&context) != 0) {
        return WriteText(fd, "registers: unavailable\n");
    }
    static constexpr struct {
        const char* name;
        int index;
    } kRegs[] = {
        {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
        {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"rbp", REG_RBP}, {"rsp", REG_RSP},
        {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11},
        {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15},
        {"rip", REG_RIP}, {"efl", REG_EFL},
    };
    bool ok = WriteText(fd, "registers at the stop:\n");
    for (const auto& reg : kRegs) {
        char line[64];
        std::snprintf(line, sizeof(line), "  %-3s=%016" PRIx64 "\n", reg.name,
                      static_cast<std::uint64_t>(context.uc_mcontext.gregs[reg.index]));
        // The write stands left of `&& ok` so that it still runs after an earlier failure; the
        // sections of CaptureFatalEvidence are chained the same way.
        ok = WriteText(fd, line) && ok;
    }
    return ok;
}

// Reads until a read returns 0 instead of asking for the size first, because files under /proc
// report a size of 0.
bool CopyFile(int out_fd, const char* path) {
    const int in_fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) {
        return false;
    }
    bool ok = true;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(in_fd, buffer, sizeof(buffer));
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        if (!WriteAll(out_fd, buffer, static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(in_fd);
    return ok;
}

} // namespace

void CaptureFatalEvidence() noexcept {
    const char* path = std::getenv("VARDENNE_FATAL_DUMP");
    if (path == nullptr || path[0] == '\0') {
        return;
    }

    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    std::uintptr_t image = 0;
    dl_iterate_phdr(FindImageBase, &image);
    // For a frame in a position-independent main program, its address minus `image` is the offset
    // to look up: 0x555555555234 - 0x555555554000 = 0x1234.
    std::fprintf(stderr, "Fatal native stack: image=%p frames=%u\n", reinterpret_cast<void*>(image),
                 static_cast<unsigned>(count));
    for (int i = 0; i < count; ++i) {
        std::fprintf(stderr, "  native[%u]=%p\n", static_cast<unsigned>(i), frames[i]);
    }

    // Create-only: evidence already on disk (an earlier crash) is never destroyed.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    // O_EXCL refuses a name that exists, even a dangling link; a missing folder ends here too,
    // with the stack already on standard error.
    if (fd < 0) {
        std::fprintf(stderr, "Fatal user-process dump: preserving existing or inaccessible path %s\n",
                     path);
        return;
    }

    char header[160];
    std::snprintf(header, sizeof(header), "GPU library assertion dump\npid %d\nimage %p\nframes %d\n",
                  static_cast<int>(getpid()), reinterpret_cast<void*>(image), count);
    bool ok = WriteText(fd, header);
    ok = WriteText(fd, "stack:\n") && ok;
    // Writes straight to the descriptor without the allocation backtrace_symbols makes, as the
    // heap may be damaged by now. It returns nothing, so `ok` does not cover it.
    backtrace_symbols_fd(frames, count, fd);
    ok = WriteRegisters(fd) && ok;
    ok = WriteText(fd, "maps:\n") && ok;
    ok = CopyFile(fd, "/proc/self/maps") && ok;
    // Synced before the close, so that "written" also covers a disk error reported late.
    ok = (::fsync(fd) == 0) && ok;
    ok = (::close(fd) == 0) && ok;
    std::fprintf(stderr, "Fatal user-process dump: %s (%s)\n", path, ok ? "written" : "failed");
}

} // namespace Common::Detail
