// The copy pool: worker counts, batches, completion callbacks across epochs, the drain and the
// parallel loop. Also built with ThreadSanitizer, and run once with the pool switched off.
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ps4_threads.h"
#include "shim/ps4_copy.h"

namespace {

using Ps4Copy::Item;

bool PoolSwitchedOff() {
    const char* value = std::getenv("VARDENNE_COPY_THREADS");
    // An unset variable leaves the pool on. atoi gives 0 for text that does not start with a
    // number, so such a value counts as off, like "0" or "-3".
    return value != nullptr && std::atoi(value) <= 0;
}

// A gate that pool work waits behind, so that tests can hold tasks pending without timing.
class Gate {
public:
    void Open() {
        std::lock_guard lock{mutex};
        open = true;
        cv.notify_all();
    }
    void Pass() {
        std::unique_lock lock{mutex};
        // The predicate is checked before sleeping, so a Pass after Open goes straight through and
        // no wake-up is lost. The gate never closes again.
        cv.wait(lock, [&] { return open; });
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
};

// A record of what ran, in sequence.
class Journal {
public:
    void Add(std::string entry) {
        std::lock_guard lock{mutex};
        entries.push_back(std::move(entry));
    }
    // Returns a copy made under the lock, so a test can search it while tasks may still add
    // entries.
    std::vector<std::string> Entries() {
        std::lock_guard lock{mutex};
        return entries;
    }

private:
    std::mutex mutex;
    std::vector<std::string> entries;
};

// Shared by the tests that queue CountItem; each sets it back to 0 before it counts.
std::atomic<int> g_items_run{0};
void CountItem(Item*) {
    g_items_run.fetch_add(1);
}

// Whether a callback registered now from another thread runs before AfterCopies returns, i.e.
// whether nothing at all is pending in the pool.
bool NothingPending() {
    bool ran_at_once = false;
    // Asked from a new thread, so that items still sitting in the caller's own batch are left
    // alone. The join comes before the result is read, which is why a plain bool is enough.
    std::thread([&] {
        // The callback may run much later, when the pending work is done.
        auto ran = std::make_shared<std::atomic<bool>>(false);
        // Captured by value: the callback shares ownership of the flag, where a reference would
        // dangle once this thread has ended.
        Ps4Copy::AfterCopies([ran] { ran->store(true); });
        ran_at_once = ran->load();
    }).join();
    return ran_at_once;
}

TEST(CopyPool, WorkerCountFromTheVariableAndTheProcessors) {
    struct Case {
        const char* variable;
        u32 processors;
        u32 workers;
    };
    // Without the variable the expected count is a quarter of the processors, held between 1 and
    // 4: 7 gives 1, 12 gives 3, 32 gives 4. With it the processors do not matter; a negative value
    // gives 0 and 17 is cut to 16.
    const Case cases[] = {
        {nullptr, 1, 1}, {nullptr, 2, 1},  {nullptr, 7, 1},   {nullptr, 8, 2},
        {nullptr, 12, 3}, {nullptr, 16, 4}, {nullptr, 32, 4}, {"0", 8, 0},
        {"-3", 8, 0},     {"17", 2, 16},    {"5", 1, 5},       {"16", 64, 16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ps4Copy::Detail::WorkerCountFor(c.variable, c.processors), c.workers)
            << (c.variable ? c.variable : "unset") << " with " << c.processors << " processors";
    }
}

// Run on its own with RESTRICT_CPUS=n:w, the test first keeps n processors of its affinity mask
// and expects the pool it then starts to have w workers.
void RestrictAffinity(u32& expected_workers, bool& restricted) {
    const char* value = std::getenv("RESTRICT_CPUS");
    restricted = value != nullptr;
    if (!restricted) {
        return;
    }
    // atoi stops at the colon: "8:2" asks for 8 processors here and for 2 workers on the next
    // line.
    const int wanted = std::atoi(value);
    expected_workers = static_cast<u32>(std::atoi(std::strchr(value, ':') + 1));
    cpu_set_t current;
    CPU_ZERO(&current);
    ASSERT_EQ(sched_getaffinity(0, sizeof(current), &current), 0);
    if (CPU_COUNT(&current) < wanted) {
        GTEST_SKIP() << "fewer than " << wanted << " processors";
    }
    cpu_set_t kept;
    CPU_ZERO(&kept);
    int count = 0;
    // Takes the lowest processors that are in the mask, not numbers 0 to n-1, since the mask may
    // have gaps: from {2, 3, 6} with 2 wanted it keeps {2, 3}.
    for (int cpu = 0; cpu < CPU_SETSIZE && count < wanted; ++cpu) {
        if (CPU_ISSET(cpu, &current)) {
            CPU_SET(cpu, &kept);
            ++count;
        }
    }
    // Pid 0 means the calling thread; threads it creates afterwards inherit the mask. This
    // therefore has to come before the first use of the pool.
    ASSERT_EQ(sched_setaffinity(0, sizeof(kept), &kept), 0);
}

TEST(CopyPool, LivePoolHasItsNamedWorkers) {
    u32 expected_workers = 0;
    bool restricted = false;
    RestrictAffinity(expected_workers, restricted);
    // A failed ASSERT or a GTEST_SKIP in the helper returns only from the helper, so the test has
    // to stop itself here.
    if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) {
        return;
    }
    const u32 workers = Ps4Copy::WorkerCount();
    if (restricted) {
        EXPECT_EQ(workers, expected_workers);
    }
    EXPECT_EQ(workers, Ps4Copy::Detail::WorkerCountFor(std::getenv("VARDENNE_COPY_THREADS"),
                                                       Ps4Threads::Available()));
    EXPECT_EQ(Ps4Copy::Enabled(), workers > 0);
    auto copy_threads = [] {
        std::set<std::string> names;
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (const dirent* entry = readdir(tasks)) {
                std::ifstream comm{std::string{"/proc/self/task/"} + entry->d_name + "/comm"};
                std::string name;
                // A thread that ends between the listing and the open has no readable name, and is
                // passed over.
                if (std::getline(comm, name) && name.rfind("ps4:Copy", 0) == 0) {
                    names.insert(name);
                }
            }
            closedir(tasks);
        }
        return names;
    };
    std::set<std::string> expected;
    for (u32 i = 0; i < workers; ++i) {
        expected.insert("ps4:Copy" + std::to_string(i));
    }
    // Each worker names itself when it starts; wait until all have (the limit only guards
    // against a hang).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    std::set<std::string> names = copy_threads();
    // With no workers both sets are empty and the loop ends at once. A surplus worker also keeps
    // the sets unequal, so it fails the check below after the limit.
    while (names != expected && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
        names = copy_threads();
    }
    EXPECT_EQ(names, expected);
}

