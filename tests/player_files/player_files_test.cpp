// Every file of the player that the runtime opens (player_files.txt) against every kind of entry
// that can stand in its place, through the part of the runtime that opens it: each opener ends
// (none waits on a named pipe), a line names the entry, nothing outside the user folder is
// written, and what held the player's data is still there. Each case runs in a child process of
// its own, so that one that hangs is seen as such and the runtime's process-wide state starts
// afresh.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/io_file.h"
#include "common/log.h"
#include "common/path_util.h"
#include "shim/elf_info.h"
#include "file/file.h"
#include "savedata/savedata.h"
#include "shim/ps4_settings.h"
#include "trophy/trophy.h"
#include "user_files/tests/stray_entries.h"
#include "video_core/cache_storage.h"

namespace {

namespace fs = std::filesystem;

struct Row {
    std::string path;
    std::string place;
    std::string opener;
    bool kept = false;
    bool Folder() const { return !path.empty() && path.back() == '/'; }
};

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (const std::vector<std::string>& words : user_files_test::TableRows(PLAYER_FILES_LIST)) {
        if (words.size() < 4) continue;
        rows.push_back({words[0], words[1], words[2], words[3] == "kept"});
    }
    return rows;
}

using user_files_test::ReadAll;
using user_files_test::Snapshot;

void Put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

using user_files_test::StrayKind;

// Besides the strays: the player's folder moved elsewhere (or into another folder of the user
// folder, linked by a relative path) with what it holds, and linked back in its place.
enum class Moved { No, Elsewhere, Inside };

const struct {
    StrayKind kind;
    const char* name;
    Moved moved = Moved::No;
} kKinds[] = {
    {StrayKind::Fifo, "named pipe"},       {StrayKind::Socket, "socket"},
    {StrayKind::LinkOut, "link out"},      {StrayKind::LinkLoop, "link loop"},
    {StrayKind::DanglingLink, "dangling link"}, {StrayKind::Folder, "folder"},
    {StrayKind::Unreadable, "file this user may not read"},
    {StrayKind::LinkOut, "folder moved elsewhere and linked back", Moved::Elsewhere},
    {StrayKind::LinkOut, "folder moved inside and linked back", Moved::Inside},
};

// What the player had in the file: checked for after the case.
constexpr const char* kPlayersData = "the player's own data\n";

struct Scene {
    fs::path base, user, work, outside, game;

    explicit Scene(const std::string& name) {
        base = fs::temp_directory_path() / ("vardenne-player-files-" + std::to_string(::getpid())) / name;
        fs::remove_all(base);
        user = base / "user";
        work = base / "work";
        outside = base / "outside";
        game = base / "game";
        for (const fs::path& folder : {user, work, outside, game}) fs::create_directories(folder);
        Put(outside / "kept.txt", "outside\n");
    }
    ~Scene() {
        std::error_code ignored;
        fs::permissions(base, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(base, ignored);
    }
    fs::path At(const Row& row) const {
        const std::string path = row.Folder() ? row.path.substr(0, row.path.size() - 1) : row.path;
        return (row.place == "work" ? work : user) / path;
    }
};

// The save SAVE0001 of the demo's title, mounted at /savedata0 (made when missing).
void MountSave(const Scene& scene, uint32_t mode) {
    runtime_file_configure(scene.game.c_str(), scene.user.c_str());
    savedata::reset_for_tests();
    runtime_savedata_configure("TLID40517");
    (void)savedata::sceSaveDataInitialize(nullptr);
    char name[savedata::kNameSize] = "SAVE0001";
    savedata::Mount1 mount{};
    mount.user = 1;
    mount.name = name;
    mount.mode = mode;
    savedata::MountResult result{};
    (void)savedata::sceSaveDataMount(&mount, &result);
}

// What a run does at its start for the part of the runtime that opens the row's file; with
// `run_started`, the run has taken its user folder already.
void Start(const Row& row, const Scene& scene, bool run_started = false) {
    if (row.opener == "gpu_log") {
        (void)Common::Log::OpenFile(scene.At(row).string());
    } else if (row.opener == "user_tree") {
        Common::FS::Detail::BuildUserTree(scene.user);
    } else if (row.opener == "trophy_store") {
        (void)runtime_trophy_configure(scene.user.c_str(), "TLID40517");
    } else if (row.opener == "save_data" || row.opener == "save_file") {
        runtime_file_configure(scene.game.c_str(), scene.user.c_str());
    } else if (row.opener == "data_file" && !run_started) {
        runtime_file_configure(scene.game.c_str(), scene.user.c_str());
        char reason[256];
        (void)runtime_file_prepare_user(scene.user.c_str(), reason, sizeof reason);
    } else if (row.opener == "pipeline_cache") {
        Common::FS::ConfigureUserRoot(scene.user.c_str());
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, scene.user / "cache");
        auto& info = Common::ElfInfo::Instance();
        info.initialized = true;
        info.game_serial = "TLID40517";
        Storage::DataBase::Instance().Open();
    } else if (row.opener == "gpu_folder") {
        Common::FS::ConfigureUserRoot(scene.user.c_str());
        Common::FS::Detail::BuildUserTree(scene.user);
    }
}

