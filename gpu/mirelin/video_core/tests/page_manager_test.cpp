// The page manager on the real guest memory model: watcher counts and the protection changes they
// cause (host protection read back from /proc/self/maps, Protect calls counted), real faults through
// the runtime's handler chain, concurrent updates, and the stops.
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/range_lock.h"
#include "fault/fault.h"
#include "shim/ps4_stats.h"
#include "test_rasterizer.h"
#include "video_core/page_manager.h"
#include "video_core/page_manager_impl.h"

namespace VideoCore::Test {
namespace page_manager_test {
namespace {

// Offset of 4 MiB from the guest base, used to place the large mapping of the mapping-limit test.
// The fixture's own 64 pages end 256 KiB above the base, so the two cannot overlap.
constexpr u64 kRegion = 4ull << 20;

// The index is widened before the multiplication, so the offset is computed in 64 bits whatever
// the page number.
u64 PageAt(u32 page) {
    return kGuestBase + u64{page} * kPage;
}

class PageManagerTest : public GuestMemoryTest {
protected:
    // The two objects need each other: the manager takes the rasterizer in its constructor, and
    // Attach then hands the manager back so that a fault can remove watchers. Tests that expect a
    // fault to be resolved depend on this second half.
    void SetUp() override {
        GuestMemoryTest::SetUp();
        MapGuest(kGuestBase, 64 * kPage);
        rasterizer.Attach(&manager);
    }

