// The release channel's checks on bytes: tags, digests, times, the choice of a release from the
// list, and the receipt with its signature. No network.
#include <gtest/gtest.h>

#include "internal/updates/client.h"
#include "internal/updates/settings.h"
#include "internal/updates/timestamp.h"
#include "release_fixture.h"

namespace launcher::updates::testing {
namespace {

// Builds release lists, receipts and signatures in memory and feeds them to the updater's own
// functions, comparing results and exact error values. The lists go through chooseRelease, whose
// releaseCandidate is what decodeReceipt later checks a receipt against to give a Release. Tag,
// hex and time parsing are exercised first, because the release data contains all three. Signature
// and URL checks are called directly and share the build's settings, so the expected hosts and the
// signing key come from buildSettings. The fixtures are rebuilt for each test, so a changed list
// or candidate does not reach the next one.
TEST(ReleaseTags, FollowTheTagPattern)
{
    // Leading zeros are accepted, as in v01, and the preview number may have more than one digit.
    for (const char* tag : {"v0.2.7", "v10.20.30", "v1.2.3-quill-preview.4", "v01.0.0-quill-preview.10"}) {
        EXPECT_TRUE(validTag(tag)) << tag;
    }
    // The match covers the whole string, so a trailing space or line feed is enough to fail. The
    // digit in the full-width entry is not ASCII and does not count as a digit.
    for (const char* tag : {"", "v", "1.2.3", "V1.2.3", "v1.2", "v1.2.3.4", "v1..3", "v1.2.3-", "v1.2.3-quill-preview",
                            "v1.2.3-quill-preview.", "v1.2.3-quill-preview.x", "v1.2.3-beta.1", "v1.2.3 ",
                            "v1.2.3\n", "v1.2.3-quill-preview.1-quill-preview.2", "v１.2.3",
                            // Numbers beyond 64 bits, which no version comparison could read.
                            "v0.2.99999999999999999999999", "v18446744073709551616.0.0",
                            "v1.2.3-quill-preview.18446744073709551616"}) {
        EXPECT_FALSE(validTag(tag)) << quote(tag);
    }
    // This is 2^64 - 1; the list above holds the next number, 18446744073709551616, which must
    // fail.
    EXPECT_TRUE(validTag("v18446744073709551615.0.0")) << "the largest number that fits";
    // A very long tag is matched without deep recursion.
    EXPECT_TRUE(validTag("v1.2." + std::string(1 << 20, '0') + "7"));
}

// validHex takes the expected length in bytes, not characters: a SHA-256 digest of 64 characters
// is checked with 32, a revision of 40 characters with 20.
TEST(ReleaseDigests, AreLowerCaseSHA256AndHexIsCheckedByLength)
{
    // The digest of no input is a real value, not an empty string, so an empty file can still be
    // compared.
    EXPECT_EQ(digestBytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digestBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Writing "a" and then "bc" must equal hashing "abc" at once; the digest may not depend on how
    // the data is split into chunks.
    sha256Writer running;
    running.write(std::string_view("a"));
    running.write(std::string_view("bc"));
    EXPECT_EQ(running.hexDigest(), digestBytes("abc"));

    const std::string digest = digestBytes("abc");
    EXPECT_TRUE(validHex(digest, 32));
    EXPECT_TRUE(validHex("ABCDEF0123456789abcdef0123456789ABCDEF01", 20)) << "either letter case";
    EXPECT_FALSE(validHex(digest, 20));
    EXPECT_FALSE(validHex(digest.substr(1), 32)) << "odd length";
    // The length is still 64 here, so only the check of the characters can refuse it.
    EXPECT_FALSE(validHex(digest.substr(0, 63) + "g", 32));
    std::string spaced = digest;
    spaced[0] = ' ';
    EXPECT_FALSE(validHex(spaced, 32));
    // Zero bytes expected and none given is a match; a caller that needs a digest must pass its
    // real length.
    EXPECT_TRUE(validHex("", 0));
}

// Parsed times are seconds from 1970 plus nanoseconds, with the offset already removed, so two
// spellings of one instant compare equal.
TEST(ReleaseTimes, ReadRFC3339)
{
    struct Case {
        const char* text;
        int64_t seconds;
        int32_t nanos;
    };
    // The offset is subtracted: 14:34:56+02:00 and 12:04:56-00:30 both become 12:34:56Z, or
    // 1709210096. Digits after the ninth decimal are cut off, and a time before 1970 gives
    // negative seconds.
    for (const Case& c : std::initializer_list<Case>{
             {"1970-01-01T00:00:00Z", 0, 0},
             {"2024-02-29T12:34:56Z", 1709210096, 0},
             {"2024-02-29T14:34:56+02:00", 1709210096, 0},
             {"2024-02-29T12:04:56-00:30", 1709210096, 0},
             {"2024-02-29T12:34:56.5Z", 1709210096, 500000000},
             {"2024-02-29T12:34:56.123456789123Z", 1709210096, 123456789},
             {"1969-12-31T23:59:59Z", -1, 0},
             {"0001-01-01T00:00:00Z", Time::kZeroSeconds, 0},
         }) {
        Result<Time> t = parseRFC3339(c.text);
        ASSERT_FALSE(t.err) << c.text << ": " << t.err.message();
        EXPECT_EQ(t.value.seconds, c.seconds) << c.text;
        EXPECT_EQ(t.value.nanos, c.nanos) << c.text;
    }
    // Zero means the first instant of year 1, not 1970. The choice of a release treats it as
    // having no publication time, so it must be recognised under any offset, while one nanosecond
    // later is already a real time.
    EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z").value.isZero());
    EXPECT_TRUE(parseRFC3339("0001-01-01T01:00:00+01:00").value.isZero()) << "the same instant";
    EXPECT_FALSE(parseRFC3339("0001-01-01T00:00:00.000000001Z").value.isZero());

    // The parser is strict about form and calendar: T and Z must be upper case, a zone is
    // required, its offset needs the colon, 2023 has no 29 February, and second 60 is refused.
    for (const char* text : {"", "2024-02-29", "2024-02-29 12:34:56Z", "2024-02-29t12:34:56Z", "2024-02-29T12:34:56",
                             "2024-02-29T12:34:56z", "2023-02-29T12:34:56Z", "2024-13-01T00:00:00Z",
                             "2024-04-31T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z",
                             "2024-01-01T00:00:60Z", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0100",
                             "2024-01-01T00:00:00+24:00", "2024-01-01T00:00:00Zjunk", "+2024-01-01T00:00:00Z"}) {
        EXPECT_TRUE(parseRFC3339(text).err) << text;
    }
}

// A release list made of entries, with assets whose bytes are given.
class ReleaseListTest : public ::testing::Test {
protected:
    // Makes one list entry that passes the checks unless a test changes it. With withReceipt false
    // it would carry the archive alone.
    static json release(const std::string& tag, const std::string& published, bool withReceipt = true)
    {
        // The order matters to the tests below, which address the assets by position: 0 is the
        // archive, 1 the receipt, 2 the signature.
        json assets = json::array({assetEntry(tag, kArchiveAssetName, archive)});
        if (withReceipt) {
            assets.push_back(assetEntry(tag, kReceiptAssetName, "{}"));
            assets.push_back(assetEntry(tag, kSignatureAssetName, "signature"));
        }
        return {{"tag_name", tag}, {"draft", false}, {"prerelease", false}, {"published_at", published},
                {"assets", assets}};
    }

    // Goes through text rather than passing the JSON value, so the decoder runs as it does on a
    // response body.
    static Result<releaseCandidate> choose(std::string_view channel, const json& list)
    {
        return chooseRelease(channel, list.dump());
    }

    // Static because the static release() hashes and measures it for the archive's entry.
    static inline const std::string archive = "PK archive bytes";
};

// The newest release is neither first nor last in the list, so picking by position would fail. The
// preview channel takes the later of both kinds of tag, while stable looks at plain ones.
TEST_F(ReleaseListTest, ChannelsChooseTheNewestEligibleRelease)
{
    const json list = json::array({
        release("v1.0.0", "2024-01-01T00:00:00Z"),
        release("v1.2.0-quill-preview.1", "2024-03-01T00:00:00Z"),
        release("v1.1.0", "2024-02-01T00:00:00Z"),
        release("v0.9.0", "2023-12-01T00:00:00Z"),
    });
    Result<releaseCandidate> stable = choose("stable", list);
    ASSERT_FALSE(stable.err) << stable.err.message();
    EXPECT_EQ(stable.value.Tag, "v1.1.0") << "the newer preview is skipped on stable";
    // Times are compared as parsed instants, not as text.
    EXPECT_EQ(stable.value.Published, parseRFC3339("2024-02-01T00:00:00Z").value);
    EXPECT_EQ(stable.value.archive.URL, assetURL("v1.1.0", kArchiveAssetName));
    EXPECT_EQ(stable.value.receipt.Name, kReceiptAssetName);
    EXPECT_EQ(stable.value.signature.Name, kSignatureAssetName);

    Result<releaseCandidate> preview = choose("preview", list);
    ASSERT_FALSE(preview.err) << preview.err.message();
    EXPECT_EQ(preview.value.Tag, "v1.2.0-quill-preview.1");

    // Channel names are matched exactly. An empty name does not fall back to stable, and case and
    // trailing spaces count.
    for (const char* channel : {"", "Stable", "beta", "stable "}) {
        EXPECT_EQ(choose(channel, list).err, ErrUnknownChannel) << channel;
    }
}

// Entries that cannot be offered are passed over without failing the whole list, so one unfinished
// release does not hide an older usable one.
TEST_F(ReleaseListTest, IneligibleReleasesAreSkipped)
{
    json draft = release("v3.0.0", "2024-06-01T00:00:00Z");
    draft["draft"] = true;
    json unpublished = release("v3.1.0", "2024-06-01T00:00:00Z");
    unpublished.erase("published_at");
    json nullTime = release("v3.2.0", "2024-06-01T00:00:00Z");
    nullTime["published_at"] = nullptr;
    const json zeroTime = release("v3.3.0", "0001-01-01T00:00:00Z");
    json noArchive = release("v3.4.0", "2024-06-01T00:00:00Z");
    // Takes out the archive at position 0 and leaves the receipt and the signature in place.
    noArchive["assets"].erase(0);
    const json older = release("v1.0.0", "2024-01-01T00:00:00Z");

    // Most of the skipped entries are newer than v1.0.0 and would win if they counted. The null
    // stands for an empty list entry and is skipped as well.
    const json list = json::array({draft, unpublished, nullTime, zeroTime, noArchive, nullptr, older});
    Result<releaseCandidate> chosen = choose("preview", list);
    ASSERT_FALSE(chosen.err) << chosen.err.message();
    EXPECT_EQ(chosen.value.Tag, "v1.0.0");

    // Without v1.0.0 nothing is left. This also proves the skip of the zero time, which could not
    // have beaten v1.0.0 by date anyway.
    EXPECT_EQ(choose("stable", json::array({draft, unpublished, nullTime, zeroTime, noArchive})).err, ErrNoRelease);
    EXPECT_EQ(choose("stable", json::array()).err, ErrNoRelease);
    // A list that is JSON null reads as an empty list, not as a decoding failure.
    EXPECT_EQ(choose("stable", nullptr).err, ErrNoRelease);
    EXPECT_EQ(choose("stable", json::array({release("v2.0.0-quill-preview.1", "2024-01-01T00:00:00Z")})).err,
              ErrNoRelease);
}

// A later entry replaces the current choice only when it is strictly newer, so the result on a tie
// follows the order of the list.
TEST_F(ReleaseListTest, EqualTimesKeepTheFirstListedAndTheNewestTagMustBeValid)
{
    const json first = release("v1.0.1", "2024-01-01T00:00:00Z");
    const json second = release("v1.0.2", "2024-01-01T01:00:00+01:00");  // the same instant
    EXPECT_EQ(choose("stable", json::array({first, second})).value.Tag, "v1.0.1");
    EXPECT_EQ(choose("stable", json::array({second, first})).value.Tag, "v1.0.2");

    // The newest eligible release decides; an older valid one is not tried instead.
    const json twoNumbers = release("v2.0", "2024-05-01T00:00:00Z");
    // v2.0 has two numbers, so its tag is invalid, yet it is still the newest eligible entry. The
    // answer is an error, not a quiet fall back to v1.0.1.
    EXPECT_EQ(choose("stable", json::array({first, twoNumbers})).err, ErrUnrecognizedTag);
}

TEST_F(ReleaseListTest, TheChosenReleasesAssetsAreChecked)
{
    const std::string tag = "v1.0.0";
    // Starts from a fresh release on each call, so changes do not add up, and returns just the
    // error of the choice.
    const auto withAssets = [&](const std::function<void(json&)>& change) {
        json r = release(tag, "2024-01-01T00:00:00Z");
        change(r["assets"]);
        return choose("stable", json::array({r})).err;
    };
    // Returns a reference into the array, so that assigning through it edits the release under
    // test.
    const auto named = [](json& assets, std::string_view name) -> json& {
        for (json& a : assets) {
            if (a["name"] == name) {
                return a;
            }
        }
        // A misspelt name ends the test here rather than letting a change that never happened look
        // like a passing case.
        throw std::runtime_error("no such asset");
    };
    EXPECT_FALSE(withAssets([](json&) {}));
    // Other assets are ignored.
    EXPECT_FALSE(withAssets([&](json& a) { a.push_back(assetEntry(tag, "notes.txt", "x")); }));

    // An exact copy counts as a duplicate too. The error says which asset was repeated, and no
    // copy is preferred over the other.
    EXPECT_EQ(withAssets([&](json& a) { a.push_back(a[0]); }), ErrDuplicateArchive);
    EXPECT_EQ(withAssets([&](json& a) { a.push_back(a[1]); }), ErrDuplicateReceipt);
    EXPECT_EQ(withAssets([&](json& a) { a.push_back(a[2]); }), ErrDuplicateSignature);

    struct Case {
        const char* what;
        std::function<void(json&)> change;
    };
    // Runs the same faults over all three assets, so a check made for the archive alone would be
    // noticed. The lambdas hold name by reference, which works because the case list is built and
    // used within one turn of the loop.
    for (const std::string& name : {std::string(kArchiveAssetName), std::string(kReceiptAssetName),
                                   std::string(kSignatureAssetName)}) {
        const std::vector<Case> cases = {
            {"missing", [&](json& a) { a.erase(std::find_if(a.begin(), a.end(), [&](const json& x) {
                                          return x["name"] == name;
                                      })); }},
            {"URL in another case", [&](json& a) {
                 // The path is compared exactly: a change of one letter's case makes it a
                 // different URL.
                 std::string url = named(a, name)["browser_download_url"];
                 url.replace(url.find("releases"), 8, "Releases");
                 named(a, name)["browser_download_url"] = url;
             }},
            {"URL on another host", [&](json& a) {
                 // This host is one that trustedURL accepts, but a listed asset must have exactly
                 // the URL that assetURL builds from its tag and name.
                 named(a, name)["browser_download_url"] =
                     "https://" + std::string(buildSettings().assetHosts[0]) + "/" + name;
             }},
            {"URL of another tag", [&](json& a) { named(a, name)["browser_download_url"] = assetURL("v0.0.1", name); }},
            {"no URL", [&](json& a) { named(a, name).erase("browser_download_url"); }},
            {"size 0", [&](json& a) { named(a, name)["size"] = 0; }},
            {"negative size", [&](json& a) { named(a, name)["size"] = -1; }},
            {"digest without prefix", [&](json& a) { named(a, name)["digest"] = digestBytes("x"); }},
            {"SHA-1 digest", [&](json& a) { named(a, name)["digest"] = "sha1:" + digestBytes("x").substr(0, 40); }},
            {"short digest", [&](json& a) { named(a, name)["digest"] = "sha256:" + digestBytes("x").substr(2); }},
            {"digest not hex", [&](json& a) { named(a, name)["digest"] = "sha256:" + std::string(64, 'z'); }},
        };
        for (const Case& c : cases) {
            // A release without its archive is not a candidate at all.
            const bool candidate = name != kArchiveAssetName || c.what != std::string_view("missing");
            // Faults in an asset give ErrInvalidAsset because the release was already chosen. A
            // missing archive acts earlier, at the choice itself, and leaves no release.
            EXPECT_EQ(withAssets(c.change), candidate ? ErrInvalidAsset : ErrNoRelease) << name << ": " << c.what;
        }
    }
    // The size limits of each asset: 1 GiB for the archive, 4 MiB for the receipt, 4 KiB for
    // its signature.
    const std::pair<std::string_view, int64_t> limits[] = {
        {kArchiveAssetName, kArchiveLimit}, {kReceiptAssetName, 4194304}, {kSignatureAssetName, 4096}};
    // The limits are inclusive: a signature of 4096 bytes passes and one of 4097 is refused,
    // before anything is downloaded.
    for (const auto& [name, limit] : limits) {
        EXPECT_FALSE(withAssets([&](json& a) { named(a, name)["size"] = limit; })) << name;
        EXPECT_EQ(withAssets([&](json& a) { named(a, name)["size"] = limit + 1; }), ErrInvalidAsset) << name;
    }
    // Upper-case digests have the form of a digest.
    EXPECT_FALSE(withAssets([&](json& a) {
        std::string d = named(a, kArchiveAssetName)["digest"];
        // The offset of 7 steps over "sha256:", so only the hex digits change case.
        std::transform(d.begin() + 7, d.end(), d.begin() + 7, ::toupper);
        named(a, kArchiveAssetName)["digest"] = d;
    }));
}

// A wrong type anywhere in a field that is read fails the whole list, unlike an ineligible
// release, which is skipped. Guessing past it could choose an older release from a damaged answer.
TEST_F(ReleaseListTest, MalformedListsFailToDecode)
{
    const json good = release("v1.0.0", "2024-01-01T00:00:00Z");
    // Copies the good release and changes one field, so each failure comes from that field alone.
    const auto replaced = [&](const char* key, json value) {
        json r = good;
        r[key] = std::move(value);
        return json::array({r}).dump();
    };
    // Sizes must be whole numbers that fit a signed 64-bit integer: 1.5, the text "10" and
    // 18446744073709551615 all fail. Text after the closing bracket is an error too.
    const std::vector<std::string> lists = {
        "",
        "[",
        "{}",
        "\"releases\"",
        "[1]",
        json::array({good}).dump() + "x",
        replaced("tag_name", 1),
        replaced("draft", "false"),
        replaced("published_at", "yesterday"),
        replaced("published_at", 1700000000),
        replaced("assets", json::object()),
        replaced("assets", json::array({"x"})),
        replaced("assets", json::array({{{"name", kArchiveAssetName}, {"size", 1.5}}})),
        replaced("assets", json::array({{{"name", kArchiveAssetName}, {"size", 18446744073709551615ULL}}})),
        replaced("assets", json::array({{{"name", kArchiveAssetName}, {"size", "10"}}})),
        replaced("assets", json::array({{{"name", kArchiveAssetName}, {"digest", 5}}})),
    };
    // The prefix shows which step failed: "json: " for the structure and the types, "parsing time"
    // for a string that is not a time.
    for (const std::string& list : lists) {
        Result<releaseCandidate> r = chooseRelease("stable", list);
        EXPECT_TRUE(r.err) << list;
        EXPECT_TRUE(r.err.message().starts_with("json: ") || r.err.message().starts_with("parsing time"))
            << r.err.message();
    }
    // A leading byte-order mark is skipped; keys not listed are ignored; of a repeated key the
    // last one counts.
    EXPECT_FALSE(chooseRelease("stable", "\xEF\xBB\xBF" + json::array({good}).dump()).err);
    std::string repeated = json::array({good}).dump();
    // Position 2 is just after the opening "[{", so the number 5 comes before the real tag. It
    // would be a type error if it counted.
    repeated.insert(1 + 1, "\"tag_name\":5,");
    EXPECT_FALSE(chooseRelease("stable", repeated).err) << repeated;
}

// A candidate as `chooseRelease` returns it, for the receipt's checks.
class ReceiptTest : public ::testing::Test {
protected:
    // Fills in what a receipt is compared with: the tag, the time and the archive's entry. The
    // receipt and signature assets stay unset here.
    void SetUp() override
    {
        candidate.Tag = tag;
        candidate.Published = parseRFC3339("2024-01-01T00:00:00Z").value;
        // The digest carries the "sha256:" prefix, as in the release list, while the receipt holds
        // the bare hex digits.
        candidate.archive = {std::string(kArchiveAssetName), static_cast<int64_t>(archive.size()), digestOf(archive),
                             assetURL(tag, kArchiveAssetName)};
    }

    // For receipts built as JSON; tests that need exact bytes call decodeReceipt themselves.
    Result<Release> decode(const json& receipt) { return decodeReceipt(candidate, receipt.dump()); }

    const std::string tag = "v1.4.0";
    const std::string archive = randomBytes(1000, 1);
    // Not const, since a test may alter it; the framework builds a new fixture object for each
    // test.
    releaseCandidate candidate;
    TempDir scratch;
};

// The tag, time and URL of the result come from the candidate, while the source revision and the
// runtime digest come from the receipt.
TEST_F(ReceiptTest, AReceiptThatNamesTheArchiveGivesTheRelease)
{
    // The byte-order mark and the indentation must not matter to decoding, though both belong to
    // the bytes that are signed.
    Result<Release> r = decodeReceipt(candidate, "\xEF\xBB\xBF" + receiptFor(archive).dump(2));
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value.Tag, tag);
    EXPECT_EQ(r.value.Published, candidate.Published);
    EXPECT_EQ(r.value.URL, assetURL(tag, kArchiveAssetName));
    EXPECT_EQ(r.value.Identity.Size, static_cast<int64_t>(archive.size()));
    EXPECT_EQ(r.value.Identity.SHA256, digestBytes(archive));
    EXPECT_EQ(r.value.Identity.SourceRevision, kSourceRevision);
    EXPECT_EQ(r.value.Identity.RuntimeSHA256, kRuntimeDigest);
    // The receipt supplies no manifest digest, so the field is still empty after this step and
    // must not be read as verified.
    EXPECT_EQ(r.value.Identity.ManifestSHA256, "");
}

// Each case changes one field of a matching receipt, so every comparison has to hold by itself.
// The error is the same for all of them and does not tell which field differed.
TEST_F(ReceiptTest, AReceiptThatDoesNotMatchIsRefused)
{
    struct Case {
        const char* what;
        std::function<void(json&)> change;
    };
    // The size case claims 1001 bytes for an archive of 1000. The prefixed digest is the right
    // one, but in the list's spelling, which a receipt may not use.
    const std::vector<Case> cases = {
        {"another archive name", [](json& r) { r["archive"] = "vardenne-quill-linux.zip"; }},
        {"no archive name", [](json& r) { r.erase("archive"); }},
        {"another size", [&](json& r) { r["archive_bytes"] = archive.size() + 1; }},
        {"another digest", [](json& r) { r["archive_sha256"] = digestBytes("other"); }},
        {"digest with prefix", [&](json& r) { r["archive_sha256"] = digestOf(archive); }},
        {"short revision", [](json& r) { r["source_revision"] = kSourceRevision.substr(2); }},
        {"revision not hex", [](json& r) { r["source_revision"] = std::string(40, 'x'); }},
        {"no runtime build", [](json& r) { r.erase("runtime_build"); }},
        {"another game", [](json& r) { r["runtime_build"]["game_profile"] = "other"; }},
        {"another runtime ABI", [](json& r) { r["runtime_build"]["runtime_abi"] = "vardenne-native-2"; }},
        {"short runtime digest", [](json& r) { r["runtime_build"]["runtime_sha256"] = kRuntimeDigest.substr(2); }},
    };
    for (const Case& c : cases) {
        json receipt = receiptFor(archive);
        c.change(receipt);
        EXPECT_EQ(decode(receipt).err, ErrReceiptMismatch) << c.what;
    }
    // JSON null is readable but leaves all fields empty, so it is a mismatch and not a decoding
    // error.
    EXPECT_EQ(decodeReceipt(candidate, "null").err, ErrReceiptMismatch);

    // These fail before any comparison. The text "1000" has the right digits for the size but the
    // wrong type, and it is not converted.
    for (const char* bytes : {"", "[]", "\"receipt\"", "{\"archive_bytes\":\"1000\"}", "{\"runtime_build\":[]}",
                              "{\"source_revision\":null,", "{}x"}) {
        Result<Release> r = decodeReceipt(candidate, bytes);
        EXPECT_TRUE(r.err && r.err.message().starts_with("json: ")) << quote(bytes) << ": " << r.err.message();
    }
}

// The receipt's digest is compared with the list's as given, and the Release keeps that spelling
// instead of turning it to lower case.
TEST_F(ReceiptTest, UpperCaseDigestsPassWhenListAndReceiptAgree)
{
    std::string upper = digestBytes(archive);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Both sides have to change: the list's digest and the receipt's are made upper case together.
    candidate.archive.Digest = "sha256:" + upper;
    json receipt = receiptFor(archive);
    receipt["archive_sha256"] = upper;
    Result<Release> r = decode(receipt);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value.Identity.SHA256, upper);
}

// Checks downloaded bytes against the size and digest that the list gave for them.
TEST_F(ReceiptTest, FetchedAssetBytesMustMatchTheirAsset)
{
    const std::string receipt = receiptFor(archive).dump();
    const Asset asset{std::string(kReceiptAssetName), static_cast<int64_t>(receipt.size()), digestOf(receipt),
                      assetURL(tag, kReceiptAssetName)};
    EXPECT_FALSE(checkAssetBytes(asset, receipt));
    EXPECT_EQ(checkAssetBytes(asset, receipt + " "), ErrReceiptIntegrity);
    std::string changed = receipt;
    // Flipping one bit keeps the length, so only the digest can notice the change; the added space
    // above alters the size as well.
    changed[5] ^= 1;
    EXPECT_EQ(checkAssetBytes(asset, changed), ErrReceiptIntegrity);

    Asset upper = asset;
    std::transform(upper.Digest.begin() + 7, upper.Digest.end(), upper.Digest.begin() + 7, ::toupper);
    // The digest is computed in lower case and compared as text. An upper-case digest passes the
    // form check on the list but then matches no bytes.
    EXPECT_EQ(checkAssetBytes(upper, receipt), ErrReceiptIntegrity) << "digests are compared in lower case";
}

// The signature is checked over the exact bytes received together with the tag, so it must be
// verified on the raw receipt and not on a decoded and rewritten one.
TEST_F(ReceiptTest, SignaturesCoverTheTagAndTheReceiptsBytes)
{
    const std::string key(buildSettings().publicKey);
    const std::string receipt = textf("\xEF\xBB\xBF%s", receiptFor(archive).dump());
    // The key in release.pem is the one that belongs to the build's public key, as the successful
    // check below needs.
    const std::string signature = signReceipt(scratch.path(), "release.pem", tag, receipt);
    // Stops here if signing produced nothing; otherwise the refusals below would pass without
    // having tested anything.
    ASSERT_FALSE(signature.empty());
    EXPECT_FALSE(verifyReceiptSignature(key, tag, receipt, signature));
    std::string trimmed = signature;
    // Cuts the line end that the signing step leaves, so the cases below can edit the base64 text
    // itself.
    trimmed.erase(trimmed.find_last_not_of("\r\n") + 1);
    EXPECT_FALSE(verifyReceiptSignature(key, tag, receipt, trimmed)) << "without its line feed";
    // White space around the signature is ignored, including a carriage return; a line break
    // inside it is not.
    EXPECT_FALSE(verifyReceiptSignature(key, tag, receipt, textf(" %s\r\n", trimmed)));

    std::string changedReceipt = receipt;
    // XOR with 0x20 always gives a different byte, whatever was there.
    changedReceipt[changedReceipt.size() / 2] ^= 0x20;
    std::string changedSignature = trimmed;
    // The replacement is again a base64 letter, so the text still decodes and it is the signature
    // check that has to refuse it.
    changedSignature[10] = changedSignature[10] == 'A' ? 'B' : 'A';
    const std::string otherKeySignature = signReceipt(scratch.path(), "other.pem", tag, receipt);
    const std::string otherTag = "v1.3.0";
    // A correct signature by the right key, but for v1.3.0. It must not serve for v1.4.0, or a
    // receipt could be moved from one release to another.
    const std::string otherTagSignature = signReceipt(scratch.path(), "release.pem", otherTag, receipt);

    struct Case {
        const char* what;
        std::string tag, receipt, signature;
    };
    // Removing the mark drops three bytes that the decoder would skip but the signature covers.
    // Dropping four base64 characters removes exactly three signature bytes, so the rest is
    // well-formed but too short.
    const std::vector<Case> cases = {
        {"another key", tag, receipt, otherKeySignature},
        {"a changed receipt byte", tag, changedReceipt, signature},
        {"without the byte-order mark", tag, receipt.substr(3), signature},
        {"a changed signature", tag, receipt, changedSignature},
        {"signed under another tag", tag, receipt, otherTagSignature},
        {"relabelled under another tag", otherTag, receipt, signature},
        {"empty", tag, receipt, ""},
        {"not base64", tag, receipt, textf("!%s", trimmed.substr(1))},
        {"base64 without padding", tag, receipt, trimmed.substr(0, trimmed.size() - 2)},
        {"line break inside", tag, receipt, trimmed.substr(0, 40) + "\n" + trimmed.substr(40)},
        {"a shorter signature", tag, receipt, trimmed.substr(4)},
        {"two signatures", tag, receipt, trimmed + trimmed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verifyReceiptSignature(key, c.tag, c.receipt, c.signature), ErrReceiptSignature) << c.what;
    }

    // A missing or unreadable key is reported as a build without configuration, not as a bad
    // signature, so the two causes can be told apart.
    EXPECT_EQ(verifyReceiptSignature("", tag, receipt, signature), ErrNotConfigured);
    EXPECT_EQ(verifyReceiptSignature("AAAA", tag, receipt, signature), ErrNotConfigured) << "not a key";
}

// trustedURL returns an empty error when it accepts a URL. The order of its refusals shows in the
// error: a URL that does not parse, then an insecure form, then an unknown host.
TEST(ReleaseURLs, OnlyHTTPSToTheFourHostsWithoutCredentialsOrPort)
{
    const BuildSettings& s = buildSettings();
    for (std::string_view host : {s.apiHost, s.webHost, s.assetHosts[0], s.assetHosts[1]}) {
        EXPECT_FALSE(trustedURL(textf("https://%s/a/b?c=d", host))) << host;
    }
    EXPECT_FALSE(trustedURL(textf("HTTPS://%s/", s.webHost))) << "the scheme's case does not matter";
    const std::string web(s.webHost);
    // Any port is refused, even 443, which is the default for https. A password without a user
    // name counts as credentials too.
    for (const std::string& url : std::vector<std::string>{"http://" + web + "/x", "ftp://" + web + "/x", "file:///etc/passwd",
                                   "https://user@" + web + "/x", "https://user:secret@" + web + "/x",
                                   "https://:secret@" + web + "/x", "https://" + web + ":443/x",
                                   "https://" + web + ":8443/x"}) {
        EXPECT_EQ(trustedURL(url), ErrInsecureURL) << url;
    }
    std::string upper = web;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Hosts are compared whole and in lower case: an upper-case spelling, a longer name that
    // begins with the host, and the host's name in the path are all refused.
    for (const std::string& url : std::vector<std::string>{"https://" + upper + "/x", "https://" + web + ".evil.test/x",
                                   "https://evil.test/" + web, "https://127.0.0.1/x", "https://[::1]/x"}) {
        EXPECT_EQ(trustedURL(url), ErrUntrustedHost) << url;
    }
    // A bare host with a path has no scheme and fails to parse, as does a space in the path;
    // neither reaches the host check.
    for (const std::string& url : std::vector<std::string>{"", "not a url", web + "/x", "https://" + web + "/a b"}) {
        const Error err = trustedURL(url);
        EXPECT_TRUE(err && err.message().starts_with("parse ")) << url << ": " << err.message();
    }
    // These are the exact URLs the code builds. Listed assets are compared with the first form, so
    // a change to it would make chooseRelease refuse existing releases.
    EXPECT_EQ(assetURL("v1.2.3", "x.zip"), "https://" + web + "/vardenne-test/quill/releases/download/v1.2.3/x.zip");
    EXPECT_EQ(releaseListURL(), textf("https://%s/repos/vardenne-test/quill/releases?per_page=100", s.apiHost));
}

}  // namespace
}  // namespace launcher::updates::testing
