/*
 * Raises real processor faults and checks who claims them: a recovery point, the GPU handler, the
 * breakpoint hooks or, failing these, the fatal report. Small hand-assembled code pages play the
 * guest. Faults that end the process run in forked children, whose exit code 3 and standard error
 * are matched, while the others are handled in the test process itself. The image window, the
 * hooks and the GPU handler are process-wide, so tests that set hooks or a GPU handler clear them
 * again. Callbacks are lambdas without captures, which is why the data they need sits in statics.
 */
#include "fault/fault.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace fault_test {
namespace {

constexpr size_t kPage = 4096;

void* MapPage(int prot) {
    void* page = mmap(nullptr, kPage, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(page, MAP_FAILED);
    return page;
}

// A small code page that stands in for the guest image.
struct GuestCode {
    uint8_t* base;
    // The bytes are copied while the page is writable, and only then does it become executable and
    // read-only. Registering the window makes reports name offsets from `base`, so the first byte
    // is guest offset 0x0. Each new object replaces the window of the one before.
    explicit GuestCode(std::initializer_list<uint8_t> bytes) {
        base = static_cast<uint8_t*>(MapPage(PROT_READ | PROT_WRITE));
        std::memcpy(base, bytes.begin(), bytes.size());
        mprotect(base, kPage, PROT_READ | PROT_EXEC);
        runtime_fault_set_image(reinterpret_cast<uint64_t>(base), kPage);
    }
    template <typename Fn>
    Fn As(size_t offset = 0) const {
        return reinterpret_cast<Fn>(base + offset);
    }
};

class FaultTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Forked death tests keep the parent's addresses, which the expected reports name.
        GTEST_FLAG_SET(death_test_style, "fast");
        // Forked children inherit both the signal handlers and this thread's alternate stack, so
        // the death tests need no set-up of their own.
        runtime_fault_install();
    }
};

// Keeps the compiler from folding the longjmp round trip.
int __attribute__((noinline)) JumpBack(ps4_jmp_buf buffer, int value) {
    ps4_longjmp(buffer, value);
}

// One setjmp and a jump back with <value>; what setjmp returned the second time. A function of
// its own, so no local of the caller's loop lives across the jump.
int JumpRoundTrip(int value) {
    static ps4_jmp_buf buffer;
    // Static, because a plain local changed between setjmp and longjmp has no dependable value
    // after the jump.
    static int rounds;
    rounds = 0;
    const int result = ps4_setjmp(buffer);
    rounds = rounds + 1;
    // The first pass counts 1 and jumps. The jump lands in the setjmp above, the count becomes 2
    // and this branch is skipped.
    if (rounds == 1) JumpBack(buffer, value);
    EXPECT_EQ(rounds, 2);
    return result;
}

TEST_F(FaultTest, LongjmpReturnsItsValueAndZeroBecomesOne) {
    for (const int value : {0, 1, 7, -3}) {
        EXPECT_EQ(JumpRoundTrip(value), value == 0 ? 1 : value);
    }
}

int ReadWithRecovery(const volatile uint8_t* address, bool* recovered) {
    ps4_jmp_buf buffer;
    // Reached by the fault itself. The pointer is not cleared here, since the dispatcher is
    // expected to have disarmed it, and the caller checks that.
    if (ps4_setjmp(buffer) != 0) {
        *recovered = true;
        return -1;
    }
    // Armed only once the buffer is filled, because a fault before that would resume from garbage.
    runtime_fault_recover = buffer;
    const int value = *address;
    runtime_fault_recover = nullptr;
    return value;
}

