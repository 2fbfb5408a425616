// The descriptor table and the file operations, called as the handlers call them.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "file/file_internal.h"
#include "file/workers.h"
#include "kernel/time.h"
#include "tests/fixture.h"
#include "user_files/tests/stray_entries.h"

namespace file::test {
namespace descriptors_test {
namespace {

using DescriptorTest = FileSystemTest;
using namespace guest_open;

// A failed open is reported with its path but does not stop the test, and the negative result is
// handed back, so the calls that follow fail too and show how far the damage goes. The bound is 3
// because entries 0 to 2 belong to the standard streams.
int32_t open_ok(const char* path, int32_t flags) {
    const int64_t fd = file::open(path, flags);
    EXPECT_GE(fd, 3) << path;
    return static_cast<int32_t>(fd);
}

// The readers join bytes lowest first, whatever the alignment of the pointer, so they work at any
// offset of a raw record: the bytes 24 81 (hex) give 0x8124.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) { return static_cast<uint32_t>(u16(p) | u16(p + 2) << 16); }
// The upper half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t u64(const uint8_t* p) { return u32(p) | static_cast<uint64_t>(u32(p + 4)) << 32; }

// Walking the folder needs a descriptor of its own, which is listed too. The count is therefore
// slightly high, but by the same amount on each call, so compare two counts and don't read meaning
// into a single one.
size_t host_descriptor_count() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST_F(DescriptorTest, ReadsAGameFileAndCountsIt) {
    const int32_t fd = open_ok("/app0/data.txt", 0);
    EXPECT_EQ(fd, 3);  // the lowest free entry
    char buffer[64] = {};
    // The file holds 22 bytes and the buffer 64, so one call returns everything. The buffer starts
    // zeroed, which ends the string for the comparison below.
    EXPECT_EQ(file::read(fd, buffer, sizeof(buffer)), 22);
    EXPECT_STREQ(buffer, "vardenne file fixture\n");
    EXPECT_EQ(file::read(fd, buffer, sizeof(buffer)), 0);  // end of file
    // pread reads at its offset and leaves the position alone.
    EXPECT_EQ(file::lseek(fd, 3, 0), 3);
    EXPECT_EQ(file::pread(fd, buffer, 4, 9), 4);
    EXPECT_EQ(std::string(buffer, 4), "file");
    // Seeking by 0 from the current position (whence 1) reports the position without moving it. It
    // is still the 3 set before the pread.
    EXPECT_EQ(file::lseek(fd, 0, 1), 3);
    EXPECT_EQ(file::pread(fd, buffer, 100, 18), 4);  // the bytes up to the end
    EXPECT_EQ(file::pread(fd, buffer, 4, -1), -EINVAL);
    // Whence 2 counts from the end: 22 - 2 = 20. Whence values run from 0 to 2, so 3 is refused.
    EXPECT_EQ(file::lseek(fd, -2, 2), 20);
    EXPECT_EQ(file::lseek(fd, 0, 3), -EINVAL);
    EXPECT_EQ(file::write(fd, "x", 1), -EBADF);  // opened for reading
    EXPECT_EQ(file::read(fd, nullptr, 4), -EFAULT);
    EXPECT_EQ(file::close(fd), 0);
    EXPECT_EQ(file::close(fd), -EBADF);
    EXPECT_EQ(file::read(fd, buffer, 1), -EBADF);

    // Only calls that succeed are counted. The four reads are 22 bytes, 0 at the end of the file,
    // then preads of 4 and 4, which makes 30 bytes. The pread at -1, the read into null and the
    // read after close add nothing, and neither does the refused write.
    const Counters c = counters();
    EXPECT_EQ(c.opens, 1u);
    EXPECT_EQ(c.reads, 4u);
    EXPECT_EQ(c.bytes_read, 30u);
    EXPECT_EQ(c.writes, 0u);
    EXPECT_EQ(c.missing, 0u);
}

TEST_F(DescriptorTest, WritesAndRereadsAUserFile) {
    const int32_t fd = open_ok("/data/note.txt", kCreate | kReadWrite | kTruncate);
    EXPECT_EQ(file::write(fd, "hello world", 11), 11);
    // Offset 6 is the "w" of "world", so one byte changes in place and the length stays 11.
    EXPECT_EQ(file::pwrite(fd, "W", 1, 6), 1);
    EXPECT_EQ(file::lseek(fd, 0, 1), 11);  // pwrite left the position
    EXPECT_EQ(file::lseek(fd, 0, 0), 0);
    char buffer[16] = {};
    EXPECT_EQ(file::read(fd, buffer, sizeof(buffer)), 11);
    EXPECT_STREQ(buffer, "hello World");
    // The descriptor's position is at 11 after the read; cutting the file to 5 bytes works on the
    // length alone and leaves "hello" on the host.
    EXPECT_EQ(file::ftruncate(fd, 5), 0);
    EXPECT_EQ(file::fsync(fd), 0);
    EXPECT_EQ(file::close(fd), 0);
    EXPECT_EQ(read_host(user + "/data/note.txt"), "hello");
    EXPECT_EQ(counters().writes, 1u);  // pwrite is not counted

    // Append and exclusive creation carry over to the host.
    const int32_t append = open_ok("/data/note.txt", kWriteOnly | kAppend);
    EXPECT_EQ(file::write(append, "!", 1), 1);
    EXPECT_EQ(file::close(append), 0);
    EXPECT_EQ(read_host(user + "/data/note.txt"), "hello!");
    EXPECT_EQ(file::open("/data/note.txt", kCreate | kExclusive | kWriteOnly), -EEXIST);
    // A created file has owner read and write permission.
    struct stat s;
    ASSERT_EQ(::stat((user + "/data/note.txt").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
}

// A write of the game's file in a save or in /data that the disk refuses (the file-size limit
// stands in for a full one) is named with the reason, once a run for each file; the game's
// other folders are its own business.
TEST_F(DescriptorTest, AFailedWriteOfTheGamesFileInASaveOrDataIsNamedOnceAFile) {
    std::filesystem::create_directories(user + "/save");
    // The save folder lies beside /data in the user folder and is reachable by the game only
    // through this mount. The reported line has to show both names, host path and guest path.
    ASSERT_EQ(runtime_file_mount("/savedata0", (user + "/save").c_str()), 0);
    const int32_t data = open_ok("/data/progress.txt", kCreate | kReadWrite | kTruncate);
    const int32_t save = open_ok("/savedata0/progress.txt", kCreate | kWriteOnly | kTruncate);
    const int32_t temp = open_ok("/temp0/scratch.txt", kCreate | kWriteOnly | kTruncate);
    std::string out;
    {
        // The limit lets the test's own capture of the lines through; the writes go beyond it.
        const user_files_test::FileSizeLimit full(4096);
        constexpr int64_t kBeyond = 8192;
        testing::internal::CaptureStdout();
        // The two pwrites, the write and the ftruncate below all fail on the same file, through
        // different operations, yet together they may produce a single line.
        EXPECT_EQ(file::pwrite(data, "chapter 2", 9, kBeyond), -EFBIG);
        EXPECT_EQ(file::pwrite(data, "chapter 2", 9, kBeyond), -EFBIG);
        // Seeking past the limit succeeds because it writes nothing; the write that follows is
        // what hits the limit. The same pair is used for the file in /temp0, whose failure returns
        // the same error but prints no line.
        EXPECT_EQ(file::lseek(data, kBeyond, 0), kBeyond);
        EXPECT_EQ(file::write(data, "chapter 2", 9), -EFBIG);
        EXPECT_EQ(file::ftruncate(data, 1 << 20), -EFBIG);
        EXPECT_EQ(file::pwrite(save, "chapter 2", 9, kBeyond), -EFBIG);
        EXPECT_EQ(file::lseek(temp, kBeyond, 0), kBeyond);
        EXPECT_EQ(file::write(temp, "scratch", 7), -EFBIG);
        out = testing::internal::GetCapturedStdout();
    }
    // The lines come in the order of the first failure of each file, /data before the save, and
    // nothing for /temp0.
    EXPECT_EQ(out, "Runtime: the game's file " + user + "/data/progress.txt (/data/progress.txt) cannot be written "
                   "(File too large)\n"
                   "Runtime: the game's file " + user + "/save/progress.txt (/savedata0/progress.txt) cannot be "
                   "written (File too large)\n");
    // Writes that land say nothing, and neither do the game's own mistakes.
    testing::internal::CaptureStdout();
    // The failed pwrite did not move the save's position, so these 9 bytes land at offset 0. The
    // limit has ended with its scope, so the write succeeds.
    EXPECT_EQ(file::write(save, "chapter 2", 9), 9);
    EXPECT_EQ(file::ftruncate(save, -1), -EINVAL);
    EXPECT_EQ(file::open("/savedata0/progress.txt", kCreate | kExclusive | kWriteOnly), -EEXIST);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    for (const int32_t fd : {data, save, temp}) EXPECT_EQ(file::close(fd), 0);
}

TEST_F(DescriptorTest, WriteTypeOpensInTheGameTreeAreReadOnly) {
    // Each flag is tried alone as well: asking to create, truncate or open exclusively is enough
    // for a refusal, even without write access.
    const int32_t flag_sets[] = {kWriteOnly, kReadWrite, kAppend, kCreate, kTruncate, kExclusive, kCreate | kWriteOnly};
    // The list mixes existing and missing files, the mount's root, its /hostapp spelling and
    // relative paths. One answer for all of them means that the read-only check comes before any
    // check for a missing file, an existing one or a directory.
    for (const char* path : {"/app0/x", "/app0/data.txt", "/app0", "/hostapp/data.txt", "data.txt", "sub/new"}) {
        for (int32_t flags : flag_sets) EXPECT_EQ(file::open(path, flags), -EROFS) << path << " " << flags;
    }
    EXPECT_FALSE(exists_host(app0 + "/x"));
    EXPECT_FALSE(exists_host(app0 + "/sub/new"));
    // Path operations of the game tree, however the path is written.
    for (const char* path : {"/app0/data.txt", "data.txt", "/hostapp/sub"}) {
        EXPECT_EQ(file::unlink(path), -EROFS) << path;
        EXPECT_EQ(file::rmdir(path), -EROFS) << path;
        EXPECT_EQ(file::mkdir(path), -EROFS) << path;
        EXPECT_EQ(file::truncate(path, 0), -EROFS) << path;
        // 0x1B6 is 0666 in octal, read and write for everyone.
        EXPECT_EQ(file::chmod(path, 0x1B6), -EROFS) << path;
        EXPECT_EQ(file::utimes(path, nullptr), -EROFS) << path;
        EXPECT_EQ(file::rename(path, "/data/moved"), -EROFS) << path;
        // A rename is refused when either side is in the game tree. /data/x was never created, so
        // -EROFS here also shows that the target is checked before the source is found missing.
        EXPECT_EQ(file::rename("/data/x", path), -EROFS) << path;
    }
    EXPECT_EQ(read_host(app0 + "/data.txt"), "vardenne file fixture\n");
    // Read-only opens of the game tree work; /app0x is outside it and has no mount.
    EXPECT_EQ(file::close(open_ok("data.txt", 0)), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(file::open("/app0x/a", kCreate | kWriteOnly), -ENOENT);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(DescriptorTest, OpenRefusalsAndMissingFiles) {
    std::filesystem::create_directories(user + "/data/dir");
    // Opening a directory for writing is refused, while other tests open directories with flags 0
    // to list them. The opposite mismatch, kDirectory on a plain file, gives -ENOTDIR.
    EXPECT_EQ(file::open("/data/dir", kWriteOnly), -EISDIR);
    EXPECT_EQ(file::open("/data/dir", kReadWrite), -EISDIR);
    EXPECT_EQ(file::open("/app0/data.txt", kDirectory), -ENOTDIR);
    // A path that climbs out of its mount is refused as a matter of access, before anyone asks
    // whether the target exists.
    EXPECT_EQ(file::open("/app0/../data.txt", 0), -EACCES);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(file::open("/app0/missing.bin", 0), -ENOENT);
    EXPECT_EQ(file::open("/app0/missing.bin", 0), -ENOENT);
    EXPECT_EQ(file::open("/app0/missing_dir", kDirectory), -ENOENT);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Unlike the failed-write lines, a missing file is named on each attempt. The counter follows
    // the same rule, so the repeated path and the missing directory make 3. The four refusals
    // above were not misses and are not counted.
    EXPECT_EQ(out,
              "Runtime: open(/app0/missing.bin) -> not found\n"
              "Runtime: open(/app0/missing.bin) -> not found\n"
              "Runtime: open(/app0/missing_dir) -> not found\n");
    EXPECT_EQ(counters().missing, 3u);
    EXPECT_EQ(counters().opens, 0u);  // failed opens leave the table unchanged
}

TEST_F(DescriptorTest, TheTableHoldsDescriptorsThreeTo1023) {
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Each open file of the table holds a host descriptor, so 1021 of them plus those the process
    // already has must fit under the hard limit; 1100 leaves some room.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1100) GTEST_SKIP() << "host descriptor limit too low";
    // The soft limit becomes 4096, or the hard limit where that is lower. Without this, the host's
    // limit could be reached before the table is full and the test would measure the wrong one.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > 4096 ? 4096 : limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    const size_t host_before = host_descriptor_count();
    std::vector<int32_t> fds;
    // Entries 3 to 1023 make 1021 places. Each open must return the lowest free one, so the
    // numbers come in sequence.
    for (int i = 0; i < 1021; ++i) {
        const int64_t fd = file::open("/app0/data.txt", 0);
        ASSERT_EQ(fd, 3 + i);
        fds.push_back(static_cast<int32_t>(fd));
    }
    EXPECT_EQ(file::open("/app0/data.txt", 0), -EMFILE);
    EXPECT_EQ(file::open("/app0", 0), -EMFILE);
    EXPECT_EQ(host_descriptor_count(), host_before + 1021);  // the refused host file was closed again
    // A freed entry is the next one handed out.
    EXPECT_EQ(file::close(500), 0);
    // Because 500 is handed out again, the list of descriptors collected above is still exact, and
    // the loop below closes every one of them once.
    EXPECT_EQ(file::open("/app0/data.txt", 0), 500);
    for (int32_t fd : fds) EXPECT_EQ(file::close(fd), 0);
    EXPECT_EQ(host_descriptor_count(), host_before);
    EXPECT_EQ(file::close(1024), -EBADF);
    EXPECT_EQ(file::close(-1), -EBADF);
}

TEST_F(DescriptorTest, ConcurrentOpensNeverShareADescriptor) {
    // Each thread reads its own file through descriptors it opens and closes over and over; a
    // descriptor handed to two threads at once would show another thread's content.
    constexpr int kThreads = 8, kRounds = 300;
    // Each file holds its thread's number as a single digit, which is what the check against '0' +
    // t relies on. With more than 10 threads, the first character would no longer match.
    for (int t = 0; t < kThreads; ++t) write_host(user + "/data/own" + std::to_string(t), std::to_string(t));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            const std::string path = "/data/own" + std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                const int64_t fd = file::open(path.c_str(), 0);
                char c = 0;
                // The order matters: the descriptor is checked before it is used, and it is closed
                // only after its content has been compared. A close that fails also counts as
                // wrong, since it would mean that another thread had closed the same entry.
                if (fd < 3 || file::pread(static_cast<int32_t>(fd), &c, 1, 0) != 1 || c != '0' + t ||
                    file::close(static_cast<int32_t>(fd)) != 0)
                    wrong.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // 8 threads with 300 rounds make 2400 opens. A lost update of the counter under contention
    // would show here.
    EXPECT_EQ(counters().opens, static_cast<uint64_t>(kThreads * kRounds));
    EXPECT_EQ(file::open("/app0/data.txt", 0), 3);  // every entry was given back
}

TEST_F(DescriptorTest, StandardDescriptorsPassThrough) {
    // Closing a standard descriptor reports success but has no effect: the write to 1 just below
    // still arrives.
    EXPECT_EQ(file::close(1), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(file::write(1, "from the game\n", 14), 14);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "from the game\n");
    // The standard descriptors can be described by fstat, but they have no position and no
    // listing, so those calls answer as if the entry were not open.
    for (int32_t fd : {0, 1, 2}) {
        EXPECT_EQ(file::lseek(fd, 0, 0), -EBADF) << fd;
        char buffer[512];
        EXPECT_EQ(file::getdents(fd, buffer, sizeof(buffer), nullptr), -EBADF) << fd;
        uint8_t record[kGuestStatSize];
        EXPECT_EQ(file::fstat(fd, record), 0) << fd;
    }
}

TEST_F(DescriptorTest, StatRecordFollowsTheGuestLayout) {
    const std::string path = user + "/data/sized.bin";
    write_host(path, std::string(1000, 'z'));
    struct stat host;
    ASSERT_EQ(::stat(path.c_str(), &host), 0);

    uint8_t r[kGuestStatSize + 8];
    // The fill makes a field that was never written stand out from one written as zero, and the 8
    // spare bytes behind the record catch a write that runs past its end.
    std::memset(r, 0xAA, sizeof(r));
    ASSERT_EQ(file::stat("/data/sized.bin", r), 0);
    // The host's device and inode numbers are cut to their low 32 bits, the width of these fields.
    EXPECT_EQ(u32(r + 0), static_cast<uint32_t>(host.st_dev));
    EXPECT_EQ(u32(r + 4), static_cast<uint32_t>(host.st_ino));
    EXPECT_EQ(u16(r + 8), 0x8124 | 0x80);  // regular file, 0444, plus owner write
    EXPECT_EQ(u16(r + 10), 1);
    EXPECT_EQ(u32(r + 12), 0u);  // uid
    EXPECT_EQ(u32(r + 16), 0u);  // gid
    EXPECT_EQ(u32(r + 20), 0u);  // rdev
    EXPECT_EQ(u64(r + 24), static_cast<uint64_t>(host.st_atim.tv_sec));
    // The record carries whole seconds only. The second half of each time is zero even when the
    // host file has a fraction.
    EXPECT_EQ(u64(r + 32), 0u);
    EXPECT_EQ(u64(r + 40), static_cast<uint64_t>(host.st_mtim.tv_sec));
    EXPECT_EQ(u64(r + 48), 0u);
    EXPECT_EQ(u64(r + 56), static_cast<uint64_t>(host.st_ctim.tv_sec));
    EXPECT_EQ(u64(r + 64), 0u);
    EXPECT_EQ(u64(r + 72), 1000u);
    // The block count is worked out from the size, not taken from the host: 1511 / 512 rounds down
    // to 2.
    EXPECT_EQ(u64(r + 80), 2u);  // (1000 + 511) / 512
    EXPECT_EQ(u32(r + 88), 4096u);
    EXPECT_EQ(u32(r + 92), 0u);   // flags
    EXPECT_EQ(u32(r + 96), 0u);   // gen
    EXPECT_EQ(u32(r + 100), 0u);  // lspare
    // This fourth time repeats the host's change time, the same value as at offset 56.
    EXPECT_EQ(u64(r + 104), static_cast<uint64_t>(host.st_ctim.tv_sec));
    EXPECT_EQ(u64(r + 112), 0u);
    EXPECT_EQ(r[120], 0xAA);  // nothing past the record

    // The same record through a descriptor; a read-only file loses the write bit.
    ASSERT_EQ(file::chmod("/data/sized.bin", 0), 0);
    const int32_t fd = open_ok("/data/sized.bin", 0);
    uint8_t f[kGuestStatSize];
    ASSERT_EQ(file::fstat(fd, f), 0);
    EXPECT_EQ(u16(f + 8), 0x8124);
    EXPECT_EQ(u64(f + 72), 1000u);
    EXPECT_EQ(file::fstat(fd, nullptr), -EFAULT);
    // 0x180 is 0600. The descriptor was opened before this change and yet reports the new mode, so
    // the record is made afresh on each fstat and not kept from the open.
    ASSERT_EQ(file::chmod("/data/sized.bin", 0x180), 0);
    ASSERT_EQ(file::fstat(fd, f), 0);
    EXPECT_EQ(u16(f + 8), 0x8124 | 0x80);

    // Directories, by path and through a directory descriptor.
    ASSERT_EQ(file::stat("/app0/sub", r), 0);
    // 0x41ED is the directory type 0x4000 with 0x1ED, which is 0755.
    EXPECT_EQ(u16(r + 8), 0x41ED);
    const int32_t dir = open_ok("/app0/sub", 0);
    ASSERT_EQ(file::fstat(dir, f), 0);
    EXPECT_EQ(u16(f + 8), 0x41ED);

    EXPECT_EQ(file::stat("/data/sized.bin", nullptr), -EFAULT);
    EXPECT_EQ(file::stat("/data/none", r), -ENOENT);
    EXPECT_EQ(file::fstat(77, f), -EBADF);
}

// The expected bytes of one directory record, built from the guest layout: entry number,
// record length, type, name length, then the name padded with zeros.
std::vector<uint8_t> record(uint32_t number, uint8_t type, const std::string& name) {
    const size_t length = name.size() > 255 ? 255 : name.size();
    // Header of 8 bytes, the name and one closing zero, rounded up to a multiple of 8. A name of 2
    // gives 11 and so 16; a name of 8 gives 17 and so 24; a name of 255 gives 264.
    const size_t size = ((8 + length + 1) + 7) / 8 * 8;
    std::vector<uint8_t> r(size, 0);
    r[0] = number & 0xFF;
    r[1] = (number >> 8) & 0xFF;
    r[2] = (number >> 16) & 0xFF;
    r[3] = number >> 24;
    r[4] = size & 0xFF;
    r[5] = size >> 8;
    r[6] = type;
    r[7] = static_cast<uint8_t>(length);
    std::memcpy(r.data() + 8, name.data(), length);
    return r;
}

TEST_F(DescriptorTest, DirectoryRecordsMatchTheGuestLayoutByteForByte) {
    namespace fs = std::filesystem;
    // 255 is the longest name whose length fits the record's single length byte. Its capital
    // letters sort before the lower-case names, which puts it straight after the two dots.
    const std::string long_name(255, 'L');
    write_host(app0 + "/" + long_name, "");
    write_host(app0 + "/eight_ch", "");  // name length 8: padded to 24
    for (int i = 0; i < 10; ++i) write_host(app0 + "/m" + std::to_string(i), "");  // length 2: 16 bytes
    fs::create_symlink(outside, app0 + "/link_out");
    fs::create_symlink("sub", app0 + "/link_sub");

    // "." and ".." first, then the names in byte order.
    std::vector<std::pair<std::string, uint8_t>> entries = {
        {".", 4}, {"..", 4}, {long_name, 8}, {"data.txt", 8}, {"eight_ch", 8},
        {"link_out", 0},  // leads out of the mount: not examined
        {"link_sub", 4},
    };
    for (int i = 0; i < 10; ++i) entries.push_back({std::string{"m"}.append(std::to_string(i)), 8});
    entries.push_back({"sub", 4});
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Entry numbers start at 1, while the positions used by lseek and reported by getdents
        // start at 0.
        records.push_back(record(static_cast<uint32_t>(i + 1), entries[i].second, entries[i].first));
        expected.insert(expected.end(), records.back().begin(), records.back().end());
    }
    ASSERT_EQ(records[1].size(), 16u);
    ASSERT_EQ(records[2].size(), 264u);
    ASSERT_EQ(records[4].size(), 24u);
    ASSERT_GT(expected.size(), 512u);  // the listing takes more than one call

    const int32_t fd = open_ok("/app0", 0);
    std::vector<uint8_t> got;
    std::vector<int64_t> positions;
    std::vector<uint8_t> buffer(512);
    for (;;) {
        // The buffer is refilled before each call, so a byte left over from the last one can't
        // pass for fresh output.
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        int64_t position = -1;
        const int64_t n = file::getdents(fd, reinterpret_cast<char*>(buffer.data()), 512, &position);
        ASSERT_GE(n, 0);
        // The position is collected before the test for the end, so the last, empty call is
        // recorded as well.
        positions.push_back(position);
        if (n == 0) break;
        ASSERT_LE(n, 512);
        if (n < 512) {
            EXPECT_EQ(buffer[n], 0xEE);  // nothing written past the count
        }
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    }
    EXPECT_EQ(got, expected);
    // Whole records only: the first call stops before the record that does not fit.
    size_t fit = 0, first_count = 0;
    while (fit + records[first_count].size() <= 512) fit += records[first_count++].size();
    EXPECT_EQ(positions, (std::vector<int64_t>{0, static_cast<int64_t>(first_count),
                                               static_cast<int64_t>(entries.size())}));

    // Seeking to an entry index restarts the listing there.
    EXPECT_EQ(file::lseek(fd, 0, 0), 0);
    std::vector<uint8_t> again(512);
    const int64_t n = file::getdents(fd, reinterpret_cast<char*>(again.data()), 512, nullptr);
    ASSERT_EQ(n, static_cast<int64_t>(fit));
    EXPECT_TRUE(std::equal(again.begin(), again.begin() + n, expected.begin()));
    const int64_t last = static_cast<int64_t>(entries.size()) - 1;
    // Index 17 is the last of the 18 entries, so exactly one record is left to return.
    EXPECT_EQ(file::lseek(fd, last, 0), last);
    EXPECT_EQ(file::getdents(fd, reinterpret_cast<char*>(again.data()), 512, nullptr),
              static_cast<int64_t>(records.back().size()));
    EXPECT_TRUE(std::equal(records.back().begin(), records.back().end(), again.begin()));
    // A seek past the last entry is accepted, and the listing from there is simply empty.
    EXPECT_EQ(file::lseek(fd, 1000, 0), 1000);
    EXPECT_EQ(file::getdents(fd, reinterpret_cast<char*>(again.data()), 512, nullptr), 0);

    // Directory seeks and listing calls outside their rules.
    EXPECT_EQ(file::lseek(fd, 1, 1), -EINVAL);
    EXPECT_EQ(file::lseek(fd, -1, 0), -EINVAL);
    // 512 is the smallest buffer accepted. The size is checked by itself, even where the records
    // would fit in less.
    EXPECT_EQ(file::getdents(fd, reinterpret_cast<char*>(again.data()), 511, nullptr), -EINVAL);
    EXPECT_EQ(file::getdents(fd, nullptr, 512, nullptr), -EFAULT);
    EXPECT_EQ(file::read(fd, again.data(), 8), -EBADF);
    const int32_t plain = open_ok("/app0/data.txt", 0);
    // An open file that is not a directory gives -EINVAL, a closed entry -EBADF.
    EXPECT_EQ(file::getdents(plain, reinterpret_cast<char*>(again.data()), 512, nullptr), -EINVAL);
    EXPECT_EQ(file::getdents(900, reinterpret_cast<char*>(again.data()), 512, nullptr), -EBADF);
}

TEST_F(DescriptorTest, TheListingIsASnapshotAndAnEmptyFolderListsOnlyItsDots) {
    std::filesystem::create_directories(user + "/data/empty");
    const int32_t fd = open_ok("/data/empty", kDirectory);
    // The names are collected when the directory is opened, so a file added between the open and
    // the first listing call must not appear.
    write_host(user + "/data/empty/late.txt", "");  // not in the snapshot
    std::vector<uint8_t> buffer(1024);
    const int64_t n = file::getdents(fd, reinterpret_cast<char*>(buffer.data()), 1024, nullptr);
    // Two records of 16 bytes, "." and "..". The second starts at 16, and a name starts 8 bytes
    // into its record, hence the indexes below.
    ASSERT_EQ(n, 32);
    EXPECT_EQ(buffer[8], '.');
    EXPECT_EQ(buffer[16 + 8], '.');
    EXPECT_EQ(buffer[16 + 9], '.');
    EXPECT_EQ(file::getdents(fd, reinterpret_cast<char*>(buffer.data()), 1024, nullptr), 0);
}

TEST_F(DescriptorTest, PathOperationsInTheUserFolder) {
    ASSERT_EQ(file::mkdir("/data/saves"), 0);
    EXPECT_EQ(file::mkdir("/data/saves"), -EEXIST);
    EXPECT_TRUE(std::filesystem::is_directory(user + "/data/saves"));
    write_host(user + "/data/saves/a.bin", "0123456789");
    write_host(user + "/data/saves/b.bin", "old");
    ASSERT_EQ(file::rename("/data/saves/a.bin", "/data/saves/b.bin"), 0);  // replaces the target
    EXPECT_EQ(read_host(user + "/data/saves/b.bin"), "0123456789");
    EXPECT_FALSE(exists_host(user + "/data/saves/a.bin"));
    ASSERT_EQ(file::truncate("/data/saves/b.bin", 4), 0);
    EXPECT_EQ(read_host(user + "/data/saves/b.bin"), "0123");
    EXPECT_EQ(file::truncate("/data/saves/none", 4), -ENOENT);

    EXPECT_EQ(file::access("/data/saves/b.bin", 4 | 2), 0);
    EXPECT_EQ(file::access("/app0/data.txt", 4), 0);
    // Mode 0 asks only whether the file exists.
    EXPECT_EQ(file::access("/data/saves/none", 0), -ENOENT);
    EXPECT_EQ(file::check_reachability("/app0/sub/inner.txt"), 0);
    EXPECT_EQ(file::check_reachability("/app0/sub/none"), -ENOENT);
    EXPECT_EQ(file::check_reachability("/app0/../x"), -EACCES);

    // A folder can be removed only once it is empty, so the same call succeeds after the unlink.
    EXPECT_EQ(file::rmdir("/data/saves"), -ENOTEMPTY);
    ASSERT_EQ(file::unlink("/data/saves/b.bin"), 0);
    EXPECT_EQ(file::unlink("/data/saves/b.bin"), -ENOENT);
    ASSERT_EQ(file::rmdir("/data/saves"), 0);
    EXPECT_FALSE(exists_host(user + "/data/saves"));
    // A null path is not answered alike everywhere: unlink reports a missing file, chmod a bad
    // address.
    EXPECT_EQ(file::unlink(nullptr), -ENOENT);
    EXPECT_EQ(file::chmod(nullptr, 0), -EFAULT);
}

TEST_F(DescriptorTest, TimesAreCheckedAndSet) {
    const std::string path = user + "/data/timed.bin";
    write_host(path, "t");
    // The first entry is the access time, the second the modification time. Microseconds become
    // nanoseconds on the host: 250000 gives 250000000.
    const GuestTimeval set[2] = {{1000000000, 250000}, {1200000000, 999999}};
    ASSERT_EQ(file::utimes("/data/timed.bin", set), 0);
    struct stat s;
    ASSERT_EQ(::stat(path.c_str(), &s), 0);
    EXPECT_EQ(s.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(s.st_atim.tv_nsec, 250000000);
    EXPECT_EQ(s.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(s.st_mtim.tv_nsec, 999999000);

    const int32_t fd = open_ok("/data/timed.bin", 0);
    const GuestTimeval early[2] = {{-11644473600, 0}, {0, 0}};  // the earliest time the host keeps
    ASSERT_EQ(file::futimes(fd, early), 0);
    ASSERT_EQ(::stat(path.c_str(), &s), 0);
    EXPECT_EQ(s.st_mtim.tv_sec, 0);
    ASSERT_EQ(file::futimes(fd, nullptr), 0);  // now
    ASSERT_EQ(::stat(path.c_str(), &s), 0);
    // The bound lies above both times set earlier, 1200000000 and 0, so only the current time can
    // pass.
    EXPECT_GT(s.st_mtim.tv_sec, 1600000000);

    struct Case {
        GuestTimeval times[2];
    };
    const Case bad[] = {
        {{{0, 1000000}, {0, 0}}},
        {{{0, 0}, {0, 1000000}}},
        {{{-11644473601, 0}, {0, 0}}},
        {{{0, 0}, {922337203685477580, 0}}},
        {{{910692730085, 477581}, {0, 0}}},  // one 100-ns step past the largest count
    };
    for (const Case& c : bad) {
        EXPECT_EQ(file::utimes("/data/timed.bin", c.times), -EINVAL);
        EXPECT_EQ(file::futimes(fd, c.times), -EINVAL);
        EXPECT_EQ(file::futimes(999, c.times), -EINVAL);  // times are checked before the descriptor
    }
    // Counted in 100-ns steps from -11644473600 s, this is (910692730085 + 11644473600) * 10^7 +
    // 4775800 = 9223372036854775800, which just fits a signed 64-bit number. One microsecond more,
    // as in the last bad case, does not.
    const GuestTimeval largest[2] = {{910692730085, 477580}, {0, 0}};
    // Only the range check is tested. The host's file system may still be unable to keep such a
    // time, so any other result is accepted.
    EXPECT_NE(file::utimes("/data/timed.bin", largest), -EINVAL);
    // The microsecond check comes before the path is looked at, the seconds check after.
    EXPECT_EQ(file::utimes(nullptr, bad[0].times), -EINVAL);
    EXPECT_EQ(file::utimes(nullptr, bad[2].times), -EFAULT);
    EXPECT_EQ(file::utimes("", bad[2].times), -ENOENT);
    // The path is well formed but no such file exists. -EINVAL instead of -ENOENT shows that the
    // seconds are checked before the file itself is looked for.
    EXPECT_EQ(file::utimes("/data/none", bad[2].times), -EINVAL);

    // Null times mean "now" and leave nothing to check, so here the descriptor decides. 1024 lies
    // just outside the table.
    EXPECT_EQ(file::futimes(999, nullptr), -EBADF);
    EXPECT_EQ(file::futimes(1024, nullptr), -EBADF);
    const int32_t game = open_ok("/app0/data.txt", 0);
    // A file of the game tree keeps its times even through an open descriptor. The user file above
    // accepted new ones through a descriptor opened for reading, so the mount decides, not the
    // open mode.
    EXPECT_EQ(file::futimes(game, nullptr), -EROFS);
    const int32_t dir = open_ok("/data", 0);
    ASSERT_EQ(file::futimes(dir, set), 0);
    ASSERT_EQ(::stat((user + "/data").c_str(), &s), 0);
    EXPECT_EQ(s.st_mtim.tv_sec, 1200000000);
}

TEST_F(DescriptorTest, SelectReportsOpenDescriptorsReady) {
    auto set_of = [](std::initializer_list<int> fds) {
        // A set is 1024 bits in 16 words of 64, so descriptor 70 would be bit 6 of word 1. select
        // writes its answer into the same words, which is why the sets are built anew before most
        // calls.
        std::vector<uint64_t> set(16, 0);
        for (int fd : fds) set[fd / 64] |= uint64_t{1} << (fd % 64);
        return set;
    };
    const GuestTimeval zero{0, 0};

    auto read_set = set_of({0});
    // Standard input is never reported as ready to read, so its bit is cleared. The same
    // descriptor does count as ready for writing just below.
    EXPECT_EQ(file::select(1, read_set.data(), nullptr, nullptr, &zero), 0);
    EXPECT_EQ(read_set, set_of({}));
    auto write_set = set_of({0});
    EXPECT_EQ(file::select(1, nullptr, write_set.data(), nullptr, &zero), 1);
    EXPECT_EQ(write_set, set_of({0}));

    const int32_t fd = open_ok("/app0/data.txt", 0);
    read_set = set_of({0, 1, fd});
    write_set = set_of({fd});
    auto except_set = set_of({2, fd});
    // The result counts bits, not descriptors: 1 and fd in the read set and fd again in the write
    // set make 3. Nothing is reported in the exception set.
    EXPECT_EQ(file::select(fd + 1, read_set.data(), write_set.data(), except_set.data(), &zero), 3);
    EXPECT_EQ(read_set, set_of({1, fd}));
    EXPECT_EQ(write_set, set_of({fd}));
    EXPECT_EQ(except_set, set_of({}));

    // Descriptors at or above the count are not looked at; a closed one fails and leaves the sets.
    read_set = set_of({fd, 700});
    EXPECT_EQ(file::select(fd + 1, read_set.data(), nullptr, nullptr, &zero), 1);
    read_set = set_of({fd, 700});
    // The count now covers 700, which is not open. The whole call fails, and even the ready fd is
    // left as it was given.
    EXPECT_EQ(file::select(1024, read_set.data(), nullptr, nullptr, &zero), -EBADF);
    EXPECT_EQ(read_set, set_of({fd, 700}));

    EXPECT_EQ(file::select(1025, nullptr, nullptr, nullptr, &zero), -EINVAL);
    EXPECT_EQ(file::select(-1, nullptr, nullptr, nullptr, nullptr), -EINVAL);
    const GuestTimeval negative{-1, 0}, big_usec{0, 1000000};
    EXPECT_EQ(file::select(1, nullptr, nullptr, nullptr, &negative), -EINVAL);
    EXPECT_EQ(file::select(1, nullptr, nullptr, nullptr, &big_usec), -EINVAL);
    // Nothing ready with a finite timeout: one sleep, then 0.
    const GuestTimeval short_wait{0, 1000};
    read_set = set_of({0});
    EXPECT_EQ(file::select(1, read_set.data(), nullptr, nullptr, &short_wait), 0);
}

// Stands in for the runtime's write tracking: a write to a protected page faults, the handler
// opens the page and counts the fault.
std::atomic<int> tracked_faults{0};
// Both must be set before the handler is installed, since it uses them to tell the test's own area
// from any other address.
uint8_t* tracked_base = nullptr;
size_t tracked_size = 0;

void open_tracked_page(int, siginfo_t* info, void*) {
    auto* at = static_cast<uint8_t*>(info->si_addr);
    // A fault elsewhere is a real crash. Returning without opening the page would run the same
    // instruction again and fault without end.
    if (at < tracked_base || at >= tracked_base + tracked_size) std::abort();
    tracked_faults.fetch_add(1);
    // The address is rounded down to the start of its 4096-byte page. Once the handler returns,
    // the interrupted write is repeated and goes through.
    mprotect(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(at) & ~uintptr_t{4095}), 4096,
             PROT_READ | PROT_WRITE);
}

TEST_F(DescriptorTest, ReadsFaultProtectedDestinationPagesBeforeTheHostRead) {
    // The host's read would fail on a protected page without faulting; touching each page first
    // lets the fault handler open it.
    const std::string content(3 * 4096, 'q');
    write_host(user + "/data/big.bin", content);
    tracked_size = 4 * 4096;
    // The pages are mapped readable but not writable, so the first write to each one faults
    // exactly once.
    void* area = mmap(nullptr, tracked_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    tracked_base = static_cast<uint8_t*>(area);
    struct sigaction action = {}, previous = {};
    action.sa_sigaction = open_tracked_page;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &action, &previous), 0);

    const int32_t fd = open_ok("/data/big.bin", 0);
    // 8192 bytes from offset 100 of the first page touch three pages; the fourth stays shut.
    const int64_t n = file::read(fd, tracked_base + 100, 2 * 4096);
    // Taken before the pread, which opens the fourth page and would raise the count to 4.
    const int faults = tracked_faults.load();
    const int64_t more = file::pread(fd, tracked_base + 3 * 4096, 1, 0);
    // The earlier handler is put back before the checks, so a crash in them takes its normal
    // course.
    sigaction(SIGSEGV, &previous, nullptr);

    EXPECT_EQ(n, 2 * 4096);
    EXPECT_EQ(faults, 3);
    EXPECT_EQ(more, 1);
    EXPECT_EQ(tracked_faults.load(), 4);
    // The bytes on either side of the range must still be zero. The read fills 100 to 8291, which
    // ends inside the third page.
    EXPECT_EQ(tracked_base[99], 0);
    EXPECT_EQ(tracked_base[100], 'q');
    EXPECT_EQ(tracked_base[100 + 2 * 4096 - 1], 'q');
    EXPECT_EQ(tracked_base[100 + 2 * 4096], 0);
    munmap(area, tracked_size);
}

TEST_F(DescriptorTest, ARequestLargerThanItsBufferTouchesOnlyWhatTheFileHolds) {
    // A one-page buffer with an inaccessible page behind it, and requests of 4 GiB: only the
    // bytes the file can give are touched and read.
    write_host(user + "/data/empty.bin", "");
    write_host(user + "/data/ten.bin", "0123456789");
    void* area = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<uint8_t*>(area) + 4096, 4096, PROT_NONE), 0);
    auto* buffer = static_cast<char*>(area);
    // 2^32 does not fit in 32 bits. A length cut to that width would become 0, and the reads of
    // the ten-byte file would return nothing.
    constexpr uint64_t kHuge = 1ull << 32;

    const int32_t empty = open_ok("/data/empty.bin", 0);
    EXPECT_EQ(file::read(empty, buffer, kHuge), 0);
    EXPECT_EQ(file::pread(empty, buffer, kHuge, 0), 0);
    const int32_t ten = open_ok("/data/ten.bin", 0);
    EXPECT_EQ(file::lseek(ten, 4, 0), 4);
    // From position 4, 10 - 4 = 6 bytes are left. The pread at 1 gives 9, and one that starts past
    // the end gives 0.
    EXPECT_EQ(file::read(ten, buffer, kHuge), 6);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    EXPECT_EQ(file::pread(ten, buffer, kHuge, 1), 9);
    EXPECT_EQ(std::string(buffer, 9), "123456789");
    EXPECT_EQ(file::pread(ten, buffer, kHuge, 100), 0);
    EXPECT_EQ(file::close(empty), 0);
    EXPECT_EQ(file::close(ten), 0);
    munmap(area, 2 * 4096);
}

TEST_F(DescriptorTest, ModsTraceNamesOpensThatResolveIntoTheModsFolder) {
    const std::string mods = root + "/mods";
    std::filesystem::create_directories(mods + "/sound");
    write_host(mods + "/sound/theme.at9", "m");
    // The mods folder is mounted over a part of the game tree, so one guest path resolves outside
    // the game folder while /app0/data.txt stays inside.
    ASSERT_EQ(runtime_file_mount("/app0/sound", (mods + "/sound").c_str()), 0);
    setenv("VARDENNE_MODS_DIR", (mods + "/./").c_str(), 1);  // compared in normalised form

    auto opens = [](int count) {
        ::testing::internal::CaptureStdout();
        for (int i = 0; i < count; ++i) {
            const int64_t fd = file::open("/app0/sound/theme.at9", 0);
            EXPECT_GE(fd, 3);
            file::close(static_cast<int32_t>(fd));
            file::close(static_cast<int32_t>(file::open("/app0/data.txt", 0)));  // not a mod: never named
        }
        return ::testing::internal::GetCapturedStdout();
    };
    setenv("VARDENNE_MOD_TRACE", "0", 1);
    // With the value 0 nothing is printed, and this open uses up none of the lines counted below.
    // The change to 1 then takes effect within the same process.
    EXPECT_EQ(opens(1), "");
    setenv("VARDENNE_MOD_TRACE", "1", 1);
    const std::string line = "Mods: open /app0/sound/theme.at9 -> " + mods + "/sound/theme.at9\n";
    std::string expected;
    for (int i = 0; i < 32; ++i) expected += line;
    EXPECT_EQ(opens(40), expected);  // at most 32 lines per process
    // Both variables belong to the whole process and would otherwise carry over into the tests
    // that run after this one.
    unsetenv("VARDENNE_MOD_TRACE");
    unsetenv("VARDENNE_MODS_DIR");
}

}  // namespace
} // namespace descriptors_test
}  // namespace file::test
