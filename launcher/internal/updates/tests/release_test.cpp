// The release channel against a loopback HTTPS release server (release_server.py) that answers
// for the test build's release hosts: checks, downloads, redirects, statuses, limits and
// cancellation, with receipts signed by the release signing tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <optional>
#include <thread>

#include "internal/updates/client.h"
#include "internal/updates/settings.h"
#include "release_fixture.h"
#include "release_server.h"

namespace launcher::updates::testing {
namespace {

using namespace std::chrono_literals;

// A release's bytes: its archive, receipt and signature, and its entry of the release list.
struct Published {
    // Given to the signer together with the receipt, so changing it later leaves a signature that
    // no longer belongs to the release.
    std::string tag;
    std::string archive;
    std::string receipt;
    std::string signature;
    // Goes stale when the tag or one of the byte strings changes; tests that edit those call
    // describe() again, and tests that want a wrong entry edit it directly.
    json entry;

    // Recomputes the entry from the bytes.
    void describe(const std::string& published)
    {
        // The prerelease flag is read from the tag: "v1.3.0-quill-preview.1" gives true, "v1.2.3"
        // gives false. The order of the assets matters to the tests, which reach the signature as
        // assets[2].
        entry = {{"tag_name", tag},
                 {"draft", false},
                 {"prerelease", tag.find("-quill-preview.") != std::string::npos},
                 {"published_at", published},
                 {"assets",
                  {assetEntry(tag, kArchiveAssetName, archive), assetEntry(tag, kReceiptAssetName, receipt),
                   assetEntry(tag, kSignatureAssetName, signature)}}};
    }
};

// Gives a test its own scratch folder and server. A test makes releases, adds their routes and the
// list, and calls server.start() itself; nothing is reachable before that. Routes added or cleared
// after the start count too, because the server object rewrites its configuration on each change.
class ReleaseChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Proxy settings inherited from the shell could steer requests away from the loopback
        // server, so both spellings of the variables are dropped.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(name);
        }
    }

    Published make(const std::string& tag, const std::string& published, std::string archive)
    {
        // The order of the steps matters: the receipt holds the archive's digest and size, the
        // signature covers the tag and the exact receipt text, and the entry holds the digests of
        // all three. An earlier value changed afterwards makes the later ones wrong.
        Published p;
        p.tag = tag;
        p.archive = std::move(archive);
        p.receipt = receiptFor(p.archive).dump(2) + "\n";
        p.signature = signReceipt(dir.path(), "release.pem", tag, p.receipt);
        p.describe(published);
        return p;
    }

    static void serve(ReleaseServer& server, const Published& p)
    {
        // Adds the three asset routes but not the list, and clears nothing, so several releases
        // can be served side by side.
        server.serve(assetURL(p.tag, kArchiveAssetName), p.archive);
        server.serve(assetURL(p.tag, kReceiptAssetName), p.receipt);
        server.serve(assetURL(p.tag, kSignatureAssetName), p.signature);
    }

    static void serveList(ReleaseServer& server, const json& list) { server.serve(releaseListURL(), list.dump()); }

    // Serves one release as the whole list and checks the stable channel.
    Error checkOnly(const Published& p)
    {
        // Dropping the old routes lets one test call this repeatedly with different versions of a
        // release. The server must already be running, since nothing here starts it.
        server.clear();
        serve(server, p);
        serveList(server, json::array({p.entry}));
        return CheckReleaseOn(Context(), "stable").err;
    }

    // Declared before the server, which takes its path. Members are destroyed in reverse order, so
    // the server process has ended before its folder is removed.
    TempDir dir;
    ReleaseServer server{dir.path()};
};

