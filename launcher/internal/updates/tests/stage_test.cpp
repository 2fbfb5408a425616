// Staging release archives written by tools/release/make_package.py, and verifying the staged
// folder: good packages unpack with their programs executable; every broken one is refused with
// no stage folder left and nothing written anywhere else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "internal/updates/digest.h"
#include "internal/updates/guard.h"
#include "internal/updates/package.h"
#include "package_fixture.h"

namespace launcher::updates::testing {
namespace stage_test {
namespace {

// Gives a test a private folder with "work" inside it, and a stage path inside that which does not
// exist yet. The two levels let a test list the whole scratch folder and see files that landed
// beside or above the stage.
class Staging : public ::testing::Test {
protected:
    Result<Manifest> stage(const Fixture& f, const Context& ctx = Context())
    {
        // Uses the same stage path every time, so a test that stages successfully must remove the
        // folder before it stages again.
        return StageArchive(ctx, f.archive, stagePath, f.identity);
    }

    // Declaration order matters here: "work" is created inside this folder while the members are
    // being initialised, and the stage path is built from "work".
    TempDir dir;
    const fs::path work = [this] {
        fs::create_directory(dir.path() / "work");
        // Sets mode 0700 whatever the umask is; the listings of the scratch folder expect exactly
        // "d0700".
        fs::permissions(dir.path() / "work", fs::perms::owner_all);
        return dir.path() / "work";
    }();
    // Only a path. Staging has to create the folder itself and refuses one that is already there.
    const fs::path stagePath = work / "stage";
};

TEST_F(Staging, AGoodPackageUnpacksWithItsProgramsExecutable)
{
    const Fixture f = fixture("good");
    Result<Manifest> m = stage(f);
    ASSERT_FALSE(m.err) << m.err.message();
    EXPECT_EQ(m.value.SHA256, manifestDigestOf("good"));
    EXPECT_EQ(m.value.Product, "Vardenne");
    // The manifest does not list itself. The folder therefore holds 11 files, these ten and
    // package-manifest.json, which is the count expected of directoryFiles below.
    EXPECT_EQ(m.value.Files.size(), 10u);

    // Folders 0700; the four programs, which the archive marks 0755, 0700; every other file 0600.
    EXPECT_EQ(tree(stagePath), (std::map<std::string, std::string>{
                                   {"LICENSE", "f0600"},
                                   {"Play Vardenne.exe", "f0700"},
                                   {"QUICKSTART.txt", "f0600"},
                                   {"Vardenne.exe", "f0700"},
                                   {"_internal", "d0700"},
                                   {"_internal/page", "d0700"},
                                   {"_internal/page/index.html", "f0600"},
                                   {"bin", "d0700"},
                                   {"bin/runtime-build.json", "f0600"},
                                   {"bin/vardenne-runtime.exe", "f0700"},
                                   {"bin/vardenne-worker.exe", "f0700"},
                                   {"bin/vardenne_fsr3.dll", "f0600"},
                                   {"notices", "d0700"},
                                   {"notices/THIRD-PARTY.txt", "f0600"},
                                   {"package-manifest.json", "f0600"},
                               }));
    // The listing covers what is inside the stage and has no entry for the stage folder, so its
    // own mode is checked apart.
    EXPECT_EQ(fs::status(stagePath).permissions(), fs::perms::owner_all);
    for (const File& file : m.value.Files) {
        EXPECT_EQ(digestBytes(readFile(stagePath / file.Path)), file.SHA256) << file.Path;
    }

    // The stage verifies as a folder, against the identity that staging completed.
    Identity staged = f.identity;
    // The digest is known once staging has read the manifest. Recording it ties the later check of
    // the folder to that same manifest.
    staged.ManifestSHA256 = m.value.SHA256;
    Result<std::unique_ptr<Root>> root = unlinkedDirectory(stagePath);
    ASSERT_FALSE(root.err) << root.err.message();
    Result<DirectoryFiles> files = directoryFiles(Context(), *root.value, staged);
    ASSERT_FALSE(files.err) << files.err.message();
    EXPECT_EQ(files.value.files.size(), 11u);
    EXPECT_EQ(files.value.files.at("package-manifest.json"), m.value.SHA256);
    EXPECT_EQ(files.value.files.at("bin/vardenne-runtime.exe"), f.identity.RuntimeSHA256);
    EXPECT_EQ(files.value.manifest.SHA256, m.value.SHA256);

    // Staging again with the recorded manifest digest passes; with another it fails.
    fs::remove_all(stagePath);
    // A copy, so the recorded digest does not alter the fixture used above. The stage is removed
    // before each run because staging insists on a new folder.
    Fixture again = f;
    again.identity.ManifestSHA256 = m.value.SHA256;
    EXPECT_FALSE(stage(again).err);
    fs::remove_all(stagePath);
    // A well-formed digest of other content, so the failure comes from comparing the two and not
    // from the shape of the value.
    again.identity.ManifestSHA256 = digestBytes("another manifest");
    EXPECT_EQ(stage(again).err.message(), "manifest SHA256 differs from verified release metadata");
    EXPECT_FALSE(fs::exists(stagePath));
}

TEST_F(Staging, VariantsThatStage)
{
    // The mode of one program is enough to tell whether execute bits were taken from the archive.
    struct Case {
        const char* variant;
        const char* worker;  // the mode of a program
    };
    for (const Case& c : std::initializer_list<Case>{
             {"bom_manifest", "f0700"},       // its digest covers the byte-order mark
             {"msdos_hosts", "f0600"},        // MS-DOS attributes carry no execute bit
             {"manifest_at_limit", "f0700"},  // a manifest of exactly 4 MiB
         }) {
        const Fixture f = fixture(c.variant);
        Result<Manifest> m = stage(f);
        ASSERT_FALSE(m.err) << c.variant << ": " << m.err.message();
        EXPECT_EQ(m.value.SHA256, manifestDigestOf(c.variant)) << c.variant;
        EXPECT_EQ(tree(stagePath).at("bin/vardenne-worker.exe"), c.worker) << c.variant;
        // The folder stays 0700 even for the archive without execute bits, where the program drops
        // to 0600; without its execute bit a folder could not be entered.
        EXPECT_EQ(tree(stagePath).at("bin"), "d0700") << c.variant;
        fs::remove_all(stagePath);
    }
}

TEST_F(Staging, BrokenArchivesAreRefusedAndLeaveNothing)
{
    const std::string overflow = "archive exceeds expanded size limit";
    const std::string unmanifested = "archive contains unmanifested files";
    struct Case {
        // The whole message is compared, so a variant that is refused for another reason than the
        // intended one fails the test.
        const char* variant;
        std::string error;
    };
    const std::vector<Case> cases = {
        // Names that would leave the stage.
        {"dotdot", "unsafe package component \"..\""},
        {"dotdot_nested", "unsafe package component \"..\""},
        {"leading_slash", "unexpected archive root"},
        {"root_then_slash", "unsafe package component \"\""},
        {"backslash", "unsafe package path \"bin\\\\..\\\\..\\\\escaped.txt\""},
        {"drive_letter", "unsafe package path \"C:/Windows/escaped.txt\""},
        {"symlink_entry", "special archive file \"Vardenne/bin/escape\""},
        {"fifo_entry", "special archive file \"Vardenne/bin/pipe\""},
        {"other_root", "unexpected archive root"},
        {"top_level", "unexpected archive root"},
        // Names Windows cannot hold apart or at all, and paths the package does not own.
        {"case_alias", "case-aliased package path \"bin/sub/b.txt\""},
        {"case_alias_file", "case-aliased package path \"bin/A.txt\""},
        {"case_alias_outside", "path is not package-owned: \"BIN/b.txt\""},
        {"duplicate_path", "duplicate archive path \"bin/x\""},
        {"reserved_name", "reserved Windows filename \"con.txt\""},
        {"not_owned", "path is not package-owned: \"music/theme.ogg\""},
        // Limits: exactly at a limit passes the size checks and fails later.
        {"too_many_entries", "invalid archive entry count"},
        {"declared_at_file_limit", unmanifested},
        {"declared_over_file_limit", "archive file exceeds size limit"},
        {"expanded_at_limit", unmanifested},
        {"expanded_over_limit", overflow},
        {"manifest_too_large", "package metadata is too large"},
        // Content that is not what the archive or the manifest says.
        {"bad_crc", "zip: CRC error"},
        {"size_lie", "zip: Zip archive inconsistent"},
        {"tampered", "package file SHA256 mismatch: bin/vardenne_fsr3.dll"},
        {"upper_case_digest", "package file SHA256 mismatch: bin/vardenne-worker.exe"},
        // The manifest.
        {"no_manifest", "package manifest is missing"},
        {"lists_absent", "manifest file is missing: bin/ghost.dll"},
        {"unmanifested", unmanifested},
        {"lists_itself", "invalid manifest file identity"},
        {"lists_twice", "duplicate manifest path"},
        {"missing_required", "required package file is missing: Play Vardenne.exe"},
        {"runtime_differs", "runtime hash differs from manifest"},
        {"receipt_differs", "runtime receipt differs from package manifest"},
        {"dirty", "package is not a clean dedicated Vardenne Quill build"},
        {"dirty_missing", "package is not a clean dedicated Vardenne Quill build"},
    };
    // Taken before the first case and compared after the last, to show that no refused archive led
    // to a write among the fixtures.
    const std::map<std::string, std::string> fixturesBefore = tree(kFixtures);
    for (const Case& c : cases) {
        // The archive is broken in one way per variant, while staging is called just as for a good
        // package.
        const Fixture f = fixture(c.variant);
        const Result<Manifest> m = stage(f);
        EXPECT_EQ(m.err.message(), c.error) << c.variant;
        // No stage, nothing beside it or above it, and the archives untouched.
        EXPECT_EQ(tree(dir.path()), (std::map<std::string, std::string>{{"work", "d0700"}})) << c.variant;
        // Builds "work" afresh, so whatever one case may have left behind cannot make the next
        // ones fail too. The checks are EXPECTs and the loop goes on after a failure.
        fs::remove_all(work);
        fs::create_directory(work);
        fs::permissions(work, fs::perms::owner_all);
    }
    EXPECT_EQ(tree(kFixtures), fixturesBefore);
    // From /tmp/<scratch>/work/stage, three steps up lead to /tmp, which the listing of the
    // scratch folder does not reach. A file of this name from elsewhere would fail the test as
    // well.
    EXPECT_FALSE(fs::exists("/tmp/escaped.txt"));
}

TEST_F(Staging, TheArchiveMustBeTheRelease)
{
    const Fixture good = fixture("good");
    struct Case {
        const char* what;
        // Receives a fresh copy of the good fixture and makes one thing about it wrong, either in
        // the identity or in the archive path.
        std::function<void(Fixture&)> edit;
        std::string error;
    };
    // Shared by the five cases whose identity is malformed in itself, such as a 42-digit revision
    // or a digest that lost its last character. The later cases have well-formed identities that
    // do not match the archive.
    const std::string invalid = "invalid release identity";
    for (const Case& c : std::vector<Case>{
             {"no size", [](Fixture& f) { f.identity.Size = 0; }, invalid},
             {"size over 1 GiB", [](Fixture& f) { f.identity.Size = kArchiveLimit + 1; }, invalid},
             {"digest", [](Fixture& f) { f.identity.SHA256.pop_back(); }, invalid},
             {"revision", [](Fixture& f) { f.identity.SourceRevision += "00"; }, invalid},
             {"runtime", [](Fixture& f) { f.identity.RuntimeSHA256 = "runtime"; }, invalid},
             {"size", [](Fixture& f) { f.identity.Size += 1; }, "archive size or type does not match release"},
             {"folder", [this](Fixture& f) { f.archive = work; }, "archive size or type does not match release"},
             {"named pipe",  // opened without waiting for a writer
              [this](Fixture& f) {
                  // Placed in the scratch folder, outside "work". Opening a pipe for reading
                  // normally blocks until a writer appears, so an ordinary open would hang the
                  // test here.
                  f.archive = dir.path() / "pipe";
                  // ASSERT needs a function that returns void, which this lambda is. A failure
                  // leaves the lambda alone, and the case then goes on with a path that does not
                  // exist.
                  ASSERT_EQ(::mkfifo(f.archive.c_str(), 0600), 0);
              },
              "archive size or type does not match release"},
             {"other digest", [](Fixture& f) { f.identity.SHA256 = digestBytes("other"); },
              "archive SHA256 does not match release"},
             {"upper-case digest",
              [](Fixture& f) {
                  // The error is a mismatch and not an invalid identity: upper-case digits pass
                  // the check of the shape, and the comparison itself then tells the cases apart.
                  std::transform(f.identity.SHA256.begin(), f.identity.SHA256.end(), f.identity.SHA256.begin(),
                                 ::toupper);
              },
              "archive SHA256 does not match release"},
             {"other revision", [](Fixture& f) { f.identity.SourceRevision = std::string(40, 'a'); },
              "package source or runtime does not match the release"},
             {"missing", [this](Fixture& f) { f.archive = work / "absent.zip"; },
              "open " + (work / "absent.zip").string() + ": no such file or directory"},
         }) {
        // Copied for each case, so edits do not add up.
        Fixture f = good;
        c.edit(f);
        EXPECT_EQ(stage(f).err.message(), c.error) << c.what;
        EXPECT_FALSE(fs::exists(stagePath)) << c.what;
    }

    // Bytes that are what the release names but no ZIP archive.
    const std::string bytes = randomBytes(5000, 9);
    // Written beside "work" and not inside it, so the folder that is to hold the stage stays
    // empty.
    writeFile(dir.path() / "foreign.zip", bytes);
    Fixture foreign = good;
    foreign.archive = dir.path() / "foreign.zip";
    // Size and digest are those of the random bytes, so the checks against the release pass and
    // the refusal has to come from reading the file as a ZIP archive.
    foreign.identity.Size = static_cast<int64_t>(bytes.size());
    foreign.identity.SHA256 = digestBytes(bytes);
    EXPECT_EQ(stage(foreign).err.message(), "zip: Not a zip archive");
    EXPECT_FALSE(fs::exists(stagePath));
}

TEST_F(Staging, TheStageMustBeNewAndItsParentMustExist)
{
    // Makes the stage beforehand, with a file in it, to show that staging neither unpacks into an
    // existing folder nor clears it away.
    fs::create_directory(stagePath);
    writeFile(stagePath / "kept.txt", "kept");
    const Error exists = stage(fixture("good")).err;
    EXPECT_EQ(exists.message(), "mkdir " + stagePath.string() + ": file exists");
    // The expected mode is read from the folder itself, since it depends on how the file was
    // written. What this checks is that kept.txt is the sole entry; the next line checks its
    // content.
    EXPECT_EQ(tree(stagePath), (std::map<std::string, std::string>{{"kept.txt", tree(stagePath).at("kept.txt")}}));
    EXPECT_EQ(readFile(stagePath / "kept.txt"), "kept");

    // Calls StageArchive directly because stage() has a fixed path. The missing parent is reported
    // as an error and not created on the way.
    const Error noParent = StageArchive(Context(), fixture("good").archive, work / "absent" / "stage",
                                        fixture("good").identity)
                               .err;
    EXPECT_TRUE(notExist(noParent)) << noParent.message();
}

TEST_F(Staging, ACancelledStagingStops)
{
    CancelContext cancelled = withCancel(Context());
    // Cancelled before staging begins, so the result does not depend on timing.
    cancelled.cancel();
    EXPECT_EQ(stage(fixture("good"), cancelled.ctx).err, ErrCanceled);
    EXPECT_FALSE(fs::exists(stagePath));
}

// A staged folder verified again later: any change to it is found.
class StagedFolder : public Staging {
protected:
    // Unpacks the package once into a second folder and keeps its parsed manifest. Tests damage
    // the copy that reset() makes and never this original. When staging fails here, the ASSERT
    // keeps the test body from running.
    void SetUp() override
    {
        Result<Manifest> m = StageArchive(Context(), fixture("good").archive, pristine, fixture("good").identity);
        ASSERT_FALSE(m.err) << m.err.message();
        manifest = json::parse(readFile(pristine / "package-manifest.json"));
        reset();
    }

