// The save-data handlers called directly, over a user folder made here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file/file.h"
#include "import_names.h"
#include "savedata/savedata.h"
#include "user_files/tests/stray_entries.h"

namespace savedata_test {
namespace {

using namespace savedata;
namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

struct Name {
    char text[kNameSize] = {};
    explicit Name(const std::string& s) { std::memcpy(text, s.data(), std::min(s.size(), sizeof(text))); }
};

class SaveData : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("vardenne-savedata-test-" + std::to_string(getpid()));
        fs::remove_all(root);
        user = root / "user";
        runtime_file_configure(nullptr, user.c_str());
        reset_for_tests();
        runtime_savedata_configure("TLID40517");
        ASSERT_EQ(sceSaveDataInitialize(nullptr), 0);
        titles = user / "savedata" / "1" / "TLID40517";
    }
    void TearDown() override {
        for (int i = 0; i < kSlots; ++i) (void)sceSaveDataUmount(("/savedata" + std::to_string(i)).c_str());
        reset_for_tests();
        fs::remove_all(root);
    }

    int32_t mount(const std::string& name, uint32_t mode, MountResult* result, const char* title = nullptr) {
        Name n(name);
        Mount1 m{};
        m.user = 1;
        m.title = title;
        m.name = n.text;
        m.mode = mode;
        return sceSaveDataMount(&m, result);
    }
    // Makes a save with a user value and unmounts it again.
    void make(const std::string& name, uint32_t value) {
        MountResult r;
        ASSERT_EQ(mount(name, kModeCreate2, &r), 0) << name;
        ASSERT_EQ(sceSaveDataSetParam(r.mount_point, 4, &value, 4), 0);
        ASSERT_EQ(sceSaveDataUmount(r.mount_point), 0);
    }
    Param param_of(const std::string& name) {
        Param p;
        EXPECT_EQ(runtime_savedata_param(1, name.c_str(), &p), 0) << name;
        return p;
    }

    fs::path root, user, titles;
};

TEST(SaveDataNames, OnlyPlainNamesAndTitlesBecomeFolders) {
    const struct {
        std::string name;
        bool valid;
    } names[] = {
        {"SAVE0001", true},  {"a.b", true},         {std::string(31, 'x'), true}, {"", false},
        {".hidden", false},  {"/abs", false},       {"\\abs", false},            {"a/b", false},
        {"a\\b", false},     {"a..b", false},       {"..", false},               {std::string(32, 'x'), false},
        {"x.sce_sys", false}, {"SAVE.sce_sys", false},
        // Names Windows cannot hold or folds into another name.
        {"CON", false},      {"nul", false},        {"Com1", false},             {"LPT9.dat", false},
        {"AUX .x", false},   {"PRN", false},        {"COM0", true},              {"CONSOLE", true},
        {"LPT10", true},     {"SAVE.", false},      {"SAVE ", false},            {"a:b", false},
        {"a*b", false},      {"a?b", false},        {"a\"b", false},             {"a<b", false},
        {"a>b", false},      {"a|b", false},        {"a\tb", false},             {"a b", true},
    };
    for (const auto& c : names) EXPECT_EQ(valid_name(Name(c.name).text), c.valid) << c.name;
    const struct {
        const char* title;
        bool valid;
    } titles[] = {
        {"TLID40517", true}, {"CUSA-00_1", true}, {"123456789012345", true}, {"1234567890123456", false},
        {"", false},         {"../../etc", false}, {"a b", false},           {"x.y", false},
        {"CON", false},      {"nul", false},       {"COM3", false},          {"CONSOLE1", true},
    };
    for (const auto& c : titles) EXPECT_EQ(valid_title(c.title), c.valid) << c.title;
}

TEST_F(SaveData, SaveAndSaveDotCannotBeMountedTwice) {
    MountResult r;
    ASSERT_EQ(mount("SAVE", kModeCreate2, &r), 0);
    MountResult again;
    EXPECT_EQ(mount("SAVE.", kModeCreate2, &again), kErrorParameter);
    EXPECT_EQ(mount("CON", kModeCreate2, &again), kErrorParameter);
    EXPECT_FALSE(fs::exists(titles / "CON"));
}