TEST_F(ReleaseChannelTest, ASignedReleaseIsFoundAndDownloaded)
{
    const Published older = make("v1.1.0", "2024-04-01T10:00:00Z", randomBytes(100, 1));
    // The size is 96 pieces of 32 KiB plus 7 bytes, so the download cannot end on a full piece and
    // must report a short one.
    const Published current = make("v1.2.3", "2024-05-01T10:00:00Z", randomBytes(3 * 1024 * 1024 + 7, 2));
    const Published preview = make("v1.3.0-quill-preview.1", "2024-06-01T10:00:00Z", randomBytes(100, 3));
    for (const Published* p : {&older, &current, &preview}) {
        serve(server, *p);
    }
    // The expected stable release stands in the middle, so a check that took the first or the last
    // entry, or the highest version without regard to previews, would fail.
    serveList(server, json::array({older.entry, current.entry, preview.entry}));
    server.start();

    Result<Release> found = CheckReleaseOn(Context(), "stable");
    ASSERT_FALSE(found.err) << found.err.message();
    const Release& r = found.value;
    EXPECT_EQ(r.Tag, "v1.2.3");
    EXPECT_EQ(r.Published, parseRFC3339("2024-05-01T10:00:00Z").value);
    EXPECT_EQ(r.URL, assetURL("v1.2.3", kArchiveAssetName));
    EXPECT_EQ(r.Identity.Size, static_cast<int64_t>(current.archive.size()));
    EXPECT_EQ(r.Identity.SHA256, digestBytes(current.archive));
    // The source revision and the runtime digest appear in the receipt and not in the list entry,
    // so these two values show that the receipt was read.
    EXPECT_EQ(r.Identity.SourceRevision, kSourceRevision);
    EXPECT_EQ(r.Identity.RuntimeSHA256, kRuntimeDigest);
    // The same list gives the preview on the other channel. This second check adds three requests
    // to the log counted below.
    EXPECT_EQ(CheckReleaseOn(Context(), "preview").value.Tag, preview.tag);

    const fs::path destination = dir.path() / "download.zip";
    std::vector<std::pair<int64_t, int64_t>> progress;
    const Error err = DownloadRelease(
        Context(), destination, [&](int64_t done, int64_t total) { progress.emplace_back(done, total); }, r);
    ASSERT_FALSE(err) << err.message();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB strings on a mismatch.
    EXPECT_TRUE(readFile(destination) == current.archive);
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(r.Identity.Size, r.Identity.Size));
    // Starting from 0 puts the first report under the same rules as the others: it must be above 0
    // and at most 32768. The strict comparison also rules out a repeated report.
    int64_t previous = 0;
    for (const auto& [done, total] : progress) {
        EXPECT_EQ(total, r.Identity.Size);
        EXPECT_GT(done, previous);
        EXPECT_LE(done - previous, 32 * 1024) << "chunks of at most 32 KiB";
        previous = done;
    }

    // Every request carried the updater's headers; the check fetched the list, the receipt and
    // its signature.
    const std::vector<json> requests = server.requests();
    // Three requests for the stable check, three for the preview check and one for the archive.
    // Stable is at 0 to 2, preview at 3 to 5 and the download at 6, so this must hold before the
    // fixed indexes below are used.
    ASSERT_EQ(requests.size(), 7u);
    for (const json& q : requests) {
        EXPECT_EQ(q["user_agent"], "Vardenne-Quill-Updater/1");
        EXPECT_EQ(q["accept"], "application/vnd.github+json");
    }
    const auto path = [](const std::string& url) { return url.substr(url.find('/', 8)); };
    EXPECT_EQ(requests[0]["path"], path(releaseListURL()));
    EXPECT_EQ(requests[0]["host"], buildSettings().apiHost);
    EXPECT_EQ(requests[1]["path"], path(assetURL("v1.2.3", kReceiptAssetName)));
    EXPECT_EQ(requests[2]["path"], path(assetURL("v1.2.3", kSignatureAssetName)));
    EXPECT_EQ(requests[6]["path"], path(r.URL));
}

