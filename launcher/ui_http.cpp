// The test shell: the page, the music handler and the bridge served over HTTP on 127.0.0.1 with
// libsoup's server, without a window, so that a browser driven by a test can use the page as the
// window would. Calls come as POST requests, events go out as server-sent events; HTML files get
// the bridge script as their first script. Never part of an installation.
//
// Choosers answer with the path in VARDENNE_LAUNCHER_TEST_CHOICE (none: cancelled) and print
// "dialog: <title>"; opened links print "open-url: <address>"; both on standard output.
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "app.h"
#include "bridge.h"
#include "event_queue.h"
#include "main_loop.h"
#include "music.h"
#include "ui_window.h"

namespace launcher {

namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The HTML with the bridge script as the first element of its head (or of the document).
std::string withBridge(std::string_view html)
{
    const std::string tag = R"(<script src="/.bridge/bridge.js"></script>)";
    std::string folded(html);
    std::transform(folded.begin(), folded.end(), folded.begin(), lower);
    size_t at = 0;
    for (size_t head = folded.find("<head"); head != std::string::npos; head = folded.find("<head", head + 1)) {
        const char next = head + 5 < folded.size() ? folded[head + 5] : '\0';
        if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') {
            const size_t end = folded.find('>', head);
            if (end != std::string::npos) {
                at = end + 1;
            }
            break;
        }
    }
    std::string out(html);
    out.insert(at, tag);
    return out;
}

void respond(SoupServerMessage* msg, const HttpResponse& r)
{
    // libsoup turns a whole answer to a range request into partial content by itself; the
    // answer given here has already decided (a whole answer means the range did not apply).
    if (r.status != 206) {
        soup_message_headers_remove(soup_server_message_get_request_headers(msg), "Range");
    }
    soup_server_message_set_status(msg, static_cast<guint>(r.status), nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    for (const auto& [name, value] : r.headers) {
        soup_message_headers_replace(headers, name.c_str(), value.c_str());
    }
    if (!r.body.empty()) {
        soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, r.body.data(),
                                 r.body.size());
    }
}

HttpResponse jsonResponse(int status, std::string body)
{
    HttpResponse r;
    r.status = status;
    r.set("Content-Type", "application/json");
    r.set("Cache-Control", "no-store");
    r.body = std::move(body);
    return r;
}

class HttpShell final : public Shell, public std::enable_shared_from_this<HttpShell> {
public:
    HttpShell(App& app, PageFiles page) : app_(app), page_(page), music_(app) {}

    Error listen(uint16_t port);
    void run() { g_main_loop_run(loop_); }
    void close();
    uint16_t port() const { return port_; }

    void emit(std::string_view name, std::string_view data) override;
    void quit() override;
    Result<std::string> openDirectoryDialog(std::string_view title) override { return choose(title); }
    Result<std::string> openFileDialog(std::string_view title, const std::vector<FileFilter>&) override
    {
        return choose(title);
    }
    Error openURL(std::string_view url) override
    {
        std::printf("open-url: %.*s\n", static_cast<int>(url.size()), url.data());
        std::fflush(stdout);
        return {};
    }

private:
    static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self);
    // Sends the events gathered (loop thread); `deliverSoon` schedules that a frame from now.
    void deliver();
    void deliverSoon();
    void bridge(SoupServerMessage* msg, std::string_view path);
    // Counts a request as under way until its answer has gone out ("finished").
    void track(SoupServerMessage* msg);
    void finished(SoupServerMessage* msg);
    // Answers on a thread of its own (the work may wait for the worker or read a file), then on
    // the loop.
    void answerLater(SoupServerMessage* msg, std::function<HttpResponse()> work);
    // Bridge requests must come from the page itself: a page of another origin in a browser on
    // this machine must not reach the App through the loopback address.
    bool fromPage(SoupServerMessage* msg) const;
    Result<std::string> choose(std::string_view title)
    {
        std::printf("dialog: %.*s\n", static_cast<int>(title.size()), title.data());
        std::fflush(stdout);
        const char* choice = std::getenv("VARDENNE_LAUNCHER_TEST_CHOICE");
        return {choice ? choice : "", {}};
    }

    App& app_;
    const PageFiles page_;
    const musicHandler music_;
    SoupServer* server_ = nullptr;
    GMainLoop* loop_ = nullptr;
    uint16_t port_ = 0;
    // Loop thread only:
    std::vector<SoupServerMessage*> subscribers_;  // open event streams
    EventQueue events_;  // any thread
    AnswerCount answers_{[this] {
        if (loop_) {
            g_main_loop_quit(loop_);
        }
    }};
};

Error HttpShell::listen(uint16_t port)
{
    server_ = soup_server_new("server-header", "vardenne-test-shell", nullptr);
    soup_server_add_handler(server_, nullptr, handle, this, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server_, port, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        Error err = errorf("cannot serve the test shell on port %d: %s", port, error->message);
        g_error_free(error);
        return err;
    }
    GSList* uris = soup_server_get_uris(server_);
    if (uris) {
        port_ = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    }
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    loop_ = g_main_loop_new(nullptr, FALSE);
    return {};
}

void HttpShell::close()
{
    if (server_) {
        soup_server_disconnect(server_);
        g_object_unref(server_);
        server_ = nullptr;
    }
    subscribers_.clear();
    if (loop_) {
        g_main_loop_unref(loop_);
        loop_ = nullptr;
    }
}

// The events are gathered and sent at most once per frame, as the window hands them to its page.
void HttpShell::emit(std::string_view name, std::string_view data)
{
    if (events_.push(name, data)) {
        deliverSoon();
    }
}

