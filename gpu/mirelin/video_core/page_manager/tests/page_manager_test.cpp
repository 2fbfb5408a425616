// Page watchers on the real memory model (the guest range is reserved and mapped through the
// runtime's memory layer): protection changes counted and read back from /proc/self/maps, and
// real faults through the runtime's handler chain into a small rasterizer.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault/fault.h"
#include "memory/handlers.h"
#include "memory/memory_internal.h"
#include "shim/memory_manager.h"
#include "shim/ps4_stats.h"
#include "shim/signal_dispatch.h"
#include "video_core/page_manager/page_manager.h"

namespace VideoCore {
namespace {

// Lies below 1 << 40, so its pages are tracked. Region updates need the alignment: 0x3000000000 /
// 0x400000 is exactly 0xC000, and MisuseStops shows that a base one page further on is refused.
constexpr u64 kBase = 0x3000000000ull; // 4 MiB aligned
constexpr u64 kPage = 4096;

// Asks the kernel instead of the manager's counts, so a test sees the protection the host really
// applies. Gives the first three permission characters, such as "r--", and drops the fourth, which
// tells private from shared. The result is empty when the address is in no mapping or the list
// cannot be opened.
std::string HostProtection(u64 address) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    std::string result;
    char line[512];
    while (maps != nullptr && std::fgets(line, sizeof(line), maps) != nullptr) {
        u64 low = 0;
        u64 high = 0;
        char perms[5] = {};
        // The end of a mapping is exclusive: an address equal to high belongs to the next line, if
        // it is mapped at all.
        if (std::sscanf(line, "%" SCNx64 "-%" SCNx64 " %4s", &low, &high, perms) == 3 &&
            low <= address && address < high) {
            result.assign(perms, 3);
            break;
        }
    }
    if (maps != nullptr) {
        std::fclose(maps);
    }
    return result;
}

// Takes physical direct memory first and then maps it at exactly the given address, readable and
// writable, which is the "rw-" the tests start from. ASSERT_EQ returns from the enclosing
// function, so a failure here leaves this helper but the caller still goes on.
void MapDirect(u64 address, u64 size) {
    int64_t phys = -1;
    ASSERT_EQ(guest_memory::direct_allocate(0, static_cast<int64_t>(memory_direct_size()), size, 0,
                                            0, &phys),
              kOk);
    void* at = reinterpret_cast<void*>(address);
    ASSERT_EQ(guest_memory::direct_map(&at, size, kProtCpuRead | kProtCpuWrite, kMapFixed, phys,
                                       0),
              kOk);
}

// Handles faults as the rasterizer does at its simplest: a write lifts the page's write
// watcher, a read its read watcher. `unwatch` false keeps the page protected.
class TestRasterizer final : public PageFaultTarget {
public:
    bool IsGpuSideThread() const override {
        return false;
    }
    bool IsMapped(VAddr, u64) override {
        return true;
    }
    // Runs on the thread that faulted. The size is recorded as 0 because a write fault brings
    // none. True means the access is tried again, so with unwatch false the same write faults
    // repeatedly until someone else lifts the watcher.
    bool OnWriteFault(VAddr address, bool assume_locks) override {
        EXPECT_FALSE(assume_locks);
        Record({'w', address, 0});
        if (unwatch) {
            // Rounds down to the page: a write at 0x3000004010 lifts one watcher from the page at
            // 0x3000004000 and leaves its neighbours alone.
            manager->UpdatePageWatchers<false>(address & ~(kPage - 1), kPage);
        }
        return true;
    }
    // Lifts the read watcher whatever unwatch says; that flag affects writes alone.
    bool ReadMemory(VAddr address, u64 size, bool) override {
        Record({'r', address, size});
        manager->UpdatePageWatchers<false, true>(address & ~(kPage - 1), kPage);
        return true;
    }

    struct Call {
        char kind;
        VAddr address;
        u64 size;
        bool operator==(const Call&) const = default;
    };
    // Hands over the recorded calls and leaves the list empty, so each check sees just what came
    // since the previous one.
    std::vector<Call> Take() {
        std::lock_guard lock{mutex};
        return std::exchange(calls, {});
    }

