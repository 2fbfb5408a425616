// Rooted folders, the installation guard and the session lock, on real folders, links, pipes
// and a second process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/updates/guard.h"
#include "test_files.h"

namespace launcher::updates::testing {
namespace guard_test {
namespace {

int codeOf(const Error& err)
{
    const SystemError* sys = as<SystemError>(err);
    return sys ? sys->code() : -1;
}

std::string modeOf(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) < 0) {
        return "absent";
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
    return buf;
}

// Rooted folders resolve paths with the kernel's confined lookup and, where it is refused, by
// walking them; both must refuse the same paths the same way.
class RootedFolder : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        forceComponentWalk(GetParam());
        const fs::path outside = dir.path() / "outside";
        fs::create_directories(outside);
        writeFile(outside / "secret.txt", "secret");
        fs::create_directories(inside / "sub");
        writeFile(inside / "file.txt", "inside");
        fs::create_directory_symlink(outside, inside / "link-out");
        fs::create_directory_symlink("sub", inside / "link-in");
        fs::create_symlink("file.txt", inside / "file-link");
        ASSERT_EQ(::mkfifo((inside / "pipe").c_str(), 0600), 0);
        Result<std::unique_ptr<Root>> opened = Root::open(inside);
        ASSERT_FALSE(opened.err) << opened.err.message();
        root = std::move(opened.value);
    }
    void TearDown() override { forceComponentWalk(false); }

    TempDir dir;
    const fs::path inside = dir.path() / "inside";
    std::unique_ptr<Root> root;
};

TEST_P(RootedFolder, RefusesPathsThatLeaveItOrRunThroughLinks)
{
    struct Case {
        const char* path;
        int error;  // 0: opens
    };
    for (const Case& c : std::initializer_list<Case>{
             {"file.txt", 0},
             {"sub/../file.txt", 0},
             {"./sub/.//../file.txt", 0},
             {"../outside/secret.txt", EXDEV},
             {"sub/../../outside/secret.txt", EXDEV},
             {"/tmp", EXDEV},
             {"..", EXDEV},
             {"link-out/secret.txt", ELOOP},
             {"link-in/../file.txt", 0},  // cleaned by its text: never reaches the link
             {"link-in/x", ELOOP},        // a link that stays inside is refused too
             {"file-link", ELOOP},
             {"", ENOENT},
             {"missing/x", ENOENT},
             {"file.txt/x", ENOTDIR},
         }) {
        Result<std::unique_ptr<HostFile>> file = root->openFile(c.path, Root::Access::read);
        EXPECT_EQ(codeOf(file.err), c.error ? c.error : -1) << c.path << ": " << file.err.message();
        if (!c.error && !file.err) {
            Result<std::string> bytes = readAtMost(*file.value, 100);
            EXPECT_EQ(bytes.value, "inside") << c.path;
        }
    }
    // A named pipe opens without waiting for a writer; callers refuse it by its type.
    Result<std::unique_ptr<HostFile>> pipe = root->openFile("pipe", Root::Access::read);
    ASSERT_FALSE(pipe.err) << pipe.err.message();
    EXPECT_EQ(pipe.value->stat().value.type, FileType::special);
}