TEST(CopyPool, BatchFlushesAt256ItemsOrOverHalfAMebibyte) {
    if (PoolSwitchedOff()) {
        GTEST_SKIP() << "the pool is switched off";
    }
    // Empties the pool and this thread's batch first: anything left by an earlier test in the
    // process would upset the counts and NothingPending.
    Ps4Copy::WaitAsync();
    g_items_run = 0;
    // 16 bytes each, so 256 of them make only 4096 bytes and the item limit is reached long before
    // the size limit.
    const Item small{CountItem, nullptr, 0, 0, 16, 0};
    for (int i = 0; i < 255; ++i) {
        Ps4Copy::QueueCopy(small);
    }
    // Still in this thread's batch: nothing was handed to the pool.
    EXPECT_TRUE(NothingPending());
    EXPECT_EQ(g_items_run.load(), 0);
    Ps4Copy::QueueCopy(small); // the 256th
    Ps4Copy::WaitAsync();
    EXPECT_EQ(g_items_run.load(), 256);

    // By size: 0x40000 + 0x3FFFF stays, one more byte flushes.
    g_items_run = 0;
    // 262144 + 262143 = 524287 bytes, one short of half a mebibyte; the 1-byte item below brings
    // the sum to 524288. Three items are far from the limit of 256.
    Ps4Copy::QueueCopy(Item{CountItem, nullptr, 0, 0, 0x40000, 0});
    Ps4Copy::QueueCopy(Item{CountItem, nullptr, 0, 0, 0x3FFFF, 0});
    EXPECT_TRUE(NothingPending());
    Ps4Copy::QueueCopy(Item{CountItem, nullptr, 0, 0, 1, 0});
    Ps4Copy::WaitAsync();
    EXPECT_EQ(g_items_run.load(), 3);

    // FlushBatch hands over what is there; WaitAsync runs the caller's own batch itself.
    g_items_run = 0;
    // The first item leaves through FlushBatch and the second stays in the batch, so a count of 2
    // needs both ways to work.
    Ps4Copy::QueueCopy(small);
    Ps4Copy::FlushBatch();
    Ps4Copy::QueueCopy(small);
    Ps4Copy::WaitAsync();
    EXPECT_EQ(g_items_run.load(), 2);
}

