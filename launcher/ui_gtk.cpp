// The launcher's window on GTK 3 and WebKitGTK: the page is served on the "vardenne" address
// scheme from the files built into the program, every other request of that scheme goes to the
// music handler, and the page reaches the App through a script message handler with replies.
//
// The bound operations start processes and change files, so the view shows its own origin and
// nothing else: every other navigation (of the main frame or of a frame inside it) and every new
// window is refused, and the message handler lives in a script world of its own whose only
// script runs in the top frame of that origin.
#include <gtk/gtk.h>
#include <glib/gstdio.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "app.h"
#include "bridge.h"
#include "event_queue.h"
#include "main_loop.h"
#include "music.h"
#include "ui_window.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;

constexpr const char* kScheme = "vardenne";

// Whether an address belongs to the page's origin.
bool isPageAddress(const char* uri)
{
    return uri && std::string_view(uri).starts_with(kPageAddress);
}

// One answer that a thread waits for while the main loop works it out.
class Waiter {
public:
    explicit Waiter(Result<std::string> ifClosed) : ifClosed_(std::move(ifClosed)) {}

    void finish(Result<std::string> r)
    {
        {
            std::lock_guard lock(mu_);
            if (done_) {
                return;
            }
            done_ = true;
            result_ = std::move(r);
        }
        cv_.notify_all();
    }
    void abandon() { finish(ifClosed_); }
    Result<std::string> wait()
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_; });
        return result_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    Result<std::string> result_;
    const Result<std::string> ifClosed_;
};

// A waiter handed through a GLib callback's user data.
using WaiterRef = std::shared_ptr<Waiter>;
gpointer hold(const WaiterRef& w)
{
    return new WaiterRef(w);
}
std::unique_ptr<WaiterRef> take(gpointer p)
{
    return std::unique_ptr<WaiterRef>(static_cast<WaiterRef*>(p));
}

HttpRequest requestOf(WebKitURISchemeRequest* request)
{
    HttpRequest r;
    if (const char* method = webkit_uri_scheme_request_get_http_method(request)) {
        r.method = method;
    }
    if (const char* path = webkit_uri_scheme_request_get_path(request)) {
        r.path = path;
    }
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer list) {
                static_cast<HeaderList*>(list)->emplace_back(name, value);
            },
            &r.headers);
    }
    return r;
}

void finishRequest(WebKitURISchemeRequest* request, const HttpResponse& r)
{
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    if (const std::string type(r.header("Content-Type")); !type.empty()) {
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Why a folder cannot take a new file, when it cannot.
std::optional<std::string> cannotTakeAFile(const std::string& folder)
{
    std::string name = (fs::path(folder) / "vardenne-XXXXXX").string();
    const gint fd = g_mkstemp(name.data());
    if (fd >= 0) {
        g_close(fd, nullptr);
        g_unlink(name.c_str());
        return std::nullopt;
    }
    return std::string(g_strerror(errno));
}

// Why the web view cannot write its compiled content rules, when a folder it writes them through
// says why: the web view itself tells only of an "Unspecified error during compile". It writes
// them to the temporary folder first, then into its store, in its folder there.
std::optional<std::string> contentRulesProblem(const std::string& storeDir)
{
    if (const std::optional<std::string> why = cannotTakeAFile(g_get_tmp_dir())) {
        const char* set = g_getenv("TMPDIR");
        return std::string("the temporary folder ") + g_get_tmp_dir() + (set && *set ? " (named by TMPDIR)" : "") +
               " cannot take a file: " + *why;
    }
    std::error_code ec;
    if (fs::is_directory(storeDir, ec)) {
        if (const std::optional<std::string> why = cannotTakeAFile(storeDir)) {
            return "the web view's folder " + storeDir + " cannot take a file: " + *why;
        }
    }
    return std::nullopt;
}

// Loads of the page's resources stay within its origin (and the page's own blob: and data:
// addresses): a content rule of the web view blocks every other address. The rules are compiled
// into the web view's folder.
Error addOriginFilter(WebKitUserContentManager* content, const std::string& dataDir)
{
    static constexpr char kRules[] = R"([
      {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
      {"trigger": {"url-filter": "^vardenne://app/"}, "action": {"type": "ignore-previous-rules"}},
      {"trigger": {"url-filter": "^blob:vardenne://app/"}, "action": {"type": "ignore-previous-rules"}},
      {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}}
    ])";
    const std::string storeDir = (fs::path(dataDir) / "content-filters").string();
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(storeDir.c_str());
    GBytes* rules = g_bytes_new_static(kRules, sizeof kRules - 1);
    struct Compiled {
        bool done = false;
        WebKitUserContentFilter* filter = nullptr;
        std::string error;
    } compiled;
    webkit_user_content_filter_store_save(
        store, "page-origin-only", rules, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer p) {
            auto* c = static_cast<Compiled*>(p);
            GError* error = nullptr;
            c->filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result,
                                                                     &error);
            if (!c->filter) {
                c->error = error ? error->message : "unknown error";
                g_clear_error(&error);
            }
            c->done = true;
        },
        &compiled);
    while (!compiled.done) {
        g_main_context_iteration(nullptr, TRUE);
    }
    g_bytes_unref(rules);
    g_object_unref(store);
    if (!compiled.filter) {
        return newError("cannot prepare the web view's content rules: " +
                        contentRulesProblem(storeDir).value_or(compiled.error));
    }
    webkit_user_content_manager_add_filter(content, compiled.filter);
    webkit_user_content_filter_unref(compiled.filter);
    return {};
}

