// The memory tracker on real guest memory with the page manager and the test rasterizer, whose write
// faults read the page back and mark it CPU-modified and whose read faults read it back. Host
// protection from /proc/self/maps is the oracle. The readbacks mode comes from the environment (the
// test runs once per mode).
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shim/ps4_stats.h"
#include "test_rasterizer.h"
#include "toggle/toggle.h"
#include "video_core/buffer_cache/memory_tracker.h"

namespace VideoCore::Test {
namespace {

// Puts a MemoryTracker through uploads, CPU and GPU marks, read watches and real loads and stores,
// and compares its answers with the page manager's watcher counts and the protection the host
// reports. The fixture maps three regions and connects tracker, page manager and rasterizer; a
// faulting access returns through the rasterizer to the fixture's handlers, which update the
// tracker so that the access can finish. Regions come into being on demand, and a page in a region
// not yet created counts as CPU-modified and unprotected. Fixed cases come first, then a random
// run against a model, hot pages, threads that fault during an upload, and the parsing of the
// mode.
constexpr u64 kRegionSize = 4ull << 20;
constexpr u64 kRegions = 3;
// 3072 pages of 4 KiB, 1024 to a region, so page / 1024 is the region's index in the tests below.
constexpr u64 kPages = kRegions * kRegionSize / kPage;

u64 PageAt(u64 page) {
    return kGuestBase + page * kPage;
}

// Selects the column of Expect::host, so those columns must follow the numeric order of the enum,
// in which Precise is 2.
int ModeIndex() {
    return static_cast<int>(ReadbacksMode());
}

// Whether a GPU-modified page with this read watch is read-protected in the process's mode.
bool ReadProtects(bool gpu, bool read_watch) {
    switch (ReadbacksMode()) {
    case GpuReadbacksMode::Precise:
        return gpu;
    // These two modes follow the same rule here: without a read watch, a GPU-modified page stays
    // readable.
    case GpuReadbacksMode::Relaxed:
    case GpuReadbacksMode::Selective:
        return gpu && read_watch;
    case GpuReadbacksMode::Disabled:
        break;
    }
    return false;
}

// The host mappings, parsed once per check.
struct HostMap {
    // The permissions are three characters without a terminator that can be relied on, so At
    // passes the length explicitly.
    struct Entry {
        u64 low;
        u64 high;
        char perms[4];
    };
    std::vector<Entry> entries;

    // If the file can't be opened the map stays empty, At returns empty strings and the
    // comparisons with a real protection fail.
    static HostMap Read() {
        HostMap map;
        FILE* maps = std::fopen("/proc/self/maps", "r");
        char line[512];
        while (maps != nullptr && std::fgets(line, sizeof(line), maps) != nullptr) {
            Entry entry{};
            char perms[5] = {};
            if (std::sscanf(line, "%" SCNx64 "-%" SCNx64 " %4s", &entry.low, &entry.high, perms) ==
                3) {
                // Drops the fourth character, which tells private from shared mappings and says
                // nothing about protection.
                std::copy(perms, perms + 3, entry.perms);
                map.entries.push_back(entry);
            }
        }
        if (maps != nullptr) {
            std::fclose(maps);
        }
        return map;
    }
    // The binary search relies on the kernel listing mappings in ascending order. With
    // 0x1000-0x3000 and 0x5000-0x6000, address 0x3000 skips the first entry because its end is
    // exclusive, then finds the second starting above it, and the result is empty for unmapped.
    std::string At(u64 address) const {
        auto it = std::partition_point(entries.begin(), entries.end(),
                                       [&](const Entry& e) { return e.high <= address; });
        if (it == entries.end() || it->low > address) {
            return {};
        }
        return std::string(it->perms, 3);
    }
};

// The time FakeNow reports. It stands still until a test moves it, so hot periods can be checked
// to the second without waiting.
std::chrono::steady_clock::time_point g_fake_now{};
std::chrono::steady_clock::time_point FakeNow() {
    return g_fake_now;
}

class MemoryTrackerTest : public GuestMemoryTest {
public:
    void SetUp() override {
        GuestMemoryTest::SetUp();
        MapGuest(kGuestBase, kRegions * kRegionSize);
        // Hot page handling is switched off by default, since a hot page stays writable after an
        // upload and would break the protections expected below. The test for hot pages switches
        // it back on.
        runtime_disabled_optimizations.store(Ps4Toggle::HotPages);
        Fresh();
    }
    // The toggles and the clock are process-wide and would leak into the next test if they were
    // not reset. The tracker goes before the manager whose raw pointer it was given.
    void TearDown() override {
        runtime_disabled_optimizations.store(0);
        Detail::SetHotPageClock(nullptr);
        tracker.reset();
        manager.reset();
        GuestMemoryTest::TearDown();
    }

