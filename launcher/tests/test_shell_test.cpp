// The test shell against curl: the page's files, the music handler and the bridge (calls as POST
// requests, events as server-sent events) on 127.0.0.1, with the App on the stand-in worker; and
// the launcher's test build switching to it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "app.h"
#include "internal/base/tests/test_support.h"
#include "serve.h"
#include "ui_window.h"

namespace launcher {

// Declared in launcher itself: inside the nested or the unnamed namespace below, the same line
// would declare a different function.
PageFiles testPage();

namespace test_shell_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What fetch() collects from one transfer; status stays 0 when no response came.
struct Answer {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // Takes the name in lower case, as onHeader stores it. A header that was not sent reads as
    // empty, the same as one sent without a value.
    std::string header(const std::string& name) const
    {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Tests fill this with designated initializers, which must follow the order of the fields here.
struct Request {
    std::string method = "GET";
    std::vector<std::string> headers;
    std::string body;
    // Called with the body received so far; false ends the transfer.
    std::function<bool(const std::string&)> more;
    // Limits the whole transfer, an event stream included, so a stream whose awaited event never
    // comes fails the test instead of hanging it.
    long timeoutMs = 20000;
};

// libcurl hands over the body in pieces of any size. Returning a count other than the one received
// makes it stop with CURLE_WRITE_ERROR, which is how a request with a more callback ends an open
// stream.
size_t onBody(char* data, size_t size, size_t n, void* p)
{
    auto* ctx = static_cast<std::pair<Answer*, const Request*>*>(p);
    ctx->first->body.append(data, size * n);
    // The callback gets the whole body so far, not the new piece, so it also finds text that was
    // split between two pieces.
    if (ctx->second->more && !ctx->second->more(ctx->first->body)) {
        return 0;
    }
    return size * n;
}

// libcurl calls this once for each header line, and also for the status line and the closing blank
// line; those two have no colon and are passed over. "Content-Length: 100\r\n" is stored as
// content-length with the value 100.
size_t onHeader(char* data, size_t size, size_t n, void* p)
{
    const std::string line(data, size * n);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // The unsigned char parameter matters: tolower is undefined for negative values, which a
        // plain char can hold.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // For an empty value nothing but the line end is left; find_last_not_of then gives npos,
        // npos + 1 wraps to 0, and the whole string is erased.
        value.erase(value.find_last_not_of("\r\n") + 1);
        static_cast<Answer*>(p)->headers[name] = value;
    }
    return size * n;
}

// Runs one request to its end on the calling thread. A transport error is recorded as a test
// failure and what arrived is still returned, so callers go on to check the status.
Answer fetch(const std::string& url, const Request& r = {})
{
    Answer a;
    CURL* curl = curl_easy_init();
    // Both callbacks write through pointers to these locals, which works because curl_easy_perform
    // returns only when the transfer is over.
    std::pair<Answer*, const Request*> ctx{&a, &r};
    curl_slist* headers = nullptr;
    for (const std::string& h : r.headers) {
        headers = curl_slist_append(headers, h.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, r.timeoutMs);
    // Turns off proxies for every host; otherwise a proxy set in the environment could receive
    // these loopback requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (r.method == "HEAD") {
        // A HEAD answer announces a length but has no body; without this option curl would wait
        // for the bytes.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (r.method == "POST") {
        // libcurl keeps only the pointer, so the body must live until the transfer ends. The
        // explicit size also makes an empty body a valid POST of length 0.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
    }
    const CURLcode code = curl_easy_perform(curl);
    // A write error is the expected end when the request has a more callback, since onBody causes
    // it on purpose. Without that callback it is a failure like the others.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && r.more)) {
        ADD_FAILURE() << url << ": " << curl_easy_strerror(code);
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    // The handle refers to this list without copying it, so it may be freed only after the
    // transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return a;
}

// An installation with the stand-in worker and a music folder, and the test shell serving the
// tests' page for an App on it.
class TestShellTest : public ::testing::Test {
protected:
    // Lays out the files first, then creates the App, then starts the shell. A derived fixture
    // that wants another session command must set it before calling this, because the command is
    // written to the worker's fixture file here.
    void SetUp() override
    {
        fs::create_directories(state);
        fs::create_directories(root / "launcher");
        test::installWorker(VARDENNE_WORKER_SCRIPT, root / "launcher" / "vardenne_worker.py");
        fs::create_directories(root / "music");
        // 1000 bytes of repeating alphabet, so that a range taken from the wrong place usually
        // shows in the comparison and the lengths in the headers are round numbers.
        for (int i = 0; i < 1000; ++i) {
            track += static_cast<char>('a' + i % 26);
        }
        std::ofstream(root / "music" / "A.mp3", std::ios::binary) << track;
        std::ofstream(root / "music" / "b.ogg") << "the other track";
        std::ofstream(root / "music" / "notes.txt") << "not music";
        // No check for updates at start: it would reach the release hosts.
        std::ofstream(state / "worker-fixture.json")
            << json{{"session", {{"command", sessionCommand}}}, {"settings", {{"automatic_updates", false}}}}.dump();
        app = std::make_unique<App>(root.string(), state.string(), VARDENNE_PYTHON, false, "");
        // The shell runs on its own thread and the promise brings back the port it listens on.
        // Waiting for that port keeps a test from sending requests before the server is there.
        std::promise<uint16_t> listening;
        shell = std::thread([this, &listening] {
            HttpShellOptions options;
            options.page = testPage();
            options.listening = [&](uint16_t port) { listening.set_value(port); };
            // Written on the shell's thread and read in TearDown only after join(), so it needs no
            // lock.
            shellError = runHttpShell(*app, options);
        });
        auto ready = listening.get_future();
        ASSERT_EQ(ready.wait_for(20s), std::future_status::ready);
        base = "http://127.0.0.1:" + std::to_string(ready.get());
    }