class WindowShell final : public Shell, public WindowControl, public std::enable_shared_from_this<WindowShell> {
public:
    WindowShell(App& app, PageFiles page) : app_(app), page_(page), music_(app) {}

    // On the main thread: the window with its web view, shown but not yet loaded.
    Error open();
    // On the main thread: loads the page.
    void load() { webkit_web_view_load_uri(view_, kPageAddress); }
    // On the main thread, once the loop has ended: answers every waiting call and lets go of
    // the web view.
    void closed();
    // Removes the web view's folder.
    void removeFolder();

    // Shell
    void emit(std::string_view name, std::string_view data) override;
    void quit() override;
    Result<std::string> openDirectoryDialog(std::string_view title) override;
    Result<std::string> openFileDialog(std::string_view title, const std::vector<FileFilter>& filters) override;
    Error openURL(std::string_view url) override;

    // WindowControl
    Result<std::string> evaluate(std::string_view functionBody) override;
    Result<std::string> snapshotPng() override;
    Error requestClose() override;
    Result<std::string> uri() override;
    Error close() override;

private:
    // Runs `task` on the main loop while the window is open and waits for the answer it gives
    // the waiter; `ifClosed` when the window closes first. Not for the main thread.
    Result<std::string> onMain(std::function<void(const WaiterRef&)> task, Result<std::string> ifClosed);
    // Gives every waiting call its answer for a closed window; no call waits for it from then on.
    void abandonWaiting();
    // On the main thread, when the window has been destroyed (closed by the player, or by the
    // App's quit): the loop ends once the page's calls under way have been answered. A download
    // under way is cancelled, so that the launcher does not stay behind the closed window until
    // it is done.
    void gone();
    // On the main thread: hands the page the events gathered since the last delivery, as one
    // script; once the page has run it, the next delivery is due a frame later.
    void deliver();
    // Schedules a delivery one frame from now (any thread).
    void deliverSoon();
    void chooser(GtkFileChooserAction action, const std::string& title, const std::vector<FileFilter>& filters,
                 const WaiterRef& w);

    static void schemeRequest(WebKitURISchemeRequest* request, gpointer self);
    static gboolean bridgeMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self);
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer);

    App& app_;
    const PageFiles page_;
    const musicHandler music_;
    std::string folder_;  // the web view's folder, for its compiled content rules, until they are loaded
    EventQueue events_;
    GtkWidget* window_ = nullptr;     // main thread only; null once destroyed
    WebKitWebView* view_ = nullptr;  // main thread only
    // The page's calls and the music requests under way (main thread only).
    AnswerCount answers_{[] {
        if (gtk_main_level() > 0) {
            gtk_main_quit();
        }
    }};

    std::mutex mu_;
    bool open_ = false;
    std::vector<std::weak_ptr<Waiter>> waiting_;
};