TEST_F(ReleaseChannelTest, AReceiptRelabelledUnderANewerTagIsRefused)
{
    // A genuine older release, whose receipt and signature are published again under a newer
    // tag with list entries that agree with the bytes.
    const Published genuine = make("v1.0.0", "2024-01-01T00:00:00Z", randomBytes(5000, 4));
    // The copy keeps the archive, receipt and signature bytes. describe() then builds addresses
    // for the new tag and digests that match, which leaves the tag under the signature, v1.0.0, as
    // the one thing that disagrees.
    Published relabelled = genuine;
    relabelled.tag = "v1.1.0";
    relabelled.describe("2024-02-01T00:00:00Z");
    serve(server, genuine);
    serve(server, relabelled);
    // The genuine v1.0.0 stays in the list, so the expected error also shows that the check does
    // not fall back to an older release when the newest one fails.
    serveList(server, json::array({genuine.entry, relabelled.entry}));
    server.start();

    const Result<Release> r = CheckReleaseOn(Context(), "stable");
    EXPECT_EQ(r.err, ErrReceiptSignature);
    EXPECT_EQ(r.err.message(), "release receipt signature is invalid");
    EXPECT_EQ(r.value.Tag, "") << "no release on error";
}

TEST_F(ReleaseChannelTest, OnlyReceiptsSignedByTheReleaseKeyPass)
{
    // A change that edits bytes calls describe() again, so sizes and digests agree and the check
    // gets as far as the rule under test. A change to the entry alone leaves the bytes as they
    // were.
    struct Case {
        const char* what;
        std::function<void(Published&)> change;
        Error expected;
    };
    const std::vector<Case> cases = {
        {"signed with another key",
         [&](Published& p) {
             p.signature = signReceipt(dir.path(), "other.pem", p.tag, p.receipt);
             p.describe("2024-01-01T00:00:00Z");
         },
         ErrReceiptSignature},
        {"one receipt byte changed, its digest recomputed",
         [&](Published& p) {
             // Replaces the first "v" of the runtime ABI with "V". The length stays the same and
             // the text is still valid JSON, so the signature is what finds the change.
             p.receipt[p.receipt.find("vardenne-native-1")] = 'V';
             p.describe("2024-01-01T00:00:00Z");
         },
         ErrReceiptSignature},
        {"no signature asset", [](Published& p) { p.entry["assets"].erase(2); }, ErrInvalidAsset},
        {"two signature assets", [](Published& p) { p.entry["assets"].push_back(p.entry["assets"][2]); },
         ErrDuplicateSignature},
        {"signature bytes that differ from the listed digest",
         [](Published& p) { p.entry["assets"][2]["digest"] = digestOf("another signature"); }, ErrReceiptIntegrity},
        {"a signature file over 4 KiB",
         [](Published& p) {
             // Pads with newlines to exactly 4097 bytes, one more than 4 KiB. The signature must
             // be shorter than that to begin with, or the unsigned subtraction would wrap around.
             p.signature += std::string(4097 - p.signature.size(), '\n');
             p.describe("2024-01-01T00:00:00Z");
         },
         ErrInvalidAsset},
    };
    // Started once, before there are routes; checkOnly() swaps the routes for each case while the
    // server runs.
    server.start();
    int n = 0;
    for (const Case& c : cases) {
        Published p = make("v2.0." + std::to_string(n++), "2024-01-01T00:00:00Z", randomBytes(300, 5));
        // The untouched release has to pass first. Otherwise a fault in the fixture could look
        // like the refusal that the case expects.
        ASSERT_FALSE(checkOnly(p)) << "unchanged";
        c.change(p);
        EXPECT_EQ(checkOnly(p), c.expected) << c.what;
    }
}

TEST_F(ReleaseChannelTest, TheListsStatusAndSizeAreChecked)
{
    const Published p = make("v1.0.0", "2024-01-01T00:00:00Z", randomBytes(100, 6));
    const std::string list = json::array({p.entry}).dump();
    // JSON allows trailing spaces, so the padded text holds the same list and differs in length
    // alone. It comes to exactly 4194304 bytes, or 4 MiB.
    const std::string full = list + std::string(4194304 - list.size(), ' ');

    // The same release list under statuses and sizes.
    struct Case {
        int status;
        std::string body;
    };
    server.start();
    // 4194304 bytes pass and 4194305 do not. The 404 and 500 answers carry a valid list, so the
    // status alone must cause the refusal.
    for (const Case& c : {Case{200, full}, Case{200, full + " "}, Case{404, list}, Case{500, list}}) {
        // serve() appends routes, so without this the list's address would keep the route of the
        // previous case as well.
        server.clear();
        serve(server, p);
        server.serve(releaseListURL(), c.body, c.status);
        const Error err = CheckReleaseOn(Context(), "stable").err;
        if (c.status != 200) {
            // An ASSERT, because the next line dereferences the result of the same conversion.
            ASSERT_TRUE(as<HTTPStatusError>(err)) << err.message();
            EXPECT_EQ(as<HTTPStatusError>(err)->status(), c.status);
            EXPECT_EQ(err.message(), textf("update request returned HTTP %d", c.status));
        } else if (c.body.size() == 4194304) {
            EXPECT_FALSE(err) << "a list of exactly 4 MiB: " << err.message();
        } else {
            EXPECT_EQ(err, ErrMetadataTooLarge);
        }
    }
}