    // A close request makes runHttpShell return, which lets the join finish. A test that has
    // joined the shell itself leaves it not joinable, and then there is no server left to ask.
    void TearDown() override
    {
        if (shell.joinable()) {
            const Answer closed = fetch(base + "/.bridge/close", {.method = "POST"});
            EXPECT_EQ(closed.body, R"({"closed":true})");
            shell.join();
        }
        EXPECT_FALSE(shellError) << shellError.message();
        // The shell holds a reference to the App, so the App goes only after the shell's thread
        // has ended.
        app.reset();
    }

    // The bridge's answer; an answer that is not one reads as a failed call that says what came.
    json call(const std::string& op, json args)
    {
        // Sends the call as the page would, with the shell's own address as the origin; the bridge
        // refuses other origins with 403.
        const Answer a = fetch(base + "/.bridge/call",
                               {.method = "POST",
                                .headers = {"Content-Type: application/json", "Origin: " + base},
                                .body = json{{"op", op}, {"args", std::move(args)}}.dump()});
        // With exceptions turned off, text that is not JSON gives a discarded value, which is not
        // an object and so takes the failure path below.
        json answer = json::parse(a.body, nullptr, false);
        if (a.status != 200 || !answer.is_object()) {
            ADD_FAILURE() << op << ": no bridge answer: " << a.status << " " << a.body;
            return {{"ok", false}, {"error", "status " + std::to_string(a.status) + ": " + a.body}};
        }
        return answer;
    }

    // Members are initialized in the order they are declared: root needs folder, and state needs
    // root.
    test::TempFolder folder{"vardenne-shell-test"};
    const fs::path root = folder.path();
    const fs::path state = root / "user" / "vardenne";
    std::string track;
    // The default session prints one line and ends by itself, so a test can wait for its done
    // event.
    std::vector<std::string> sessionCommand = {VARDENNE_PYTHON, "-c", "print('session output')"};
    std::unique_ptr<App> app;
    std::thread shell;
    Error shellError;
    std::string base;
};

TEST_F(TestShellTest, MusicOverHttp)
{
    Answer a = fetch(base + "/music/theme");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, track);
    EXPECT_EQ(a.header("content-type"), "audio/mpeg");
    EXPECT_EQ(a.header("cache-control"), "no-store");
    EXPECT_EQ(a.header("accept-ranges"), "bytes");
    const std::string modified = a.header("last-modified");
    ASSERT_TRUE(parseHttpDate(modified)) << modified;

