#include "compat/compat.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "compat_test.XXXXXX").string();
        path_ = mkdtemp(templ.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

int open_file_with(const fs::path& path, const std::string& content) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    return fd;
}

TEST(CompatErrno, TranslatesWindowsSystemErrorsByName) {
    struct Case {
        unsigned long system_error;
        int expected;
    } cases[] = {
        {0, 0},          {38, 0},        {2, ENOENT},      {123, ENOENT},  {4, EMFILE},
        {32, EACCES},    {6, EBADF},     {1455, ENOMEM},   {112, ENOSPC},  {183, EEXIST},
        {131, EINVAL},   {206, ENAMETOOLONG}, {145, ENOTEMPTY}, {267, ENOTDIR}, {998, EFAULT},
        {1, EIO},        {9999, EIO},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compat_errno_from_win32(c.system_error), c.expected) << "system error " << c.system_error;
    }
}

TEST(CompatPositionedIo, KeepsFilePositionAndHandlesEndOfFile) {
    TempDir dir;
    const int fd = open_file_with(dir.path() / "data", "0123456789");
    ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);

    char buf[16] = {};
    EXPECT_EQ(compat_pread(fd, buf, 4, 5), 4);
    EXPECT_EQ(std::string(buf, 4), "5678");
    EXPECT_EQ(compat_pwrite(fd, "ab", 2, 8), 2);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3) << "positioned calls must not move the file position";

    // A read at the end returns 0 and leaves errno alone; a read across the end is short.
    errno = 0;
    EXPECT_EQ(compat_pread(fd, buf, 4, 10), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(compat_pread(fd, buf, 8, 6), 4);
    EXPECT_EQ(std::string(buf, 4), "67ab");
    close(fd);
}

TEST(CompatPositionedIo, ReportsBadDescriptorAndNegativeOffset) {
    TempDir dir;
    const int fd = open_file_with(dir.path() / "data", "xyz");
    char buf[4];
    errno = 0;
    EXPECT_EQ(compat_pread(fd, buf, 1, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    close(fd);
    errno = 0;
    EXPECT_EQ(compat_pread(fd, buf, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(compat_pwrite(fd, buf, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(CompatPositionedIo, TransfersInChunksAcrossBoundaries) {
    TempDir dir;
    std::string content;
    for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    const int fd = open_file_with(dir.path() / "data", content);

    std::vector<char> buf(1000);
    // 1000 bytes in chunks of 7 bytes: the last chunk is short, nothing is lost or repeated.
    ASSERT_EQ(compat::detail::positioned_transfer(fd, buf.data(), 990, 10, 7, false), 990);
    EXPECT_EQ(std::string(buf.data(), 990), content.substr(10));

    std::string replacement(300, 'Z');
    ASSERT_EQ(compat::detail::positioned_transfer(fd, replacement.data(), replacement.size(), 100, 64, true), 300);
    ASSERT_EQ(compat_pread(fd, buf.data(), 1000, 0), 1000);
    EXPECT_EQ(std::string(buf.data(), 1000), content.substr(0, 100) + replacement + content.substr(400));
    close(fd);
}

TEST(CompatWriteAll, WritesEverythingThroughShortWritesAndReportsFailure) {
    // A pipe takes at most its buffer per write while the reader drains it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<unsigned char> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + (i >> 11));
    std::vector<unsigned char> received;
    std::thread reader([&] {
        unsigned char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) received.insert(received.end(), buffer, buffer + n);
    });
    EXPECT_EQ(compat_write_all(fds[1], data.data(), data.size()), 0);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(received == data);

    errno = 0;
    EXPECT_EQ(compat_write_all(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(compat_write_all(fds[1], "", 0), 0) << "nothing to write is not a failure";
}

TEST(CompatUtcOffset, MatchesHostConversionUnderTimeZones) {
    const char* old = getenv("TZ");
    const std::string saved = old ? old : "";
    struct Case {
        const char* tz;
        int32_t expected;  // at a winter time, where no daylight saving applies
    } cases[] = {{"UTC", 0}, {"XXX-5:30", 5 * 3600 + 1800}, {"YYY+8", -8 * 3600}};
    const int64_t winter = 1700000000;  // 2023-11-14
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(compat_utc_offset(winter), c.expected) << c.tz;
    }
    // Daylight saving: the offset follows the zone's rule at the given time.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    EXPECT_EQ(compat_utc_offset(winter), 3600);
    EXPECT_EQ(compat_utc_offset(1690000000), 7200);  // 2023-07-22
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

TEST(CompatRandom, FillsBuffers) {
    std::vector<unsigned char> a(4096, 0), b(4096, 0);
    ASSERT_EQ(compat_random(a.data(), a.size()), 0);
    ASSERT_EQ(compat_random(b.data(), b.size()), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(compat_random(nullptr, 0), 0);
}

TEST(CompatSleep, WaitsAtLeastTheRoundedDuration) {
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    compat_sleep_ns(1);
    EXPECT_GE(clock::now() - start, std::chrono::nanoseconds(100));

    start = clock::now();
    compat_sleep_ns(2'000'000);
    EXPECT_GE(clock::now() - start, std::chrono::milliseconds(2));
    compat_sleep_ns(0);  // a yield: returns
}

TEST(CompatSleep, UntilAnAbsoluteDeadline) {
    const uint64_t start = compat_monotonic_ns();
    compat_sleep_until_ns(start + 2'000'000);
    EXPECT_GE(compat_monotonic_ns(), start + 2'000'000);
    // A deadline in the past returns without sleeping to it.
    compat_sleep_until_ns(start);
    compat_sleep_until_ns(0);
}

TEST(CompatRemoveTree, RemovesTreesWithoutFollowingLinks) {
    TempDir dir;
    const fs::path tree = dir.path() / "tree";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(tree / "a" / "b");
    fs::create_directories(outside);
    close(open_file_with(outside / "keep", "keep"));
    close(open_file_with(tree / "a" / "b" / "readonly", "r"));
    chmod((tree / "a" / "b" / "readonly").c_str(), 0444);
    fs::create_directory_symlink(outside, tree / "a" / "link");

    EXPECT_EQ(compat_remove_tree(tree.c_str()), 0);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(outside / "keep")) << "a link inside the tree must not be followed";

    EXPECT_EQ(compat_remove_tree((dir.path() / "missing").c_str()), 0);
    close(open_file_with(dir.path() / "file", "f"));
    EXPECT_EQ(compat_remove_tree((dir.path() / "file").c_str()), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "file"));
}

TEST(CompatCpuTimes, CountThisThreadAndProcess) {
    // Some processor time on this thread, by its own CPU clock.
    volatile uint64_t sink = 0;
    timespec start{}, now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    do {
        sink = sink + 1;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 30000000L);

    uint64_t thread_user = 0, thread_kernel = 0, process_user = 0, process_kernel = 0;
    ASSERT_EQ(compat_cpu_times(1, &thread_user, &thread_kernel), 0);
    ASSERT_EQ(compat_cpu_times(0, &process_user, &process_kernel), 0);
    EXPECT_GT(thread_user + thread_kernel, 0u);
    EXPECT_GE(process_user + process_kernel, thread_user + thread_kernel);
}

}  // namespace
