/*
 * Runs real shell scripts as children and checks what they inherit, how their end is reported and
 * how their pipes behave. Most tests go through runToEnd, which reads the output to its end before
 * it waits; the tests of input and release drive ChildProcess directly. The scripts read /proc to
 * report on themselves, so the checks see the child's side and not just the launcher's.
 */
#include "internal/base/process.h"
#include "test_support.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace launcher {
namespace {

using namespace std::chrono_literals;

// The arguments leave out the program's own name, since start adds it. "sh" has no slash and is
// found through PATH.
Command shell(std::string script)
{
    return Command{"sh", {"-c", std::move(script)}, {}, true};
}

using test::Ran;
using test::runToEnd;

TEST(LauncherProcess, ChildGetsOnlyItsStandardStreams)
{
    // A descriptor the launcher holds without close-on-exec, and one with it, stay with it.
    const int plain = ::open("/dev/null", O_RDONLY);
    const int cloexec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // With a standard stream closed, open could return 0 to 2, which the child has anyway, and the
    // test would prove nothing.
    ASSERT_GE(plain, 3);
    const Ran r = runToEnd(shell("for fd in 0 1 2 " + std::to_string(plain) + " " + std::to_string(cloexec) +
                            "; do if [ -e /proc/$$/fd/$fd ]; then printf '%s ' $fd; fi; done"));
    ::close(plain);
    ::close(cloexec);
    EXPECT_EQ(r.out, "0 1 2 ");
    EXPECT_FALSE(r.exit);
}

TEST(LauncherProcess, WorkingFolderSignalsAndExitStatus)
{
    // grep is started by the shell and inherits its ignored signals, so its own status shows what
    // the child was given.
    Command pwd = shell("pwd; grep SigIgn /proc/self/status >&2");
    pwd.dir = "/tmp";
    const Ran r = runToEnd(pwd);
    EXPECT_EQ(r.out, "/tmp\n");
    // The launcher ignores broken pipes (it writes to children that may have gone); the child
    // starts with the default action.
    struct sigaction own {};
    // Has to follow a start, because starting a child is what makes the launcher ignore the
    // signal.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &own), 0);
    EXPECT_EQ(own.sa_handler, SIG_IGN);
    ASSERT_EQ(r.err.rfind("SigIgn:", 0), 0u) << r.err;
    // The 7 skips "SigIgn:", and the number is a hexadecimal mask in which signal n is bit n - 1:
    // SIGPIPE is 13, so its bit is 0x1000.
    const unsigned long long ignored = std::stoull(r.err.substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.err;

    // A child ended by a signal has no exit status and reports -1 together with the signal.
    struct Case {
        const char* script;
        const char* want;  // empty: no error
        int status;
        int signal;
    } cases[] = {
        {"exit 0", "", 0, 0},
        {"exit 3", "exit status 3", 3, 0},
        {"kill -KILL $$", "signal: killed", -1, SIGKILL},
        {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
    };
    for (const Case& c : cases) {
        const Error exit = runToEnd(shell(c.script)).exit;
        if (!*c.want) {
            EXPECT_FALSE(exit) << c.script;
            continue;
        }
        EXPECT_EQ(exit.message(), c.want);
        const ExitError* e = as<ExitError>(exit);
        ASSERT_NE(e, nullptr) << c.script;
        EXPECT_EQ(e->status(), c.status);
        EXPECT_EQ(e->signal(), c.signal);
    }

    // A missing program is reported by start itself, not by a child that exits with an error.
    auto [missing, err] = ChildProcess::start(Command{"/nonexistent/vardenne-worker", {}, {}, true}, {});
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(err.message(), "/nonexistent/vardenne-worker: no such file or directory");
}

TEST(LauncherProcess, InputWritesFailInsteadOfBlockingOrKilling)
{
    ChildProcess::Streams streams;
    streams.pipeInput = true;
    // A child that ends without reading: writing into its input is an error, not SIGPIPE.
    auto [gone, err] = ChildProcess::start(shell("exit 0"), streams);
    ASSERT_FALSE(err) << err.message();
    // Waiting first makes sure the reading end is gone before the write.
    EXPECT_FALSE(gone->wait());
    const Error broken = gone->writeInput(std::string(100000, 'x'));
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken.message(), "broken pipe");

    // A child that never reads: a writer stuck on the full pipe is freed by closeInput.
    auto [stuck, err2] = ChildProcess::start(shell("exec sleep 30"), streams);
    ASSERT_FALSE(err2) << err2.message();
    std::atomic<bool> returned{false};
    Error blocked;
    std::thread writer([&, child = stuck.get()] {
        blocked = child->writeInput(std::string(1 << 20, 'x'));
        returned = true;
    });
    // Gives the writer time to fill the pipe and block.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned) << "the pipe holds less than 1 MiB";
    stuck->closeInput();
    // A second close has to be harmless.
    stuck->closeInput();
    // blocked is a plain object written by the thread, so it is read only after the join.
    writer.join();
    EXPECT_TRUE(blocked);
    EXPECT_TRUE(stuck->writeInput("late"));
    ::kill(stuck->pid(), SIGKILL);
    EXPECT_EQ(stuck->wait().message(), "signal: killed");
}

TEST(LauncherProcess, DetachedChildInASessionOfItsOwn)
{
    // read is built into the shell and the shell opens the file itself, so /proc/self is the
    // shell. The sixth field is its session.
    const std::string script = "read -r pid comm state ppid pgrp sid rest </proc/self/stat; echo \"$pid $sid\"";
    for (const bool detach : {false, true}) {
        SCOPED_TRACE(detach ? "detached" : "attached");
        Command cmd = shell(script);
        cmd.detach = detach;
        const Ran r = runToEnd(cmd);
        const size_t blank = r.out.find(' ');
        ASSERT_NE(blank, std::string::npos) << r.out;
        const long pid = std::stol(r.out.substr(0, blank));
        const long session = std::stol(r.out.substr(blank + 1));
        // The leader of a new session has a session id equal to its process id; an attached child
        // shares the session of the test.
        EXPECT_EQ(session, detach ? pid : static_cast<long>(::getsid(0)));
    }
}

TEST(LauncherProcess, ReleasedChildIsCollected)
{
    auto [child, err] = ChildProcess::start(shell("exit 3"), {.pipeInput = true, .pipeOutput = true});
    ASSERT_FALSE(err) << err.message();
    const std::string proc = "/proc/" + std::to_string(child->pid());
    child->release();
    // Once it has ended, nothing of it is left: no zombie waits to be collected.
    bool gone = false;
    // Up to 3000 tries of 10 ms, about 30 seconds, since the collecting thread runs at its own
    // pace.
    for (int i = 0; i < 3000 && !gone; ++i) {
        // A zombie still has its folder in /proc, so the folder goes only once the child has been
        // collected.
        gone = ::access(proc.c_str(), F_OK) != 0;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace launcher