    // Filled in by SetUp, since the manager needs the rasterizer in its constructor and the two
    // cannot be linked earlier.
    PageManager* manager = nullptr;
    std::atomic<bool> unwatch{true};

private:
    void Record(Call call) {
        std::lock_guard lock{mutex};
        calls.push_back(call);
    }
    std::mutex mutex;
    std::vector<Call> calls;
};

class PageManagerSuite : public ::testing::Test {
protected:
    // The function-local static makes the reservation and the handler installation happen once per
    // process, even when the suite is repeated. The memory is reserved before the fault handlers
    // go in, and the GPU handler is registered last.
    static void SetUpTestSuite() {
        static const bool installed = [] {
            runtime_memory_reserve();
            runtime_fault_install();
            runtime_fault_set_gpu(ps4gpu_handle_fault, nullptr);
            return true;
        }();
        (void)installed;
    }
    void SetUp() override {
        memory_reset_for_tests();
        // 0x800000 bytes are 2048 pages, numbered from 0 at kBase; the second region begins at
        // kBase + 0x400000.
        MapDirect(kBase, 0x800000); // two 4 MiB regions
        manager = std::make_unique<PageManager>(&rasterizer);
        rasterizer.manager = manager.get();
    }
    void TearDown() override {
        // The manager goes before the memory it protects. Resetting is harmless when a test has
        // already destroyed it.
        manager.reset();
        memory_reset_for_tests();
    }

    // Protect calls and pages since the last look.
    std::pair<u64, u64> TakeProtects() {
        // The counters run for the whole process, so the difference from the last look is
        // returned, calls first and pages second. Tests call this once at the start and ignore the
        // result to drop what the set-up added.
        const u64 calls = Ps4Stats::protect_calls.load();
        const u64 pages = Ps4Stats::protect_pages.load();
        const std::pair<u64, u64> delta{calls - seen_calls, pages - seen_pages};
        seen_calls = calls;
        seen_pages = pages;
        return delta;
    }
    std::string Prot(u64 page) {
        return HostProtection(kBase + page * kPage);
    }

