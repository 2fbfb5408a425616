// The user data tree's lookups and the file wrapper: open modes, share modes as locks, unlinking
// an open file, and calls on a closed file.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/io_file.h"
#include "common/path_util.h"

namespace io_file_test {
namespace {

namespace fs = std::filesystem;
using Common::FS::FileAccessMode;
using Common::FS::FileShareFlag;
using Common::FS::FileType;
using Common::FS::IOFile;

// Gives each test a folder of its own. The process id and the test's name are part of the path, so
// tests running side by side in several processes do not touch each other's files.
class IoFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("vardenne-iofile-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left behind; a missing folder
        // is no error here.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        fs::remove_all(dir);
    }
    fs::path dir;
};

// Reads the file through the standard stream and not through the wrapper, so a fault in the
// wrapper cannot hide itself.
std::string Contents(const fs::path& path) {
    std::ifstream file{path, std::ios::binary};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces the whole content. The temporary stream is closed at the end of the statement, so the
// text is in the file when the function returns.
void Put(const fs::path& path, const std::string& text) {
    std::ofstream{path, std::ios::binary | std::ios::trunc} << text;
}

TEST(UserPaths, EveryKindHasItsFolderAndOthersThrow) {
    const fs::path root = Common::FS::GetUserPath(Common::FS::PathType::UserDir);
    EXPECT_EQ(Common::FS::GetUserPath(Common::FS::PathType::ShaderDir), root / "shader");
    EXPECT_EQ(Common::FS::GetUserPath(Common::FS::PathType::TempDataDir), root / "temp");
    EXPECT_EQ(Common::FS::GetUserPath(Common::FS::PathType::GameDataDir), root / "data");
    EXPECT_EQ(Common::FS::GetUserPathString(Common::FS::PathType::CapturesDir),
              (root / "captures").string());
    // Asking for a path must also leave a folder there, for all of the kinds 0 to 18; 19 and -1
    // lie just outside on either side.
    for (int kind = 0; kind <= 18; ++kind) {
        EXPECT_TRUE(fs::is_directory(Common::FS::GetUserPath(static_cast<Common::FS::PathType>(kind))))
            << kind;
    }
    EXPECT_THROW(Common::FS::GetUserPath(static_cast<Common::FS::PathType>(19)), std::out_of_range);
    EXPECT_THROW(Common::FS::GetUserPath(static_cast<Common::FS::PathType>(-1)), std::out_of_range);
}

TEST(UserPaths, PathChecks) {
    EXPECT_FALSE(Common::FS::ValidatePath(""));
    // The limit lies between 259 and 260 characters: 259 pass and 260 do not.
    EXPECT_FALSE(Common::FS::ValidatePath(std::string(260, 'a')));
    EXPECT_TRUE(Common::FS::ValidatePath(std::string(259, 'a')));
}

TEST_F(IoFileTest, OpenModesOnMissingAndExistingFiles) {
    // One open mode with its expected stdio text, whether it creates a missing file, and the
    // content after a write. A null after_write marks the modes that only read.
    struct Case {
        FileAccessMode mode;
        FileType type;
        const char* text;
        bool opens_missing;
        const char* after_write; // "hello" there, then "XY" written at the start of the stream
    };
    // Write maps to "r+b" and not "wb": it keeps the old content, so "hello" becomes "XYllo", and
    // it does not create a missing file. Emptying a file is left to Create.
    const Case cases[] = {
        {FileAccessMode::Read, FileType::BinaryFile, "rb", false, nullptr},
        {FileAccessMode::Read, FileType::TextFile, "r", false, nullptr},
        {FileAccessMode::Write, FileType::BinaryFile, "r+b", false, "XYllo"},
        {FileAccessMode::ReadWrite, FileType::TextFile, "r+", false, "XYllo"},
        {FileAccessMode::Append, FileType::BinaryFile, "ab", true, "helloXY"},
        {FileAccessMode::ReadAppend, FileType::TextFile, "a+", true, "helloXY"},
        {FileAccessMode::Create, FileType::BinaryFile, "wb", true, "XY"},
        {FileAccessMode::Create, FileType::TextFile, "w", true, "XY"},
    };
    int n = 0;
    for (const Case& c : cases) {
        EXPECT_STREQ(Common::FS::AccessModeText(c.mode, c.type), c.text);
        const fs::path missing = dir / ("missing" + std::to_string(n));
        IOFile opened{missing, c.mode, c.type};
        EXPECT_EQ(opened.IsOpen(), c.opens_missing) << c.text;
        // A refused open must not leave an empty file behind.
        EXPECT_EQ(fs::exists(missing), c.opens_missing) << c.text;
        opened.Close();

        // The counter moves on here, after both names have used it, so each case has its own pair
        // of files.
        const fs::path existing = dir / ("existing" + std::to_string(n++));
        Put(existing, "hello");
        IOFile file{existing, c.mode, c.type};
        ASSERT_TRUE(file.IsOpen()) << c.text;
        if (c.after_write == nullptr) {
            EXPECT_EQ(file.ReadString(64), "hello");
            continue;
        }
        const char xy[] = {'X', 'Y'};
        EXPECT_EQ(file.WriteRaw<char>(xy, 2), 2u);
        // Closing writes out the buffered bytes, which the check below reads through another
        // stream.
        file.Close();
        EXPECT_EQ(Contents(existing), c.after_write) << c.text;
    }
    // Outside the tables: no mode text, so the open fails.
    EXPECT_STREQ(Common::FS::AccessModeText(static_cast<FileAccessMode>(6), FileType::BinaryFile), "");
    EXPECT_STREQ(Common::FS::AccessModeText(FileAccessMode::Read, static_cast<FileType>(2)), "");
    IOFile odd;
    // An unknown mode is reported through the returned error, not by an exception.
    EXPECT_NE(odd.Open(dir / "odd", static_cast<FileAccessMode>(6)), 0);
    EXPECT_FALSE(odd.IsOpen());
}

TEST_F(IoFileTest, ShareModesAreHeldWhileTheFileIsOpen) {
    const fs::path path = dir / "shared.bin";
    Put(path, "keep me");
    // ShareNone conflicts with any other holder, whichever of the two comes first, while two equal
    // sharing modes can be open together.
    struct Case {
        FileShareFlag first;
        FileShareFlag second;
        bool second_opens;
    };
    const Case cases[] = {
        {FileShareFlag::ShareNone, FileShareFlag::ShareNone, false},
        {FileShareFlag::ShareNone, FileShareFlag::ShareReadOnly, false},
        {FileShareFlag::ShareReadOnly, FileShareFlag::ShareNone, false},
        {FileShareFlag::ShareReadWrite, FileShareFlag::ShareNone, false},
        {FileShareFlag::ShareReadOnly, FileShareFlag::ShareReadOnly, true},
        {FileShareFlag::ShareReadWrite, FileShareFlag::ShareReadWrite, true},
    };
    for (const Case& c : cases) {
        // Both files are opened by this one process, so the lock has to belong to the open file: a
        // lock held per process would let the second open through.
        IOFile first{path, FileAccessMode::ReadWrite, FileType::BinaryFile, c.first};
        ASSERT_TRUE(first.IsOpen());
        // A refused Create must not have truncated the file on its way.
        IOFile second;
        // Create would empty the file as it opens it, so the lock has to be refused before that
        // happens.
        const int error = second.Open(path, FileAccessMode::Create, FileType::BinaryFile, c.second);
        EXPECT_EQ(second.IsOpen(), c.second_opens);
        if (!c.second_opens) {
            EXPECT_EQ(error, EACCES);
            EXPECT_EQ(Contents(path), "keep me");
        }
        second.Close();
        first.Close();
        // A second open that succeeded has emptied the file, so the text is put back for the next
        // case.
        Put(path, "keep me");
        // Closed, the file is free again.
        IOFile again{path, FileAccessMode::Read, FileType::BinaryFile, c.second};
        EXPECT_TRUE(again.IsOpen());
    }
}

TEST_F(IoFileTest, UnlinkedFileStaysUsableUntilClosed) {
    const fs::path path = dir / "doomed.bin";
    Put(path, "");
    IOFile file{path, FileAccessMode::ReadWrite, FileType::BinaryFile};
    ASSERT_TRUE(file.IsOpen());
    const u32 words[3] = {1, 2, 3};
    EXPECT_EQ(file.WriteSpan(std::span<const u32>{words}), 3u);
    file.Unlink();
    EXPECT_FALSE(fs::exists(path));
    // Three 4-byte words make 12 bytes, and they must count right after the write, with the name
    // already gone.
    EXPECT_EQ(file.GetSize(), 12u);
    // Offset 4 is the second word, so the read gives 2 and 3 and ends at offset 12.
    EXPECT_TRUE(file.Seek(4));
    u32 back[2] = {};
    EXPECT_EQ(file.ReadRaw<u32>(back, 2), 2u);
    EXPECT_EQ(back[0], 2u);
    EXPECT_EQ(back[1], 3u);
    EXPECT_EQ(file.Tell(), 12);
    // Shrinks the file from 12 bytes to its first word.
    EXPECT_TRUE(file.SetSize(4));
    EXPECT_EQ(file.GetSize(), 4u);
    EXPECT_TRUE(file.Commit());
    EXPECT_NE(file.GetFileMapping(), 0u);
}

TEST_F(IoFileTest, ClosedFileCallsAnswerWithoutAFile) {
    IOFile file;
    const u8 bytes[4] = {};
    // The calls below must give their neutral answers without a log line, so the error output is
    // captured and has to stay empty.
    testing::internal::CaptureStderr();
    EXPECT_EQ(file.WriteSpan(std::span<const u8>{bytes}), 0u);
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_FALSE(file.Seek(0));
    EXPECT_EQ(file.Tell(), 0);
    EXPECT_FALSE(file.Flush());
    EXPECT_FALSE(file.Commit());
    EXPECT_FALSE(file.SetSize(0));
    EXPECT_EQ(file.ReadString(8), "");
    file.Unlink();
    file.Close();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A moved-from file is closed and empty.
    IOFile made{dir / "made", FileAccessMode::Create};
    // The move hands the open file over, so the source must no longer count as open or keep its
    // path.
    IOFile moved{std::move(made)};
    EXPECT_FALSE(made.IsOpen());
    EXPECT_TRUE(made.GetPath().empty());
    EXPECT_TRUE(moved.IsOpen());
}

TEST_F(IoFileTest, FailedOpenLogsThePathAndTheSystemMessage) {
    testing::internal::CaptureStderr();
    // Write does not create a missing file, so this open fails. The constructor does not throw;
    // the caller finds out through IsOpen.
    IOFile file{dir / "nothing", FileAccessMode::Write};
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_NE(log.find("Failed to open the file at path=" + (dir / "nothing").string() +
                       ", error_message=No such file or directory"),
              std::string::npos)
        << log;
}

TEST_F(IoFileTest, FolderQueries) {
    fs::create_directories(dir / "a" / "b");
    Put(dir / "a" / "one", "12345");
    Put(dir / "a" / "b" / "two", "123");
    // The sum takes in subfolders: 5 bytes in one and 3 in b/two. A missing folder counts as 0.
    EXPECT_EQ(Common::FS::GetDirectorySize(dir / "a"), 8u);
    EXPECT_EQ(Common::FS::GetDirectorySize(dir / "none"), 0u);

    const fs::path game = dir / "games" / "set" / "TLID40517";
    fs::create_directories(game / "sce_sys");
    Put(game / "sce_sys" / "param.sfo", "x");
    Put(game / "eboot.bin", "x");
    // The game lies two folders below the start: a depth of 1 reaches it and a depth of 0 does
    // not.
    EXPECT_EQ(Common::FS::FindGameByID(dir / "games", "TLID40517", 1), game);
    EXPECT_EQ(Common::FS::FindGameByID(dir / "games", "TLID40517", 0), std::nullopt);
    // A start folder that bears the id itself is found without going down at all; a negative depth
    // finds nothing.
    EXPECT_EQ(Common::FS::FindGameByID(game, "TLID40517", 0), game);
    EXPECT_EQ(Common::FS::FindGameByID(dir, "TLID40517", -1), std::nullopt);
}

} // namespace
} // namespace io_file_test