TEST_F(ReleaseChannelTest, RedirectsAreFollowedOnlyToTheReleaseHosts)
{
    const BuildSettings& s = buildSettings();
    const std::string web = textf("https://%s", s.webHost);
    const std::string assets = textf("https://%s", s.assetHosts[0]);
    const std::string outside = textf("https://%s", VARDENNE_TEST_OUTSIDE_HOST);

    // A chain of n redirects across the release hosts.
    const auto chain = [&](const std::string& name, int n) {
        for (int i = 0; i < n; ++i) {
            // Even steps sit on the web host and odd ones on the asset host, and each points to
            // the other. Steps 0, 3, 6 and 9 answer 302 and the rest 307, so both statuses occur
            // along the way.
            server.redirect(textf("%s/%s/%d", i % 2 ? assets : web, name, i),
                            textf("%s/%s/%d", i % 2 ? web : assets, name, i + 1), i % 3 == 0 ? 302 : 307);
        }
        // Step n is the first one with a real body. Its host follows the same alternation: /nine/9
        // is on the asset host, /ten/10 on the web host.
        server.serve(textf("%s/%s/%d", n % 2 ? assets : web, name, n), "end of " + name);
        return textf("%s/%s/0", web, name);
    };
    const std::string nine = chain("nine", 9);
    // One redirect more than the chain that is accepted, so the two pin the limit from both sides.
    const std::string ten = chain("ten", 10);
    // The outside host has a working route on purpose. A client that followed the redirect would
    // get an answer and leave a line in the request log, which the loop at the end would find.
    server.redirect(web + "/outside", outside + "/payload", 301);
    server.serve(outside + "/payload", "not ours");
    server.redirect(web + "/plain", "http://" + std::string(s.webHost) + "/x", 308);
    // Port 443 is the default for HTTPS, yet an address that spells it out is refused with the
    // same error as plain HTTP.
    server.redirect(web + "/port", web + ":443/x", 303);
    // An empty Location gives nothing to follow, so the answer is reported as an ordinary HTTP 302
    // failure.
    server.redirect(web + "/nowhere", "", 302);
    // Resolved against "/relative", "../x" becomes "/x", because a path cannot climb above the
    // root.
    server.redirect(web + "/relative", "../x", 302);
    server.serve(web + "/x", "x");
    server.start();

    Client client = releaseClient();
    Result<std::string> body = fetchMetadata(Context(), client, nine, 1000);
    ASSERT_FALSE(body.err) << body.err.message();
    EXPECT_EQ(body.value, "end of nine");
    EXPECT_EQ(fetchMetadata(Context(), client, web + "/relative", 1000).value, "x");

    EXPECT_EQ(get(Context(), client, ten).err, ErrTooManyRedirects);
    EXPECT_EQ(get(Context(), client, web + "/outside").err, ErrUntrustedHost);
    EXPECT_EQ(get(Context(), client, web + "/plain").err, ErrInsecureURL);
    EXPECT_EQ(get(Context(), client, web + "/port").err, ErrInsecureURL);
    EXPECT_EQ(get(Context(), client, web + "/nowhere").err.message(), "update request returned HTTP 302");
    // The host and scheme rules hold for the first address as well as for redirect targets.
    EXPECT_EQ(get(Context(), client, outside + "/payload").err, ErrUntrustedHost);
    EXPECT_EQ(get(Context(), client, "http://" + std::string(s.webHost) + "/x").err, ErrInsecureURL);

    // An error alone would not show that the client kept from asking first, so the server's log is
    // searched too.
    for (const json& q : server.requests()) {
        EXPECT_NE(q["host"], VARDENNE_TEST_OUTSIDE_HOST) << "a refused host is never asked";
        EXPECT_NE(q["path"], "/ten/10") << "the tenth redirect is not followed";
    }
}