    TestRasterizer rasterizer;
    std::unique_ptr<PageManager> manager;
    u64 seen_calls = Ps4Stats::protect_calls.load();
    u64 seen_pages = Ps4Stats::protect_pages.load();
};

using Pair = std::pair<u64, u64>;

TEST_F(PageManagerSuite, ProtectionChangesOnlyAtThresholdsAndInRuns) {
    TakeProtects();
    // Three unwatched pages: one Read protection over 12 KiB; a second watcher changes nothing.
    manager->UpdatePageWatchers<true>(kBase, 3 * kPage);
    EXPECT_EQ(TakeProtects(), (Pair{1, 3}));
    EXPECT_EQ(Prot(0), "r--");
    EXPECT_EQ(Prot(2), "r--");
    EXPECT_EQ(Prot(3), "rw-");
    // The counts go from 1 to 2, which crosses no threshold, so the host is not called.
    manager->UpdatePageWatchers<true>(kBase, 3 * kPage);
    EXPECT_EQ(TakeProtects(), (Pair{0, 0}));

    // P1, P2, P3 with P2 already watched: one call over all three.
    manager->UpdatePageWatchers<true>(kBase + 11 * kPage, kPage);
    TakeProtects();
    // Page 11 goes from 1 to 2 and is already read-only, so it can sit inside the run that pages
    // 10 and 12 need: one call, three pages.
    manager->UpdatePageWatchers<true>(kBase + 10 * kPage, 3 * kPage);
    EXPECT_EQ(TakeProtects(), (Pair{1, 3}));
    EXPECT_EQ(manager->StateOf(kBase + 11 * kPage).num_write_watchers, 2u);

    // Removing from P1, P2, P3 where P2 has two: P1 and P3 become writable, apart.
    manager->UpdatePageWatchers<false>(kBase + 10 * kPage, 3 * kPage);
    EXPECT_EQ(TakeProtects(), (Pair{2, 2}));
    EXPECT_EQ(Prot(10), "rw-");
    EXPECT_EQ(Prot(11), "r--");
    EXPECT_EQ(Prot(12), "rw-");

    // A read watcher makes a page inaccessible; the first write watcher still protects it with
    // None; removing the read watcher leaves Read.
    manager->UpdatePageWatchers<true, true>(kBase + 20 * kPage, kPage);
    EXPECT_EQ(TakeProtects(), (Pair{1, 1}));
    EXPECT_EQ(Prot(20), "---");
    // The write count goes from 0 to 1, so a call is made although the page was inaccessible
    // before and stays so.
    manager->UpdatePageWatchers<true>(kBase + 20 * kPage, kPage);
    EXPECT_EQ(TakeProtects(), (Pair{1, 1}));
    EXPECT_EQ(Prot(20), "---");
    manager->UpdatePageWatchers<false, true>(kBase + 20 * kPage, kPage);
    EXPECT_EQ(TakeProtects(), (Pair{1, 1}));
    EXPECT_EQ(Prot(20), "r--");

    // Past the tracked addresses, or wrapping: refused, nothing counted.
    manager->UpdatePageWatchers<true>((u64{1} << 40) - kPage, 2 * kPage);
    // The end wraps around: 2^64 - 1 - 4096 + 8192 comes out as 4095, which a plain comparison of
    // the end with the limit would let through.
    manager->UpdatePageWatchers<true>(~u64{0} - kPage, 2 * kPage);
    EXPECT_EQ(TakeProtects(), (Pair{0, 0}));
    EXPECT_EQ(manager->StateOf((u64{1} << 40) - kPage).num_write_watchers, 0u);
}

TEST_F(PageManagerSuite, RegionMasks) {
    TakeProtects();
    RegionBits one_run;
    // The end of a range is exclusive, so this sets bits 0 to 9 and the update covers ten pages.
    one_run.SetRange(0, 10);
    manager->UpdatePageWatchersForRegion<true>(kBase, one_run);
    EXPECT_EQ(TakeProtects(), (Pair{1, 10}));

    RegionBits two_runs;
    two_runs.SetRange(0, 10);
    two_runs.SetRange(20, 30);
    // Pages 10 to 19 are unwatched and must stay writable, so the two runs need separate calls: 2
    // calls, 20 pages.
    manager->UpdatePageWatchersForRegion<true>(kBase + 0x400000, two_runs);
    EXPECT_EQ(TakeProtects(), (Pair{2, 20}));
    EXPECT_EQ(manager->StateOf(kBase + 0x400000 + 15 * kPage).num_write_watchers, 0u);
    EXPECT_EQ(manager->StateOf(kBase + 0x400000 + 25 * kPage).num_write_watchers, 1u);
    EXPECT_EQ(HostProtection(kBase + 0x400000 + 15 * kPage), "rw-");
    EXPECT_EQ(HostProtection(kBase + 0x400000 + 25 * kPage), "r--");
    // Back to ReadWrite: the unmasked pages between already have it and join the one call.
    manager->UpdatePageWatchersForRegion<false>(kBase + 0x400000, two_runs);
    EXPECT_EQ(TakeProtects(), (Pair{1, 30}));
    manager->UpdatePageWatchersForRegion<false>(kBase, one_run);
    EXPECT_EQ(TakeProtects(), (Pair{1, 10}));

    // Run queries of the page set.
    RegionBits bits;
    // An empty set answers with an empty range: both ends at 1024 when searching forwards, both at
    // 0 when searching backwards. A loop over runs can therefore stop at a start of 1024.
    EXPECT_EQ(bits.FirstRange(), (std::pair<std::size_t, std::size_t>{1024, 1024}));
    EXPECT_EQ(bits.LastRange(), (std::pair<std::size_t, std::size_t>{0, 0}));
    bits.SetRange(60, 70);
    bits.SetRange(1000, 1024);
    EXPECT_EQ(bits.FirstRange(), (std::pair<std::size_t, std::size_t>{60, 70}));
    // A start inside a run cuts the run's front off. Bit 70 is already outside 60 to 70, so the
    // search from there moves on to 1000.
    EXPECT_EQ(bits.FirstRangeFrom(65), (std::pair<std::size_t, std::size_t>{65, 70}));
    EXPECT_EQ(bits.FirstRangeFrom(70), (std::pair<std::size_t, std::size_t>{1000, 1024}));
    EXPECT_EQ(bits.LastRange(), (std::pair<std::size_t, std::size_t>{1000, 1024}));
    EXPECT_EQ(bits.FirstRangeFrom(1024), (std::pair<std::size_t, std::size_t>{1024, 1024}));
}

TEST_F(PageManagerSuite, FaultsReachTheRasterizer) {
    rasterizer.Take();
    manager->UpdatePageWatchers<true>(kBase + 4 * kPage, 2 * kPage);
    manager->UpdatePageWatchers<true, true>(kBase + 8 * kPage, kPage);
    std::thread guest([] {
        // Each thread that touches watched pages prepares itself for fault handling before its
        // first access.
        runtime_fault_thread_init();
        *reinterpret_cast<volatile u32*>(kBase + 4 * kPage + 16) = 0xC0FFEE;
        *reinterpret_cast<volatile u32*>(kBase + 4 * kPage + 20) = 0xBEEF; // writable now
        (void)*reinterpret_cast<volatile u8*>(kBase + 8 * kPage + 4093);
    });
    guest.join();
    // Two entries for three accesses: the first write lifts the watcher of page 4, so the second
    // goes straight through. The read starts 4093 bytes into its page, which leaves 4096 - 4093 =
    // 3 bytes before the next one.
    const std::vector<TestRasterizer::Call> expected{
        {'w', kBase + 4 * kPage + 16, 0},
        {'r', kBase + 8 * kPage + 4093, 3},
    };
    EXPECT_EQ(rasterizer.Take(), expected);
    // The stored value shows that the faulting write was carried out after the handler returned.
    // Page 5 stays read-only because the handler lifted one page, not the whole watched range.
    EXPECT_EQ(*reinterpret_cast<volatile u32*>(kBase + 4 * kPage + 16), 0xC0FFEEu);
    EXPECT_EQ(Prot(4), "rw-");
    EXPECT_EQ(Prot(5), "r--");
    EXPECT_EQ(Prot(8), "rw-");
    EXPECT_EQ(PageManager::FaultAccessSize(kBase + 100), 8u);
    EXPECT_EQ(PageManager::FaultAccessSize(kBase + 4093), 3u);
    EXPECT_EQ(PageManager::FaultAccessSize(kBase + 4095), 1u);
}

TEST_F(PageManagerSuite, ThreadsUpdatingWhileOthersFaultEndUnwatched) {
    constexpr int kUpdaters = 8;
    constexpr int kRounds = 200;
    // The writers' faults leave the watchers to their owners: a write goes through once the
    // updaters have taken theirs away.
    rasterizer.unwatch = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kUpdaters; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // The first page is between 0 and 39, so with eight pages the highest one touched
                // is 46; the final check over 48 pages covers them all. Neighbouring updaters
                // overlap on purpose, and each removes exactly what it added.
                const u64 first = kBase + ((t * 3 + i) % 40) * kPage;
                manager->UpdatePageWatchers<true>(first, 8 * kPage);
                manager->UpdatePageWatchers<false>(first, 8 * kPage);
            }
        });
    }
    std::atomic<bool> stop{false};
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            runtime_fault_thread_init();
            while (!stop.load()) {
                *reinterpret_cast<volatile u32*>(kBase + (t * 20 + 3) * kPage) = 1;
            }
        });
    }
    // The updaters are joined before stop is set, so the writers keep faulting during all the
    // updates. With the last watcher gone a blocked write completes, and its loop gets to see
    // stop. Entries 0 to 7 are updaters, 8 and 9 are writers.
    for (int t = 0; t < kUpdaters; ++t) {
        threads[t].join();
    }
    stop = true;
    threads[kUpdaters].join();
    threads[kUpdaters + 1].join();
    for (u64 page = 0; page < 48; ++page) {
        EXPECT_EQ(manager->StateOf(kBase + page * kPage).num_write_watchers, 0u) << page;
        EXPECT_EQ(Prot(page), "rw-") << page;
    }
}

