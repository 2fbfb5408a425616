// The worker client against real stand-in worker processes (tools/worker/vardenne_worker.py),
// made to misbehave through VARDENNE_WORKER_MISBEHAVE.
#include "worker.h"

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

namespace launcher {
namespace worker_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Events as the callback saw them, in order.
class Events {
public:
    WorkerEventCallback callback()
    {
        return [this](const std::string& name, const std::string& data) {
            std::lock_guard lock(mu_);
            seen_.emplace_back(name, data);
            cv_.notify_all();
        };
    }

    std::vector<std::pair<std::string, std::string>> seen() const
    {
        std::lock_guard lock(mu_);
        return seen_;
    }

    size_t count(const std::string& name) const
    {
        std::lock_guard lock(mu_);
        return std::count_if(seen_.begin(), seen_.end(), [&](const auto& e) { return e.first == name; });
    }

    // The data of the first event of that name, waiting for it.
    std::optional<std::string> waitFor(const std::string& name, std::chrono::seconds timeout = 20s)
    {
        std::unique_lock lock(mu_);
        std::optional<std::string> found;
        cv_.wait_for(lock, timeout, [&] {
            for (const auto& [n, d] : seen_) {
                if (n == name) {
                    found = d;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, std::string>> seen_;
};

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vardenne-worker-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        stateDir = pattern;
    }

    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(stateDir, ec);
    }

    Command workerCommand(const std::string& misbehave) const
    {
        // env sets the stand-in's misbehaviour for this child only, then becomes the interpreter.
        return Command{"/usr/bin/env",
                       {"VARDENNE_WORKER_MISBEHAVE=" + misbehave, VARDENNE_PYTHON, VARDENNE_WORKER_SCRIPT,
                        "--state-dir", stateDir.string(), "--installation-root", stateDir.string()},
                       stateDir.string(),
                       true};
    }

    std::shared_ptr<workerClient> start(const std::string& misbehave)
    {
        auto [client, err] = startWorker(workerCommand(misbehave), events.callback());
        EXPECT_FALSE(err) << err.message();
        return client;
    }

    static Result<std::string> request(workerClient& c, std::string_view method, std::string_view params = "{}",
                                       Clock::duration timeout = 20s)
    {
        auto [ctx, cancel] = withTimeout(Context(), timeout);
        return c.Request(ctx, method, params);
    }

    static bool reaped(int pid)
    {
        return ::kill(pid, 0) == -1 && errno == ESRCH;
    }

    void writeFixture(const json& fixture) const
    {
        std::ofstream(stateDir / "worker-fixture.json") << fixture.dump();
    }

    fs::path stateDir;
    Events events;
};

TEST_F(WorkerTest, RequestIdsSizeLimitAndParameters)
{
    auto client = start("echo");
    // A line of exactly 64 KiB with its line feed; the id has one digit in both requests.
    const std::string head = R"({"id":1,"method":"test.echo","params":{"p":")";
    const std::string tail = R"("},"version":1})";
    const std::string fill(kWorkerRequestLimit - 1 - head.size() - tail.size(), 'x');

    auto [tooLarge, err1] = request(*client, "test.echo", R"({"p":")" + fill + R"(x"})");
    EXPECT_EQ(err1, ErrWorkerRequestTooLarge);
    EXPECT_EQ(err1.message(), "worker request exceeds 64 KiB");

    auto [exact, err2] = request(*client, "test.echo", R"({"p":")" + fill + R"("})");
    ASSERT_FALSE(err2) << err2.message();
    const json echoed = json::parse(exact);
    EXPECT_EQ(echoed["id"], 2) << "the request that failed the size test used id 1";
    EXPECT_EQ(echoed["params"]["p"].get<std::string>().size(), fill.size());

    // Blanks between tokens go, blanks inside texts stay; empty parameters are an empty object.
    auto [spaced, err3] = request(*client, "test.echo", " {\n \"a\" : [ 1 , 2 ] ,\t\"s\" : \"x  y\" } ");
    ASSERT_FALSE(err3) << err3.message();
    EXPECT_EQ(json::parse(spaced)["params"], json::parse(R"({"a":[1,2],"s":"x  y"})"));
    EXPECT_EQ(json::parse(spaced)["id"], 3);
    auto [empty, err4] = request(*client, "test.echo", "");
    ASSERT_FALSE(err4) << err4.message();
    EXPECT_EQ(json::parse(empty)["params"], json::object());

    // Parameters that are not JSON fail before anything is sent, and the error does not repeat
    // them (a secret setting travels in them).
    auto [bad, err5] = request(*client, "settings.set", R"({"values":{"online_token":"hunter2)");
    ASSERT_TRUE(err5);
    EXPECT_EQ(err5.message().find("hunter2"), std::string::npos) << err5.message();

    // A reply with "error" fails the request with its message; a method the worker does not know
    // is such a reply.
    auto [unknown, err6] = request(*client, "no.such");
    EXPECT_EQ(err6.message(), "unknown method: no.such");

    client->Close();
    ASSERT_TRUE(client->done().waitFor(20s));
    EXPECT_EQ(events.count("disconnected"), 0u);
}

