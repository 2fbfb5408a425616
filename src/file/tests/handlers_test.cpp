// The guest handlers: binding by import name and the two result shapes.
#include <cerrno>
#include <string>

#include "file/file_internal.h"
#include "import_names.h"
#include "result/result.h"
#include "tests/fixture.h"

namespace guest {
int64_t sceKernelOpen(const char* path, int32_t flags, uint16_t mode);
// The 64-bit result lets the POSIX form's -1 be compared directly, just like the kernel form's
// sign-extended codes.
int64_t open(const char* path, int32_t flags, uint16_t mode);
int64_t sceKernelClose(int32_t fd);
int64_t sceKernelRead(int32_t fd, void* buffer, uint64_t size);
int64_t read(int32_t fd, void* buffer, uint64_t size);
int64_t sceKernelLseek(int32_t fd, int64_t offset, int32_t whence);
int64_t stat(const char* path, void* record);
int32_t sceKernelCheckReachability(const char* path);
}  // namespace guest

namespace file::test {
namespace handlers_test {
namespace {

using HandlerTest = FileSystemTest;
namespace names = runtime::import_names;

// The import name of a listed symbol, looked up at run time.
std::string import_of(const char* symbol) {
    const auto* row = names::find_symbol(symbol);
    // An unlisted symbol gives an empty string instead of a null dereference, so a caller that
    // expects a null handler must first check that the name is not empty.
    return row ? std::string(row->import_name) : std::string();
}

TEST(FileBinding, EveryFileFunctionBindsByImportName) {
    const char* symbols[] = {
        "sceKernelOpen", "open", "_open", "sceKernelClose", "close", "_close", "sceKernelRead", "read", "_read",
        "sceKernelPread", "pread", "sceKernelWrite", "write", "_write", "sceKernelPwrite", "pwrite",
        "sceKernelLseek", "lseek", "sceKernelFstat", "fstat", "sceKernelStat", "stat", "sceKernelGetdirentries",
        "getdirentries", "sceKernelGetdents", "getdents", "select", "sceKernelRename", "rename",
        "sceKernelFtruncate", "ftruncate", "sceKernelTruncate", "truncate", "sceKernelFsync", "fsync",
        "sceKernelFutimes", "futimes", "sceKernelUtimes", "utimes", "sceKernelChmod", "chmod", "access",
        "sceKernelCheckReachability", "sceKernelMkdir", "mkdir", "sceKernelRmdir", "rmdir", "sceKernelUnlink",
        "unlink",
    };
    // Pins the list's length, so that dropping a name by accident stops the build instead of
    // quietly narrowing the test.
    static_assert(sizeof(symbols) / sizeof(symbols[0]) == 49);
    for (const char* symbol : symbols) {
        const auto* row = names::find_symbol(symbol);
        ASSERT_NE(row, nullptr) << symbol;
        const std::string name(row->import_name);
        EXPECT_NE(runtime_file_resolve(name.c_str()), nullptr) << symbol;
        // The POSIX library's name binds to the same handler.
        const std::string posix = std::string(row->nid) + "#libScePosix";
        EXPECT_EQ(runtime_file_resolve(posix.c_str()), runtime_file_resolve(name.c_str())) << symbol;
    }
    EXPECT_EQ(runtime_file_resolve(import_of("open").c_str()), runtime_file_resolve(import_of("_open").c_str()));
    // The plain and underscore names share one handler, but the kernel name needs its own because
    // it reports errors in its return value rather than through errno.
    EXPECT_NE(runtime_file_resolve(import_of("open").c_str()), runtime_file_resolve(import_of("sceKernelOpen").c_str()));
    // The same nid under another library must stay unbound, which shows that the library part of
    // the name takes part in the match.
    EXPECT_EQ(runtime_file_resolve((std::string(names::find_symbol("open")->nid) + "#libc").c_str()), nullptr);
    // Without this check, a symbol absent from the name table would make the null expectation
    // below pass for the wrong reason.
    ASSERT_FALSE(import_of("sceKernelUsleep").empty());
    EXPECT_EQ(runtime_file_resolve(import_of("sceKernelUsleep").c_str()), nullptr);
}

TEST_F(HandlerTest, KernelFormReturnsSignExtendedCodesAndPosixFormSetsErrno) {
    struct Case {
        const char* path;
        int32_t flags;
        // The errno expected from both forms, or -1 for the row whose first call succeeds.
        int32_t guest_errno;
    };
    const Case cases[] = {
        {"/app0/new.txt", 0x200 | 0x1, 30},       // EROFS
        {"/app0/../../etc/passwd", 0, 13},        // EACCES
        {"/app0/missing", 0, 2},                  // ENOENT
        {"/app0/data.txt", 0x20000, 20},          // ENOTDIR
        {"/data", 0x2, 21},                       // EISDIR
        {"/data/new", 0x200 | 0x800 | 0x1, -1},   // created: no error
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        // The kernel form runs first, and the order matters for the last row: this call creates
        // /data/new, so the POSIX call after it finds the file already there and fails with 17.
        // errno is cleared in between so that a value left by an earlier row cannot satisfy the
        // check.
        const int64_t k = guest::sceKernelOpen(c.path, c.flags, 0);
        *runtime_errno() = 0;
        const int64_t p = guest::open(c.path, c.flags, 0);
        ::testing::internal::GetCapturedStdout();
        if (c.guest_errno < 0) {
            EXPECT_GE(k, 3) << c.path;
            EXPECT_EQ(p, -1) << c.path;  // the second exclusive create fails
            EXPECT_EQ(guest_errno(), 17) << c.path;
            continue;
        }
        // For errno 30 the code is 0x8002001E. Read as a signed 32-bit number it is negative, so
        // widening gives 0xFFFFFFFF8002001E; a zero-extended result would be positive and fail
        // both this check and the next.
        EXPECT_EQ(k, static_cast<int64_t>(static_cast<int32_t>(0x80020000u | static_cast<uint32_t>(c.guest_errno))))
            << c.path;
        EXPECT_LT(k, 0) << c.path;
        EXPECT_EQ(p, -1) << c.path;
        EXPECT_EQ(guest_errno(), c.guest_errno) << c.path;
    }
    // A host path too long for the translation buffer: host ENAMETOOLONG becomes guest 63.
    const std::string deep = "/data/" + std::string(1010, 'd');
    EXPECT_EQ(guest::sceKernelOpen(deep.c_str(), 0, 0), static_cast<int64_t>(static_cast<int32_t>(0x8002003F)));

    // Successful calls pass their results through both forms.
    const int64_t fd = guest::sceKernelOpen("/app0/data.txt", 0, 0);
    ASSERT_GE(fd, 3);
    char buffer[8];
    EXPECT_EQ(guest::sceKernelRead(static_cast<int32_t>(fd), buffer, 8), 8);
    // Both forms work on the same descriptor and file position: the first read takes bytes 0 to 7
    // of the 22, this one bytes 8 to 15, so neither comes up short.
    EXPECT_EQ(guest::read(static_cast<int32_t>(fd), buffer, 8), 8);
    // Offset 0 from the end gives the file's size, 22, whatever the two reads consumed.
    EXPECT_EQ(guest::sceKernelLseek(static_cast<int32_t>(fd), 0, 2), 22);
    EXPECT_EQ(guest::sceKernelClose(static_cast<int32_t>(fd)), 0);
    // Closing again must fail with errno 9, which shows that the first close really released the
    // descriptor.
    EXPECT_EQ(guest::sceKernelClose(static_cast<int32_t>(fd)), static_cast<int64_t>(static_cast<int32_t>(0x80020009)));
    EXPECT_EQ(guest::sceKernelCheckReachability("/app0/sub"), 0);
    // This handler returns 32 bits, so the code is compared without widening it to 64.
    EXPECT_EQ(guest::sceKernelCheckReachability("/app0/nothing"), static_cast<int32_t>(0x80020002));
    *runtime_errno() = 0;
    // The path exists, so the failure with errno 14 comes from the null record and not from the
    // lookup.
    EXPECT_EQ(guest::stat("/app0/data.txt", nullptr), -1);
    EXPECT_EQ(guest_errno(), 14);
}

TEST_F(HandlerTest, ReportLineCountsOpensReadsWritesAndMisses) {
    ::testing::internal::CaptureStdout();
    const int64_t fd = guest::sceKernelOpen("/app0/data.txt", 0, 0);
    char buffer[32];
    // The buffer is larger than the file, so a single read returns all 22 bytes and the report
    // counts bytes delivered, not the 32 requested.
    guest::sceKernelRead(static_cast<int32_t>(fd), buffer, sizeof(buffer));
    guest::sceKernelOpen("/app0/none", 0, 0);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    // The report gets a capture of its own because the failed open prints a line too, which would
    // break the exact comparison. The totals also require counters that start at zero for this
    // test, whatever ran before it in the process.
    runtime_file_report();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: files opened=1, reads=1 (22 bytes), writes=0, not found=1\n");
}

}  // namespace
} // namespace handlers_test
}  // namespace file::test