void HttpShell::deliverSoon()
{
    postToMainLoop([self = shared_from_this()] { self->deliver(); }, EventQueue::kFrameMs);
}

void HttpShell::deliver()
{
    std::string chunks;
    for (const EventQueue::Event& e : events_.take()) {
        chunks += "data: " + bridgeEventMessage(e.name, e.data) + "\n\n";
    }
    for (SoupServerMessage* msg : subscribers_) {
        soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, chunks.data(),
                                 chunks.size());
        soup_server_message_unpause(msg);
    }
    if (events_.delivered()) {
        deliverSoon();
    }
}

// The requests already taken are answered first; event streams stay open until the server goes.
// A download under way ends with the shell, as with the window.
void HttpShell::quit()
{
    postToMainLoop([self = shared_from_this()] {
        self->app_.UpdateCancel();
        self->answers_.quit();
    });
}

void HttpShell::track(SoupServerMessage* msg)
{
    answers_.begin();
    g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer p) {
                         static_cast<HttpShell*>(p)->finished(m);
                     }),
                     this);
}

void HttpShell::finished(SoupServerMessage* msg)
{
    if (std::erase(subscribers_, msg) == 0) {
        answers_.end();
    }
}

void HttpShell::answerLater(SoupServerMessage* msg, std::function<HttpResponse()> work)
{
    g_object_ref(msg);
    soup_server_message_pause(msg);
    std::thread([self = shared_from_this(), msg, work = std::move(work)] {
        HttpResponse response = work();
        postToMainLoop([msg, response = std::move(response)] {
            respond(msg, response);
            soup_server_message_unpause(msg);
            g_object_unref(msg);
        });
    }).detach();
}

bool HttpShell::fromPage(SoupServerMessage* msg) const
{
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    const std::string port = std::to_string(port_);
    const char* host = soup_message_headers_get_one(headers, "Host");
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    const auto local = [&](std::string_view v, std::string_view prefix) {
        return v == std::string(prefix) + "127.0.0.1:" + port || v == std::string(prefix) + "localhost:" + port;
    };
    return host && local(host, "") && (!origin || local(origin, "http://"));
}

void HttpShell::bridge(SoupServerMessage* msg, std::string_view path)
{
    const std::string_view method = soup_server_message_get_method(msg);
    if (path == "/.bridge/bridge.js") {
        HttpResponse r;
        r.set("Content-Type", "text/javascript; charset=utf-8");
        r.set("Cache-Control", "no-store");
        r.body = pageBridgeScript(BridgeTransport::http);
        respond(msg, r);
        return;
    }
    if (!fromPage(msg)) {
        respond(msg, jsonResponse(403, R"({"ok":false,"error":"not from the page"})"));
        return;
    }
    if (path == "/.bridge/call" && method == "POST") {
        GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        std::string request(data ? data : "", size);
        g_bytes_unref(bytes);
        answerLater(msg, [this, request = std::move(request)] {
            return jsonResponse(200, callOperation(app_, request));
        });
        return;
    }
    if (path == "/.bridge/events" && method == "GET") {
        soup_server_message_set_status(msg, 200, nullptr);
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
        soup_message_headers_replace(headers, "Content-Type", "text/event-stream");
        soup_message_headers_replace(headers, "Cache-Control", "no-store");
        soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
        SoupMessageBody* body = soup_server_message_get_response_body(msg);
        soup_message_body_set_accumulate(body, FALSE);
        static constexpr char kOpened[] = ": events\n\n";
        soup_message_body_append(body, SOUP_MEMORY_STATIC, kOpened, sizeof kOpened - 1);
        // Open until the client leaves: not an answer that a quit waits for.
        subscribers_.push_back(msg);
        answers_.end();
        return;
    }
    if (path == "/.bridge/close" && method == "POST") {
        // As the window's close button: kept open while a session runs (the page is asked).
        const bool kept = app_.beforeClose();
        if (!kept) {
            quit();
        }
        respond(msg, jsonResponse(200, kept ? R"({"closed":false})" : R"({"closed":true})"));
        return;
    }
    respond(msg, notFound());
}

void HttpShell::handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer p)
{
    auto* self = static_cast<HttpShell*>(p);
    self->track(msg);
    const std::string_view requestPath = path ? path : "/";
    if (requestPath.starts_with("/.bridge/")) {
        self->bridge(msg, requestPath);
        return;
    }
    HttpRequest r;
    r.method = soup_server_message_get_method(msg);
    r.path = requestPath;
    soup_message_headers_foreach(
        soup_server_message_get_request_headers(msg),
        [](const char* name, const char* value, gpointer list) {
            static_cast<HeaderList*>(list)->emplace_back(name, value);
        },
        &r.headers);
    if (const PageFile* file = findPageFile(self->page_, r.path)) {
        if (pageContentType(file->path).starts_with("text/html")) {
            const std::string html = withBridge(file->data);
            respond(msg, servePageFile(r, PageFile{file->path, html}));
        } else {
            respond(msg, servePageFile(r, *file));
        }
        return;
    }
    self->answerLater(msg, [self, r = std::move(r)] { return self->music_.ServeHTTP(r); });
}

}  // namespace

Error runHttpShell(App& app, const HttpShellOptions& options)
{
    auto shell = std::make_shared<HttpShell>(app, options.page);
    if (Error err = shell->listen(options.port)) {
        shell->close();
        return err;
    }
    app.startup(shell);
    if (options.listening) {
        options.listening(shell->port());
    }
    shell->run();
    shell->close();
    app.shutdown();
    return {};
}

}  // namespace launcher