    a = fetch(base + "/music/theme", {.headers = {"If-Modified-Since: " + modified}});
    EXPECT_EQ(a.status, 304);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.header("cache-control"), "no-store");
    // One minute before the file's own time, so the file counts as changed since then and is sent
    // whole.
    a = fetch(base + "/music/theme", {.headers = {"If-Modified-Since: " + httpDate(*parseHttpDate(modified) - 60)}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, track);

    a = fetch(base + "/music/theme", {.headers = {"Range: bytes=0-99"}});
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.body, track.substr(0, 100));
    EXPECT_EQ(a.header("content-range"), "bytes 0-99/1000");
    EXPECT_EQ(a.header("content-length"), "100");

    a = fetch(base + "/music/theme", {.headers = {"Range: bytes=0-99", "If-Range: Thu, 01 Jan 1998 00:00:00 GMT"}});
    EXPECT_EQ(a.status, 200) << "a range of another version of the file is answered whole";
    EXPECT_EQ(a.body, track);

    // The valid positions are 0 to 999, so a range from 1000 has no byte to give; the answer still
    // tells the full size.
    a = fetch(base + "/music/theme", {.headers = {"Range: bytes=1000-"}});
    EXPECT_EQ(a.status, 416);
    EXPECT_EQ(a.header("content-range"), "bytes */1000");

    a = fetch(base + "/music/theme", {.method = "HEAD"});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-length"), "1000");
    EXPECT_EQ(a.body, "");

    // Only the exact path is the music: no trailing slash, extension or longer name, and not the
    // track's real file name either.
    for (const char* path : {"/music/theme/", "/music/themes", "/music/theme.mp3", "/music/theme/x", "/music",
                             "/music/", "/music/A.mp3", "/assets/missing.js"}) {
        a = fetch(base + path);
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.body, "404 page not found\n") << path;
    }

    EXPECT_EQ(call("MusicState", json::array()),
              (json{{"ok", true}, {"value", {{"available", true}, {"track", "A"}, {"volume", 20}, {"muted", false}}}}));
    // Removed while the shell runs: the next request and the next state must both notice, so
    // neither may rest on what was found at the start.
    fs::remove_all(root / "music");
    EXPECT_EQ(fetch(base + "/music/theme").status, 404);
    EXPECT_EQ(call("MusicState", json::array())["value"]["available"], false);
}

TEST_F(TestShellTest, PageFilesCarryTheBridge)
{
    Answer a = fetch(base + "/");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
    const size_t bridge = a.body.find(R"(<script src="/.bridge/bridge.js"></script>)");
    ASSERT_NE(bridge, std::string::npos) << a.body;
    // rfind looks backwards from the bridge, and 6 is the length of <head>, so nothing stands
    // between the two. A plain script element runs before what follows it is parsed, so the bridge
    // is there before the page's own scripts run.
    EXPECT_EQ(a.body.rfind("<head>", bridge), bridge - 6) << "the first element of the head";
    EXPECT_EQ(fetch(base + "/index.html").body, a.body);

    a = fetch(base + "/assets/page.js");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_NE(a.body.find("window.received"), std::string::npos);

    a = fetch(base + "/.bridge/bridge.js");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_NE(a.body.find("\"/.bridge/events\""), std::string::npos);
    EXPECT_NE(a.body.find("\"StartupError\""), std::string::npos);
}