// How a connection ends, from the worker's side and from the launcher's.
TEST_F(WorkerTest, EndsOfTheConnection)
{
    // What the stand-in writes for "stderr=100000": numbered chatter lines, then an end marker.
    std::string chatter;
    for (int i = 0; chatter.size() < 100000; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "chatter %06d\n", i);
        chatter += line;
    }
    chatter += "end of chatter\n";
    const std::string keptChatter = chatter.substr(chatter.size() - kDiagnosticTailLimit);

    struct Case {
        const char* name;
        const char* misbehave;
        bool sendRequest;  // one request that is waiting when the connection ends
        bool closeFirst;   // Close (twice) before the end
        bool killAfterClose;
        Error sentinel;    // what the failure wraps, if anything
        std::string failure;
    } cases[] = {
        {"empty line", "empty-line", true, false, false, ErrWorkerInvalidResponse,
         "worker returned an invalid protocol response"},
        {"not JSON", "invalid-json", true, false, false, ErrWorkerInvalidResponse,
         "worker returned an invalid protocol response"},
        {"version 2", "version2", true, false, false, ErrWorkerInvalidResponse,
         "worker returned an invalid protocol response"},
        {"line of 2 MiB", "long-line", true, false, false, ErrWorkerLineTooLong,
         "worker output line is 2 MiB or longer"},
        {"exit status", "exit=3", true, false, false, {}, "exit status 3"},
        {"standard error and status 0", "stderr=100000,exit=0", true, false, false, ErrWorkerClosed,
         "worker closed: " + keptChatter},
        {"Close twice", "", false, true, false, ErrWorkerClosed, "worker closed"},
        // An invalid line after Close still ends the connection with its reason, silently.
        {"invalid line after Close", "late=300,version2", false, true, false, ErrWorkerInvalidResponse,
         "worker returned an invalid protocol response"},
        // The launcher never kills its worker: one that ignores the end of its input runs on.
        {"Close ignored", "ignore-eof", false, true, true, {}, "signal: killed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Events caseEvents;
        auto [client, err] = startWorker(workerCommand(c.misbehave), caseEvents.callback());
        ASSERT_FALSE(err) << err.message();
        const int pid = client->pid();

        if (std::string_view(c.name) == "invalid line after Close") {
            // A request that gives up before its late reply comes.
            auto [r, timedOut] = request(*client, "state.get", "{}", 50ms);
            EXPECT_EQ(timedOut, ErrDeadlineExceeded);
        }
        if (c.closeFirst) {
            client->Close();
            client->Close();
        }
        if (c.killAfterClose) {
            EXPECT_FALSE(client->done().waitFor(300ms));
            ::kill(pid, SIGKILL);
        }
        if (c.sendRequest) {
            auto [r, failed] = request(*client, "state.get");
            EXPECT_EQ(failed.message(), c.failure);
        }
        ASSERT_TRUE(client->done().waitFor(20s));
        EXPECT_TRUE(reaped(pid)) << "no process is left behind";

        // Later requests fail at once with the stored failure.
        auto [r, stored] = request(*client, "state.get");
        EXPECT_EQ(stored.message(), c.failure);
        if (c.sentinel) {
            EXPECT_TRUE(is(stored, c.sentinel));
        }
        if (c.closeFirst) {
            EXPECT_EQ(caseEvents.count("disconnected"), 0u);
        } else {
            EXPECT_EQ(caseEvents.count("disconnected"), 1u);
            EXPECT_EQ(caseEvents.waitFor("disconnected"), json(c.failure).dump());
        }
    }
}

