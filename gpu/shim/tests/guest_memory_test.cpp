// The GPU half's access to guest memory on the real memory model (the guest range is reserved):
// sparse copies over the copy pool, backing writes and the texture cache's notice, the memory
// hooks in sequence, protection counters, and real faults through the runtime's handler chain.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault.h"
#include "memory/handlers.h"
#include "memory/memory_internal.h"
#include "memory/tests/test_util.h"
#include "shim/memory_manager.h"
#include "shim/ps4_copy.h"
#include "shim/ps4_stats.h"
#include "shim/signal_dispatch.h"

namespace guest_memory_test {
namespace {

using Core::MemoryManager;
using Core::MemoryPermission;

// 2^37, or 128 GiB: the address the tests build their mappings from. It has to lie inside the
// reserved guest range.
constexpr u64 kBase = 0x2000000000ull;

// A rasterizer that records what reaches it.
struct Notice {
    char kind; // 'm' map, 'u' unmap, 'i' invalidate, 'w' backing write
    u64 address;
    u64 size;
    bool operator==(const Notice&) const = default;
};
// Lets gtest print notices readably when a comparison fails. It is found by argument lookup, so it
// must stay in the namespace of Notice. The stream is set back to decimal because the same stream
// prints what follows.
std::ostream& operator<<(std::ostream& os, const Notice& n) {
    return os << n.kind << "(0x" << std::hex << n.address << ", 0x" << n.size << std::dec << ")";
}

// Appends each hook call to one list in order of arrival, so tests can check sequence as well as
// content. The mutex guards the list against hooks called from several threads. An invalidation
// with assume_locks set fails the running test.
class RecordingRasterizer final : public Core::RasterizerMemoryHooks {
public:
    void MapMemory(VAddr address, u64 size) override {
        Add({'m', address, size});
    }
    void UnmapMemory(VAddr address, u64 size) override {
        Add({'u', address, size});
    }
    bool InvalidateMemory(VAddr address, u64 size, bool assume_locks) override {
        EXPECT_FALSE(assume_locks);
        Add({'i', address, size});
        return true;
    }
    void NoteBackingWrite(VAddr address, u64 size) override {
        Add({'w', address, size});
    }
    // Moves the list out and leaves an empty one, so each call returns only what arrived since the
    // previous call.
    std::vector<Notice> Take() {
        std::lock_guard lock{mutex};
        return std::exchange(notices, {});
    }

private:
    void Add(Notice notice) {
        std::lock_guard lock{mutex};
        notices.push_back(notice);
    }
    std::mutex mutex;
    std::vector<Notice> notices;
};

// The memory manager is given this object's address and no test here replaces it, so it needs
// static lifetime rather than a test's scope.
RecordingRasterizer g_rasterizer;

// Memory is reset both before and after a test, so mappings made at the same addresses by one test
// cannot reach the next.
class GuestMemory : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_memory_reserve();
        memory_reset_for_tests();
    }
    void TearDown() override {
        memory_reset_for_tests();
    }
};

// Atomic because a copy split into chunks may read from several threads at once.
std::atomic<int> g_backing_reads{0};
void CountingRead(u64 address, void* buffer, u64 size) {
    g_backing_reads.fetch_add(1);
    runtime_memory_read_backing(address, buffer, size);
}

// Swaps in a counting reader, so the number of backing reads shows how many chunks a copy was
// split into, and compares the result with one plain read of the same range.
TEST_F(GuestMemory, SparseCopyMatchesASerialReadInChunksFromTwoMebibytes) {
    // 4 MiB mapped with a pattern, then a gap of one page that reads as zeros.
    constexpr u64 kMapped = 4ull << 20;
    map_direct_at(kBase, kMapped, kRW);
    std::vector<u8> pattern(kMapped);
    for (u64 i = 0; i < kMapped; ++i) {
        // The factor 131 is odd, so any 256 neighbouring bytes within an 8 KiB block differ, and
        // the shift adds one per block. A chunk copied from an offset 512 KiB away would have
        // bytes off by 64 and fail the comparison.
        pattern[i] = static_cast<u8>(i * 131 + (i >> 13));
    }
    ASSERT_EQ(runtime_memory_write_backing(kBase, pattern.data(), kMapped), 1);

    auto* manager = MemoryManager::Instance();
    manager->SetBackingAccess({CountingRead, runtime_memory_write_backing});
    const bool parallel = Ps4Copy::Enabled();
    struct Case {
        u64 source;
        u64 size;
        int chunks;
    };
    // The counts fit chunks of 512 KiB: 2 MiB gives 4, and one byte more gives a fifth. One byte
    // below 2 MiB stays a single read. The added 3 makes the source unaligned.
    const Case cases[] = {
        {kBase + 3, (2ull << 20) - 1, 1},
        {kBase + 3, 2ull << 20, 4},
        {kBase + 3, (2ull << 20) + 1, 5},
        {kBase + kMapped - (1ull << 20), 2ull << 20, 4}, // the second half lies in the gap
    };
    for (const Case& c : cases) {
        // The two buffers start with different fills, so a stretch that both reads leave untouched
        // cannot pass as equal.
        std::vector<u8> serial(c.size, 0xEE);
        std::vector<u8> copied(c.size, 0x11);
        runtime_memory_read_backing(c.source, serial.data(), c.size);
        g_backing_reads = 0;
        manager->CopySparseMemory(c.source, copied.data(), c.size);
        // Without the copy pool, every size is expected to take exactly one read.
        EXPECT_EQ(g_backing_reads.load(), parallel ? c.chunks : 1) << c.size;
        EXPECT_TRUE(copied == serial) << c.size;
    }
    // The manager is shared by all tests, so the counting reader must not stay installed after
    // this one.
    manager->SetBackingAccess({runtime_memory_read_backing, runtime_memory_write_backing});
}

