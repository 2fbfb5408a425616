// The user data tree is made only when a game runs: runs that start none leave nothing behind, and
// the tree goes under the run's user folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_util.h"

// Checks the user folders from two sides. The first test spawns the runtime as a child process
// through RunIn, with arguments that start no game, and counts what is left in its working folder.
// The second calls the path library inside this process, so the root it sets stays set for
// whatever runs later in the same process.
extern char** environ;

namespace user_tree_test {
namespace {

namespace fs = std::filesystem;

// Compared as a whole set, so a folder added to the tree fails the test just as a missing one
// does.
const std::set<std::string> kFolders = {
    "log",     "screenshots", "shader",        "data",           "temp",  "sys_modules",
    "download", "captures",   "cheats",        "patches",        "game_data", "custom_trophy",
    "custom_configs", "cache", "fonts",        "trophy",         "home",  "custom_modules"};

// Runs the runtime with `args` in `folder` with the given extra environment.
int RunIn(const fs::path& folder, std::vector<std::string> args, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        // Drops the caller's own settings, so that a run sees only those in extra_env; 9 is the
        // length of the prefix.
        if (std::strncmp(*e, "VARDENNE_", 9) != 0) {
            env_text.emplace_back(*e);
        }
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    // Holds pointers into env_text, which must not grow from here on: a reallocation would leave
    // them dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = VARDENNE_RUNTIME_PATH;
    // By convention argv[0] is the program itself; args is a copy, so the caller's list stays as
    // it was.
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int status = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn leaves status at -1, whose low seven bits are not zero, so it gives -1 just
    // as an end by signal does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Names of the direct subfolders only; plain files are skipped, and a missing root throws.
std::set<std::string> Folders(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator{root}) {
        if (entry.is_directory()) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

TEST(UserTree, NotMadeByRunsThatStartNoGame) {
    const fs::path folder =
        fs::temp_directory_path() / ("vardenne-user-tree-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const struct {
        std::vector<std::string> args;
        int exit_code;
    } runs[] = {
        {{"--help"}, 0},
        {{"--runtime-info"}, 0},
        {{"--version"}, 0},
        {{"missing.boot"}, 1},
        {{"missing.boot", "--app0", "game", "--user", "state"}, 1},
    };
    for (const auto& run : runs) {
        // The second environment puts the GPU folder inside the working folder, so a tree made
        // there is counted too.
        for (const std::vector<std::string>& env :
             {std::vector<std::string>{}, {"VARDENNE_GPU_USER_DIR=" + (folder / "gpu").string()}}) {
            EXPECT_EQ(RunIn(folder, run.args, env), run.exit_code) << run.args[0];
            EXPECT_EQ(std::distance(fs::directory_iterator{folder}, fs::directory_iterator{}), 0)
                << run.args[0] << " left something in the working folder";
        }
    }
    fs::remove_all(folder);
}

TEST(UserTree, MadeAtFirstUseUnderTheRootOfTheEnvironmentTheRunOrTheWorkingFolder) {
    const fs::path root = fs::temp_directory_path() / ("vardenne-user-tree-lib-" + std::to_string(getpid()));
    // Clears what an earlier process with the same pid may have left, which would fail the check
    // that nothing exists yet.
    fs::remove_all(root);
    // This process started without VARDENNE_GPU_USER_DIR (CTest gives none): the run's folder
    // is the root, and choosing it makes nothing yet.
    ASSERT_EQ(std::getenv("VARDENNE_GPU_USER_DIR"), nullptr);
    Common::FS::ConfigureUserRoot((root / "state").c_str());
    EXPECT_EQ(Common::FS::UserRoot(), root / "state");
    EXPECT_FALSE(fs::exists(root));
    // Asking for this one path is what makes the whole tree, as the next check shows.
    EXPECT_EQ(Common::FS::GetUserPath(Common::FS::PathType::CacheDir), root / "state" / "cache");
    EXPECT_EQ(Folders(root / "state"), kFolders);
    std::ifstream notice{root / "state" / "custom_trophy" / "Notice.txt"};
    std::stringstream text;
    // If the notice is missing, text stays empty and the three searches below fail.
    text << notice.rdbuf();
    EXPECT_NE(text.str().find("Custom Trophy Images / Sound"), std::string::npos);
    EXPECT_NE(text.str().find("platinum.png"), std::string::npos);
    EXPECT_NE(text.str().find("trophy.mp3"), std::string::npos);
    fs::remove_all(root);
}

} // namespace
} // namespace user_tree_test