TEST_F(ReleaseChannelTest, AFailedDownloadLeavesNoFile)
{
    const std::string archive = randomBytes(70000, 7);
    std::string upper = digestBytes(archive);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Built by hand instead of through a release check, so the tests can hand DownloadRelease
    // values that a check might never return.
    const auto releaseOf = [&](const std::string& tag) {
        Release r;
        r.Tag = tag;
        r.URL = assetURL(tag, kArchiveAssetName);
        r.Identity.Size = static_cast<int64_t>(archive.size());
        r.Identity.SHA256 = digestBytes(archive);
        return r;
    };
    std::string changed = archive;
    // Flips one bit and keeps the size, so the digest is the only thing that can tell.
    changed[4321] ^= 1;

    struct Case {
        const char* what;
        std::string served;
        int status;
        std::function<void(Release&)> change;
        std::function<bool(const Error&)> expected;
    };
    // Turns an expected error into a predicate and keeps its own copy of it. The local name hides
    // launcher::is, which is why the calls in this test spell out the namespace.
    const auto is = [](const Error& want) { return [want](const Error& e) { return launcher::is(e, want); }; };
    const std::vector<Case> cases = {
        {"one byte too many", archive + "x", 200, nullptr, is(ErrDownloadVerification)},
        {"one byte short", archive.substr(1), 200, nullptr, is(ErrDownloadVerification)},
        {"a changed byte", changed, 200, nullptr, is(ErrDownloadVerification)},
        {"an upper-case digest", archive, 200, [&](Release& r) { r.Identity.SHA256 = upper; },
         is(ErrDownloadVerification)},
        {"not found", archive, 404, nullptr,
         [](const Error& e) { return as<HTTPStatusError>(e) && as<HTTPStatusError>(e)->status() == 404; }},
    };
    // The case number is part of the tag, v3.0.0 to v3.0.4, so each case has its own address and
    // the routes can all be set before the start.
    for (size_t i = 0; i < cases.size(); ++i) {
        server.serve(assetURL(textf("v3.0.%d", i), kArchiveAssetName), cases[i].served, cases[i].status);
    }
    server.redirect(assetURL("v3.1.0", kArchiveAssetName), textf("https://%s/x.zip", VARDENNE_TEST_OUTSIDE_HOST));
    server.start();

    for (size_t i = 0; i < cases.size(); ++i) {
        Release r = releaseOf(textf("v3.0.%d", i));
        // A null change means the release stays correct and the fault is in what the server sends.
        // Calling an empty std::function would throw.
        if (cases[i].change) {
            cases[i].change(r);
        }
        const fs::path destination = dir.path() / textf("case-%d.zip", i);
        // There is no progress callback here; the download has to work without one.
        const Error err = DownloadRelease(Context(), destination, nullptr, r);
        EXPECT_TRUE(cases[i].expected(err)) << cases[i].what << ": " << err.message();
        EXPECT_FALSE(fs::exists(destination)) << cases[i].what;
    }
    const fs::path offHosts = dir.path() / "off-hosts.zip";
    EXPECT_TRUE(launcher::is(DownloadRelease(Context(), offHosts, nullptr, releaseOf("v3.1.0")), ErrUntrustedHost));
    EXPECT_FALSE(fs::exists(offHosts));

    // A malformed release is refused before anything is created or asked.
    const size_t asked = server.requests().size();
    // Each edit spoils one part of a release that is otherwise valid. Replacing the five
    // characters "https" with "http" changes the scheme alone, and kArchiveLimit + 1 is the first
    // size over the limit.
    const std::vector<std::pair<const char*, std::function<void(Release&)>>> malformed = {
        {"tag", [](Release& r) { r.Tag = "v3.0"; }},
        {"URL", [](Release& r) { r.URL = assetURL(r.Tag, "other.zip"); }},
        {"plain HTTP", [](Release& r) { r.URL.replace(0, 5, "http"); }},
        {"size 0", [](Release& r) { r.Identity.Size = 0; }},
        {"size over 1 GiB", [](Release& r) { r.Identity.Size = kArchiveLimit + 1; }},
        {"digest", [](Release& r) { r.Identity.SHA256 = "sha256:" + r.Identity.SHA256; }},
    };
    for (const auto& [what, change] : malformed) {
        Release r = releaseOf("v3.0.0");
        change(r);
        const fs::path destination = dir.path() / "malformed.zip";
        EXPECT_EQ(DownloadRelease(Context(), destination, nullptr, r), ErrInvalidDownloadIdentity) << what;
        EXPECT_FALSE(fs::exists(destination)) << what;
    }
    EXPECT_EQ(server.requests().size(), asked);

    // An existing destination is left as it was.
    const fs::path existing = dir.path() / "existing.zip";
    writeFile(existing, "keep");
    const Error err = DownloadRelease(Context(), existing, nullptr, releaseOf("v3.0.0"));
    ASSERT_TRUE(as<SystemError>(err)) << err.message();
    // EEXIST means that the file is created exclusively and not opened for overwriting.
    EXPECT_EQ(as<SystemError>(err)->code(), EEXIST);
    EXPECT_EQ(readFile(existing), "keep");
    // The count has not moved, so the destination is opened before the network is used.
    EXPECT_EQ(server.requests().size(), asked);
}

