/*
 * Checks the logger and the assertion macros: which lines reach the terminal and the log file, how
 * they look, and what is left when the process ends. Most cases run in a death-test child, because
 * a failed assertion ends the process and the environment variables must be set before the child
 * logs. The child writes to a fixed temporary path, and the parent reads that file after the child
 * has ended. Child exit codes such as 2, 3 and 4 mark a failed step inside the statement, while 23
 * is the code of a failed assertion.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/log.h"
#include "compat/compat.h"

namespace log_test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// An argument that counts how often it is formatted.
struct Counted {
    // A pointer, so that the count reaches the test's own variable even if the argument is copied.
    int* count;
};

} // namespace
} // namespace log_test

// Raises the count and prints the new value through the int formatter, so "shown 1" in a line
// means that nothing had formatted the argument before. The specialization stands outside log_test
// because it has to be declared in a namespace that encloses fmt.
template <>
struct fmt::formatter<log_test::Counted> : fmt::formatter<int> {
    auto format(const log_test::Counted& c, fmt::format_context& ctx) const {
        ++*c.count;
        return fmt::formatter<int>::format(*c.count, ctx);
    }
};

namespace log_test {
namespace {

// In the "threadsafe" style the child is a fresh run of the test binary, so it starts with a
// logger that has not been used. Both variables are cleared so that the caller's environment
// cannot change the expected output; what a statement sets stays in its child.
class LogDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        unsetenv("VARDENNE_GPU_LOG");
        unsetenv("VARDENNE_FATAL_DUMP");
    }
};

// Names must match in full: a capital, a trailing space, an unknown word, an empty text and an
// unset variable all fall back to 3, the warning level.
TEST(LogThreshold, ParsesOnlyExactLowerCaseNames) {
    const struct {
        const char* value;
        int threshold;
    } cases[] = {
        {"trace", 0},   {"debug", 1},   {"info", 2},    {"warning", 3}, {"error", 4},
        {"critical", 5}, {"Debug", 3},  {"warn", 3},    {"off", 3},     {"", 3},
        {"debug ", 3},  {nullptr, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::Log::Detail::ParseThreshold(c.value), c.threshold)
            << (c.value ? c.value : "(unset)");
    }
}

TEST(LogLine, FormatsClassLevelFileLineFunctionAndMessage) {
    using Common::Log::Detail::FormatLine;
    EXPECT_EQ(FormatLine("Render.Vulkan", spdlog::level::err, "/src/gpu/video_core/cache.cpp", 42,
                         "FindImage", "no image at 0x1000"),
              "GPU [Render.Vulkan] <Error> cache.cpp:42 FindImage: no image at 0x1000\n");
    // A path without a slash is printed whole.
    EXPECT_EQ(FormatLine("Debug", spdlog::level::critical, "plain.cpp", 7, "Run", "x"),
              "GPU [Debug] <Critical> plain.cpp:7 Run: x\n");
    // A path that ends in a slash has nothing after it, so the file name comes out empty.
    EXPECT_EQ(FormatLine("Lib.VideoOut", spdlog::level::trace, "a/b/", 1, "F", ""),
              "GPU [Lib.VideoOut] <Trace> :1 F: \n");
}

TEST(LogWrite, DefaultThresholdShowsWarningsAndSkipsFormattingBelowIt) {
    // This test logs in the test process itself and does not use the fixture that clears the
    // variable, so it stops if a threshold is set from outside.
    ASSERT_EQ(std::getenv("VARDENNE_GPU_LOG"), nullptr) << "test expects the default threshold";
    int formatted = 0;
    testing::internal::CaptureStderr();
    LOG_INFO(Lib_GnmDriver, "hidden {}", Counted{&formatted});
    LOG_DEBUG(Lib_GnmDriver, "hidden {}", Counted{&formatted});
    LOG_WARNING(Lib_GnmDriver, "shown {}", Counted{&formatted});
    // This has to stay directly below the LOG_WARNING line, whose number it works out.
    const int line = __LINE__ - 1;
    const std::string out = testing::internal::GetCapturedStderr();
    // Three calls were given the counter, but only the warning formatted it.
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(out, "GPU [Lib.GnmDriver] <Warning> log_test.cpp:" + std::to_string(line) +
                       " TestBody: shown 1\n");
}

// One line "level-<name>" at each level, from trace to critical.
void LogEveryLevel() {
    LOG_TRACE(Render, "level-trace");
    LOG_DEBUG(Render, "level-debug");
    LOG_INFO(Render, "level-info");
    LOG_WARNING(Render, "level-warning");
    LOG_ERROR(Render, "level-error");
    LOG_CRITICAL(Render, "level-critical");
}

// The threshold is set before the child's first log call. std::_Exit runs no cleanup, so the lines
// must already have been written to the terminal by then.
TEST_F(LogDeathTest, DebugThresholdShowsDebugAndAboveButNotTrace) {
    EXPECT_EXIT(
        {
            setenv("VARDENNE_GPU_LOG", "debug", 1);
            LogEveryLevel();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        AllOf(Not(HasSubstr("level-trace")), HasSubstr("<Debug> log_test.cpp"),
              HasSubstr(": level-debug\n"), HasSubstr("<Info>"), HasSubstr("<Warning>"),
              HasSubstr("<Error>"), HasSubstr("<Critical>"), HasSubstr(": level-critical\n")));
}

// Used as a regular expression, hence the escaped brackets.
constexpr const char* kStop = "STOP: GPU library assertion failed \\(see GPU log above\\)\n";

TEST_F(LogDeathTest, AssertionPrintsCriticalLineThenStopAndExits23) {
    // MatchesRegex has to match the whole output, so an extra line before, between or after these
    // two would fail the test.
    EXPECT_EXIT(ASSERT(1 + 1 == 3), ::testing::ExitedWithCode(23),
                MatchesRegex(std::string("GPU \\[Debug\\] <Critical> log_test\\.cpp:[0-9]+ TestBody: "
                                         "Assertion Failed!\n") +
                             kStop));
}

TEST_F(LogDeathTest, MessageFormsPutTheMessageOnTheNextLine) {
    EXPECT_EXIT(ASSERT_MSG(false, "queue {} is {}", 3, "full"), ::testing::ExitedWithCode(23),
                MatchesRegex(std::string(".*<Critical>.*: Assertion Failed!\nqueue 3 is full\n") +
                             kStop));
    // The format arguments are applied to the message: 0x2a with {:#x} prints as 0x2a.
    EXPECT_EXIT(UNREACHABLE_MSG("opcode {:#x}", 0x2a), ::testing::ExitedWithCode(23),
                MatchesRegex(std::string(".*: Unreachable code!\nopcode 0x2a\n") + kStop));
    EXPECT_EXIT(UNREACHABLE(), ::testing::ExitedWithCode(23),
                MatchesRegex(std::string(".*\\[Debug\\].*: Unreachable code!\n") + kStop));
    EXPECT_EXIT(assert_fail_debug_msg("bad state"), ::testing::ExitedWithCode(23),
                MatchesRegex(std::string(".*: Assertion Failed!\nbad state\n") + kStop));
}

TEST_F(LogDeathTest, PassingAssertionsDoNothing) {
    // Exit code 5 comes from the statement's own end, which shows that both assertions let control
    // go on.
    EXPECT_EXIT(
        {
            ASSERT(true);
            ASSERT_MSG(2 > 1, "never {}", "shown");
            std::_Exit(5);
        },
        ::testing::ExitedWithCode(5), ::testing::IsEmpty());
}

// The death-test child runs the test body again up to the checked statement, so the path must
// not depend on the process.
std::filesystem::path FreshTempPath(const char* name) {
    auto dir = std::filesystem::temp_directory_path() / "vardenne_common_log_test";
    std::filesystem::create_directories(dir);
    auto path = dir / name;
    // Removes what an earlier run left. The child calls this too, before it reaches its statement.
    std::filesystem::remove(path);
    return path;
}

TEST_F(LogDeathTest, FatalDumpIsCreatedWhenAbsent) {
    const auto path = FreshTempPath("fresh.dmp");
    EXPECT_EXIT(
        {
            setenv("VARDENNE_FATAL_DUMP", path.c_str(), 1);
            ASSERT(false);
        },
        ::testing::ExitedWithCode(23),
        AllOf(HasSubstr("Assertion Failed!\n"), HasSubstr("Fatal native stack: image="),
              HasSubstr("  native[0]="),
              HasSubstr("Fatal user-process dump: " + path.string() + " (written)\n"),
              HasSubstr("STOP: GPU library assertion failed (see GPU log above)\n")));
    // The child has ended by now, so the dump is read as it was left on disk. "[stack]" is the
    // name that Linux gives the main thread's stack in its memory map.
    std::ifstream in(path);
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), AllOf(HasSubstr("stack:\n"), HasSubstr("rip="), HasSubstr("maps:\n"),
                                  HasSubstr("[stack]")));
    std::filesystem::remove_all(path.parent_path());
}

TEST_F(LogDeathTest, FatalDumpNeverOverwritesAnExistingFile) {
    const auto path = FreshTempPath("existing.dmp");
    {
        // The child runs this block again after FreshTempPath has removed the file, so the file is
        // there when its assertion fails. The block also closes the stream before that.
        std::ofstream out(path);
        out << "evidence of an earlier crash";
    }
    EXPECT_EXIT(
        {
            setenv("VARDENNE_FATAL_DUMP", path.c_str(), 1);
            ASSERT(false);
        },
        ::testing::ExitedWithCode(23),
        AllOf(HasSubstr("Fatal user-process dump: preserving existing or inaccessible path " +
                        path.string() + "\n"),
              Not(HasSubstr("(written)")), HasSubstr("STOP: GPU library assertion failed")));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "evidence of an earlier crash");
    std::filesystem::remove_all(path.parent_path());
}

TEST_F(LogDeathTest, TheLogFileTakesTheInfoLinesThatTheTerminalLeavesOut) {
    const auto path = FreshTempPath("gpu.log");
    // The file takes info and above even when the terminal shows less, and follows the terminal
    // when that shows more: with "error" the file still starts at info, and with "debug" both
    // start at debug.
    const struct {
        const char* threshold; // VARDENNE_GPU_LOG, or unset
        const char* terminal_has;
        const char* terminal_lacks;
        const char* file_has; // besides the info, warning and error lines
        const char* file_lacks;
    } cases[] = {
        {nullptr, "level-warning", "level-info", "level-info", "level-debug"},
        {"error", "level-error", "level-warning", "level-info", "level-debug"},
        {"debug", "level-debug", "level-trace", "level-debug", "level-trace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold != nullptr ? c.threshold : "(unset)");
        // Leaves old text in the place, to show that opening the log starts the file anew.
        std::ofstream(path) << "an earlier run\n";
        EXPECT_EXIT(
            {
                if (c.threshold != nullptr) {
                    setenv("VARDENNE_GPU_LOG", c.threshold, 1);
                }
                if (!Common::Log::OpenFile(path.string()) || Common::Log::FilePath() != path.string()) {
                    std::_Exit(2);
                }
                LogEveryLevel();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0),
            AllOf(HasSubstr(c.terminal_has), Not(HasSubstr(c.terminal_lacks))));
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_THAT(text.str(),
                    AllOf(HasSubstr(std::string(": ") + c.file_has + "\n"),
                          HasSubstr("GPU [Render] <Info> log_test.cpp:"),
                          HasSubstr(": level-critical\n"),
                          HasSubstr(": level-warning\n"), HasSubstr(": level-error\n"),
                          Not(HasSubstr(c.file_lacks)), Not(HasSubstr("an earlier run"))));
    }
    // Without a usable place the terminal stays the only log.
    std::string why;
    // The folder "none" does not exist, so the open fails with the system's reason, and FilePath
    // stays empty.
    EXPECT_FALSE(Common::Log::OpenFile((path.parent_path() / "none" / "gpu.log").string(), &why));
    EXPECT_EQ(why, "No such file or directory");
    EXPECT_EQ(Common::Log::FilePath(), "");
    std::filesystem::remove_all(path.parent_path());
}

TEST_F(LogDeathTest, PastItsLimitTheLogFileKeepsOnlyWarnings) {
    const auto path = FreshTempPath("chatty.log");
    EXPECT_EXIT(
        {
            if (!Common::Log::OpenFile(path.string())) {
                std::_Exit(2);
            }
            // What takes the file's word for where a line goes (the run's report) is told too.
            if (!Common::Log::FileTakes(spdlog::level::info)) {
                std::_Exit(3);
            }
            const std::string chunk(1 << 20, 'x');
            for (int i = 0; i < 32; ++i) {
                // 32 lines of 1 MiB each, plus the start of each line, go just past 32 MiB, so the
                // limit is reached with the last of them. At the default threshold they do not
                // appear on the terminal.
                LOG_INFO(Render, "{}", chunk);
            }
            if (Common::Log::FileTakes(spdlog::level::info) || !Common::Log::FileTakes(spdlog::level::warn)) {
                std::_Exit(4);
            }
            LOG_INFO(Render, "late-info");
            LOG_WARNING(Render, "late-warning");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), Not(HasSubstr("late-info")));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    const std::string note =
        "GPU log: 32 MiB written; lines below warning level are left out from here on\n";
    ASSERT_THAT(log, HasSubstr(note));
    // The note may come only after 32 << 20 = 33554432 bytes.
    EXPECT_GT(log.find(note), 32u << 20);
    // The 4096 bytes leave room for the line starts, the note and the late warning, but not for
    // another chunk.
    EXPECT_LT(log.size(), (32u << 20) + 4096);
    EXPECT_THAT(log, AllOf(Not(HasSubstr("late-info")), HasSubstr(": late-warning\n")));
    std::filesystem::remove_all(path.parent_path());
}

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The threads that log leave the file to the writer thread: lines from many threads all arrive,
// each thread's in its sequence, and a line below warning level arrives by itself within a
// moment.
TEST_F(LogDeathTest, TheLogFileGetsEveryLineInItsSequenceFromTheWriterThread) {
    const auto path = FreshTempPath("threads.log");
    constexpr int Threads = 4;
    constexpr int Lines = 5000;
    EXPECT_EXIT(
        {
            if (!Common::Log::OpenFile(path.string())) {
                std::_Exit(2);
            }
            std::vector<std::thread> threads;
            for (int t = 0; t < Threads; ++t) {
                // The number is captured by value, since the loop changes t while the thread runs.
                threads.emplace_back([t] {
                    for (int i = 0; i < Lines; ++i) {
                        LOG_INFO(Render, "thread {} line {}", t, i);
                    }
                });
            }
            for (auto& thread : threads) {
                thread.join();
            }
            LOG_INFO(Render, "last-info");
            // Written by the writer thread without a flush.
            for (int wait = 0; wait < 5000; ++wait) {
                if (ReadText(path).find(": last-info\n") != std::string::npos) {
                    std::_Exit(0);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds{1});
            }
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), ::testing::_);
    const std::string log = ReadText(path);
    for (int t = 0; t < Threads; ++t) {
        std::size_t at = 0;
        for (int i = 0; i < Lines; ++i) {
            const std::string line = fmt::format(": thread {} line {}\n", t, i);
            const std::size_t found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << line;
            at = found + line.size();
        }
    }
    // 4 * 5000 lines and the last one make 20001, so no line may be doubled or added either.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), Threads * Lines + 1);
    std::filesystem::remove_all(path.parent_path());
}

// The last lines before the process ends are in the file on every way the process ends by
// itself: an assertion (also one without a line of its own), the runtime's exit, a normal exit,
// and a warning just before a sudden end.
TEST_F(LogDeathTest, TheLastLinesReachTheFileOnEveryEnd) {
    const auto path = FreshTempPath("last.log");
    // One way to end the process, with the exit code it must give. The lambdas capture nothing, so
    // they convert to plain function pointers.
    const struct {
        const char* name;
        void (*end)();
        int code;
    } ends[] = {
        {"assertion", [] { ASSERT(false); }, 23},
        {"stop without a line", [] { assert_fail_impl(); }, 23},
        {"runtime exit", [] { compat_exit(7); }, 7},
        {"normal exit", [] { std::exit(5); }, 5},
        {"warning, then a sudden end",
         [] {
             // std::_Exit runs no exit handlers, so the warning itself has to bring the info lines
             // queued before it into the file.
             LOG_WARNING(Render, "last-warning");
             std::_Exit(6);
         },
         6},
    };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        EXPECT_EXIT(
            {
                if (!Common::Log::OpenFile(path.string())) {
                    std::_Exit(2);
                }
                for (int i = 0; i < 1000; ++i) {
                    // A thousand lines give the writer thread a backlog, so the end is likely to
                    // come while some are still waiting.
                    LOG_INFO(Render, "info {}", i);
                }
                LOG_INFO(Render, "last-info");
                end.end();
            },
            ::testing::ExitedWithCode(end.code), ::testing::_);
        const std::string log = ReadText(path);
        EXPECT_THAT(log, HasSubstr(": info 999\n"));
        EXPECT_THAT(log, HasSubstr(": last-info\n"));
        // The waiting lines must also keep their order when they are written out at the end.
        EXPECT_LT(log.find(": info 999\n"), log.find(": last-info\n"));
    }
    std::filesystem::remove_all(path.parent_path());
}

// An empty value counts like an unset one: the assertion still stops with code 23, but neither the
// stack nor a dump is reported.
TEST_F(LogDeathTest, EmptyDumpVariableMeansNoEvidence) {
    EXPECT_EXIT(
        {
            setenv("VARDENNE_FATAL_DUMP", "", 1);
            ASSERT(false);
        },
        ::testing::ExitedWithCode(23), Not(HasSubstr("Fatal")));
}

} // namespace
} // namespace log_test