TEST(SaveDataNames, SearchPatterns) {
    const struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"SAVE%", "SAVE0001", true}, {"SAVE%", "SAVE", true},    {"SAVE%", "XSAVE", false},
        {"SAVE_", "SAVE1", true},    {"SAVE_", "SAVE", false},   {"SAVE_", "SAVE12", false},
        {"%1", "SAVE0001", true},    {"%1", "SAVE0010", false},  {"S%E%1", "SAVE0001", true},
        {"%_%", "", false},          {"%", "", true},            {"save%", "SAVE1", false},
        {"%A%A%", "BANANA", true},   {"%A%A%A%A", "BANANA", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pattern_matches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST_F(SaveData, MountCreatesThenFindsTheSave) {
    MountResult r;
    std::memset(&r, 0x55, sizeof(r));
    // Read-write without a create bit: nothing is made.
    EXPECT_EQ(mount("SAVE0001", 0x2, &r), kErrorNotFound);
    EXPECT_FALSE(fs::exists(titles / "SAVE0001"));

    testing::internal::CaptureStdout();
    ASSERT_EQ(mount("SAVE0001", kModeCreate2, &r), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: save data 'SAVE0001' mounted at /savedata0 (created)\n");
    EXPECT_STREQ(r.mount_point, "/savedata0");
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(r.required_blocks, 0u);
    for (uint8_t b : r.reserved) EXPECT_EQ(b, 0);
    EXPECT_TRUE(fs::is_directory(titles / "SAVE0001"));
    EXPECT_EQ(fs::file_size(titles / "SAVE0001.sce_sys" / "param.bin"), sizeof(Param));
    EXPECT_EQ(param_of("SAVE0001").title[0], 0);

    // The guest mount reaches the save's folder.
    char host[kTranslateBuffer];
    ASSERT_EQ(runtime_file_translate("/savedata0/progress.dat", host, sizeof(host)), 0);
    EXPECT_EQ(fs::path(host), titles / "SAVE0001" / "progress.dat");

    EXPECT_EQ(mount("SAVE0001", kModeCreate2, &r), kErrorBusy);
    EXPECT_EQ(sceSaveDataUmount("/savedata0"), 0);
    EXPECT_NE(runtime_file_translate("/savedata0/progress.dat", host, sizeof(host)), 0);
    EXPECT_EQ(mount("SAVE0001", kModeCreate, &r), kErrorExists);
    testing::internal::CaptureStdout();
    ASSERT_EQ(mount("SAVE0001", kModeCreate2 | kModeReadOnly, &r), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: save data 'SAVE0001' mounted at /savedata0 (existing, read-only)\n");
    EXPECT_EQ(r.status, 0u);
}

TEST_F(SaveData, MountRefusals) {
    MountResult r;
    Name name("SAVE0001");
    Mount1 m{};
    m.user = 1;
    m.name = name.text;
    m.mode = kModeCreate2;
    EXPECT_EQ(sceSaveDataMount(&m, nullptr), kErrorParameter);
    m.user = -1;
    EXPECT_EQ(sceSaveDataMount(&m, &r), kErrorUser);
    m.user = 1;
    m.name = nullptr;
    EXPECT_EQ(sceSaveDataMount(&m, &r), kErrorParameter);
    // A title that is not a folder name, or that fills its whole record without a terminator.
    EXPECT_EQ(mount("SAVE0001", kModeCreate2, &r, "../../etc"), kErrorParameter);
    const char unterminated[kTitleRecordSize] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                                                 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
    EXPECT_EQ(mount("SAVE0001", kModeCreate2, &r, unterminated), kErrorParameter);
    EXPECT_FALSE(fs::exists(user / "savedata"));
    // Without initialisation, only a null record is reported as such.
    ASSERT_EQ(sceSaveDataTerminate(), 0);
    EXPECT_EQ(sceSaveDataTerminate(), kErrorNotInitialized);
    EXPECT_EQ(sceSaveDataMount(nullptr, &r), kErrorParameter);
    EXPECT_EQ(mount("SAVE0001", kModeCreate2, &r), kErrorNotInitialized);
    Mount2 m2{};
    EXPECT_EQ(sceSaveDataMount2(&m2, &r), kErrorNotInitialized);
}

TEST_F(SaveData, GameTitleAndSecondFormUseTheirOwnRoots) {
    MountResult r;
    ASSERT_EQ(mount("OTHER", kModeCreate2, &r, "CUSA00001"), 0);
    EXPECT_TRUE(fs::is_directory(user / "savedata" / "1" / "CUSA00001" / "OTHER"));
    Name name("SECOND");
    const Mount2 m2{1, 0, name.text, 0, kModeCreate2, {}, 0};
    ASSERT_EQ(sceSaveDataMount2(&m2, &r), 0);
    EXPECT_STREQ(r.mount_point, "/savedata1");
    EXPECT_TRUE(fs::is_directory(titles / "SECOND"));
}

TEST_F(SaveData, SixteenSlots) {
    // Room in the guest mount table for all sixteen.
    for (const char* start_up : {"/temp0", "/download0", "/data"}) runtime_file_unmount(start_up);
    MountResult r;
    for (int i = 0; i < kSlots; ++i) {
        char name[8];
        std::snprintf(name, sizeof(name), "S%d", i);
        ASSERT_EQ(mount(name, kModeCreate2, &r), 0) << i;
    }
    EXPECT_STREQ(r.mount_point, "/savedata15");
    EXPECT_EQ(mount("S16", kModeCreate2, &r), kErrorMountFull);
    // The lowest free slot is taken again.
    ASSERT_EQ(sceSaveDataUmount("/savedata3"), 0);
    ASSERT_EQ(mount("S16", kModeCreate2, &r), 0);
    EXPECT_STREQ(r.mount_point, "/savedata3");
}

TEST_F(SaveData, UnmountNeedsAUsedSlot) {
    MountResult r;
    ASSERT_EQ(mount("SAVE0001", kModeCreate2, &r), 0);
    const char* bad[] = {nullptr, "/data", "/savedat", "/savedata1", "/savedata16", "/savedata99999999999999999999",
                         "savedata0"};
    for (const char* text : bad) EXPECT_EQ(sceSaveDataUmount(text), kErrorNotFound) << (text ? text : "null");
    // Another spelling of slot 0 unmounts it, and its guest mount goes with it.
    EXPECT_EQ(sceSaveDataUmount("/savedata00"), 0);
    char host[kTranslateBuffer];
    EXPECT_NE(runtime_file_translate("/savedata0/x", host, sizeof(host)), 0);
}

TEST_F(SaveData, FullGuestMountTableFreesTheSlot) {
    // Fill the guest mount table (the start-up mounts of this fixture are already in it).
    std::vector<std::string> fillers;
    for (int i = 0; runtime_file_mount(("/fill" + std::to_string(i)).c_str(), root.c_str()) == 0; ++i)
        fillers.push_back("/fill" + std::to_string(i));
    MountResult r;
    testing::internal::CaptureStdout();
    EXPECT_EQ(mount("SAVE0001", kModeCreate2, &r), kErrorMountFull);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(sceSaveDataUmount("/savedata0"), kErrorNotFound);
    runtime_file_unmount(fillers.back().c_str());
    ASSERT_EQ(mount("SAVE0001", kModeCreate2, &r), 0);
    EXPECT_STREQ(r.mount_point, "/savedata0");
    EXPECT_EQ(r.status, 0u);  // its folders were made by the refused mount
    for (const std::string& f : fillers) runtime_file_unmount(f.c_str());
}

TEST_F(SaveData, ParametersAndIcon) {
    MountResult r;
    ASSERT_EQ(mount("SAVE0001", kModeCreate2, &r), 0);
    const std::string long_text(300, 'T');
    EXPECT_EQ(sceSaveDataSetParam(r.mount_point, 1, long_text.c_str(), long_text.size() + 1), 0);
    EXPECT_EQ(sceSaveDataSetParam(r.mount_point, 2, "Subtitle and more", 8), 0);
    EXPECT_EQ(sceSaveDataSetParam(r.mount_point, 3, "Detail\0hidden", 14), 0);
    const uint32_t value = 0xCAFEF00D;
    EXPECT_EQ(sceSaveDataSetParam(r.mount_point, 4, &value, 4), 0);
    Param p = param_of("SAVE0001");
    EXPECT_EQ(std::string(p.title), std::string(127, 'T'));
    EXPECT_STREQ(p.subtitle, "Subtitle");
    EXPECT_STREQ(p.detail, "Detail");
    EXPECT_EQ(p.user_param, value);
    // The record's time is the file's own modification time.
    struct stat st {};
    ASSERT_EQ(stat((titles / "SAVE0001.sce_sys" / "param.bin").c_str(), &st), 0);
    EXPECT_EQ(p.mtime, static_cast<int64_t>(st.st_mtime));

    // The whole record at once.
    Param whole{};
    std::snprintf(whole.title, sizeof(whole.title), "Whole");
    whole.user_param = 7;
    EXPECT_EQ(sceSaveDataSetParam(r.mount_point, 0, &whole, sizeof(whole) - 1), kErrorParameter);
    EXPECT_EQ(sceSaveDataSetParam(r.mount_point, 0, &whole, sizeof(whole)), 0);
    p = param_of("SAVE0001");
    EXPECT_STREQ(p.title, "Whole");
    EXPECT_EQ(p.user_param, 7u);
    EXPECT_EQ(p.subtitle[0], 0);

    EXPECT_EQ(sceSaveDataSetParam(r.mount_point, 4, &value, 3), kErrorParameter);
    EXPECT_EQ(sceSaveDataSetParam(r.mount_point, 5, &value, 4), kErrorParameter);
    EXPECT_EQ(sceSaveDataSetParam(r.mount_point, 1, nullptr, 4), kErrorParameter);
    EXPECT_EQ(sceSaveDataSetParam("/savedata1", 1, "x", 1), kErrorNotMounted);

    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0') + "end";
    const Icon icon{png.data(), 4096, png.size(), {}};
    EXPECT_EQ(sceSaveDataSaveIcon(r.mount_point, &icon), 0);
    EXPECT_EQ(read_bytes(titles / "SAVE0001.sce_sys" / "icon0.png"), png);
    const Icon smaller{"abc", 3, 3, {}};
    EXPECT_EQ(sceSaveDataSaveIcon(r.mount_point, &smaller), 0);
    EXPECT_EQ(read_bytes(titles / "SAVE0001.sce_sys" / "icon0.png"), "abc");
    const Icon empty{nullptr, 0, 0, {}};
    EXPECT_EQ(sceSaveDataSaveIcon(r.mount_point, &empty), kErrorParameter);
    EXPECT_EQ(sceSaveDataSaveIcon(r.mount_point, nullptr), kErrorParameter);
    EXPECT_EQ(sceSaveDataSaveIcon("/savedata2", &icon), kErrorNotMounted);
    // No temporary file is left behind.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(titles / "SAVE0001.sce_sys")) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);

    char path[1024];
    ASSERT_EQ(runtime_savedata_icon(1, "SAVE0001", path, sizeof(path)), 0);
    EXPECT_EQ(fs::path(path), titles / "SAVE0001.sce_sys" / "icon0.png");
    EXPECT_EQ(runtime_savedata_icon(1, "../x", path, sizeof(path)), -1);
    EXPECT_EQ(runtime_savedata_icon(1, "SAVE0001", path, 8), -1);
}

TEST_F(SaveData, AMissingMetadataFolderIsMadeAgainAtMountAndStoppedWritesAreCleared) {
    // A save copied by hand without its metadata folder.
    fs::create_directories(titles / "COPIED");
    std::ofstream(titles / "COPIED" / "progress.txt") << "chapter 3";
    // A save whose writes were stopped: temporaries of param.bin and of the icon, and a file of
    // the player's that only looks alike.
    make("STOPPED", 5);
    const fs::path meta = titles / "STOPPED.sce_sys";
    for (const char* name : {".param.bin.a1B2c3", ".icon0.png.Zz9xX0", ".param.bin.0f1e2d3c4b5a.tmp", ".param.bin.backup1"})
        std::ofstream(meta / name) << "half";

    MountResult r;
    testing::internal::CaptureStdout();
    ASSERT_EQ(mount("COPIED", 0x2u, &r), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Runtime: save data metadata folder " +
                                                          (titles / "COPIED.sce_sys").string() +
                                                          " was missing; made again\n"),
              std::string::npos);
    EXPECT_TRUE(fs::is_directory(titles / "COPIED.sce_sys"));
    const char title[] = "Copied";
    EXPECT_EQ(sceSaveDataSetParam(r.mount_point, 1, title, sizeof(title)), 0);
    EXPECT_STREQ(param_of("COPIED").title, "Copied");
    EXPECT_EQ(read_bytes(titles / "COPIED" / "progress.txt"), "chapter 3");
    ASSERT_EQ(sceSaveDataUmount(r.mount_point), 0);

    ASSERT_EQ(mount("STOPPED", 0x2u, &r), 0);
    EXPECT_FALSE(fs::exists(meta / ".param.bin.a1B2c3"));
    EXPECT_FALSE(fs::exists(meta / ".icon0.png.Zz9xX0"));
    EXPECT_FALSE(fs::exists(meta / ".param.bin.0f1e2d3c4b5a.tmp"));
    EXPECT_TRUE(fs::exists(meta / ".param.bin.backup1"));
    EXPECT_EQ(param_of("STOPPED").user_param, 5u);

    // A creation stopped after the metadata folder: the save does not exist, and creating it
    // again works.
    fs::create_directories(titles / "HALF.sce_sys");
    EXPECT_EQ(mount("HALF", 0x2u, &r), kErrorNotFound);
    ASSERT_EQ(mount("HALF", kModeCreate, &r), 0);
    EXPECT_EQ(r.status, 1u);
}

TEST_F(SaveData, StrayEntriesInPlaceOfTheMetadataAreMovedAsideAtMount) {
    // What a hand-made or damaged user folder has where the save's metadata folder or one of its
    // files belongs; each is kept under a hidden name beside it, which the search does not list.
    const fs::path meta = titles / "SAVE0001.sce_sys";
    const struct {
        const char* name;
        fs::path stray;
        bool folder;  // the stray is a folder (holding a file), else a file
        fs::path moved;
        std::string line;
    } cases[] = {
        {"metadata folder is a file", meta, false, titles / ".SAVE0001.sce_sys.moved-aside",
         "Runtime: save data " + meta.string() + " was a file, not a folder; moved it to " +
             (titles / ".SAVE0001.sce_sys.moved-aside").string() + "\n"},
        {"param.bin is a folder", meta / "param.bin", true, meta / ".param.bin.moved-aside",
         "Runtime: save data " + (meta / "param.bin").string() + " was a folder, not a file; moved it to " +
             (meta / ".param.bin.moved-aside").string() + "\n"},
        {"icon0.png is a folder", meta / "icon0.png", true, meta / ".icon0.png.moved-aside",
         "Runtime: save data " + (meta / "icon0.png").string() + " was a folder, not a file; moved it to " +
             (meta / ".icon0.png.moved-aside").string() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make("SAVE0001", 3);
        fs::remove_all(c.stray);
        if (c.folder) {
            fs::create_directories(c.stray);
            std::ofstream(c.stray / "kept.txt") << "stray";
        } else {
            std::ofstream(c.stray) << "stray";
        }

        MountResult r;
        testing::internal::CaptureStdout();
        const int32_t mounted = mount("SAVE0001", 0x2u, &r);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(mounted, 0) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(read_bytes(c.folder ? c.moved / "kept.txt" : c.moved), "stray");
        // What the game does next lands.
        const char title[] = "After the repair";
        EXPECT_EQ(sceSaveDataSetParam(r.mount_point, 1, title, sizeof(title)), 0);
        EXPECT_STREQ(param_of("SAVE0001").title, "After the repair");
        const Icon icon{"png", 3, 3, {}};
        EXPECT_EQ(sceSaveDataSaveIcon(r.mount_point, &icon), 0);
        EXPECT_EQ(read_bytes(meta / "icon0.png"), "png");
        ASSERT_EQ(sceSaveDataUmount(r.mount_point), 0);

        // A second stray of the same name finds the first one's name taken and takes the next.
        if (!c.folder) {
            fs::remove_all(meta);
            std::ofstream(meta) << "again";
            testing::internal::CaptureStdout();
            const int32_t again = mount("SAVE0001", 0x2u, &r);
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(again, 0);
            EXPECT_EQ(read_bytes(c.moved), "stray");
            EXPECT_EQ(read_bytes(c.moved.string() + "-2"), "again");
            ASSERT_EQ(sceSaveDataUmount(r.mount_point), 0);
        }
        // The moved-aside entries are no saves.
        char names[4][kNameSize] = {};
        SearchCond cond{};
        cond.user = 1;
        SearchResult result{};
        result.names = names;
        result.capacity = 4;
        ASSERT_EQ(sceSaveDataDirNameSearch(&cond, &result), 0);
        EXPECT_EQ(result.hits, 1u);
        EXPECT_STREQ(names[0], "SAVE0001");
        fs::remove_all(titles);
    }
    // The same stray where a new save's metadata folder is to be made.
    fs::create_directories(titles);
    std::ofstream(titles / "NEW.sce_sys") << "stray";
    MountResult r;
    testing::internal::CaptureStdout();
    const int32_t created = mount("NEW", kModeCreate, &r);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(created, 0) << out;
    EXPECT_NE(out.find("Runtime: save data " + (titles / "NEW.sce_sys").string() +
                       " was a file, not a folder; moved it to " + (titles / ".NEW.sce_sys.moved-aside").string() +
                       "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(r.status, 1u);
    EXPECT_TRUE(fs::is_regular_file(titles / "NEW.sce_sys" / "param.bin"));
}

// Strays where a save's folder or its metadata folder belongs (a file), met by mounts with and
// without a create bit: each is moved aside with one line that says what it was, and an earlier
// save's metadata is never written over.
TEST_F(SaveData, StraysInPlaceOfASaveOrItsMetadataAreMovedAsideWithOneLine) {
    const fs::path folder = titles / "SAVE0001";
    const fs::path meta = titles / "SAVE0001.sce_sys";
    const fs::path outside = root / "outside";
    enum class Stray { File };
    const struct {
        const char* name;
        bool metadata;  // the stray stands where the metadata folder belongs, else the save folder
        Stray stray;
        const char* what;
    } cases[] = {
        {"save folder is a file", false, Stray::File, "a file, not a folder"},
        {"metadata folder is a file", true, Stray::File, "a file, not a folder"},
    };
    const uint32_t modes[] = {0x2u, kModeCreate, kModeCreate2};
    for (const auto& c : cases) {
        for (const uint32_t mode : modes) {
            SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(mode));
            // An earlier save whose metadata holds its title and value.
            make("SAVE0001", 42);
            MountResult r;
            ASSERT_EQ(mount("SAVE0001", 0x2u, &r), 0);
            const char title[] = "Kept";
            ASSERT_EQ(sceSaveDataSetParam(r.mount_point, 1, title, sizeof(title)), 0);
            ASSERT_EQ(sceSaveDataUmount(r.mount_point), 0);
            fs::remove_all(outside);
            fs::create_directories(outside);
            std::ofstream(outside / "mine.txt") << "not the game's";

            const fs::path at = c.metadata ? meta : folder;
            const fs::path moved = at.parent_path() / ("." + at.filename().string() + ".moved-aside");
            fs::remove_all(at);
            std::ofstream(at) << "stray";

            testing::internal::CaptureStdout();
            const int32_t mounted = mount("SAVE0001", mode, &r);
            const std::string out = testing::internal::GetCapturedStdout();
            // Without its folder the save does not exist: a mount without a create bit finds
            // none, one with a create bit makes it; with its folder it is the existing save.
            const bool creates = mode != 0x2u;
            int32_t expected = 0;
            if (!c.metadata && !creates) expected = kErrorNotFound;
            if (c.metadata && mode == kModeCreate) expected = kErrorExists;
            ASSERT_EQ(mounted, expected) << out;
            const std::string line =
                "Runtime: save data " + at.string() + " was " + c.what + "; moved it to " + moved.string() + "\n";
            size_t lines = 0;
            for (size_t pos = out.find("Runtime: save data"); pos != std::string::npos;
                 pos = out.find("Runtime: save data", pos + 1))
                ++lines;
            if (expected == kErrorExists) {
                // Refused before the metadata is looked at: the stray stays where it is.
                EXPECT_EQ(lines, 0u) << out;
                EXPECT_TRUE(fs::is_regular_file(at)) << at;
            } else {
                EXPECT_NE(out.find(line), std::string::npos) << out;
                EXPECT_EQ(lines, mounted == 0 ? 2u : 1u) << out;  // the stray, then the mount
                EXPECT_TRUE(fs::is_regular_file(moved)) << moved;
            }
            EXPECT_EQ(read_bytes(outside / "mine.txt"), "not the game's");
            EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator{}), 1);
            if (!c.metadata) {
                // The earlier save's metadata is kept as it was, also when the save is made anew.
                EXPECT_STREQ(param_of("SAVE0001").title, "Kept");
                EXPECT_EQ(param_of("SAVE0001").user_param, 42u);
            }
            if (mounted == 0) {
                EXPECT_TRUE(fs::is_directory(folder) && !fs::is_symlink(folder));
                EXPECT_TRUE(fs::is_directory(meta) && !fs::is_symlink(meta));
                const char after[] = "After";
                EXPECT_EQ(sceSaveDataSetParam(r.mount_point, 1, after, sizeof(after)), 0);
                EXPECT_STREQ(param_of("SAVE0001").title, "After");
                ASSERT_EQ(sceSaveDataUmount(r.mount_point), 0);
            }
            fs::remove_all(titles);
        }
    }
}

// The player's links where a save's folder, its metadata folder or the save memory's folder
// belongs: one to the folder moved elsewhere is followed and the save found there; one that
// leads nowhere (its drive unplugged) fails the mount or the set-up with one line and never
// becomes a new empty save; a link where the memory's file belongs is refused.
TEST_F(SaveData, ALinkInPlaceOfASaveIsFollowedToItsFolderAndRefusedWhenItLeadsNowhere) {
    const fs::path drive = root / "drive";
    const fs::path memory = titles.parent_path() / "TLID40517.memory";
    const struct {
        const char* name;
        fs::path at;
        bool gone; // the drive the link leads to is unplugged
    } cases[] = {
        {"save folder moved", titles / "SAVE0001", false},
        {"metadata folder moved", titles / "SAVE0001.sce_sys", false},
        {"save folder on an unplugged drive", titles / "SAVE0001", true},
        {"metadata folder on an unplugged drive", titles / "SAVE0001.sce_sys", true},
        {"memory folder moved", memory, false},
        {"memory folder on an unplugged drive", memory, true},
        {"memory file linked", memory / "memory.dat", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(titles);
        fs::remove_all(memory);
        fs::remove_all(drive);
        make("SAVE0001", 42);
        fs::create_directories(memory);
        std::ofstream(memory / "memory.dat") << std::string(32, 'm');
        const fs::path moved = drive / c.at.filename();
        fs::create_directories(drive);
        fs::rename(c.at, moved);
        fs::create_symlink(c.gone ? root / "unplugged" / c.at.filename() : moved, c.at);
        const bool save = c.at.parent_path() == titles;
        testing::internal::CaptureStdout();
        MountResult r{};
        const int32_t result = save ? mount("SAVE0001", kModeCreate2, &r) : sceSaveDataSetupSaveDataMemory(1, 32, nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(fs::is_symlink(c.at)) << out;
        EXPECT_EQ(out.find("moved it to"), std::string::npos) << out;
        EXPECT_EQ(out.find("(created)"), std::string::npos) << out;
        if (c.gone || c.at.filename() == "memory.dat") {
            EXPECT_EQ(result, kErrorInternal) << out;
            EXPECT_NE(out.find("Runtime: save data " + c.at.string() + " is a link to "), std::string::npos) << out;
            EXPECT_FALSE(fs::exists(root / "unplugged"));
        } else {
            EXPECT_EQ(result, 0) << out;
            if (save) {
                EXPECT_NE(out.find("(existing)"), std::string::npos) << out;
                EXPECT_EQ(param_of("SAVE0001").user_param, 42u);
                ASSERT_EQ(sceSaveDataUmount(r.mount_point), 0);
            }
        }
        // What the player moved is where it was put.
        EXPECT_TRUE(fs::exists(moved));
        if (!save) EXPECT_EQ(read_bytes(c.at == memory ? moved / "memory.dat" : moved), std::string(32, 'm'));
    }
}

TEST_F(SaveData, WritesThatCannotLandAreReported) {
    MountResult r;
    ASSERT_EQ(mount("SAVE0001", kModeCreate2, &r), 0);
    fs::remove_all(titles / "SAVE0001.sce_sys");
    testing::internal::CaptureStdout();
    EXPECT_EQ(sceSaveDataSetParam(r.mount_point, 1, "title", 6), kErrorInternal);
    const Icon icon{"abc", 3, 3, {}};
    EXPECT_EQ(sceSaveDataSaveIcon(r.mount_point, &icon), kErrorInternal);
    // Each says which file and why.
    const std::string meta = (titles / "SAVE0001.sce_sys").string();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: save data file " + meta + "/param.bin cannot be written (No such file or directory)\n"
              "Runtime: save data file " + meta + "/icon0.png cannot be written (No such file or directory)\n");
    Param p;
    EXPECT_EQ(runtime_savedata_param(1, "SAVE0001", &p), -1);
}

// A new save whose param.bin the disk refuses (a file-size limit below the size of a param.bin,
// above that of the lines the test reads back, stands in for a full disk) is
// not made: one line names the file and the reason, nothing of it stays, and the next mount,
// with room again, creates it rather than take a half-made one for an existing save. A write
// that keeps failing is named once.
TEST_F(SaveData, ANewSaveThatCannotBeMadeWholeIsNotMadeAndSaidInOneLine) {
    std::string out;
    MountResult r{};
    {
        const user_files_test::FileSizeLimit full(1024);
        testing::internal::CaptureStdout();
        EXPECT_EQ(mount("SAVE0001", kModeCreate2, &r), kErrorInternal);
        out = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(out, "Runtime: save data 'SAVE0001' cannot be created: " + (titles / "SAVE0001.sce_sys").string() +
                       "/param.bin cannot be written (File too large); nothing of it is kept\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(titles / "SAVE0001")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(titles / "SAVE0001.sce_sys")));
    testing::internal::CaptureStdout();
    ASSERT_EQ(mount("SAVE0001", kModeCreate2, &r), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: save data 'SAVE0001' mounted at /savedata0 (created)\n");
    EXPECT_EQ(r.status, 1u);
    {
        const user_files_test::FileSizeLimit full(1024);
        testing::internal::CaptureStdout();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(sceSaveDataSetParam(r.mount_point, 1, "title", 6), kErrorInternal);
        out = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(out, "Runtime: save data file " + (titles / "SAVE0001.sce_sys").string() +
                       "/param.bin cannot be written (File too large)\n");
}

TEST_F(SaveData, ParamOfMissingOrShortFile) {
    MountResult r;
    ASSERT_EQ(mount("SAVE0001", kModeCreate2, &r), 0);
    const fs::path bin = titles / "SAVE0001.sce_sys" / "param.bin";
    {
        std::ofstream f(bin, std::ios::binary | std::ios::trunc);
        f << "Short";
    }
    Param p;
    std::memset(&p, 0x55, sizeof(p));
    EXPECT_EQ(runtime_savedata_param(1, "SAVE0001", &p), -1);
    EXPECT_STREQ(p.title, "Short");
    EXPECT_EQ(p.user_param, 0u);
    EXPECT_GT(p.mtime, 0);
    EXPECT_EQ(runtime_savedata_param(1, "NOSAVE", &p), -1);
    EXPECT_EQ(p.mtime, 0);
    EXPECT_EQ(runtime_savedata_param(1, "a/b", &p), -1);
}

TEST_F(SaveData, SearchSortsCountsAndFilters) {
    const struct {
        const char* name;
        uint32_t value;
    } saves[] = {{"SAVE0002", 30}, {"SAVE", 10}, {"SAVE0001", 50}, {"XSAVE", 20}, {"SAVE1", 40}};
    for (const auto& s : saves) make(s.name, s.value);
    // Entries that are never saves, and strays that a mount would move aside or refuse: a file, a
    // link that leads nowhere, one that leads to a file out of the title's folder.
    fs::create_directories(titles / ".hidden");
    fs::create_directories(titles / std::string(32, 'L'));
    std::ofstream(titles / "SAVE0003") << "stray";
    fs::create_directory_symlink(root / "gone", titles / "SAVE0004");
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside" / "file") << "no save";
    fs::create_symlink(root / "outside" / "file", titles / "SAVE0005");

    char names[8][kNameSize];
    Param params[8];
    SearchInfo infos[8];
    auto run = [&](const char* pattern, uint32_t key, uint32_t order, uint32_t capacity) {
        Name p(pattern ? pattern : "");
        SearchCond cond{1, 0, nullptr, pattern ? p.text : nullptr, key, order, {}};
        SearchResult result{};
        result.names = names;
        result.params = params;
        result.infos = infos;
        result.capacity = capacity;
        std::memset(names, 0, sizeof(names));
        EXPECT_EQ(sceSaveDataDirNameSearch(&cond, &result), 0);
        std::vector<std::string> got;
        for (uint32_t i = 0; i < result.set_count; ++i) got.emplace_back(names[i]);
        return std::make_pair(result.hits, got);
    };
    using List = std::vector<std::string>;
    EXPECT_EQ(run(nullptr, 0, 0, 8), std::make_pair(5u, List{"SAVE", "SAVE0001", "SAVE0002", "SAVE1", "XSAVE"}));
    EXPECT_EQ(run("", 0, 1, 8), std::make_pair(5u, List{"XSAVE", "SAVE1", "SAVE0002", "SAVE0001", "SAVE"}));
    EXPECT_EQ(run("SAVE%", 0, 0, 8), std::make_pair(4u, List{"SAVE", "SAVE0001", "SAVE0002", "SAVE1"}));
    EXPECT_EQ(run("SAVE_", 0, 0, 8), std::make_pair(1u, List{"SAVE1"}));
    EXPECT_EQ(run(nullptr, 1, 0, 8), std::make_pair(5u, List{"SAVE", "XSAVE", "SAVE0002", "SAVE1", "SAVE0001"}));
    EXPECT_EQ(run(nullptr, 1, 1, 2), std::make_pair(5u, List{"SAVE0001", "SAVE1"}));
    EXPECT_EQ(params[0].user_param, 50u);
    EXPECT_EQ(params[1].user_param, 40u);
    EXPECT_EQ(infos[1].blocks, 0x8000u);
    EXPECT_EQ(infos[1].free_blocks, 0x4000u);

    // Arrays are optional; a missing root lists nothing.
    SearchCond cond{1, 0, "NOTITLE", nullptr, 0, 0, {}};
    SearchResult bare{};
    bare.capacity = 4;
    EXPECT_EQ(sceSaveDataDirNameSearch(&cond, &bare), 0);
    EXPECT_EQ(bare.hits, 0u);
    cond.title = nullptr;
    EXPECT_EQ(sceSaveDataDirNameSearch(&cond, &bare), 0);
    EXPECT_EQ(bare.hits, 5u);
    EXPECT_EQ(bare.set_count, 4u);
    cond.title = "../x";
    EXPECT_EQ(sceSaveDataDirNameSearch(&cond, &bare), kErrorParameter);
    EXPECT_EQ(sceSaveDataDirNameSearch(nullptr, &bare), kErrorParameter);
}

TEST_F(SaveData, DeleteRemovesBothFolders) {
    make("SAVE0001", 1);
    make("KEEP", 2);
    const fs::path outside = root / "etc";
    fs::create_directories(outside / "SAVE0001");
    Name bad_names[] = {Name(".."), Name("a/b"), Name("x.sce_sys"), Name("")};
    for (Name& n : bad_names) {
        Delete del{1, 0, nullptr, n.text, 0, {}, 0};
        EXPECT_EQ(sceSaveDataDelete(&del), kErrorParameter) << n.text;
    }
    Name name("SAVE0001");
    Delete escape{1, 0, "../../../etc", name.text, 0, {}, 0};
    EXPECT_EQ(sceSaveDataDelete(&escape), kErrorParameter);
    EXPECT_TRUE(fs::exists(outside / "SAVE0001"));

    Delete del{1, 0, nullptr, name.text, 0, {}, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(sceSaveDataDelete(&del), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: save data 'SAVE0001' deleted\n");
    EXPECT_FALSE(fs::exists(titles / "SAVE0001"));
    EXPECT_FALSE(fs::exists(titles / "SAVE0001.sce_sys"));
    EXPECT_TRUE(fs::exists(titles / "KEEP.sce_sys" / "param.bin"));
    EXPECT_EQ(sceSaveDataDelete(&del), kErrorNotFound);
    EXPECT_EQ(sceSaveDataDelete(nullptr), kErrorParameter);

    // A stray in a save's place is no save to delete: it and the metadata beside it stay.
    make("SAVE0002", 3);
    fs::remove_all(titles / "SAVE0002");
    fs::create_directory_symlink(root / "unplugged", titles / "SAVE0002");
    Name linked("SAVE0002");
    Delete stray{1, 0, nullptr, linked.text, 0, {}, 0};
    EXPECT_EQ(sceSaveDataDelete(&stray), kErrorNotFound);
    EXPECT_TRUE(fs::is_symlink(titles / "SAVE0002"));
    EXPECT_TRUE(fs::exists(titles / "SAVE0002.sce_sys" / "param.bin"));
    // The player's link to a save kept elsewhere is that save: deleted, the link and the metadata
    // go, and what the link led to is never removed through it.
    fs::remove(titles / "SAVE0002");
    fs::create_directories(root / "elsewhere");
    std::ofstream(root / "elsewhere" / "progress") << "kept";
    fs::create_directory_symlink(root / "elsewhere", titles / "SAVE0002");
    testing::internal::CaptureStdout();
    EXPECT_EQ(sceSaveDataDelete(&stray), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: save data 'SAVE0002' deleted\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(titles / "SAVE0002")));
    EXPECT_FALSE(fs::exists(titles / "SAVE0002.sce_sys"));
    EXPECT_EQ(read_bytes(root / "elsewhere" / "progress"), "kept");
}

TEST_F(SaveData, SaveMemoryBounds) {
    uint8_t buffer[64] = {};
    EXPECT_EQ(sceSaveDataGetSaveDataMemory(1, buffer, 4, 0), kErrorMemoryNotReady);
    EXPECT_EQ(sceSaveDataSetupSaveDataMemory(1, 0, nullptr), kErrorParameter);
    // Sizes beyond 32 bits are refused before any file is made (a 1 TiB one was made).
    EXPECT_EQ(sceSaveDataSetupSaveDataMemory(1, 1ull << 40, nullptr), kErrorParameter);
    EXPECT_EQ(sceSaveDataSetupSaveDataMemory(1, 0x100000000ull, nullptr), kErrorParameter);
    EXPECT_FALSE(fs::exists(user / "savedata" / "1" / "TLID40517.memory" / "memory.dat"));
    Param param{};
    std::snprintf(param.title, sizeof(param.title), "Memory");
    testing::internal::CaptureStdout();
    ASSERT_EQ(sceSaveDataSetupSaveDataMemory(1, 32, &param), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: save data memory ready (32 bytes)\n");
    const fs::path folder = user / "savedata" / "1" / "TLID40517.memory";
    EXPECT_EQ(fs::file_size(folder / "memory.dat"), 32u);
    EXPECT_EQ(read_bytes(folder / "param.bin").substr(0, 7), std::string("Memory\0", 7));

    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(sceSaveDataSetSaveDataMemory(1, data, 8, 24), 0);  // ends exactly at the size
    EXPECT_EQ(sceSaveDataSetSaveDataMemory(1, data, 8, 25), kErrorParameter);
    EXPECT_EQ(sceSaveDataSetSaveDataMemory(1, data, 8, 33), kErrorParameter);
    EXPECT_EQ(sceSaveDataSetSaveDataMemory(1, data, UINT64_MAX - 4, 8), kErrorParameter);
    EXPECT_EQ(sceSaveDataSetSaveDataMemory(1, data, 8, INT64_MAX), kErrorParameter);
    EXPECT_EQ(sceSaveDataSetSaveDataMemory(1, data, 8, -1), kErrorParameter);
    EXPECT_EQ(sceSaveDataSetSaveDataMemory(1, nullptr, 8, 0), kErrorParameter);
    ASSERT_EQ(sceSaveDataGetSaveDataMemory(1, buffer, 32, 0), 0);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(buffer[i], 0);
    EXPECT_EQ(std::memcmp(buffer + 24, data, 8), 0);

    // A longer file keeps its length and its bytes; a smaller size bounds the access.
    ASSERT_EQ(sceSaveDataSetupSaveDataMemory(1, 16, nullptr), 0);
    EXPECT_EQ(fs::file_size(folder / "memory.dat"), 32u);
    EXPECT_EQ(sceSaveDataGetSaveDataMemory(1, buffer, 8, 24), kErrorParameter);
    testing::internal::CaptureStdout();
    runtime_savedata_report();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: save data mounts=0, memory writes=1\n");
}

// Strays where the save memory's folder or file belongs: each is moved aside with one line that
// says what it was, and the memory is made in its place.
TEST_F(SaveData, StraysInPlaceOfTheSaveMemoryAreMovedAsideWithOneLine) {
    const fs::path folder = titles.parent_path() / "TLID40517.memory";
    const fs::path file = folder / "memory.dat";
    const fs::path outside = root / "outside";
    enum class Stray { File, Folder };
    const struct {
        const char* name;
        bool at_folder;  // the stray stands where the memory's folder belongs, else its file
        Stray stray;
        const char* what;
    } cases[] = {
        {"memory file is a folder", false, Stray::Folder, "a folder, not a file"},
        {"memory folder is a file", true, Stray::File, "a file, not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::remove_all(outside);
        fs::create_directories(outside);
        std::ofstream(outside / "memory.dat") << "not the game's";
        fs::create_directories(folder.parent_path());
        if (!c.at_folder) fs::create_directories(folder);
        const fs::path at = c.at_folder ? folder : file;
        switch (c.stray) {
            case Stray::File: std::ofstream(at) << "stray"; break;
            case Stray::Folder: fs::create_directories(at); break;
        }
        testing::internal::CaptureStdout();
        ASSERT_EQ(sceSaveDataSetupSaveDataMemory(1, 32, nullptr), 0);
        const uint8_t data[4] = {1, 2, 3, 4};
        EXPECT_EQ(sceSaveDataSetSaveDataMemory(1, data, 4, 0), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string line = "Runtime: save data " + at.string() + " was " + c.what + "; moved it to ";
        EXPECT_EQ(out.rfind(line, 0), 0u) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;  // the stray, then the memory
        EXPECT_EQ(read_bytes(outside / "memory.dat"), "not the game's");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator{}), 1);
        EXPECT_TRUE(fs::is_regular_file(file) && !fs::is_symlink(file) && !fs::is_symlink(folder));
        EXPECT_EQ(fs::file_size(file), 32u);
        fs::remove_all(at.parent_path() / ("." + at.filename().string() + ".moved-aside"));
    }
}

TEST_F(SaveData, ConfiguredTitleMustBeAFolderName) {
    testing::internal::CaptureStdout();
    reset_for_tests();
    runtime_savedata_configure("../../etc");
    runtime_savedata_configure("");
    runtime_savedata_configure(nullptr);
    const std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines,
              "Runtime: save data title '../../etc' is not a usable folder name (1 to 15 letters, digits, '_' or "
              "'-'); keeping UNKNOWN\n");
    ASSERT_EQ(sceSaveDataInitialize3(nullptr), 0);
    MountResult r;
    ASSERT_EQ(mount("SAVE0001", kModeCreate2, &r), 0);
    EXPECT_TRUE(fs::is_directory(user / "savedata" / "1" / "UNKNOWN" / "SAVE0001"));
    // A long title is cut to 15 characters.
    runtime_savedata_configure("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    ASSERT_EQ(mount("SAVE0002", kModeCreate2, &r), 0);
    EXPECT_TRUE(fs::is_directory(user / "savedata" / "1" / "ABCDEFGHIJKLMNO" / "SAVE0002"));
}

TEST(SaveDataTable, EveryHandlerResolvesByName) {
    size_t rows = 0;
    for (const auto& row : runtime::import_names::rows) {
        if (row.library != "libSceSaveData") continue;
        ++rows;
        EXPECT_NE(runtime_savedata_resolve(std::string(row.import_name).c_str()), nullptr) << row.symbol;
        // The same NID of another library is not this table's.
        EXPECT_EQ(runtime_savedata_resolve((std::string(row.nid) + "#libSceSaveDataDialog").c_str()), nullptr);
    }
    EXPECT_EQ(rows, 14u);
    EXPECT_EQ(runtime_savedata_resolve("unknown#libSceSaveData"), nullptr);
}

}  // namespace
} // namespace savedata_test
