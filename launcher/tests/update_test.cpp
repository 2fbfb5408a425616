// The App's update control against the loopback release server of the updater's test build,
// with the package tool's archives: which release is offered, downloads that stall or are
// cancelled, checks during a download, failures that leave no archive, what is refused before a
// download, what other runs leave; installs into a real installation whose worker does not stop,
// or beside another launcher; and the tag and manifest rules as tables. Every App runs the
// stand-in worker behind a recorder of the requests it receives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "app.h"
#include "internal/updates/digest.h"
#include "internal/updates/package.h"
#include "internal/updates/tests/package_fixture.h"
#include "internal/updates/tests/release_fixture.h"
#include "internal/updates/tests/release_server.h"
#include "internal/updates/transaction.h"
#include "recovery.h"
#include "worker.h"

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
        // The installation's worker script runs the stand-in behind the recorder.
        fs::create_directories(root / "launcher");
        updates::testing::writeBytes(root / "launcher" / "vardenne_worker.py", workerScript());
        // The preview channel, where the stand-in's default is the stable one.
        updates::testing::writeBytes(state / "worker-fixture.json",
                                     json{{"settings", {{"update_channel", "preview"}}}}.dump());
        // A helper started by mistake would be this test program: it then runs no test.
        ::setenv("GTEST_FILTER", "-*", 1);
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

    void TearDown() override { ::unsetenv("GTEST_FILTER"); }

    // Checks as the page lets the player: once the page has the worker's state, and the launcher
    // the update settings that come with it.
    static UpdateStatus check(App& app)
    {
        EXPECT_FALSE(app.Call("state.get", {}).err);
        return app.UpdateCheck();
    }

    // A Python script that runs the stand-in worker behind the recorder, with its arguments.
    std::string workerScript() const
    {
        return "import runpy, sys\n"
               "sys.argv[1:1] = [" + json(VARDENNE_WORKER_SCRIPT).dump() + ", " + json(record.string()).dump() +
               "]\n"
               "runpy.run_path(" + json(VARDENNE_WORKER_RECORDER).dump() + ", run_name=\"__main__\")\n";
    }

    // The methods of the requests the worker received, in order.
    std::vector<std::string> received() const
    {
        std::vector<std::string> methods;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) {
            methods.push_back(json::parse(line, nullptr, false).value("method", ""));
        }
        return methods;
    }

    // The downloads folder's entries; its lock files (of downloads that a launcher holds) only
    // with `locks`.
    std::vector<std::string> updatesFolder(const fs::path& stateDir, bool locks = false) const
    {
        std::vector<std::string> names;
        if (fs::exists(stateDir / "updates")) {
            for (const auto& e : fs::directory_iterator(stateDir / "updates")) {
                const std::string name = e.path().filename().string();
                if (locks || !name.ends_with(".lock")) {
                    names.push_back(name);
                }
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> updatesFolder() const { return updatesFolder(state); }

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
    const fs::path record = dir.path() / "requests.jsonl";
    ReleaseServer server{serverDir};
};

// A check of the stored stable channel, which has no release for this build: another channel
// (the preview one, or the defaults') would have found one.
void ExpectTheStableChannelChecked(const UpdateStatus& s)
{
    EXPECT_EQ(s.Channel, "stable");
    EXPECT_EQ(s.State, "failed") << "checked another channel than the stored one";
    EXPECT_EQ(s.Error, "no dedicated Quill Windows release is available");
}

TEST_F(UpdateControlTest, ANewerReleaseIsDownloadedAndStagedAndItsArchiveRemoved)
{
    publish("v0.2.8", "2024-06-02T00:00:00Z", "release_2");
    server.start();
    App app(root.string(), state.string(), VARDENNE_PYTHON, false, "");

    UpdateStatus s = check(app);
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
    App app(root.string(), state.string(), VARDENNE_PYTHON, false, "");
    server.start();
    for (const auto& c : cases) {
        publish(c.tag, "2030-01-01T00:00:00Z", "release_2");
        const UpdateStatus s = check(app);
        EXPECT_EQ(s.State, c.state) << c.tag << ": " << s.Error;
        EXPECT_EQ(s.Error, c.error) << c.tag;
        // A refused release is not shown beside the refusal, nor is the one found before.
        EXPECT_EQ(s.Version, *c.error == '\0' ? c.tag : "") << c.tag;
    }
    // Then a download is refused, also when asked again after the refusal and after a check
    // that failed, and nothing is staged to install.
    publish("v0.2.6", "2030-01-01T00:00:00Z", "release_2");
    ASSERT_EQ(check(app).State, "current");
    for (const char* when : {"first", "after the refusal", "after a failed check"}) {
        if (std::string_view(when) == "after a failed check") {
            server.clear();
            ASSERT_EQ(check(app).State, "failed");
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
    App app(root.string(), state.string(), VARDENNE_PYTHON, false, "", 400ms);
    ASSERT_EQ(check(app).State, "available");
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
    App app(root.string(), state.string(), VARDENNE_PYTHON, false, "", 1s);
    ASSERT_EQ(check(app).State, "available");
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
    App first(root.string(), state.string(), VARDENNE_PYTHON, false, "");
    App second(root.string(), state.string(), VARDENNE_PYTHON, false, "");
    ASSERT_EQ(check(first).State, "available");
    ASSERT_EQ(check(second).State, "available");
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
    App app(root.string(), state.string(), VARDENNE_PYTHON, false, "");
    ASSERT_EQ(check(app).State, "available");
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
    // The player's cancel is no failure: the release found is offered again.
    const UpdateStatus s = download.get();
    EXPECT_EQ(s.State, "available");
    EXPECT_EQ(s.Error, "");
    EXPECT_EQ(s.Version, "v0.2.8");
    EXPECT_EQ(updatesFolder(), std::vector<std::string>{});
    // Cancelling again, with nothing running, changes nothing.
    EXPECT_EQ(app.UpdateCancel().State, "available");
}

TEST_F(UpdateControlTest, AFailedCheckKeepsTheReleaseFoundBefore)
{
    publish("v0.2.8", "2024-06-02T00:00:00Z", "release_2");
    server.start();
    App app(root.string(), state.string(), VARDENNE_PYTHON, false, "");
    ASSERT_EQ(check(app).State, "available");
    server.clear();  // the release list now answers 404
    UpdateStatus s = check(app);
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
    App app(root.string(), state.string(), VARDENNE_PYTHON, false, "");
    UpdateStatus s = app.UpdateDownload();
    EXPECT_EQ(s.State, "failed");
    EXPECT_EQ(s.Error, "check for an update before downloading it");
    EXPECT_EQ(app.UpdateInstall().message(), "download an update before installing it");

    // An archive that matches its release but whose files do not match its manifest.
    publish("v0.2.8", "2024-06-02T00:00:00Z", "tampered");
    server.start();
    ASSERT_EQ(check(app).State, "available");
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
    const auto received = [&](std::string_view method) {
        return std::ranges::count(this->received(), std::string(method)) > 0;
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
    ASSERT_EQ(check(app).State, "available");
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
    EXPECT_EQ(app.UpdateRestore().message(), "stop the running session before restoring the previous version");
    EXPECT_FALSE(fs::exists(root / ".vardenne-update" / "helper.exe"));
    EXPECT_FALSE(app.Call("session.stop", "{}").err);
}

// Polls until `ready` holds, for at most 30 seconds.
template <class Fn>
bool eventually(Fn ready)
{
    for (const auto end = Clock::now() + 30s; Clock::now() < end;) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return ready();
}

// The window's page asks for the state first, and the update settings come with that state: at
// start the launcher asks the worker nothing of its own, so that the main screen waits for one
// worker reply only. The check that the player allows at start follows, in the stored channel;
// a channel read that fails later keeps the channel read before, never another one.
TEST_F(UpdateControlTest, ThePagesStateGoesFirstAndTheCheckAtStartFollowsInTheStoredChannel)
{
    // Only a preview release: the preview channel would offer it, the stable one nothing.
    publish("v0.2.8-quill-preview.1", "2024-06-02T00:00:00Z", "release_2");
    server.start();
    updates::testing::writeBytes(
        state / "worker-fixture.json",
        json{{"settings", {{"update_channel", "stable"}, {"automatic_updates", true}}}}.dump());
    // The worker holds every reply until the test lets it answer.
    const fs::path gate = dir.path() / "answer-now";
    ::setenv("VARDENNE_WORKER_MISBEHAVE", ("wait-for=" + gate.string()).c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("VARDENNE_WORKER_MISBEHAVE"); }
    } unset;
    App app(root.string(), state.string(), VARDENNE_PYTHON, false, "");
    app.startup(nullptr);
    // The page's boot: the start-up message, then the state; the update status needs no worker.
    EXPECT_EQ(app.StartupError(), "");
    app.awaitStartup();
    EXPECT_EQ(app.UpdateState().State, "idle");
    EXPECT_EQ(received(), std::vector<std::string>{}) << "the launcher asked the worker before the page did";
    auto page = std::async(std::launch::async, [&] { return app.Call("state.get", {}); });
    ASSERT_TRUE(eventually([&] { return !received().empty(); }));
    EXPECT_EQ(received(), std::vector<std::string>{"state.get"});
    std::ofstream{gate};
    ASSERT_FALSE(page.get().err);

    // The check at start, in the stable channel.
    ASSERT_TRUE(eventually([&] { return received().size() == 2 && app.UpdateState().State == "failed"; }));
    EXPECT_TRUE(app.UpdateState().Automatic);
    ExpectTheStableChannelChecked(app.UpdateState());

    // The worker is gone: its settings cannot be read, and the channel stays.
    const std::shared_ptr<workerClient> worker = app.worker();
    worker->Close();
    ASSERT_TRUE(worker->done().waitFor(30s));
    ExpectTheStableChannelChecked(app.UpdateCheck());
}

// Settings that the worker could not read as stored come with its defaults in their place (and
// the fixture's preview channel here): neither the channel nor the check at start is taken from
// them. The check at start waits for settings that say so; a later check keeps the channel read
// before.
TEST_F(UpdateControlTest, SettingsTheWorkerCouldNotReadChangeNeitherTheChannelNorTheCheckAtStart)
{
    // Only a preview release: the preview channel would offer it, the stable one nothing.
    publish("v0.2.8-quill-preview.1", "2024-06-02T00:00:00Z", "release_2");
    server.start();
    const fs::path settings = state / "settings.json";
    for (const char* damaged : {"{\"update_channel\": \"stable\"", R"({"update_channel": ["stable"]})"}) {
        SCOPED_TRACE(damaged);
        fs::remove(record);
        updates::testing::writeBytes(settings, damaged);
        {
            App app(root.string(), state.string(), VARDENNE_PYTHON, false, "");
            app.startup(nullptr);
            app.awaitStartup();
            ASSERT_FALSE(app.Call("state.get", {}).err);
        }  // joins a check at start, had one begun
        EXPECT_EQ(received(), std::vector<std::string>{"state.get"}) << "a check at start on the defaults";

        fs::remove(record);
        updates::testing::writeBytes(settings, R"({"update_channel": "stable", "automatic_updates": false})");
        App app(root.string(), state.string(), VARDENNE_PYTHON, false, "");
        ASSERT_FALSE(app.Call("state.get", {}).err);
        updates::testing::writeBytes(settings, damaged);
        ASSERT_FALSE(app.Call("state.get", {}).err);
        ExpectTheStableChannelChecked(app.UpdateCheck());
    }
}

// What the update helper would refuse is said at the check, before anything is downloaded: a
// link on the way to the installation or to the player state folder, at every level, named with
// what to do. Nothing is fetched, and nothing is left in the player state.
TEST_F(UpdateControlTest, ALinkTheHelperWouldRefuseIsNamedAtTheCheck)
{
    publish("v0.2.8", "2024-06-02T00:00:00Z", "release_2");
    server.start();
    const fs::path d = dir.path();
    const auto linked = [](const fs::path& target, const fs::path& at) {
        fs::create_directories(target);
        fs::create_directory_symlink(target, at);
    };
    struct Case {
        const char* name;
        std::function<void()> make;  // the layout; undone by `undo`
        std::function<void()> undo;
        fs::path root;
        fs::path state;
        fs::path link;  // the link named
        std::string remedy;
    };
    const auto noUndo = [] {};
    const auto plainUser = [&] {
        for (const fs::path& at : {state, root / "user"}) {
            if (fs::is_symlink(at)) {
                fs::remove(at);
            }
        }
        fs::create_directories(state);
    };
    const Case cases[] = {
        {"the player state folder is a link", [&] { linked(d / "state-real", d / "state-link"); }, noUndo, root,
         d / "state-link", d / "state-link", "start the launcher with --state-dir"},
        {"user/ is a link",
         [&] {
             fs::remove_all(root / "user");
             linked(d / "user-real" / "vardenne", root / "user");
         },
         plainUser, root, state, root / "user", "start the launcher with --state-dir"},
        {"user/vardenne is a link",
         [&] {
             fs::remove_all(state);
             linked(d / "vardenne-real", state);
         },
         plainUser, root, state, state, "start the launcher with --state-dir"},
        {"a parent of the player state folder is a link", [&] { linked(d / "parent-real", d / "parent-link"); },
         noUndo, root, d / "parent-link" / "saves" / "vardenne", d / "parent-link", "start the launcher with --state-dir"},
        {"the installation is a link", [&] { fs::create_directory_symlink(root, d / "root-link"); }, noUndo,
         d / "root-link", state, d / "root-link", "--project-root"},
        {"a parent of the installation is a link", [&] { fs::create_directory_symlink(d, d / "dir-link"); }, noUndo,
         d / "dir-link" / "Vardenne", state, d / "dir-link", "--project-root"},
        // One level down: the stage is made there, and the helper reads it through plain folders.
        {"the downloads folder is a link", [&] { linked(d / "downloads-real", state / "updates"); },
         [&] { fs::remove(state / "updates"); }, root, state, state / "updates", "remove the link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        {
            App app(c.root.string(), c.state.string(), VARDENNE_PYTHON, false, "");
            const size_t requests = server.requests().size();
            const UpdateStatus s = app.UpdateCheck();
            EXPECT_EQ(s.State, "failed");
            EXPECT_NE(s.Error.find(c.link.string() + " is a link"), std::string::npos) << s.Error;
            EXPECT_NE(s.Error.find(c.remedy), std::string::npos) << s.Error;
            EXPECT_EQ(s.Version, "");
            EXPECT_EQ(server.requests().size(), requests) << "the release list was asked for";
            EXPECT_EQ(app.UpdateDownload().Error, "check for an update before downloading it");
        }
        const fs::path downloads = fs::path(c.state) / "updates";
        EXPECT_TRUE(fs::is_symlink(downloads) ? fs::is_empty(downloads) : !fs::exists(downloads));
        c.undo();
    }
    // Without a link the same installation checks and downloads.
    App app(root.string(), state.string(), VARDENNE_PYTHON, false, "");
    EXPECT_EQ(check(app).State, "available");
}

// What other runs left in the downloads folder goes at the start of a download and at the next
// start, except what a live launcher holds; a launcher keeps only its current stage, and what
// it downloaded goes when it ends.
TEST_F(UpdateControlTest, DownloadsLeaveOnlyWhatALiveLauncherHolds)
{
    publish("v0.2.8", "2024-06-02T00:00:00Z", "release_2");
    server.start();
    const fs::path u = state / "updates";
    const auto leaveLitter = [&] {
        updates::testing::writeBytes(u / "v0.2.8-cut1.zip", "a download killed mid-way");
        fs::create_directories(u / "v0.2.8-cut2" / "bin");  // a stage cut short
        updates::testing::writeBytes(u / "v0.2.8-cut2" / "bin" / "vardenne-worker.exe", "part");
        fs::create_directories(u / "v0.2.8-done");  // the stage of a launcher that has ended
        updates::testing::writeBytes(u / "v0.2.8-done" / "package-manifest.json", "{}");
        updates::testing::writeBytes(u / "v0.2.8-done.lock", "");
    };
    // Another launcher on the same player state, which keeps its stage while it runs.
    auto other = std::make_unique<App>(root.string(), state.string(), VARDENNE_PYTHON, false, "");
    ASSERT_EQ(check(*other).State, "available");
    ASSERT_EQ(other->UpdateDownload().State, "staged");
    const std::vector<std::string> held = updatesFolder();
    ASSERT_EQ(held.size(), 1u);
    leaveLitter();

    App app(root.string(), state.string(), VARDENNE_PYTHON, false, "");
    ASSERT_EQ(check(app).State, "available");
    ASSERT_EQ(app.UpdateDownload().State, "staged");
    std::vector<std::string> now = updatesFolder();
    ASSERT_EQ(now.size(), 2u) << json(now).dump();
    ASSERT_EQ(std::ranges::count(now, held[0]), 1);
    const std::string first = now[0] == held[0] ? now[1] : now[0];
    EXPECT_EQ(updatesFolder(state, true).size(), 4u) << "a lock file for each download held";

    // A second download replaces this launcher's stage once it is staged.
    ASSERT_EQ(app.UpdateDownload().State, "staged");
    now = updatesFolder();
    EXPECT_EQ(now.size(), 2u) << json(now).dump();
    EXPECT_EQ(std::ranges::count(now, held[0]), 1);
    EXPECT_EQ(std::ranges::count(now, first), 0);
    EXPECT_TRUE(app.UpdateState().InstallAvailable);

    // The other launcher ends: its stage goes with it.
    other.reset();
    now = updatesFolder(state, true);
    ASSERT_EQ(now.size(), 2u) << json(now).dump();

    // At the next start, what the runs before left goes; the live launcher's stage stays.
    leaveLitter();
    {
        App next(root.string(), state.string(), VARDENNE_PYTHON, false, "");
        next.startup(nullptr);
        next.awaitStartup();
        EXPECT_EQ(updatesFolder(state, true), now);
    }
}

// An installation of release 1, whose worker program runs the stand-in, with release 2
// published: installs go as far as the launcher takes them.
class InstalledUpdateTest : public UpdateControlTest {
protected:
    void SetUp() override
    {
        UpdateControlTest::SetUp();
        const auto f = fixture("release_1");
        ASSERT_FALSE(updates::StageArchive(Context(), f.archive, installed, f.identity).err);
        const fs::path worker = dir.path() / "worker.sh";
        updates::testing::writeBytes(worker, "#!/bin/sh\nexec '" + std::string(VARDENNE_PYTHON) + "' '" +
                                                 (root / "launcher" / "vardenne_worker.py").string() + "' \"$@\"\n");
        fs::permissions(worker, fs::perms::owner_all);
        ::setenv("VARDENNE_TEST_WORKER", worker.c_str(), 1);
        publish("v0.2.8", "2030-01-01T00:00:00Z", "release_2");
        server.start();
    }
    void TearDown() override
    {
        ::unsetenv("VARDENNE_TEST_WORKER");
        ::unsetenv("VARDENNE_WORKER_MISBEHAVE");
        UpdateControlTest::TearDown();
    }

    std::unique_ptr<App> launcher(const fs::path& stateDir)
    {
        return std::make_unique<App>(installed.string(), stateDir.string(), VARDENNE_PYTHON, false, "");
    }
    // Checks and stages release 2.
    static void stage(App& app)
    {
        ASSERT_EQ(check(app).State, "available");
        ASSERT_EQ(app.UpdateDownload().State, "staged");
    }
    std::string phase() const
    {
        auto [journal, err] = updates::JournalPhase(installed);
        return err ? "error: " + err.message() : journal.present ? journal.phase : "none";
    }
    // A game session that runs until it is stopped, for the player state.
    static void longSessions(const fs::path& stateDir)
    {
        fs::create_directories(stateDir);
        updates::testing::writeBytes(stateDir / "worker-fixture.json",
                                     json{{"session", {{"command", {"sleep", "60"}}}}}.dump());
    }

    const fs::path installed = dir.path() / "Installed";
    const fs::path installedState = installed / "user" / "vardenne";
};

// An install whose worker does not stop gives up before the helper starts: it withdraws the
// preparation, so that nothing is installed when the launcher ends after all and nothing waits
// to be recovered; the player is told that the worker did not stop.
TEST_F(InstalledUpdateTest, AnInstallWhoseWorkerDoesNotStopStartsNoHelper)
{
    ::setenv("VARDENNE_WORKER_MISBEHAVE", "ignore-eof", 1);
    const auto app = launcher(installedState);
    stage(*app);
    const std::shared_ptr<workerClient> worker = app->worker();
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(app->UpdateInstall().message(),
              "the Vardenne worker did not stop in time, so the update was not installed; try again");
    EXPECT_FALSE(fs::exists(installed / ".vardenne-update" / "helper.exe")) << "a helper was started";
    EXPECT_EQ(phase(), "rolled_back");
    EXPECT_FALSE(pendingRecovery(installed.string()).pending);
    // The worker that would not stop is ended, and the window keeps working with a new one.
    EXPECT_TRUE(worker->done().waitFor(30s));
    ::unsetenv("VARDENNE_WORKER_MISBEHAVE");
    EXPECT_FALSE(app->Call("state.get", {}).err);
    EXPECT_NE(app->worker(), worker);
}

// A restore of the previous version is told what happened in its own words when it gives up:
// its worker did not stop, so nothing was restored, and the window keeps working. While it runs,
// no session starts, as while an install runs; once it has given up, one does, and its end is
// followed.
TEST_F(InstalledUpdateTest, ARestoreWhoseWorkerDoesNotStopSaysThatNothingWasRestored)
{
    const auto f = fixture("release_2");
    const fs::path staged = dir.path() / "release-2";
    auto [manifest, stageErr] = updates::StageArchive(Context(), f.archive, staged, f.identity);
    ASSERT_FALSE(stageErr) << stageErr.message();
    updates::Identity identity = f.identity;
    identity.ManifestSHA256 = manifest.SHA256;
    auto [applied, err] =
        updates::PrepareTransaction(Context(), installed, staged, identity, updates::Binding{installedState, false});
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(applied->Apply(Context()));
    ASSERT_FALSE(applied->Close());
    ::setenv("VARDENNE_WORKER_MISBEHAVE", "ignore-eof", 1);
    const auto app = launcher(installedState);
    ASSERT_FALSE(app->Call("state.get", {}).err);
    ASSERT_TRUE(app->UpdateState().RollbackAvailable);
    auto restore = std::async(std::launch::async, [&] { return app->UpdateRestore(); });
    // The restore waits for its worker once it has closed the worker's input, which requests
    // then find closed.
    const auto end = Clock::now() + 20s;
    while (!app->Call("state.get", {}).err && Clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(app->Call("session.start", R"({"mode":"play"})").err, ErrUpdateInstalling);
    ASSERT_EQ(restore.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(restore.get().message(),
              "the Vardenne worker did not stop in time, so the previous version was not restored; try again");
    EXPECT_FALSE(fs::exists(installed / ".vardenne-update" / "helper.exe")) << "a helper was started";
    EXPECT_EQ(phase(), "applied");
    ::unsetenv("VARDENNE_WORKER_MISBEHAVE");
    EXPECT_FALSE(app->Call("state.get", {}).err);
    EXPECT_FALSE(app->Call("session.start", R"({"mode":"play"})").err);
    EXPECT_TRUE(eventually([&] { return app->UpdateState().InstallReason != "Stop the running session before installing an update."; }))
        << "the session's end was not followed";
}

// Another launcher on the same player state runs a game: an install is refused before anything
// is prepared (its helper could only wait for the game in vain), and that launcher keeps its
// game.
TEST_F(InstalledUpdateTest, AGameOfAnotherLauncherStopsTheInstallBeforeItIsPrepared)
{
    longSessions(installedState);
    const auto other = launcher(installedState);
    ASSERT_FALSE(other->Call("session.start", R"({"mode":"play"})").err);
    const auto app = launcher(installedState);
    stage(*app);
    EXPECT_EQ(app->UpdateInstall().message(),
              "Vardenne is running from another launcher window: stop it there before installing an update");
    EXPECT_EQ(phase(), "none");
    EXPECT_FALSE(fs::exists(installed / ".vardenne-update" / "helper.exe"));
    EXPECT_FALSE(other->Call("session.stop", "{}").err);
}

// A launcher on another player state keeps its worker while its game runs and an update of the
// installation waits for its helper: it reads its state and stops its game, and starts none
// until the update is done. (The helper is this test program, which installs nothing.)
TEST_F(InstalledUpdateTest, ALauncherKeepsItsGameWhileAnotherLaunchersUpdateWaits)
{
    const fs::path otherState = dir.path() / "other-state";
    longSessions(otherState);
    const auto other = launcher(otherState);
    ASSERT_FALSE(other->Call("session.start", R"({"mode":"play"})").err);
    const auto app = launcher(installedState);
    stage(*app);
    ASSERT_FALSE(app->UpdateInstall());
    ASSERT_EQ(phase(), "prepared");
    EXPECT_FALSE(other->Call("state.get", {}).err);
    EXPECT_EQ(other->Call("session.start", R"({"mode":"play"})").err, ErrUpdateWaiting);
    EXPECT_FALSE(other->Call("session.stop", "{}").err);
    // Its game has ended: then, like a launcher that starts now, it reaches no worker.
    ASSERT_TRUE(eventually([&] { return other->Call("state.get", {}).err == ErrUpdateWaiting; }));
    EXPECT_EQ(launcher(otherState)->Call("state.get", {}).err, ErrUpdateWaiting);
}

// A link among the installed package's files (a folder or a file the player moved elsewhere),
// which the helper would refuse at the install, is named at the check, before the download.
TEST_F(InstalledUpdateTest, ALinkAmongTheInstalledFilesIsNamedAtTheCheck)
{
    const std::string packageFiles[] = {"notices", "bin/vardenne_fsr3.dll"};
    for (const std::string& moved : packageFiles) {
        SCOPED_TRACE(moved);
        const fs::path at = installed / moved;
        const fs::path elsewhere = dir.path() / "moved";
        fs::rename(at, elsewhere);
        fs::create_symlink(elsewhere, at);
        {
            const auto app = launcher(installedState);
            const size_t requests = server.requests().size();
            const UpdateStatus s = check(*app);
            EXPECT_EQ(s.State, "failed");
            EXPECT_NE(s.Error.find(at.string() + " is a link"), std::string::npos) << s.Error;
            EXPECT_NE(s.Error.find("put what it leads to back in its place (" + elsewhere.string() + ")"),
                      std::string::npos)
                << s.Error;
            EXPECT_EQ(server.requests().size(), requests) << "the release list was asked for";
            EXPECT_FALSE(fs::exists(installedState / "updates"));
        }
        fs::remove(at);
        fs::rename(elsewhere, at);
    }
    // Put back, the installation checks and stages.
    stage(*launcher(installedState));
}

// Another user, who may run the installation but not change it, is told at the check that the
// update needs a user who may change its files (the helper would refuse it only at the install);
// a user who may change them checks as usual. Run as the superuser, the check is made by a child
// as another user; otherwise the installation's folder is made read-only for its owner.
TEST_F(InstalledUpdateTest, AUserWhoMayNotChangeTheInstallationIsToldAtTheCheck)
{
    constexpr uid_t kOther = 65534;
    const bool superuser = ::geteuid() == 0;
    const auto said = [&] {
        const Error err = updates::CheckUpdatable(installed, installedState);
        return err ? err.message() : "";
    };
    const auto checked = [&] {
        if (!superuser) {
            return said();
        }
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(out[0]);
            const bool changed = ::setresgid(kOther, kOther, kOther) == 0 && ::setresuid(kOther, kOther, kOther) == 0;
            const std::string text = changed ? said() : "setresuid";
            const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::_exit(written ? 0 : 1);
        }
        ::close(out[1]);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
            text.append(buf, static_cast<size_t>(n));
        }
        ::close(out[0]);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
        return text;
    };
    // An installation that every user may read and run, as a shared one is.
    fs::create_directories(installedState);
    const fs::perms shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir.path(), shared);
    fs::permissions(installed, shared);
    if (!superuser) {
        fs::permissions(installed, fs::perms::owner_write, fs::perm_options::remove);
    }
    EXPECT_EQ(checked(), "updates cannot change the installation " + installed.string() + ": change " +
                             installed.string() + ": permission denied; install updates as a user who may change its files");
    if (superuser) {
        for (const auto& e : fs::recursive_directory_iterator(installed)) {
            ASSERT_EQ(::lchown(e.path().c_str(), kOther, kOther), 0) << e.path();
        }
        ASSERT_EQ(::lchown(installed.c_str(), kOther, kOther), 0);
    } else {
        fs::permissions(installed, fs::perms::owner_write, fs::perm_options::add);
    }
    EXPECT_EQ(checked(), "");
}

// Two launchers installing at once: the second is told that an update is being installed,
// undoes nothing of the first one's, and goes on.
TEST_F(InstalledUpdateTest, TheSecondOfTwoInstallsAtOnceSaysThatAnUpdateIsBeingInstalled)
{
    const auto app = launcher(installedState);
    stage(*app);
    // The first launcher holds the update lock, as while it prepares.
    auto [first, err] = updates::openInstallation(installed);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(app->UpdateInstall(), ErrUpdateUnderWay);
    EXPECT_FALSE(first->Close());
    EXPECT_EQ(phase(), "none");
    EXPECT_TRUE(app->UpdateState().InstallAvailable);
    EXPECT_FALSE(app->Call("session.start", R"({"mode":"play"})").err);
}

}  // namespace
} // namespace update_test
}  // namespace launcher
