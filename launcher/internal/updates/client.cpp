// The client runs libcurl's multi interface on the calling thread and turns its pushed data
// into a pulled body: a transfer is driven only while a caller waits for headers or for body
// bytes, and is paused while its buffer is full. A context that ends wakes the wait.
#include "client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "settings.h"

namespace launcher::updates {

namespace {

// Passed to libcurl through data() as a C string, like the header below, so both must stay whole
// string literals with their terminating NUL.
constexpr std::string_view kUserAgent = "Vardenne-Quill-Updater/1";
constexpr std::string_view kAcceptHeader = "Accept: application/vnd.github+json";
// Body bytes held before the transfer is paused until the reader catches up.
constexpr size_t kBodyBufferLimit = 256 * 1024;

void initCurl()
{
    // Every client state passes through here before it creates its multi handle; the once flag
    // keeps concurrent constructors from running the global initialisation twice.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// A part of a parsed URL; empty when the URL has none.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part)
{
    char* value = nullptr;
    // A part that is absent comes back as an error code, so it is folded into the empty result. A
    // returned string is allocated by libcurl and must go back through curl_free.
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) {
        return std::nullopt;
    }
    std::string out(value);
    curl_free(value);
    return out;
}

std::string urlText(CURLU* url)
{
    return urlPart(url, CURLUPART_URL).value_or(std::string());
}

// Parses an absolute URL, or, with a base, a reference relative to the base. Any scheme parses,
// so that `trustedURL` is the one to refuse what is not HTTPS.
Result<Url> parseURL(std::string_view text, CURLU* base = nullptr)
{
    // The reference is resolved on a duplicate, because setting a relative URL rewrites the handle
    // and the base still belongs to a transfer.
    Url url(base ? curl_url_dup(base) : curl_url());
    if (!url) {
        throw std::bad_alloc();
    }
    CURLUcode rc = CURLUE_MALFORMED_INPUT;
    // c_str() would end at an embedded NUL and silently drop the rest, so such text is refused
    // with the preset malformed-input code.
    if (text.find('\0') == std::string_view::npos) {
        rc = curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME);
    }
    if (rc != CURLUE_OK) {
        return {nullptr, errorf("parse %q: %s", text, curl_url_strerror(rc))};
    }
    return {std::move(url), {}};
}

Error checkTrusted(CURLU* url)
{
    // A missing scheme also differs from "https" and is refused. With no flags given, the port is
    // reported only when the URL spells it out, so even an explicit ":443" fails here.
    if (urlPart(url, CURLUPART_SCHEME) != "https" || urlPart(url, CURLUPART_USER) ||
        urlPart(url, CURLUPART_PASSWORD) || urlPart(url, CURLUPART_OPTIONS) || urlPart(url, CURLUPART_PORT)) {
        return ErrInsecureURL;
    }
    const std::optional<std::string> host = urlPart(url, CURLUPART_HOST);
    const BuildSettings& s = buildSettings();
    // Whole host names are compared, never suffixes: if apiHost were api.example.com, then
    // x.api.example.com would be refused.
    if (!host || (*host != s.apiHost && *host != s.webHost && *host != s.assetHosts[0] && *host != s.assetHosts[1])) {
        return ErrUntrustedHost;
    }
    return {};
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    // Folds ASCII letters only, so the result does not depend on the locale and other bytes must
    // match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [&](char a, char b) { return lower(a) == lower(b); });
}

bool isRedirect(long status)
{
    // Other 3xx codes, such as 304, are not followed; `get` reports them as an HTTPStatusError.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Wakes a client's wait from another thread; outlives the client, since a context may call it
// late.
struct Waker {
    // Guards `multi`. It is held across the wakeup call as well, so that the handle cannot be
    // cleaned up between the null check and its use.
    std::mutex mu;
    CURLM* multi = nullptr;

    void wake()
    {
        std::lock_guard lock(mu);
        if (multi) {
            curl_multi_wakeup(multi);
        }
    }
};

}  // namespace

HTTPStatusError::HTTPStatusError(long status)
    : ErrorValue(textf("update request returned HTTP %d", status)), status_(status)
{
}

// Owns the multi handle and the route list that transfers share. Each transfer holds a shared
// reference, so both outlive the transfers that use them.
struct Client::State {
    CURLM* multi = nullptr;
    std::shared_ptr<Waker> waker = std::make_shared<Waker>();
    curl_slist* routes = nullptr;

