// A scratch game folder, user folder and outside folder for each test, with the fixed mounts
// configured over them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "file/file.h"

namespace file::test {

class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Host-side helpers for arranging and checking the scratch folders.
    static void write_host(const std::string& path, const std::string& content);
    static std::string read_host(const std::string& path);
    static bool exists_host(const std::string& path);

    std::string root;     // scratch folder holding the others
    std::string app0;     // game folder: data.txt, sub/inner.txt
    std::string user;     // user folder (temp0, download0, data made by the configuration)
    std::string outside;  // a folder no mount reaches: secret.txt
};

// The guest errno of the calling thread.
int32_t guest_errno();

}  // namespace file::test