TEST_P(RootedFolder, WritesNothingThroughALink)
{
    EXPECT_EQ(codeOf(root->openFile("link-out/new.txt", Root::Access::createExclusive).err), ELOOP);
    EXPECT_EQ(codeOf(root->openFile("file-link", Root::Access::readWriteCreate).err), ELOOP);
    EXPECT_EQ(codeOf(root->mkdirAll("link-out/a/b", 0700)), ELOOP);
    EXPECT_EQ(codeOf(root->mkdir("../escaped", 0700)), EXDEV);
    EXPECT_EQ(codeOf(root->remove("link-in/x")), ELOOP);
    EXPECT_EQ(codeOf(root->openFile("file.txt", Root::Access::createExclusive).err), EEXIST);
    // Removing a link removes the link, never what it points at.
    EXPECT_FALSE(root->removeAll("link-out"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(inside / "link-out")));
    EXPECT_EQ(readFile(dir.path() / "outside" / "secret.txt"), "secret");
    EXPECT_EQ(fs::directory_entry(dir.path() / "outside").is_directory(), true);

    EXPECT_FALSE(root->mkdirAll("a/b/c", 0700));
    EXPECT_EQ(modeOf(inside / "a" / "b"), "0700");
    EXPECT_FALSE(root->mkdirAll("a/b", 0700)) << "existing folders are fine";
    EXPECT_EQ(codeOf(root->mkdirAll("file.txt/x", 0700)), ENOTDIR);
    Result<std::unique_ptr<HostFile>> created = root->openFile("a/b/c/new.bin", Root::Access::createExclusive, 0700);
    ASSERT_FALSE(created.err) << created.err.message();
    EXPECT_FALSE(created.value->write(std::string_view("new")));
    EXPECT_FALSE(created.value->close());
    EXPECT_EQ(modeOf(inside / "a/b/c/new.bin"), "0700");

    Result<std::vector<DirEntry>> listed = root->readDir(".");
    ASSERT_FALSE(listed.err) << listed.err.message();
    std::vector<std::pair<std::string, FileType>> names;
    for (const DirEntry& e : listed.value) {
        names.emplace_back(e.name, e.type);
    }
    EXPECT_EQ(names, (std::vector<std::pair<std::string, FileType>>{{"a", FileType::directory},
                                                                     {"file-link", FileType::symlink},
                                                                     {"file.txt", FileType::regular},
                                                                     {"link-in", FileType::symlink},
                                                                     {"pipe", FileType::special},
                                                                     {"sub", FileType::directory}}));
    EXPECT_FALSE(root->removeAll("a"));
    EXPECT_FALSE(fs::exists(inside / "a"));
    EXPECT_FALSE(root->removeAll("a")) << "an absent entry is no error";
}

// However deep a tree is, removing it keeps only a few folders open: 1,500 nested folders (a
// package's paths may be that deep) go under a limit of 256 open files.
TEST_P(RootedFolder, RemovesADeepTreeUnderALowLimitOfOpenFiles)
{
    int fd = ::open(inside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < 1500; ++level) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
        const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ::close(file);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(fd);

    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const Error err = root->removeAll("d");
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(fs::exists(inside / "d"));
    EXPECT_EQ(readFile(inside / "file.txt"), "inside");
}

INSTANTIATE_TEST_SUITE_P(Resolution, RootedFolder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ComponentWalk" : "Kernel";
                         });

TEST(InstallationGuard, RefusesLinkedFoldersOnTheWayToTheInstallation)
{
    TempDir dir;
    fs::create_directories(dir.path() / "real" / "Vardenne");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
    fs::create_directory_symlink(dir.path() / "real" / "Vardenne", dir.path() / "Vardenne-link");
    writeFile(dir.path() / "file", "x");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);

    Result<std::unique_ptr<Root>> plain = unlinkedDirectory(dir.path() / "real" / "Vardenne");
    ASSERT_FALSE(plain.err) << plain.err.message();
    EXPECT_EQ(plain.value->path(), dir.path() / "real" / "Vardenne");
    EXPECT_FALSE(plain.value->lstat(".").err);

    for (const fs::path& refused : {dir.path() / "linked" / "Vardenne", dir.path() / "Vardenne-link",
                                    dir.path() / "file", dir.path() / "pipe"}) {
        Result<std::unique_ptr<Root>> r = unlinkedDirectory(refused);
        EXPECT_TRUE(is(r.err, ErrLinkedInstallation)) << refused << ": " << r.err.message();
        EXPECT_EQ(r.err.message(), "updates require an installation without linked directory components");
    }
    EXPECT_TRUE(notExist(unlinkedDirectory(dir.path() / "missing" / "Vardenne").err));

    // A relative path is taken from the working folder, and cleaned.
    const fs::path working = fs::current_path();
    fs::current_path(dir.path() / "real");
    Result<std::unique_ptr<Root>> relative = unlinkedDirectory("./Vardenne/../Vardenne");
    fs::current_path(working);
    ASSERT_FALSE(relative.err) << relative.err.message();
    EXPECT_EQ(relative.value->path(), dir.path() / "real" / "Vardenne");

    // Another file system's mount point is a plain folder here, not a link.
    EXPECT_FALSE(unlinkedDirectory("/proc").err);
}