TEST_F(ReleaseChannelTest, ACancelledOrExpiredDownloadStopsAndLeavesNoFile)
{
    const std::string archive = randomBytes(200000, 8);
    Release r;
    r.Tag = "v4.0.0";
    r.URL = assetURL(r.Tag, kArchiveAssetName);
    r.Identity.Size = static_cast<int64_t>(archive.size());
    r.Identity.SHA256 = digestBytes(archive);
    // The server sends part of the archive and then nothing more.
    const int64_t sent = 50000;
    // One route serves both passes: the connection stays open after 50000 of the 200000 bytes, so
    // the download can end only by cancellation or by its deadline.
    server.serve(r.URL, archive, 200, json::object(), sent);
    server.start();

    // The first pass is cancelled by the helper thread; the second is left to run into its 500 ms
    // deadline.
    for (const bool deadline : {false, true}) {
        CancelContext cc = deadline ? withTimeout(Context(), 500ms) : withCancel(Context());
        std::promise<void> stalled;
        bool signalled = false;
        const auto progress = [&](int64_t done, int64_t) {
            // Reports are cumulative, so the last one before the stall is exactly 50000. The flag
            // guards the promise, because a second set_value() would throw.
            if (done == sent && !signalled) {
                signalled = true;
                stalled.set_value();
            }
        };
        // Cancels while the download waits for bytes that do not come.
        std::thread canceller([&, future = stalled.get_future()]() mutable {
            future.wait();
            if (!deadline) {
                // The signal comes from inside the progress callback. The pause gives the download
                // time to return from it and wait for more bytes, which is the state to be
                // interrupted.
                std::this_thread::sleep_for(100ms);
                cc.cancel();
            }
        });
        const fs::path destination = dir.path() / (deadline ? "expired.zip" : "cancelled.zip");
        const Error err = DownloadRelease(cc.ctx, destination, progress, r);
        // When the download ends before the stall, nothing has fulfilled the promise yet, and
        // without this the helper would wait forever and join() would hang.
        if (!signalled) {
            stalled.set_value();
        }
        // The thread uses locals of this pass by reference and must end before they do; destroying
        // a thread that is still joinable would also end the program.
        canceller.join();
        EXPECT_TRUE(signalled) << "the download reached the stall";
        EXPECT_TRUE(launcher::is(err, deadline ? ErrDeadlineExceeded : ErrCanceled)) << err.message();
        EXPECT_FALSE(fs::exists(destination));
        // For the pass that was cancelled already this is a second call, so cancelling twice must
        // be harmless.
        cc.cancel();
    }
}

}  // namespace
}  // namespace launcher::updates::testing
