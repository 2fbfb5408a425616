#include "worker.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

namespace launcher {

using json = nlohmann::json;

namespace {

// One decoded line from the worker. "data" and "result" stay raw JSON text.
struct response {
    int64_t version = 0;
    int64_t id = 0;
    std::string event;
    std::string data;
    std::string result;
    bool hasError = false;
    std::string errorMessage;
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipBlanks(std::string_view s, size_t i)
{
    while (i < s.size() && isBlank(s[i])) {
        ++i;
    }
    return i;
}

// The scanners below walk text that has already been validated as JSON.
size_t skipString(std::string_view s, size_t i)
{
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return s.size();
}

size_t skipValue(std::string_view s, size_t i)
{
    if (s[i] == '"') {
        return skipString(s, i);
    }
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '"') {
                i = skipString(s, i);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
            ++i;
        }
        return i;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isBlank(s[i])) {
        ++i;
    }
    return i;
}

// An integer member: null leaves the value as it is; anything but a whole number that fits
// fails.
bool decodeInteger(std::string_view text, int64_t& out)
{
    const json v = json::parse(text);
    if (v.is_null()) {
        return true;
    }
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) {
            return false;
        }
        out = static_cast<int64_t>(u);
        return true;
    }
    if (v.is_number_integer()) {
        out = v.get<int64_t>();
        return true;
    }
    return false;
}

bool decodeText(std::string_view text, std::string& out)
{
    const json v = json::parse(text);
    if (v.is_null()) {
        return true;
    }
    if (!v.is_string()) {
        return false;
    }
    out = v.get<std::string>();
    return true;
}

// Decodes a line into `r`: false when it is not a JSON object of the protocol's shape. Members
// that are not listed are ignored; of a repeated member the last one counts.
bool decodeMembers(std::string_view line, response& r)
{
    if (!json::accept(line)) {
        return false;
    }
    size_t i = skipBlanks(line, 0);
    if (line[i] != '{') {
        return false;
    }
    i = skipBlanks(line, i + 1);
    while (line[i] == '"') {
        const size_t keyEnd = skipString(line, i);
        const std::string_view keyToken = line.substr(i, keyEnd - i);
        std::string key;
        if (keyToken.find('\\') == std::string_view::npos) {
            key = keyToken.substr(1, keyToken.size() - 2);
        } else {
            key = json::parse(keyToken).get<std::string>();
        }
        const size_t valueStart = skipBlanks(line, skipBlanks(line, keyEnd) + 1);  // past the colon
        const size_t valueEnd = skipValue(line, valueStart);
        const std::string_view value = line.substr(valueStart, valueEnd - valueStart);
        i = skipBlanks(line, valueEnd);
        if (line[i] == ',') {
            i = skipBlanks(line, i + 1);
        }

        if (key == "version") {
            if (!decodeInteger(value, r.version)) {
                return false;
            }
        } else if (key == "id") {
            if (!decodeInteger(value, r.id)) {
                return false;
            }
        } else if (key == "event") {
            if (!decodeText(value, r.event)) {
                return false;
            }
        } else if (key == "data") {
            r.data = value;
        } else if (key == "result") {
            r.result = value;
        } else if (key == "error") {
            const json e = json::parse(value);
            if (e.is_null()) {
                r.hasError = false;
                r.errorMessage.clear();
            } else if (e.is_object()) {
                r.hasError = true;
                r.errorMessage.clear();
                if (auto m = e.find("message"); m != e.end() && !m->is_null()) {
                    if (!m->is_string()) {
                        return false;
                    }
                    r.errorMessage = m->get<std::string>();
                }
            } else {
                return false;
            }
        }
    }
    return r.version == 1;
}

bool decodeResponse(std::string_view line, response& r)
{
    try {
        return decodeMembers(line, r);
    } catch (const json::exception&) {
        return false;  // a member that does not decode as its type
    }
}

// The parameters with insignificant blanks removed; an empty text is an empty object. Errors
// name no part of the parameters: they may hold secrets.
Result<std::string> compactParams(std::string_view params)
{
    if (skipBlanks(params, 0) == params.size()) {
        return {"{}", {}};
    }
    if (!json::accept(params)) {
        return {{}, newError("worker request parameters are not valid JSON")};
    }
    std::string out;
    out.reserve(params.size());
    for (size_t i = 0; i < params.size();) {
        if (params[i] == '"') {
            const size_t end = skipString(params, i);
            out.append(params.substr(i, end - i));
            i = end;
        } else {
            if (!isBlank(params[i])) {
                out += params[i];
            }
            ++i;
        }
    }
    return {std::move(out), {}};
}

