// A guest program asks for its user, settings and the clock and unlocks a trophy through the real
// runtime; the trophy store it leaves is checked here with a hash computed by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/tests/run_runtime.h"

namespace guest_services_test {
namespace {

using runtime::test::contains;
using runtime::test::read_file;
using runtime::test::RunResult;
namespace fs = std::filesystem;

// 64-bit FNV-1a: the xor comes before the multiplication, and the product wraps modulo 2^64. Bytes
// are taken as unsigned char, since a sign-extended byte of 0x80 or more would flip the upper bits
// too. Empty input returns the starting value.
uint64_t fnv1a(const std::string& bytes) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Each test starts from an empty user folder, while repeated calls of run() within a test share
// it, so a second run meets the store left by the first.
class GuestServices : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::path(runtime::test::scratch_dir()) / "services";
        fs::remove_all(root);
        user = root / "user";
        fs::create_directories(user);
        // The folder names come back in the store's header line, so this path and the header
        // expected below must change together.
        store = user / "trophies" / "TLID40517" / "NPWR48213_00" / "user-1" / "unlocks.txt";
    }
    void TearDown() override { fs::remove_all(root); }
    // The guest expects exactly this language and zone: 5 in its step 6, and 3:30 behind UTC in
    // steps 7 and 9.
    RunResult run() {
        return runtime::test::run_runtime(
            {VARDENNE_SERVICES_GUEST_BOOT, "--cpu-only", "--app0", SERVICES_GUEST_APP0, "--user", user.string()},
            {"VARDENNE_LANGUAGE=5", "TZ=XXX3:30"});
    }
    fs::path root, user, store;
};

TEST_F(GuestServices, TrophyUnlockIsRecordedOnce) {
    RunResult first = run();
    ASSERT_EQ(first.exit_code, 0) << "first wrong step " << first.exit_code << "\n" << first.out << first.err;
    EXPECT_TRUE(contains(first.out, "guest: services done\n"));
    EXPECT_TRUE(contains(first.out, "Runtime: UserService initialized (user 1 logged in)\n"));
    EXPECT_TRUE(contains(first.out, "Runtime: trophy 3 unlocked\n")) << first.out;

    const std::string text = read_file(store.string());
    const std::string header = "VARDENNE-TROPHIES 1 TLID40517 NPWR48213_00 1\n";
    // rfind with position 0 only matches at the start, so this is a prefix test.
    ASSERT_EQ(text.rfind(header, 0), 0u) << text;
    const size_t end = text.find("END ");
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(header.size(), end - header.size());
    ASSERT_EQ(line.rfind("3 ", 0), 0u) << line;
    const long long stamp = std::stoll(line.substr(2));
    // The bound is in November 2023 in Unix seconds, so a zero stamp fails.
    EXPECT_GT(stamp, 1700000000);
    // stoll stops at the first character that is no digit. Rebuilding the line from the number
    // shows that nothing follows it, such as a second entry.
    EXPECT_EQ(line, "3 " + std::to_string(stamp) + "\n");
    char footer[64];
    // The hash covers every byte before END, header included, and is printed as 16 hex digits with
    // leading zeros.
    std::snprintf(footer, sizeof(footer), "END 1 %016llx\n",
                  static_cast<unsigned long long>(fnv1a(text.substr(0, end))));
    EXPECT_EQ(text.substr(end), footer);

    struct stat before {};
    ASSERT_EQ(stat(store.c_str(), &before), 0);
    RunResult second = run();
    ASSERT_EQ(second.exit_code, 0) << "first wrong step " << second.exit_code << "\n" << second.out << second.err;
    EXPECT_FALSE(contains(second.err, "unlocked")) << second.err;
    struct stat after {};
    ASSERT_EQ(stat(store.c_str(), &after), 0);
    // Replacing the file would give a new inode and writing it in place a new modification time,
    // so both must stay the same when the trophy is already unlocked.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(read_file(store.string()), text);
}

TEST_F(GuestServices, StoreHeldByAnotherProcessIsUnavailable) {
    // This process holds the store's lock as a running runtime would.
    fs::create_directories(store.parent_path());
    const std::string lock_path = store.string() + ".lock";
    // O_CLOEXEC keeps the descriptor out of the runtime started below. The lock belongs to the
    // open file description, which an inherited descriptor would share.
    const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // The zeroed length covers the whole file, and the zeroed l_pid is required for this kind of
    // lock. F_OFD_SETLK returns at once instead of waiting.
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    RunResult r = run();
    // Closing the descriptor releases the lock, so this has to come after the run.
    close(fd);
    ASSERT_EQ(r.exit_code, 0) << "first wrong step " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "guest: trophy store unavailable\n"));
    EXPECT_TRUE(contains(r.err, "Runtime: local trophy store unavailable (error 0x80020005): " + store.string() +
                                    ": another runtime holds its lock file " + lock_path +
                                    "; existing history was not replaced\n"))
        << r.err;
    EXPECT_FALSE(fs::exists(store));
}

}  // namespace
} // namespace guest_services_test