TEST_F(WorkerTest, StopEndsAWorkerThatOutlivesItsInput)
{
    // As the launcher ends: the worker is given its grace period to end on its own, and one that
    // ignores the end of its input is ended then. Neither is reported as a lost connection.
    const struct Case {
        const char* misbehave;
        bool endsByItself;
        const char* failure;
    } cases[] = {
        {"", true, "worker closed"},
        {"ignore-eof", false, "signal: killed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.misbehave);
        Events caseEvents;
        auto [client, err] = startWorker(workerCommand(c.misbehave), caseEvents.callback());
        ASSERT_FALSE(err) << err.message();
        ASSERT_FALSE(request(*client, "state.get").err);
        const int pid = client->pid();
        const auto began = Clock::now();
        EXPECT_EQ(client->Stop(c.endsByItself ? 20s : 300ms), c.endsByItself);
        EXPECT_LT(Clock::now() - began, 10s);
        ASSERT_TRUE(client->done().waitFor(20s));
        EXPECT_TRUE(reaped(pid)) << "no worker is left behind";
        EXPECT_EQ(request(*client, "state.get").err.message(), c.failure);
        EXPECT_EQ(caseEvents.count("disconnected"), 0u);
    }
}

TEST_F(WorkerTest, RepliesReachTheirOwnRequests)
{
    // Late replies: one arrives after its request gave up and is dropped, without effect on the
    // next request, which gets its own.
    {
        auto client = start("echo,late=300");
        auto [r1, err1] = request(*client, "test.echo", R"({"n":1})", 50ms);
        EXPECT_EQ(err1, ErrDeadlineExceeded);
        EXPECT_EQ(err1.message(), "context deadline exceeded");
        auto [r2, err2] = request(*client, "test.echo", R"({"n":2})");
        ASSERT_FALSE(err2) << err2.message();
        EXPECT_EQ(json::parse(r2)["params"]["n"], 2);
    }
    // A reply with both an error and a result fails with the error's message.
    {
        auto client = start("echo,error-with-result");
        auto [r, err] = request(*client, "test.echo");
        EXPECT_EQ(err.message(), "error beside a result");
    }
    // Eight threads whose replies come back in reverse batches: each gets its own result, and
    // no request line is interleaved with another (each is far longer than the pipe's atomic
    // write size).
    {
        auto client = start("echo,reverse=8");
        constexpr int kThreads = 8, kRounds = 6;
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    const json params = {{"thread", t}, {"round", round},
                                         {"pad", std::string(20000 + 997 * t, static_cast<char>('a' + t))}};
                    auto [result, err] = request(*client, "test.echo", params.dump());
                    if (!err && json::parse(result)["params"] == params) {
                        ++good;
                    } else {
                        ADD_FAILURE() << "thread " << t << " round " << round << ": " << err.message();
                    }
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        EXPECT_EQ(good, kThreads * kRounds);
    }
    EXPECT_EQ(events.count("disconnected"), 0u);
}

TEST_F(WorkerTest, SessionEventsComeInStreamOrder)
{
    // The session prints a line, then waits for a file the test writes.
    writeFixture({{"session",
                   {{"command",
                     {VARDENNE_PYTHON, "-c",
                      "import os, time\nprint('hello', flush=True)\n"
                      "while not os.path.exists('release'): time.sleep(0.02)\nprint('bye')"}}}}});
    auto client = start("");
    auto [result, err] = request(*client, "session.start", R"({"mode":"play"})");
    ASSERT_FALSE(err) << err.message();
    // "started" was written before the reply, so the callback has run before Request returned.
    ASSERT_GE(events.seen().size(), 1u);
    EXPECT_EQ(events.seen().front().first, "started");
    EXPECT_EQ(json::parse(result)["logfile"].get<std::string>().rfind((stateDir / "logs").string(), 0), 0u);

    EXPECT_EQ(events.waitFor("line"), json("hello\n").dump());
    // While the session runs, byte 0 of session.lock is locked by the worker.
    const int fd = ::open((stateDir / "session.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto lockHolder = [&] {
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = 0;
        probe.l_len = 1;
        EXPECT_EQ(::fcntl(fd, F_OFD_GETLK, &probe), 0) << std::strerror(errno);
        return probe.l_type;
    };
    EXPECT_EQ(lockHolder(), F_WRLCK);

    auto [again, busy] = request(*client, "session.start", R"({"mode":"verify"})");
    EXPECT_EQ(busy.message(), "A session is already running.");

    std::ofstream(stateDir / "release") << "";
    EXPECT_EQ(events.waitFor("done"), R"([0,"play",false])");
    EXPECT_EQ(lockHolder(), F_UNLCK) << "released when the session ended";
    ::close(fd);

    const auto seen = events.seen();
    std::vector<std::string> names;
    for (const auto& [name, data] : seen) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"started", "line", "line", "done"}));
}

TEST_F(WorkerTest, GrandchildHoldingStandardErrorDoesNotDelayTheEnd)
{
    // The worker leaves a process holding its standard error for 60 s and exits at once.
    const auto begin = Clock::now();
    auto client = start("grandchild=60");
    const auto data = events.waitFor("disconnected", 20s);
    ASSERT_TRUE(data);
    EXPECT_LT(Clock::now() - begin, 20s);
    const std::string text = json::parse(*data).get<std::string>();
    ASSERT_EQ(text.rfind("worker closed: grandchild ", 0), 0u) << text;
    const int grandchild = std::stoi(text.substr(std::string("worker closed: grandchild ").size()));
    EXPECT_EQ(::kill(grandchild, SIGKILL), 0) << "the grandchild was still running";
    EXPECT_TRUE(client->done().waitFor(5s));
}

TEST_F(WorkerTest, StartFailureNamesTheProgram)
{
    auto [client, err] = startWorker(Command{stateDir / "bin" / "vardenne-worker.exe", {}, {}, true}, nullptr);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(err.message(), (stateDir / "bin" / "vardenne-worker.exe").string() + ": no such file or directory");
}

}  // namespace
} // namespace worker_test
}  // namespace launcher