TEST_F(GuestMemory, HooksReplayMappingsThenFollowChangesInSequence) {
    // The higher mapping is made first, so a replay in creation order would fail the check below.
    map_direct_at(kBase + 4 * kPage, kPage, kRW);
    map_direct_at(kBase, 2 * kPage, kRW);
    auto* manager = MemoryManager::Instance();
    // Empties the recorder, so the next Take holds the replay alone.
    g_rasterizer.Take();
    manager->SetRasterizer(&g_rasterizer);
    EXPECT_EQ(manager->GetRasterizer(), &g_rasterizer);
    // Replay in address sequence.
    EXPECT_EQ(g_rasterizer.Take(),
              (std::vector<Notice>{{'m', kBase, 2 * kPage}, {'m', kBase + 4 * kPage, kPage}}));

    map_direct_at(kBase + 8 * kPage, kPage, kRW);
    // Taking write access away is expected to arrive as an invalidation, not as an unmap; the
    // mapping itself remains.
    ASSERT_EQ(guest_memory::kernel_mprotect(reinterpret_cast<void*>(kBase), kPage, kProtCpuRead), kOk);
    ASSERT_EQ(guest_memory::direct_unmap(reinterpret_cast<void*>(kBase + 4 * kPage), kPage), kOk);
    manager->InvalidateMemory(kBase + 8 * kPage, 64);
    EXPECT_EQ(g_rasterizer.Take(), (std::vector<Notice>{{'m', kBase + 8 * kPage, kPage},
                                                        {'i', kBase, kPage},
                                                        {'u', kBase + 4 * kPage, kPage},
                                                        {'i', kBase + 8 * kPage, 64}}));

    // Backing writes: refused outside mappings; only writes above 8 bytes are noted.
    const u8 bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct Case {
        u64 address;
        u64 size;
        bool ok;
        bool noted;
    };
    // Sizes 8 and 9 sit on either side of the notice threshold. The fourth address was unmapped
    // above. The last write starts 8 bytes before the end of its mapping and would run 8 bytes
    // past it, so it is refused and leaves no notice.
    for (const Case& c : {Case{kBase + 8 * kPage, 8, true, false}, Case{kBase + 8 * kPage + 32, 9, true, true},
                          Case{kBase + 8 * kPage + 48, 16, true, true},
                          Case{kBase + 4 * kPage, 16, false, false},
                          Case{kBase + 9 * kPage - 8, 16, false, false}}) {
        EXPECT_EQ(manager->TryWriteBacking(reinterpret_cast<void*>(c.address), bytes, c.size), c.ok)
            << std::hex << c.address;
        const auto notices = g_rasterizer.Take();
        if (c.noted) {
            EXPECT_EQ(notices, (std::vector<Notice>{{'w', c.address, c.size}}));
        } else {
            EXPECT_TRUE(notices.empty()) << std::hex << c.address;
        }
        if (c.ok) {
            u8 back[16] = {};
            runtime_memory_read_backing(c.address, back, c.size);
            EXPECT_EQ(std::memcmp(back, bytes, c.size), 0);
        }
    }
    // Starting 100 bytes into a one-page mapping, only kPage - 100 bytes remain before its end. A
    // start outside any mapping gives 0.
    EXPECT_EQ(manager->ClampRangeSize(kBase + 8 * kPage + 100, kPage), kPage - 100);
    EXPECT_EQ(manager->ClampRangeSize(kBase + 4 * kPage, kPage), 0u);
}