    // A new page manager and tracker over unprotected memory.
    void Fresh() {
        tracker.reset();
        manager.reset();
        // The previous case may have left pages protected. A new manager starts without watchers,
        // so the host has to start from read-write for the two to agree.
        Core::MemoryManager::Instance()->GetAddressSpace().Protect(
            kGuestBase, kRegions * kRegionSize, Core::MemoryPermission::ReadWrite);
        manager = std::make_unique<PageManager>(&rasterizer);
        tracker = std::make_unique<MemoryTracker>(manager.get());
        // The rasterizer lives on while the manager is replaced, so it must be attached to the new
        // one each time.
        rasterizer.Attach(manager.get());
        rasterizer.SetWriteHandler(&WriteFault, this);
        rasterizer.SetReadHandler(&ReadFault, this);
    }

    // A CPU write to a watched page: read back what the GPU wrote, then the page is the CPU's.
    static bool WriteFault(void* context, VAddr address) {
        auto* self = static_cast<MemoryTrackerTest*>(context);
        // Counted before the tracker is called, because the calls below can block on a region
        // lock. The threaded test relies on this to see that a writer has reached its fault.
        self->entered.fetch_add(1);
        const VAddr page = address & ~(kPage - 1);
        self->tracker->UnmarkRegionAsGpuModified(page, kPage);
        // The CPU mark takes away the write watch, which makes the page writable and lets the
        // faulting store complete.
        self->tracker->MarkRegionAsCpuModified(page, kPage);
        return true;
    }
    // Clears the GPU mark but adds no CPU mark, so a clean page keeps its write watch and a later
    // store to it still faults.
    static bool ReadFault(void* context, VAddr address, u64) {
        auto* self = static_cast<MemoryTrackerTest*>(context);
        self->tracker->UnmarkRegionAsGpuModified(address & ~(kPage - 1), kPage);
        return true;
    }

    // Breaks the uploaded runs into page indices counted from kGuestBase, which lets a caller
    // compare them with page numbers whatever the run lengths.
    void Upload(u64 page, u64 pages, bool written, std::vector<u64>* taken = nullptr) {
        tracker->ForEachUploadRange(PageAt(page), pages * kPage, written, [&](VAddr a, u64 s) {
            for (VAddr p = a; p < a + s; p += kPage) {
                if (taken != nullptr) {
                    taken->push_back((p - kGuestBase) / kPage);
                }
            }
        });
    }
    void Write(u64 page, u32 value) {
        *reinterpret_cast<volatile u32*>(PageAt(page) + 64) = value;
    }
    // Volatile keeps the load even when the caller drops the value and wants just the possible
    // fault.
    u32 Read(u64 page) {
        return *reinterpret_cast<volatile u32*>(PageAt(page) + 64);
    }