Error WindowShell::open()
{
    // The page keeps nothing in the web view (no storage of its own, nothing worth a cache): its
    // data stays in memory, so that the window makes nothing in the player state folder before
    // the worker has checked it (a folder where its drive was, or in the empty folder that drive
    // was mounted on). Only the compiled content rules are written, into a folder of the window's
    // own in the temporary folder.
    std::string folder = (fs::path(g_get_tmp_dir()) / "vardenne-webview-XXXXXX").string();
    if (g_mkdtemp(folder.data()) == nullptr) {
        const std::string why = g_strerror(errno);
        return newError("cannot make the web view's folder: " + contentRulesProblem(folder).value_or(why));
    }
    folder_ = folder;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context, kScheme, schemeRequest, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string pageScript = pageBridgeScript(BridgeTransport::window);
    const std::string worldScript = worldBridgeScript();
    WebKitUserScript* script =
        webkit_user_script_new(pageScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    script = webkit_user_script_new_for_world(worldScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr,
                                              nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, kBridgeWorld);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                     G_CALLBACK(bridgeMessage), this);

    Error filtered = addOriginFilter(content, folder_);
    // The rules are loaded (or failed to be): their folder goes now, so that nothing of the window
    // stays behind however the launcher ends (a signal gives it no time to tidy).
    removeFolder();
    if (filtered) {
        g_object_unref(content);
        g_object_unref(context);
        return filtered;
    }

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE, nullptr);
    // No connection is opened ahead of a load, so that nothing leaves the page's origin.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const std::string_view id = webkit_feature_get_identifier(feature);
        if (id == "LinkPreconnect" || id == "LinkDNSPrefetch" || id == "LinkPrefetch" ||
            id == "LinkPreconnectEarlyHints") {
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
    }
    webkit_feature_list_unref(features);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    const GdkRGBA background = {12 / 255.0, 14 / 255.0, 15 / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), this);
    // New windows (window.open, target="_blank") are refused: no view is made for them.
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;
                     }),
                     nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Vardenne");
    gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 820);
    GdkGeometry minimum{};
    // Small enough for an 800x600 screen with its panels, and for a 1920x1080 screen at scale 2.
    minimum.min_width = 640;
    minimum.min_height = 440;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         // True keeps the window: a session runs and the page asks the player.
                         return static_cast<WindowShell*>(self)->app_.beforeClose();
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<WindowShell*>(self)->gone();
                     }),
                     this);
    gtk_widget_show_all(window_);
    std::lock_guard lock(mu_);
    open_ = true;
    return {};
}

void WindowShell::gone()
{
    window_ = nullptr;
    view_ = nullptr;
    abandonWaiting();
    app_.UpdateCancel();
    answers_.quit();
}

void WindowShell::closed()
{
    abandonWaiting();
    if (window_) {
        gtk_widget_destroy(window_);
    }
    removeFolder();
}

void WindowShell::removeFolder()
{
    if (!folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        folder_.clear();
    }
}

void WindowShell::abandonWaiting()
{
    std::vector<std::weak_ptr<Waiter>> waiting;
    {
        std::lock_guard lock(mu_);
        open_ = false;
        waiting.swap(waiting_);
    }
    for (const auto& weak : waiting) {
        if (WaiterRef w = weak.lock()) {
            w->abandon();
        }
    }
}

Result<std::string> WindowShell::onMain(std::function<void(const WaiterRef&)> task, Result<std::string> ifClosed)
{
    if (g_main_context_is_owner(g_main_context_default())) {
        return {{}, newError("a window call waited on the window's own thread")};
    }
    auto w = std::make_shared<Waiter>(ifClosed);
    {
        std::lock_guard lock(mu_);
        if (!open_) {
            return ifClosed;
        }
        std::erase_if(waiting_, [](const std::weak_ptr<Waiter>& p) { return p.expired(); });
        waiting_.push_back(w);
    }
    postToMainLoop([self = shared_from_this(), task = std::move(task), w] {
        if (!self->window_) {
            w->abandon();
            return;
        }
        task(w);
    });
    return w->wait();
}

void WindowShell::emit(std::string_view name, std::string_view data)
{
    if (events_.push(name, data)) {
        deliverSoon();
    }
}

void WindowShell::deliverSoon()
{
    postToMainLoop([self = shared_from_this()] { self->deliver(); }, EventQueue::kFrameMs);
}

