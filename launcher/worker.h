// The worker client: the launcher starts the worker program as a child process and exchanges one
// JSON object per line with it over the child's standard input and output. Requests carry an id
// and are answered by replies with the same id, in any order; events arrive in between and are
// handed to a callback in arrival order. The worker's standard error is kept as a tail that ends
// the text of a lost connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/process.h"

namespace launcher {

inline constexpr size_t kWorkerRequestLimit = 65536;    // a request line, line feed included
inline constexpr size_t kWorkerLineLimit = 2097152;     // a worker line must be shorter
inline constexpr size_t kDiagnosticTailLimit = 32768;   // kept standard-error bytes
// How long a worker may take to end once its input has closed, when the launcher ends.
inline constexpr Clock::duration kWorkerExitGrace = std::chrono::seconds(5);

inline const Error ErrWorkerInvalidResponse = newError("worker returned an invalid protocol response");
inline const Error ErrWorkerLineTooLong = newError("worker output line is 2 MiB or longer");
inline const Error ErrWorkerClosed = newError("worker closed");
inline const Error ErrWorkerRequestTooLarge = newError("worker request exceeds 64 KiB");

// The most recent bytes of the worker's standard error.
class diagnosticTail {
public:
    // Appends; always takes all bytes.
    size_t Write(std::string_view bytes);
    // A copy of the kept text.
    std::string String() const;

private:
    mutable std::mutex mu;
    std::string text;
};

// Called on the reader thread with an event's name and its raw JSON data (empty when the line had
// none), before the next line is read. It must not wait for a reply of the same worker.
using WorkerEventCallback = std::function<void(const std::string& event, const std::string& data)>;

class workerClient {
public:
    // Closes the worker's input and waits for the reader, and so for the worker, to end.
    ~workerClient();
    workerClient(const workerClient&) = delete;
    workerClient& operator=(const workerClient&) = delete;

    // Sends one request and waits for its reply, for the end of `ctx` or for the end of the
    // connection. `params` is JSON text (an object in practice; empty means an empty object). The
    // result is the reply's raw "result", empty when it had none.
    Result<std::string> Request(const Context& ctx, std::string_view method, std::string_view params);

    // Marks the end as expected and closes the worker's input, once; does not wait. The worker
    // ends when its input ends.
    void Close();

    // `Close`, then waits up to `grace` for the worker to end, and ends a worker that is still
    // running then (one that does not stop at the end of its input would outlive the launcher).
    // Returns whether it ended by itself. After the end it waits only briefly for the reader.
    bool Stop(Clock::duration grace);

    // Closed once the reader has stopped and the worker has exited.
    const Signal& done() const { return doneSignal; }

    // The worker's process id (no longer valid once `done` is closed).
    int pid() const { return childPid; }

private:
    friend Result<std::shared_ptr<workerClient>> startWorker(const Command& cmd, WorkerEventCallback event);
    struct Reply;

    workerClient() = default;
    void readLoop();
    std::shared_ptr<Reply> takePending(int64_t id);

    std::unique_ptr<ChildProcess> cmd;  // the child, with the write end of its input
    int childPid = -1;
    std::mutex writeMu;                 // keeps each request line whole
    std::mutex mu;                      // over `pending` and `failure`
    std::unordered_map<int64_t, std::shared_ptr<Reply>> pending;
    std::atomic<int64_t> nextID{0};
    Signal doneSignal;
    Error failure;
    WorkerEventCallback event;
    std::once_flag closeOnce;
    std::atomic<bool> expectedClose{false};
    std::shared_ptr<diagnosticTail> tail;
    std::thread reader;
};

// Starts the worker with pipes for its standard input and output and its standard error kept in
// a new tail, and starts the reader.
Result<std::shared_ptr<workerClient>> startWorker(const Command& cmd, WorkerEventCallback event);

}  // namespace launcher
