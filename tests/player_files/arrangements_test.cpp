// The player's arrangements of their folders (arrangements.txt, which the launcher worker's tests
// run too) through the runtime: each row meant for it is arranged, run as a run starts (the user
// folder taken, the game's folders set up and its save mounted) in a child process of its own,
// and its outcome checked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file/file.h"
#include "runtime/host.h"
#include "savedata/savedata.h"
#include "trophy/trophy.h"
#include "user_files/tests/stray_entries.h"

// Named, not anonymous: the folder's tests are also built as one merged program.
namespace arrangements_test {

namespace fs = std::filesystem;

using user_files_test::ReadAll;
using user_files_test::Snapshot;

void Put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

constexpr const char* kTitle = "TLID40517";
constexpr const char* kSave = "savedata/1/TLID40517/SAVE0001/progress.txt";
constexpr const char* kProgress = "the player's progress\n";
constexpr const char* kStray = "the player's own bytes\n";
constexpr int kSkipped = 77;  // the child's exit when this machine cannot make the arrangement

// Another program that holds locks as a run holds them, the other language's way (Python's
// fcntl), until it is ended: each `what` is "file" (runtime.lock: the lock of its first byte) or
// "folder" (the folder itself), followed by its path.
class Holder {
public:
    explicit Holder(const std::vector<std::string>& what) {
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to[0], 0);
            ::dup2(from[1], 1);
            ::close(to[1]);
            ::close(from[0]);
            std::vector<const char*> argv = {"python3", "-c", kScript};
            for (const std::string& word : what) argv.push_back(word.c_str());
            argv.push_back(nullptr);
            ::execvp("python3", const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(to[0]);
        ::close(from[1]);
        input_ = to[1];
        output_ = from[0];
        std::string said;
        char c = 0;
        for (ssize_t got; said.size() < 64 && c != '\n';) {
            got = ::read(output_, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got != 1) break;
            said += c;
        }
        held_ = said == "held\n";
    }
    ~Holder() {
        if (input_ >= 0) ::close(input_);  // its input ends: it lets go
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        if (output_ >= 0) ::close(output_);
    }
    bool Held() const { return held_; }

private:
    static constexpr const char* kScript = R"(
import fcntl, os, struct, sys
for what, path in zip(sys.argv[1::2], sys.argv[2::2]):
    if what == "file":
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 1, 0))
    else:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("held", flush=True)
sys.stdin.read()
)";
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    bool held_ = false;
};

// A user folder with a save of the title; `named` is the folder as the run is given it,
// `place` what the row's lines name and `leads` where its link leads.
struct Scene {
    fs::path base, user, game, named, place, leads, moved;
    bool stray = false;
    std::unique_ptr<Holder> holder;
    bool unprivileged = false;
    std::string no_locks;  // what NO_LOCKS is set to (see no_locks.c): every lock fails
    // What the program that starts the run passes on to it, without a word (see Hand): the keeper
    // of its saves ("keeper", with the player-state lock), or in its place an O_PATH descriptor
    // of them, a file or another folder whose lock its open holds.
    std::string handed;
    // The user folder handed on as the launcher's worker hands it, whose path then leads nowhere
    // this run may go ("unreachable") or round in a loop ("loop-link").
    std::string handed_user;
    bool leaves_child = false;  // the run starts a program that lives on after it

    Scene() {
        base = fs::temp_directory_path() / ("vardenne-arrangements-" + std::to_string(::getpid()));
        fs::remove_all(base);
        user = base / "state";
        game = base / "game";
        named = user;
        Put(user / kSave, kProgress);
        Put(user / "runtime.lock", "");  // a user folder that has been used
        fs::create_directories(game);
    }
    ~Scene() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
    void Link(const fs::path& at, const fs::path& to) {
        fs::remove_all(at);
        fs::create_symlink(to, at);
        place = at;
        leads = to;
    }