TEST(InstallationGuard, NoLinksChecksEveryLeadingPart)
{
    TempDir dir;
    fs::create_directories(dir.path() / "bin" / "sub");
    writeFile(dir.path() / "bin" / "file", "x");
    fs::create_symlink("file", dir.path() / "bin" / "link");
    fs::create_directory_symlink("bin", dir.path() / "bin-link");
    ASSERT_EQ(::mkfifo((dir.path() / "bin" / "pipe").c_str(), 0600), 0);
    Result<std::unique_ptr<Root>> root = unlinkedDirectory(dir.path());
    ASSERT_FALSE(root.err) << root.err.message();

    for (const char* fine : {"bin", "bin/file", "bin/sub", "bin/sub/absent", "bin/absent/deeper", "absent"}) {
        EXPECT_FALSE(noLinks(*root.value, fine)) << fine;
    }
    for (const char* refused : {"bin/link", "bin/link/x", "bin-link/file", "bin/pipe", "bin/file/x"}) {
        EXPECT_EQ(noLinks(*root.value, refused).message(), std::string("linked or special update path: ") + refused);
    }
}

fs::path selfProgram()
{
    return fs::read_symlink("/proc/self/exe");
}

TEST(SessionLock, CreatesTheStateFolderAndHoldsItsLockUntilClosed)
{
    TempDir dir;
    const fs::path state = dir.path() / "Saved" / "Vardenne" / "player";
    Result<std::unique_ptr<HostFile>> held = LockSession(state);
    ASSERT_FALSE(held.err) << held.err.message();
    EXPECT_EQ(modeOf(dir.path() / "Saved"), "0700");
    EXPECT_EQ(modeOf(state), "0700");
    EXPECT_EQ(modeOf(state / "session.lock"), "0600");

    // The lock belongs to the open file: a second open in this process conflicts with it too.
    Result<std::unique_ptr<HostFile>> again = LockSession(state);
    EXPECT_TRUE(is(again.err, ErrSessionBusy));
    EXPECT_EQ(again.err.message(), "Vardenne is already running or being prepared: Resource temporarily unavailable");

    EXPECT_FALSE(held.value->close());
    Result<std::unique_ptr<HostFile>> after = LockSession(state);
    EXPECT_FALSE(after.err) << after.err.message();
    after.value.reset();
    EXPECT_TRUE(fs::is_regular_file(state / "session.lock")) << "lock files are never removed";

    EXPECT_EQ(LockSession("").err, ErrStateDirectoryRequired);
    EXPECT_EQ(ErrStateDirectoryRequired.message(), "player state directory is required");
}