void WindowShell::deliver()
{
    std::string script;
    for (const EventQueue::Event& e : events_.take()) {
        script += bridgeDelivery(bridgeEventMessage(e.name, e.data));
        script += '\n';
    }
    if (!view_) {
        return;  // the window is gone: nothing is delivered any more
    }
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer p) {
            const std::unique_ptr<std::shared_ptr<WindowShell>> self(static_cast<std::shared_ptr<WindowShell>*>(p));
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
                g_object_unref(value);
            }
            if ((*self)->events_.delivered()) {
                (*self)->deliverSoon();
            }
        },
        new std::shared_ptr<WindowShell>(shared_from_this()));
}

void WindowShell::quit()
{
    postToMainLoop([self = shared_from_this()] {
        if (self->window_) {
            gtk_widget_destroy(self->window_);  // no close request: the App has decided
        }
    });
}

void WindowShell::chooser(GtkFileChooserAction action, const std::string& title,
                          const std::vector<FileFilter>& filters, const WaiterRef& w)
{
    const bool folder = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window_), action,
                                                               folder ? "_Select" : "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    for (const FileFilter& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.displayName.c_str());
        gtk_file_filter_add_pattern(filter, f.pattern.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                         const std::unique_ptr<WaiterRef> waiter = take(p);
                         std::string path;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                                 path = chosen;
                                 g_free(chosen);
                             }
                         }
                         (*waiter)->finish({path, {}});
                         g_object_unref(d);
                     }),
                     hold(w));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

Result<std::string> WindowShell::openDirectoryDialog(std::string_view title)
{
    return onMain([this, t = std::string(title)](const WaiterRef& w) {
        chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, t, {}, w);
    }, {{}, {}});
}

Result<std::string> WindowShell::openFileDialog(std::string_view title, const std::vector<FileFilter>& filters)
{
    return onMain([this, t = std::string(title), filters](const WaiterRef& w) {
        chooser(GTK_FILE_CHOOSER_ACTION_OPEN, t, filters, w);
    }, {{}, {}});
}

Error WindowShell::openURL(std::string_view url)
{
    return onMain([this, u = std::string(url)](const WaiterRef& w) {
               GError* error = nullptr;
               if (gtk_show_uri_on_window(GTK_WINDOW(window_), u.c_str(), GDK_CURRENT_TIME, &error)) {
                   w->finish({});
               } else {
                   w->finish({{}, errorf("could not open %s: %s", u, error->message)});
                   g_error_free(error);
               }
           },
                  {{}, ErrNoWindow})
        .err;
}

Result<std::string> WindowShell::evaluate(std::string_view functionBody)
{
    return onMain([this, body = std::string(functionBody)](const WaiterRef& w) {
        webkit_web_view_call_async_javascript_function(
            view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer p) {
                const std::unique_ptr<WaiterRef> waiter = take(p);
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (!value) {
                    (*waiter)->finish({{}, newError(error ? error->message : "script failed")});
                    g_clear_error(&error);
                    return;
                }
                char* text = jsc_value_to_json(value, 0);
                (*waiter)->finish({text ? text : "null", {}});
                g_free(text);
                g_object_unref(value);
            },
            hold(w));
    }, {{}, ErrNoWindow});
}

Result<std::string> WindowShell::snapshotPng()
{
    return onMain([this](const WaiterRef& w) {
        webkit_web_view_get_snapshot(
            view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer p) {
                const std::unique_ptr<WaiterRef> waiter = take(p);
                GError* error = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (!surface) {
                    (*waiter)->finish({{}, newError(error ? error->message : "no snapshot")});
                    g_clear_error(&error);
                    return;
                }
                std::string png;
                const cairo_status_t status = cairo_surface_write_to_png_stream(
                    surface,
                    [](void* out, const unsigned char* data, unsigned int length) {
                        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
                        return CAIRO_STATUS_SUCCESS;
                    },
                    &png);
                cairo_surface_destroy(surface);
                if (status != CAIRO_STATUS_SUCCESS) {
                    (*waiter)->finish({{}, newError(cairo_status_to_string(status))});
                } else {
                    (*waiter)->finish({std::move(png), {}});
                }
            },
            hold(w));
    }, {{}, ErrNoWindow});
}