    // Declared before the manager, which keeps a pointer to it: members are built in this order
    // and destroyed in reverse, so the rasterizer outlives the manager. In the Unwatch mode a
    // fault ends with the page's watcher removed.
    TestRasterizer rasterizer{TestRasterizer::OnFault::Unwatch};
    PageManager manager{&rasterizer};
};

// One change of watchers: kinds 'w'/'W' add/remove a write watcher, 'r'/'R' a read watcher, on
// `pages` pages from `page`; 'm'/'M' add/remove write watchers through a region mask holding the
// runs [page, page + pages) and [page2, page2 + pages2) of the region at the base.
struct Step {
    char kind;
    u32 page;
    u32 pages;
    // The zero defaults make the second run the empty range [0, 0), so a mask step can describe a
    // single run.
    u32 page2 = 0;
    u32 pages2 = 0;
};

// The first template argument chooses adding or removing, the second chooses read or write
// watchers. Both are compile-time values, so each kind needs its own call. The function has to
// return void because FAIL() expands to a plain return.
void Apply(const PageManager& manager, const Step& step) {
    const u64 address = PageAt(step.page);
    const u64 size = u64{step.pages} * kPage;
    switch (step.kind) {
    case 'w':
        return manager.UpdatePageWatchers<true, false>(address, size);
    case 'W':
        return manager.UpdatePageWatchers<false, false>(address, size);
    case 'r':
        return manager.UpdatePageWatchers<true, true>(address, size);
    case 'R':
        return manager.UpdatePageWatchers<false, true>(address, size);
    case 'm':
    case 'M': {
        RegionBits mask;
        mask.SetRange(step.page, step.page + step.pages);
        mask.SetRange(step.page2, step.page2 + step.pages2);
        if (step.kind == 'm') {
            return manager.UpdatePageWatchersForRegion<true, false>(kGuestBase, mask);
        }
        return manager.UpdatePageWatchersForRegion<false, false>(kGuestBase, mask);
    }
    }
    // Ends only this function; the calling test records the failure and carries on with its next
    // step.
    FAIL() << "unknown step " << step.kind;
}

// A protection call is due when a count leaves or reaches zero. With counts 1, 2, 1 on pages 0 to
// 2, removing one watcher from each frees pages 0 and 2 but leaves page 1 at one, so the range
// splits into two calls of one page. A read watcher outranks a write watcher: the page stays "---"
// until the last reader goes, then falls back to "r--".
TEST_F(PageManagerTest, ProtectionChangesOnlyWhereCountsCrossZero) {
    struct Case {
        const char* name;
        std::vector<Step> setup;
        std::vector<Step> steps;
        // Protect calls made by `steps` alone. Neighbouring pages that need the same protection
        // share a call, while a page needing another one splits the run: a read-watched page 1
        // inside a write range over pages 0 to 2 costs three calls.
        u64 calls;
        // Pages covered by those calls, including pages whose protection was already right. With
        // page 1 watched beforehand, watching pages 0 to 2 is one call over 3 pages, since going
        // over page 1 again is what keeps it a single call.
        u64 pages;
        // Host protection of pages 0, 1, 2, 3 afterwards.
        const char* host[4];
    };
    const Case cases[] = {
        {"three unwatched pages", {}, {{'w', 0, 3}}, 1, 3, {"r--", "r--", "r--", "rw-"}},
        {"second watcher", {{'w', 0, 3}}, {{'w', 0, 3}}, 0, 0, {"r--", "r--", "r--", "rw-"}},
        {"middle page already watched", {{'w', 1, 1}}, {{'w', 0, 3}}, 1, 3,
         {"r--", "r--", "r--", "rw-"}},
        {"middle page keeps a watcher", {{'w', 0, 3}, {'w', 1, 1}}, {{'W', 0, 3}}, 2, 2,
         {"rw-", "r--", "rw-", "rw-"}},
        {"read watcher", {}, {{'r', 0, 1}}, 1, 1, {"---", "rw-", "rw-", "rw-"}},
        {"first write watcher of a read-watched page", {{'r', 0, 1}}, {{'w', 0, 1}}, 1, 1,
         {"---", "rw-", "rw-", "rw-"}},
        {"read watcher leaves a write watcher", {{'r', 0, 1}, {'w', 0, 1}}, {{'R', 0, 1}}, 1, 1,
         {"r--", "rw-", "rw-", "rw-"}},
        {"read-watched page inside a write range", {{'r', 1, 1}}, {{'w', 0, 3}}, 3, 3,
         {"r--", "---", "r--", "rw-"}},
        {"region mask of one run", {}, {{'m', 0, 10}}, 1, 10, {"r--", "r--", "r--", "r--"}},
        {"region mask of two runs", {}, {{'m', 0, 2, 3, 1}}, 2, 3, {"r--", "r--", "rw-", "r--"}},
        {"region mask of two runs removed", {{'w', 0, 4}, {'w', 2, 1}}, {{'M', 0, 2, 3, 1}}, 2, 3,
         {"rw-", "rw-", "r--", "rw-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager for each case starts with all counts at zero, so watchers left over from
        // an earlier case cannot influence this one.
        PageManager local{&rasterizer};
        for (const Step& step : c.setup) {
            Apply(local, step);
        }
        // The statistics keep growing across cases and tests, so only differences mean anything.
        // The snapshot is taken after the setup steps to leave their calls out.
        const u64 calls = Ps4Stats::protect_calls.load();
        const u64 pages = Ps4Stats::protect_pages.load();
        for (const Step& step : c.steps) {
            Apply(local, step);
        }
        EXPECT_EQ(Ps4Stats::protect_calls.load() - calls, c.calls);
        EXPECT_EQ(Ps4Stats::protect_pages.load() - pages, c.pages);
        for (u32 p = 0; p < 4; ++p) {
            EXPECT_EQ(HostProtection(PageAt(p)), c.host[p]) << "page " << p;
        }
        // Put the pages back for the next case.
        Core::MemoryManager::Instance()->GetAddressSpace().Protect(kGuestBase, 64 * kPage,
                                                                   Core::MemoryPermission::ReadWrite);
    }
}

TEST_F(PageManagerTest, RegionMaskOfTwoRunsWalksBetweenThemWithOneLock) {
    RegionBits mask;
    mask.SetRange(0, 10);
    mask.SetRange(20, 30);
    const u64 calls = Ps4Stats::protect_calls.load();
    manager.UpdatePageWatchersForRegion<true, false>(kGuestBase, mask);
    // One call for pages 0 to 9 and one for 20 to 29. The ten pages between them must be stepped
    // over without being counted or protected, which the loop below checks page by page.
    EXPECT_EQ(Ps4Stats::protect_calls.load() - calls, 2u);
    for (u32 p = 0; p < 32; ++p) {
        const bool masked = p < 10 || (p >= 20 && p < 30);
        EXPECT_EQ(manager.GetPageState(PageAt(p)).num_write_watchers, masked ? 1 : 0) << p;
        EXPECT_EQ(HostProtection(PageAt(p)), masked ? "r--" : "rw-") << p;
    }
    // The region's lock is free again, and a range over its pages can take it.
    manager.UpdatePageWatchers<false, false>(kGuestBase, 10 * kPage);
    EXPECT_EQ(HostProtection(PageAt(0)), "rw-");
    // The removal covered pages 0 to 9 only, so the second run is still watched.
    EXPECT_EQ(HostProtection(PageAt(20)), "r--");
}

TEST_F(PageManagerTest, RangesOutsideTheTrackedSpaceAreRefusedBothWays) {
    struct Case {
        u64 address;
        u64 size;
    };
    // The wrapping case guards against testing only the end of the range: 2^64 - 101 plus 200
    // comes out as 99, which looks like a low, valid end address.
    const Case cases[] = {
        {(1ull << 40) - kPage, 2 * kPage}, // ends past 2^40
        {~u64{0} - 100, 200},              // wraps
        {1ull << 40, kPage},               // starts at 2^40
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        const u64 calls = Ps4Stats::protect_calls.load();
        manager.UpdatePageWatchers<true, false>(c.address, c.size);
        // Removing is refused by the same rule, so no count goes below zero.
        manager.UpdatePageWatchers<false, false>(c.address, c.size);
        manager.UpdatePageWatchers<false, true>(c.address, c.size);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(Ps4Stats::protect_calls.load(), calls) << std::hex << c.address;
        // The captured text spans all three calls, so this shows that a refusal was reported, not
        // that each call reported one. The unchanged call counter is what covers all three.
        EXPECT_NE(log.find("leaves the tracked address space"), std::string::npos) << log;
    }
    // The last page below 2^40 is still tracked.
    manager.UpdatePageWatchers<true, false>((1ull << 40) - kPage, kPage);
    // The address is the last byte of the page, so this also shows that a lookup accepts any
    // address within a page, not just its start.
    EXPECT_EQ(manager.GetPageState((1ull << 40) - 1).num_write_watchers, 1);
    manager.UpdatePageWatchers<false, false>((1ull << 40) - kPage, kPage);
}

TEST_F(PageManagerTest, TrackingUnmappedMemoryWarnsAndCounts) {
    ::testing::internal::CaptureStderr();
    manager.UpdatePageWatchers<true, false>(PageAt(62), 4 * kPage); // two pages past the mapping
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("which is not fully GPU mapped"), std::string::npos) << log;
    // The range is pages 62 to 65 while the mapping ends after page 63. The warning does not cut
    // the update short: page 65 is counted, and the mapped page 63 is protected.
    EXPECT_EQ(manager.GetPageState(PageAt(65)).num_write_watchers, 1);
    EXPECT_EQ(HostProtection(PageAt(63)), "r--");
}

// The first store faults, the rasterizer drops the watcher, and the store is run again and
// succeeds. The second store then finds a writable page, so exactly one fault is recorded for the
// two.
TEST_F(PageManagerTest, WriteFaultReachesTheRasterizerAndTheWriteCompletes) {
    for (const bool gpu_side : {false, true}) {
        // Needed in both rounds, because the fault of the previous round removed the watcher.
        manager.UpdatePageWatchers<true, false>(PageAt(1), kPage);
        ASSERT_EQ(HostProtection(PageAt(1)), "r--");
        // Serves as the old count and also as the index of the record that the coming fault adds.
        const int before = rasterizer.WriteCount();
        OnFaultingThread([&] {
            // Set on the thread that faults, and expected to come back as the `assume_locks` value
            // of the recorded fault.
            TestRasterizer::gpu_side_thread = gpu_side;
            *reinterpret_cast<volatile u32*>(PageAt(1) + 12) = 0xC0FFEE;
            *reinterpret_cast<volatile u32*>(PageAt(1) + 16) = 0xBEEF;
        });
        ASSERT_EQ(rasterizer.WriteCount() - before, 1);
        EXPECT_EQ(rasterizer.Write(before).address, PageAt(1) + 12);
        EXPECT_EQ(rasterizer.Write(before).assume_locks, gpu_side);
        EXPECT_EQ(*reinterpret_cast<volatile u32*>(PageAt(1) + 12), 0xC0FFEEu);
        EXPECT_EQ(HostProtection(PageAt(1)), "rw-");
        EXPECT_EQ(manager.GetPageState(PageAt(1)).num_write_watchers, 0);
    }
}

// The requested size is 8 bytes, cut at the page end: offset 4093 leaves 4096 - 4093 = 3, offset
// 4088 still fits all 8, and 4095 leaves 1. The load itself is one byte wide, so the size does not
// follow the width of the access.
TEST_F(PageManagerTest, ReadFaultAsksForTheBytesUpToThePageEnd) {
    struct Case {
        u64 offset;
        u64 size;
    };
    for (const Case& c : {Case{4093, 3}, Case{100, 8}, Case{4088, 8}, Case{4095, 1}}) {
        *reinterpret_cast<volatile u8*>(PageAt(2) + c.offset) = 0x5A;
        // The byte has to be stored before this point, since a read watcher takes away write
        // access as well and the store would fault too.
        manager.UpdatePageWatchers<true, true>(PageAt(2), kPage);
        ASSERT_EQ(HostProtection(PageAt(2)), "---");
        const int before = rasterizer.ReadCount();
        u8 value = 0;
        OnFaultingThread([&] { value = *reinterpret_cast<volatile u8*>(PageAt(2) + c.offset); });
        ASSERT_EQ(rasterizer.ReadCount() - before, 1);
        EXPECT_EQ(rasterizer.Read(before).address, PageAt(2) + c.offset);
        EXPECT_EQ(rasterizer.Read(before).size, c.size) << c.offset;
        EXPECT_EQ(value, 0x5A);
        EXPECT_EQ(HostProtection(PageAt(2)), "rw-");
    }
}

// Recovers from a fault that no GPU-side handler claims, through an armed recovery point.
bool ReadRecovers(u64 address) {
    bool recovered = false;
    OnFaultingThread([&] {
        // Static storage keeps the buffer valid for as long as the recovery pointer refers to it,
        // and thread_local gives each faulting thread its own.
        static thread_local ps4_jmp_buf jump;
        // Zero means the point has just been armed; a nonzero return means the fault handling
        // jumped back here instead of finishing the load.
        if (ps4_setjmp(jump) == 0) {
            runtime_fault_recover = jump;
            (void)*reinterpret_cast<volatile u32*>(address);
            // Reached when the load succeeded. Disarming keeps a later, unrelated fault on this
            // thread from jumping back here.
            runtime_fault_recover = nullptr;
        } else {
            // The variable lives in the enclosing function's frame, not in the one that called
            // setjmp, so its value is well defined after the jump.
            recovered = true;
        }
    });
    return recovered;
}

// Two ways for a fault to go unclaimed: the thread is marked as declining, or the manager that
// protected the page is gone. In both the rasterizer must see no read, and the armed recovery
// point shows that the fault was passed on.
TEST_F(PageManagerTest, MarkedThreadsAndADestroyedManagerDeclineFaults) {
    manager.UpdatePageWatchers<true, true>(PageAt(3), kPage);
    bool recovered = false;
    OnFaultingThread([&] {
        SetThreadDeclinesPageFaults(true);
        static thread_local ps4_jmp_buf jump;
        if (ps4_setjmp(jump) == 0) {
            runtime_fault_recover = jump;
            (void)*reinterpret_cast<volatile u32*>(PageAt(3));
            runtime_fault_recover = nullptr;
        } else {
            recovered = true;
        }
        // Runs on both the normal and the recovered path, so the mark does not stay on the thread.
        SetThreadDeclinesPageFaults(false);
    });
    EXPECT_TRUE(recovered);
    EXPECT_EQ(rasterizer.ReadCount(), 0);
    EXPECT_EQ(HostProtection(PageAt(3)), "---");

    {
        TestRasterizer other;
        auto gone = std::make_unique<PageManager>(&other);
        other.Attach(gone.get());
        gone->UpdatePageWatchers<true, true>(PageAt(4), kPage);
        gone.reset();
        // The page is still inaccessible after the manager's destruction, otherwise the load would
        // succeed and this would return false.
        EXPECT_TRUE(ReadRecovers(PageAt(4)));
        EXPECT_EQ(other.ReadCount(), 0);
    }
}

TEST_F(PageManagerTest, EightUpdatersAndTwoFaultingWritersEndUnwatched) {
    // Claims faults without touching the watchers, so a blocked writer gets through only once the
    // updaters have removed theirs.
    TestRasterizer retrying{TestRasterizer::OnFault::Retry};
    PageManager shared{&retrying};
    constexpr u32 kPages = 24;
    constexpr int kRounds = 400;
    std::atomic<bool> go{false};
    std::atomic<int> updaters_left{8};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(1234 + t);
            // Holds the thread until all of them exist, so that the updates and the writes really
            // overlap.
            while (!go.load()) {
            }
            for (int r = 0; r < kRounds; ++r) {
                const u32 first = random() % kPages;
                const u32 count = 1 + random() % (kPages - first);
                const bool read = (random() & 3) == 0;
                const u64 address = PageAt(first) + random() % 64;
                // Shortening by 64 bytes makes up for the unaligned start of 0 to 63. At offset 63
                // with two pages, the last byte is 63 + 8192 - 64 = 8191, still in the second
                // page, so the range touches exactly `count` pages.
                const u64 size = u64{count} * kPage - 64;
                if (read) {
                    shared.UpdatePageWatchers<true, true>(address, size);
                    // Takes back exactly the range just added. This pairing is what lets the test
                    // demand zero counts at the end.
                    shared.UpdatePageWatchers<false, true>(address, size);
                } else {
                    shared.UpdatePageWatchers<true, false>(address, size);
                    // Widens the time during which the pages are read-only, giving the writers a
                    // better chance to hit one.
                    std::this_thread::yield();
                    shared.UpdatePageWatchers<false, false>(address, size);
                }
            }
            updaters_left.fetch_sub(1);
        });
    }
    std::vector<std::vector<u32>> written(2, std::vector<u32>(kPages, 0));
    for (int f = 0; f < 2; ++f) {
        threads.emplace_back([&, f] {
            // These threads are created directly rather than through OnFaultingThread, so they
            // prepare themselves before their first fault.
            PrepareFaultingThread();
            std::mt19937 random(99 + f);
            while (!go.load()) {
            }
            // Keeps writing while any updater is active, and for at least 199 stores even if the
            // updaters finish early.
            for (u32 i = 1; updaters_left.load() > 0 || i < 200; ++i) {
                const u32 page = random() % kPages;
                *reinterpret_cast<volatile u32*>(PageAt(page) + 256 + 4 * f) = i;
                // Recorded after the store, in a row that belongs to this writer alone. The
                // writers also use separate words, at offsets 256 and 260, so a lost store shows
                // up as a mismatch at the end.
                written[f][page] = i;
            }
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    // Without a single fault the checks below would pass without having tested anything.
    EXPECT_GT(retrying.WriteCount(), 0) << "the writers never met a watched page";
    for (u32 p = 0; p < kPages; ++p) {
        const PageState state = shared.GetPageState(PageAt(p));
        EXPECT_EQ(state.num_write_watchers, 0) << p;
        EXPECT_EQ(state.num_read_watchers, 0) << p;
        EXPECT_EQ(HostProtection(PageAt(p)), "rw-") << p;
        for (int f = 0; f < 2; ++f) {
            EXPECT_EQ(*reinterpret_cast<volatile u32*>(PageAt(p) + 256 + 4 * f), written[f][p]);
        }
    }
}

using PageManagerDeathTest = PageManagerTest;

TEST_F(PageManagerDeathTest, InconsistentCountsAndPermissionsStop) {
    // This style runs the binary afresh for the child process instead of continuing from a plain
    // fork, which matters once threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The bodies are lambdas because the comma between template arguments would split the argument
    // of the EXPECT_EXIT macro. They run in the child, so a stop there leaves the test process
    // alive.
    const auto remove_write = [&] { manager.UpdatePageWatchers<false, false>(PageAt(0), kPage); };
    const auto remove_read = [&] { manager.UpdatePageWatchers<false, true>(PageAt(0), kPage); };
    // Calls the protection layer directly, with no watcher counts involved.
    const auto protect_write_only = [&] {
        SignalImpl impl{&rasterizer};
        impl.Protect(PageAt(0), kPage, Core::MemoryPermission::Write);
    };
    const auto one_too_many = [&] {
        for (int i = 0; i < 0xFFFF; ++i) {
            manager.UpdatePageWatchers<true, false>(PageAt(0), kPage);
        }
        // The message appears only if the count reached exactly 65535, and the expected pattern
        // requires it ahead of the stop. This proves that the next addition is the one refused,
        // not an earlier one.
        if (manager.GetPageState(PageAt(0)).num_write_watchers == 0xFFFF) {
            std::fprintf(stderr, "65535 watchers held\n");
        }
        manager.UpdatePageWatchers<true, false>(PageAt(0), kPage);
    };
    const auto unaligned_region = [&] {
        RegionBits mask;
        mask.SetRange(0, 2);
        mask.SetRange(4, 5);
        // The base passed in lies one page above the start of a region, which breaks the rule that
        // a mask is applied from a region's first page.
        manager.UpdatePageWatchersForRegion<true, false>(kGuestBase + kPage, mask);
    };
    EXPECT_EXIT(remove_write(), ::testing::ExitedWithCode(23), "Not enough watchers");
    EXPECT_EXIT(remove_read(), ::testing::ExitedWithCode(23), "Not enough watchers");
    EXPECT_EXIT(protect_write_only(), ::testing::ExitedWithCode(23),
                "Attempted to protect region as write-only which is not a valid permission");
    EXPECT_EXIT(one_too_many(), ::testing::ExitedWithCode(23),
                "65535 watchers held.*Too many watchers");
    EXPECT_EXIT(unaligned_region(), ::testing::ExitedWithCode(23), "Assertion Failed!");
}

// Returns 0 when the file cannot be opened or parsed, which the caller treats as a reason to skip.
u64 MaxMapCount() {
    FILE* file = std::fopen("/proc/sys/vm/max_map_count", "r");
    unsigned long long value = 0;
    if (file != nullptr) {
        if (std::fscanf(file, "%llu", &value) != 1) {
            value = 0;
        }
        std::fclose(file);
    }
    return value;
}

TEST_F(PageManagerDeathTest, RefusedProtectionStopsNamingTheMappingLimit) {
    const u64 limit = MaxMapCount();
    if (limit == 0 || limit > 1'000'000) {
        GTEST_SKIP() << "mapping limit " << limit << " is out of reach";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Every other page watched: one host mapping per page, past the limit.
    const u64 pages = ((limit + 8192) + 3) & ~u64{3};
    const auto watch_every_other_page = [&] {
        // Mapped inside the lambda, so only the child process carries this large range.
        MapGuest(kGuestBase + kRegion, pages * kPage);
        for (u64 p = 0; p < pages; p += 2) {
            manager.UpdatePageWatchers<true, false>(kGuestBase + kRegion + p * kPage, kPage);
        }
        std::fprintf(stderr, "all protected\n");
        // Reached only if no change was refused. Exit code 0 then fails the expectation instead of
        // letting the child run on.
        std::_Exit(0);
    };
    EXPECT_EXIT(watch_every_other_page(), ::testing::ExitedWithCode(23),
                "refused to change the protection.*vm.max_map_count");
}

// The rasterizer claims each fault but leaves the watcher in place, so the same store would fault
// forever. The manager has to notice the repetition and stop with the counts in its message; the
// final exit with 0 is reached only if the store somehow completed.
TEST_F(PageManagerDeathTest, AFaultThatNeverStopsIsReportedNotSpun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto write_forever = [] {
        TestRasterizer stubborn{TestRasterizer::OnFault::Retry};
        PageManager local{&stubborn};
        local.UpdatePageWatchers<true, false>(PageAt(5), kPage);
        OnFaultingThread([] { *reinterpret_cast<volatile u32*>(PageAt(5) + 40) = 1; });
        std::_Exit(0);
    };
    EXPECT_EXIT(write_forever(), ::testing::ExitedWithCode(3),
                "keeps faulting with no watcher change \\(write watchers 1, read watchers 0\\).*"
                "Fault: write access");
}

// A thread's record of a fault claimed without a watcher change must not outlive its manager: a
// later manager starts its generations at zero again, so the same page at the same generation long
// after is a new fault, not a fault that has repeated all along.
TEST_F(PageManagerDeathTest, AFaultUnderALaterManagerIsNotTakenForTheEarlierOnesRepeat) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto fault_under_two_managers = [] {
        struct OnceThenUnwatch {
            PageManager* manager;
            int claimed = 0;
        };
        const auto handler = [](void* context, VAddr address) {
            auto& state = *static_cast<OnceThenUnwatch*>(context);
            // Even-numbered calls claim the fault and change nothing; odd-numbered ones remove the
            // watcher. A store therefore faults twice and then completes, leaving `claimed` at 2.
            if (state.claimed++ % 2 == 0) {
                return true; // claimed, nothing changed: the same fault comes back
            }
            // Rounds the fault address down to its page, here from offset 40 to 0, so that the
            // removal matches the range that was added.
            state.manager->UpdatePageWatchers<false, false>(address & ~(kPage - 1), kPage);
            return true;
        };
        // Both rounds on one thread: the record is the thread's.
        OnFaultingThread([&] {
            TestRasterizer rasterizer;
            for (int round = 0; round < 2; ++round) {
                // Built anew in each round and destroyed at its end, so the second round meets the
                // same page under a different manager.
                PageManager local{&rasterizer};
                OnceThenUnwatch state{&local};
                rasterizer.SetWriteHandler(handler, &state);
                local.UpdatePageWatchers<true, false>(PageAt(5), kPage);
                *reinterpret_cast<volatile u32*>(PageAt(5) + 40) = 1;
                if (state.claimed != 2) {
                    // The exit code names the round that went wrong: 10 for the first, 11 for the
                    // second.
                    std::_Exit(10 + round);
                }
                if (round == 0) {
                    // Waits longer than the livelock limit, so a record surviving from the first
                    // round would be old enough to make the second round's first fault look like
                    // an endless repeat.
                    std::this_thread::sleep_for(PageManager::Impl::kLivelockTime +
                                                std::chrono::milliseconds{200});
                }
            }
        });
        std::_Exit(0);
    };
    EXPECT_EXIT(fault_under_two_managers(), ::testing::ExitedWithCode(0), "");
}

// The range locks themselves.
TEST(RangeLock, TryLockGivesBackWhatItTookAndLockWaitsForTheHolder) {
    Common::SpinLock locks[8];
    locks[5].lock();
    // The result points at the first lock that could not be taken, or at the end of the range on
    // success. Locks 0 to 4 were taken before lock 5 failed, and the loop below checks that they
    // were released again.
    EXPECT_EQ(Common::TryLockRange(&locks[0], &locks[8]), &locks[5]);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(locks[i].try_lock()) << i;
        locks[i].unlock();
    }
    std::atomic<bool> holding{false};
    std::thread waiter([&] {
        Common::LockRange(&locks[2], &locks[8]);
        holding = true;
        // Takes over locks that are already held and releases them on leaving the scope. It must
        // follow LockRange and not replace it.
        Common::RangeLockGuard guard{&locks[2], &locks[8]};
    });
    // The waiter cannot finish while lock 5 is held; once it is let go the waiter takes all.
    EXPECT_FALSE(holding.load());
    locks[5].unlock();
    waiter.join();
    EXPECT_TRUE(holding.load());
    // Getting the end pointer means all eight are now held, which also shows that the waiter's
    // guard let go of its six. They have to be released by hand here.
    EXPECT_EQ(Common::TryLockRange(&locks[0], &locks[8]), &locks[8]);
    Common::UnlockRange(&locks[0], &locks[8]);
}

TEST(RangeLock, OverlappingLockersNeverDeadlock) {
    Common::SpinLock locks[16];
    int counters[16] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // Seeded with the thread number alone, so the check after the join can replay the same
            // ranges. The order of the two random draws must stay the same in both places.
            std::mt19937 random(t);
            for (int r = 0; r < 20000; ++r) {
                const int first = static_cast<int>(random() % 16);
                // Lies between first + 1 and 16, so a range is never empty and never runs past the
                // array.
                const int end = first + 1 + static_cast<int>(random() % (16 - first));
                Common::LockRange(&locks[first], &locks[end]);
                Common::RangeLockGuard guard{&locks[first], &locks[end]};
                for (int i = first; i < end; ++i) {
                    // Plain integers on purpose: if two threads ever held the same lock,
                    // increments could be lost and the totals would fall short.
                    ++counters[i];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Every increment happened under its lock: the counts add up exactly.
    std::vector<int> expected(16, 0);
    for (int t = 0; t < 6; ++t) {
        std::mt19937 random(t);
        for (int r = 0; r < 20000; ++r) {
            const int first = static_cast<int>(random() % 16);
            const int end = first + 1 + static_cast<int>(random() % (16 - first));
            for (int i = first; i < end; ++i) {
                ++expected[i];
            }
        }
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(counters[i], expected[i]) << i;
    }
}

} // namespace
} // namespace page_manager_test
} // namespace VideoCore::Test