// Runs the part of the runtime that opens the row's file, as a run does once it has started (see
// Start) while the game plays.
void Use(const Row& row, const Scene& scene) {
    if (row.opener == "gpu_log") {
        LOG_WARNING(Debug, "a line for the log");
        Common::Log::Flush();
    } else if (row.opener == "user_tree") {
    } else if (row.opener == "trophy_store") {
        // The first trophy unlocked, which writes the store.
        int32_t context = 0, handle = 0;
        if (runtime_trophy_create_context(&context, 1, 0, 0) == 0 && runtime_trophy_create_handle(&handle) == 0 &&
            runtime_trophy_register(context, handle, 0) == 0)
            (void)runtime_trophy_unlock(context, handle, 1, nullptr);
    } else if (row.opener == "save_data") {
        MountSave(scene, savedata::kModeCreate2);
    } else if (row.opener == "save_file") {
        MountSave(scene, savedata::kModeCreate2);
        const int64_t fd = runtime_file_open("/savedata0/progress.txt",
                                             guest_open::kWriteOnly | guest_open::kCreate | guest_open::kTruncate, 0666);
        if (fd >= 0) (void)runtime_file_close(static_cast<int32_t>(fd));
    } else if (row.opener == "data_file") {
        const int64_t fd = runtime_file_open("/data/demo.txt",
                                             guest_open::kWriteOnly | guest_open::kCreate | guest_open::kTruncate, 0666);
        if (fd >= 0) (void)runtime_file_close(static_cast<int32_t>(fd));
    } else if (row.opener == "pipeline_cache") {
        // A warm start's read of one stored stage of the title; in the title's folder, what a run
        // writes there.
        auto& store = Storage::DataBase::Instance();
        std::vector<u8> bytes;
        store.Load(Storage::BlobType::ShaderMeta, "stage", bytes);
        if (row.Folder()) store.Save(Storage::BlobType::ShaderMeta, "stage", std::vector<u8>{1, 2, 3});
        store.Close();
    } else if (row.opener == "gpu_folder") {
        // A folder of the GPU half's writers (shader dumps and patches, screenshots, captures),
        // made as they make it, and a file written beneath it as they write theirs.
        const fs::path folder = scene.At(row);
        if (!Common::FS::MakeUserFolder(folder)) {
            const Common::FS::IOFile file{folder / "written.txt", Common::FS::FileAccessMode::Create};
            (void)file.WriteRaw<char>("written\n", 8);
        }
        Common::Log::Flush();
    } else if (row.opener == "settings") {
        Ps4Settings::Values values;
        Ps4Settings::Detail::Load(values);
        (void)Ps4Settings::Detail::Save(values);
    } else {
        std::printf("no opener named %s\n", row.opener.c_str());
        std::fflush(nullptr);
        ::_exit(3);
    }
}

// Runs the part of the runtime that opens the row's file, as a run does.
void Open(const Row& row, const Scene& scene) {
    Start(row, scene);
    Use(row, scene);
}