TEST_F(TestShellTest, BridgeCallsAndEvents)
{
    // The braces make a JSON array of two arguments, the operation and its parameters. The
    // returned value is itself JSON text, hence the second parse below.
    const json got = call("Call", {"state.get", json::object()});
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(json::parse(got["value"].get<std::string>())["state_dir"], state.string());
    // A call the App refuses is still a bridge answer with status 200; the refusal is in ok and
    // error.
    EXPECT_EQ(call("OpenLocation", {"nowhere"}), (json{{"ok", false}, {"error", "unknown installation location"}}));
    EXPECT_EQ(call("StartupError", json::array()), (json{{"ok", true}, {"value", ""}}));
    // Choosers answer with the test's choice; links are only reported.
    EXPECT_EQ(call("Browse", {"directory"}), (json{{"ok", true}, {"value", ""}})) << "cancelled";
    ::setenv("VARDENNE_LAUNCHER_TEST_CHOICE", "/games/vardenne", 1);
    EXPECT_EQ(call("Browse", {"file"}), (json{{"ok", true}, {"value", "/games/vardenne"}}));
    ::unsetenv("VARDENNE_LAUNCHER_TEST_CHOICE");
    EXPECT_EQ(call("OpenLink", {"releases"}), (json{{"ok", true}, {"value", nullptr}}));

    // Only the page itself reaches the App: not another origin, not another host name.
    const std::string body = R"({"op":"StartupError","args":[]})";
    // An origin is scheme, host and port together, so the right host with a wrong port is refused
    // too. The Host case sends no Origin at all and is refused for its host name alone.
    for (const std::vector<std::string>& headers : std::vector<std::vector<std::string>>{
             {"Origin: http://elsewhere.example"},
             {"Origin: http://127.0.0.1:1"},
             {"Host: rebound.example"},
             {"Origin: null"}}) {
        const Answer a = fetch(base + "/.bridge/call", {.method = "POST", .headers = headers, .body = body});
        EXPECT_EQ(a.status, 403) << headers[0];
    }
    EXPECT_EQ(fetch(base + "/.bridge/events", {.headers = {"Origin: http://elsewhere.example"}}).status, 403);

    // Events: a session's worker events reach an open event stream.
    std::mutex mu;
    std::condition_variable cv;
    bool opened = false;
    std::string events;
    // The stream needs its own thread because fetch() returns only when the transfer ends. Here
    // that is when the callback has seen the done event and returns false.
    std::thread stream([&] {
        fetch(base + "/.bridge/events",
              {.headers = {"Origin: " + base}, .more = [&](const std::string& received) {
                   std::lock_guard lock(mu);
                   opened = true;
                   events = received;
                   cv.notify_all();
                   return received.find(R"("event":"done")") == std::string::npos;
               }});
    });
    {
        // The session is started only after the stream has brought its first bytes, so its events
        // meet a stream that is already open.
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return opened; }));
    }
    const json started = call("Call", {"session.start", {{"mode", "play"}}});
    EXPECT_EQ(started["ok"], true) << started.dump();
    // Returns once the done event has arrived; after it, events can be read without the lock.
    stream.join();
    // In server-sent events a line that begins with a colon is a comment, which the browser
    // ignores; here it shows at once that the stream is open.
    EXPECT_EQ(events.rfind(": events\n\n", 0), 0u) << events;
    EXPECT_NE(events.find(R"(data: {"kind":"event","name":"worker","data":{"event":"started","data":{"mode":"play"}}})"
                          "\n\n"),
              std::string::npos)
        << events;
    EXPECT_NE(events.find(R"("event":"line","data":"session output\n")"), std::string::npos) << events;
}

// A session that runs until it is stopped. The worker replies late, so that it reports a stopped
// session before it answers the stop.
class LongSessionTest : public TestShellTest {
protected:
    // The command and the variable must be set before the base SetUp, which writes the command to
    // the fixture file and starts the worker that inherits the variable.
    void SetUp() override
    {
        // Longer than the 20 seconds a request may take, so the session cannot end by itself
        // during a request and be mistaken for a stopped one.
        sessionCommand = {"sleep", "60"};
        ::setenv("VARDENNE_WORKER_MISBEHAVE", "late=300", 1);
        TestShellTest::SetUp();  // the worker has started
        ::unsetenv("VARDENNE_WORKER_MISBEHAVE");
    }
};

