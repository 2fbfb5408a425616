// Package paths, the manifest and the runtime receipt on bytes, and the bounded readers of
// package files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "internal/updates/digest.h"
#include "internal/updates/guard.h"
#include "internal/updates/package.h"
#include "test_files.h"

namespace launcher::updates::testing {
namespace package_test {
namespace {

// Checks what the updater accepts from a package: path names, the manifest and runtime receipt as
// bytes, and files read through a rooted folder. Paths go straight to packagePath and the exact
// error is compared. Manifests are built as JSON from the same revision and runtime digest as the
// expected identity, so an unedited one decodes and each edit in the refusal table brings its own
// error. The file test puts small, oversized and special entries on disk and compares readSmall,
// which returns contents, with fileHash, which returns a digest; they differ on an absent file.
TEST(PackagePaths, AreSafePackageOwnedWindowsNames)
{
    struct Case {
        // A std::string with an explicit length, since one case has a zero byte in the middle that
        // a C string would end at.
        std::string path;
        const char* error;  // nullptr: accepted
    };
    // The message shows which check answers first: aux/x is not package-owned either, yet is
    // reported as a reserved name. Device names are matched without regard to case and up to the
    // first dot, so Nul.tar.gz is refused, as are COM and LPT with a superscript digit (the bytes
    // C2 B9 and C2 B3). COM0, COM10 and CONSOLE are ordinary names. Ownership does depend on case:
    // bin/x is owned, BIN/x is not.
    for (const Case& c : std::vector<Case>{
             {"Vardenne.exe", nullptr},
             {"Play Vardenne.exe", nullptr},
             {"package-manifest.json", nullptr},
             {"bin", nullptr},
             {"bin/vardenne-runtime.exe", nullptr},
             {"_internal/x", nullptr},
             {"notices/licences/zlib.txt", nullptr},
             {"bin/COM0", nullptr},
             {"bin/CONSOLE", nullptr},
             {"bin/COM10", nullptr},
             {"bin/.hidden", nullptr},
             {"bin/caf\xC3\xA9.txt", nullptr},
             {"", "unsafe package path \"\""},
             {"bin\\x.dll", "unsafe package path \"bin\\\\x.dll\""},
             {"C:/bin/x", "unsafe package path \"C:/bin/x\""},
             {"bin/a<b", "unsafe package path \"bin/a<b\""},
             {"bin/a?", "unsafe package path \"bin/a?\""},
             {"bin/\xFF.dll", "unsafe package path \"bin/\\xff.dll\""},
             {"/bin/x", "unsafe package component \"\""},
             {"bin//x", "unsafe package component \"\""},
             {"bin/", "unsafe package component \"\""},
             {"bin/./x", "unsafe package component \".\""},
             {"bin/../LICENSE", "unsafe package component \"..\""},
             {"..", "unsafe package component \"..\""},
             {"bin/notes.txt.", "unsafe package component \"notes.txt.\""},
             {"bin/notes ", "unsafe package component \"notes \""},
             {"bin/a\tb", "control character in package path"},
             {std::string("bin/a\0b", 7), "control character in package path"},
             {"bin/a\x7F", "control character in package path"},
             {"bin/con.txt", "reserved Windows filename \"con.txt\""},
             {"bin/LPT1", "reserved Windows filename \"LPT1\""},
             {"bin/COM\xC2\xB9.log", "reserved Windows filename \"COM\xC2\xB9.log\""},
             {"bin/lpt\xC2\xB3", "reserved Windows filename \"lpt\xC2\xB3\""},
             {"bin/Nul.tar.gz", "reserved Windows filename \"Nul.tar.gz\""},
             {"bin/conout$", "reserved Windows filename \"conout$\""},
             {"aux/x", "reserved Windows filename \"aux\""},
             {"music/theme.ogg", "path is not package-owned: \"music/theme.ogg\""},
             {"LICENSE/x", "path is not package-owned: \"LICENSE/x\""},
             {"BIN/x", "path is not package-owned: \"BIN/x\""},
             {"vardenne.exe", "path is not package-owned: \"vardenne.exe\""},
         }) {
        const Error err = packagePath(c.path);
        EXPECT_EQ(err.message(), c.error ? c.error : "<nil>") << quote(c.path);
    }
}

// This and kRuntime go into both identity() and manifestJSON(). They must stay shared, or the
// unedited manifest would no longer match its release.
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
const std::string kRuntime = digestBytes("runtime");

// Sets only the two values the manifest is compared with; the archive's size and digest stay
// unset, and decodeManifest accepts that.
Identity identity()
{
    Identity id;
    id.SourceRevision = kRevision;
    id.RuntimeSHA256 = kRuntime;
    return id;
}

// Builds a manifest that decodes, with entries bin/f0, bin/f1 and so on, each with the digest of
// its number as text. The "unknown" member is there to show that members the decoder does not know
// are ignored.
json manifestJSON(size_t files = 1)
{
    // Begins as an empty array because a default json value is null, which is what a count of zero
    // would otherwise leave.
    json list = json::array();
    for (size_t i = 0; i < files; ++i) {
        list.push_back({{"path", "bin/f" + std::to_string(i)}, {"sha256", digestBytes(std::to_string(i))}});
    }
    return {{"product", "Vardenne"},
            {"launcher", "Quill / Lantern v2.4.1"},
            {"update_abi", "vardenne-update-2"},
            {"source_revision", kRevision},
            {"source_dirty", false},
            {"runtime_sha256", kRuntime},
            {"runtime_build", {{"game_profile", "vardenne"}, {"runtime_abi", "vardenne-native-1"}, {"runtime_sha256", kRuntime}}},
            {"built_utc", "2024-05-01T12:00:00Z"},
            {"files", list},
            {"unknown", {1, 2, 3}}};
}

TEST(PackageManifest, DecodesACleanBuildOfTheRelease)
{
    Result<Manifest> m = decodeManifest(manifestJSON(2).dump(), identity());
    ASSERT_FALSE(m.err) << m.err.message();
    EXPECT_EQ(m.value.Product, "Vardenne");
    EXPECT_EQ(m.value.UpdateABI, "vardenne-update-2");
    EXPECT_EQ(m.value.SourceRevision, kRevision);
    EXPECT_FALSE(m.value.SourceDirty);
    EXPECT_EQ(m.value.RuntimeBuild, (RuntimeIdentity{"vardenne", "vardenne-native-1", kRuntime}));
    ASSERT_EQ(m.value.Files.size(), 2u);
    // Entries keep the order they have in the manifest.
    EXPECT_EQ(m.value.Files[1].Path, "bin/f1");
    EXPECT_EQ(m.value.SHA256, "") << "set by whoever read the bytes";

    EXPECT_FALSE(decodeManifest("\xEF\xBB\xBF" + manifestJSON().dump(), identity()).err) << "byte-order mark";
    // The longest list accepted; the refusal table has the same list with one entry more, 10,000.
    EXPECT_FALSE(decodeManifest(manifestJSON(9999).dump(), identity()).err);
}

TEST(PackageManifest, RefusesOtherBuildsAndBadLists)
{
    // Three groups of refusal: not a clean build of this product, a build of another release, and
    // a list of files that is empty or too long.
    const std::string clean = "package is not a clean dedicated Vardenne Quill build";
    const std::string mismatch = "package source or runtime does not match the release";
    const std::string length = "invalid package manifest length";
    struct Case {
        const char* what;
        std::function<void(json&)> edit;
        std::string error;
    };
    // A missing or null source_dirty is refused like true, so a build counts as clean only when it
    // says so. Text in its place fails earlier, as a decoding error. The runtime digest stands in
    // two places, and changing either one alone is enough for a mismatch.
    for (const Case& c : std::vector<Case>{
             {"product", [](json& m) { m["product"] = "Vardenne Legacy"; }, clean},
             {"launcher", [](json& m) { m["launcher"] = "Quill / Lantern v1.9"; }, clean},
             {"dirty", [](json& m) { m["source_dirty"] = true; }, clean},
             {"dirty missing", [](json& m) { m.erase("source_dirty"); }, clean},
             {"dirty null", [](json& m) { m["source_dirty"] = nullptr; }, clean},
             {"revision", [](json& m) { m["source_revision"] = std::string(40, 'f'); }, mismatch},
             {"runtime", [](json& m) { m["runtime_sha256"] = digestBytes("other"); }, mismatch},
             {"build digest", [](json& m) { m["runtime_build"]["runtime_sha256"] = digestBytes("other"); }, mismatch},
             {"profile", [](json& m) { m["runtime_build"]["game_profile"] = "other"; }, mismatch},
             {"abi", [](json& m) { m["runtime_build"]["runtime_abi"] = "vardenne-native-2"; }, mismatch},
             {"no build", [](json& m) { m.erase("runtime_build"); }, mismatch},
             {"no files", [](json& m) { m.erase("files"); }, length},
             {"empty files", [](json& m) { m["files"] = json::array(); }, length},
             {"10,000 files", [](json& m) { m["files"] = manifestJSON(10000)["files"]; }, length},
             {"dirty as text", [](json& m) { m["source_dirty"] = "false"; },
              "json: cannot decode string into \"source_dirty\" of type bool"},
             {"files as object", [](json& m) { m["files"] = json::object(); },
              "json: cannot decode object into \"files\" of type []file"},
             {"not an object", [](json& m) { m = json::array(); },
              "json: cannot decode array into the package manifest of type object"},
         }) {
        json m = manifestJSON();
        c.edit(m);
        EXPECT_EQ(decodeManifest(m.dump(), identity()).err.message(), c.error) << c.what;
    }
    // Only the first six characters are compared, as the rest describes a syntax error and is not
    // fixed here.
    EXPECT_EQ(decodeManifest("{", identity()).err.message().substr(0, 6), "json: ");
}

TEST(PackageManifest, RuntimeReceiptDecodes)
{
    // The two-letter digest is accepted: decoding takes the text as it stands and does not check
    // its length. A byte-order mark is skipped, as in the manifest and unlike in the journal.
    Result<RuntimeIdentity> r = decodeRuntimeIdentity(
        "\xEF\xBB\xBF{\"game_profile\":\"vardenne\",\"runtime_abi\":\"vardenne-native-1\",\"runtime_sha256\":\"ab\"}");
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value, (RuntimeIdentity{"vardenne", "vardenne-native-1", "ab"}));
    EXPECT_TRUE(decodeRuntimeIdentity("[1]").err);
    // Empty input is an error, not a receipt with empty members.
    EXPECT_TRUE(decodeRuntimeIdentity("").err);
}

TEST(PackageFiles, AreHashedAndReadWithinTheirLimits)
{
    TempDir dir;
    fs::create_directories(dir.path() / "bin");
    writeFile(dir.path() / "bin" / "small.json", "{}");
    // Exactly 4 MiB, 4,194,304 bytes, is still read; the next file is one byte longer and is
    // refused.
    writeFile(dir.path() / "bin" / "at-limit.json", std::string(4 * 1024 * 1024, ' '));
    writeFile(dir.path() / "bin" / "over-limit.json", std::string(4 * 1024 * 1024 + 1, ' '));
    ASSERT_EQ(::mkfifo((dir.path() / "bin" / "pipe").c_str(), 0600), 0);
    // Sparse: 1 GiB + 1 bytes by its size, nothing on disk.
    writeFile(dir.path() / "bin" / "huge.dll", "");
    ASSERT_EQ(::truncate((dir.path() / "bin" / "huge.dll").c_str(), kPackageFileLimit + 1), 0);
    Result<std::unique_ptr<Root>> root = unlinkedDirectory(dir.path());
    ASSERT_FALSE(root.err) << root.err.message();
    // Only borrowed: `root` owns the folder and has to outlive the calls below.
    Root& r = *root.value;

    EXPECT_EQ(readSmall(r, "bin/small.json").value, "{}");
    EXPECT_EQ(readSmall(r, "bin/at-limit.json").value.size(), 4u * 1024 * 1024);
    EXPECT_EQ(readSmall(r, "bin/over-limit.json").err, ErrUpdateMetadataType);
    // A folder gets the same error as a file over the limit, while the pipe is stopped sooner, by
    // the check for links and special files, and so has that check's message.
    EXPECT_EQ(readSmall(r, "bin").err, ErrUpdateMetadataType);
    EXPECT_EQ(readSmall(r, "bin/pipe").err.message(), "linked or special update path: bin/pipe");
    EXPECT_TRUE(notExist(readSmall(r, "bin/absent.json").err));

    Result<std::string> digest = fileHash(Context(), r, "bin/small.json");
    EXPECT_EQ(digest.value, digestBytes("{}"));
    EXPECT_FALSE(digest.err);
    // Here the two readers part: readSmall reports an absent file as an error, fileHash as success
    // with an empty digest, the same value a journal holds for a file that is not there. Callers
    // must not take the empty text for a failure.
    Result<std::string> absent = fileHash(Context(), r, "bin/absent.dll");
    EXPECT_FALSE(absent.err) << "an absent file has an empty digest";
    EXPECT_EQ(absent.value, "");
    // The size alone refuses this file, one byte over kPackageFileLimit, with the same message a
    // folder gets.
    EXPECT_EQ(fileHash(Context(), r, "bin/huge.dll").err.message(), "not a regular package file: bin/huge.dll");
    EXPECT_EQ(fileHash(Context(), r, "bin").err.message(), "not a regular package file: bin");
    EXPECT_EQ(fileHash(Context(), r, "bin/pipe").err.message(), "linked or special update path: bin/pipe");

    CancelContext cancelled = withCancel(Context());
    cancelled.cancel();
    // The same file was hashed without error above, so the cancelled context is what stops it.
    EXPECT_EQ(fileHash(cancelled.ctx, r, "bin/small.json").err, ErrCanceled);
}

}  // namespace
} // namespace package_test
}  // namespace launcher::updates::testing
