// Guest programs keep their saves through the real runtime, over a user folder made here.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "runtime/tests/run_runtime.h"

namespace guest_savedata_test {
namespace {

using runtime::test::contains;
using runtime::test::read_file;
using runtime::test::RunResult;
namespace fs = std::filesystem;

// Lists one level only, names without their path. A set makes the comparison independent of the
// order in which the host lists a folder. A missing folder throws, which fails the test.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Each test gets an empty user folder, and each call of run starts a new process over it. State
// passes from one run to the next only through that folder.
class GuestSaveData : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::path(runtime::test::scratch_dir()) / "savedata";
        // Clears what a run that was stopped before its TearDown may have left.
        fs::remove_all(root);
        user = root / "user";
        fs::create_directories(user);
    }
    void TearDown() override { fs::remove_all(root); }
    // The user path is read at the time of the call, so a test may point it elsewhere first. Extra
    // options go after the fixed ones.
    RunResult run(const char* boot, std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
        std::vector<std::string> args = {boot, "--cpu-only", "--app0", SAVEDATA_GUEST_APP0, "--user", user.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return runtime::test::run_runtime(args, env);
    }
    fs::path root, user;
};

TEST_F(GuestSaveData, AUserFolderUnderMissingFoldersIsMadeWithItsMounts) {
    // Neither the folder nor its two parents exist when the guest starts, so the runtime has to
    // make the whole chain.
    fs::remove_all(user);
    user = root / "not" / "yet" / "user";
    RunResult r = run(VARDENNE_SAVEDATA_GUEST_BOOT);
    ASSERT_EQ(r.exit_code, 0) << "first wrong step " << r.exit_code << "\n" << r.out << r.err;
    for (const char* mount : {"data", "temp0", "download0"})
        EXPECT_TRUE(fs::is_directory(user / mount)) << mount;
    // The path is built from the guest's user number, the title and the save name.
    EXPECT_TRUE(fs::is_directory(user / "savedata" / "1" / "TLID40517" / "SAVE0001"));
}

TEST_F(GuestSaveData, SaveSurvivesTheProcessAndStaysInsideTheUserFolder) {
    RunResult first = run(VARDENNE_SAVEDATA_GUEST_BOOT);
    ASSERT_EQ(first.exit_code, 0) << "first wrong step " << first.exit_code << "\n" << first.out << first.err;
    EXPECT_TRUE(contains(first.out, "Runtime: save data 'SAVE0001' mounted at /savedata0 (created)\n")) << first.out;
    EXPECT_TRUE(contains(first.out, "guest: progress written\n"));
    EXPECT_TRUE(contains(first.out, "Runtime: save data 'SLOT_C' deleted\n"));
    // Trace lines appear only when the environment asks for them, as the trace test below does.
    EXPECT_FALSE(contains(first.out, "SaveTrace:"));

    // The second process runs over the folder the first one filled, so the same mount must now
    // report an existing save.
    RunResult second = run(VARDENNE_SAVEDATA_GUEST_BOOT);
    ASSERT_EQ(second.exit_code, 0) << "first wrong step " << second.exit_code << "\n" << second.out << second.err;
    EXPECT_TRUE(contains(second.out, "Runtime: save data 'SAVE0001' mounted at /savedata0 (existing)\n"))
        << second.out;
    EXPECT_TRUE(contains(second.out, "guest: progress read back\n"));
    EXPECT_TRUE(contains(second.out, "guest: save data done\n"));
    // SAVE0001 twice, three listing saves, eleven for the mount table.
    EXPECT_TRUE(contains(second.out, "Runtime: save data mounts=16, memory writes=0\n")) << second.out;

    const fs::path titles = user / "savedata" / "1" / "TLID40517";
    EXPECT_EQ(read_file((titles / "SAVE0001" / "progress.dat").string()), "level 7 reached");
    const std::string param = read_file((titles / "SAVE0001.sce_sys" / "param.bin").string());
    // The checks below read at fixed offsets, so a short file has to stop the test here.
    ASSERT_EQ(param.size(), 1328u);
    EXPECT_STREQ(param.c_str(), "Chapter 3");
    EXPECT_STREQ(param.c_str() + 128, "The lighthouse");
    uint32_t value = 0;
    // The user value follows the three text fields: 128 + 128 + 1024 = 1280. It is copied out
    // because the string's bytes need not be aligned for a uint32_t.
    std::memcpy(&value, param.data() + 1280, 4);
    EXPECT_EQ(value, 42u);
    // The length is given because the bytes contain zeros, at which a plain literal would be cut.
    EXPECT_EQ(read_file((titles / "SAVE0001.sce_sys" / "icon0.png").string()),
              std::string("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12));
    EXPECT_FALSE(fs::exists(titles / "SLOT_C"));
    EXPECT_FALSE(fs::exists(titles / "SLOT_C.sce_sys"));
    EXPECT_TRUE(fs::is_directory(titles / "SLOT_A"));

    // Nothing was made outside the save tree but the lock that held the folder for the run.
    EXPECT_EQ(entries(root), std::set<std::string>{"user"});
    // The whole set is compared, so one unexpected entry fails the test as surely as a missing
    // one.
    EXPECT_EQ(entries(user),
              (std::set<std::string>{"data", "download0", "runtime.lock", "runtime.run", "savedata", "temp0", "trophies"}));
    EXPECT_EQ(entries(user / "savedata"), std::set<std::string>{"1"});
    EXPECT_EQ(entries(user / "savedata" / "1"), std::set<std::string>{"TLID40517"});
    // rfind with position 0 matches only at the start of the name. The M names are the saves that
    // filled the mount table.
    for (const std::string& name : entries(titles))
        EXPECT_TRUE(name.rfind("SAVE0001", 0) == 0 || name.rfind("SLOT_", 0) == 0 || name[0] == 'M') << name;
}

// Eight option mounts on top of the five made at start-up leave three of the sixteen table places
// for the guest.
TEST_F(GuestSaveData, FullMountTableRefusesAndFreesTheSlot) {
    std::vector<std::string> mounts;
    for (int i = 0; i < 8; ++i) {
        fs::create_directories(root / ("extra" + std::to_string(i)));
        mounts.push_back("--mount");
        mounts.push_back("/extra" + std::to_string(i) + "=" + (root / ("extra" + std::to_string(i))).string());
    }
    RunResult r = run(VARDENNE_SAVEDATA_FULL_GUEST_BOOT, mounts);
    ASSERT_EQ(r.exit_code, 0) << "first wrong step " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "'F3' mounted at /savedata3"));
    // F3 is reported as existing because its refused first mount had already made the folders.
    EXPECT_TRUE(contains(r.out, "Runtime: save data 'F3' mounted at /savedata1 (existing)\n")) << r.out;
}

TEST_F(GuestSaveData, TraceBudgetPerFunction) {
    RunResult r = run(VARDENNE_SAVEDATA_GUEST_BOOT, {}, {"VARDENNE_DIAG_SAVE=1"});
    ASSERT_EQ(r.exit_code, 0) << "first wrong step " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "SaveTrace: api=sceSaveDataInitialize3 call=1 phase=enter")) << r.out;
    EXPECT_TRUE(contains(r.out, "default_title=TLID40517\n"));
    EXPECT_TRUE(contains(r.out, "SaveTrace: api=savedata.root call=1 phase=enter"));
    // 26 unmounts of the program's own saves, then 70 refused ones: 64 pairs in all.
    EXPECT_EQ(count(r.out, "SaveTrace: api=sceSaveDataUmount call="), 128u);
    // A traced call prints an enter and a return line, so the budget of 64 calls gives the 128
    // lines counted above. The last one allowed must still have its return line.
    EXPECT_TRUE(contains(r.out, "api=sceSaveDataUmount call=64 phase=return"));
    EXPECT_FALSE(contains(r.out, "api=sceSaveDataUmount call=65 "));
    // A call that fails is traced as a pair too, with its error code in the return line.
    EXPECT_TRUE(contains(r.out, "result=0x809f0008 status=1 sample=paired\n"));
}

}  // namespace
} // namespace guest_savedata_test