    // The stage as it was unpacked.
    void reset()
    {
        // The old copy goes first, so files that a test added do not survive. remove_all deletes a
        // symbolic link itself and not what it points to, so the cases with links are cleaned up
        // as well.
        fs::remove_all(stagePath);
        fs::copy(pristine, stagePath, fs::copy_options::recursive);
    }

    // Without an identity the folder is judged by its own manifest alone; with one, the manifest
    // must also have the recorded digest.
    Error verify(std::optional<Identity> identity = std::nullopt)
    {
        // Opened anew on each call, because reset() replaces the folder between calls.
        Result<std::unique_ptr<Root>> root = unlinkedDirectory(stagePath);
        if (root.err) {
            return root.err;
        }
        return directoryFiles(Context(), *root.value, identity).err;
    }

    // Each call starts from the manifest as it was staged, so a second call discards the edit of
    // the first. The new text has another digest, so an identity that recorded the old one would
    // no longer match.
    void rewriteManifest(const std::function<void(json&)>& edit)
    {
        json m = manifest;
        edit(m);
        fs::remove(stagePath / "package-manifest.json");
        writeFile(stagePath / "package-manifest.json", m.dump());
    }

    // Lists one more file in the manifest.
    void addListing(const std::string& path, const std::string& digest)
    {
        // Adds the entry without making a file. The callers use it for listings that must be
        // refused whatever is on disk.
        rewriteManifest([&](json& m) { m["files"].push_back({{"path", path}, {"sha256", digest}}); });
    }