TEST_F(FaultTest, ArmedRecoveryPointResumesAndDisarms) {
    // With PROT_NONE even a read faults, and neither a GPU handler nor a hook is set to claim it.
    auto* unmapped = static_cast<uint8_t*>(MapPage(PROT_NONE));
    for (int attempt = 0; attempt < 3; ++attempt) {  // later faults are caught too
        bool recovered = false;
        EXPECT_EQ(ReadWithRecovery(unmapped + 16, &recovered), -1);
        EXPECT_TRUE(recovered);
        EXPECT_EQ(runtime_fault_recover, nullptr);
    }
    // On another thread, with its own alternate stack and recovery point.
    pthread_t thread;
    static uint8_t* target;
    target = unmapped;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void*) -> void* {
                      // Installing the handlers covered the process, but the alternate stack is
                      // per thread.
                      runtime_fault_thread_init();
                      bool recovered = false;
                      ReadWithRecovery(target, &recovered);
                      // The flag travels back as the pointer value 1, which the join below
                      // compares.
                      return reinterpret_cast<void*>(recovered);
                  },
                  nullptr),
              0);
    void* result = nullptr;
    pthread_join(thread, &result);
    EXPECT_EQ(result, reinterpret_cast<void*>(1));
    munmap(unmapped, kPage);
}

TEST_F(FaultTest, GpuHandlerClaimsFaultsFirst) {
    static uint8_t* page;
    page = static_cast<uint8_t*>(MapPage(PROT_READ));
    runtime_fault_set_gpu(
        [](void* context, void* address) -> int {
            const auto* record = static_cast<FaultRecord*>(context);
            // Returning 0 declines the fault and leaves it to the rest of the chain; only the one
            // expected write is claimed.
            if (record->access != FaultAccess::Write || address != page + 8) return 0;
            mprotect(page, kPage, PROT_READ | PROT_WRITE);  // the watch lifts, the write retries
            return 1;
        },
        nullptr);
    // This store runs twice: it faults on the read-only page, the handler makes the page writable,
    // and the same instruction is then executed again.
    page[8] = 0x5A;
    EXPECT_EQ(page[8], 0x5A);
    runtime_fault_set_gpu(nullptr, nullptr);
    munmap(page, kPage);
}

TEST_F(FaultTest, RewrittenBreakpointIsEmulated) {
    // int3; ret  — the rewrite's emulation puts 42 in rax and resumes past the int3.
    GuestCode code{0xCC, 0xC3};
    static uint64_t site;
    site = reinterpret_cast<uint64_t>(code.base);
    static const FaultIsaHooks hooks{
        [](uint64_t address, uint64_t* registers, uint64_t* resume) {
            if (address != site) return false;
            // Slot 0 of the block holds the flags, so the general registers start at 1.
            registers[1] = 42;  // rax
            *resume = address + 1;
            return true;
        },
        nullptr, nullptr};
    runtime_fault_set_isa_hooks(&hooks);
    // The int3 is never stepped over by the processor: the hook sets rax and the resume address,
    // and the ret at offset 1 then returns 42.
    EXPECT_EQ(code.As<uint64_t (*)()>()(), 42u);
    runtime_fault_set_isa_hooks(nullptr);
}

TEST_F(FaultTest, GuestWriteToTrapPageIsFatal) {
    // mov byte [rdi], 1; ret
    GuestCode code{0xC6, 0x07, 0x01, 0xC3};
    auto* trap = static_cast<uint8_t*>(MapPage(PROT_NONE));
    char pattern[160];
    // The store is the first instruction, hence offset 0x0. The pattern is a regular expression,
    // so the literal parentheses need escaping.
    snprintf(pattern, sizeof(pattern), "Fault: write access to %p at guest offset 0x0 \\(thread [0-9]+\\)\n  rax=",
             static_cast<void*>(trap));
    EXPECT_EXIT(code.As<void (*)(uint8_t*)>()(trap), testing::ExitedWithCode(3), pattern);
}

TEST_F(FaultTest, UnrewrittenBreakpointIsFatal) {
    // The nop moves the int3 to offset 1. The processor saves offset 2, so the expected 0x1 also
    // checks the step back in InstructionAddress.
    GuestCode code{0x90, 0xCC, 0xC3};  // nop; int3; ret
    EXPECT_EXIT(code.As<void (*)()>()(), testing::ExitedWithCode(3),
                "Fault: exception 0x80000003 at guest offset 0x1 \\(thread");
}

