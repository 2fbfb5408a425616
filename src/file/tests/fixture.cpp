/*
 * Gives each test its own folder tree on the host and points the file code at it. SetUp writes the
 * files first, then resets the process-wide descriptors and mounts, and only then configures the
 * mounts, since a later reset would drop them. TearDown repeats both resets before it deletes the
 * tree.
 */
#include "tests/fixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "file/file_internal.h"
#include "result/result.h"

namespace file::test {

void FileSystemTest::SetUp() {
    namespace fs = std::filesystem;
    static int counter = 0;
    // The process id separates test programs running at once, and the counter separates tests
    // within one process.
    root = (fs::temp_directory_path() / ("vardenne-file-test-" + std::to_string(getpid()) + "-" +
                                         std::to_string(counter++))).string();
    fs::remove_all(root);
    app0 = root + "/game";
    user = root + "/user";
    outside = root + "/outside";
    fs::create_directories(app0 + "/sub");
    fs::create_directories(outside);
    write_host(app0 + "/data.txt", "vardenne file fixture\n");
    write_host(app0 + "/sub/inner.txt", "inner");
    write_host(outside + "/secret.txt", "secret");
    reset_descriptors_for_tests();
    reset_mounts_for_tests();
    runtime_file_configure(app0.c_str(), user.c_str());
}

void FileSystemTest::TearDown() {
    reset_descriptors_for_tests();
    reset_mounts_for_tests();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(root, ignored);
}

void FileSystemTest::write_host(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    ASSERT_TRUE(f.good()) << path;
}

std::string FileSystemTest::read_host(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool FileSystemTest::exists_host(const std::string& path) {
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling link still counts as existing.
    return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found;
}

int32_t guest_errno() { return *runtime_errno(); }

}  // namespace file::test