    State()
    {
        initCurl();
        multi = curl_multi_init();
        if (!multi) {
            throw std::bad_alloc();
        }
        waker->multi = multi;
        // Appending to a null list starts a new one; with no routes the pointer stays null and
        // transfers leave the option unset.
        for (const std::string& route : connectionRoutes()) {
            routes = curl_slist_append(routes, route.c_str());
        }
    }

    ~State()
    {
        {
            // The waker must lose the handle before cleanup: a context callback may still hold the
            // waker and call it afterwards, when it then does nothing.
            std::lock_guard lock(waker->mu);
            waker->multi = nullptr;
        }
        curl_multi_cleanup(multi);
        curl_slist_free_all(routes);
    }
};

namespace {

// One request on a client's multi handle.
class Transfer {
public:
    // Sets up the request and attaches it to the multi handle; no network traffic happens until
    // `pump` runs. The destructor does not run when a constructor throws, so each failure path
    // frees the handles itself.
    Transfer(std::shared_ptr<Client::State> client, Url url) : client_(std::move(client)), url_(std::move(url))
    {
        text_ = urlText(url_.get());
        easy_ = curl_easy_init();
        headers_ = curl_slist_append(nullptr, kAcceptHeader.data());
        if (!easy_ || !headers_) {
            // Both calls accept null, so it does not matter which of the two allocations failed.
            curl_easy_cleanup(easy_);
            curl_slist_free_all(headers_);
            throw std::bad_alloc();
        }
        // An empty buffer is how `transportError` knows that libcurl left no detailed message.
        errorText_[0] = '\0';
        const BuildSettings& s = buildSettings();
        // libcurl keeps using this URL handle rather than a copy, so `url_` has to live as long as
        // the easy handle.
        curl_easy_setopt(easy_, CURLOPT_CURLU, url_.get());
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        // Redirects are left to `get`, which checks each target before requesting it.
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, kUserAgent.data());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        // This sets the lowest version accepted; newer TLS versions can still be negotiated.
        curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutSeconds * 1000L);
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
        // A proxy's answer to the tunnel request is not the server's response.
        curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText_);
        if (!s.caFile.empty()) {
            // The temporary string is enough, since libcurl copies string options. Lists such as
            // the headers and routes are not copied and must stay alive.
            curl_easy_setopt(easy_, CURLOPT_CAINFO, std::string(s.caFile).c_str());
        }
        if (client_->routes) {
            curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, client_->routes);
        }
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        started_ = Clock::now();
        if (curl_multi_add_handle(client_->multi, easy_) != CURLM_OK) {
            curl_easy_cleanup(easy_);
            curl_slist_free_all(headers_);
            throw std::bad_alloc();
        }
    }

    ~Transfer()
    {
        // The easy handle has to leave the multi handle before it is cleaned up, and the header
        // list may be freed only once nothing refers to it.
        curl_multi_remove_handle(client_->multi, easy_);
        curl_easy_cleanup(easy_);
        curl_slist_free_all(headers_);
    }

    // libcurl holds `this` and pointers to members, so a transfer must stay at one address;
    // deleting the copies rules out moves too.
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    const std::string& url() const { return text_; }
    CURLU* parsedURL() const { return url_.get(); }
    bool headersDone() const { return headersDone_; }
    long status() const { return status_; }
    const std::string& location() const { return location_; }

    // Drives the transfer until its headers are in, or it has ended.
    Error awaitHeaders(const Context& ctx)
    {
        // `pump` fails for an ended context, a multi handle error or a header time-out. A failure
        // of the transfer itself shows up as finished without headers.
        if (Error err = pump(ctx, [&] { return headersDone_ || finished_; })) {
            return err;
        }
        return headersDone_ ? Error() : transportError();
    }

    // Hands out buffered bytes first, without looking at the context or the result, so data
    // received before a failure is delivered before the error. An empty `buf` yields zero bytes
    // and no error, which is distinct from the end of the body.
    ReadResult read(const Context& ctx, std::span<char> buf)
    {
        if (buf.empty()) {
            return {};
        }
        if (available() == 0 && !finished_) {
            if (paused_) {
                // Cleared before resuming, because curl_easy_pause may call `onBody` at once, and
                // that call may pause again.
                paused_ = false;
                curl_easy_pause(easy_, CURLPAUSE_CONT);
            }
            if (Error err = pump(ctx, [&] { return available() > 0 || finished_; })) {
                return {0, err};
            }
        }
        if (const size_t n = std::min(available(), buf.size())) {
            std::memcpy(buf.data(), buffer_.data() + offset_, n);
            offset_ += n;
            return {n, {}};
        }
        // Reached only when the buffer is empty and the transfer has finished, so `result_` is
        // final.
        return {0, result_ == CURLE_OK ? ErrEOF : transportError()};
    }