TEST_F(GuestMemory, ProtectCountsCallsPagesAndRevokes) {
    map_direct_at(kBase, 4 * kPage, kRW);
    auto& space = MemoryManager::Instance()->GetAddressSpace();
    struct Case {
        MemoryPermission perms;
        u64 size;
        const char* host;
        u64 pages;
        bool revoke;
    };
    // Pages are counted in 4 KiB units, rounded up: 2 * kPage is 32 KiB or 8 pages, 4097 bytes
    // touch 2, and a single byte counts as 1. Revokes are expected for the two cases that leave no
    // write access.
    const Case cases[] = {
        {MemoryPermission::ReadWrite, 2 * kPage, "rw-", 8, false},
        {MemoryPermission::Read, 4097, "r--", 2, true},
        {MemoryPermission::None, 1, "---", 1, true},
        {MemoryPermission::ReadWriteExecute, kPage, "rw-", 4, false}, // execute is not passed on
    };
    for (const Case& c : cases) {
        // The counters run on for the whole process, so only differences against these readings
        // mean anything.
        const u64 calls = Ps4Stats::protect_calls.load();
        const u64 pages = Ps4Stats::protect_pages.load();
        const u64 revokes = Ps4Stats::protect_revoke_calls.load();
        const u64 revoke_pages = Ps4Stats::protect_revoke_pages.load();
        space.Protect(kBase, c.size, c.perms);
        EXPECT_EQ(host_protection(kBase), c.host);
        EXPECT_EQ(Ps4Stats::protect_calls.load() - calls, 1u);
        EXPECT_EQ(Ps4Stats::protect_pages.load() - pages, c.pages);
        EXPECT_EQ(Ps4Stats::protect_revoke_calls.load() - revokes, c.revoke ? 1u : 0u);
        EXPECT_EQ(Ps4Stats::protect_revoke_pages.load() - revoke_pages, c.revoke ? c.pages : 0u);
    }
    // The usable region is the entire guest range, not just the four pages mapped here.
    const auto regions = space.GetUsableRegions();
    ASSERT_EQ(regions.iterative_size(), 1u);
    EXPECT_EQ(regions.begin()->lower(), kGuestRangeStart);
    EXPECT_EQ(regions.begin()->upper(), kGuestRangeEnd);
}

// The page tracker's part in these tests: a write fault on a watched page lifts the watch.
std::atomic<u64> g_watched_low{0};
// Exclusive upper bound. Both bounds are atomic because the test sets them while the handler reads
// them on the faulting thread.
std::atomic<u64> g_watched_high{0};
std::atomic<int> g_tracker_faults{0};
std::atomic<int> g_declined{0};

// Returning true claims the fault, and the interrupted write is then run again. Reads and
// addresses outside the watched range are counted and declined, which leaves them to others.
bool TrackerHandler(void* context, void* address) {
    const auto* record = static_cast<const FaultRecord*>(context);
    const u64 at = reinterpret_cast<u64>(address);
    if (record->access != FaultAccess::Write || at < g_watched_low.load() || at >= g_watched_high.load()) {
        g_declined.fetch_add(1);
        return false;
    }
    g_tracker_faults.fetch_add(1);
    // The mask rounds down to the page start, so a fault at kBase + 8 unprotects from kBase.
    // Without this step the retried write would fault again.
    MemoryManager::Instance()->GetAddressSpace().Protect(at & ~(kPage - 1), kPage,
                                                         MemoryPermission::ReadWrite);
    return true;
}

std::atomic<int> g_walker_calls{0};
// Counts and declines, so it shows whether a fault got past priority 0 without changing its
// outcome.
bool WalkerHandler(void*, void*) {
    g_walker_calls.fetch_add(1);
    return false;
}

std::atomic<int> g_second_calls{0};
// Claims whatever it is given, so any call would show up in its counter.
bool SecondAtPriorityZero(void*, void*) {
    g_second_calls.fetch_add(1);
    return true;
}

class RealFaults : public GuestMemory {
protected:
    void SetUp() override {
        GuestMemory::SetUp();
        // A static initializer runs once per process. The handlers stay registered across tests,
        // and a second registration at priority 0 would be dropped.
        static const bool installed = [] {
            runtime_fault_install();
            runtime_fault_set_gpu(ps4gpu_handle_fault, nullptr);
            Core::SignalDispatch::Instance()->RegisterAccessViolationHandler(TrackerHandler, 0);
            // Dropped: priority 0 is taken.
            Core::SignalDispatch::Instance()->RegisterAccessViolationHandler(SecondAtPriorityZero, 0);
            return true;
        }();
        (void)installed;
    }
};

