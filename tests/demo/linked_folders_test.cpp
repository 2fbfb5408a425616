// The demo end to end on the player's own links: a user folder named through a link (to the
// folder, in a parent folder, or a relative one) is taken as it is, and the run ends as an
// ordinary one with its trophy stored in the real folder; a save moved to another drive and
// linked back is the save the game finds; and once that drive is gone the mount fails with one
// line that names the link, and no new empty save is made in its place.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "demo_runs.h"

namespace linked_folders_test {
namespace {

namespace fs = std::filesystem;
using demo_test::fresh_folder;
using demo_test::run_demo_named;
using runtime::test::contains;
using runtime::test::RunResult;

constexpr const char* kStore = "trophies/TLID40517/NPWR48213_00/user-1/unlocks.txt";

TEST(LinkedFolders, AUserFolderNamedThroughALinkIsUsedAsItIsWithItsTrophyStored) {
    const struct {
        const char* name;
        const char* link;   // made in the test's folder
        const char* target; // the link's text
        const char* user;   // --user, from the test's folder
    } cases[] = {
        {"a link to the folder", "user", "", "user"},
        {"a link in a parent folder", "home", "drive", "home/vardenne"},
        {"a relative link, named relatively", "user", "drive/vardenne", "user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = fresh_folder("linked-user");
        const fs::path real = folder / "drive" / "vardenne";
        fs::create_directories(real);
        const fs::path target = c.target[0] == '\0' ? real : fs::path(c.target);
        fs::create_directory_symlink(target, folder / c.link);
        // The relative case is named from the working folder; the others by a whole path.
        const bool relative = c.target[0] != '\0' && c.link == std::string("user");
        const RunResult r = run_demo_named(relative ? c.user : (folder / c.user).string(), folder);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_FALSE(contains(r.out + r.err, "trophy store unavailable")) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "trophy 1 unlocked")) << r.out << r.err;
        EXPECT_TRUE(contains(runtime::test::read_file((real / kStore).string()), "TLID40517")) << r.out << r.err;
        EXPECT_TRUE(fs::is_regular_file(real / "savedata/1/TLID40517/SAVE0001/progress.txt"));
        EXPECT_TRUE(fs::is_symlink(folder / c.link));
    }
}

TEST(LinkedFolders, ASaveMovedElsewhereAndLinkedBackIsFoundAndOneWhoseDriveIsGoneIsRefused) {
    const fs::path folder = fresh_folder("linked-save");
    const fs::path user = folder / "user", drive = folder / "drive";
    const RunResult first = run_demo_named(user.string(), folder);
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    ASSERT_TRUE(contains(first.out, "(created)")) << first.out;
    // The save and its metadata folder, moved to another drive and linked back.
    const fs::path titles = user / "savedata/1/TLID40517";
    fs::create_directories(drive);
    for (const char* name : {"SAVE0001", "SAVE0001.sce_sys"}) {
        fs::rename(titles / name, drive / name);
        fs::create_directory_symlink(drive / name, titles / name);
    }
    const RunResult again = run_demo_named(user.string(), folder);
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_TRUE(contains(again.out, "mounted at /savedata0 (existing)")) << again.out;
    EXPECT_FALSE(contains(again.out + again.err, "moved")) << again.out << again.err;
    EXPECT_TRUE(fs::is_regular_file(drive / "SAVE0001" / "progress.txt"));
    EXPECT_TRUE(fs::is_regular_file(drive / "SAVE0001.sce_sys" / "param.bin"));
    // The drive is unplugged: the links lead nowhere.
    fs::rename(drive, folder / "unplugged");
    const RunResult gone = run_demo_named(user.string(), folder);
    EXPECT_EQ(gone.exit_code, 13) << gone.out << gone.err;
    EXPECT_TRUE(contains(gone.out, (titles / "SAVE0001").string() + " is a link to " + (drive / "SAVE0001").string() +
                                       ", which leads nowhere"))
        << gone.out;
    EXPECT_FALSE(contains(gone.out, "(created)")) << gone.out;
    for (const char* name : {"SAVE0001", "SAVE0001.sce_sys"}) EXPECT_TRUE(fs::is_symlink(titles / name)) << name;
    EXPECT_FALSE(fs::exists(drive));
}

}  // namespace
}  // namespace linked_folders_test
