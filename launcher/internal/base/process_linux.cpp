// Child processes on Linux: posix_spawn with the standard streams as the only inherited
// descriptors, pipes opened close-on-exec, a pidfd to wait for the exit while the error pipe is
// drained, and an eventfd that frees a writer blocked on a full input pipe. Other processes are
// watched through pidfds too, and their start times read from /proc.
#include "process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace launcher {

// writeInput may hold mu for a long time while the pipe is full, so collecting and ending the
// child use a lock of their own. The closing flag is atomic because closeInput sets it before it
// can get mu.
struct ChildProcess::InputState {
    std::mutex mu;  // held for a whole write and for the close
    std::atomic<bool> closing{false};
    std::mutex reapMu;    // held while the child is collected, and while it is ended
    bool reaped = false;  // its process id may belong to another process from now on
};

namespace {

// What the error pipe may still yield after the child's exit: enough for any burst the child
// left behind, bounded for a process that goes on writing into it.
constexpr size_t kErrorDrainAfterExit = 1 << 20;

// Sets the descriptor to -1, so closing twice is harmless and a number the system has since handed
// out again is not hit.
void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Moves a descriptor above the standard streams, so that placing the child's streams never
// overwrites another of them.
int aboveStdio(int fd)
{
    // A failed descriptor passes through unchanged, with errno still set for the caller.
    if (fd < 0 || fd > 2) {
        return fd;
    }
    // If the launcher was started with its input closed, a new pipe may get descriptor 0; the copy
    // gets the lowest free number from 3 up, and 0 is closed again.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

// The flag belongs to the parent's end of the pipe alone; the child's end stays blocking, as
// ordinary programs expect.
void setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

void ignoreBrokenPipes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Replaces the default action only; a handler the program has installed stays. sa_handler
        // may share its storage with sa_sigaction, hence the test of SA_SIGINFO first.
        struct sigaction old {};
        if (::sigaction(SIGPIPE, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
            old.sa_handler == SIG_DFL) {
            ::signal(SIGPIPE, SIG_IGN);
        }
    });
}

// An interrupted poll starts again with the full timeout, so a finite wait can last longer than
// asked.
int pollRetry(pollfd* fds, nfds_t count, int timeoutMs)
{
    for (;;) {
        const int n = ::poll(fds, count, timeoutMs);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

// Turns a wait status into an error: exit 0 gives none, exit 3 gives status 3 and signal 0, and a
// death by SIGKILL gives status -1 and signal 9 with the text "signal: killed".
Error exitError(int status)
{
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 0) {
            return {};
        }
        return Error(std::make_shared<ExitError>(code, 0, "exit status " + std::to_string(code)));
    }
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const char* name = sig ? ::strsignal(sig) : nullptr;
    std::string text = "signal: ";
    text += name ? name : std::to_string(sig);
    // "signal: " is 8 characters long, so index 8 is the first letter of the name: "Killed"
    // becomes "killed".
    if (text.size() > 8 && text[8] >= 'A' && text[8] <= 'Z') {
        text[8] = static_cast<char>(text[8] - 'A' + 'a');
    }
    if (WCOREDUMP(status)) {
        text += " (core dumped)";
    }
    return Error(std::make_shared<ExitError>(-1, sig, std::move(text)));
}

}  // namespace