Result<std::string> encodeRequest(int64_t id, std::string_view method, std::string_view params)
{
    auto [compact, err] = compactParams(params);
    if (err) {
        return {{}, err};
    }
    std::string name;
    try {
        name = json(std::string(method)).dump();
    } catch (const json::type_error&) {
        return {{}, newError("worker method name is not valid UTF-8")};
    }
    std::string line;
    line.reserve(compact.size() + name.size() + 48);
    line += "{\"id\":";
    line += std::to_string(id);
    line += ",\"method\":";
    line += name;
    line += ",\"params\":";
    line += compact;
    line += ",\"version\":1}\n";
    return {std::move(line), {}};
}

// Splits the worker's output into lines. The buffer starts small and grows only for long lines,
// up to the line limit.
class LineScanner {
public:
    enum class Status { line, end, error };

    explicit LineScanner(ChildProcess& child) : child_(child), buf_(4096) {}

    // The next line without its line feed, valid until the next call. A last line without a
    // line feed counts.
    Status next(std::string_view& line, Error& err)
    {
        for (;;) {
            if (const void* lf = std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_)) {
                const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - buf_.data());
                line = std::string_view(buf_.data() + start_, at - start_);
                start_ = scanned_ = at + 1;
                return Status::line;
            }
            scanned_ = end_;
            if (eof_) {
                if (start_ == end_) {
                    return Status::end;
                }
                line = std::string_view(buf_.data() + start_, end_ - start_);
                start_ = end_;
                return Status::line;
            }
            if (start_ > 0 && (end_ == buf_.size() || start_ > buf_.size() / 2)) {
                std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
                end_ -= start_;
                scanned_ -= start_;
                start_ = 0;
            }
            if (end_ == buf_.size()) {
                if (buf_.size() >= kWorkerLineLimit) {
                    err = ErrWorkerLineTooLong;
                    return Status::error;
                }
                buf_.resize(std::min(buf_.size() * 2, kWorkerLineLimit));
            }
            auto [n, readErr] = child_.readOutput(buf_.data() + end_, buf_.size() - end_);
            if (readErr) {
                err = readErr;
                return Status::error;
            }
            if (n == 0) {
                eof_ = true;
            }
            end_ += n;
        }
    }

private:
    ChildProcess& child_;
    std::vector<char> buf_;
    size_t start_ = 0;    // first byte of the current line
    size_t end_ = 0;      // end of the bytes read
    size_t scanned_ = 0;  // bytes up to here hold no line feed
    bool eof_ = false;
};

}  // namespace

size_t diagnosticTail::Write(std::string_view bytes)
{
    std::lock_guard lock(mu);
    if (bytes.size() >= kDiagnosticTailLimit) {
        text.assign(bytes.substr(bytes.size() - kDiagnosticTailLimit));
    } else {
        text.append(bytes);
        if (text.size() > kDiagnosticTailLimit) {
            text.erase(0, text.size() - kDiagnosticTailLimit);
        }
    }
    return bytes.size();
}

std::string diagnosticTail::String() const
{
    std::lock_guard lock(mu);
    return text;
}

struct workerClient::Reply {
    Signal arrived;
    response r;  // written before `arrived` closes
};

Result<std::shared_ptr<workerClient>> startWorker(const Command& cmd, WorkerEventCallback event)
{
    std::shared_ptr<workerClient> client(new workerClient());
    client->tail = std::make_shared<diagnosticTail>();
    ChildProcess::Streams streams;
    streams.pipeInput = true;
    streams.pipeOutput = true;
    streams.errorSink = [tail = client->tail](std::string_view bytes) { tail->Write(bytes); };
    auto [child, err] = ChildProcess::start(cmd, std::move(streams));
    if (err) {
        return {nullptr, err};
    }
    client->cmd = std::move(child);
    client->childPid = client->cmd->pid();
    client->event = std::move(event);
    client->reader = std::thread([c = client.get()] { c->readLoop(); });
    return {std::move(client), {}};
}

