// The mount table and path translation: prefixes, limits, parent references and paths that
// would lead out of a mount's folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "file/file_internal.h"
#include "file/workers.h"
#include "tests/fixture.h"

namespace file::test {
namespace mounts_test {
namespace {

using MountTest = FileSystemTest;

struct Translation {
    int error;
    std::string host;
};

Translation translate_text(const std::string& guest, size_t size = kTranslateBuffer) {
    std::string buffer(size, '\0');
    const int e = runtime_file_translate(guest.c_str(), buffer.data(), size);
    return {e, e == 0 ? std::string(buffer.c_str()) : std::string()};
}

TEST_F(MountTest, StartUpMountsMapTheGameAndUserFolders) {
    EXPECT_EQ(std::string(runtime_file_user_dir()), user);
    for (const char* name : {"temp0", "download0", "data"})
        EXPECT_TRUE(std::filesystem::is_directory(user + "/" + name)) << name;

    struct Case {
        const char* guest;
        std::string host;
    };
    const Case cases[] = {
        {"/app0", app0},
        {"/app0/", app0 + "/"},
        {"/app0/sub/inner.txt", app0 + "/sub/inner.txt"},
        {"sce_sys/param.sfo", app0 + "/sce_sys/param.sfo"},  // relative to the game folder
        {"/hostapp/data.txt", app0 + "/data.txt"},
        {"/temp0/a", user + "/temp0/a"},
        {"/download0", user + "/download0"},
        {"/data/a..b", user + "/data/a..b"},
        {"/data/...", user + "/data/..."},
        {"/data/./x", user + "/data/./x"},
        {"/data/MiXeD/Case.BIN", user + "/data/MiXeD/Case.BIN"},
    };
    for (const Case& c : cases) {
        const Translation t = translate_text(c.guest);
        EXPECT_EQ(t.error, 0) << c.guest;
        EXPECT_EQ(t.host, c.host) << c.guest;
    }
}

TEST_F(MountTest, RefusedAndUnmatchedPaths) {
    struct Case {
        const char* guest;
        int error;
        bool logs_no_mount;
    };
    const Case cases[] = {
        {"", ENOENT, false},
        {"/app0/../x", EACCES, false},
        {"/app0/../../etc/passwd", EACCES, false},
        {"/data/a/../b", EACCES, false},
        {"..", EACCES, false},
        {"../game/data.txt", EACCES, false},
        {"/data/..", EACCES, false},
        {"/app0/..\\..\\etc\\passwd", EACCES, false},  // another host's separator
        {"/app0/sub\\..", EACCES, false},
        {"/app01/x", ENOENT, true},
        {"/etc/passwd", ENOENT, true},  // an absolute host path reaches no mount
        {"//app0/data.txt", ENOENT, true},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        const Translation t = translate_text(c.guest);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(t.error, c.error) << c.guest;
        EXPECT_EQ(err, c.logs_no_mount ? "Runtime: no mount for guest path " + std::string(c.guest) + "\n" : "")
            << c.guest;
    }
    char buffer[16];
    EXPECT_EQ(runtime_file_translate(nullptr, buffer, sizeof(buffer)), ENOENT);
}

TEST_F(MountTest, DeeperMountWinsBelowItsPrefixOnly) {
    const std::string sound = root + "/mods/sound";
    ASSERT_EQ(runtime_file_mount("/app0/sound", sound.c_str()), 0);
    EXPECT_EQ(translate_text("/app0/sound/theme.at9").host, sound + "/theme.at9");
    EXPECT_EQ(translate_text("/app0/sound").host, sound);
    EXPECT_EQ(translate_text("/app0/soundtrack").host, app0 + "/soundtrack");
    EXPECT_EQ(translate_text("/app0/data.txt").host, app0 + "/data.txt");
    // A mount given again replaces the folder in place.
    ASSERT_EQ(runtime_file_mount("/app0", outside.c_str()), 0);
    EXPECT_EQ(translate_text("/app0/secret.txt").host, outside + "/secret.txt");
}

TEST_F(MountTest, TableLimitsAndReplacement) {
    // Five fixed mounts; eleven more fill the table.
    for (int i = 0; i < 11; ++i)
        ASSERT_EQ(runtime_file_mount(("/m" + std::to_string(i)).c_str(), root.c_str()), 0) << i;
    EXPECT_EQ(runtime_file_mount("/seventeenth", root.c_str()), -1);
    EXPECT_EQ(translate_text("/seventeenth").error, ENOENT);
    EXPECT_EQ(runtime_file_mount("/m3", outside.c_str()), 0);  // replacing still works when full
    EXPECT_EQ(translate_text("/m3/secret.txt").host, outside + "/secret.txt");

    runtime_file_unmount("/m0");
    runtime_file_unmount("/not-mounted");
    const std::string guest63 = "/" + std::string(62, 'g');
    const std::string host511 = "/" + std::string(510, 'h');
    EXPECT_EQ(runtime_file_mount((guest63 + "x").c_str(), root.c_str()), -1);
    EXPECT_EQ(runtime_file_mount(guest63.c_str(), (host511 + "x").c_str()), -1);
    EXPECT_EQ(runtime_file_mount(guest63.c_str(), host511.c_str()), 0);
    // A too-long replacement keeps the old folder.
    EXPECT_EQ(runtime_file_mount("/m3", (host511 + "x").c_str()), -1);
    EXPECT_EQ(translate_text("/m3/secret.txt").host, outside + "/secret.txt");
    // After the unmount the last entry moved into the freed slot; every other mount still resolves.
    EXPECT_EQ(translate_text("/m0/x").error, ENOENT);
    for (int i = 1; i < 11; ++i) EXPECT_EQ(translate_text("/m" + std::to_string(i)).error, 0) << i;
    EXPECT_EQ(translate_text("/app0").host, app0);
    // An empty host folder would stand for the host's root.
    EXPECT_EQ(runtime_file_mount("/empty", ""), -1);
}

TEST_F(MountTest, HostPathMustFitTheBufferWithItsTerminator) {
    const std::string host = app0 + "/data.txt";
    EXPECT_EQ(translate_text("/app0/data.txt", host.size() + 1).error, 0);
    EXPECT_EQ(translate_text("/app0/data.txt", host.size()).error, ENAMETOOLONG);
    // The working path holds 1023 characters.
    EXPECT_EQ(translate_text("/data/" + std::string(1017, 'n'), 4096).error, 0);
    EXPECT_EQ(translate_text("/data/" + std::string(1018, 'n'), 4096).error, ENAMETOOLONG);
    EXPECT_EQ(translate_text(std::string(1018, 'n'), 4096).error, ENAMETOOLONG);  // after "/app0/"
}

TEST_F(MountTest, SymbolicLinksMayNotLeadOutOfTheirMount) {
    namespace fs = std::filesystem;
    const std::string data = user + "/data";
    fs::create_directories(data + "/real");
    write_host(data + "/real/file.txt", "inside");
    fs::create_symlink(outside, data + "/out_absolute");
    fs::create_symlink("../../outside", data + "/out_relative");
    fs::create_symlink(outside + "/new.txt", data + "/dangling_out");
    fs::create_symlink("real", data + "/alias");
    fs::create_symlink(data, data + "/self");
    fs::create_symlink(data + "/missing_inside", data + "/dangling_in");
    fs::create_symlink(user + "/data", app0 + "/to_user");  // from the game folder into the user folder

    struct Case {
        const char* guest;
        int error;
    };
    const Case cases[] = {
        {"/data/out_absolute", EACCES},
        {"/data/out_absolute/secret.txt", EACCES},
        {"/data/out_relative/secret.txt", EACCES},
        {"/data/out_relative/not_there/deeper", EACCES},
        {"/data/dangling_out", EACCES},
        {"/data/dangling_in", EACCES},  // a link that resolves to nothing is not trusted
        {"/app0/to_user/real/file.txt", EACCES},
        {"/data/alias/file.txt", 0},
        {"/data/alias/not_yet", 0},
        {"/data/self/real/file.txt", 0},
        {"/data/real/not_there/deeper", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(translate_text(c.guest).error, c.error) << c.guest;

    // Creating through a dangling link that points out leaves the outside untouched.
    EXPECT_EQ(file::open("/data/dangling_out", guest_open::kCreate | guest_open::kWriteOnly), -EACCES);
    EXPECT_FALSE(exists_host(outside + "/new.txt"));
    EXPECT_EQ(file::open("/data/out_absolute/secret.txt", 0), -EACCES);
    EXPECT_EQ(file::unlink("/data/out_absolute/secret.txt"), -EACCES);
    EXPECT_EQ(read_host(outside + "/secret.txt"), "secret");
}

TEST_F(MountTest, AMountFolderThatIsALinkIsFollowedOnce) {
    // The folder given for a mount may itself be a link: the mount's folder is where it leads.
    const std::string link = root + "/game_link";
    std::filesystem::create_symlink(app0, link);
    ASSERT_EQ(runtime_file_mount("/app0", link.c_str()), 0);
    EXPECT_EQ(translate_text("/app0/sub/inner.txt").error, 0);
    EXPECT_EQ(translate_text("/app0/sub/inner.txt").host, link + "/sub/inner.txt");
}

TEST_F(MountTest, WritesNeverReachTheGameFolderThroughAnotherMount) {
    // A writable mount whose folder holds the game folder: the game's files stay read-only.
    ASSERT_EQ(runtime_file_mount("/wide", root.c_str()), 0);
    EXPECT_EQ(file::open("/wide/game/new.txt", guest_open::kCreate | guest_open::kWriteOnly), -EROFS);
    EXPECT_EQ(file::open("/wide/game/data.txt", guest_open::kWriteOnly), -EROFS);
    EXPECT_EQ(file::unlink("/wide/game/data.txt"), -EROFS);
    EXPECT_EQ(file::rename("/wide/game/data.txt", "/wide/outside/taken.txt"), -EROFS);
    EXPECT_EQ(file::mkdir("/wide/game/dir"), -EROFS);
    EXPECT_EQ(file::truncate("/wide/game/data.txt", 0), -EROFS);
    EXPECT_EQ(file::chmod("/wide/game/data.txt", 0), -EROFS);
    EXPECT_EQ(read_host(app0 + "/data.txt"), "vardenne file fixture\n");
    // Reads through it are fine, and so are writes beside the game folder.
    const int64_t fd = file::open("/wide/game/data.txt", 0);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(file::futimes(static_cast<int32_t>(fd), nullptr), -EROFS);
    EXPECT_EQ(file::close(static_cast<int32_t>(fd)), 0);
    const int64_t other = file::open("/wide/outside/new.txt", guest_open::kCreate | guest_open::kWriteOnly);
    ASSERT_GE(other, 3);
    EXPECT_EQ(file::close(static_cast<int32_t>(other)), 0);
}

TEST_F(MountTest, AUserFolderInsideTheGameFolderStaysWritable) {
    reset_mounts_for_tests();
    const std::string inner_user = app0 + "/user";
    runtime_file_configure(app0.c_str(), inner_user.c_str());
    const int64_t fd = file::open("/data/save.bin", guest_open::kCreate | guest_open::kWriteOnly);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(file::write(static_cast<int32_t>(fd), "abc", 3), 3);
    EXPECT_EQ(file::close(static_cast<int32_t>(fd)), 0);
    EXPECT_EQ(read_host(inner_user + "/data/save.bin"), "abc");
    // The game tree itself is still refused by its guest path.
    EXPECT_EQ(file::open("/app0/user/data/save.bin", guest_open::kWriteOnly), -EROFS);
}

}  // namespace
} // namespace mounts_test
}  // namespace file::test