TEST(CopyPool, CopiesOfOneBatchRunInQueueingSequence) {
    // Static, so that the lambda below can reach it without a capture. It outlives the test body,
    // hence the clear for a repeated run.
    static std::vector<u64> order;
    order.clear();
    for (u64 i = 0; i < 200; ++i) {
        // The index travels in the item's last field. 200 items of 1 byte stay below both flush
        // limits, so they form one batch, whose items run one after another; the vector needs no
        // lock for that reason.
        Ps4Copy::QueueCopy(Item{[](Item* item) { order.push_back(item->extra); }, nullptr, 0, 0, 1, i});
    }
    Ps4Copy::FlushBatch();
    Ps4Copy::WaitAsync();
    ASSERT_EQ(order.size(), 200u);
    for (u64 i = 0; i < 200; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(CopyPool, AfterCopiesRunsInRegistrationSequenceAcrossEpochs) {
    if (PoolSwitchedOff()) {
        GTEST_SKIP() << "the pool is switched off";
    }
    Ps4Copy::WaitAsync();
    Journal journal;
    // The tasks and callbacks hold references to the journal and the gates, so the WaitAsync below
    // must finish before these locals go out of scope.
    Gate gate_a;
    Gate gate_b;
    Ps4Copy::Async([&] {
        gate_a.Pass();
        journal.Add("task a");
    });
    // Registered while only task a is pending, so it waits for a alone; the callback after task b
    // has both to wait for.
    Ps4Copy::AfterCopies([&] { journal.Add("after a"); });
    Ps4Copy::Async([&] {
        gate_b.Pass();
        journal.Add("task b");
    });
    Ps4Copy::AfterCopies([&] { journal.Add("after a and b"); });
    EXPECT_FALSE(NothingPending());
    // The later task finishes first; neither callback may run before task a.
    gate_b.Open();
    gate_a.Open();
    Ps4Copy::WaitAsync();
    const auto entries = journal.Entries();
    ASSERT_EQ(entries.size(), 4u);
    auto at = [&](const std::string& entry) {
        return std::find(entries.begin(), entries.end(), entry) - entries.begin();
    };
    EXPECT_LT(at("task a"), at("after a"));
    EXPECT_LT(at("after a"), at("after a and b"));
    // Task b is not compared with "after a": it was queued after that callback was registered, so
    // either may come first.
    EXPECT_LT(at("task b"), at("after a and b"));
    EXPECT_TRUE(NothingPending());
}

TEST(CopyPool, AfterCopiesWithNothingPendingRunsBeforeReturning) {
    Ps4Copy::WaitAsync();
    // A plain bool captured by reference is enough only because the callback has to run before
    // AfterCopies returns.
    bool ran = false;
    Ps4Copy::AfterCopies([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(CopyPool, WaitAsyncWaitsForTasksOfEveryThreadAndTheirCallbacks) {
    std::atomic<int> done{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
        submitters.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                Ps4Copy::Async([&] { done.fetch_add(1); });
                if (i % 10 == 0) {
                    Ps4Copy::AfterCopies([&] { done.fetch_add(1000); });
                }
            }
        });
    }
    for (auto& thread : submitters) {
        thread.join();
    }
    // The joins come first, so that every task and callback has been submitted by the time this
    // wait starts.
    Ps4Copy::WaitAsync();
    // Each thread registers a callback at i = 0, 10, ..., 90, so 400 tasks and 40 callbacks give
    // 40400. The weights tell losses apart: a lost task gives 40399, a lost callback 39400.
    EXPECT_EQ(done.load(), 4 * 100 + 4 * 10 * 1000);
}

TEST(CopyPool, ParallelForRunsEveryIndexOnceAndNestedLoopsInline) {
    constexpr u64 kOuter = 16;
    constexpr u64 kInner = 200;
    // One counter for each pair, at outer * 200 + inner: outer 3 and inner 7 use slot 607. They
    // are atomic because outer iterations may run on different threads.
    std::vector<std::atomic<int>> runs(kOuter * kInner);
    std::atomic<int> inline_inner{0};
    Ps4Copy::ParallelFor(kOuter, [&](u64 outer) {
        const auto outer_thread = std::this_thread::get_id();
        Ps4Copy::ParallelFor(kInner, [&](u64 inner) {
            runs[outer * kInner + inner].fetch_add(1);
            if (std::this_thread::get_id() == outer_thread) {
                inline_inner.fetch_add(1);
            }
        });
    });
    for (const auto& count : runs) {
        EXPECT_EQ(count.load(), 1);
    }
    // All 3200 inner calls must have run on the thread of their own outer iteration, so a nested
    // loop is never spread over the workers.
    EXPECT_EQ(inline_inner.load(), static_cast<int>(kOuter * kInner));

    // A loop inside a task also runs on that task's thread.
    std::atomic<bool> same_thread{false};
    Ps4Copy::Async([&] {
        const auto task_thread = std::this_thread::get_id();
        std::atomic<int> here{0};
        Ps4Copy::ParallelFor(64, [&](u64) {
            if (std::this_thread::get_id() == task_thread) {
                here.fetch_add(1);
            }
        });
        // ParallelFor returns only after its last index, so the count is complete here and the
        // local counter may be captured by reference.
        same_thread = here.load() == 64;
    });
    Ps4Copy::WaitAsync();
    EXPECT_TRUE(same_thread.load());
    // A count of zero must return without calling the body.
    Ps4Copy::ParallelFor(0, [](u64) { FAIL() << "no index"; });
}

TEST(CopyPoolDeathTest, WaitAsyncFromPoolWorkStops) {
    if (PoolSwitchedOff()) {
        GTEST_SKIP() << "without workers no work runs on the pool";
    }
    // This style runs the test binary anew for each death statement, so the child starts a pool of
    // its own. A plain fork copies only the calling thread and would leave the child without its
    // workers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The task would wait for its own completion. Async may return before the task has run, so the
    // outer WaitAsync keeps the child from finishing the statement too early.
    EXPECT_EXIT(
        {
            Ps4Copy::Async([] { Ps4Copy::WaitAsync(); });
            Ps4Copy::WaitAsync();
        },
        testing::ExitedWithCode(23), "wait for itself");
    // Loop bodies come under the same rule as tasks, with the same message and exit code.
    EXPECT_EXIT(
        {
            Ps4Copy::ParallelFor(4, [](u64) { Ps4Copy::WaitAsync(); });
        },
        testing::ExitedWithCode(23), "wait for itself");
}

TEST(CopyPoolOff, EverythingRunsOnTheCaller) {
    if (!PoolSwitchedOff()) {
        GTEST_SKIP() << "the pool has workers";
    }
    EXPECT_FALSE(Ps4Copy::Enabled());
    EXPECT_EQ(Ps4Copy::WorkerCount(), 0u);
    const auto caller = std::this_thread::get_id();
    std::thread::id seen;
    // Without workers the task runs before Async returns, so the id can be read without a wait.
    Ps4Copy::Async([&] { seen = std::this_thread::get_id(); });
    EXPECT_EQ(seen, caller);
    g_items_run = 0;
    // The item runs as it is queued instead of gathering in a batch: no flush or wait stands
    // between this call and the check.
    Ps4Copy::QueueCopy(Item{CountItem, nullptr, 0, 0, 1, 0});
    EXPECT_EQ(g_items_run.load(), 1);
    int on_caller = 0;
    // The plain int is free of races only while every index runs on the caller; each such call
    // adds 1.
    Ps4Copy::ParallelFor(32, [&](u64) { on_caller += std::this_thread::get_id() == caller; });
    EXPECT_EQ(on_caller, 32);
    bool ran = false;
    Ps4Copy::AfterCopies([&] { ran = true; });
    EXPECT_TRUE(ran);
    // Must return although there are no workers to finish anything.
    Ps4Copy::WaitAsync();
}

} // namespace