private:
    size_t available() const { return buffer_.size() - offset_; }

    Error transportError() const
    {
        const char* detail = errorText_[0] ? errorText_ : curl_easy_strerror(result_);
        return errorf("Get %q: %s", text_, detail);
    }

    // Each round checks the context, lets libcurl work, collects the outcome and tests `ready`
    // before sleeping, so it never waits for something that has already arrived.
    Error pump(const Context& ctx, const std::function<bool()>& ready)
    {
        std::shared_ptr<Waker> waker = client_->waker;
        // Subscribing before the first context check leaves no gap: a wakeup sent before the poll
        // makes that poll return at once. The callback captures the waker, not the transfer, as it
        // may run late.
        const uint64_t token = ctx.done().subscribe([waker] { waker->wake(); });
        struct Unsubscribe {
            const Context& ctx;
            uint64_t token;
            ~Unsubscribe() { ctx.done().unsubscribe(token); }
        } unsubscribe{ctx, token};

        for (;;) {
            if (Error err = ctx.err()) {
                return err;
            }
            int running = 0;
            if (CURLMcode mc = curl_multi_perform(client_->multi, &running); mc != CURLM_OK) {
                return errorf("Get %q: %s", text_, curl_multi_strerror(mc));
            }
            int queued = 0;
            // A failed transfer does not make curl_multi_perform fail; its outcome arrives only as
            // a message here.
            while (CURLMsg* msg = curl_multi_info_read(client_->multi, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
                    finished_ = true;
                    result_ = msg->data.result;
                }
            }
            if (ready()) {
                return {};
            }
            int waitMs = 1000;
            if (!headersDone_) {
                // Headers are due within their time-out once the request has gone out.
                curl_off_t pretransfer = 0;
                // Microseconds from the start until the request is about to be sent, and zero
                // before that; until then the connect time-out applies instead.
                curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
                if (pretransfer > 0) {
                    const auto due = started_ + std::chrono::microseconds(pretransfer) +
                                     std::chrono::seconds(kResponseHeaderTimeoutSeconds);
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
                    if (left.count() <= 0) {
                        return errorf("Get %q: timeout awaiting response headers", text_);
                    }
                    // The extra millisecond makes up for the truncated duration, so the poll does
                    // not end just short of the deadline. With 250 ms left it waits 251; with 5000
                    // left, 1000.
                    waitMs = static_cast<int>(std::min<int64_t>(waitMs, left.count() + 1));
                }
            }
            if (CURLMcode mc = curl_multi_poll(client_->multi, nullptr, 0, waitMs, nullptr); mc != CURLM_OK) {
                return errorf("Get %q: %s", text_, curl_multi_strerror(mc));
            }
        }
    }

    // libcurl calls this once per complete header line; returning anything other than the given
    // length would abort the transfer.
    static size_t onHeader(char* data, size_t size, size_t count, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        const size_t length = size * count;
        if (t->headersDone_) {
            return length;  // trailers
        }
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            t->location_.clear();  // a new response begins
        } else if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &status);
            // Interim responses do not count: after a 103 the blank line is ignored, and the wait
            // goes on for the final status.
            if (status >= 200) {
                t->status_ = status;
                t->headersDone_ = true;
            }
        } else if (startsWithIgnoringCase(line, "location:")) {
            // Nine is the length of "location:". From "Location:  /a/b \r\n" the trimming leaves
            // "/a/b"; if the header repeats, the last one wins.
            line.remove_prefix(9);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
                line.remove_prefix(1);
            }
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' ||
                                     line.back() == '\t')) {
                line.remove_suffix(1);
            }
            t->location_ = line;
        }
        return length;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        const size_t length = size * count;
        // Tested before appending, so the limit can be overshot by one chunk: with 262143 bytes
        // unread, a chunk of 16384 is still taken, making 278527. A refused chunk is not lost, as
        // libcurl delivers it again after the resume.
        if (t->available() >= kBodyBufferLimit) {
            t->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Consumed bytes are dropped only once everything has been read, which avoids shifting the
        // remainder on each read.
        if (t->offset_ == t->buffer_.size()) {
            t->buffer_.clear();
            t->offset_ = 0;
        }
        t->buffer_.append(data, length);
        return length;
    }

    // Declared first and so released last, after the URL handle.
    std::shared_ptr<Client::State> client_;
    Url url_;
    std::string text_;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    char errorText_[CURL_ERROR_SIZE];
    Clock::time_point started_;

    bool headersDone_ = false;
    long status_ = 0;
    std::string location_;

    std::string buffer_;
    // Bytes of `buffer_` before this index have been handed out; it never exceeds the buffer's
    // size.
    size_t offset_ = 0;
    bool paused_ = false;
    bool finished_ = false;
    // Meaningful only once `finished_` is set.
    CURLcode result_ = CURLE_OK;
};

