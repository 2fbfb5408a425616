// The demo end to end on one user folder in ways a player may come to: started twice at once
// (the second time through a link to the folder), with folders whose links lead nowhere, and with
// a save or the game's data folder on a drive that refuses writes (read-only, or full).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "demo_runs.h"

namespace user_folder_test {
namespace {

namespace fs = std::filesystem;
using demo_test::fresh_folder;
using demo_test::run_demo_named;
using runtime::test::contains;
using runtime::test::RunResult;

// The count of times `part` is in `text`.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Folders of the user folder moved to a drive that is gone, their links left behind: one line
// names each link and says that it leads nowhere, however many writers of either half of the
// runtime meet it, and no other line gives another reason; nothing is made in their place or
// where they lead.
TEST(UserFolder, AFolderWhoseLinkLeadsNowhereIsSaidInOneLine) {
    const fs::path folder = fresh_folder("dangling");
    const fs::path user = fs::canonical(folder) / "user";
    fs::create_directories(user);
    const char* const names[] = {"cache", "shader", "custom_trophy", "data"};
    for (const char* name : names) fs::create_directory_symlink(folder / "unplugged" / name, user / name);
    const RunResult r = run_demo_named(user.string(), folder);
    const std::string terminal = r.out + r.err;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(count(terminal, (user / name).string() + " is a link to " + (folder / "unplugged" / name).string() +
                                      ", which leads nowhere; nothing was made in its place: connect what it leads "
                                      "to, or put the folder back in the link's place\n"),
                  1u)
            << terminal;
        EXPECT_EQ(count(terminal, (user / name).string()), 1u) << terminal;
        EXPECT_TRUE(fs::is_symlink(user / name));
    }
    EXPECT_FALSE(contains(terminal, "File exists")) << terminal;
    EXPECT_FALSE(fs::exists(folder / "unplugged"));
}

// Runs `script` in a mount namespace of the test's own (unshare maps the caller to root in a new
// user namespace, so that this needs no privilege where user namespaces are allowed), with `drive`
// made a small file system of its own first ($d in the script); the demo on `user` follows as
// the script's arguments.
RunResult RunWithDrive(const fs::path& user, const fs::path& drive, const std::string& script,
                       bool demo = true) {
    const std::string mount = "d=\"$1\"; shift; mount -t tmpfs -o size=1m none \"$d\" && " + script;
    std::vector<std::string> args = {"-rm", "sh", "-c", mount, "sh", drive.string()};
    if (demo) args.insert(args.end(), {VARDENNE_RUNTIME_PATH, VARDENNE_DEMO_BOOT, "--app0", DEMO_APP0, "--user",
                                       user.string()});
    return runtime::test::run_program("/usr/bin/unshare", args);
}

// Whether this machine lets the tests make a mount namespace of their own.
bool MountNamespaces() {
    const fs::path drive = fresh_folder("probe-drive");
    return RunWithDrive({}, drive, "true", false).exit_code == 0;
}

// A save, or the game's data folder, moved to a drive that takes no writes (mounted read-only)
// and linked back: the game's write fails, and one line names the file and the reason.
TEST(UserFolder, AGameWriteThatADriveRefusesIsNamedInOneLine) {
    if (!MountNamespaces()) GTEST_SKIP() << "no mount namespaces here";
    const struct {
        const char* place;  // beneath the user folder
        const char* file;   // the game's file in it
        const char* guest;  // its guest path
        int exit;           // the demo's step that fails
    } cases[] = {
        {"savedata/1/TLID40517/SAVE0001", "progress.txt", "/savedata0/progress.txt", 15},
        {"data", "demo.txt", "/data/demo.txt", 38},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        const fs::path folder = fresh_folder("read-only-drive");
        const fs::path user = fs::canonical(folder) / "user", drive = folder / "drive", moved = folder / "moved";
        ASSERT_EQ(run_demo_named(user.string(), folder).exit_code, 0);
        fs::rename(user / c.place, moved);
        fs::create_directories(drive);
        fs::create_directory_symlink(drive, user / c.place);
        const RunResult r = RunWithDrive(user, drive, "cp -a \"" + moved.string() +
                                                          "/.\" \"$d/\" && mount -o remount,ro \"$d\" && exec \"$@\"");
        EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
        const std::string line = "Runtime: the game's file " + (user / c.place / c.file).string() + " (" + c.guest +
                                 ") cannot be written (Read-only file system)\n";
        EXPECT_EQ(count(r.out + r.err, line), 1u) << r.out << r.err;
        EXPECT_EQ(count(r.out + r.err, "cannot be written"), 1u) << r.out << r.err;
    }
}

// A new save on a full drive (the saves' folder moved there and linked back) is not made: one
// line names its file and the reason, and once there is room again the next run creates the save
// rather than take a half-made one for an existing save.
TEST(UserFolder, ANewSaveOnAFullDriveIsNotMadeAndMadeWholeOnceThereIsRoom) {
    if (!MountNamespaces()) GTEST_SKIP() << "no mount namespaces here";
    const fs::path folder = fresh_folder("full-drive");
    const fs::path user = fs::canonical(folder) / "user", drive = folder / "drive";
    fs::create_directories(user);
    fs::create_directories(drive);
    fs::create_directory_symlink(drive, user / "savedata");
    const RunResult r = RunWithDrive(user, drive,
                                     "(dd if=/dev/zero of=\"$d/fill\" bs=4k 2>/dev/null; true) && \"$@\"; "
                                     "echo \"first run: $?\"; rm \"$d/fill\" && exec \"$@\"");
    const size_t second = r.out.find("first run: ");
    ASSERT_NE(second, std::string::npos) << r.out << r.err;
    const std::string first = r.out.substr(0, second), again = r.out.substr(second);
    EXPECT_TRUE(contains(again, "first run: 13\n")) << r.out << r.err;
    EXPECT_EQ(count(first, "Runtime: save data 'SAVE0001' cannot be created: " +
                               (user / "savedata/1/TLID40517/SAVE0001.sce_sys/param.bin").string() +
                               " cannot be written (No space left on device); nothing of it is kept\n"),
              1u)
        << r.out << r.err;
    EXPECT_FALSE(contains(first, "mounted at")) << first;
    EXPECT_TRUE(contains(again, "save data 'SAVE0001' mounted at /savedata0 (created)")) << again;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Whether a run holds the user folder: asked of its lock file without taking the lock, which
// would refuse the run that is watched if it came at that instant.
bool Held(const fs::path& user) {
    const int fd = ::open((user / "runtime.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// What a folder holds, each entry with its kind, size, times and a hash of its bytes: a run that
// writes nothing leaves it as it was.
std::string Snapshot(const fs::path& folder) {
    std::string text;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        text += it->path().lexically_relative(folder).string() + " " + std::to_string(st.st_mode) + " " +
                std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_nsec) + "\n";
        if (S_ISREG(st.st_mode))
            text += std::to_string(std::hash<std::string>{}(runtime::test::read_file(it->path().string()))) + "\n";
    }
    return text;
}

// A run of the demo started in the background, with its output in files of the test's folder.
struct Background {
    pid_t pid = -1;
    fs::path out, err;
    Background(const fs::path& user, const fs::path& folder, const std::string& name)
        : out(folder / (name + ".out")), err(folder / (name + ".err")) {
        pid = runtime::test::spawn_program(VARDENNE_RUNTIME_PATH,
                                           {VARDENNE_DEMO_BOOT, "--app0", DEMO_APP0, "--user", user.string()}, {},
                                           out.string(), err.string());
    }
    // Waits (up to 60 s) until it holds the user folder; false when it ended first.
    bool WaitUntilItHolds(const fs::path& user) const {
        return WaitFor([&] { return Held(user); });
    }
    // Waits (up to 60 s) until its output holds `text`; false when it ended first.
    bool WaitUntilItSays(const std::string& text) const {
        return WaitFor([&] { return contains(runtime::test::read_file(out.string()), text); });
    }
    template <typename Done>
    bool WaitFor(Done done) const {
        for (int i = 0; i < 6000; ++i) {
            if (done()) return true;
            if (::waitpid(pid, nullptr, WNOHANG) != 0) return false;
            ::usleep(10000);
        }
        return false;
    }
    RunResult Wait() const {
        RunResult r;
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
        r.out = runtime::test::read_file(out.string());
        r.err = runtime::test::read_file(err.string());
        return r;
    }
};

// A player who starts the game twice on one user folder, the second time through a link to it:
// the second start is refused in one line and writes nothing, and the first run is an ordinary
// one whose report is whole in its log. A run that was killed holds the folder no longer.
TEST(UserFolder, ASecondRunOnAUserFolderInUseIsRefusedInOneLineAndTheFirstEndsWhole) {
    const fs::path folder = fresh_folder("two-runs");
    const fs::path user = folder / "user", link = folder / "again";
    fs::create_directories(user);
    fs::create_directory_symlink(user, link);
    const Background first(user, folder, "first");
    ASSERT_NE(first.pid, -1);
    ASSERT_TRUE(first.WaitUntilItHolds(user)) << runtime::test::read_file(first.err.string());
    for (const fs::path& named : {user, link}) {
        SCOPED_TRACE(named.string());
        const RunResult second = run_demo_named(named.string(), folder);
        EXPECT_EQ(second.exit_code, 4) << second.out << second.err;
        EXPECT_EQ(second.out, "");
        const std::string also = named == link ? ", the folder " + user.string() : "";
        EXPECT_EQ(second.err, "ERROR: the user folder " + named.string() + " (--user" + also +
                                  ") is in use by another run: end that run, or give this one another folder with "
                                  "--user\n");
    }
    const RunResult whole = first.Wait();
    EXPECT_EQ(whole.exit_code, 0) << whole.out << whole.err;
    EXPECT_TRUE(contains(whole.out, "mounted at /savedata0 (created)")) << whole.out;
    EXPECT_TRUE(contains(whole.out, "is in " + (user / "log" / "gpu.log").string())) << whole.out;
    const std::string log = demo_test::run_log(user);
    const size_t report = log.find("The runtime's report:");
    ASSERT_NE(report, std::string::npos) << log;
    EXPECT_EQ(log.find("The runtime's report:", report + 1), std::string::npos) << log;
    EXPECT_TRUE(contains(log.substr(report), "save data mounts=1")) << log;
    EXPECT_EQ(runtime::test::read_file((user / "savedata/1/TLID40517/SAVE0001/progress.txt").string()),
              "demo progress: chapter 1");

    // Killed while it holds the folder: the next run takes it over.
    const Background killed(user, folder, "killed");
    ASSERT_TRUE(killed.WaitUntilItHolds(user)) << runtime::test::read_file(killed.err.string());
    ::kill(killed.pid, SIGKILL);
    EXPECT_EQ(killed.Wait().signal, SIGKILL);
    const RunResult after = run_demo_named(link.string(), folder);
    EXPECT_EQ(after.exit_code, 0) << after.out << after.err;
    EXPECT_TRUE(contains(after.out, "mounted at /savedata0 (existing)")) << after.out;
}

// A run refused because another holds the user folder (stood in for by the test, which holds
// the lock as a run does) writes nothing, and its one line says what the player can do where
// they started it: name another folder with --user at a command line, whether they named one or
// not, or end the other run and play again at the launcher. It is told so before it waits for
// its display (here none is set), which would only delay the same answer.
TEST(UserFolder, ARefusedRunWritesNothingAndSaysWhatToDoWhereItWasStarted) {
    const fs::path folder = fs::canonical(fresh_folder("held-by-another"));
    const fs::path user = folder / "user";
    fs::create_directories(user / "savedata");
    const int lock = ::open((user / "runtime.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    whole.l_len = 1;
    ASSERT_EQ(::fcntl(lock, F_OFD_SETLK, &whole), 0);
    const std::string held = " is in use by another run: end that run, ";
    const struct {
        const char* where;
        std::vector<std::string> user, env;
        std::string line;
    } cases[] = {
        {"a command line, with --user", {"--user", user.string()}, {},
         "ERROR: the user folder " + user.string() + " (--user)" + held + "or give this one another folder with --user\n"},
        {"a command line, without --user", {}, {},
         "ERROR: the user folder " + user.string() + " (user in the working folder, as no --user was given)" + held +
             "or give this one a folder of its own with --user\n"},
        {"the launcher", {"--user", user.string()}, {"VARDENNE_SESSION_MODE=play"},
         "ERROR: the player data folder " + user.string() + held + "then press Play again\n"},
        {"a command line, with --user, without a display", {"--user", user.string()}, {"DISPLAY=", "WAYLAND_DISPLAY="},
         "ERROR: the user folder " + user.string() + " (--user)" + held + "or give this one another folder with --user\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const std::string before = Snapshot(folder);
        std::vector<std::string> args = {VARDENNE_DEMO_BOOT, "--app0", DEMO_APP0};
        args.insert(args.end(), c.user.begin(), c.user.end());
        const RunResult r = runtime::test::run_runtime(args, c.env, folder.string());
        EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(Snapshot(folder), before);
    }
    ::close(lock);
}

// Two user folders whose savedata leads to one folder (a portable and an installed copy sharing
// the saves): while a run on one holds the saves, a run on the other is refused in one line that
// names the saves folder, and writes nothing; the first run ends whole, and the second plays once
// it has.
TEST(UserFolder, UserFoldersSharingTheirSavesArePlayedOneAtATime) {
    const fs::path folder = fs::canonical(fresh_folder("shared-saves"));
    const fs::path installed = folder / "installed", portable = folder / "portable";
    fs::create_directories(installed / "savedata");
    fs::create_directories(portable);
    fs::create_directory_symlink(installed / "savedata", portable / "savedata");
    // The portable copy has been played before: its save is in the shared folder.
    const RunResult earlier = run_demo_named(portable.string(), folder);
    ASSERT_EQ(earlier.exit_code, 0) << earlier.out << earlier.err;

    const Background first(installed, folder, "installed");
    ASSERT_NE(first.pid, -1);
    ASSERT_TRUE(first.WaitUntilItSays("mounted at /savedata0 (existing)"))
        << runtime::test::read_file(first.out.string()) << runtime::test::read_file(first.err.string());
    const std::string before = Snapshot(portable);
    const RunResult second = run_demo_named(portable.string(), folder);
    EXPECT_EQ(second.exit_code, 4) << second.out << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "ERROR: the saves folder " + (installed / "savedata").string() +
                              ", the savedata of the user folder " + portable.string() +
                              " (--user), is in use by another run: end that run first; user folders whose "
                              "savedata leads to one folder are played one at a time\n");
    EXPECT_EQ(Snapshot(portable), before);

    const RunResult whole = first.Wait();
    EXPECT_EQ(whole.exit_code, 0) << whole.out << whole.err;
    const RunResult after = run_demo_named(portable.string(), folder);
    EXPECT_EQ(after.exit_code, 0) << after.out << after.err;
    EXPECT_TRUE(contains(after.out, "mounted at /savedata0 (existing)")) << after.out;
}

// A user folder on a drive that keeps no locks (a network share whose lock service does not
// answer: every lock fails with ENOLCK): the run plays through, and one line each says that the
// user folder, its saves and the trophy store cannot be locked; none says they are in use.
TEST(UserFolder, ADriveThatKeepsNoLocksIsNamedAndTheRunPlays) {
    const fs::path folder = fs::canonical(fresh_folder("no-locks"));
    const fs::path user = folder / "user";
    const RunResult r = runtime::test::run_runtime(
        {VARDENNE_DEMO_BOOT, "--app0", DEMO_APP0, "--user", user.string()},
        {std::string("LD_PRELOAD=") + NO_LOCKS_LIBRARY, "NO_LOCKS=1"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string terminal = r.out + r.err;
    for (const std::string& what :
         {"the user folder " + user.string(), "the saves folder " + (user / "savedata").string(),
          "the trophy store's lock file " + (user / "trophies/TLID40517/NPWR48213_00/user-1/unlocks.txt.lock").string()}) {
        SCOPED_TRACE(what);
        EXPECT_EQ(count(terminal, "Runtime: " + what + " cannot be locked (No locks available)"), 1u) << terminal;
    }
    EXPECT_EQ(count(terminal, "cannot be locked"), 3u) << terminal;
    EXPECT_FALSE(contains(terminal, "in use")) << terminal;
    EXPECT_FALSE(contains(terminal, "trophy store unavailable")) << terminal;
}

}  // namespace
}  // namespace user_folder_test