    // False for an arrangement this runner does not know.
    bool Arrange(const std::string& arrangement) {
        const fs::path drive = base / "drive"; // not connected
        const fs::path saves = user / "savedata";
        if (arrangement.rfind("state:", 0) == 0 && arrangement.find("link") != std::string::npos) named = base / "named";
        if (arrangement == "state:moved-and-linked") {
            Link(named, user);
        } else if (arrangement == "state:dangling-link") {
            fs::remove_all(user);
            Link(named, drive / "state");
        } else if (arrangement == "state:loop-link") {
            fs::remove_all(user);
            Link(named, named);
        } else if (arrangement == "saves:dangling-link") {
            Link(saves, drive / "saves");
        } else if (arrangement == "saves:loop-link") {
            Link(saves, saves);
        } else if (arrangement == "saves:link-to-file") {
            Put(base / "a-file", "a file");
            Link(saves, base / "a-file");
        } else if (arrangement == "saves:moved-and-linked") {
            moved = base / "moved";
            fs::rename(saves, moved);
            Link(saves, moved);
        } else if (arrangement == "saves:file" || arrangement == "saves:pipe") {
            fs::remove_all(saves);
            stray = arrangement == "saves:file";
            if (stray) {
                Put(saves, kStray);
            } else if (::mkfifo(saves.c_str(), 0644) != 0) {
                return false;
            }
            place = saves;
        } else if (arrangement == "state:in-use") {
            // A run on this folder holds it and its saves.
            place = user;
            holder = std::make_unique<Holder>(std::vector<std::string>{
                "file", (user / "runtime.lock").string(), "folder", saves.string()});
        } else if (arrangement == "saves:in-use-elsewhere") {
            // A run on another user folder, whose savedata link leads to these saves, holds them.
            fs::create_directories(base / "other");
            fs::create_directory_symlink(saves, base / "other" / "savedata");
            place = saves;
            holder = std::make_unique<Holder>(std::vector<std::string>{"folder", saves.string()});
        } else if (arrangement == "saves:in-use-elsewhere-first-run") {
            // The same, on a user folder that no run has used yet.
            fs::remove(user / "runtime.lock");
            fs::create_directories(base / "other");
            fs::create_directory_symlink(saves, base / "other" / "savedata");
            place = saves;
            holder = std::make_unique<Holder>(std::vector<std::string>{"folder", saves.string()});
        } else if (arrangement == "state:lock-unopenable" || arrangement == "state:in-use-by-another-user" ||
                   arrangement == "state:unreadable-lock-in-use") {
            // Left by a run made as another user, or held by one: readable, not writable, by this
            // one, or neither.
            place = user / "runtime.lock";
            Put(place, "");
            const bool readable = arrangement != "state:unreadable-lock-in-use";
            if (::geteuid() == 0 && ::chown(place.c_str(), 65534, 65534) != 0) return false;
            fs::permissions(place, ::geteuid() != 0 ? fs::perms::none
                                   : readable       ? fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read
                                                    : fs::perms::owner_read | fs::perms::owner_write);
            unprivileged = true;
            if (arrangement != "state:lock-unopenable") {
                holder = std::make_unique<Holder>(std::vector<std::string>{"file", place.string()});
                if (readable) place = user;
            }
        } else if (arrangement == "locks:none" || arrangement == "locks:failing") {
            place = user;
            no_locks = arrangement == "locks:none" ? "1" : "EINVAL";
        } else if (arrangement == "saves:unopenable") {
            // Made by a run of another user under a umask that keeps others out.
            place = saves;
            if (::geteuid() == 0 && ::chown(saves.c_str(), 65534, 65534) != 0) return false;
            fs::permissions(saves, ::geteuid() == 0 ? fs::perms::owner_all : fs::perms::none);
            unprivileged = true;
        } else if (arrangement.rfind("saves:handed-", 0) == 0) {
            handed = arrangement.substr(std::string("saves:handed-").size());
            place = saves;
            if (handed == "other-folder") fs::create_directories(base / "other-saves");
        } else if (arrangement == "state:handed-unreachable" || arrangement == "state:handed-loop-link") {
            handed_user = arrangement.substr(std::string("state:handed-").size());
            if (handed_user == "loop-link") Link(named, user);
            place = named;
            unprivileged = handed_user == "unreachable";
        } else if (arrangement == "locks:child-outlives") {
            handed = "keeper";
            leaves_child = true;
        } else {
            return false;
        }
        return !holder || holder->Held();
    }
};