class TransferResponse : public Response, private Reader {
public:
    TransferResponse(Context ctx, std::unique_ptr<Transfer> transfer)
        : ctx_(std::move(ctx)), transfer_(std::move(transfer))
    {
    }

    Reader& body() override { return *this; }
    // Drops the transfer along with any unread body. Closing twice is harmless, and later reads
    // return an error.
    void close() override { transfer_.reset(); }

private:
    ReadResult read(std::span<char> buf) override
    {
        if (!transfer_) {
            return {0, newError("read on closed response body")};
        }
        return transfer_->read(ctx_, buf);
    }

    Context ctx_;
    std::unique_ptr<Transfer> transfer_;
};

}  // namespace

Client releaseClient()
{
    return Client(std::make_shared<Client::State>());
}

Error trustedURL(std::string_view url)
{
    Result<Url> parsed = parseURL(url);
    return parsed.err ? parsed.err : checkTrusted(parsed.value.get());
}

// Follows redirects with a new transfer for each hop and returns a response only for status 200.
// The body is still to be read then, under a copy of the same context.
Result<std::unique_ptr<Response>> get(const Context& ctx, Client& client, std::string_view url)
{
    Result<Url> parsed = parseURL(url);
    if (parsed.err) {
        return {nullptr, parsed.err};
    }
    if (Error err = checkTrusted(parsed.value.get())) {
        return {nullptr, err};
    }
    Url next = std::move(parsed.value);
    for (int requests = 1;; ++requests) {
        // This empties `next`; it is refilled below before the loop comes round again.
        auto transfer = std::make_unique<Transfer>(client.state(), std::move(next));
        if (Error err = transfer->awaitHeaders(ctx)) {
            return {nullptr, err};
        }
        const long status = transfer->status();
        if (isRedirect(status) && !transfer->location().empty()) {
            // Counts requests, not redirects: with a maximum of 10, the tenth request is sent but
            // a redirect from it is refused.
            if (requests >= kMaxRequestsPerChain) {
                return {nullptr, ErrTooManyRedirects};
            }
            Result<Url> target = parseURL(transfer->location(), transfer->parsedURL());
            if (target.err) {
                return {nullptr, errorf("Get %q: redirect: %w", transfer->url(), target.err)};
            }
            if (Error err = checkTrusted(target.value.get())) {
                return {nullptr, err};
            }
            next = std::move(target.value);
            continue;
        }
        // A redirect status without a location also ends up here.
        if (status != 200) {
            return {nullptr, Error(std::make_shared<HTTPStatusError>(status))};
        }
        return {std::make_unique<TransferResponse>(ctx, std::move(transfer)), {}};
    }
}

Result<std::string> fetchMetadata(const Context& ctx, Client& client, std::string_view url, int64_t limit)
{
    Result<std::unique_ptr<Response>> response = get(ctx, client, url);
    if (response.err) {
        return {{}, response.err};
    }
    // Asking for one byte beyond the limit tells a body that just fits from one that is too long:
    // with a limit of 100, 100 bytes pass and 101 are refused.
    Result<std::string> body = readAtMost(response.value->body(), limit + 1);
    // Closed before the error check, so the transfer is released on either outcome.
    response.value->close();
    if (body.err) {
        return {{}, body.err};
    }
    if (static_cast<int64_t>(body.value.size()) > limit) {
        return {{}, ErrMetadataTooLarge};
    }
    return body;
}

}  // namespace launcher::updates
