// Child processes of the launcher (the worker, the update helper, the relaunched launcher).
// The platform's process start and its pipes stay behind this interface.
#pragma once

#include <cstddef>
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

    // Writes all of `bytes` into the child's input, waiting while the pipe is full. Fails when
    // the child has closed its end, or when `closeInput` is called meanwhile. Writes from several
    // threads go out one after another.
    Error writeInput(std::string_view bytes);
    // Closes the child's input; the child reads its end. Safe to call from any thread, more
    // than once, and while another thread is blocked in `writeInput`.
    void closeInput();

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

}  // namespace launcher
