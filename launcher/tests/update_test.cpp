// The App's update control against the loopback release server of the updater's test build,
// with the package tool's archives: which release is offered, downloads that stall or are
// cancelled, checks during a download, failures that leave no archive; and the tag and manifest
// rules as tables. Only the install test runs a worker (the stand-in); elsewhere the channel is
// therefore "preview".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <thread>

#include "app.h"
#include "internal/updates/digest.h"
#include "internal/updates/tests/package_fixture.h"
#include "internal/updates/tests/release_fixture.h"
#include "internal/updates/tests/release_server.h"
#include "recovery.h"

namespace launcher {
namespace update_test {
namespace {

using namespace std::chrono_literals;
using updates::testing::fixture;
using updates::testing::ReleaseServer;
using updates::testing::TempDir;
using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(UpdateTags, SanitizeTagKeepsReleaseTagsAndNamesNoOtherFolder)
{
    for (const char* tag : {"v0.2.7", "v10.20.30", "v1.2.3-quill-preview.4"}) {
        EXPECT_EQ(sanitizeTag(tag), tag);
    }
    const struct {
        const char* tag;
        const char* name;
    } cases[] = {
        {"../../x", "..-..-x"},      {"/etc/passwd", "-etc-passwd"}, {"a\\b", "a-b"},
        {"C:evil", "C-evil"},        {"v1 2\n", "v1-2-"},            {"v1.0_rc+1", "v1.0-rc-1"},
        {"\xc3\xa9t\xc3\xa9", "--t--"}, {"", ""},
    };
    for (const auto& c : cases) {
        const std::string name = sanitizeTag(c.tag);
        EXPECT_EQ(name, c.name) << c.tag;
        // The archive and stage names stay inside <state>/updates.
        const fs::path inside = fs::path("/state/updates") / (name + ".zip");
        EXPECT_EQ(inside.parent_path(), fs::path("/state/updates")) << c.tag;
    }
}

TEST(UpdateTags, OnlyTagsAboveTheLaunchersVersionAreNewer)
{
    const struct {
        const char* tag;
        const char* version;
        bool above;
    } cases[] = {
        {"v0.2.8", "0.2.7", true},
        {"v0.2.7", "0.2.7", false},
        {"v0.2.6", "0.2.7", false},
        {"v0.10.0", "0.2.7", true},  // numbers, not text
        {"v1.0.0", "0.99.99", true},
        {"v0.2.7-quill-preview.9", "0.2.7", false},  // a preview is below its release
        {"v0.2.8-quill-preview.1", "0.2.7", true},
        {"v0.2.8-quill-preview.2", "0.2.8-quill-preview.1", true},
        {"v0.2.8", "v0.2.8-quill-preview.3", true},
        {"v0.2.8-quill-preview.10", "0.2.8-quill-preview.9", true},
        {"v0.2", "0.2.7", false},
        {"latest", "0.2.7", false},
        {"v0.2.8", "unknown", false},
        {"v99999999999999999999.0.0", "0.2.7", false},  // out of range: not a version
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tagAbove(c.tag, c.version), c.above) << c.tag << " against " << c.version;
    }
    EXPECT_EQ(launcherVersion(), "0.2.7");
}

TEST(UpdateTags, InstalledIsCurrentByRevisionElseByBuildTime)
{
    const TempDir dir;
    const std::string revision = "0123456789abcdef0123456789abcdef01234567";
    updates::Release release;
    release.Identity.SourceRevision = std::string(40, 'f');
    release.Published = updates::parseRFC3339("2024-05-01T12:00:00Z").value;
    const auto after = [](int seconds) {
        updates::Time t = updates::parseRFC3339("2024-05-01T12:00:00Z").value;
        t.seconds += seconds;
        return updates::formatRFC3339(t, false);
    };
    const std::string bom = "\xef\xbb\xbf";
    const struct {
        const char* name;
        std::optional<std::string> manifest;  // none: no file
        std::string releaseRevision;
        bool current;
    } cases[] = {
        {"no manifest", std::nullopt, "", false},
        {"same revision, release newer", json{{"source_revision", revision}, {"built_utc", "2020-01-01T00:00:00Z"}}.dump(),
         revision, true},
        {"other revision, built after", json{{"source_revision", revision}, {"built_utc", after(1)}}.dump(), "", true},
        {"no revision, built one second after", json{{"built_utc", after(1)}}.dump(), "", true},
        {"no revision, built one second before", json{{"built_utc", after(-1)}}.dump(), "", false},
        {"built at the same second", json{{"built_utc", after(0)}}.dump(), "", false},
        {"byte-order mark", bom + json{{"source_revision", revision}}.dump(), revision, true},
        {"no build time", json{{"source_revision", revision}}.dump(), "", false},
        {"build time not RFC 3339", json{{"built_utc", "yesterday"}}.dump(), "", false},
        {"revision of another type", json{{"source_revision", 7}, {"built_utc", after(1)}}.dump(), "", false},
        {"not JSON", std::string("{"), "", false},
    };
    for (const auto& c : cases) {
        const fs::path manifest = dir.path() / "package-manifest.json";
        fs::remove(manifest);
        if (c.manifest) {
            updates::testing::writeBytes(manifest, *c.manifest);
        }
        updates::Release r = release;
        if (!c.releaseRevision.empty()) {
            r.Identity.SourceRevision = c.releaseRevision;
        }
        EXPECT_EQ(installedIsCurrent(dir.path().string(), r), c.current) << c.name;
    }
    // Without a publication time only the revision can tell.
    updates::testing::writeBytes(dir.path() / "package-manifest.json", json{{"built_utc", after(1)}}.dump());
    updates::Release unpublished = release;
    unpublished.Published = {};
    EXPECT_FALSE(installedIsCurrent(dir.path().string(), unpublished));
}

// Releases of the package tool's archives on the loopback server, and an App over an
// installation of release 1 (its manifest only: nothing is installed here).
class UpdateControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(name);
        }
        fs::create_directories(root);
        fs::create_directories(state);
        fs::create_directories(serverDir);
        std::ifstream manifest(fixture("release_1").archive);  // only to check the fixtures exist
        ASSERT_TRUE(manifest.good());
        updates::testing::writeBytes(root / "package-manifest.json",
                                     json{{"source_revision", std::string(40, 'a')},
                                          {"built_utc", "2024-05-01T12:00:00Z"}}
                                         .dump());
    }

    // Publishes the fixture `variant` as the only release, with the release's identity as the
    // package tool computed it; `stallAfter` holds the archive's download after that many bytes.
    void publish(const std::string& tag, const std::string& published, const std::string& variant,
                 std::optional<int64_t> stallAfter = std::nullopt)
    {
        const auto f = fixture(variant);
        const std::string archive = updates::testing::readFile(f.archive);
        const std::string receipt = json{{"source_revision", f.identity.SourceRevision},
                                         {"runtime_build",
                                          {{"game_profile", "vardenne"},
                                           {"runtime_abi", "vardenne-native-1"},
                                           {"runtime_sha256", f.identity.RuntimeSHA256}}},
                                         {"archive", "vardenne-quill-windows.zip"},
                                         {"archive_sha256", f.identity.SHA256},
                                         {"archive_bytes", archive.size()}}
                                        .dump(2);
        const std::string signature = updates::testing::signReceipt(serverDir, "release.pem", tag, receipt);
        server.clear();
        server.serveFile(updates::assetURL(tag, updates::kArchiveAssetName), f.archive, 200, json::object(), stallAfter);
        server.serve(updates::assetURL(tag, updates::kReceiptAssetName), receipt);
        server.serve(updates::assetURL(tag, updates::kSignatureAssetName), signature);
        const json entry = {{"tag_name", tag},
                            {"draft", false},
                            {"published_at", published},
                            {"assets",
                             {updates::testing::assetEntry(tag, updates::kArchiveAssetName, archive),
                              updates::testing::assetEntry(tag, updates::kReceiptAssetName, receipt),
                              updates::testing::assetEntry(tag, updates::kSignatureAssetName, signature)}}};
        server.serve(updates::releaseListURL(), json::array({entry}).dump());
    }

    std::vector<std::string> updatesFolder() const
    {
        std::vector<std::string> names;
        if (fs::exists(state / "updates")) {
            for (const auto& e : fs::directory_iterator(state / "updates")) {
                names.push_back(e.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Waits until the running download has written some bytes.
    static void waitForBytes(App& app)
    {
        const auto end = Clock::now() + 20s;
        while (Clock::now() < end) {
            const UpdateStatus s = app.UpdateState();
            if (s.State == "downloading" && s.Downloaded > 0) {
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the download did not start";
    }

    TempDir dir;
    const fs::path root = dir.path() / "Vardenne";
    const fs::path state = root / "user" / "vardenne";
    const fs::path serverDir = dir.path() / "server";
    ReleaseServer server{serverDir};
};

TEST_F(UpdateControlTest, ANewerReleaseIsDownloadedAndStagedAndItsArchiveRemoved)
{
    publish("v0.2.8", "2024-06-02T00:00:00Z", "release_2");
    server.start();
    App app(root.string(), state.string(), "python3", false, "");

    UpdateStatus s = app.UpdateCheck();
    ASSERT_EQ(s.State, "available") << s.Error;
    EXPECT_EQ(s.Version, "v0.2.8");
    EXPECT_EQ(s.Channel, "preview");
    EXPECT_FALSE(s.InstallAvailable);
    EXPECT_EQ(s.InstallReason, "Download an update before installing it.");

    s = app.UpdateDownload();
    ASSERT_EQ(s.State, "staged") << s.Error;
    const auto f = fixture("release_2");
    EXPECT_EQ(s.Downloaded, f.identity.Size);
    EXPECT_EQ(s.Total, f.identity.Size);
    EXPECT_TRUE(s.InstallAvailable);
    const std::vector<std::string> left = updatesFolder();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with("v0.2.8-")) << left[0];
    EXPECT_TRUE(fs::exists(state / "updates" / left[0] / "package-manifest.json"));
    EXPECT_EQ(fs::status(state / "updates").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(UpdateControlTest, OnlyASignedTagAboveTheLaunchersVersionIsOffered)
{
    const struct {
        const char* tag;
        const char* state;
        const char* error = "";
    } cases[] = {
        // Published long after release 1 was built, yet not newer than this launcher.
        {"v0.2.6", "current"},
        {"v0.2.7", "current"},
        {"v0.2.7-quill-preview.3", "current"},
        {"v0.2.8-quill-preview.1", "available"},
        {"v0.3.0", "available"},
        // A number that no comparison can read is no version, not one that is installed.
        {"v0.2.99999999999999999999999", "failed", "unrecognized update release tag"},
    };
    App app(root.string(), state.string(), "python3", false, "");
    server.start();
    for (const auto& c : cases) {
        publish(c.tag, "2030-01-01T00:00:00Z", "release_2");
        const UpdateStatus s = app.UpdateCheck();
        EXPECT_EQ(s.State, c.state) << c.tag << ": " << s.Error;
        EXPECT_EQ(s.Error, c.error) << c.tag;
        if (*c.error == '\0') {
            EXPECT_EQ(s.Version, c.tag);
        }
    }
    // Then a download is refused, also when asked again after the refusal and after a check
    // that failed, and nothing is staged to install.
    publish("v0.2.6", "2030-01-01T00:00:00Z", "release_2");
    ASSERT_EQ(app.UpdateCheck().State, "current");
    for (const char* when : {"first", "after the refusal", "after a failed check"}) {
        if (std::string_view(when) == "after a failed check") {
            server.clear();
            ASSERT_EQ(app.UpdateCheck().State, "failed");
        }
        const UpdateStatus s = app.UpdateDownload();
        EXPECT_EQ(s.State, "failed") << when;
        EXPECT_EQ(s.Error, "this version is already installed") << when;
    }
    EXPECT_EQ(updatesFolder(), std::vector<std::string>{});
    EXPECT_FALSE(app.UpdateState().InstallAvailable);
    EXPECT_TRUE(app.UpdateInstall());
    EXPECT_FALSE(fs::exists(root / ".vardenne-update" / "journal.json"));
}

TEST_F(UpdateControlTest, ADownloadWithoutDataForTheStallTimeFailsAndLeavesNoArchive)
{
    publish("v0.2.8", "2024-06-02T00:00:00Z", "release_2", 512);
    server.start();
    App app(root.string(), state.string(), "python3", false, "", 400ms);
    ASSERT_EQ(app.UpdateCheck().State, "available");
    const UpdateStatus s = app.UpdateDownload();
    EXPECT_EQ(s.State, "failed");
    EXPECT_EQ(s.Error, "the download stalled: no data for a minute; check the connection and try again");
    EXPECT_EQ(updatesFolder(), std::vector<std::string>{});
}

TEST_F(UpdateControlTest, ASlowDownloadThatKeepsSendingOutlivesTheStallTime)
{
    publish("v0.2.8", "2024-06-02T00:00:00Z", "release_2");
    // About 3.5 kB in pieces of 400 bytes, 0.2 s apart: longer than the stall time in all, but
    // never without data for that long.
    server.pace(updates::assetURL("v0.2.8", updates::kArchiveAssetName), 400, 0.2);
    server.start();
    App app(root.string(), state.string(), "python3", false, "", 1s);
    ASSERT_EQ(app.UpdateCheck().State, "available");
    const auto started = Clock::now();
    const UpdateStatus s = app.UpdateDownload();
    EXPECT_EQ(s.State, "staged") << s.Error;
    EXPECT_GT(Clock::now() - started, 1s) << "the download was not slower than the stall time";
}

TEST_F(UpdateControlTest, TwoLaunchersDownloadingIntoOneStateFolderBothStage)
{
    publish("v0.2.8", "2024-06-02T00:00:00Z", "release_2");
    // In pieces, so that the second download runs while the first one does.
    server.pace(updates::assetURL("v0.2.8", updates::kArchiveAssetName), 400, 0.2);
    server.start();
    App first(root.string(), state.string(), "python3", false, "");
    App second(root.string(), state.string(), "python3", false, "");
    ASSERT_EQ(first.UpdateCheck().State, "available");
    ASSERT_EQ(second.UpdateCheck().State, "available");
    auto firstDownload = std::async(std::launch::async, [&] { return first.UpdateDownload(); });
    waitForBytes(first);
    const UpdateStatus two = second.UpdateDownload();
    const UpdateStatus one = firstDownload.get();
    EXPECT_EQ(one.State, "staged") << one.Error;
    EXPECT_EQ(two.State, "staged") << two.Error;
    // Each has its own stage; no archive is left.
    const std::vector<std::string> left = updatesFolder();
    EXPECT_EQ(left.size(), 2u);
    for (const std::string& name : left) {
        EXPECT_TRUE(fs::is_directory(state / "updates" / name)) << name;
    }
}

TEST_F(UpdateControlTest, ChecksAndDownloadsDuringADownloadChangeNothingAndCancelEndsIt)
{
    publish("v0.2.8", "2024-06-02T00:00:00Z", "release_2", 512);
    server.start();
    App app(root.string(), state.string(), "python3", false, "");
    ASSERT_EQ(app.UpdateCheck().State, "available");
    auto download = std::async(std::launch::async, [&] { return app.UpdateDownload(); });
    waitForBytes(app);
    const size_t requests = server.requests().size();

    // The check does not overwrite "downloading" with "available"; a second download starts
    // nothing.
    for (UpdateStatus s : {app.UpdateCheck(), app.UpdateDownload()}) {
        EXPECT_EQ(s.State, "downloading");
        EXPECT_EQ(s.Version, "v0.2.8");
    }
    EXPECT_EQ(server.requests().size(), requests);

    app.UpdateCancel();  // the download ends on its own thread, now or a little later
    ASSERT_EQ(download.wait_for(20s), std::future_status::ready);
    const UpdateStatus s = download.get();
    EXPECT_EQ(s.State, "failed");
    EXPECT_NE(s.Error, "");
    EXPECT_EQ(s.Error.find("stalled"), std::string::npos) << s.Error;
    EXPECT_EQ(updatesFolder(), std::vector<std::string>{});
    // Cancelling again, with nothing running, changes nothing.
    EXPECT_EQ(app.UpdateCancel().State, "failed");
}

TEST_F(UpdateControlTest, AFailedCheckKeepsTheReleaseFoundBefore)
{
    publish("v0.2.8", "2024-06-02T00:00:00Z", "release_2");
    server.start();
    App app(root.string(), state.string(), "python3", false, "");
    ASSERT_EQ(app.UpdateCheck().State, "available");
    server.clear();  // the release list now answers 404
    UpdateStatus s = app.UpdateCheck();
    EXPECT_EQ(s.State, "failed");
    EXPECT_NE(s.Error, "");
    EXPECT_EQ(updatesFolder(), std::vector<std::string>{});
    publish("v0.2.8", "2024-06-02T00:00:00Z", "release_2");
    s = app.UpdateDownload();
    EXPECT_EQ(s.State, "staged") << s.Error;
    EXPECT_EQ(s.Version, "v0.2.8");
}

TEST_F(UpdateControlTest, RefusalsAndFailedStagingLeaveNoArchive)
{
    App app(root.string(), state.string(), "python3", false, "");
    UpdateStatus s = app.UpdateDownload();
    EXPECT_EQ(s.State, "failed");
    EXPECT_EQ(s.Error, "check for an update before downloading it");
    EXPECT_EQ(app.UpdateInstall().message(), "download an update before installing it");

    // An archive that matches its release but whose files do not match its manifest.
    publish("v0.2.8", "2024-06-02T00:00:00Z", "tampered");
    server.start();
    ASSERT_EQ(app.UpdateCheck().State, "available");
    s = app.UpdateDownload();
    EXPECT_EQ(s.State, "failed");
    EXPECT_NE(s.Error, "");
    EXPECT_EQ(updatesFolder(), std::vector<std::string>{});
    EXPECT_FALSE(app.UpdateState().InstallAvailable);
}

// From the moment an install has found no session until it fails, no session starts; and no
// restore starts during a session. The worker answers late, so the install's "updates.preflight"
// is in flight for a while (the worker records it on arrival); the staged folder is gone, so the
// preparation after it fails.
TEST_F(UpdateControlTest, NoSessionStartsWhileAnInstallIsUnderWay)
{
    // The installation's worker script runs the stand-in behind the recorder.
    const fs::path record = dir.path() / "requests.jsonl";
    fs::create_directories(root / "launcher");
    updates::testing::writeBytes(root / "launcher" / "vardenne_worker.py",
                                 "import runpy, sys\n"
                                 "sys.argv[1:1] = [" + json(VARDENNE_WORKER_SCRIPT).dump() + ", " +
                                     json(record.string()).dump() + "]\n"
                                 "runpy.run_path(" + json(VARDENNE_WORKER_RECORDER).dump() +
                                     ", run_name=\"__main__\")\n");
    const auto received = [&](std::string_view method) {
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) {
            if (json::parse(line, nullptr, false).value("method", "") == method) {
                return true;
            }
        }
        return false;
    };
    updates::testing::writeBytes(state / "worker-fixture.json",
                                 json{{"settings", {{"automatic_updates", false}}},
                                      {"session", {{"command", {"sleep", "60"}}}}}
                                     .dump());
    ::setenv("VARDENNE_WORKER_MISBEHAVE", "late=1500", 1);
    struct Unset {
        ~Unset() { ::unsetenv("VARDENNE_WORKER_MISBEHAVE"); }
    } unset;
    publish("v0.2.8", "2024-06-02T00:00:00Z", "release_2");
    server.start();
    App app(root.string(), state.string(), VARDENNE_PYTHON, false, "");
    ASSERT_EQ(app.UpdateCheck().State, "available");
    ASSERT_EQ(app.UpdateDownload().State, "staged");
    for (const std::string& name : updatesFolder()) {
        fs::remove_all(state / "updates" / name);
    }

    auto install = std::async(std::launch::async, [&] { return app.UpdateInstall(); });
    // The install has passed its session check once its preflight has reached the worker, which
    // answers it 1.5 s later.
    const auto end = Clock::now() + 20s;
    while (!received("updates.preflight") && Clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(received("updates.preflight"));
    EXPECT_EQ(app.Call("session.start", R"({"mode":"play"})").err, ErrUpdateInstalling);
    ASSERT_EQ(install.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(install.get()) << "the staged folder is gone";
    EXPECT_FALSE(fs::exists(root / ".vardenne-update" / "journal.json"));

    // The install has failed: sessions start again.
    EXPECT_FALSE(app.Call("session.start", R"({"mode":"play"})").err);
    // A restore during the session starts no helper, which could only wait for the launcher in
    // vain and then record a failed recovery.
    EXPECT_EQ(app.UpdateRestore().message(), "stop the running session before installing an update");
    EXPECT_FALSE(fs::exists(root / ".vardenne-update" / "helper.exe"));
    EXPECT_FALSE(app.Call("session.stop", "{}").err);
}

}  // namespace
} // namespace update_test
}  // namespace launcher
