/*
 * These tests run the guest thread runtime inside one real process: they look up handlers by
 * import name, call them as guest code would, and compare handles, result codes and the text of
 * the runtime's report. The suite attaches the test's own thread as the guest main thread once,
 * and the tests share that record, the report's counters and several globals. That is why counts
 * are compared as differences and changed names or priorities are put back. Entry functions run on
 * the created threads and pass findings back through their argument or result, which the test
 * reads after joining. Thread-specific data and once routines are called directly rather than
 * through the handler table.
 */
#include "thread/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "result/result.h"
#include "thread/keys.h"
#include "thread_imports.h"

namespace thread_test {
namespace {

namespace nids = vardenne::nid::thread_imports;

// Copies the view into a std::string because the resolver takes a C string and a view need not end
// in a null. EXPECT is used since ASSERT cannot appear in a function that returns a value, so a
// failed lookup is reported and null is still returned.
template <typename Fn>
Fn Handler(std::string_view import_name) {
    void* address = runtime_thread_resolve(std::string(import_name).c_str());
    EXPECT_NE(address, nullptr) << import_name;
    return reinterpret_cast<Fn>(address);
}
// The type is applied by a plain cast that nothing checks, so it must match the handler's real
// signature and calling convention.
#define HANDLER(symbol, type) Handler<type>(nids::import_name(#symbol))

using CreateFn = int32_t (*)(GuestThread**, ThreadAttr* const*, GuestEntry, void*, const char*);
using PosixCreateFn = int32_t (*)(GuestThread**, ThreadAttr* const*, GuestEntry, void*);
using JoinFn = int32_t (*)(GuestThread*, void**);
using AttrFn = int32_t (*)(ThreadAttr**);
using AttrSizeFn = int32_t (*)(ThreadAttr**, uint64_t);
using AttrIntFn = int32_t (*)(ThreadAttr**, int32_t);
using SelfFn = GuestThread* (*)();

// Loads the word at offset 0 of the GS segment, which equals the thread pointer only because TCB
// word 0 holds the TCB's own address. The calling thread must therefore be attached already. The
// asm is volatile because its result depends on the segment base, which the compiler cannot see as
// an input.
uint64_t ReadThreadPointer() {
    uint64_t value;
    asm volatile("movq %%gs:0, %0" : "=r"(value));
    return value;
}

// A TLS image of 16 initialised bytes and 16 zero bytes, as a boot file would describe it.
constexpr uint64_t kTlsBlock = 32;
// The first byte is 1, not 0, so a block that was never filled from the template can be told from
// one that was.
alignas(16) const uint8_t kTlsImage[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Only one stdout capture can be active at a time in gtest, so this must not be called between
// another CaptureStdout and its GetCapturedStdout.
std::string Report() {
    testing::internal::CaptureStdout();
    runtime_thread_report();
    return testing::internal::GetCapturedStdout();
}

// Parses the digits right after the first occurrence of the key: with "created=12 " and the key
// "created=" it returns 12. A missing key gives the all-ones value instead of an exception.
unsigned long long Counter(const std::string& report, const char* key) {
    const size_t at = report.find(key);
    return at == std::string::npos ? ~0ull : std::stoull(report.substr(at + strlen(key)));
}

class ThreadTest : public testing::Test {
protected:
    // The TLS image is recorded before any thread attaches, because the probe below relies on
    // blocks of exactly this size and content. The const_cast only satisfies the void* parameter;
    // the array is const and must not be written through it.
    static void SetUpTestSuite() {
        runtime_set_main_tls(const_cast<uint8_t*>(kTlsImage), sizeof(kTlsImage), kTlsBlock, 16);
        runtime_fault_install();
        runtime_thread_attach_main();
    }
};

// Written by the probe thread and read by its creator only after the join, so the fields need no
// atomics.
struct Seen {
    GuestThread* self;
    uint64_t thread_pointer;
    uint64_t tcb_words[3];
    uint8_t tls_first;
    uint8_t tls_zero;
};

PS4_SYSV_ABI void* ProbeEntry(void* arg) {
    auto* seen = static_cast<Seen*>(arg);
    seen->self = runtime_thread_current();
    seen->thread_pointer = ReadThreadPointer();
    // Three words are copied so that word 0 (self address) and word 2 (handle) can both be checked
    // later.
    memcpy(seen->tcb_words, reinterpret_cast<const void*>(seen->thread_pointer), sizeof(seen->tcb_words));
    // The TLS block ends where the TCB starts. Its 32 bytes are already a multiple of the
    // alignment of 16, so it begins exactly 32 bytes lower; index 0 is then template data and
    // index 20 falls in the zero-filled half, bytes 16 to 31.
    auto* tls = reinterpret_cast<uint8_t*>(seen->thread_pointer - kTlsBlock);
    seen->tls_first = tls[0];
    seen->tls_zero = tls[20];
    tls[0] = 200;  // only this thread's copy changes: the others still see the template
    return reinterpret_cast<void*>(seen->thread_pointer);
}

TEST_F(ThreadTest, EachThreadFindsItsOwnTcbAndTls) {
    const std::string before = Report();
    const uint64_t main_pointer = ReadThreadPointer();
    EXPECT_EQ(main_pointer, runtime_thread_current()->tcb);

    constexpr int kThreads = 8;
    GuestThread* handles[kThreads];
    Seen seen[kThreads] = {};
    auto create = HANDLER(scePthreadCreate, CreateFn);
    auto join = HANDLER(scePthreadJoin, JoinFn);
    // All threads are started before the first join, so their lifetimes can overlap and a shared
    // TCB or TLS block would show up. Each one writes to its own element of the array.
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(create(&handles[i], nullptr, ProbeEntry, &seen[i], "probe"), ORBIS_OK);
    }
    for (int i = 0; i < kThreads; ++i) {
        void* result = nullptr;
        ASSERT_EQ(join(handles[i], &result), ORBIS_OK);
        EXPECT_EQ(seen[i].self, handles[i]);
        EXPECT_EQ(seen[i].tcb_words[0], seen[i].thread_pointer) << "TCB word 0 is its own address";
        EXPECT_EQ(seen[i].tcb_words[2], reinterpret_cast<uint64_t>(handles[i])) << "TCB word 2 is the handle";
        EXPECT_NE(seen[i].thread_pointer, main_pointer) << "a new thread never carries its creator's pointer";
        EXPECT_EQ(reinterpret_cast<uint64_t>(result), seen[i].thread_pointer);
        EXPECT_EQ(seen[i].tls_first, 1) << "TLS starts from the template in every thread";
        EXPECT_EQ(seen[i].tls_zero, 0);
        EXPECT_EQ(seen[i].thread_pointer % 16, 0u);
    }
    // The differences are exact, so a thread has to be counted as exited before its join returns.
    const std::string after = Report();
    EXPECT_EQ(Counter(after, "created=") - Counter(before, "created="), kThreads);
    EXPECT_EQ(Counter(after, "exited=") - Counter(before, "exited="), kThreads);
    EXPECT_EQ(Counter(after, "joined=") - Counter(before, "joined="), kThreads);
    EXPECT_NE(after.find("Runtime: CPU time by thread: session"), std::string::npos);
    EXPECT_NE(after.find("Runtime:   main"), std::string::npos) << after;
}

// The create call stores the new handle here while the new thread reads it; volatile makes that
// thread load it from memory.
GuestThread* volatile published = nullptr;
// Returns 1 when the handle was already stored by the time the guest entry ran, and 0 otherwise.
PS4_SYSV_ABI void* HandleCheckEntry(void*) {
    return reinterpret_cast<void*>(published == runtime_thread_current());
}

TEST_F(ThreadTest, StackSizesAndHandlePublishedBeforeStart) {
    auto attr_init = HANDLER(scePthreadAttrInit, AttrFn);
    auto set_stack = HANDLER(scePthreadAttrSetstacksize, AttrSizeFn);
    auto create = HANDLER(scePthreadCreate, CreateFn);
    ThreadAttr* attr = nullptr;
    ASSERT_EQ(attr_init(&attr), ORBIS_OK);
    // 0x4000 (16384) is the smallest size the setter accepts, so one byte less is refused.
    EXPECT_EQ(set_stack(&attr, 0x3FFF), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(set_stack(&attr, 0x4000), ORBIS_OK);

    GuestThread* thread = nullptr;
    // The capture wraps the create call alone, because the whole output is compared with a single
    // line.
    testing::internal::CaptureStdout();
    ASSERT_EQ(create(const_cast<GuestThread**>(&published), &attr, HandleCheckEntry, nullptr, nullptr), ORBIS_OK);
    const std::string line = testing::internal::GetCapturedStdout();
    // The accepted 16384 bytes are raised to 65536 for the thread, and a null name becomes
    // 'guest'.
    EXPECT_EQ(line, "Runtime: guest thread 'guest' created (stack=65536, prio=700)\n");
    thread = published;
    size_t host_stack = 0;
    pthread_attr_t host_attr;
    // The host thread is queried before the join, since its pthread_t is no longer valid once it
    // has been joined.
    ASSERT_EQ(pthread_getattr_np(thread->host, &host_attr), 0);
    pthread_attr_getstacksize(&host_attr, &host_stack);
    pthread_attr_destroy(&host_attr);
    // The host stack must hold the guest's 0x10000 bytes plus a reserve of 0x40000, together
    // 327680 bytes.
    EXPECT_GE(host_stack, 0x10000u + 0x40000u);
    void* result = nullptr;
    ASSERT_EQ(HANDLER(scePthreadJoin, JoinFn)(thread, &result), ORBIS_OK);
    EXPECT_EQ(result, reinterpret_cast<void*>(1));
}

PS4_SYSV_ABI void* ReturnEntry(void* arg) {
    return arg;
}

TEST_F(ThreadTest, StackSizesThatWrapWithTheReserveCreateNoThread) {
    auto attr_init = HANDLER(scePthreadAttrInit, AttrFn);
    auto set_stack = HANDLER(scePthreadAttrSetstacksize, AttrSizeFn);
    auto create = HANDLER(scePthreadCreate, CreateFn);
    // Adding the 0x40000 reserve overflows 64 bits for each size: the sums wrap to 0x3FFFF,
    // exactly 0, and 0x3F000. The setter accepts these values, so it is the create call that has
    // to notice the overflow instead of asking the host for a tiny stack.
    for (uint64_t size : {~uint64_t{0}, ~uint64_t{0} - 0x3FFFF, uint64_t{0} - 0x1000}) {
        ThreadAttr* attr = nullptr;
        ASSERT_EQ(attr_init(&attr), ORBIS_OK);
        ASSERT_EQ(set_stack(&attr, size), ORBIS_OK);
        const std::string before = Report();
        GuestThread* thread = nullptr;
        EXPECT_EQ(create(&thread, &attr, ReturnEntry, nullptr, "huge"), ORBIS_KERNEL_ERROR_EINVAL) << size;
        EXPECT_EQ(thread, nullptr);
        EXPECT_EQ(Counter(Report(), "created="), Counter(before, "created=")) << size;
    }
}

// Keeps the waiter thread running until a test sets it to nonzero; it must be zero before that
// thread is created.
std::atomic<int> release_gate{0};
PS4_SYSV_ABI void* WaitEntry(void*) {
    while (release_gate.load() == 0) std::this_thread::yield();
    return nullptr;
}
// The join's result code travels out as the thread's own result: it is widened to pointer size
// here and cut back to 32 bits by the test.
PS4_SYSV_ABI void* JoinSelfEntry(void*) {
    return reinterpret_cast<void*>(
        static_cast<intptr_t>(HANDLER(scePthreadJoin, JoinFn)(runtime_thread_current(), nullptr)));
}
PS4_SYSV_ABI void* ExitEntry(void* arg) {
    using ExitFn = void (*)(void*);
    // The exit call ends the thread from inside the entry, and its argument takes the place of the
    // return value.
    HANDLER(scePthreadExit, ExitFn)(arg);
    return nullptr;  // never reached
}

TEST_F(ThreadTest, JoinAndDetachRules) {
    auto create = HANDLER(scePthreadCreate, CreateFn);
    auto join = HANDLER(scePthreadJoin, JoinFn);
    auto posix_join = HANDLER(pthread_join, JoinFn);
    auto detach = HANDLER(scePthreadDetach, int32_t (*)(GuestThread*));

    GuestThread* self_joiner = nullptr;
    ASSERT_EQ(create(&self_joiner, nullptr, JoinSelfEntry, nullptr, "selfjoin"), ORBIS_OK);
    void* result = nullptr;
    // This join succeeds only if the refused self-join left the record joinable and did not claim
    // it.
    ASSERT_EQ(join(self_joiner, &result), ORBIS_OK);
    EXPECT_EQ(static_cast<int32_t>(reinterpret_cast<intptr_t>(result)), ORBIS_KERNEL_ERROR_EDEADLK);
    // A joined record is still recognised, so the answer is EINVAL and not the ESRCH given for
    // unknown handles.
    EXPECT_EQ(join(self_joiner, nullptr), ORBIS_KERNEL_ERROR_EINVAL) << "already joined";
    // The POSIX spelling returns the bare error number, 22 for EINVAL, where the sce spelling
    // returns a kernel error code.
    EXPECT_EQ(posix_join(self_joiner, nullptr), 22);

    EXPECT_EQ(join(runtime_thread_current(), nullptr), ORBIS_KERNEL_ERROR_ESRCH) << "the main thread";
    // The made-up handle must be rejected by lookup; reading through it would fault.
    EXPECT_EQ(join(reinterpret_cast<GuestThread*>(0x1234), nullptr), ORBIS_KERNEL_ERROR_ESRCH);

    // Created joinable, detached later: attribute queries report it detached, join refuses.
    release_gate = 0;
    GuestThread* waiter = nullptr;
    ASSERT_EQ(create(&waiter, nullptr, WaitEntry, nullptr, "waiter"), ORBIS_OK);
    ASSERT_EQ(detach(waiter), ORBIS_OK);
    // The thread is still held at the gate, so this refusal comes from its detached state and not
    // from it having ended.
    EXPECT_EQ(detach(waiter), ORBIS_KERNEL_ERROR_EINVAL);
    ThreadAttr* attr = nullptr;
    ASSERT_EQ(HANDLER(scePthreadAttrInit, AttrFn)(&attr), ORBIS_OK);
    ASSERT_EQ(HANDLER(scePthreadAttrGet, int32_t (*)(GuestThread*, ThreadAttr**))(waiter, &attr), ORBIS_OK);
    int32_t detached = -1;
    ASSERT_EQ(HANDLER(scePthreadAttrGetdetachstate, int32_t (*)(ThreadAttr**, int32_t*))(&attr, &detached), ORBIS_OK);
    EXPECT_EQ(detached, 1);
    EXPECT_EQ(join(waiter, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    // Nobody can join the detached waiter, so it ends by itself, possibly after this test; the
    // gate is a global and outlives it.
    release_gate = 1;

    // Detaching a joined thread is refused and never reaches the host: its host handle was freed
    // by the join and the host hands it to the next thread.
    GuestThread* first = nullptr;
    GuestThread* second = nullptr;
    ASSERT_EQ(create(&first, nullptr, ReturnEntry, reinterpret_cast<void*>(1), "first"), ORBIS_OK);
    ASSERT_EQ(join(first, nullptr), ORBIS_OK);
    ASSERT_EQ(create(&second, nullptr, ReturnEntry, reinterpret_cast<void*>(2), "second"), ORBIS_OK);
    EXPECT_EQ(detach(first), ORBIS_KERNEL_ERROR_EINVAL);
    // Had the refused detach reached the host through a reused handle, the second thread would
    // have been detached and this join would fail.
    ASSERT_EQ(join(second, &result), ORBIS_OK);
    EXPECT_EQ(result, reinterpret_cast<void*>(2));

    // A guest exit hands its value to the joiner.
    GuestThread* exiter = nullptr;
    ASSERT_EQ(create(&exiter, nullptr, ExitEntry, reinterpret_cast<void*>(0x77), "exiter"), ORBIS_OK);
    ASSERT_EQ(join(exiter, &result), ORBIS_OK);
    EXPECT_EQ(result, reinterpret_cast<void*>(0x77));
}

TEST_F(ThreadTest, ExitOnTheMainThreadIsAnInvariantStop) {
    using ExitFn = void (*)(void*);
    // The statement runs in a child process, so the stop ends only the child. Both the exit code
    // 21 and the message on stderr must match.
    EXPECT_EXIT(HANDLER(pthread_exit, ExitFn)(nullptr), testing::ExitedWithCode(21),
                "STOP: pthread_exit on host-owned/main thread");
}

TEST_F(ThreadTest, AttributeHandlersCheckSlotsAndValues) {
    auto init = HANDLER(scePthreadAttrInit, AttrFn);
    auto destroy = HANDLER(scePthreadAttrDestroy, AttrFn);
    auto set_detach = HANDLER(scePthreadAttrSetdetachstate, AttrIntFn);
    auto set_policy = HANDLER(scePthreadAttrSetschedpolicy, AttrIntFn);
    auto set_inherit = HANDLER(scePthreadAttrSetinheritsched, AttrIntFn);
    auto posix_detach = HANDLER(pthread_attr_setdetachstate, AttrIntFn);

    EXPECT_EQ(init(nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    ThreadAttr* attr = nullptr;
    ASSERT_EQ(init(&attr), ORBIS_OK);
    // The cases run in order on one attribute object. Values on both sides of a limit are paired,
    // such as policy 3 accepted and 4 refused, and the last row shows the POSIX spelling returning
    // 22.
    struct Case {
        AttrIntFn fn;
        int32_t value;
        int32_t expected;
    } cases[] = {
        {set_detach, 0, ORBIS_OK},      {set_detach, 1, ORBIS_OK},  {set_detach, 2, ORBIS_KERNEL_ERROR_EINVAL},
        {set_policy, 0, ORBIS_KERNEL_ERROR_EINVAL}, {set_policy, 3, ORBIS_OK}, {set_policy, 4, ORBIS_KERNEL_ERROR_EINVAL},
        {set_inherit, 4, ORBIS_OK},     {set_inherit, 1, ORBIS_KERNEL_ERROR_EINVAL},
        {posix_detach, 7, 22},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(&attr, c.value), c.expected) << c.value;

    // Destroy clears the caller's variable, so a second copy of the address is kept to present the
    // dead record afterwards.
    ThreadAttr* stale = attr;
    ASSERT_EQ(destroy(&attr), ORBIS_OK);
    EXPECT_EQ(attr, nullptr);
    EXPECT_EQ(set_detach(&stale, 0), ORBIS_KERNEL_ERROR_EINVAL) << "a destroyed record is not found";
    // An empty variable and a null pointer to the variable are separate cases, and both give
    // EINVAL.
    ThreadAttr* null_content = nullptr;
    EXPECT_EQ(set_detach(&null_content, 0), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(set_detach(nullptr, 0), ORBIS_KERNEL_ERROR_EINVAL);
}

TEST_F(ThreadTest, BothSpellingsOfTheSchedParamNidBindOneHandler) {
    // The two accepted spellings differ only in the case of the tenth letter. The library part
    // counts too: the same identifier under libc resolves to nothing.
    void* computed = runtime_thread_resolve("oIRFTjoILbg#libkernel");
    EXPECT_NE(computed, nullptr);
    EXPECT_EQ(runtime_thread_resolve("oIRFTjoILBg#libkernel"), computed);
    EXPECT_EQ(runtime_thread_resolve("oIRFTjoILbg#libc"), nullptr);

    using SetFn = int32_t (*)(GuestThread*, int32_t, const int32_t*);
    auto set = reinterpret_cast<SetFn>(computed);
    auto posix_set = HANDLER(pthread_setschedparam, SetFn);
    const int32_t prio = 256;
    // A null handle is an invalid argument, whereas a non-null handle that matches no thread is
    // ESRCH, which the POSIX spelling returns as 3.
    EXPECT_EQ(set(nullptr, 1, &prio), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(set(reinterpret_cast<GuestThread*>(0x10), 1, &prio), ORBIS_KERNEL_ERROR_ESRCH);
    EXPECT_EQ(posix_set(reinterpret_cast<GuestThread*>(0x10), 1, &prio), 3);
    EXPECT_EQ(posix_set(runtime_thread_current(), 4, &prio), 22);
    ASSERT_EQ(set(runtime_thread_current(), 2, &prio), ORBIS_OK);
    int32_t policy = 0, got = 0;
    ASSERT_EQ(HANDLER(scePthreadGetschedparam, int32_t (*)(GuestThread*, int32_t*, int32_t*))(
                  runtime_thread_current(), &policy, &got),
              ORBIS_OK);
    EXPECT_EQ(policy, 2);
    EXPECT_EQ(got, 256);
    // The host-side query has to agree with what the guest handler stored for the same thread.
    EXPECT_EQ(runtime_thread_priority(), 256);
    // The main thread's record is shared by the whole suite, so its priority is set back to 700.
    const int32_t normal = 700;
    set(runtime_thread_current(), 1, &normal);
}

TEST_F(ThreadTest, RenamingOneselfAlsoRenamesTheHostThread) {
    auto rename = HANDLER(scePthreadRename, int32_t (*)(GuestThread*, const char*));
    GuestThread* self = runtime_thread_current();
    ASSERT_EQ(rename(self, "a-rather-long-thread-name-over-31-characters"), ORBIS_OK);
    // The record's 32-byte field keeps 31 characters and a null; the host's 16-byte limit below
    // leaves 15 of them.
    EXPECT_STREQ(self->name, "a-rather-long-thread-name-over-");
    char host_name[16] = {};
    pthread_getname_np(pthread_self(), host_name, sizeof(host_name));
    EXPECT_STREQ(host_name, "a-rather-long-t");
    EXPECT_EQ(rename(self, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(rename(reinterpret_cast<GuestThread*>(0x8), "x"), ORBIS_KERNEL_ERROR_ESRCH);
    // The name is restored because the report tests look for a row called "main".
    rename(self, "main");
}

TEST_F(ThreadTest, HostThreadsAttachOnDemand) {
    // A fresh host thread starts without a record, and renaming it leaves the main thread's name
    // alone. The thread pointer is read only after the attach has set it.
    std::thread([] {
        runtime_thread_attach_host("ps4:hle");
        GuestThread* self = runtime_thread_current();
        EXPECT_STREQ(self->name, "ps4:hle");
        EXPECT_EQ(self->host_owned, 1);
        EXPECT_EQ(ReadThreadPointer(), self->tcb);
        runtime_thread_attach_host(nullptr);  // again: only renames
        EXPECT_EQ(runtime_thread_current(), self);
        EXPECT_STREQ(self->name, "host");
    }).join();
}

// What a host thread's key destructor saw of its own record while the thread ended.
struct EndingHost {
    GuestThread* self = nullptr;
    std::atomic<int> destructor_calls{0};
    std::atomic<bool> record_live_in_destructor{false};
};
// Runs on the ending thread. It checks that the current record is still the same one and not a
// newly attached one, that a handler can still find it, and that the GS base still points at its
// TCB.
PS4_SYSV_ABI void EndingHostKeyDestructor(void* value) {
    auto* seen = static_cast<EndingHost*>(value);
    seen->destructor_calls.fetch_add(1);
    int32_t prio = 0;
    auto getprio = HANDLER(scePthreadGetprio, int32_t (*)(GuestThread*, int32_t*));
    seen->record_live_in_destructor = runtime_thread_current() == seen->self &&
                                      getprio(seen->self, &prio) == ORBIS_OK && ReadThreadPointer() == seen->self->tcb;
}

TEST_F(ThreadTest, HostThreadRecordIsReleasedWhenTheThreadEnds) {
    auto getprio = HANDLER(scePthreadGetprio, int32_t (*)(GuestThread*, int32_t*));
    uint32_t key = 0;
    ASSERT_EQ(guest::scePthreadKeyCreate(&key, EndingHostKeyDestructor), ORBIS_OK);
    // Replayed movies attach and end their loop threads again and again.
    for (int round = 0; round < 3; ++round) {
        // The key's value is this object's address and the destructor writes to it while the
        // thread ends, so it must live until the join has returned.
        EndingHost seen;
        std::thread([&] {
            runtime_thread_attach_host("ps4:hle");
            seen.self = runtime_thread_current();
            guest::scePthreadSetspecific(key, &seen);
        }).join();
        EXPECT_EQ(seen.destructor_calls.load(), 1) << "the key destructor runs once, before the record goes";
        EXPECT_TRUE(seen.record_live_in_destructor.load());
        int32_t prio = 0;
        // After the join the saved pointer is only a number to look up; the test must not read
        // through it.
        EXPECT_EQ(getprio(seen.self, &prio), ORBIS_KERNEL_ERROR_ESRCH) << "the ended thread's record is gone";
    }
    guest::scePthreadKeyDelete(key);
    // The main thread's record stays.
    int32_t prio = 0;
    EXPECT_EQ(getprio(runtime_thread_current(), &prio), ORBIS_OK);
}

double OwnCpuMs() {
    struct timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

TEST_F(ThreadTest, CpuReportMeasuresFinelyAndNoThreadExceedsTheSession) {
    // Some CPU time on this thread that is no whole number of the host's 10 ms ticks.
    const double start = OwnCpuMs();
    // The loop is bounded by consumed CPU time and not elapsed time, so preemption does not
    // shorten the work. The volatile counter keeps the compiler from dropping the increments.
    for (volatile uint64_t spin = 0; OwnCpuMs() - start < 23.5;) {
        spin = spin + 1;
    }
    // The main thread's time is read on both sides of the report, so the reported value must lie
    // between the two, give or take 1 ms. For a total of 23.5 ms, counting whole 10 ms ticks would
    // give 20 and fail.
    const double before = OwnCpuMs();
    const std::string report = Report();
    const double after = OwnCpuMs();
    bool found_main = false;
    size_t lines = 0;
    // Thread rows are the ones with three spaces after the colon; stepping one character past each
    // match finds the next. Every such row must parse into all three values, and %31s leaves room
    // for the null in the 32-byte buffer.
    for (size_t at = 0; (at = report.find("Runtime:   ", at)) != std::string::npos; ++at) {
        char name[32] = {};
        double ms = -1, percent = -1;
        ASSERT_EQ(sscanf(report.c_str() + at, "Runtime:   %31s %lf ms (%lf%% of one thread)", name, &ms, &percent), 3)
            << report;
        ++lines;
        EXPECT_LE(percent, 100.0) << name << "\n" << report;
        if (std::string(name) == "main") {
            found_main = true;
            EXPECT_GE(ms, before - 1) << report;
            EXPECT_LE(ms, after + 1) << report;
        }
    }
    EXPECT_GT(lines, 0u);
    EXPECT_TRUE(found_main) << report;
}

TEST_F(ThreadTest, YieldBurstsSleepAfterTheStreak) {
    // The rule over a clock of the test's making: yields that each start 100 µs after the
    // previous one ended.
    YieldState state;
    // Starting at 5 seconds puts the first yield far from the initial previous_end of 0, so it
    // opens a new burst.
    uint64_t now = 5'000'000'000;
    // Plays the caller's part: it asks for the decision and then records when the yield ended. The
    // first call starts at 5,000,100,000 and ends 1,000 ns later, and the next start is measured
    // from that end.
    const auto yield_at = [&](uint64_t start, uint64_t took) {
        const bool sleeps = runtime_thread_yield_sleeps(state, start);
        state.previous_end = start + took;
        now = state.previous_end;
        return sleeps;
    };
    for (int i = 0; i < kYieldStreak; ++i) EXPECT_FALSE(yield_at(now + 100'000, 1'000)) << "yield " << i;
    EXPECT_TRUE(yield_at(now + 100'000, 100'000)) << "the 65th sleeps";
    // The gap of 199,999 ns is the longest that still continues a burst; exactly 200,000 already
    // breaks it.
    EXPECT_TRUE(yield_at(now + 199'999, 100'000)) << "and so does every further quick one";
    EXPECT_FALSE(yield_at(now + 200'000, 1'000)) << "a pause of 200 us ends the burst";
    // The yield after the pause counts as the first of the new burst, so 63 more fill the streak
    // of 64 and the next one sleeps.
    for (int i = 1; i < kYieldStreak; ++i) EXPECT_FALSE(yield_at(now + 10, 1'000)) << "yield " << i;
    EXPECT_TRUE(yield_at(now + 10, 1'000));

    std::thread([] {
        // A thread's first 64 yields only give up the processor, whatever their spacing.
        const auto slept = [] { return Counter(Report(), "(slept "); };
        const auto yields = [] { return Counter(Report(), "yields guest="); };
        const auto start = slept();
        const auto yields_before = yields();
        for (int i = 0; i < kYieldStreak; ++i) runtime_thread_yield();
        EXPECT_EQ(slept(), start);
        // The yield total covers other threads too, so only a lower bound is checked.
        EXPECT_GE(yields(), yields_before + kYieldStreak);
    }).join();
}

// ---- thread-specific data and once ----

std::atomic<int> destructor_calls{0};
// A destructor receives only the value, so the key it stores to again has to be global.
uint32_t rearm_key = 0;
PS4_SYSV_ABI void CountingDestructor(void* value) {
    destructor_calls++;
    EXPECT_NE(value, nullptr);
}
// Without a limit on passes, this destructor would keep its thread from ever ending.
PS4_SYSV_ABI void RearmingDestructor(void* value) {
    destructor_calls++;
    guest::scePthreadSetspecific(rearm_key, value);  // stores again: another pass runs
}
// The array lives on the test's stack, which is sound because the test joins this thread before
// returning.
PS4_SYSV_ABI void* KeyEntry(void* arg) {
    auto* keys = static_cast<uint32_t*>(arg);
    guest::scePthreadSetspecific(keys[0], reinterpret_cast<void*>(0x10));
    guest::scePthreadSetspecific(keys[1], nullptr);  // a null value never reaches a destructor
    guest::scePthreadSetspecific(keys[2], reinterpret_cast<void*>(0x30));
    return nullptr;
}

TEST_F(ThreadTest, KeysCreateDeleteAndReuseSlots) {
    std::vector<uint32_t> created;
    uint32_t key = 0;
    int32_t result;
    while ((result = guest::scePthreadKeyCreate(&key, nullptr)) == ORBIS_OK) created.push_back(key);
    EXPECT_EQ(result, ORBIS_KERNEL_ERROR_EAGAIN);
    // 35 is the guest's number for EAGAIN; Linux uses 11, so a host errno must not leak through.
    EXPECT_EQ(guest::pthread_key_create(&key, nullptr), 35);
    ASSERT_GE(created.size(), 6u);
    const uint32_t five = created[5];

    ASSERT_EQ(guest::scePthreadSetspecific(five, reinterpret_cast<void*>(0x55)), ORBIS_OK);
    EXPECT_EQ(guest::scePthreadGetspecific(five), reinterpret_cast<void*>(0x55));
    ASSERT_EQ(guest::scePthreadKeyDelete(five), ORBIS_OK);
    // The table was filled above, so the slot just deleted is the only free one. The 0x55 stored
    // under the old key must not appear under the new key with the same number.
    ASSERT_EQ(guest::scePthreadKeyCreate(&key, nullptr), ORBIS_OK);
    EXPECT_EQ(key, five) << "the lowest free slot is reused";
    EXPECT_EQ(guest::scePthreadGetspecific(five), nullptr) << "values of the deleted key stay invisible";

    // An out-of-range key reads as null, because the getter has no way to return an error;
    // deleting one does report EINVAL.
    EXPECT_EQ(guest::scePthreadGetspecific(300), nullptr);
    EXPECT_EQ(guest::scePthreadKeyCreate(nullptr, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(guest::scePthreadKeyDelete(256), ORBIS_KERNEL_ERROR_EINVAL);
    for (uint32_t k : created) guest::scePthreadKeyDelete(k);
    EXPECT_EQ(guest::scePthreadKeyDelete(five), ORBIS_KERNEL_ERROR_EINVAL) << "never re-created";
    EXPECT_EQ(guest::pthread_key_delete(five), 22);
    EXPECT_EQ(guest::scePthreadSetspecific(five, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
}

TEST_F(ThreadTest, DestructorsRunAtThreadEndInBoundedPasses) {
    uint32_t keys[3];
    ASSERT_EQ(guest::scePthreadKeyCreate(&keys[0], CountingDestructor), ORBIS_OK);
    ASSERT_EQ(guest::scePthreadKeyCreate(&keys[1], CountingDestructor), ORBIS_OK);
    ASSERT_EQ(guest::scePthreadKeyCreate(&keys[2], RearmingDestructor), ORBIS_OK);
    // The key and the counter are set before the thread is created, since its destructors use
    // both.
    rearm_key = keys[2];
    destructor_calls = 0;
    GuestThread* thread = nullptr;
    ASSERT_EQ(HANDLER(scePthreadCreate, CreateFn)(&thread, nullptr, KeyEntry, keys, "keys"), ORBIS_OK);
    // Destructors have to finish before the join returns, as the count is read straight
    // afterwards.
    ASSERT_EQ(HANDLER(scePthreadJoin, JoinFn)(thread, nullptr), ORBIS_OK);
    // keys[0] once, keys[1] never (null value), keys[2] in each of the four passes.
    EXPECT_EQ(destructor_calls.load(), 1 + 4);
    for (uint32_t k : keys) guest::scePthreadKeyDelete(k);
}

std::atomic<int> once_runs{0};
std::atomic<bool> once_finished{false};
// The 20 ms sleep gives the other callers time to arrive during the run. The finished flag is set
// last, so a caller let through too soon finds it still false.
PS4_SYSV_ABI void SlowOnce() {
    once_runs++;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    once_finished = true;
}

TEST_F(ThreadTest, OnceRunsItsRoutineExactlyOnce) {
    int32_t once = 0;
    std::vector<std::thread> callers;
    std::atomic<int> returned_early{0};
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&] {
            EXPECT_EQ(guest::scePthreadOnce(&once, SlowOnce), ORBIS_OK);
            if (!once_finished) returned_early++;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(once_runs.load(), 1);
    EXPECT_EQ(returned_early.load(), 0);
    // The control word goes from 0 to 1 once the routine has completed.
    EXPECT_EQ(once, 1);
    EXPECT_EQ(guest::scePthreadOnce(nullptr, SlowOnce), ORBIS_KERNEL_ERROR_EINVAL);
    // A null routine is refused even though this control word is already done.
    EXPECT_EQ(guest::pthread_once(&once, nullptr), 22);
}

}  // namespace
} // namespace thread_test
