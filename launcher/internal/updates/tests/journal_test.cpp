// The update journal's rules, its file format and verified copies, without an installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "internal/updates/digest.h"
#include "internal/updates/transaction.h"
#include "test_files.h"

namespace launcher::updates::testing {
namespace journal_test {
namespace {

// Checks which recovery journals are accepted, how their changes are ordered, how they are stored
// as JSON, and how a file is copied against a known digest. Validation edits a fresh copy of one
// valid journal per case and compares the whole error text, so rewording a message or swapping two
// checks can fail here. An empty digest stands for a file that is not there: an empty old digest
// is an added file, an empty new one a removed file. The copy test uses two real folders opened as
// roots and looks at the disk afterwards as well as at the returned error.
const std::string kA = digestBytes("a");
const std::string kB = digestBytes("b");
// The folder's name is "txn-" and exactly 32 hex digits. The table refuses 31 of them but takes
// upper-case ones, although randomName writes lower case.
const std::string kDir = ".vardenne-update/txn-" + std::string(32, '0');

journal validJournal()
{
    journal j;
    j.Version = 2;
    j.Directory = kDir;
    j.Phase = "prepared";
    // One replaced file, one added file, and the manifest last. The table edits this list by
    // position: Files[1] is the added DLL with its empty old digest, and back() is the manifest,
    // so a change of order or length here changes what those cases test.
    j.Files = {{"Vardenne.exe", kA, kB}, {"bin/new.dll", "", kA}, {"package-manifest.json", kA, kB}};
    return j;
}

TEST(Journal, ValidationTable)
{
    struct Case {
        const char* what;
        std::function<void(journal&)> edit;
        std::string error;  // empty: valid
    };
    const std::string invalid = "invalid recovery journal";
    const std::string list = "invalid recovery file list";
    const std::string missing = "recovery manifest identity is missing";
    // Entries inserted by the list cases are well formed by themselves, so only their place or
    // name is at fault. By bytes bin/NEW.dll sorts before bin/new.dll ('N' is 0x4E, 'n' is 0x6E),
    // so it stands in order and is refused because the two names differ only in case. bin/gone.dll
    // has no new digest, which makes it a removal standing ahead of a write.
    const std::vector<Case> cases = {
        {"valid", [](journal&) {}, ""},
        {"upper-case digits", [](journal& j) { j.Directory = ".vardenne-update/txn-" + std::string(32, 'A'); }, ""},
        {"version 1", [](journal& j) { j.Version = 1; }, invalid},
        {"no txn- folder", [](journal& j) { j.Directory = ".vardenne-update/" + std::string(32, '0'); }, invalid},
        {"short folder", [](journal& j) { j.Directory.pop_back(); }, invalid},
        {"folder elsewhere", [](journal& j) { j.Directory = "bin/txn-" + std::string(32, '0'); }, invalid},
        {"folder with ..", [](journal& j) { j.Directory = ".vardenne-update/../txn-" + std::string(32, '0'); },
         invalid},
        {"no changes", [](journal& j) { j.Files.clear(); }, invalid},
        {"10,001 changes",
         [](journal& j) {
             j.Files.clear();
             // Counting from 100000 gives every name six digits, f100000 to f109999, so the order
             // of the text is the order of the numbers and the list stays sorted.
             for (int i = 0; i < 10000; ++i) {
                 j.Files.push_back({"bin/f" + std::to_string(100000 + i), "", kA});
             }
             // The manifest is change 10,001 and stands last, as it must. That leaves the number
             // of changes as the only fault.
             j.Files.push_back({"package-manifest.json", kA, kB});
         },
         invalid},
        {"unknown phase", [](journal& j) { j.Phase = "done"; }, "unknown recovery phase"},
        {"no phase", [](journal& j) { j.Phase.clear(); }, "unknown recovery phase"},
        {"unowned path", [](journal& j) { j.Files[1].Path = "music/x.ogg"; },
         "path is not package-owned: \"music/x.ogg\""},
        {"path with ..", [](journal& j) { j.Files[1].Path = "bin/../../x"; }, "unsafe package component \"..\""},
        {"equal digests", [](journal& j) { j.Files[1].Old = kA; }, list},
        {"short digest", [](journal& j) { j.Files[1].New.pop_back(); }, list},
        {"digest of other bytes", [](journal& j) { j.Files[1].New = std::string(64, 'g'); }, list},
        {"the same path twice", [](journal& j) { j.Files.insert(j.Files.begin() + 2, {"bin/new.dll", kB, kA}); },
         list},
        {"paths equal in upper case",
         [](journal& j) { j.Files.insert(j.Files.begin() + 1, {"bin/NEW.dll", kB, kA}); }, list},
        {"out of order", [](journal& j) { std::swap(j.Files[0], j.Files[1]); }, list},
        {"removed before written",
         [](journal& j) { j.Files.insert(j.Files.begin() + 1, {"bin/gone.dll", kA, ""}); }, list},
        {"no manifest", [](journal& j) { j.Files.pop_back(); }, missing},
        {"manifest added", [](journal& j) { j.Files.back().Old.clear(); }, missing},
        {"bad session first",
         [](journal& j) {
             // Two faults at once: version 1 alone would give "invalid recovery journal". The
             // session's message is expected instead, so the session has to be checked before the
             // version.
             j.Version = 1;
             j.Session = sessionLocation{"", true};
         },
         "invalid recovery player-state path"},
    };
    for (const Case& c : cases) {
        journal j = validJournal();
        c.edit(j);
        // An Error that holds nothing has the message "<nil>", so valid and refused cases go
        // through the same comparison.
        EXPECT_EQ(validateJournal(j).message(), c.error.empty() ? "<nil>" : c.error) << c.what;
    }
}

// Sorts a mixed list with beforeChange. Writes come first, led by Vardenne.exe and Play
// Vardenne.exe, then removals, then the manifest, although it is itself a write.
TEST(Journal, ChangeOrder)
{
    std::vector<change> changes = {
        {"package-manifest.json", kA, kB}, {"bin/b.dll", kA, ""},      {"bin/a.dll", "", kA},
        {"LICENSE", kA, kB},               {"Play Vardenne.exe", kA, kB}, {"Vardenne.exe", kA, kB},
        {"_internal/x", kA, ""},           {"QUICKSTART.txt", kA, ""},
    };
    std::sort(changes.begin(), changes.end(), beforeChange);
    std::vector<std::string> paths;
    for (const change& c : changes) {
        paths.push_back(c.Path);
    }
    // Within a group the order is by bytes: LICENSE before bin/a.dll among the writes, and 'Q'
    // (0x51), '_' (0x5F), 'b' (0x62) among the removals. The two programs are the exception, since
    // 'P' would sort before 'V'.
    EXPECT_EQ(paths, (std::vector<std::string>{"Vardenne.exe", "Play Vardenne.exe", "LICENSE", "bin/a.dll",
                                               "QUICKSTART.txt", "_internal/x", "bin/b.dll",
                                               "package-manifest.json"}));
    EXPECT_EQ(phaseRank("prepared"), 0);
    EXPECT_EQ(phaseRank("rolled_back"), 4);
    // Phase names are compared with their case, and an unknown one ranks -1, below "prepared" at
    // 0.
    EXPECT_EQ(phaseRank("Prepared"), -1);
}

TEST(Journal, SessionLocations)
{
    const std::string path = "invalid recovery player-state path";
    const std::string escape = "portable player state escapes its installation";
    const std::string incomplete = "external player state must use a complete path";
    struct Case {
        std::string path;
        bool portable;
        std::string error;
    };
    // The same text can be right for one kind and wrong for the other: "." is a portable path but
    // not a complete external one. Portable paths must already be clean, so "user/../vardenne" is
    // refused even though it never leaves the installation, while "..x/state" passes because ".."
    // counts only as a whole component. Empty text, control characters, broken UTF-8 and excess
    // length give the general message for either kind. The limit is 4,096 bytes: a slash and 4,095
    // letters pass, one letter more fails.
    for (const Case& c : std::vector<Case>{
             {"user/vardenne", true, ""},
             {".", true, ""},
             {"..x/state", true, ""},
             {"../state", true, escape},
             {"..", true, escape},
             {"user\\vardenne", true, escape},
             {"C:/Saves", true, escape},
             {"/home/player", true, escape},
             {"user/./vardenne", true, escape},
             {"user//vardenne", true, escape},
             {"user/vardenne/", true, escape},
             {"user/../vardenne", true, escape},
             {"./user", true, escape},
             {"/home/player/.local/share/Vardenne", false, ""},
             {"/", false, ""},
             {"home/player", false, incomplete},
             {"/home/../player", false, incomplete},
             {"/home/player/", false, incomplete},
             {"//home/player", false, incomplete},
             {"/home/./player", false, incomplete},
             {".", false, incomplete},
             {"", true, path},
             {"", false, path},
             {"user/var\ndenne", true, path},
             {"/home/pl\rayer", false, path},
             {std::string("user/a\0b", 8), true, path},
             {"user/\xff", true, path},
             {"/" + std::string(4095, 'a'), false, ""},
             {"/" + std::string(4096, 'a'), false, path},
         }) {
        EXPECT_EQ(validateSessionLocation(sessionLocation{c.path, c.portable}).message(),
                  c.error.empty() ? "<nil>" : c.error)
            << quote(c.path) << (c.portable ? " portable" : " external");
    }
    // The session is optional, and a journal without one is valid.
    EXPECT_FALSE(validateSessionLocation(std::nullopt));
}

TEST(Journal, FileFormat)
{
    journal j = validJournal();
    // The quotes in the path show that text is escaped on writing and restored on reading.
    j.Session = sessionLocation{"/home/player/\"saves\"", false};
    j.Launch = launchMode{true};
    const std::string text = encodeJournal(j);
    // Compared byte for byte, so the order of members and the lack of spaces belong to the format.
    // An absent old digest is written as an empty string, not left out.
    EXPECT_EQ(text, R"({"version":2,"directory":")" + kDir + R"(","phase":"prepared","files":[)" +
                        R"({"path":"Vardenne.exe","old_sha256":")" + kA + R"(","new_sha256":")" + kB + R"("},)" +
                        R"({"path":"bin/new.dll","old_sha256":"","new_sha256":")" + kA + R"("},)" +
                        R"({"path":"package-manifest.json","old_sha256":")" + kA + R"(","new_sha256":")" + kB +
                        R"("}],"session":{"path":"/home/player/\"saves\"","portable":false},)" +
                        R"("launch":{"direct_play":true}})");
    Result<journal> back = decodeJournal(text);
    ASSERT_FALSE(back.err) << back.err.message();
    EXPECT_EQ(back.value, j);

    // Records left out while unset, and read back as unset.
    const journal plain = validJournal();
    EXPECT_EQ(encodeJournal(plain).find("session"), std::string::npos);
    EXPECT_EQ(decodeJournal(encodeJournal(plain)).value, plain);

    // The updater's own file: no byte-order mark, and members of the wrong type fail.
    EXPECT_TRUE(decodeJournal("\xEF\xBB\xBF" + text).err);
    // Values are not converted: the text "2" is no version and the number 1 is no true.
    for (const char* bad : {R"({"version":"2"})", R"({"files":{}})", R"({"session":"/home"})",
                            R"({"launch":{"direct_play":1}})", R"([])", R"({"files":[{"path":3}]})"}) {
        EXPECT_TRUE(decodeJournal(bad).err) << bad;
    }
    // regex_match needs the whole name to fit, so it is exactly the 32 digits that a journal's
    // folder expects after "txn-".
    EXPECT_TRUE(std::regex_match(randomName().value, std::regex("[0-9a-f]{32}")));
    EXPECT_NE(randomName().value, randomName().value);
}

