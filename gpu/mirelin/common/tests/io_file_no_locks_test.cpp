// The file wrapper on a drive that keeps no locks (a network share without its lock service):
// every open goes on unshared, where the same opens on a drive that keeps them are refused.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/io_file.h"

namespace io_file_no_locks_test {
namespace {

namespace fs = std::filesystem;
using Common::FS::FileAccessMode;
using Common::FS::FileShareFlag;
using Common::FS::FileType;
using Common::FS::IOFile;

TEST(IoFileWithoutLocks, EveryShareModeOpensAndNothingIsLost) {
    const fs::path dir = fs::temp_directory_path() / ("vardenne-iofile-no-locks-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path path = dir / "shared.bin";
    std::ofstream{path, std::ios::binary} << "keep me";
    for (const bool locks : {true, false}) {
        SCOPED_TRACE(locks ? "a drive that keeps locks" : "a drive that keeps none");
        if (locks) {
            ::unsetenv("NO_LOCKS");
        } else {
            ::setenv("NO_LOCKS", "1", 1);  // every lock fails with ENOLCK from here on
        }
        IOFile first{path, FileAccessMode::ReadWrite, FileType::BinaryFile, FileShareFlag::ShareNone};
        ASSERT_TRUE(first.IsOpen());
        IOFile second;
        const int error = second.Open(path, FileAccessMode::Read, FileType::BinaryFile, FileShareFlag::ShareNone);
        // Only a lock that is held refuses an open: one the drive cannot keep is no sharing violation.
        EXPECT_EQ(error, locks ? EACCES : 0);
        EXPECT_EQ(second.IsOpen(), !locks);
        EXPECT_EQ(first.ReadString(7), "keep me");
    }
    ::unsetenv("NO_LOCKS");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace io_file_no_locks_test