// Nobody lifts the watcher while the rasterizer reports each fault as handled, so the write would
// repeat for ever. The manager gives up after kLivelockTime without a change in the region, and
// the fault goes on to the thread's recovery point.
TEST_F(PageManagerSuite, AFaultThatNeverGoesAwayIsPassedOn) {
    rasterizer.unwatch = false;
    manager->UpdatePageWatchers<true>(kBase + 30 * kPage, kPage);
    std::atomic<int> recovered{0};
    std::thread guest([&] {
        runtime_fault_thread_init();
        static thread_local ps4_jmp_buf jump;
        // The first return is 0 and arms the recovery point just around the write. A fault nobody
        // handles jumps back here with a non-zero value and lands in the else branch.
        if (ps4_setjmp(jump) == 0) {
            runtime_fault_recover = jump;
            *reinterpret_cast<volatile u32*>(kBase + 30 * kPage) = 1;
            runtime_fault_recover = nullptr;
        } else {
            recovered = 1;
        }
    });
    guest.join();
    EXPECT_EQ(recovered.load(), 1);
    // More than one recorded call shows that the write was retried before the fault was passed on.
    EXPECT_GT(rasterizer.Take().size(), 1u);
    manager->UpdatePageWatchers<false>(kBase + 30 * kPage, kPage);
}

