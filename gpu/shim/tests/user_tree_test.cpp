// The user data tree is made before main by the runtime program, whatever it is then asked to do.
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

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::set<std::string> kFolders = {
    "log",     "screenshots", "shader",        "data",           "temp",  "sys_modules",
    "download", "captures",   "cheats",        "patches",        "game_data", "custom_trophy",
    "custom_configs", "cache", "fonts",        "trophy",         "home",  "custom_modules"};

// Runs `vardenne-runtime --runtime-info` in `folder` with the given extra environment.
int RunIn(const fs::path& folder, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "VARDENNE_", 9) != 0) {
            env_text.emplace_back(*e);
        }
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = VARDENNE_RUNTIME_PATH;
    std::string mode = "--runtime-info";
    char* argv[] = {program.data(), mode.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int status = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) == 0) {
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

std::set<std::string> Folders(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator{root}) {
        if (entry.is_directory()) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

TEST(UserTree, MadeBeforeMainUnderTheRootOfTheEnvironmentOrTheWorkingFolder) {
    const fs::path base = fs::temp_directory_path() / ("vardenne-user-tree-" + std::to_string(getpid()));
    struct Case {
        const char* name;
        std::vector<std::string> env;
        fs::path root; // relative to the case's folder
    };
    const Case cases[] = {
        {"unset", {}, "user"},
        {"set", {"VARDENNE_GPU_USER_DIR=" + (base / "set" / "elsewhere" / "gpu").string()},
         "elsewhere/gpu"},
        // An empty value is taken as unset rather than scattering the folders over the working
        // folder.
        {"empty", {"VARDENNE_GPU_USER_DIR="}, "user"},
    };
    for (const Case& c : cases) {
        const fs::path folder = base / c.name;
        fs::create_directories(folder);
        ASSERT_EQ(RunIn(folder, c.env), 0) << c.name;
        const fs::path root = folder / c.root;
        ASSERT_TRUE(fs::is_directory(root)) << c.name;
        EXPECT_EQ(Folders(root), kFolders) << c.name;
        std::ifstream notice{root / "custom_trophy" / "Notice.txt"};
        std::stringstream text;
        text << notice.rdbuf();
        EXPECT_NE(text.str().find("Custom Trophy Images / Sound"), std::string::npos) << c.name;
        EXPECT_NE(text.str().find("platinum.png"), std::string::npos) << c.name;
        EXPECT_NE(text.str().find("trophy.mp3"), std::string::npos) << c.name;
        // Only the tree: nothing else in the working folder.
        EXPECT_EQ(std::distance(fs::directory_iterator{folder}, fs::directory_iterator{}), 1) << c.name;
    }
    fs::remove_all(base);
}

} // namespace