// Yields either a running child or a null pointer with the error. Streams that were not asked for
// are connected to /dev/null.
Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const Command& cmd, Streams streams)
{
    ignoreBrokenPipes();
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->input_ = std::make_unique<InputState>();

    // The child's ends, closed here once the child has its copies.
    int childFds[3] = {-1, -1, -1};
    const auto closeChildEnds = [&] {
        for (int& fd : childFds) {
            closeFd(fd);
        }
    };
    // The code is passed by value, so errno is read before the closes here can change it.
    const auto fail = [&](int code, std::string_view what) -> Result<std::unique_ptr<ChildProcess>> {
        closeChildEnds();
        return {nullptr, systemError(code, what)};  // the parent's ends close with `child`
    };
    const auto makePipe = [&](int& parentEnd, int& childEnd, bool parentWrites) -> bool {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        const int readEnd = aboveStdio(fds[0]);
        const int writeEnd = aboveStdio(fds[1]);
        // Both ends are stored before the check, so when moving one of them failed, the other is
        // still closed by the failure path.
        parentEnd = parentWrites ? writeEnd : readEnd;
        childEnd = parentWrites ? readEnd : writeEnd;
        return readEnd >= 0 && writeEnd >= 0;
    };

    if (streams.pipeInput) {
        if (!makePipe(child->inputFd_, childFds[0], true)) {
            return fail(errno, "cannot create the input pipe");
        }
        // writeInput polls this counter without reading it, so one write by closeInput keeps it
        // readable for good.
        child->inputWake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (child->inputWake_ < 0) {
            return fail(errno, "cannot create the input pipe");
        }
        // A full pipe then answers EAGAIN, and the writer waits in poll, where the eventfd can
        // wake it; a blocking write could not be woken that way.
        setNonBlocking(child->inputFd_);
    }
    if (streams.pipeOutput) {
        if (!makePipe(child->outputFd_, childFds[1], false)) {
            return fail(errno, "cannot create the output pipe");
        }
        setNonBlocking(child->outputFd_);
    }
    if (streams.errorSink) {
        if (!makePipe(child->errorFd_, childFds[2], false)) {
            return fail(errno, "cannot create the error pipe");
        }
        // pumpError reads until EAGAIN; on a blocking pipe it would hang while a descendant of the
        // child keeps the write end open.
        setNonBlocking(child->errorFd_);
        child->errorSink_ = std::move(streams.errorSink);
    }
    for (int& fd : childFds) {
        if (fd < 0) {
            fd = aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
            if (fd < 0) {
                return fail(errno, "/dev/null");
            }
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    // Each source is 3 or higher, so no dup2 overwrites a source still needed. The copies on 0 to
    // 2 lose close-on-exec and survive into the program.
    for (int target = 0; target < 3; ++target) {
        ::posix_spawn_file_actions_adddup2(&actions, childFds[target], target);
    }
    // The folder changes before the program is executed, so a relative program path with a slash
    // is resolved from cmd.dir.
    if (!cmd.dir.empty()) {
        ::posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
    }
    // Whatever else the launcher has open (also without close-on-exec) stays with it.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // An empty mask, so that signals blocked in the calling thread are not blocked in the child.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);  // ignored here, not in the child
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (cmd.detach) {
        flags |= POSIX_SPAWN_SETSID;  // no hang-up from the launcher's terminal reaches it
    }
    ::posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    // The program is its own argv[0]. The spawn call wants non-const pointers but does not write
    // through them, and cmd keeps the strings alive until it returns.
    argv.push_back(const_cast<char*>(cmd.program.c_str()));
    for (const std::string& a : cmd.args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // A bare name such as "sh" is looked up in PATH; anything with a slash is taken as a path.
    const bool searchPath = cmd.program.find('/') == std::string::npos;
    const int rc = searchPath ? ::posix_spawnp(&pid, cmd.program.c_str(), &actions, &attr, argv.data(), environ)
                              : ::posix_spawn(&pid, cmd.program.c_str(), &actions, &attr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    // The spawn functions return the error number instead of setting errno.
    if (rc != 0) {
        return fail(rc, cmd.program);
    }
    // With a copy of the write ends left open here, the output would never reach its end; with a
    // copy of the read end, writing to a dead child would not fail.
    closeChildEnds();
    child->pid_ = pid;
    // Without pidfds (kernels before 5.3) the exit is polled for.
    child->pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return {std::move(child), {}};
}

// Closes the descriptors but neither ends nor collects the child; that takes wait or release
// beforehand.
ChildProcess::~ChildProcess()
{
    closeFd(inputFd_);
    closeFd(inputWake_);
    closeFd(outputFd_);
    closeFd(errorFd_);
    closeFd(pidFd_);
}

// Lets the child run on unattended. The input is closed first, which also frees a blocked writer,
// and a background thread collects the exit status.
void ChildProcess::release()
{
    closeInput();
    closeFd(outputFd_);
    closeFd(errorFd_);
    closeFd(pidFd_);
    errorSink_ = nullptr;
    if (pid_ <= 0) {
        return;
    }
    // The thread gets a copy of the id, so it does not depend on this object staying alive.
    const pid_t pid = pid_;
    try {
        std::thread([pid] {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the ended child stays a zombie until the launcher ends.
    }
}

// The lock is held for the whole message, so messages of several threads do not mix and the
// descriptor stays open meanwhile. After an error, part of the bytes may already be in the pipe.
Error ChildProcess::writeInput(std::string_view bytes)
{
    std::lock_guard lock(input_->mu);
    // Catches a writer that gets the lock after closeInput has set the flag but before it has
    // closed the descriptor.
    if (inputFd_ < 0 || input_->closing.load()) {
        return newError("the child's input is closed");
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(inputFd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            pollfd fds[2] = {{inputFd_, POLLOUT, 0}, {inputWake_, POLLIN, 0}};
            if (pollRetry(fds, 2, -1) < 0) {
                return systemError(errno);
            }
            // Checked before writing again, so closing wins even when the pipe has room.
            if (fds[1].revents) {
                return newError("the child's input is closed");
            }
            continue;  // writable, or the reader went away and the next write says so
        }
        // A write that returns 0 sets no errno, so EIO stands in for it.
        return systemError(n < 0 ? errno : EIO);
    }
    return {};
}

void ChildProcess::closeInput()
{
    // The first caller does the work; later ones return at once, perhaps before the descriptor is
    // closed.
    if (input_->closing.exchange(true)) {
        return;
    }
    // The wake-up must come before the lock: a writer waiting in poll holds mu, and locking first
    // would wait for it forever. An eventfd takes exactly eight bytes.
    if (inputWake_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(inputWake_, &one, sizeof one);
    }
    std::lock_guard lock(input_->mu);
    closeFd(inputFd_);
}

// Hands what the error pipe holds to the sink and tells whether there was anything. With
// untilEmpty it goes on until the pipe is empty, ended or the limit is reached, which is 16 full
// reads of 65536 bytes; otherwise it stops after one read, so the caller can look at its other
// descriptors.
bool ChildProcess::pumpError(bool untilEmpty)
{
    char buf[65536];
    size_t taken = 0;
    while (errorFd_ >= 0) {
        const ssize_t n = ::read(errorFd_, buf, sizeof buf);
        if (n > 0) {
            errorSink_(std::string_view(buf, static_cast<size_t>(n)));
            taken += static_cast<size_t>(n);
            if (!untilEmpty || taken >= kErrorDrainAfterExit) {
                return true;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Empty but still open: the descriptor is kept for the next call.
        if (n < 0 && errno == EAGAIN) {
            return taken > 0;
        }
        closeFd(errorFd_);  // its end, or a read error: nothing more will come
    }
    return taken > 0;
}

// Holding reapMu keeps wait from collecting the child between the check and the signal, so the id
// cannot pass to another process in between. A child that has already ended is no error. The call
// does not wait for the exit.
Error ChildProcess::kill()
{
    std::lock_guard lock(input_->reapMu);
    if (input_->reaped || pid_ <= 0) {
        return {};
    }
    const int rc = pidFd_ >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd_, SIGKILL, nullptr, 0))
                               : ::kill(pid_, SIGKILL);
    if (rc != 0 && errno != ESRCH) {
        return systemError(errno, "cannot end the child process");
    }
    return {};
}

// Blocks until there is output; a size of 0 without an error means the end, or that output was not
// piped. Error text is drained meanwhile, or a child stuck on a full error pipe would never write
// more output. It shares errorFd_ with wait without a lock, so the two must not run at once.
Result<size_t> ChildProcess::readOutput(char* buf, size_t size)
{
    if (outputFd_ < 0) {
        return {0, {}};
    }
    for (;;) {
        pollfd fds[2] = {{outputFd_, POLLIN, 0}, {errorFd_, POLLIN, 0}};
        if (pollRetry(fds, errorFd_ >= 0 ? 2 : 1, -1) < 0) {
            return {0, systemError(errno)};
        }
        if (errorFd_ >= 0 && fds[1].revents) {
            pumpError(false);
        }
        if (fds[0].revents) {
            const ssize_t n = ::read(outputFd_, buf, size);
            if (n >= 0) {
                return {static_cast<size_t>(n), {}};
            }
            // The descriptor is non-blocking, so a read that finds nothing after all goes back to
            // poll.
            if (errno != EINTR && errno != EAGAIN) {
                return {0, systemError(errno)};
            }
        }
    }
}

// Drains the error pipe until the child exits, then collects it. The output pipe is not read here:
// a child with much output has to be read to its end first, or it may block and never exit.
Error ChildProcess::wait()
{
    for (;;) {
        pollfd fds[2];
        nfds_t count = 0;
        if (pidFd_ >= 0) {
            fds[count++] = {pidFd_, POLLIN, 0};
        }
        // The error pipe's place in the array: 1 behind a pidfd, 0 without one.
        const nfds_t errorSlot = count;
        if (errorFd_ >= 0) {
            fds[count++] = {errorFd_, POLLIN, 0};
        }
        // A pidfd wakes the poll at the exit; without one the child is checked every 50 ms at the
        // latest.
        if (pollRetry(fds, count, pidFd_ >= 0 ? -1 : 50) < 0) {
            return systemError(errno);
        }
        if (errorFd_ >= 0 && fds[errorSlot].revents) {
            pumpError(false);
        }
        bool exited;
        if (pidFd_ >= 0) {
            exited = fds[0].revents != 0;
        } else {
            siginfo_t info{};
            // WNOWAIT leaves the child uncollected, so its id stays taken until waitpid runs under
            // the lock below. While the child still runs, waitid also succeeds, and si_pid stays
            // 0.
            exited = ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
        }
        if (exited) {
            break;
        }
    }
    int status = 0;
    pid_t reaped;
    {
        // Taken only after the exit has been seen, so kill is not locked out while the child runs.
        std::lock_guard lock(input_->reapMu);
        do {
            reaped = ::waitpid(pid_, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        input_->reaped = reaped > 0;
    }
    if (reaped < 0) {
        return systemError(errno, "wait");
    }
    // Picks up what was written just before the exit. It does not wait for the end of the pipe,
    // since a surviving descendant may hold it open.
    pumpError(true);
    return exitError(status);
}

Result<std::string> executablePath()
{
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) {
            return {{}, systemError(errno, "cannot find the running program")};
        }
        // readlink cuts a long path without an error, so a full buffer counts as cut: 255 bytes
        // fit into 256, while exactly 256 lead to another try with 512.
        if (static_cast<size_t>(n) < path.size()) {
            path.resize(static_cast<size_t>(n));
            return {std::move(path), {}};
        }
        path.resize(path.size() * 2);
    }
}

int64_t currentProcessId()
{
    return ::getpid();
}

namespace {

// The whole of a small file of /proc.
Result<std::string> readProcFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {{}, systemError(errno, path)};
    }
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Saved because close may change errno.
        const int code = errno;
        ::close(fd);
        if (n < 0) {
            return {{}, systemError(code, path)};
        }
        return {std::move(out), {}};
    }
}

// Nineteen digits at most: 9999999999999999999 still fits into 64 bits, so the sum cannot
// overflow. On a false return out may hold a part, such as 12 for "12x".
bool parseCount(std::string_view text, uint64_t& out)
{
    if (text.empty() || text.size() > 19) {
        return false;
    }
    out = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// A process id as the kernel takes it; false for ids that no process can have.
bool kernelPid(int64_t pid, pid_t& out)
{
    // Zero and negative numbers mean process groups to some calls, and larger ones would change
    // their value in the cast.
    if (pid <= 0 || pid > 0x7fffffff) {
        return false;
    }
    out = static_cast<pid_t>(pid);
    return true;
}

}  // namespace

// The start in nanoseconds since the Unix epoch: the boot time plus the ticks since then. A
// process that does not exist gives ESRCH.
Result<int64_t> processStartTime(int64_t pid)
{
    pid_t id;
    if (!kernelPid(pid, id)) {
        return {0, systemError(ESRCH, "process " + std::to_string(pid))};
    }
    // Field 22 of the process's stat line is its start in clock ticks after the boot; the
    // name in field 2 may hold blanks and parentheses, so fields are counted after its end.
    Result<std::string> stat = readProcFile("/proc/" + std::to_string(id) + "/stat");
    if (stat.err) {
        const SystemError* sys = as<SystemError>(stat.err);
        // A missing folder under /proc means there is no such process, so callers see the same
        // code as for an impossible id.
        return {0, sys && sys->code() == ENOENT ? systemError(ESRCH, "process " + std::to_string(pid)) : stat.err};
    }
    const auto malformed = [&](std::string_view what) -> Result<int64_t> {
        return {0, errorf("unexpected %s in /proc", what)};
    };
    // The last parenthesis ends the name even for a process called "a) b", as the fields after it
    // hold none.
    const size_t nameEnd = stat.value.rfind(')');
    if (nameEnd == std::string::npos) {
        return malformed("process status");
    }
    std::string_view rest = std::string_view(stat.value).substr(nameEnd + 1);
    std::string_view field;
    // The first field after the name is number 3, so the loop leaves number 22 in field; a line
    // that ends sooner is malformed.
    for (int index = 3; index <= 22; ++index) {
        const size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            return malformed("process status");
        }
        rest.remove_prefix(start);
        const size_t end = rest.find(' ');
        field = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    uint64_t ticks = 0;
    if (!parseCount(field, ticks)) {
        return malformed("process start");
    }
    Result<std::string> system = readProcFile("/proc/stat");
    if (system.err) {
        return {0, system.err};
    }
    // The leading line break ties the match to the start of a line; the 7 below is the length of
    // the searched text.
    const size_t at = system.value.find("\nbtime ");
    uint64_t boot = 0;
    if (at == std::string::npos ||
        !parseCount(std::string_view(system.value).substr(at + 7, system.value.find('\n', at + 7) - (at + 7)),
                    boot)) {
        return malformed("boot time");
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) {
        return malformed("clock tick");
    }
    const uint64_t perSecond = static_cast<uint64_t>(hz);
    // Whole seconds and the rest are converted apart, as all ticks times a billion could overflow.
    // With 100 ticks a second, 12345 ticks are 123 s and 450000000 ns; after a boot at 1700000000
    // the result is 1700000123450000000.
    const int64_t nanos = static_cast<int64_t>((ticks % perSecond) * 1000000000ull / perSecond);
    return {static_cast<int64_t>(boot + ticks / perSecond) * 1000000000 + nanos, {}};
}

// A null watch without an error means that no such process exists; a null watch with an error
// means that it could not be opened, also where the kernel has no pidfds.
Result<std::unique_ptr<ProcessWatch>> ProcessWatch::open(int64_t pid)
{
    pid_t id;
    if (!kernelPid(pid, id)) {
        return {nullptr, {}};
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, id, 0));
    if (fd < 0) {
        if (errno == ESRCH) {
            return {nullptr, {}};
        }
        return {nullptr, systemError(errno, "pidfd_open")};
    }
    return {std::unique_ptr<ProcessWatch>(new ProcessWatch(pid, fd)), {}};
}

ProcessWatch::~ProcessWatch()
{
    ::close(handle_);
}

Result<int64_t> ProcessWatch::startTime() const
{
    return processStartTime(pid_);
}

// True once the process has ended. A negative timeout counts as 0, not as endless, and an
// interrupting signal gives false without an error, so false may come before the time is up.
Result<bool> ProcessWatch::waitFor(int timeoutMs) const
{
    pollfd fd = {handle_, POLLIN, 0};
    const int n = ::poll(&fd, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (n < 0) {
        return {false, errno == EINTR ? Error() : systemError(errno)};
    }
    return {n > 0, {}};
}

}  // namespace launcher