TEST_F(PageManagerSuite, DeclinedFaultsAndAManagerGone) {
    manager->UpdatePageWatchers<true>(kBase + 40 * kPage, kPage);
    std::atomic<int> recovered{0};
    const auto write_under_recovery = [&] {
        runtime_fault_thread_init();
        static thread_local ps4_jmp_buf jump;
        if (ps4_setjmp(jump) == 0) {
            runtime_fault_recover = jump;
            *reinterpret_cast<volatile u32*>(kBase + 40 * kPage) = 1;
            runtime_fault_recover = nullptr;
        } else {
            recovered.fetch_add(1);
        }
    };
    rasterizer.Take();
    std::thread marked([&] {
        // The mark belongs to the calling thread, so it is set inside the new thread. The fault
        // then goes to the recovery point without the rasterizer hearing of it.
        const FaultDeclineScope decline;
        write_under_recovery();
    });
    marked.join();
    EXPECT_EQ(recovered.load(), 1);
    EXPECT_TRUE(rasterizer.Take().empty());
    manager.reset(); // the handler stays registered and declines
    // Page 40 is still read-only after the manager's end, so this write faults too and raises the
    // count from 1 to 2.
    std::thread after(write_under_recovery);
    after.join();
    EXPECT_EQ(recovered.load(), 2);
    EXPECT_TRUE(rasterizer.Take().empty());
}

// Watching every other page of 70 000 splits the mapping past the host's mapping limit (65 530
// by default): the refused watch stops the run instead of leaving a page watched in name only.
void WatchAlternatePages(PageManager& manager) {
    constexpr u64 kPages = 70'000;
    constexpr u64 kFar = kBase + 0x10000000;
    MapDirect(kFar, kPages * kPage);
    for (u64 page = 0; page < kPages; page += 2) {
        manager.UpdatePageWatchers<true>(kFar + page * kPage, kPage);
    }
}

TEST_F(PageManagerSuite, AWatchTheHostRefusesStops) {
    if (!std::filesystem::exists("/proc/sys/vm/max_map_count")) {
        GTEST_SKIP() << "no mapping limit to reach";
    }
    std::ifstream limit_file{"/proc/sys/vm/max_map_count"};
    u64 limit = 0;
    limit_file >> limit;
    // Zero means that the limit could not be read. Above 65 530 the loop might finish without a
    // refusal, so the test is skipped.
    if (limit == 0 || limit > 65'530) {
        GTEST_SKIP() << "the host allows " << limit << " mappings";
    }
    // In this style the child process starts the test program afresh and runs this test up to the
    // statement, instead of continuing from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(WatchAlternatePages(*manager), ::testing::ExitedWithCode(23),
                "raise vm.max_map_count");
}

TEST_F(PageManagerSuite, MisuseStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(manager->UpdatePageWatchers<false>(kBase, kPage), ::testing::ExitedWithCode(23),
                "Not enough watchers");
    EXPECT_EXIT(
        {
            for (u32 i = 0; i <= PageState::MaxWatchers; ++i) {
                manager->UpdatePageWatchers<true>(kBase, kPage);
            }
        },
        ::testing::ExitedWithCode(23), "Too many watchers");
    RegionBits two_runs;
    two_runs.SetRange(0, 2);
    two_runs.SetRange(4, 6);
    // RegionMasks accepts two runs at an aligned base; here the base is one page past the 4 MiB
    // boundary.
    EXPECT_EXIT(manager->UpdatePageWatchersForRegion<true>(kBase + kPage, two_runs),
                ::testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace
} // namespace VideoCore