    // Gives a listed file other content, and the manifest its digest.
    void replaceListed(const std::string& path, const std::string& content)
    {
        // File and manifest change together, so the digest check of that file passes and the later
        // comparison under test is reached. The path must be listed already, or the manifest would
        // not cover the new content.
        writeFile(stagePath / path, content);
        rewriteManifest([&](json& m) {
            for (json& f : m["files"]) {
                if (f["path"] == path) {
                    f["sha256"] = digestBytes(content);
                }
            }
        });
    }

    // Lies beside the stage inside "work". The members of the base class are initialised first, so
    // the folder exists by then.
    const fs::path pristine = work / "pristine";
    // The manifest of the good package, which rewriteManifest() copies and does not modify.
    json manifest;
};

TEST_F(StagedFolder, VerifiesWithoutAnIdentityFromItsOwnManifest)
{
    EXPECT_FALSE(verify());
    Identity other = fixture("good").identity;
    // The other fields still describe the good package, so the refusal comes from the manifest
    // digest.
    other.ManifestSHA256 = digestBytes("another manifest");
    EXPECT_EQ(verify(other).message(), "stage manifest changed after archive verification");
}

// Most of these cases do one kind of damage to a good folder and expect the message of the check
// that should notice it. The manifest cases keep the JSON valid, so it is read in full before it
// is refused.
TEST_F(StagedFolder, FindsChangedMissingAndLinkedFiles)
{
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string error;
    };
    const fs::path staged = stagePath;
    for (const Case& c : std::vector<Case>{
             {"modified", [&] { writeFile(staged / "LICENSE", "changed"); },
              "package file is missing or modified: LICENSE"},
             {"removed", [&] { fs::remove(staged / "QUICKSTART.txt"); },
              "package file is missing or modified: QUICKSTART.txt"},
             {"linked folder",
              [&] {
                  // The folder moves elsewhere inside the stage and a link takes its place. The
                  // listed files can still be read there with the right content, so the link
                  // itself has to be noticed. The message names a file below the link and not
                  // "bin".
                  fs::rename(staged / "bin", staged / "_internal" / "bin");
                  fs::create_directory_symlink("_internal/bin", staged / "bin");
              },
              "linked or special update path: bin/runtime-build.json"},
             {"linked file",
              [&] {
                  // As with the folder: following the link would give the right bytes, so
                  // comparing digests would not be enough.
                  fs::rename(staged / "LICENSE", staged / "_internal" / "LICENSE");
                  fs::create_symlink("_internal/LICENSE", staged / "LICENSE");
              },
              "linked or special update path: LICENSE"},
             {"folder for a file",
              [&] {
                  // The path still exists but is now a folder, which gets a message of its own and
                  // not the one for a missing file.
                  fs::remove(staged / "LICENSE");
                  fs::create_directory(staged / "LICENSE");
              },
              "not a regular package file: LICENSE"},
             {"manifest too large",
              [&] {
                  // The padding alone is 4194304 bytes, and the rest of the manifest takes it over
                  // 4 MiB. The limit applies to the file size, whatever the JSON says.
                  rewriteManifest([](json& m) { m["padding"] = std::string(4 * 1024 * 1024, ' '); });
              },
              "invalid update metadata size or type"},
             {"10,000 files",
              [&] {
                  rewriteManifest([](json& m) {
                      // Starts from the ten real entries and adds bin/f10 to bin/f9999, which
                      // makes exactly 10000. Those files do not exist, so the error also shows
                      // that the length is checked before the files are looked for.
                      while (m["files"].size() < 10000) {
                          m["files"].push_back({{"path", "bin/f" + std::to_string(m["files"].size())},
                                                {"sha256", digestBytes("")}});
                      }
                  });
              },
              "invalid package manifest length"},
             {"installed identity",
              [&] { rewriteManifest([](json& m) { m["source_revision"] = "main"; }); },
              "invalid installed build identity"},
             {"listed twice", [&] { addListing("LICENSE", digestBytes("Vardenne licence text\n")); },
              "invalid directory manifest entry"},
             {"listed in another case", [&] { addListing("bin/VARDENNE-WORKER.EXE", digestBytes("x")); },
              "invalid directory manifest entry"},
             {"lists the manifest", [&] { addListing("package-manifest.json", digestBytes("x")); },
              "invalid directory manifest entry"},
             {"required file unlisted",
              [&] {
                  rewriteManifest([](json& m) {
                      // Builds a new list without one required program. The program stays on disk,
                      // so the complaint is that the manifest does not list it.
                      json kept = json::array();
                      for (const json& f : m["files"]) {
                          if (f["path"] != "Play Vardenne.exe") {
                              kept.push_back(f);
                          }
                      }
                      m["files"] = kept;
                  });
              },
              "required installed file is missing: Play Vardenne.exe"},
             {"other runtime", [&] { replaceListed("bin/vardenne-runtime.exe", "another runtime"); },
              "installed runtime differs from manifest"},
             {"other receipt",
              [&] {
                  // The digest in the manifest is updated to match, so the file counts as
                  // unmodified. What differs is its content compared with what the manifest says
                  // about the runtime.
                  replaceListed("bin/runtime-build.json",
                                "{\"game_profile\":\"vardenne\",\"runtime_abi\":\"vardenne-native-1\"}");
              },
              "installed runtime receipt differs from manifest"},
         }) {
        c.change();
        // No identity is passed, because many cases rewrite the manifest and a recorded digest
        // would then refuse them for that reason alone.
        EXPECT_EQ(verify().message(), c.error) << c.what;
        // Restores the folder even after a failed EXPECT, so each case begins with an intact
        // stage.
        reset();
    }
}

}  // namespace
} // namespace stage_test
}  // namespace launcher::updates::testing
