// What the page's address space answers (static content rules, page files, the music track),
// the music preferences, and the bound operations by name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app.h"
#include "bridge.h"
#include "internal/base/tests/test_support.h"
#include "music.h"
#include "serve.h"

namespace launcher {
namespace content_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Binary mode keeps every byte, so the exact comparisons below hold. A file that cannot be opened
// reads as an empty string and shows up as a failed comparison in the caller, not as an exception.
std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the
// caller's next line. An existing file is truncated; a missing parent folder is not created.
void writeFile(const fs::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

TEST(HttpDate, ThreeFormsAndTheWrittenOne)
{
    const UnixSeconds t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(httpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
    // The two-digit year 94 has to come out as 1994, the same instant as the four-digit forms.
    EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
    EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), t);
    // 2000 is divisible by 400, so it is a leap year and 29 February must be accepted.
    EXPECT_EQ(parseHttpDate("Tue, 29 Feb 2000 12:00:00 GMT"), 951825600);
    // Each text breaks one rule: empty input, a zone other than GMT, a day November lacks, hour
    // 25, no date at all, and a trailing space. The parser must match the whole text and check the
    // calendar.
    for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 25:49:37 GMT", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT "}) {
        EXPECT_FALSE(parseHttpDate(bad)) << bad;
    }
}

// Ten bytes "0123456789", last modified at t.
class StaticContentTest : public ::testing::Test {
protected:
    // Runs one request through serveContent with fresh content each time, so the cases cannot
    // affect each other. No entity tag is set on the content, which the tag cases rely on.
    HttpResponse serve(HeaderList headers, std::string method = "GET")
    {
        HttpRequest r;
        r.method = std::move(method);
        r.path = "/x";
        r.headers = std::move(headers);
        StaticContent c;
        c.contentType = "audio/ogg";
        c.modified = t;
        c.size = 10;
        // substr throws for an offset above 10 and silently shortens a length that runs over, so
        // offsets must be checked against the size before the read.
        c.read = [](int64_t offset, int64_t length) -> Result<std::string> {
            return {std::string("0123456789").substr(offset, length), {}};
        };
        HttpResponse response;
        serveContent(r, c, response);
        return response;
    }

    // Must stay declared before the two dates, which are initialised from it in declaration order.
    // HTTP dates have whole seconds, so t - 1 is the nearest time that differs.
    const UnixSeconds t = 1700000000;
    const std::string date = httpDate(t);
    const std::string earlier = httpDate(t - 1);
};