// What the program that starts the run passes on to it, as the scene says: descriptors as a
// program is passed them (open across exec), named by no variable, and the user folder as the
// launcher's worker hands it on, after which its path changes.
void Hand(const Scene& scene) {
    const fs::path saves = scene.user / "savedata";
    if (scene.handed == "path") {
        (void)::open(saves.c_str(), O_PATH | O_DIRECTORY);
    } else if (scene.handed == "file") {
        (void)::open((scene.user / "runtime.lock").c_str(), O_RDONLY);
    } else if (scene.handed == "other-folder" || scene.handed == "keeper") {
        const int fd =
            ::open((scene.handed == "keeper" ? saves : scene.base / "other-saves").c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) std::printf("no lock to hand on\n");
    }
    if (!scene.handed_user.empty()) {
        const int fd = ::open(scene.user.c_str(), O_RDONLY | O_DIRECTORY);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) std::printf("no user folder to hand on\n");
        const std::string value = std::to_string(fd) + ":" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        ::setenv("VARDENNE_USER_FD", value.c_str(), 1);
        if (scene.handed_user == "loop-link") {
            fs::remove(scene.named);
            fs::create_symlink(scene.named, scene.named);
        } else {
            ::chmod(scene.base.c_str(), 0);
            struct stat reached {};
            if (::stat(scene.user.c_str(), &reached) == 0) {
                std::printf("this user can reach any folder here\n");
                ::chmod(scene.base.c_str(), 0755);
                std::fflush(nullptr);
                ::_exit(kSkipped);
            }
        }
    }
    if (scene.handed == "keeper") {
        struct flock byte {};
        byte.l_type = F_WRLCK;
        byte.l_whence = SEEK_SET;
        byte.l_len = 1;
        const int session = ::open((scene.user / "session.lock").c_str(), O_RDWR | O_CREAT, 0600);
        if (session < 0 || ::fcntl(session, F_OFD_SETLK, &byte) != 0) std::printf("no player-state lock\n");
    }
}

// Starts a program that lives on after the run, in a session of its own; says its id once it
// runs (a pipe that closes as it starts tells), as the run holds nothing of its own after that.
void LeaveChild() {
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(started[1]);
    char byte;
    while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    std::printf("left %d\n", static_cast<int>(child));
}

// Whether another open of the folder can take its lock, given back at once.
bool Lockable(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool taken = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return taken;
}

// The same for byte 0 of a lock file.
bool Lockable(const fs::path& file, bool) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct flock byte {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_len = 1;
    const bool taken = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &byte) == 0;
    if (fd >= 0) ::close(fd);
    return taken;
}

// A run's start on the user folder as the runtime makes it: the folder taken (refused with its
// one line when it cannot serve), the game's folders set up, and the title's save mounted.
void Play(const Scene& scene) {
    if (!scene.no_locks.empty()) ::setenv("NO_LOCKS", scene.no_locks.c_str(), 1);  // see no_locks.c
    const bool saves = scene.place == scene.user / "savedata";
    if (scene.unprivileged && scene.handed_user.empty() &&
        (saves ? ::open(scene.place.c_str(), O_RDONLY | O_DIRECTORY)
               : ::open((scene.user / "runtime.lock").c_str(), O_RDWR)) >= 0) {
        std::printf("this user can open any file here\n");
        std::fflush(nullptr);
        ::_exit(kSkipped);
    }
    Hand(scene);
    // The run's first instant, then its start before and after the display.
    runtime::host::keep_passed_descriptors();
    const std::span<const int> passed = runtime::host::passed_descriptors();
    runtime_file_take_handed(environ, passed.data(), passed.size());
    char reason[4096] = "";
    int prepared = runtime_file_claim_user(scene.named.c_str(), reason, sizeof reason);
    if (prepared == 0) prepared = runtime_file_prepare_user(scene.named.c_str(), reason, sizeof reason);
    if (prepared == kRuntimeUserInUse || prepared == kRuntimeSavesInUse) {
        std::printf("ERROR: %s is in use by another run\n",
                    prepared == kRuntimeSavesInUse ? reason : scene.named.c_str());
        std::fflush(nullptr);
        ::_exit(4);
    }
    if (prepared == kRuntimeUserLockUnknown) {
        std::printf("ERROR: %s may be in use by another run: its lock file %s cannot be opened\n",
                    scene.named.c_str(), reason);
        std::fflush(nullptr);
        ::_exit(4);
    }
    if (prepared == kRuntimeUserGone) {
        std::printf("ERROR: the user folder %s is gone\n", scene.named.c_str());
        std::fflush(nullptr);
        ::_exit(1);
    }
    if (prepared != 0) {
        std::printf("ERROR: cannot use the user folder %s (--user): %s\n", scene.named.c_str(), reason);
        std::fflush(nullptr);
        ::_exit(1);
    }
    const std::string user = fs::canonical(scene.named).string();
    runtime_file_configure(scene.game.c_str(), user.c_str());
    trophy::reset_for_tests();
    (void)runtime_trophy_configure(user.c_str(), kTitle);
    savedata::reset_for_tests();
    runtime_savedata_configure(kTitle);
    (void)savedata::sceSaveDataInitialize(nullptr);
    char name[savedata::kNameSize] = "SAVE0001";
    savedata::Mount1 mount{};
    mount.user = 1;
    mount.name = name;
    mount.mode = savedata::kModeCreate2;
    savedata::MountResult result{};
    if (savedata::sceSaveDataMount(&mount, &result) != 0) {
        std::fflush(nullptr);
        ::_exit(2);
    }
    if (scene.leaves_child) LeaveChild();
    if (!scene.handed.empty()) {
        std::printf("a second run on the saves: %s\n", Lockable(fs::canonical(scene.user / "savedata")) ? "plays" : "refused");
    }
}

