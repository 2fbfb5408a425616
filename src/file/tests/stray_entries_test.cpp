// Every guest file call against every kind of entry that can stand beneath a mount where the game
// expects a file: the game gets an error code (or what the entry lets it have inside the mount),
// never a wait, and nothing outside the mount is touched; and a link put in a path's way while the
// calls run leads none of them out.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "file/file_internal.h"
#include "file/workers.h"
#include "tests/fixture.h"
#include "user_files.h"
#include "user_files/tests/stray_entries.h"

namespace file::test {
namespace stray_entries_test {
namespace {

namespace fs = std::filesystem;
using namespace guest_open;
using user_files_test::StrayKind;

using StrayEntryTest = FileSystemTest;

// A call's result as the table writes it: "fd" for a descriptor, else the negated error or 0.
std::string Shown(int64_t result) {
    if (result >= 3) {
        (void)file::close(static_cast<int32_t>(result));
        return "fd";
    }
    return result == 0 ? "0" : "-" + std::string(strerrorname_np(static_cast<int>(-result)) ?: "?");
}

struct Call {
    const char* name;
    std::function<int64_t(const std::string& entry)> run;
};

const std::vector<Call>& Calls() {
    static const std::vector<Call> calls = {
        {"open read", [](const std::string& p) { return file::open(p.c_str(), 0); }},
        {"open write create truncate",
         [](const std::string& p) { return file::open(p.c_str(), kWriteOnly | kCreate | kTruncate); }},
        {"open read-write", [](const std::string& p) { return file::open(p.c_str(), kReadWrite); }},
        {"open append create", [](const std::string& p) { return file::open(p.c_str(), kWriteOnly | kAppend | kCreate); }},
        {"open create exclusive",
         [](const std::string& p) { return file::open(p.c_str(), kWriteOnly | kCreate | kExclusive); }},
        {"open directory", [](const std::string& p) { return file::open(p.c_str(), kDirectory); }},
        {"open a file in it", [](const std::string& p) { return file::open((p + "/secret.txt").c_str(), 0); }},
        {"create a file in it",
         [](const std::string& p) { return file::open((p + "/new.txt").c_str(), kWriteOnly | kCreate); }},
        {"stat",
         [](const std::string& p) {
             uint8_t record[kGuestStatSize];
             return file::stat(p.c_str(), record);
         }},
        {"access read", [](const std::string& p) { return file::access(p.c_str(), 4); }},
        {"check reachability", [](const std::string& p) { return file::check_reachability(p.c_str()); }},
        {"truncate", [](const std::string& p) { return file::truncate(p.c_str(), 0); }},
        {"utimes", [](const std::string& p) { return file::utimes(p.c_str(), nullptr); }},
        {"chmod", [](const std::string& p) { return file::chmod(p.c_str(), 0); }},
        {"mkdir", [](const std::string& p) { return file::mkdir(p.c_str()); }},
        {"rmdir", [](const std::string& p) { return file::rmdir(p.c_str()); }},
        {"unlink", [](const std::string& p) { return file::unlink(p.c_str()); }},
        {"rename it", [](const std::string& p) { return file::rename(p.c_str(), "/data/moved"); }},
        {"rename a file onto it", [](const std::string& p) { return file::rename("/data/plain.txt", p.c_str()); }},
    };
    return calls;
}

// What each call gives the game for each kind of entry at "/data/entry", in the order of
// Calls(). A link that leads out, round in a loop or nowhere is refused for every call; what
// stands inside the mount is what it is, but a named pipe, socket or device is never opened.
struct KindRow {
    StrayKind kind;
    const char* name;
    std::vector<std::string> results;
};

const std::vector<KindRow>& Kinds() {
    const std::vector<std::string> refused(Calls().size(), "-EACCES");
    static const std::vector<KindRow> kinds = {
        {StrayKind::LinkOut, "a link out", refused},
        {StrayKind::LinkLoop, "a link loop", refused},
        {StrayKind::DanglingLink, "a dangling link", refused},
        {StrayKind::Fifo,
         "a named pipe",
         {"-EACCES", "-EACCES", "-EACCES", "-EACCES", "-EEXIST", "-ENOTDIR", "-ENOTDIR", "-ENOTDIR", "0", "0", "0",
          "-ENODEV", "0", "0", "-EEXIST", "-ENOTDIR", "0", "0", "0"}},
        {StrayKind::Socket,
         "a socket",
         {"-EACCES", "-EACCES", "-EACCES", "-EACCES", "-EEXIST", "-ENOTDIR", "-ENOTDIR", "-ENOTDIR", "0", "0", "0",
          "-ENODEV", "0", "0", "-EEXIST", "-ENOTDIR", "0", "0", "0"}},
        {StrayKind::Folder,
         "a folder",
         {"fd", "-EISDIR", "-EISDIR", "-EISDIR", "-EISDIR", "fd", "-ENOENT", "fd", "0", "0", "0", "-EISDIR", "0",
          "0", "-EEXIST", "-ENOTEMPTY", "-EISDIR", "0", "-EISDIR"}},
        {StrayKind::Unreadable,
         "a file this user may not read",
         {"-EACCES", "-EACCES", "-EACCES", "-EACCES", "-EEXIST", "-ENOTDIR", "-ENOTDIR", "-ENOTDIR", "0", "-EACCES",
          "0", "-EACCES", "0", "0", "-EEXIST", "-ENOTDIR", "0", "0", "0"}},
    };
    return kinds;
}

// What lies outside the mount, as the test made it: compared before and after.
struct Outside {
    std::string text;
    fs::perms permissions{};
    fs::file_time_type modified{};
    std::vector<std::string> names;