TEST_F(RealFaults, WriteToAWatchedPageCompletesThroughTheGpuHandler) {
    map_direct_at(kBase, 2 * kPage, kRW);
    g_watched_low = kBase;
    g_watched_high = kBase + 2 * kPage;
    auto& space = MemoryManager::Instance()->GetAddressSpace();
    // Only the host protection changes. The guest mapping stays writable, which is why the write
    // can be completed once the watch is lifted.
    space.Protect(kBase, 2 * kPage, MemoryPermission::Read);
    ASSERT_EQ(host_protection(kBase), "r--");
    const int before = g_tracker_faults.load();
    std::thread writer([] {
        runtime_fault_thread_init();
        *reinterpret_cast<volatile u32*>(kBase + 8) = 0xC0FFEE;
        *reinterpret_cast<volatile u32*>(kBase + 12) = 0xBEEF; // the page is writable again
    });
    writer.join();
    // Two writes but one fault: the first makes the whole page writable, so the second goes
    // straight through. The neighbouring page keeps its watch, as checked below.
    EXPECT_EQ(g_tracker_faults.load() - before, 1);
    EXPECT_EQ(*reinterpret_cast<volatile u32*>(kBase + 8), 0xC0FFEEu);
    EXPECT_EQ(*reinterpret_cast<volatile u32*>(kBase + 12), 0xBEEFu);
    EXPECT_EQ(host_protection(kBase), "rw-");
    EXPECT_EQ(host_protection(kBase + kPage), "r--");
    EXPECT_EQ(g_second_calls.load(), 0);
}

TEST_F(RealFaults, AnUnclaimedFaultStaysTheRuntimes) {
    // The watch covers one page, and the access below is a read three pages beyond its end, so the
    // tracker declines it.
    g_watched_low = kBase;
    g_watched_high = kBase + kPage;
    const int declined = g_declined.load();
    std::atomic<int> recovered{0};
    std::thread reader([&] {
        runtime_fault_thread_init();
        static thread_local ps4_jmp_buf jump;
        if (ps4_setjmp(jump) == 0) {
            // Set only after ps4_setjmp has filled the buffer, since recovery jumps through it.
            // The jump makes ps4_setjmp return a second time, non-zero, which leads to the else
            // branch.
            runtime_fault_recover = jump;
            // Reserved and unmapped: no handler of the GPU half claims it.
            (void)*reinterpret_cast<volatile u32*>(kBase + 4 * kPage);
            runtime_fault_recover = nullptr;
        } else {
            recovered = 1;
        }
    });
    reader.join();
    EXPECT_EQ(recovered.load(), 1);
    // One decline proves the fault was offered to the GPU half before the runtime recovered from
    // it.
    EXPECT_EQ(g_declined.load() - declined, 1);
}

// Each thread owns one page, so its faults and protection changes do not disturb those of the
// others while a handler is being added.
TEST_F(RealFaults, RegistrationWhileEightThreadsFault) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    map_direct_at(kBase, kThreads * kPage, kRW);
    g_watched_low = kBase;
    g_watched_high = kBase + kThreads * kPage;
    auto& space = MemoryManager::Instance()->GetAddressSpace();
    const int before = g_tracker_faults.load();
    const int walker_before = g_walker_calls.load();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            runtime_fault_thread_init();
            // Holds the threads until all have been started, so their faults overlap with the
            // registration below.
            while (!go.load()) {
            }
            const u64 page = kBase + static_cast<u64>(t) * kPage;
            for (int r = 0; r < kRounds; ++r) {
                // Watches the page again each round, so the write that follows must fault once
                // more.
                space.Protect(page, kPage, MemoryPermission::Read);
                *reinterpret_cast<volatile u32*>(page + 4 * static_cast<u64>(r % 64)) = static_cast<u32>(r);
            }
        });
    }
    go = true;
    // The walker registers on first use while the tracker's faults are being dispatched.
    Core::SignalDispatch::Instance()->RegisterAccessViolationHandler(WalkerHandler, 1);
    for (auto& thread : threads) {
        thread.join();
    }
    // One fault per round and thread, 8 * 200 = 1600. A lost or doubled dispatch would change the
    // sum.
    EXPECT_EQ(g_tracker_faults.load() - before, kThreads * kRounds);
    for (int t = 0; t < kThreads; ++t) {
        // The last round is 199, and 199 % 64 is 7, so its value lies at offset 28. Rounds 7, 71
        // and 135 wrote there earlier and must have been overwritten.
        EXPECT_EQ(*reinterpret_cast<volatile u32*>(kBase + t * kPage + 4 * ((kRounds - 1) % 64)),
                  static_cast<u32>(kRounds - 1));
    }
    // Claimed at priority 0, the faults never reached priority 1.
    EXPECT_EQ(g_walker_calls.load(), walker_before);
}

} // namespace
} // namespace guest_memory_test
