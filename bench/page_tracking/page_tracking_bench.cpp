// Prints the cost per page of a tracked CPU write against a plain round trip, for 1, 16 and 256
// consecutive pages:
//   tracked: ForEachUploadRange write-protects the pages (one protection change), then every page
//            is written once; each write faults through the runtime's handler chain into the page
//            manager, whose rasterizer calls MarkRegionAsCpuModified, which lifts the protection;
//   plain:   mprotect read-only over the pages, then every page is written once; a bare SIGSEGV
//            handler mprotects the page back.
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "fault/fault.h"
#include "memory/handlers.h"
#include "memory/memory.h"
#include "memory/memory_internal.h"
#include "shim/signal_dispatch.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/page_manager.h"

namespace {

constexpr u64 kBase = 0x2000000000ull;
constexpr u64 kPage = 4096;
constexpr u64 kMaxPages = 256;
constexpr u64 kPagesPerRound = 1 << 16;
constexpr int kRounds = 5;

double Nanoseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count();
}

// The best of a few rounds, in ns per page.
template <typename F>
double BestPerPage(u64 pages, F&& one_pass) {
    const u64 passes = kPagesPerRound / pages;
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (u64 pass = 0; pass < passes; ++pass) {
            one_pass();
        }
        best = std::min(best, Nanoseconds(std::chrono::steady_clock::now() - start) /
                                  static_cast<double>(passes * pages));
    }
    return best;
}

void WritePages(u8* base, u64 pages) {
    for (u64 p = 0; p < pages; ++p) {
        *reinterpret_cast<volatile u32*>(base + p * kPage + 16) = static_cast<u32>(p);
    }
}

u8* g_plain = nullptr;
void PlainHandler(int, siginfo_t* info, void*) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr) & ~(kPage - 1);
    mprotect(reinterpret_cast<void*>(address), kPage, PROT_READ | PROT_WRITE);
}

class TrackingRasterizer final : public VideoCore::RasterizerAccess {
public:
    VideoCore::MemoryTracker* tracker = nullptr;
    bool IsGpuSideThread() const override {
        return false;
    }
    bool IsMapped(VAddr address, u64 size) override {
        return runtime_memory_clamp(address, size) == size;
    }
    bool OnWriteFault(VAddr address, bool) override {
        tracker->MarkRegionAsCpuModified(address & ~(kPage - 1), kPage);
        return true;
    }
    bool ReadMemory(VAddr, u64, bool) override {
        return false;
    }
};

} // namespace

int main() {
    const u64 sizes[] = {1, 16, 256};
    double plain[3] = {};
    double tracked[3] = {};

    // Plain round trips first, with only the bare handler installed.
    g_plain = static_cast<u8*>(mmap(nullptr, kMaxPages * kPage, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_sigaction = PlainHandler;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, &previous);
    for (int i = 0; i < 3; ++i) {
        const u64 pages = sizes[i];
        plain[i] = BestPerPage(pages, [&] {
            mprotect(g_plain, pages * kPage, PROT_READ);
            WritePages(g_plain, pages);
        });
    }
    sigaction(SIGSEGV, &previous, nullptr);

    // Tracked writes through the runtime's chain.
    runtime_memory_reserve();
    runtime_fault_install();
    runtime_fault_set_gpu(ps4gpu_handle_fault, nullptr);
    int64_t phys = -1;
    void* at = reinterpret_cast<void*>(kBase);
    if (guest_memory::direct_allocate(0, static_cast<int64_t>(memory_direct_size()), 4 << 20, 0, 0,
                                      &phys) != kOk ||
        guest_memory::direct_map(&at, 4 << 20, kProtCpuRead | kProtCpuWrite, kMapFixed, phys, 0) !=
            kOk) {
        std::fprintf(stderr, "could not map guest memory\n");
        return 1;
    }
    TrackingRasterizer rasterizer;
    VideoCore::PageManager manager{&rasterizer};
    VideoCore::MemoryTracker tracker{&manager};
    rasterizer.tracker = &tracker;
    for (int i = 0; i < 3; ++i) {
        const u64 pages = sizes[i];
        tracked[i] = BestPerPage(pages, [&] {
            tracker.ForEachUploadRange(kBase, pages * kPage, false, [](VAddr, u64) {});
            WritePages(reinterpret_cast<u8*>(kBase), pages);
        });
    }

    std::printf("%-8s %16s %16s %8s\n", "pages", "tracked ns/page", "plain ns/page", "ratio");
    for (int i = 0; i < 3; ++i) {
        std::printf("%-8llu %16.0f %16.0f %8.2f\n", static_cast<unsigned long long>(sizes[i]),
                    tracked[i], plain[i], tracked[i] / plain[i]);
    }
    return 0;
}