// Ranges are resolved against a size of 10. "bytes=-3" starts at 10 - 3 = 7 and ends at 9;
// "bytes=6-100" is cut to 6-9; "bytes=-50" is cut to the whole, yet stays a 206. "bytes=0-9,0-9"
// asks for 20 bytes, more than the content has, so the range is ignored and a 200 is sent. When
// one of two ranges lies past the end, the remaining one is answered as a plain single range.
TEST_F(StaticContentTest, RangesAndConditions)
{
    struct Case {
        const char* name;
        // One row writes "range" in lower case, so header names must be found whatever their case.
        // With both If-None-Match and If-Modified-Since present the tag decides alone: "abc" does
        // not match, and the date that would have given 304 is ignored.
        HeaderList headers;
        int status;
        std::string body;
        std::string contentRange;
    } cases[] = {
        {"whole", {}, 200, "0123456789", ""},
        {"first bytes", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
        {"last bytes", {{"range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
        {"from an offset", {{"Range", "bytes=8-"}}, 206, "89", "bytes 8-9/10"},
        {"end past the size", {{"Range", "bytes=6-100"}}, 206, "6789", "bytes 6-9/10"},
        {"suffix longer than the content", {{"Range", "bytes=-50"}}, 206, "0123456789", "bytes 0-9/10"},
        {"past the end", {{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
        {"not bytes", {{"Range", "items=0-1"}}, 416, "invalid range\n", ""},
        {"reversed", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", ""},
        {"more than the whole", {{"Range", "bytes=0-9,0-9"}}, 200, "0123456789", ""},
        {"range beyond the end left out", {{"Range", "bytes=20-30,1-2"}}, 206, "12", "bytes 1-2/10"},
        {"unchanged since", {{"If-Modified-Since", date}}, 304, "", ""},
        {"changed since", {{"If-Modified-Since", earlier}}, 200, "0123456789", ""},
        {"unreadable date", {{"If-Modified-Since", "soon"}}, 200, "0123456789", ""},
        {"any tag", {{"If-None-Match", "*"}}, 304, "", ""},
        {"a tag it does not have", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", date}}, 200, "0123456789", ""},
        {"must match a tag", {{"If-Match", "\"abc\""}}, 412, "", ""},
        {"must be unmodified", {{"If-Unmodified-Since", earlier}}, 412, "", ""},
        {"range if unchanged", {{"Range", "bytes=0-1"}, {"If-Range", date}}, 206, "01", "bytes 0-1/10"},
        {"range if changed", {{"Range", "bytes=0-1"}, {"If-Range", earlier}}, 200, "0123456789", ""},
        {"range if a tag", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, 200, "0123456789", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse r = serve(c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Range"), c.contentRange);
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(r.header("Content-Type"), "audio/ogg");
            // The length is that of the bytes sent, not of the content: "bytes=0-3" gives 4, not
            // 10.
            EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
            EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        }
        // A 304 has no body, so the headers describing one must be gone.
        if (c.status == 304) {
            EXPECT_EQ(r.header("Content-Type"), "");
            EXPECT_EQ(r.header("Content-Length"), "");
        }
        // Checked for every row, so the date is also expected on the 304, 412 and 416 answers.
        EXPECT_EQ(r.header("Last-Modified"), date);
    }
}

TEST_F(StaticContentTest, SeveralRangesAndHead)
{
    // The two ranges hold 2 + 2 = 4 bytes, fewer than the 10 of the whole, so they are sent as
    // parts. The space after the comma must be tolerated.
    HttpResponse r = serve({{"Range", "bytes=0-1, 8-"}});
    EXPECT_EQ(r.status, 206);
    const std::string type(r.header("Content-Type"));
    // rfind with position 0 tests for a prefix. This is an assertion because the boundary is cut
    // out of the value next.
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
    // The boundary is taken from the answer itself, so the test does not depend on how it is
    // chosen.
    const std::string b = type.substr(type.find('=') + 1);
    EXPECT_EQ(r.body, "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: audio/ogg\r\n\r\n01\r\n--" + b +
                          "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: audio/ogg\r\n\r\n89\r\n--" + b + "--\r\n");
    // Counts the part headers and boundaries too, not just the four content bytes.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));

    // HEAD reports the length a GET would send, 10, but carries no body.
    r = serve({}, "HEAD");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Length"), "10");
    r = serve({{"If-None-Match", "*"}}, "POST");
    EXPECT_EQ(r.status, 412) << "only GET and HEAD are answered as not modified";
}

TEST(PageFiles, LookupAndTypes)
{
    static const PageFile files[] = {{"index.html", "<p>home</p>"}, {"assets/app.js", "go()"}, {"assets/x.CSS", "b{}"}};
    const PageFiles page(files);
    ASSERT_NE(findPageFile(page, "/"), nullptr);
    EXPECT_EQ(findPageFile(page, "/")->path, "index.html");
    EXPECT_EQ(findPageFile(page, "/index.html")->path, "index.html");
    EXPECT_EQ(findPageFile(page, "/assets/app.js")->path, "assets/app.js");
    // A path needs its leading slash and must name a file exactly: folders and trailing slashes
    // find nothing. "/music/theme" is no page file either; musicHandler answers it.
    for (const char* missing : {"", "assets/app.js", "/assets", "/assets/", "/assets/app.js/", "/music/theme", "//"}) {
        EXPECT_EQ(findPageFile(page, missing), nullptr) << missing;
    }
    EXPECT_EQ(pageContentType("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(pageContentType("assets/app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(pageContentType("assets/x.CSS"), "text/css; charset=utf-8");
    EXPECT_EQ(pageContentType("assets/home-art.jpg"), "image/jpeg");
    // The dot belongs to the folder name, so it must not be taken for the start of an extension.
    EXPECT_EQ(pageContentType("a.b/noext"), "application/octet-stream");

    const HttpResponse r = servePageFile(HttpRequest{"GET", "/assets/app.js", {}}, files[1]);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "go()");
    EXPECT_EQ(r.header("Last-Modified"), "") << "built-in files carry no date";
}

// An installation with a state folder, and an App on it.
class MusicTest : public ::testing::Test {
protected:
    // Makes the parent "user" folder as well. It runs after the members are built, so the App is
    // constructed before its state folder exists.
    void SetUp() override { fs::create_directories(state); }

    // Each file's content carries its own name, so a served body shows which file was picked.
    // Files from earlier calls stay in place.
    void musicFiles(const std::vector<std::string>& names)
    {
        fs::create_directories(root / "music");
        for (const std::string& n : names) {
            writeFile(root / "music" / n, "sound of " + n);
        }
    }

    // The order of these members matters: each is built from the ones above it, and destruction
    // runs in reverse, so the App is gone before the temporary folder is.
    test::TempFolder folder{"vardenne-music-test"};
    const fs::path root = folder.path();
    const fs::path state = root / "user" / "vardenne";
    App app{root.string(), state.string(), "python3", false, ""};
};

TEST_F(MusicTest, TrackChoice)
{
    EXPECT_EQ(musicTrack(root.string()), "") << "no music folder";
    EXPECT_FALSE(app.MusicState().available);

    // "mp3" has no dot, so it is a bare name and not an audio file.
    musicFiles({"notes.txt", "mp3", "README"});
    EXPECT_EQ(musicTrack(root.string()), "") << "no audio file";

    musicFiles({"b.ogg", "A.mp3"});
    // Neither a link, nor a folder, nor a pipe counts, whatever its name.
    fs::create_symlink(root / "music" / "b.ogg", root / "music" / "0-link.mp3");
    fs::create_directories(root / "music" / "0-folder.wav");
    // The "0-" names sort ahead of "A.mp3" ('0' is 48, 'A' is 65), so any of the three would win
    // if it counted.
    ASSERT_EQ(::mkfifo((root / "music" / "0-pipe.flac").c_str(), 0600), 0);
    EXPECT_EQ(musicTrack(root.string()), (root / "music" / "A.mp3").string()) << "capital letters sort first";
    MusicState s = app.MusicState();
    EXPECT_TRUE(s.available);
    EXPECT_EQ(s.track, "A");
    EXPECT_EQ(s.volume, 20);
    EXPECT_FALSE(s.muted);

    // The extension is matched without regard to case here. A.mp3 has to go first or it would
    // still win; after that 'T' (84) sorts before the 'b' (98) of b.ogg.
    musicFiles({"Theme.MP3"});
    fs::remove(root / "music" / "A.mp3");
    EXPECT_EQ(musicTrack(root.string()), (root / "music" / "Theme.MP3").string());
    EXPECT_EQ(app.MusicState().track, "Theme");

    // '.' (46) sorts before the other names, so this file becomes the track and its title is
    // empty. std::filesystem sees ".aac" as a name without an extension, so path::extension()
    // alone would not give this result.
    musicFiles({".aac"});
    EXPECT_EQ(app.MusicState().track, "") << "a name that is only an extension";

    // This lookup knows lower case only: ".MP3" gives no type, so a caller has to lower the
    // extension before asking.
    for (const auto& [ext, type] : std::vector<std::pair<std::string, std::string>>{
             {".mp3", "audio/mpeg"}, {".ogg", "audio/ogg"}, {".oga", "audio/ogg"}, {".opus", "audio/ogg"},
             {".flac", "audio/flac"}, {".wav", "audio/wav"}, {".m4a", "audio/mp4"}, {".aac", "audio/aac"},
             {".MP3", ""}, {".txt", ""}, {"", ""}}) {
        EXPECT_EQ(audioContentType(ext), type) << ext;
    }
}

TEST_F(MusicTest, ServedOnlyAtItsAddress)
{
    musicFiles({"b.ogg", "A.mp3", "notes.txt"});
    const musicHandler handler(app);
    HttpResponse r = handler.ServeHTTP({"GET", "/music/theme", {}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "sound of A.mp3");
    EXPECT_EQ(r.header("Content-Type"), "audio/mpeg");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    // The file clock has its own epoch and finer steps, so the time is converted to system time
    // and floored to whole seconds, the precision of an HTTP date.
    EXPECT_EQ(r.header("Last-Modified"),
              httpDate(std::chrono::floor<std::chrono::seconds>(
                           std::chrono::file_clock::to_sys(fs::last_write_time(root / "music" / "A.mp3")))
                           .time_since_epoch()
                           .count()));
    // The address is compared exactly, including case. Even the real file name of the track is
    // refused.
    for (const char* path : {"/music/theme/", "/music/themes", "/music/theme.mp3", "/music", "/music/A.mp3", "/",
                             "/Music/theme"}) {
        r = handler.ServeHTTP({"GET", path, {}});
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "404 page not found\n") << path;
    }
    // The same handler answered 200 before, so the track is looked up on each request, not
    // remembered.
    fs::remove_all(root / "music");
    EXPECT_EQ(handler.ServeHTTP({"GET", "/music/theme", {}}).status, 404) << "no track";
}

// Each member is judged on its own: a bad volume falls back to 20 while a valid muted is kept, and
// the reverse. Whole numbers are clamped to 0..100, so 150 gives 100 and -5 gives 0.
// 18446744073709551615 does not fit int64_t and counts as unreadable, giving 20 and not 100. Text
// that does not parse, or is not an object, gives both defaults.
TEST_F(MusicTest, PreferencesRead)
{
    struct Case {
        const char* file;  // null: no file
        int64_t volume;
        bool muted;
    } cases[] = {
        {nullptr, 20, false},
        {R"({"volume": 55, "muted": true})", 55, true},
        {R"({"volume": 150})", 100, false},
        {R"({"volume": -5, "muted": false})", 0, false},
        {R"({"volume": "loud", "muted": true})", 20, true},
        {R"({"volume": 30.5})", 20, false},
        {R"({"volume": 18446744073709551615})", 20, false},
        {R"({"muted": 1, "volume": 70})", 70, false},
        {R"({"volume": 40, "muted": tru)", 20, false},
        {R"([40, true])", 20, false},
        {"", 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        // Clears the previous row's file so the "no file" row really has none; removing a missing
        // file is not an error.
        fs::remove(app.musicPrefsPath());
        if (c.file) {
            writeFile(app.musicPrefsPath(), c.file);
        }
        const MusicPrefs p = app.loadMusicPrefs();
        EXPECT_EQ(p.volume, c.volume);
        EXPECT_EQ(p.muted, c.muted);
        // There is no music folder in this test, so the preferences must be reported even without
        // a track.
        const MusicState s = app.MusicState();
        EXPECT_EQ(s.volume, c.volume);
        EXPECT_EQ(s.muted, c.muted);
    }
}

TEST_F(MusicTest, PreferencesWritten)
{
    EXPECT_EQ(app.musicPrefsPath(), (state / "launcher-music.json").string());
    fs::remove_all(state);
    // A returned Error is true when something failed, so ASSERT_FALSE means the call succeeded.
    // The -5 is stored as 0.
    ASSERT_FALSE(app.SetMusicVolume(-5)) << "the state folder is made";
    EXPECT_EQ(readFile(state / "launcher-music.json"), "{\n  \"volume\": 0,\n  \"muted\": false\n}\n");
    // Masking with perms::all leaves the nine access bits: 0700 for the folder, and 0600 for the
    // file below.
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(state / "launcher-music.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_FALSE(app.SetMusicMuted(true));
    ASSERT_FALSE(app.SetMusicVolume(150));
    EXPECT_EQ(readFile(state / "launcher-music.json"), "{\n  \"volume\": 100,\n  \"muted\": true\n}\n")
        << "each keeps the other's value";
    ASSERT_FALSE(app.SetMusicVolume(35));
    ASSERT_FALSE(app.SetMusicMuted(false));
    EXPECT_EQ(app.loadMusicPrefs().volume, 35);

    // Members of a newer launcher stay, after ours; another launcher's temporary file is left
    // alone.
    writeFile(state / "launcher-music.json",
              R"({"theme": "night", "volume": 12, "fade": {"ms": 300}, "muted": false})");
    writeFile(state / "launcher-music.json.tmp", "another launcher's write");
    ASSERT_FALSE(app.SetMusicMuted(true));
    EXPECT_EQ(
        readFile(state / "launcher-music.json"),
        "{\n  \"volume\": 12,\n  \"muted\": true,\n  \"theme\": \"night\",\n  \"fade\": {\n    \"ms\": 300\n  }\n}\n");
    EXPECT_EQ(readFile(state / "launcher-music.json.tmp"), "another launcher's write");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(state)) {
        names.push_back(e.path().filename().string());
    }
    // directory_iterator gives entries in no fixed order, so the names are sorted before
    // comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"launcher-music.json", "launcher-music.json.tmp"}))
        << "no temporary file of ours is left";

    // A file that is not JSON is replaced whole.
    writeFile(state / "launcher-music.json", "{oops");
    ASSERT_FALSE(app.SetMusicVolume(60));
    EXPECT_EQ(readFile(state / "launcher-music.json"), "{\n  \"volume\": 60,\n  \"muted\": false\n}\n");

    // A state folder that cannot be made: the error comes back.
    fs::remove_all(state);
    // remove_all took only the state folder, so its parent still exists and a plain file can take
    // its place.
    writeFile(state, "not a folder");
    EXPECT_TRUE(app.SetMusicVolume(10));
    EXPECT_TRUE(app.SetMusicMuted(true));
}

TEST_F(MusicTest, PreferencesRenameRefused)
{
    // The preferences path is a folder: the rename fails, the error comes back, and the
    // temporary file goes.
    fs::create_directories(state / "launcher-music.json" / "inside");
    const Error err = app.SetMusicVolume(10);
    ASSERT_TRUE(err);
    // Naming the rename shows that the save got as far as its last step, so there was a temporary
    // file to clean up.
    EXPECT_NE(err.message().find("rename"), std::string::npos) << err.message();
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(state)) {
        ++entries;
    }
    // The one entry is the folder standing at the preferences path.
    EXPECT_EQ(entries, 1u);
}

TEST_F(MusicTest, BoundOperationsByName)
{
    musicFiles({"Theme.ogg"});
    // Replies are parsed and compared as JSON values, so spacing and member order do not matter.
    const auto call = [&](const std::string& request) { return json::parse(callOperation(app, request)); };
    // Hides the fixture's state path inside this test.
    const json state = {{"available", true}, {"track", "Theme"}, {"volume", 20}, {"muted", false}};
    EXPECT_EQ(call(R"({"op":"MusicState","args":[]})"), (json{{"ok", true}, {"value", state}}));
    // An operation with nothing to return still answers with a value member, set to null.
    EXPECT_EQ(call(R"({"op":"SetMusicVolume","args":[150]})"), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(call(R"({"op":"SetMusicMuted","args":[true]})"), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(call(R"({"op":"MusicState","args":[]})")["value"]["volume"], 100);
    // A number too large for int64_t is accepted here and the volume reads 100 afterwards, whereas
    // the same number in the preferences file counts as unreadable.
    EXPECT_EQ(call(R"({"op":"SetMusicVolume","args":[18446744073709551615]})")["ok"], true);
    EXPECT_EQ(app.loadMusicPrefs().volume, 100);

    // Arguments are checked for count and type before the operation runs, and are numbered from 1
    // in the messages. "Call" with two proper arguments passes those checks and fails later, for
    // want of the worker. A request without "op" gets the same answer as text that is not JSON.
    struct Case {
        const char* request;
        const char* error;
    } failures[] = {
        {R"({"op":"Call","args":["state.get",{}]})", "Vardenne worker is missing. Repair the portable installation."},
        {R"({"op":"OpenLocation","args":["nowhere"]})", "unknown installation location"},
        {R"({"op":"OpenLink","args":["elsewhere"]})", "unknown support link"},
        {R"({"op":"Browse","args":["anything"]})", "unsupported chooser"},
        {R"({"op":"SetMusicVolume","args":[12.5]})", "SetMusicVolume: argument 1 must be a whole number"},
        {R"({"op":"SetMusicMuted","args":["yes"]})", "SetMusicMuted: argument 1 must be true or false"},
        {R"({"op":"Call","args":[7,{}]})", "Call: argument 1 must be a text"},
        {R"({"op":"MusicState","args":[1]})", "MusicState takes 0 arguments, not 1"},
        {R"({"op":"Call","args":["state.get"]})", "Call takes 2 arguments, not 1"},
        {R"({"op":"Exit","args":[]})", "unknown operation \"Exit\""},
        {R"({"args":[]})", "malformed bridge call"},
        {R"(not json)", "malformed bridge call"},
    };
    for (const Case& c : failures) {
        // The whole reply is compared, so a failure must carry no value member.
        EXPECT_EQ(call(c.request), (json{{"ok", false}, {"error", c.error}})) << c.request;
    }
    // The text that "Call" returned as an error comes back here as an ordinary value with ok true:
    // asking for the startup error is itself a success.
    EXPECT_EQ(call(R"({"op":"StartupError","args":[]})"),
              (json{{"ok", true}, {"value", "Vardenne worker is missing. Repair the portable installation."}}));

    // The page's script offers every operation, on the transport asked for.
    for (const BridgeTransport t : {BridgeTransport::window, BridgeTransport::http}) {
        const std::string script = pageBridgeScript(t);
        for (std::string_view op : boundOperations()) {
            // The quotes make the search match a complete name, not part of a longer one.
            // Parentheses are needed: with braces, the string would hold two characters instead of
            // one quote.
            std::string quoted(1, '"');
            quoted.append(op).push_back('"');
            EXPECT_NE(script.find(quoted), std::string::npos) << op;
        }
        EXPECT_NE(script.find(t == BridgeTransport::window ? "= \"window\";" : "= \"http\";"), std::string::npos);
    }
    // Empty data leaves the data member out altogether. In the next check the data is already JSON
    // and is put in as an object, not as quoted text.
    EXPECT_EQ(bridgeEventMessage("close-requested", ""), R"({"kind":"event","name":"close-requested"})");
    EXPECT_EQ(bridgeEventMessage("worker", R"({"event":"started","data":null})"),
              R"({"kind":"event","name":"worker","data":{"event":"started","data":null}})");
    // The message is quoted a second time to become a script string argument, so its inner quotes
    // are escaped and vardenneDeliver receives text, not an object.
    EXPECT_EQ(bridgeDelivery(R"({"a":"</script>"})"), R"(vardenneDeliver("{\"a\":\"</script>\"}");)");
}

}  // namespace
} // namespace content_test
}  // namespace launcher
