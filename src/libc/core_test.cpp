/*
 * Exercises the exit handlers, static guards, module TLS, memory functions and import table that
 * the runtime gives the guest, calling them directly from host code. Counts are cumulative for the
 * process, so tests take a printed report before and after and compare the two. Calls expected to
 * stop or exit run inside EXPECT_EXIT, in a child process, so what they register or change there
 * does not reach the other tests. The order in which handlers ran is read from one shared list
 * they append to.
 */
#include "libc/core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace core_test {
namespace {

std::string LibcReport() {
    testing::internal::CaptureStdout();
    runtime_libc_report();
    runtime_libc_memory_report();
    return testing::internal::GetCapturedStdout();
}

// Takes the first match, which matters for atexit=: it is also the tail of __cxa_atexit=, but the
// plain count is printed earlier in the line. A missing key gives all ones.
unsigned long long Count(const std::string& report, const char* key) {
    const size_t at = report.find(key);
    return at == std::string::npos ? ~0ull : std::stoull(report.substr(at + strlen(key)));
}

std::vector<int> calls;
PS4_SYSV_ABI void HandlerA(void* argument) {
    calls.push_back(static_cast<int>(reinterpret_cast<intptr_t>(argument)));
}
// Registers from inside a running handler, which would deadlock if runtime_finalize still held its
// lock while calling it.
PS4_SYSV_ABI void Registering(void*) {
    calls.push_back(100);
    guest::guest_cxa_atexit(HandlerA, reinterpret_cast<void*>(101), reinterpret_cast<void*>(0xD1));
}
PS4_SYSV_ABI void PlainHandler() {
    calls.push_back(7);
}

TEST(ExitHandlers, RunNewestFirstPerDsoAndPickUpLateRegistrations) {
    const std::string before = LibcReport();
    EXPECT_EQ(guest::guest_atexit(nullptr), -1);
    EXPECT_EQ(guest::guest_cxa_atexit(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(LibcReport(), before) << "null functions are not counted";

    void* dso1 = reinterpret_cast<void*>(0xD1);
    void* dso2 = reinterpret_cast<void*>(0xD2);
    ASSERT_EQ(guest::guest_cxa_atexit(HandlerA, reinterpret_cast<void*>(1), dso1), 0);
    ASSERT_EQ(guest::guest_cxa_atexit(HandlerA, reinterpret_cast<void*>(2), dso2), 0);
    ASSERT_EQ(guest::guest_cxa_atexit(Registering, nullptr, dso1), 0);
    ASSERT_EQ(guest::guest_atexit(PlainHandler), 0);

    calls.clear();
    guest::guest_finalize(dso1);
    // Registering runs first (newest of dso1), its new handler right after, then the oldest.
    EXPECT_EQ(calls, (std::vector<int>{100, 101, 1}));
    calls.clear();
    guest::guest_finalize(dso1);
    EXPECT_TRUE(calls.empty()) << "each handler runs once";
    guest::guest_finalize(nullptr);
    // The dso1 passes left the atexit handler alone because its dso is 0. It is newer than the
    // dso2 one, so 7 comes before 2.
    EXPECT_EQ(calls, (std::vector<int>{7, 2})) << "kind-0 handlers get no argument";

    const std::string after = LibcReport();
    EXPECT_EQ(Count(after, "atexit=") - Count(before, "atexit="), 1u);
    // Three direct registrations plus the one made inside Registering.
    EXPECT_EQ(Count(after, "__cxa_atexit=") - Count(before, "__cxa_atexit="), 4u);
    // The five stay counted although they have run, since records are not removed.
    EXPECT_EQ(Count(after, "registered handlers=") - Count(before, "registered handlers="), 5u);
}

TEST(ExitHandlersDeathTest, ExitRunsHandlersThenEndsWithTheCode) {
    EXPECT_EXIT(
        {
            guest::guest_cxa_atexit([](void*) PS4_SYSV_ABI { fputs("handler ran\n", stderr); }, nullptr, nullptr);
            guest::guest_libc_exit(7);
        },
        testing::ExitedWithCode(7), "handler ran");
}

TEST(StaticGuards, AcquireReleaseAbortAndWait) {
    const std::string before = LibcReport();
    uint64_t done = 1;
    EXPECT_EQ(guest::guard_acquire(&done), 0);
    EXPECT_EQ(LibcReport(), before) << "a done guard is not counted";

    uint64_t guard = 0;
    ASSERT_EQ(guest::guard_acquire(&guard), 1);
    EXPECT_NE(guard >> 32, 0u) << "the owner is recorded";

    // Another thread waits while we initialise, and returns 0 once we release.
    std::atomic<int> other_result{-1};
    std::thread other([&] { other_result = guest::guard_acquire(&guard); });
    // Gives the other thread time to reach the wait. A slow start cannot make the next check fail,
    // because the guard is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(other_result.load(), -1);
    guest::guard_release(&guard);
    other.join();
    EXPECT_EQ(other_result.load(), 0);
    EXPECT_EQ(guard, 1u);

    // An abort hands the initialisation to the next thread.
    uint64_t aborted = 0;
    ASSERT_EQ(guest::guard_acquire(&aborted), 1);
    guest::guard_abort(&aborted);
    EXPECT_EQ(aborted, 0u);
    std::thread([&] { EXPECT_EQ(guest::guard_acquire(&aborted), 1); }).join();

    const std::string after = LibcReport();
    // One acquisition of guard and two of aborted; the thread that waited got 0 and is not
    // counted.
    EXPECT_EQ(Count(after, "static guards acquired=") - Count(before, "static guards acquired="), 3u);
    EXPECT_EQ(Count(after, "released=") - Count(before, "released="), 1u);
}

TEST(CoreDeathTest, InvariantStops) {
    EXPECT_EXIT(
        {
            uint64_t guard = 0;
            guest::guard_acquire(&guard);
            guest::guard_acquire(&guard);
        },
        testing::ExitedWithCode(21), "STOP: recursive/concurrent static initialization is not supported yet");
    EXPECT_EXIT(guest::stack_fail(), testing::ExitedWithCode(22), "STOP: guest stack protector detected corruption");
    const TlsIndex main_module{1, 0};
    EXPECT_EXIT(guest::guest_tls_get_addr(&main_module), testing::ExitedWithCode(21),
                "STOP: unsupported TLS module/offset");
    // 8 is the first id past the table, and module 1 above is just below the lowest accepted id,
    // 2.
    EXPECT_EXIT(runtime_set_module_tls(8, nullptr, 0, 0), testing::ExitedWithCode(21),
                "STOP: unsupported TLS module id");
}

TEST(ModuleTls, EachThreadGetsItsOwnInitialisedBlock) {
    static const uint8_t image[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    // Four image bytes in a 16-byte block, so offset 12 falls in the part that must read as zero.
    runtime_set_module_tls(3, const_cast<uint8_t*>(image), sizeof(image), 16);
    const TlsIndex first{3, 0}, tail{3, 12};
    auto* mine = static_cast<uint8_t*>(guest::guest_tls_get_addr(&first));
    EXPECT_EQ(mine[0], 0xA1);
    EXPECT_EQ(mine[3], 0xA4);
    EXPECT_EQ(static_cast<uint8_t*>(guest::guest_tls_get_addr(&tail)), mine + 12);
    EXPECT_EQ(mine[12], 0);
    mine[0] = 0x55;
    EXPECT_EQ(static_cast<uint8_t*>(guest::guest_tls_get_addr(&first)), mine);

    uint8_t* theirs = nullptr;
    uint8_t their_first = 0;
    std::thread([&] {
        theirs = static_cast<uint8_t*>(guest::guest_tls_get_addr(&first));
        their_first = theirs[0];
    }).join();
    EXPECT_NE(theirs, mine);
    // Still the image's byte although this thread has stored 0x55 in its own block: a new block is
    // filled from the image, not from another thread.
    EXPECT_EQ(their_first, 0xA1);

    const TlsIndex past_end{3, 16};
    EXPECT_EXIT(guest::guest_tls_get_addr(&past_end), testing::ExitedWithCode(21), "unsupported TLS module/offset");
}

TEST(CoreHandlers, MemoryFunctionsMatchTheHostLibrary) {
    // The sizes sit on and around word and page boundaries. The largest, 65537, plus an offset of
    // 100 and a shift of 9 still fits in the 70000-byte buffers.
    const size_t sizes[] = {0, 1, 7, 8, 15, 16, 31, 64, 255, 4096, 65537};
    std::vector<uint8_t> source(70000), expected(70000), actual(70000);
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes (7, 138, 13 and so
    // on), so a copy that is off by a few bytes shows.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131 + 7);
    for (size_t size : sizes) {
        // Copies and fills at odd alignments.
        std::fill(expected.begin(), expected.end(), 0xCC);
        std::fill(actual.begin(), actual.end(), 0xCC);
        memcpy(expected.data() + 3, source.data() + 1, size);
        EXPECT_EQ(guest::guest_memcpy(actual.data() + 3, source.data() + 1, size), actual.data() + 3);
        // Whole buffers are compared, so a write outside the requested range but inside the buffer
        // shows up too.
        EXPECT_EQ(actual, expected) << "memcpy " << size;
        memset(expected.data() + 5, 0x5A, size);
        EXPECT_EQ(guest::guest_memset(actual.data() + 5, 0x5A, size), actual.data() + 5);
        EXPECT_EQ(actual, expected) << "memset " << size;
        // Overlapping moves in both directions.
        for (ptrdiff_t shift : {-9, -1, 1, 9}) {
            expected = source;
            actual = source;
            memmove(expected.data() + 100 + shift, expected.data() + 100, size);
            guest::guest_memmove(actual.data() + 100 + shift, actual.data() + 100, size);
            EXPECT_EQ(actual, expected) << "memmove " << size << " by " << shift;
        }
        // Comparisons agree in sign, including a difference in the last byte.
        actual = source;
        if (size > 0) actual[size - 1] ^= 0x80;
        const int host = memcmp(source.data(), actual.data(), size);
        const int ours = guest::guest_memcmp(source.data(), actual.data(), size);
        // The C standard fixes the sign of memcmp's result and not its magnitude, so both are
        // reduced to -1, 0 or 1.
        EXPECT_EQ((host > 0) - (host < 0), (ours > 0) - (ours < 0)) << "memcmp " << size;
    }
}

TEST(CoreHandlers, BindByWholeImportNameAndCountMemoryCalls) {
    struct Case {
        const char* import_name;
        const void* handler;
    } cases[] = {
        {"Q3VBxCXhUHs#libc", reinterpret_cast<const void*>(&guest::guest_memcpy)},
        {"vNe1w4diLCs#libkernel", reinterpret_cast<const void*>(&guest::guest_tls_get_addr)},
        {"2emaaluWzUw#libc", reinterpret_cast<const void*>(&guest::guard_abort)},
        {"p5EcQeEeJAE#libkernel", reinterpret_cast<const void*>(&guest::guest_set_heap_api)},
        {"Q3VBxCXhUHs#libkernel", nullptr},
        {"Q3VBxCXhUHs", nullptr},
    };
    // The last two rows expect null: the library must match and cannot be left out.
    for (const auto& c : cases) EXPECT_EQ(runtime_core_resolve(c.import_name), c.handler) << c.import_name;

    const std::string before = LibcReport();
    char a[8] = "abcdefg", b[8] = {};
    guest::guest_memcpy(b, a, 8);
    // Overlapping on purpose: abcdefg with its first four bytes moved up by one becomes aabcdfg.
    guest::guest_memmove(b + 1, b, 4);
    guest::guest_memset(a, 'z', 2);
    EXPECT_LT(guest::guest_memcmp(a, "zzz", 3), 0);
    EXPECT_EQ(guest::guest_strlen(b), 7u);
    EXPECT_STREQ(b, "aabcdfg");
    EXPECT_EQ(Count(LibcReport(), "memory operations=") - Count(before, "memory operations="), 4u)
        << "strlen is not counted";

    int block = 0;
    // Must come before runtime_set_procparam, because the pointer starts null and, once set, stays
    // for the rest of the process.
    EXPECT_EQ(guest::guest_procparam(), nullptr);
    runtime_set_procparam(&block);
    EXPECT_EQ(guest::guest_procparam(), &block);
}

}  // namespace
} // namespace core_test