// Every file under the folder whose contents are the player's data, links not followed.
bool Holds(const fs::path& folder, const std::string& text) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_regular_file(error) && !it->is_symlink(error)) {
            fs::permissions(it->path(), fs::perms::owner_read, fs::perm_options::add, error);
            if (ReadAll(it->path()) == text) return true;
        }
    }
    return false;
}

TEST(PlayerFiles, EveryStrayInPlaceOfEveryFileEndsWithALineAndWritesNothingOutside) {
    const std::vector<Row> rows = Rows();
    ASSERT_GE(rows.size(), 8u) << PLAYER_FILES_LIST;
    for (const Row& row : rows) {
        for (const auto& k : kKinds) {
            // A folder is what belongs in a folder's place; a folder is what the player moves.
            if (row.Folder() && k.kind == StrayKind::Folder) continue;
            if (!row.Folder() && k.moved != Moved::No) continue;
            SCOPED_TRACE(row.path + " as a " + k.name);
            Scene scene("case");
            // What a run made before: the save exists, so that its files are the player's.
            if (row.opener == "save_data" || row.opener == "save_file") {
                const pid_t maker = ::fork();
                if (maker == 0) {
                    MountSave(scene, savedata::kModeCreate2);
                    ::_exit(0);
                }
                ::waitpid(maker, nullptr, 0);
            }
            const fs::path at = scene.At(row);
            std::error_code ignored;
            const fs::path moved = k.moved == Moved::Inside ? scene.user / "moved-here" : scene.outside / "moved";
            if (k.moved != Moved::No) {
                // The player's folder with what it holds, moved and linked back.
                Put(at / "players.txt", kPlayersData);
                fs::rename(at, moved);
                if (k.moved == Moved::Inside) {
                    fs::create_symlink(moved.lexically_relative(at.parent_path()), at);
                } else {
                    fs::create_symlink(moved, at);
                }
            } else {
                fs::remove_all(at, ignored);
                // A link in a folder's place leads to a folder elsewhere, which a writer could fill.
                const fs::path target = row.Folder() ? scene.outside : scene.outside / "kept.txt";
                ASSERT_TRUE(user_files_test::PlaceStray(k.kind, at, target, kPlayersData));
            }
            const std::string outside_before = Snapshot(scene.outside);
            const fs::path output = scene.base / "output.txt";
            const int status = user_files_test::RunInChild(output, k.kind == StrayKind::Unreadable, [&] {
                ::chdir(scene.work.c_str());
                ::unsetenv("VARDENNE_CONFIG");
                Open(row, scene);
            });
            const std::string said = ReadAll(output);
            EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "the opener waited\n" << said;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << said;
            const std::string shown = row.place == "work" ? row.path : at.string();
            fs::file_status now = fs::symlink_status(at, ignored);
            const bool link = k.kind == StrayKind::LinkOut || k.kind == StrayKind::LinkLoop ||
                              k.kind == StrayKind::DanglingLink;
            // The player's link in a folder's place is followed when it leads to a folder (but
            // not in the trophy store's tree, which is kept only in real folders).
            const bool followed = row.Folder() && k.kind == StrayKind::LinkOut && row.opener != "trophy_store";
            if (row.Folder() && link) {
                // Never moved aside, removed or replaced by a new, empty folder.
                EXPECT_TRUE(fs::is_symlink(now)) << said;
                const fs::path aside = at.parent_path() / ("." + at.filename().string() + ".moved-aside");
                EXPECT_FALSE(fs::exists(fs::symlink_status(aside))) << said;
                EXPECT_EQ(said.find(shown + " was "), std::string::npos) << said;
                if (followed) {
                    // Taken as the folder it leads to, without a word.
                    EXPECT_EQ(said.find(shown + " is "), std::string::npos) << said;
                } else {
                    // Refused in one line that names it and where it leads.
                    EXPECT_NE(said.find(shown + " is a link to "), std::string::npos) << said;
                }
                if (k.moved != Moved::No) {
                    // What the player had is where it was moved, and the saves find it there.
                    EXPECT_EQ(ReadAll(moved / "players.txt"), kPlayersData) << said;
                    if (row.opener == "save_data") {
                        EXPECT_NE(said.find("(existing)"), std::string::npos) << said;
                        EXPECT_EQ(said.find("(created)"), std::string::npos) << said;
                    }
                }
            } else {
                // A link where a file of the saves or the trophies belongs is refused: never
                // followed, moved aside or replaced.
                if (link && row.kept && (row.opener == "save_data" || row.opener == "trophy_store")) {
                    EXPECT_TRUE(fs::is_symlink(now)) << said;
                }
                // A line names the entry, unless it was taken for the runtime's own file and
                // made anew (a file of the runtime's that it may not read is replaced).
                const bool named = said.find(shown) != std::string::npos;
                const bool replaced = !row.Folder() && k.kind == StrayKind::Unreadable && fs::is_regular_file(now) &&
                                      (now.permissions() & fs::perms::owner_read) != fs::perms::none;
                EXPECT_TRUE(named || replaced) << said;
                if (row.Folder()) {
                    // What cannot hold anything is moved aside for a real folder, with a line
                    // about the entry itself, not a folder beneath it.
                    EXPECT_NE(said.find(shown + " was "), std::string::npos) << said;
                    EXPECT_TRUE(fs::is_directory(now)) << said;
                }
            }
            // Nothing outside the user folder changed, unless the player's link led there.
            EXPECT_EQ(ReadAll(scene.outside / "kept.txt"), "outside\n");
            if (!followed || k.moved == Moved::Inside) {
                EXPECT_EQ(Snapshot(scene.outside), outside_before) << said;
            }
            // The player's data is still there, in its place or moved aside.
            if (row.kept && (k.kind == StrayKind::Folder || k.kind == StrayKind::Unreadable)) {
                EXPECT_TRUE(Holds(row.place == "work" ? scene.work : scene.user, kPlayersData)) << said;
            }
        }
    }
}

