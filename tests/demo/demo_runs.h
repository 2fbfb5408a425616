// Test helpers: the demo title through the runtime program, with fresh scratch folders.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/tests/run_runtime.h"

namespace demo_test {

namespace fs = std::filesystem;

// An empty folder of this name in the test's scratch folder.
inline fs::path fresh_folder(const std::string& name) {
    const fs::path folder = fs::path(runtime::test::scratch_dir()) / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// The demo as scripts/demo.sh runs it (with its window, under the test's virtual X server), on
// the given game and user folders.
inline runtime::test::RunResult run_demo(const fs::path& user, const std::vector<std::string>& env = {},
                                         const fs::path& app0 = DEMO_APP0) {
    return runtime::test::run_runtime({VARDENNE_DEMO_BOOT, "--app0", app0.string(), "--user", user.string()}, env);
}

// The demo on a user folder named as a player may name it (through a link, relatively), run
// from the folder `work`.
inline runtime::test::RunResult run_demo_named(const std::string& user, const fs::path& work) {
    return runtime::test::run_runtime({VARDENNE_DEMO_BOOT, "--app0", DEMO_APP0, "--user", user}, {}, work.string());
}

// The GPU log file of a run on the user folder `user`: the runtime's report is kept there.
inline std::string run_log(const fs::path& user) { return runtime::test::read_file((user / "log" / "gpu.log").string()); }

}  // namespace demo_test