TEST_F(LongSessionTest, CloseKeptWhileASessionRuns)
{
    const json started = call("Call", {"session.start", {{"mode", "play"}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    // With a session running, the same request that ends the shell in TearDown is turned down, and
    // the shell goes on serving.
    const Answer a = fetch(base + "/.bridge/close", {.method = "POST", .headers = {"Origin: " + base}});
    EXPECT_EQ(a.body, R"({"closed":false})");
    // The worker reports the stopped session and the shell ends; the confirmation still gets
    // its answer, however that report and the answer interleave.
    const json confirmed = call("ConfirmClose", json::array());
    EXPECT_EQ(confirmed, (json{{"ok", true}, {"value", nullptr}}));
    // The confirmed close ends the shell without another request. Joining here also tells TearDown
    // to send none.
    shell.join();
}

// Runs the built test program as a separate process: first with a value that is no port, then
// serving until it is asked to close.
TEST(TestBuild, ServesOverHttpWhenAsked)
{
    test::TempFolder folder("vardenne-test-build");
    const fs::path root = folder.path();
    fs::create_directories(root / "launcher");
    test::installWorker(VARDENNE_WORKER_SCRIPT, root / "launcher" / "vardenne_worker.py");
    const Command cmd{VARDENNE_LAUNCHER_TEST_PROGRAM, {"--project-root", root.string(), "--python", VARDENNE_PYTHON}};

    ::setenv(kTestShellVariable, "port", 1);
    test::Ran refused = test::runToEnd(cmd);
    EXPECT_EQ(refused.status(), 1);
    EXPECT_EQ(refused.err, "ERROR: VARDENNE_LAUNCHER_TEST_HTTP must be a port number, not \"port\"\n");

    ::setenv(kTestShellVariable, "0", 1);
    // Port 0 lets the system choose a free port, so the test has to learn the address from the
    // program's first line of output.
    ChildProcess::Streams streams;
    streams.pipeOutput = true;
    std::string errors;
    streams.errorSink = [&](std::string_view b) { errors.append(b); };
    // The child gets its copy of the environment at its start, so the variable can be removed
    // right after this.
    auto [child, err] = ChildProcess::start(cmd, std::move(streams));
    ::unsetenv(kTestShellVariable);
    ASSERT_FALSE(err) << err.message();
    std::string out;
    char buf[256];
    // A pipe may deliver the line in pieces, so reading goes on until a newline. A count of 0
    // means the output has ended, and the check of the prefix then shows what the program wrote to
    // its error output.
    while (out.find('\n') == std::string::npos) {
        auto [n, readErr] = child->readOutput(buf, sizeof buf);
        ASSERT_FALSE(readErr);
        if (n == 0) {
            break;
        }
        out.append(buf, n);
    }
    const std::string prefix = "Vardenne test shell: http://127.0.0.1:";
    ASSERT_EQ(out.rfind(prefix, 0), 0u) << out << errors;
    const std::string base = out.substr(prefix.size() - 17, out.find('/', prefix.size()) - (prefix.size() - 17));
    EXPECT_EQ(fetch(base + "/.bridge/bridge.js").status, 200);
    // This installation has no music folder.
    EXPECT_EQ(fetch(base + "/music/theme").status, 404);
    EXPECT_EQ(fetch(base + "/.bridge/close", {.method = "POST"}).body, R"({"closed":true})");
    // Reads the rest of the output before waiting, since a child that fills the pipe would block
    // and never exit.
    while (true) {
        auto [n, readErr] = child->readOutput(buf, sizeof buf);
        if (n == 0 || readErr) {
            break;
        }
    }
    EXPECT_FALSE(child->wait()) << errors;
}

}  // namespace
} // namespace test_shell_test
}  // namespace launcher