Error WindowShell::requestClose()
{
    return onMain([this](const WaiterRef& w) {
               w->finish({});
               gtk_window_close(GTK_WINDOW(window_));
           },
                  {{}, ErrNoWindow})
        .err;
}

Result<std::string> WindowShell::uri()
{
    return onMain([this](const WaiterRef& w) {
        const char* shown = webkit_web_view_get_uri(view_);
        w->finish({shown ? shown : "", {}});
    }, {{}, ErrNoWindow});
}

Error WindowShell::close()
{
    return onMain([this](const WaiterRef& w) {
               w->finish({});
               gtk_widget_destroy(window_);
           },
                  {{}, ErrNoWindow})
        .err;
}

void WindowShell::schemeRequest(WebKitURISchemeRequest* request, gpointer p)
{
    auto* self = static_cast<WindowShell*>(p);
    if (!isPageAddress(webkit_uri_scheme_request_get_uri(request))) {
        finishRequest(request, notFound());
        return;
    }
    const HttpRequest r = requestOf(request);
    if (const PageFile* file = findPageFile(self->page_, r.path)) {
        finishRequest(request, servePageFile(r, *file));
        return;
    }
    // The music handler reads a file: off the main loop.
    g_object_ref(request);
    self->answers_.begin();
    std::thread([shell = self->shared_from_this(), request, r] {
        HttpResponse response = shell->music_.ServeHTTP(r);
        postToMainLoop([shell, request, response = std::move(response)] {
            finishRequest(request, response);
            g_object_unref(request);
            shell->answers_.end();
        });
    }).detach();
}

gboolean WindowShell::bridgeMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer p)
{
    auto* self = static_cast<WindowShell*>(p);
    // Only the page's own document posts here (the handler's script world runs in the top frame
    // only); an address of another origin would mean the page is not ours.
    if (!self->view_ || !isPageAddress(webkit_web_view_get_uri(self->view_)) || !jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "the launcher bridge is not available here");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string request(text ? text : "");
    g_free(text);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    // Bound operations wait for the worker (up to 45 seconds) or for a dialog: off the main loop.
    self->answers_.begin();
    std::thread([shell = self->shared_from_this(), request = std::move(request), reply, context] {
        std::string answer = callOperation(shell->app_, request);
        postToMainLoop([shell, reply, context, answer = std::move(answer)] {
            JSCValue* v = jsc_value_new_string(context, answer.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            g_object_unref(context);
            webkit_script_message_reply_unref(reply);
            shell->answers_.end();
        });
    }).detach();
    return TRUE;
}

gboolean WindowShell::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer)
{
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (isPageAddress(target)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        // What the view cannot show would become a download: refused.
        if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    return FALSE;
}

// Shows why the launcher's window cannot open and waits until the player closes the message:
// started from a desktop icon, the launcher has no terminal that would show it.
void showFailure(const Error& err, const WindowOptions& options)
{
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               "Vardenne cannot start");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", err.message().c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Vardenne");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    if (options.failureShown) {
        // Runs inside the dialog's own loop, once it is shown.
        postToMainLoop([dialog, &options] {
            gchar* text = nullptr;
            gchar* secondary = nullptr;
            g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
            const std::string shown = std::string(text ? text : "") + "\n" + (secondary ? secondary : "");
            g_free(text);
            g_free(secondary);
            options.failureShown(shown, [dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE); });
        });
    }
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace

Error runWindow(App& app, const WindowOptions& options)
{
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || display[0] == '\0') {
            return newError("cannot open the launcher window: no display (DISPLAY is not set); set DISPLAY to "
                            "your X display, or start the launcher under xvfb-run -a to run it unseen");
        }
        return newError("cannot open the launcher window: cannot open the display " + quote(display) +
                        " that DISPLAY names; check that its X server runs and lets you in");
    }
    auto shell = std::make_shared<WindowShell>(app, options.page);
    if (Error err = shell->open()) {
        shell->closed();
        showFailure(err, options);
        return err;
    }
    app.startup(shell);
    shell->load();
    if (options.shown) {
        options.shown(shell);
    }
    gtk_main();
    shell->closed();
    app.shutdown();
    return {};
}

}  // namespace launcher
