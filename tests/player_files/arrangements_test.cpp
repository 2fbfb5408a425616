// The player's arrangements of their folders (arrangements.txt, which the launcher worker's tests
// run too) through the runtime: each row meant for it is arranged, run as a run starts (the user
// folder taken, the game's folders set up and its save mounted) in a child process of its own,
// and its outcome checked.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file/file.h"
#include "savedata/savedata.h"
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

// A user folder with a save of the title; `named` is the folder as the run is given it,
// `place` what the row's lines name and `leads` where its link leads.
struct Scene {
    fs::path base, user, game, named, place, leads, moved;
    bool stray = false;

    Scene() {
        base = fs::temp_directory_path() / ("vardenne-arrangements-" + std::to_string(::getpid()));
        fs::remove_all(base);
        user = base / "state";
        game = base / "game";
        named = user;
        Put(user / kSave, kProgress);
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
        if (arrangement.rfind("state:", 0) == 0) named = base / "named";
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
        } else {
            return false;
        }
        return true;
    }
};

// A run's start on the user folder as the runtime makes it: the folder taken (refused with its
// one line when it cannot serve), the game's folders set up, and the title's save mounted.
void Play(const Scene& scene) {
    char reason[1024] = "";
    if (runtime_file_prepare_user(scene.named.c_str(), reason, sizeof reason) != 0) {
        std::printf("ERROR: cannot use the user folder %s (--user): %s\n", scene.named.c_str(), reason);
        std::fflush(nullptr);
        ::_exit(1);
    }
    const std::string user = fs::canonical(scene.named).string();
    runtime_file_configure(scene.game.c_str(), user.c_str());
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
        if (row[3] != "both") continue;
        SCOPED_TRACE(arrangement + " " + entry);
        ASSERT_EQ(entry, "play") << "the runtime has no such entry";
        ++run;
        Scene scene;
        ASSERT_TRUE(scene.Arrange(arrangement)) << "no such arrangement";
        const std::string before = Snapshot(scene.base);
        const fs::path output = scene.base.parent_path() / (scene.base.filename().string() + ".txt");
        const int status = user_files_test::RunInChild(output, false, [&] { Play(scene); });
        const std::string said = ReadAll(output);
        fs::remove(output);
        const std::vector<std::string> about = LinesNaming(said, scene.place);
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
                if (arrangement == "saves:link-to-file") EXPECT_EQ(ReadAll(scene.leads), "a file");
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
            if (scene.stray) EXPECT_EQ(ReadAll(aside), kStray);
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(scene.place))) << said;
        } else {
            ADD_FAILURE() << "no outcome " << outcome;
        }
    }
    EXPECT_GE(run, 8) << ARRANGEMENTS_LIST;
}

} // namespace arrangements_test