// A run handed its user folder (as the launcher's worker hands on its state folder) keeps it as
// its own: once the folder has moved (its installation renamed while the game plays, so that the
// path the run was given leads nowhere), every file of the runtime's is still opened or made in
// it, through every part that opens one, none is missed, and nothing is made where it was.
TEST(PlayerFiles, EveryFileOfAHandedUserFolderIsReachedAfterTheFolderMoved) {
    for (const Row& row : Rows()) {
        if (row.place != "user") continue;
        SCOPED_TRACE(row.path);
        Scene scene("moved");
        const fs::path moved = scene.base / "renamed";
        const fs::path output = scene.base / "output.txt";
        // A warm start's stored stage, which the pipeline cache reads.
        if (row.opener == "pipeline_cache") Put(scene.user / "cache" / "TLID40517" / "stage.meta", "stored\n");
        const int status = user_files_test::RunInChild(output, false, [&] {
            ::chdir(scene.work.c_str());
            ::unsetenv("VARDENNE_CONFIG");
            const int handed = ::open(scene.user.c_str(), O_RDONLY | O_DIRECTORY);
            struct stat info {};
            ::fstat(handed, &info);
            ::setenv("VARDENNE_USER_FD",
                     (std::to_string(handed) + ":" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino))
                         .c_str(),
                     1);
            runtime_file_take_handed(environ, nullptr, 0);
            runtime_file_configure(scene.game.c_str(), scene.user.c_str());
            char reason[256] = "";
            if (const int prepared = runtime_file_prepare_user(scene.user.c_str(), reason, sizeof reason)) {
                std::printf("the user folder was refused (%d): %s\n", prepared, reason);
                std::fflush(nullptr);
                ::_exit(4);
            }
            Common::FS::Detail::BuildUserTree(scene.user);
            Start(row, scene, true);
            fs::rename(scene.user, moved);
            Use(row, scene);
        });
        const std::string said = ReadAll(output);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << said;
        const fs::path made = moved / (row.Folder() ? row.path.substr(0, row.path.size() - 1) : row.path);
        std::error_code ignored;
        EXPECT_TRUE(row.Folder() ? fs::is_directory(made, ignored) : fs::is_regular_file(made, ignored)) << said;
        EXPECT_EQ(said.find(": No such file or directory"), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(fs::symlink_status(scene.user, ignored))) << said;
    }
}

} // namespace