    explicit Outside(const std::string& folder) {
        std::error_code error;
        std::ifstream in(folder + "/secret.txt", std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
        permissions = fs::status(folder + "/secret.txt", error).permissions();
        modified = fs::last_write_time(folder + "/secret.txt", error);
        for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    }
    bool operator==(const Outside&) const = default;
};

// Runs `body` in a child process (see RunInChild) with its output in `said`: true when it ended
// by itself with exit code 0.
bool InChild(const std::string& output, bool unprivileged, const std::function<void()>& body, std::string* said) {
    const int status = user_files_test::RunInChild(output, unprivileged, body);
    std::ifstream in(output, std::ios::binary);
    said->assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "a call waited\n" << *said;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(StrayEntryTest, EveryCallAgainstEveryKindOfEntryBeneathAMount) {
    const std::string data = user + "/data";
    const Outside before(outside);
    for (const KindRow& row : Kinds()) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.results.size(), Calls().size());
        const std::string results = root + "/results.txt";
        std::string said;
        // Each call meets the entry as the test made it, in a child that cannot wait for ever.
        const bool ended = InChild(root + "/output.txt", row.kind == StrayKind::Unreadable, [&] {
            FILE* out = std::fopen(results.c_str(), "w");
            for (const Call& call : Calls()) {
                std::error_code ignored;
                for (const char* name : {"entry", "moved", "plain.txt"}) fs::remove_all(data + "/" + name, ignored);
                write_host(data + "/plain.txt", "plain");
                if (!user_files_test::PlaceStray(row.kind, data + "/entry", outside, "the player's own data\n"))
                    std::fprintf(out, "cannot place\n");
                std::fprintf(out, "%s\n", Shown(call.run("/data/entry")).c_str());
                std::fflush(out);
            }
            std::fclose(out);
        }, &said);
        EXPECT_TRUE(ended) << said;
        std::ifstream in(results);
        for (size_t i = 0; i < Calls().size(); ++i) {
            std::string got;
            std::getline(in, got);
            EXPECT_EQ(got, row.results[i]) << Calls()[i].name << "\n" << said;
        }
        EXPECT_TRUE(Outside(outside) == before) << "outside the mount was touched";
        // A refused open names the entry in one line.
        if (row.kind != StrayKind::Folder) {
            EXPECT_NE(said.find("Runtime: open(/data/entry) -> " + data + "/entry"), std::string::npos) << said;
        }
    }
}

// What stands in the place of a mount's folder in the user folder (made by the start-up) and
// cannot be one is moved aside with a line, and the mount is the folder made there. The player's
// link there is followed when it leads to a folder, and the game's files are written where it
// leads; one that leads nowhere or round in a loop is refused with a line, kept, and nothing is
// made in its place: the game's opens there fail.
TEST_F(StrayEntryTest, AStrayInPlaceOfAMountsFolderIsMovedAsideAndThePlayersLinkFollowedOrRefused) {
    for (const KindRow& row : Kinds()) {
        if (row.kind == StrayKind::Folder) continue;
        SCOPED_TRACE(row.name);
        const std::string fresh = root + "/fresh-user";
        std::error_code ignored;
        fs::remove_all(fresh, ignored);
        fs::create_directories(fresh);
        for (const char* name : {"temp0", "data"})
            ASSERT_TRUE(user_files_test::PlaceStray(row.kind, fresh + "/" + name, outside, "the player's own data\n"));
        const Outside before(outside);
        reset_mounts_for_tests();
        ::testing::internal::CaptureStderr();
        runtime_file_configure(app0.c_str(), fresh.c_str());
        const std::string said = ::testing::internal::GetCapturedStderr();
        const bool link = row.kind == StrayKind::LinkOut || row.kind == StrayKind::LinkLoop ||
                          row.kind == StrayKind::DanglingLink;
        const bool followed = row.kind == StrayKind::LinkOut;
        for (const char* name : {"temp0", "data"}) {
            const std::string at = fresh + "/" + name;
            const std::string line = "Runtime: " + at + (link ? " is a link to " : " was ");
            EXPECT_EQ(said.find(line) != std::string::npos, !followed) << said;
            EXPECT_EQ(fs::is_symlink(at), link) << name;
            const int64_t fd = file::open(("/" + std::string(name) + "/note.txt").c_str(), kWriteOnly | kCreate);
            if (link && !followed) {
                EXPECT_LT(fd, 0) << name;
                continue;
            }
            ASSERT_GE(fd, 3) << name;
            EXPECT_EQ(file::close(static_cast<int32_t>(fd)), 0);
            EXPECT_TRUE(exists_host(at + "/note.txt")) << name;
        }
        if (followed) {
            EXPECT_TRUE(exists_host(outside + "/note.txt"));
        } else {
            EXPECT_TRUE(Outside(outside) == before) << "outside the user folder was written";
        }
    }
}

// While the calls run, another thread keeps swapping a folder of the mount for a link that leads
// out of it, and a file of the mount for a link to a file outside: whichever each call meets, it
// works inside the mount or fails.
void SwapWhileCalling(const std::string& data, const std::string& outside) {
    fs::create_directories(data + "/spare");
    std::ofstream(data + "/spare/secret.txt") << "inside";
    fs::create_symlink(outside, data + "/flip");
    std::ofstream(data + "/spare.txt") << "inside";
    fs::create_symlink(outside + "/secret.txt", data + "/flip.txt");
    // The folder itself, wherever its name is: a file removed from it is put back through it.
    const int folder = ::open((data + "/spare").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            ::renameat2(AT_FDCWD, (data + "/flip").c_str(), AT_FDCWD, (data + "/spare").c_str(), RENAME_EXCHANGE);
            ::renameat2(AT_FDCWD, (data + "/flip.txt").c_str(), AT_FDCWD, (data + "/spare.txt").c_str(),
                        RENAME_EXCHANGE);
        }
    });
    const std::string target = "/data/flip/secret.txt";
    for (int round = 0; round < 400; ++round) {
        // A link at the path's end, for the calls that follow one there.
        const char* at_end = "/data/flip.txt";
        const int64_t written = file::open(at_end, kWriteOnly | kTruncate);
        if (written >= 3) {
            (void)file::write(static_cast<int32_t>(written), "x", 1);
            (void)file::close(static_cast<int32_t>(written));
        }
        (void)file::truncate(at_end, 0);
        (void)file::chmod(at_end, 0);
        (void)file::utimes(at_end, nullptr);
        const int64_t fd = file::open(target.c_str(), kWriteOnly | kTruncate);
        if (fd >= 3) {
            (void)file::write(static_cast<int32_t>(fd), "x", 1);
            (void)file::close(static_cast<int32_t>(fd));
        }
        (void)file::truncate(target.c_str(), 0);
        (void)file::chmod(target.c_str(), 0);
        (void)file::utimes(target.c_str(), nullptr);
        if (file::rename(target.c_str(), "/data/taken.txt") == 0) (void)file::rename("/data/taken.txt", target.c_str());
        if (file::unlink(target.c_str()) == 0) {
            const int put_back = ::openat(folder, "secret.txt", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (put_back >= 0) ::close(put_back);
        }
    }
    stop = true;
    swapper.join();
    ::close(folder);
}

TEST_F(StrayEntryTest, ALinkPutInThePathsWayWhileCallsRunLeadsNoneOfThemOut) {
    const Outside before(outside);
    for (const bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "walking the path" : "the kernel's confined lookup");
        UserFiles::ForceComponentWalk(walk);
        const std::string data = user + "/data";
        SwapWhileCalling(data, outside);
        std::error_code ignored;
        for (const char* name : {"flip", "spare", "flip.txt", "spare.txt", "taken.txt"})
            fs::remove_all(data + "/" + name, ignored);
        EXPECT_TRUE(Outside(outside) == before) << "outside the mount was touched";
    }
    UserFiles::ForceComponentWalk(false);
}

}  // namespace
}  // namespace stray_entries_test
}  // namespace file::test