TEST(SessionLock, IsRefusedWhileAGameHoldsTheStateFolder)
{
    TempDir dir;
    const fs::path state = dir.path() / "state";
    fs::create_directories(state);
    // A game holds the first byte of runtime.lock for its whole run (its own open of the file,
    // as a run started from a shell or by a worker that has gone since holds it).
    const int game = ::open((state / "runtime.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(game, 0);
    struct flock byte {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = 0;
    byte.l_len = 1;
    ASSERT_EQ(::fcntl(game, F_OFD_SETLK, &byte), 0);

    Result<std::unique_ptr<HostFile>> refused = LockSession(state);
    EXPECT_TRUE(is(refused.err, ErrSessionBusy));
    EXPECT_EQ(refused.err.message(), "Vardenne is already running or being prepared: a game holds runtime.lock");

    // Asked without being taken: once the game has ended, the session lock is free again.
    ::close(game);
    Result<std::unique_ptr<HostFile>> after = LockSession(state);
    EXPECT_FALSE(after.err) << after.err.message();
}

TEST(SessionLock, RefusesLinksOnTheWay)
{
    TempDir dir;
    fs::create_directories(dir.path() / "real" / "state");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
    // The error names the player state folder and what on its way is a link, not the installation.
    const Error linked = LockSession(dir.path() / "linked" / "state").err;
    EXPECT_TRUE(is(linked, ErrLinkedInstallation));
    EXPECT_EQ(linked.message(), "the player state folder " + (dir.path() / "linked" / "state").string() +
                                    " cannot be locked: " + (dir.path() / "linked").string() +
                                    " is a link, which the updater does not follow");
    EXPECT_TRUE(is(LockSession(dir.path() / "linked" / "state" / "new").err, ErrLinkedInstallation));
    EXPECT_FALSE(fs::exists(dir.path() / "real" / "state" / "new"));

    // A file where a folder of the way should be (as where a drive that held it is gone).
    writeFile(dir.path() / "drive", "");
    const Error gone = LockSession(dir.path() / "drive" / "state").err;
    EXPECT_FALSE(is(gone, ErrSessionBusy));
    EXPECT_EQ(gone.message(), "the player state folder " + (dir.path() / "drive" / "state").string() +
                                  " cannot be locked: " + (dir.path() / "drive").string() + " is not a folder");

    writeFile(dir.path() / "elsewhere.lock", "");
    fs::create_symlink(dir.path() / "elsewhere.lock", dir.path() / "real" / "state" / "session.lock");
    EXPECT_EQ(LockSession(dir.path() / "real" / "state").err.message(),
              "the player state folder " + (dir.path() / "real" / "state").string() +
                  " cannot be locked: linked or special update path: session.lock");
}

// Run by the next test in a process of its own: takes the lock of the folder it is given and
// writes what happened into the result file.
TEST(SessionLockChild, DISABLED_TakesTheLock)
{
    const char* state = std::getenv("VARDENNE_TEST_LOCK_STATE");
    const char* result = std::getenv("VARDENNE_TEST_LOCK_RESULT");
    if (!state || !result) {
        GTEST_SKIP() << "run by SessionLock.ASecondProcessFailsAtOnce";
    }
    Result<std::unique_ptr<HostFile>> lock = LockSession(state);
    writeFile(result, lock.err ? lock.err.message() : "locked");
}

TEST(SessionLock, ASecondProcessFailsAtOnce)
{
    TempDir dir;
    const fs::path state = dir.path() / "state";
    const fs::path result = dir.path() / "result";
    Result<std::unique_ptr<HostFile>> held = LockSession(state);
    ASSERT_FALSE(held.err) << held.err.message();

    const auto child = [&] {
        ::setenv("VARDENNE_TEST_LOCK_STATE", state.c_str(), 1);
        ::setenv("VARDENNE_TEST_LOCK_RESULT", result.c_str(), 1);
        runProgram(selfProgram(), {"--gtest_also_run_disabled_tests", "--gtest_filter=SessionLockChild.*"});
        ::unsetenv("VARDENNE_TEST_LOCK_STATE");
        ::unsetenv("VARDENNE_TEST_LOCK_RESULT");
        return readFile(result);
    };
    // Without waiting: a child that waited for the lock would never end.
    EXPECT_EQ(child(), "Vardenne is already running or being prepared: Resource temporarily unavailable");
    held.value.reset();
    EXPECT_EQ(child(), "locked");
}

}  // namespace
} // namespace guard_test
}  // namespace launcher::updates::testing