    TestRasterizer rasterizer{TestRasterizer::OnFault::Decline};
    std::unique_ptr<PageManager> manager;
    std::unique_ptr<MemoryTracker> tracker;
    // Atomic because several threads can be inside the write handler at the same time.
    std::atomic<int> entered{0};
};

TEST_F(MemoryTrackerTest, EdgeCasesInThisReadbacksMode) {
    // The state of one page after a case. Watcher counts are not listed because they follow from
    // the other columns: one write watcher if the page is not CPU-modified, one read watcher if
    // the host denies all access.
    struct Expect {
        u64 page;
        bool cpu;
        bool gpu;
        const char* host[4]; // by mode: Disabled, Relaxed, Precise, Selective
    };
    struct Case {
        const char* name;
        std::function<void(MemoryTrackerTest&)> run;
        std::vector<Expect> expect;
    };
    const Case cases[] = {
        {"a CPU query on a never-touched address creates the region",
         [](MemoryTrackerTest& t) {
             // Sixteen bytes are enough to create the whole region, and its pages start out
             // CPU-modified.
             EXPECT_TRUE(t.tracker->IsRegionCpuModified(PageAt(5), 16));
             EXPECT_NE(t.tracker->FindRegion(PageAt(5)), nullptr);
             // Page 1030 lies in region 1. The GPU query answers false for a missing region and
             // does not create it.
             EXPECT_FALSE(t.tracker->IsRegionGpuModified(PageAt(1030), kPage));
             EXPECT_EQ(t.tracker->FindRegion(PageAt(1030)), nullptr);
         },
         {{5, true, false, {"rw-", "rw-", "rw-", "rw-"}}}},
        {"an upload makes a page clean and write-watched; a CPU mark counts one fault",
         [](MemoryTrackerTest& t) {
             t.Upload(0, 1, false);
             EXPECT_EQ(t.manager->GetPageState(PageAt(0)).num_write_watchers, 1);
             EXPECT_EQ(HostMap::Read().At(PageAt(0)), "r--");
             // The counter is shared by the whole process, so the case looks at the difference.
             const u64 faults = Ps4Stats::tracker_faults.load();
             t.tracker->MarkRegionAsCpuModified(PageAt(0) + 100, 8);
             EXPECT_EQ(Ps4Stats::tracker_faults.load() - faults, 1u);
             // The page is already CPU-modified, so there is no watch left to remove and nothing
             // more is counted.
             t.tracker->MarkRegionAsCpuModified(PageAt(0), kPage);
             EXPECT_EQ(Ps4Stats::tracker_faults.load() - faults, 1u);
         },
         {{0, true, false, {"rw-", "rw-", "rw-", "rw-"}}, {1, true, false, {"rw-", "rw-", "rw-", "rw-"}}}},
        {"a GPU write read-protects only where the mode says",
         [](MemoryTrackerTest& t) { t.Upload(2, 1, true); },
         {{2, false, true, {"r--", "r--", "---", "r--"}}}},
        {"a read-watched GPU write",
         [](MemoryTrackerTest& t) {
             // The query is made for its side effect: WatchReads skips regions that don't exist,
             // so the region has to be created first.
             t.tracker->IsRegionCpuModified(PageAt(3), kPage);
             t.tracker->WatchReads(PageAt(3), kPage, true);
             t.Upload(3, 1, true);
         },
         {{3, false, true, {"r--", "---", "---", "---"}}}},
        {"a readback lifts the read protection",
         [](MemoryTrackerTest& t) {
             t.tracker->IsRegionCpuModified(PageAt(3), kPage);
             t.tracker->WatchReads(PageAt(3), kPage, true);
             t.Upload(3, 1, true);
             // The page is still clean after this, so its write watch remains and the host shows
             // it read-only, not read-write.
             t.tracker->UnmarkRegionAsGpuModified(PageAt(3), kPage);
         },
         {{3, false, false, {"r--", "r--", "r--", "r--"}}}},
        {"a fault window leaves a GPU-modified page alone",
         [](MemoryTrackerTest& t) {
             t.Upload(4, 5, false);
             t.Upload(6, 1, true);
             // The window covers pages 4 to 8. Page 6 carries a GPU mark that has not been read
             // back and keeps its state, while its neighbours become CPU-modified and writable
             // without faults of their own.
             t.tracker->ExtendWriteFault(PageAt(4), 5 * kPage);
         },
         {{4, true, false, {"rw-", "rw-", "rw-", "rw-"}},
          {6, false, true, {"r--", "r--", "---", "r--"}},
          {8, true, false, {"rw-", "rw-", "rw-", "rw-"}}}},
        {"5 MiB from 1 MiB below a region boundary is two pieces under their own locks",
         [](MemoryTrackerTest& t) {
             std::vector<std::pair<VAddr, u64>> runs;
             t.tracker->IsRegionCpuModified(kGuestBase, kRegionSize); // region 0 exists
             // The range runs from page 768 up to page 2048, so it takes the last 1 MiB of region
             // 0 and the whole of region 1. Pages 767 and 2048 just outside must stay untouched.
             t.tracker->ForEachUploadRange(kGuestBase + 3 * (1ull << 20), 5ull << 20, false,
                                           [&](VAddr a, u64 s) {
                                               runs.emplace_back(a, s);
                                               RegionManager* own = t.tracker->FindRegion(a);
                                               // During a callback the region of that piece is
                                               // locked and the other one is free, so this upload
                                               // does not hold both at once.
                                               EXPECT_FALSE(own->lock.try_lock());
                                               RegionManager* other = t.tracker->FindRegion(
                                                   a < kGuestBase + kRegionSize ? a + kRegionSize
                                                                                : kGuestBase);
                                               // Region 1 may not exist yet while the piece in
                                               // region 0 is being handled.
                                               if (other != nullptr) {
                                                   EXPECT_TRUE(other->lock.try_lock());
                                                   other->lock.unlock();
                                               }
                                           });
             EXPECT_EQ(runs, (std::vector<std::pair<VAddr, u64>>{
                                 {kGuestBase + 3 * (1ull << 20), 1ull << 20},
                                 {kGuestBase + kRegionSize, kRegionSize}}));
         },
         {{767, true, false, {"rw-", "rw-", "rw-", "rw-"}},
          {768, false, false, {"r--", "r--", "r--", "r--"}},
          {2047, false, false, {"r--", "r--", "r--", "r--"}},
          {2048, true, false, {"rw-", "rw-", "rw-", "rw-"}}}},
        {"ranges are clipped at 2^40",
         [](MemoryTrackerTest& t) {
             constexpr u64 kTop = 1ull << 40;
             // The range starts one page below the limit, so that single page decides the answer.
             EXPECT_TRUE(t.tracker->IsRegionCpuModified(kTop - kPage, 1ull << 30));
             EXPECT_NE(t.tracker->FindRegion(kTop - 1), nullptr);
             // Address plus size wraps around here, to 2^40 - 1. The range begins at the limit, so
             // nothing is left after clipping and the answer is false.
             EXPECT_FALSE(t.tracker->IsRegionGpuModified(kTop, ~u64{0}));
             std::vector<std::pair<VAddr, u64>> runs;
             ::testing::internal::CaptureStderr(); // not GPU mapped: a warning
             // The plain sum of address and size would wrap to a value below the start; the
             // clipped range must still deliver exactly the last page.
             t.tracker->ForEachUploadRange(kTop - kPage, ~u64{0} - 10, false,
                                           [&](VAddr a, u64 s) { runs.emplace_back(a, s); });
             // Takes back the write watch which the upload placed on the last page, so the case
             // ends with no watcher there.
             t.tracker->MarkRegionAsCpuModified(kTop - kPage, 3 * kPage);
             ::testing::internal::GetCapturedStderr();
             EXPECT_EQ(runs, (std::vector<std::pair<VAddr, u64>>{{kTop - kPage, kPage}}));
             EXPECT_EQ(t.manager->GetPageState(kTop - kPage).num_write_watchers, 0);
         },
         {}},
    };
    const int mode = ModeIndex();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        c.run(*this);
        // One snapshot serves all expectations of a case, because the queries below may create a
        // region but don't change protection.
        const HostMap map = HostMap::Read();
        for (const Expect& e : c.expect) {
            SCOPED_TRACE(::testing::Message() << "page " << e.page);
            EXPECT_EQ(tracker->IsRegionCpuModified(PageAt(e.page), kPage), e.cpu);
            EXPECT_EQ(tracker->IsRegionGpuModified(PageAt(e.page), kPage), e.gpu);
            const std::string host = map.At(PageAt(e.page));
            EXPECT_EQ(host, e.host[mode]);
            const PageState state = manager->GetPageState(PageAt(e.page));
            // A clean page keeps its one write watcher even when a read watcher has already
            // removed all access.
            EXPECT_EQ(state.num_write_watchers, e.cpu ? 0 : 1);
            EXPECT_EQ(state.num_read_watchers, host == "---" ? 1 : 0);
        }
    }
}

// What the tracker should know about a page. The flags are independent: a page can be CPU- and
// GPU-modified together, and a read watch outlasts readbacks and CPU marks.
TEST_F(MemoryTrackerTest, RandomOperationsMatchAPerPageModel) {
    struct Page {
        bool cpu = true;
        bool gpu = false;
        bool read_watch = false;
    };
    std::vector<Page> model(kPages);
    // In the model, uploads and CPU queries create regions, and the other operations pass over
    // missing ones. A page loses its CPU flag only in a region that exists.
    bool region_exists[kRegions] = {};
    const auto exists = [&](u64 page) { return region_exists[page / 1024]; };
    const auto protected_read = [&](u64 page) {
        return exists(page) && ReadProtects(model[page].gpu, model[page].read_watch);
    };
    std::mt19937 random(2024);
    int write_faults = 0;
    for (int step = 0; step < 2500; ++step) {
        // A byte range with ragged ends, mostly small, sometimes across regions.
        const u64 first = random() % kPages;
        // One length in eight can reach 1500 pages, more than the 1024 of a region, so that ranges
        // cross boundaries; the others stay within 24.
        const u64 length = random() % 8 == 0 ? 1 + random() % 1500 : 1 + random() % 24;
        const u64 last = std::min<u64>(kPages, first + length);
        const VAddr address = PageAt(first) + (random() % 3 == 0 ? random() % kPage : 0);
        const VAddr end = PageAt(last) - (random() % 3 == 0 ? random() % kPage : 0);
        // When ragged ends cross inside a single page, one byte remains. A start 3000 bytes into
        // page 10 and an end 2000 bytes before page 11 would otherwise give a negative length.
        const u64 size = end > address ? end - address : 1;
        const u64 page_begin = first;
        // Rounds up, so a partly covered last page counts in full. From 100 bytes into page 10 to
        // 200 bytes before page 12 the result is 12, meaning pages 10 and 11.
        const u64 page_end = (address + size - kGuestBase + kPage - 1) / kPage;
        const int op = static_cast<int>(random() % 9);
        SCOPED_TRACE(::testing::Message() << "step " << step << " op " << op << " pages "
                                          << page_begin << "-" << page_end);
        u64 check_begin = page_begin;
        u64 check_end = page_end;
        switch (op) {
        case 0: { // upload, read or written
            const bool written = random() % 2 == 0;
            std::vector<u64> taken;
            tracker->ForEachUploadRange(address, size, written, [&](VAddr a, u64 s) {
                for (VAddr p = a; p < a + s; p += kPage) {
                    taken.push_back((p - kGuestBase) / kPage);
                }
            });
            std::vector<u64> expected;
            // Only CPU-modified pages are handed to the callback, but the whole range becomes
            // clean, and a written upload marks all of it GPU-modified, including pages that
            // needed no copy.
            for (u64 p = page_begin; p < page_end; ++p) {
                region_exists[p / 1024] = true;
                if (model[p].cpu) {
                    expected.push_back(p);
                }
                model[p].cpu = false;
                if (written) {
                    model[p].gpu = true;
                }
            }
            ASSERT_EQ(taken, expected);
            break;
        }
        case 1:
            tracker->MarkRegionAsCpuModified(address, size);
            // Needs no check for a missing region, since the pages there are CPU-modified already.
            // The GPU flag is left alone.
            for (u64 p = page_begin; p < page_end; ++p) {
                model[p].cpu = true;
            }
            break;
        case 2:
            tracker->UnmarkRegionAsGpuModified(address, size);
            for (u64 p = page_begin; p < page_end; ++p) {
                if (exists(p)) {
                    model[p].gpu = false;
                }
            }
            break;
        case 3: {
            const bool enable = random() % 2 == 0;
            tracker->WatchReads(address, size, enable);
            for (u64 p = page_begin; p < page_end; ++p) {
                // The watch is stored even if the page has no GPU mark, and takes effect once the
                // GPU writes it.
                if (exists(p)) {
                    model[p].read_watch = enable;
                }
            }
            break;
        }
        case 4: // a fault window
            tracker->ExtendWriteFault(address, size);
            for (u64 p = page_begin; p < page_end; ++p) {
                // A page with a GPU mark is passed over, unlike in a plain CPU mark.
                if (exists(p) && !model[p].gpu && !model[p].cpu) {
                    model[p].cpu = true;
                }
            }
            break;
        case 5: { // a real CPU write
            // A page that is both CPU- and GPU-modified has no write watcher, yet a store to it
            // still faults if the mode protects its reads, because the host then denies all
            // access.
            const bool faults = exists(first) && (protected_read(first) || !model[first].cpu);
            const int before = rasterizer.WriteCount();
            Write(first, static_cast<u32>(step));
            ASSERT_EQ(rasterizer.WriteCount() - before, faults ? 1 : 0);
            // This load raises no fault of its own: either the page was not read-protected, or the
            // handler has just cleared its GPU mark.
            ASSERT_EQ(Read(first), static_cast<u32>(step));
            if (faults) {
                model[first].gpu = false;
                model[first].cpu = true;
                ++write_faults;
            }
            check_begin = first;
            check_end = first + 1;
            break;
        }
        case 6: { // a real CPU read
            const bool faults = protected_read(first);
            const int before = rasterizer.ReadCount();
            (void)Read(first);
            ASSERT_EQ(rasterizer.ReadCount() - before, faults ? 1 : 0);
            if (faults) {
                // The CPU flag stays as it was, so a clean page goes back to read-only and not to
                // writable.
                model[first].gpu = false;
            }
            check_begin = first;
            check_end = first + 1;
            break;
        }
        case 7: { // the CPU query creates regions until one answers true
            bool answer = false;
            // Steps from region to region and stops at the first true answer. For pages 1000 to
            // 2100 with page 1010 CPU-modified, region 0 decides, and regions 1 and 2 are not
            // created by the query.
            for (u64 p = page_begin; p < page_end && !answer; p = (p / 1024 + 1) * 1024) {
                region_exists[p / 1024] = true;
                const u64 stop = std::min<u64>(page_end, (p / 1024 + 1) * 1024);
                for (u64 q = p; q < stop; ++q) {
                    answer = answer || model[q].cpu;
                }
            }
            ASSERT_EQ(tracker->IsRegionCpuModified(address, size), answer);
            break;
        }
        case 8: {
            bool answer = false;
            for (u64 p = page_begin; p < page_end; ++p) {
                // Missing regions count as not GPU-modified and stay missing.
                answer = answer || (exists(p) && model[p].gpu);
            }
            ASSERT_EQ(tracker->IsRegionGpuModified(address, size), answer);
            break;
        }
        }
        const HostMap map = HostMap::Read();
        for (u64 p = check_begin; p < check_end; ++p) {
            const bool write_watched = exists(p) && !model[p].cpu;
            const bool read_protected = protected_read(p);
            // Read protection takes precedence, because no access at all also covers the write
            // watch.
            const char* host = read_protected ? "---" : write_watched ? "r--" : "rw-";
            ASSERT_EQ(map.At(PageAt(p)), host) << "page " << p;
            const PageState state = manager->GetPageState(PageAt(p));
            ASSERT_EQ(state.num_write_watchers, write_watched ? 1 : 0) << "page " << p;
            ASSERT_EQ(state.num_read_watchers, read_protected ? 1 : 0) << "page " << p;
        }
    }
    // Guards against a run in which the stores hardly ever hit a protected page and the fault path
    // goes untested.
    EXPECT_GT(write_faults, 20);
}

// Uploading puts the write watch back, so the store in each of the three rounds faults once, and
// the third fault turns the page hot.
TEST_F(MemoryTrackerTest, ThirdFaultMakesAPageHotForTheHotPeriod) {
    runtime_disabled_optimizations.store(0);
    g_fake_now = std::chrono::steady_clock::time_point{} + std::chrono::hours{1};
    Detail::SetHotPageClock(&FakeNow);
    constexpr u64 kHotPage = 7;
    RegionManager* region = nullptr;
    const u64 hot_before = Ps4Stats::hot_pages.load();
    for (int fault = 1; fault <= 3; ++fault) {
        Upload(kHotPage, 1, false);
        ASSERT_EQ(HostProtection(PageAt(kHotPage)), "r--") << fault;
        const int before = rasterizer.WriteCount();
        Write(kHotPage, fault);
        ASSERT_EQ(rasterizer.WriteCount() - before, 1);
        region = tracker->FindRegion(PageAt(kHotPage));
        EXPECT_EQ(region->Hot().Get(kHotPage), fault == 3) << fault;
    }
    EXPECT_EQ(Ps4Stats::hot_pages.load() - hot_before, 1u);

    // Inside the period the page is still uploaded but stays CPU-modified and writable.
    g_fake_now += std::chrono::seconds{20};
    std::vector<u64> taken;
    // The clock stood still during the faults, so this upload comes exactly 20 seconds after the
    // page turned hot, which still counts as inside the period.
    Upload(kHotPage, 1, false, &taken);
    EXPECT_EQ(taken, std::vector<u64>{kHotPage});
    EXPECT_EQ(HostProtection(PageAt(kHotPage)), "rw-");
    EXPECT_TRUE(tracker->IsRegionCpuModified(PageAt(kHotPage), kPage));
    const int before = rasterizer.WriteCount();
    Write(kHotPage, 4);
    // The upload placed no write watch on the hot page, so this store goes through without a
    // fault.
    EXPECT_EQ(rasterizer.WriteCount(), before);

    // The first upload after it ends the hot period.
    g_fake_now += std::chrono::seconds{1};
    taken.clear();
    // At 21 seconds the page is uploaded once more, but this time it becomes clean and
    // write-watched again, and the hot count drops back.
    Upload(kHotPage, 1, false, &taken);
    EXPECT_EQ(taken, std::vector<u64>{kHotPage});
    EXPECT_EQ(HostProtection(PageAt(kHotPage)), "r--");
    EXPECT_TRUE(region->Hot().None());
    EXPECT_EQ(Ps4Stats::hot_pages.load(), hot_before);
}

TEST_F(MemoryTrackerTest, FaultsWaitForAWrittenUploadAcrossRegions) {
    const u64 pages[4] = {600, 1100, 1900, 2600}; // regions 0, 1, 1, 2
    std::atomic<int> completed{0};
    std::vector<std::thread> threads;
    entered = 0;
    std::vector<std::pair<VAddr, u64>> runs;
    // The second callback runs with the pages already protected and the locks of all three regions
    // held, unlike the upload in the table above, which held one region at a time.
    tracker->ForEachUploadRange(
        PageAt(512), (2700 - 512) * kPage, true, [&](VAddr a, u64 s) { runs.emplace_back(a, s); },
        [&] {
            for (const u64 page : pages) {
                threads.emplace_back([&, page] {
                    PrepareFaultingThread();
                    // The store faults, the handler counts itself and then blocks in the tracker
                    // until the upload lets go of the region.
                    Write(page, 0xAB);
                    completed.fetch_add(1);
                });
            }
            // Every writer is inside its fault and waits for the region locks held here.
            while (entered.load() < 4) {
                std::this_thread::yield();
            }
            // No store can have finished yet, since its handler needs a lock that is released
            // after this callback.
            EXPECT_EQ(completed.load(), 0);
        });
    // Joining has to wait until the upload has returned; inside the callback it would deadlock, as
    // the writers need the locks held there.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(runs.size(), 3u); // one run per region piece
    EXPECT_EQ(completed.load(), 4);
    const HostMap map = HostMap::Read();
    for (const u64 page : pages) {
        EXPECT_EQ(Read(page), 0xABu);
        // The handlers ran after the upload had set its GPU marks, so the CPU has the last word on
        // these pages. In the opposite order they would end up GPU-modified and the stores would
        // be lost from view.
        EXPECT_TRUE(tracker->IsRegionCpuModified(PageAt(page), kPage)) << page;
        EXPECT_FALSE(tracker->IsRegionGpuModified(PageAt(page), kPage)) << page;
        EXPECT_EQ(map.At(PageAt(page)), "rw-") << page;
    }
    // The rest of the range was marked GPU-modified.
    EXPECT_TRUE(tracker->IsRegionGpuModified(PageAt(601), kPage));
    // Nobody set a read watch on this page, so Precise, mode 2, is the one mode that takes away
    // read access.
    EXPECT_EQ(map.At(PageAt(601)), ModeIndex() == 2 ? "---" : "r--");
}

TEST(ReadbacksMode, ParsesTheSwitch) {
    struct Case {
        const char* value;
        GpuReadbacksMode mode;
    };
    // Leading digits count and the rest is ignored, so "3x" is 3. Numbers outside 0 to 3 fall back
    // to Relaxed, as does an unset variable, while text without digits is treated like 0.
    for (const Case& c : {Case{nullptr, GpuReadbacksMode::Relaxed}, Case{"0", GpuReadbacksMode::Disabled},
                          Case{"2", GpuReadbacksMode::Precise}, Case{"3x", GpuReadbacksMode::Selective},
                          Case{"4", GpuReadbacksMode::Relaxed}, Case{"-1", GpuReadbacksMode::Relaxed},
                          Case{"precise", GpuReadbacksMode::Disabled}}) {
        EXPECT_EQ(ParseReadbacksMode(c.value), c.mode) << (c.value ? c.value : "unset");
    }
}

} // namespace
} // namespace VideoCore::Test