TEST_F(FaultTest, DivideByZeroInGuestCodeIsFatal) {
    // The three instructions before the div take 2 bytes each, which puts it at offset 6. edx is
    // cleared because div takes edx:eax as its dividend.
    GuestCode code{0x31, 0xD2, 0x89, 0xF8, 0x31, 0xC9, 0xF7, 0xF1, 0xC3};  // xor edx,edx; mov eax,edi; xor ecx,ecx; div ecx
    EXPECT_EXIT(code.As<int (*)(int)>()(5), testing::ExitedWithCode(3),
                "Fault: exception 0xc0000094 at guest offset 0x6");
}

int __attribute__((noinline)) Recurse(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    // The addition after the call keeps it from becoming a tail call, which would reuse the frame
    // and never overflow. With over 512 bytes a frame, a 256 KiB stack is gone after fewer than
    // 512 calls, long before the depth limit.
    return depth > 1000000000 ? pad[0] : Recurse(depth + 1) + pad[0];
}

TEST_F(FaultTest, StackOverflowOnAThreadIsReported) {
    // The thread is created inside the statement because fork carries over only the calling
    // thread.
    EXPECT_EXIT(
        {
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, 256 * 1024);
            pthread_t thread;
            pthread_create(
                &thread, &attr,
                [](void*) -> void* {
                    // Without this the kernel could not deliver the signal on the exhausted stack
                    // and would kill the process, so the exit code would not be 3.
                    runtime_fault_thread_init();
                    return reinterpret_cast<void*>(static_cast<intptr_t>(Recurse(0)));
                },
                nullptr);
            pthread_join(thread, nullptr);
        },
        testing::ExitedWithCode(3), "Fault: write access to .* \\(thread [0-9]+\\)");
}

TEST_F(FaultTest, FatalDumpIsCreatedOnlyWhenAbsent) {
    namespace fs = std::filesystem;
    GuestCode code{0xC6, 0x07, 0x01, 0xC3};
    auto* trap = static_cast<uint8_t*>(MapPage(PROT_NONE));
    const fs::path path = fs::temp_directory_path() / ("fault_dump." + std::to_string(getpid()));
    fs::remove(path);
    // Set before the fork so that the child sees it. The process id in the name keeps parallel
    // runs apart.
    setenv("VARDENNE_FATAL_DUMP", path.c_str(), 1);
    EXPECT_EXIT(code.As<void (*)(uint8_t*)>()(trap), testing::ExitedWithCode(3),
                "Fault dump: .*fault_dump.* \\(written\\)");
    ASSERT_TRUE(fs::exists(path));
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("memory map:"), std::string::npos);

    // An existing file is never overwritten, and no dump line is printed.
    std::ofstream(path) << "evidence";
    // The anchors at both ends make the pattern cover the entire output: the fault line, two
    // register lines and any '#' lines. An extra dump line would therefore fail the match.
    EXPECT_EXIT(
        {
            code.As<void (*)(uint8_t*)>()(trap);
        },
        testing::ExitedWithCode(3), "^Fault: write access[^\n]*\n  rax=[^\n]*\n  rsi=[^\n]*\n(  #[^\n]*\n)*$");
    std::ifstream again(path);
    std::string kept((std::istreambuf_iterator<char>(again)), {});
    EXPECT_EQ(kept, "evidence");
    // Left set, it would make fatal faults in later tests write dumps as well.
    unsetenv("VARDENNE_FATAL_DUMP");
    fs::remove(path);
}

TEST_F(FaultTest, DescribesAddresses) {
    GuestCode code{0xC3};
    char text[324];
    // The window spans the full page, so 0x123 counts as guest although the code is a single byte.
    describe_address(text, sizeof(text), reinterpret_cast<uint64_t>(code.base) + 0x123);
    EXPECT_STREQ(text, "guest offset 0x123");
    describe_address(text, sizeof(text), reinterpret_cast<uint64_t>(&strlen));
    EXPECT_NE(std::string(text).find("libc.so"), std::string::npos) << text;
    // No module holds this address, so the plain hexadecimal form is expected.
    describe_address(text, sizeof(text), 0x10);
    EXPECT_STREQ(text, "0x10");
}

}  // namespace
} // namespace fault_test