// The lines of the output that name the path itself (not only a path beneath it).
std::vector<std::string> LinesNaming(const std::string& output, const fs::path& path) {
    const std::string name = path.string();
    std::vector<std::string> lines;
    for (size_t at = 0; at < output.size();) {
        const size_t end = std::min(output.find('\n', at), output.size());
        const std::string line = output.substr(at, end - at);
        for (size_t found = line.find(name); found != std::string::npos; found = line.find(name, found + 1)) {
            if (found + name.size() == line.size() || line[found + name.size()] != '/') {
                lines.push_back(line);
                break;
            }
        }
        at = end + 1;
    }
    return lines;
}

TEST(Arrangements, EveryRowOfTheRuntimesRoad) {
    int run = 0;
    for (const std::vector<std::string>& row : user_files_test::TableRows(ARRANGEMENTS_LIST)) {
        ASSERT_EQ(row.size(), 4u) << ARRANGEMENTS_LIST;
        const std::string& arrangement = row[0];
        const std::string& entry = row[1];
        const std::string& outcome = row[2];
        if (row[3] != "both" && row[3] != "runtime") continue;
        SCOPED_TRACE(arrangement + " " + entry);
        ASSERT_EQ(entry, "play") << "the runtime has no such entry";
        ++run;
        if ((arrangement == "state:in-use-by-another-user" || arrangement == "state:unreadable-lock-in-use") &&
            ::geteuid() != 0) {
            std::printf("%s %s skipped: only the superuser can hold a file as another user\n", arrangement.c_str(),
                        entry.c_str());
            continue;
        }
        Scene scene;
        ASSERT_TRUE(scene.Arrange(arrangement)) << "no such arrangement";
        const std::string before = Snapshot(scene.base);
        const fs::path output = scene.base.parent_path() / (scene.base.filename().string() + ".txt");
        const int status = user_files_test::RunInChild(output, scene.unprivileged, [&] { Play(scene); });
        const std::string said = ReadAll(output);
        fs::remove(output);
        const std::vector<std::string> about = LinesNaming(said, scene.place);
        if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped) {
            std::printf("%s %s skipped: %s", arrangement.c_str(), entry.c_str(), said.c_str());
            continue;
        }
        if (outcome == "refused") {
            EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "done\n" << said;
            ASSERT_EQ(about.size(), 1u) << said;
            // It names the link and where it leads; nothing is made where it leads, and the link
            // stays as it was.
            EXPECT_NE(about[0].find(scene.place.string() + " is a link"), std::string::npos) << said;
            EXPECT_NE(about[0].find(scene.leads.string()), std::string::npos) << said;
            EXPECT_EQ(fs::read_symlink(scene.place), scene.leads);
            if (arrangement.rfind("state:", 0) == 0) {
                EXPECT_EQ(Snapshot(scene.base), before) << said;
            } else {
                EXPECT_FALSE(fs::exists(fs::symlink_status(scene.base / "drive"))) << said;
                if (arrangement == "saves:link-to-file") {
                    EXPECT_EQ(ReadAll(scene.leads), "a file");
                }
            }
        } else if (outcome == "followed") {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << said;
            EXPECT_TRUE(about.empty()) << said;
            EXPECT_EQ(fs::read_symlink(scene.place), scene.leads);
            // The save the player had where the link leads is the one mounted.
            EXPECT_NE(said.find("(existing)"), std::string::npos) << said;
            EXPECT_EQ(said.find("(created)"), std::string::npos) << said;
            EXPECT_EQ(ReadAll(scene.user / kSave), kProgress);
        } else if (outcome == "moved-aside") {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << said;
            const fs::path aside = scene.place.parent_path() / ("." + scene.place.filename().string() + ".moved-aside");
            ASSERT_EQ(about.size(), 1u) << said;
            EXPECT_NE(about[0].find(scene.place.string() + " was " +
                                    (scene.stray ? "a file" : "a named pipe, socket or device") +
                                    ", not a folder; moved it to " + aside.string()),
                      std::string::npos)
                << said;
            if (scene.stray) {
                EXPECT_EQ(ReadAll(aside), kStray);
            }
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(scene.place))) << said;
        } else if (outcome == "in-use") {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status << "\n" << said;
            ASSERT_EQ(about.size(), 1u) << said;
            EXPECT_NE(about[0].find(fs::canonical(scene.place).string() + " is in use by another run"),
                      std::string::npos)
                << said;
            EXPECT_EQ(Snapshot(scene.base), before) << said;
        } else if (outcome == "lock-moved-aside") {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << said;
            const fs::path aside = scene.place.parent_path() / ("." + scene.place.filename().string() + ".moved-aside");
            ASSERT_EQ(about.size(), 1u) << said;
            EXPECT_NE(about[0].find(scene.place.string() + " was a file this user cannot open (Permission denied); "
                                                           "moved it to " + aside.string()),
                      std::string::npos)
                << said;
            EXPECT_TRUE(fs::is_regular_file(aside)) << said;
            EXPECT_TRUE(fs::is_regular_file(scene.place)) << said;
        } else if (outcome == "unlocked") {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << said;
            EXPECT_TRUE(said.find("(existing)") != std::string::npos) << said;
            EXPECT_EQ(said.find("in use"), std::string::npos) << said;
            // The user folder, its saves and the trophy store's lock file, each in one line that
            // says why: the drive keeps no locks, or the error as it is.
            const std::string user = fs::canonical(scene.user).string();
            const std::string why = scene.no_locks == "EINVAL"
                                        ? " cannot be locked (Invalid argument), and nothing keeps another run off it"
                                        : " cannot be locked (No locks available): its drive keeps no such locks, and "
                                          "nothing keeps another run off it";
            for (const std::string& what :
                 {"the user folder " + user, "the saves folder " + user + "/savedata",
                  "the trophy store's lock file " + user + "/trophies/" + kTitle + "/NPWR48213_00/user-1/unlocks.txt.lock"}) {
                const std::string line = what + why;
                const size_t at = said.find(line);
                EXPECT_NE(at, std::string::npos) << said;
                EXPECT_EQ(said.find(line, at + 1), std::string::npos) << said;
            }
        } else if (outcome == "lock-unknown") {
            // Whether the run of another user holds it cannot be told: refused, nothing moved.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status << "\n" << said;
            ASSERT_EQ(about.size(), 1u) << said;
            EXPECT_NE(about[0].find("its lock file " + scene.place.string() + " cannot be opened"), std::string::npos)
                << said;
            EXPECT_EQ(Snapshot(scene.base), before) << said;
        } else if (outcome == "unkept") {
            EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status << "\n" << said;
            ASSERT_EQ(about.size(), 1u) << said;
            EXPECT_NE(about[0].find("the saves folder " + fs::canonical(scene.place).string() +
                                    " cannot be locked (Permission denied), and nothing keeps another run off it"),
                      std::string::npos)
                << said;
        } else if (outcome == "unreachable") {
            // Named with the error its path meets, as it is: the folder is not gone.
            ::chmod(scene.base.c_str(), 0755);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << said;
            ASSERT_EQ(about.size(), 1u) << said;
            const std::string error = std::strerror(scene.handed_user == "loop-link" ? ELOOP : EACCES);
            EXPECT_NE(about[0].find("cannot use the user folder " + scene.place.string() + " (--user): cannot open "
                                    "it (" + error + ")"),
                      std::string::npos)
                << said;
        } else if (outcome == "kept") {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << said;
            EXPECT_NE(said.find("a second run on the saves: refused\n"), std::string::npos) << said;
            EXPECT_EQ(said.find("cannot be locked"), std::string::npos) << said;
        } else if (outcome == "let-go") {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << said;
            int left = 0;
            ASSERT_EQ(std::sscanf(said.c_str() + std::min(said.size(), said.find("left ")), "left %d", &left), 1) << said;
            // The run has ended; the program it left lives on, and holds none of its locks.
            EXPECT_EQ(::kill(left, 0), 0) << "the program the run left ended with it";
            EXPECT_TRUE(Lockable(scene.user / "savedata")) << "the saves are held after the run";
            EXPECT_TRUE(Lockable(scene.user / "runtime.lock", true)) << "the user folder is held after the run";
            EXPECT_TRUE(Lockable(scene.user / "session.lock", true)) << "the player-state lock is held after the run";
            ::kill(left, SIGKILL);
        } else {
            ADD_FAILURE() << "no outcome " << outcome;
        }
    }
    EXPECT_GE(run, 12) << ARRANGEMENTS_LIST;
}

} // namespace arrangements_test