TEST(CopyVerified, CopiesOnlyWhatIsExpected)
{
    TempDir dir;
    fs::create_directories(dir.path() / "src/bin");
    writeFile(dir.path() / "src/bin/tool.exe", "tool");
    fs::permissions(dir.path() / "src/bin/tool.exe", fs::perms(0750));
    writeFile(dir.path() / "src/data.txt", "data");
    fs::permissions(dir.path() / "src/data.txt", fs::perms(0644));
    fs::create_directory(dir.path() / "dst");
    Result<std::unique_ptr<Root>> src = Root::open(dir.path() / "src");
    Result<std::unique_ptr<Root>> dst = Root::open(dir.path() / "dst");
    ASSERT_FALSE(src.err || dst.err);

    const auto modeOf = [](const fs::path& p) {
        // Starting from zeros, a path that lstat cannot read gives mode 0, which fails the
        // comparisons below.
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    std::vector<std::string> created;
    // The destination's parent folders do not exist yet. The copy makes them with mode 0700 and
    // reports them in `created`, parent before child; the argument may be left out, as the later
    // calls do.
    ASSERT_FALSE(copyVerified(Context(), *src.value, "bin/tool.exe", *dst.value, "a/b/tool.exe",
                              digestBytes("tool"), &created));
    EXPECT_EQ(created, (std::vector<std::string>{"a", "a/b"}));
    EXPECT_EQ(readFile(dir.path() / "dst/a/b/tool.exe"), "tool");
    EXPECT_EQ(modeOf(dir.path() / "dst/a/b/tool.exe"), 0700u) << "an execute bit keeps a program runnable";
    EXPECT_EQ(modeOf(dir.path() / "dst/a/b"), 0700u);
    ASSERT_FALSE(copyVerified(Context(), *src.value, "data.txt", *dst.value, "data.txt", digestBytes("data")));
    // The source's mode is not carried over: 0644 becomes 0600 and 0750 became 0700, so group and
    // others lose their access and only the execute bit makes a difference.
    EXPECT_EQ(modeOf(dir.path() / "dst/data.txt"), 0600u);

    // Another digest, an existing destination, a cancelled copy: no file is left.
    EXPECT_EQ(copyVerified(Context(), *src.value, "data.txt", *dst.value, "other.txt", digestBytes("else")).message(),
              "package changed while copying: data.txt");
    EXPECT_FALSE(fs::exists(dir.path() / "dst/other.txt"));
    EXPECT_EQ(as<SystemError>(
                  copyVerified(Context(), *src.value, "data.txt", *dst.value, "data.txt", digestBytes("data")))
                  ->code(),
              EEXIST);
    EXPECT_EQ(readFile(dir.path() / "dst/data.txt"), "data");
    // Cancelled before the copy starts; source, digest and destination name are all good, so the
    // context is the only reason to stop.
    CancelContext cancelled = withCancel(Context());
    cancelled.cancel();
    EXPECT_EQ(copyVerified(cancelled.ctx, *src.value, "data.txt", *dst.value, "c.txt", digestBytes("data")),
              ErrCanceled);
    EXPECT_FALSE(fs::exists(dir.path() / "dst/c.txt"));

    // No link is followed on either side.
    fs::create_symlink(dir.path() / "src/data.txt", dir.path() / "src/link.txt");
    // The link leads to a file inside the same root whose digest matches, so it is refused for
    // being a link and nothing else.
    EXPECT_EQ(copyVerified(Context(), *src.value, "link.txt", *dst.value, "l.txt", digestBytes("data")).message(),
              "linked or special update path: link.txt");
    fs::create_directory_symlink(dir.path() / "src", dir.path() / "dst/into-src");
    EXPECT_EQ(copyVerified(Context(), *src.value, "data.txt", *dst.value, "into-src/x.txt", digestBytes("data"))
                  .message(),
              "linked or special update path: into-src/x.txt");
    // Had the link in the destination been followed, the new file would have landed here, in the
    // source folder.
    EXPECT_FALSE(fs::exists(dir.path() / "src/x.txt"));
}

}  // namespace
} // namespace journal_test
}  // namespace launcher::updates::testing