workerClient::~workerClient()
{
    Close();
    if (reader.joinable()) {
        reader.join();
    }
}

void workerClient::Close()
{
    std::call_once(closeOnce, [this] {
        expectedClose.store(true);
        if (cmd) {
            cmd->closeInput();
        }
    });
}

bool workerClient::Stop(Clock::duration grace)
{
    Close();
    if (doneSignal.waitFor(grace)) {
        return true;
    }
    cmd->kill();
    // A process the worker started may still hold its output open: the reader is not waited for
    // beyond a moment.
    doneSignal.waitFor(std::chrono::seconds(1));
    return false;
}

std::shared_ptr<workerClient::Reply> workerClient::takePending(int64_t id)
{
    std::lock_guard lock(mu);
    auto it = pending.find(id);
    if (it == pending.end()) {
        return nullptr;
    }
    std::shared_ptr<Reply> waiting = std::move(it->second);
    pending.erase(it);
    return waiting;
}

void workerClient::readLoop()
{
    Error reason;
    bool stopped = false;  // reading ended before the output did
    {
        LineScanner scanner(*cmd);
        for (;;) {
            std::string_view line;
            Error err;
            const auto status = scanner.next(line, err);
            if (status == LineScanner::Status::end) {
                break;
            }
            if (status == LineScanner::Status::error) {
                reason = err;
                stopped = is(err, ErrWorkerLineTooLong);
                break;
            }
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            response r;
            if (!decodeResponse(line, r)) {
                reason = ErrWorkerInvalidResponse;
                stopped = true;
                break;
            }
            if (!r.event.empty()) {
                if (event) {
                    event(r.event, r.data);
                }
                continue;
            }
            // A reply whose request has given up already is dropped.
            if (std::shared_ptr<Reply> waiting = takePending(r.id)) {
                waiting->r = std::move(r);
                waiting->arrived.close();
            }
        }
    }
    if (stopped) {
        // A worker still writing would wait on the full pipe and never see its input end: close
        // the input, then let the rest of the output run out.
        cmd->closeInput();
        std::vector<char> scratch(65536);
        for (;;) {
            auto [n, err] = cmd->readOutput(scratch.data(), scratch.size());
            if (err || n == 0) {
                break;
            }
        }
    }
    const Error exit = cmd->wait();
    if (!reason) {
        reason = exit ? exit : ErrWorkerClosed;
    }
    if (const std::string stderrText = tail->String(); !stderrText.empty()) {
        reason = errorf("%w: %s", reason, stderrText);
    }
    {
        std::lock_guard lock(mu);
        failure = reason;
        pending.clear();  // their requests are released by `done`
    }
    if (event && !expectedClose.load()) {
        event("disconnected", json(reason.message()).dump(-1, ' ', false, json::error_handler_t::replace));
    }
    doneSignal.close();
}

Result<std::string> workerClient::Request(const Context& ctx, std::string_view method, std::string_view params)
{
    const int64_t id = nextID.fetch_add(1) + 1;
    auto [line, err] = encodeRequest(id, method, params);
    if (err) {
        return {{}, err};
    }
    if (line.size() > kWorkerRequestLimit) {
        return {{}, ErrWorkerRequestTooLarge};
    }
    // A request whose caller has already given up is not sent: the worker would act on it.
    if (Error ended = ctx.err()) {
        return {{}, ended};
    }
    auto reply = std::make_shared<Reply>();
    {
        std::lock_guard lock(mu);
        if (failure) {
            return {{}, failure};
        }
        pending.emplace(id, reply);
    }
    struct Forget {
        workerClient* c;
        int64_t id;
        ~Forget()
        {
            std::lock_guard lock(c->mu);
            c->pending.erase(id);
        }
    } forget{this, id};

    {
        std::lock_guard lock(writeMu);
        if (Error writeErr = cmd->writeInput(line)) {
            return {{}, errorf("cannot send worker request: %w", writeErr)};
        }
    }
    switch (waitAny({&reply->arrived, &ctx.done(), &doneSignal})) {
    case 0:
        if (reply->r.hasError) {
            return {{}, newError(reply->r.errorMessage)};
        }
        return {std::move(reply->r.result), {}};
    case 1:
        return {{}, ctx.err()};
    default: {
        std::lock_guard lock(mu);
        return {{}, failure};
    }
    }
}

}  // namespace launcher
