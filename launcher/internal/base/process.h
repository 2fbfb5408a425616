// Child processes of the launcher (the worker, the update helper, the relaunched launcher).
// The platform's process start and its pipes stay behind this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace launcher {

// A prepared child-process command. The child inherits the launcher's environment and gets
// only its three standard streams.
struct Command {
    std::string program;            // a path, or a name looked up in the search path
    std::vector<std::string> args;  // after the program name
    std::string dir;                // working folder; empty for the launcher's own
    // Start without a window or console of its own. Windows only: a Linux child has no window
    // unless it opens one.
    bool hideWindow = false;
    // Start apart from the launcher, in a session of its own, so that the child outlives the
    // launcher and the terminal it may run in (the update helper, the relaunched launcher).
    bool detach = false;
};

// How a child ended when that was not with status 0: "exit status N", or "signal: <name>".
class ExitError : public ErrorValue {
public:
    ExitError(int status, int signal, std::string text)
        : ErrorValue(std::move(text)), status_(status), signal_(signal)
    {
    }
    int status() const { return status_; }  // the exit status, or -1 after a signal
    int signal() const { return signal_; }  // the ending signal, or 0

private:
    int status_;
    int signal_;
};

class ChildProcess {
public:
    struct Streams {
        bool pipeInput = false;   // else the child reads an empty input
        bool pipeOutput = false;  // else its output is discarded
        // Receives the child's standard error as it comes; without it the error output is
        // discarded. Called on the thread that reads the output or waits for the child.
        std::function<void(std::string_view)> errorSink;
    };

    // Starts the child. While a child with an input pipe exists, writing into the pipe of a
    // child that has ended fails with an error instead of ending the launcher.
    static Result<std::unique_ptr<ChildProcess>> start(const Command& cmd, Streams streams);

    // Closes the launcher's ends of the pipes. Does not wait for the child.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }

    // Lets the child run on by itself: nothing will wait for it here. The launcher's ends of the
    // pipes close, and the child's end is collected in the background, so that it leaves nothing
    // behind while the launcher goes on running. Afterwards only `pid` may be used.
    void release();

    // Writes all of `bytes` into the child's input, waiting while the pipe is full. Fails when
    // the child has closed its end, or when `closeInput` is called meanwhile. Writes from several
    // threads go out one after another.
    Error writeInput(std::string_view bytes);
    // Closes the child's input; the child reads its end. Safe to call from any thread, more
    // than once, and while another thread is blocked in `writeInput`.
    void closeInput();

    // Ends the child at once, giving it no chance to finish (SIGKILL; TerminateProcess on
    // Windows). Nothing happens once `wait` has collected it. Safe to call from any thread.
    Error kill();

    // Reads what the child has written to its output, at most `size` bytes; 0 at its end.
    // Standard error keeps flowing to the sink while this waits.
    Result<size_t> readOutput(char* buf, size_t size);

    // Waits until the child has exited, keeping its standard error flowing meanwhile. Then hands
    // the sink what the error pipe still holds, without waiting for the pipe's end: a process
    // the child started may hold it much longer. Returns an ExitError unless the status was 0.
    // Once only, from the thread that reads the output.
    Error wait();

private:
    ChildProcess() = default;
    bool pumpError(bool untilEmpty);

    int pid_ = -1;
    int pidFd_ = -1;
    int inputFd_ = -1;
    int inputWake_ = -1;
    int outputFd_ = -1;
    int errorFd_ = -1;
    struct InputState;
    std::unique_ptr<InputState> input_;
    std::function<void(std::string_view)> errorSink_;
};

// The path of the running program's file.
Result<std::string> executablePath();

// The id of the running process.
int64_t currentProcessId();

// When a process was started, in nanoseconds since 1970-01-01 UTC, to the precision the
// platform keeps (on Linux a clock tick, on a boot time counted in whole seconds).
Result<int64_t> processStartTime(int64_t pid);

// A process that is not a child of the launcher, watched until it ends.
class ProcessWatch {
public:
    // Opens the process. Without error and without a watch, no process of that id exists.
    static Result<std::unique_ptr<ProcessWatch>> open(int64_t pid);

    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // When the watched process was started, as processStartTime tells it.
    Result<int64_t> startTime() const;
    // Waits at most `timeoutMs` milliseconds for the process to end; true once it has ended.
    Result<bool> waitFor(int timeoutMs) const;

private:
    ProcessWatch(int64_t pid, int handle) : pid_(pid), handle_(handle) {}

    int64_t pid_;
    int handle_;
};

}  // namespace launcher
