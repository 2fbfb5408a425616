// For dialog tests over real saves: a user folder of the test's own for the save-data library,
// and saves made in it through the library.
#pragma once

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "file/file.h"
#include "savedata/savedata.h"

namespace services_test {

// Empties `<temp>/<name>-<pid>` into `root`, makes its "user" folder the runtime's user folder
// and starts the save-data library afresh for title TLID40517.
inline void start_save_tree(const std::string& name, std::filesystem::path& root) {
    root = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    runtime_file_configure(nullptr, (root / "user").c_str());
    savedata::reset_for_tests();
    runtime_savedata_configure("TLID40517");
    ASSERT_EQ(savedata::sceSaveDataInitialize3(nullptr), 0);
}

// Creates the save `name` of user 1 with its title and subtitle set; it stays mounted at
// `result.mount_point` for the caller to finish and unmount.
inline void mount_new_save(const char* name, const char* title, const char* subtitle,
                           savedata::MountResult& result) {
    char dir[32] = {};
    std::snprintf(dir, sizeof(dir), "%s", name);
    savedata::Mount1 m{};
    m.user = 1;
    m.name = dir;
    m.mode = savedata::kModeCreate2;
    ASSERT_EQ(savedata::sceSaveDataMount(&m, &result), 0);
    ASSERT_EQ(savedata::sceSaveDataSetParam(result.mount_point, 1, title, std::strlen(title) + 1), 0);
    ASSERT_EQ(savedata::sceSaveDataSetParam(result.mount_point, 2, subtitle, std::strlen(subtitle) + 1), 0);
}

}  // namespace services_test
