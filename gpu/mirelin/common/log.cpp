#include "common/log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/thread.h"

namespace Common::Log {

namespace {

struct LevelText {
    std::string_view key;  // VARDENNE_GPU_LOG value
    std::string_view name; // printed name
};

constexpr std::array<LevelText, 6> kLevels{{
    {"trace", "Trace"},
    {"debug", "Debug"},
    {"info", "Info"},
    {"warning", "Warning"},
    {"error", "Error"},
    {"critical", "Critical"},
}};

// The log file, and the writer thread that writes its lines off the threads that log them.
struct LogFile {
    std::FILE* stream = nullptr;
    std::string path;
    std::size_t written = 0;
    // Lines not in the file yet, in their sequence.
    std::string pending;
    // The writer thread sleeps until a line comes.
    bool writer_idle = false;
    bool writer_started = false;
};

struct Shared {
    // Serialises Write: lines whole and in one sequence. Guards `file`.
    std::timed_mutex writer;
    // Held while a batch of lines goes to the file, and taken before `writer`: batches reach the
    // file in the sequence in which they were taken. Guards `batch`.
    std::timed_mutex output;
    std::condition_variable_any wake;
    LogFile file;
    // The lines being written; emptied, it becomes the pending buffer again, so that neither
    // grows anew for every batch.
    std::string batch;
};

// Never destroyed: the writer thread may still wait on it while the process ends.
Shared& State() {
    static Shared* const state = new Shared;
    return *state;
}

// The lowest level the log file takes; off while none is open.
std::atomic<int> g_file_threshold{spdlog::level::off};

// The size after which the log file keeps only warnings and worse.
constexpr std::size_t FileDetailLimit = std::size_t{32} << 20;

// Lines that come within this time of one another go to the file in one write, unless this many
// bytes are waiting already.
constexpr auto GatherTime = std::chrono::milliseconds{2};
constexpr std::size_t GatherBytes = std::size_t{64} << 10;
// The pending lines' buffer starts with room for this much; one of more than KeptBatchBytes is
// not kept for the next batch.
constexpr std::size_t StartBatchBytes = std::size_t{1} << 20;
constexpr std::size_t KeptBatchBytes = std::size_t{16} << 20;

// Writes the pending lines to the file; false when the file or the lines could not be had within
// `limit` (another thread holds them: one that stopped in the middle of a write, at the end of
// the process).
bool WritePending(std::chrono::milliseconds limit) {
    Shared& state = State();
    std::unique_lock output{state.output, std::defer_lock};
    if (!output.try_lock_for(limit)) {
        return false;
    }
    std::string& batch = state.batch;
    std::FILE* stream = nullptr;
    {
        std::unique_lock lock{state.writer, std::defer_lock};
        if (!lock.try_lock_for(limit)) {
            return false;
        }
        batch.swap(state.file.pending);
        stream = state.file.stream;
    }
    if (stream != nullptr && !batch.empty()) {
        // Failures are ignored, as on the terminal.
        [[maybe_unused]] const auto written = std::fwrite(batch.data(), 1, batch.size(), stream);
        std::fflush(stream);
    }
    batch.clear();
    if (batch.capacity() > KeptBatchBytes) {
        // After a burst, back to the usual size.
        batch = std::string{};
        batch.reserve(StartBatchBytes);
    }
    return true;
}

constexpr auto NoLimit = std::chrono::milliseconds{std::chrono::hours{24 * 365}};

[[noreturn]] void WriterLoop() {
    Shared& state = State();
    for (;;) {
        {
            std::unique_lock lock{state.writer};
            state.file.writer_idle = true;
            state.wake.wait(lock, [&state] { return !state.file.pending.empty(); });
            state.file.writer_idle = false;
            state.wake.wait_for(lock, GatherTime,
                                [&state] { return state.file.pending.size() >= GatherBytes; });
        }
        WritePending(NoLimit);
    }
}

// At the end of a process that exits normally (tests, tools); the runtime ends through
// ps4gpu_flush_log.
void FlushAtExit() {
    Flush();
}

} // namespace

namespace Detail {

int ParseThreshold(const char* value) noexcept {
    if (value != nullptr) {
        for (std::size_t i = 0; i < kLevels.size(); ++i) {
            if (kLevels[i].key == value) {
                return static_cast<int>(i);
            }
        }
    }
    return spdlog::level::warn;
}

int Threshold() noexcept {
    // Function-local static: initialised exactly once, also with concurrent first callers.
    static const int threshold = ParseThreshold(std::getenv("VARDENNE_GPU_LOG"));
    return threshold;
}

int LowestThreshold() noexcept {
    return std::min(Threshold(), g_file_threshold.load(std::memory_order_relaxed));
}

std::string_view LevelName(int level) noexcept {
    if (level < 0 || level >= static_cast<int>(kLevels.size())) {
        return {};
    }
    return kLevels[static_cast<std::size_t>(level)].name;
}

// The line, appended to `out`.
void AppendLine(fmt::memory_buffer& out, std::string_view log_class, int level, const char* file,
                int line, const char* function, std::string_view message) {
    std::string_view file_name = file != nullptr ? file : "";
    if (const auto slash = file_name.rfind('/'); slash != std::string_view::npos) {
        file_name.remove_prefix(slash + 1);
    }
    fmt::format_to(std::back_inserter(out), "GPU [{}] <{}> {}:{} {}: {}\n", log_class,
                   LevelName(level), file_name, line, function != nullptr ? function : "",
                   message);
}

std::string FormatLine(std::string_view log_class, int level, const char* file, int line,
                       const char* function, std::string_view message) {
    fmt::memory_buffer text;
    AppendLine(text, log_class, level, file, line, function, message);
    return fmt::to_string(text);
}

} // namespace Detail

bool OpenFile(const std::string& path, std::string* error) {
    std::FILE* stream = std::fopen(path.c_str(), "w");
    if (stream == nullptr) {
        if (error != nullptr) {
            *error = std::strerror(errno);
        }
        return false;
    }
    Shared& state = State();
    // The lines of an earlier file go to it before it is closed.
    WritePending(NoLimit);
    std::scoped_lock lock{state.output, state.writer};
    LogFile& log_file = state.file;
    if (log_file.stream != nullptr) {
        [[maybe_unused]] const auto written =
            std::fwrite(log_file.pending.data(), 1, log_file.pending.size(), log_file.stream);
        std::fclose(log_file.stream);
    }
    log_file.pending.clear();
    log_file.pending.reserve(StartBatchBytes);
    state.batch.reserve(StartBatchBytes);
    log_file.stream = stream;
    log_file.path = path;
    log_file.written = 0;
    if (!log_file.writer_started) {
        log_file.writer_started = true;
        std::thread{[] {
            Common::SetCurrentThreadName("GPU:LogWriter");
            WriterLoop();
        }}.detach();
        std::atexit(FlushAtExit);
    }
    g_file_threshold.store(std::min(Detail::Threshold(), static_cast<int>(spdlog::level::info)),
                           std::memory_order_relaxed);
    return true;
}

std::string FilePath() {
    std::scoped_lock lock{State().writer};
    return State().file.path;
}

bool FileTakes(int level) {
    std::scoped_lock lock{State().writer};
    return State().file.stream != nullptr && level >= g_file_threshold.load(std::memory_order_relaxed);
}

bool Flush() {
    return WritePending(std::chrono::milliseconds{500});
}

void Write(std::string_view log_class, int level, const char* file, int line, const char* function,
           std::string&& message) {
    if (level < spdlog::level::trace || level >= spdlog::level::off) {
        return; // "off" and out-of-range levels are never printed
    }
    const bool terminal = ShowsOnTerminal(level);
    // The line is made before the lock is taken: the threads that log wait on one another only
    // for the copy of their lines, which keeps them whole and in one sequence.
    fmt::memory_buffer text;
    try {
        Detail::AppendLine(text, log_class, level, file, line, function, message);
    } catch (...) {
        return; // out of memory while formatting: the line is lost, the caller goes on
    }
    Shared& state = State();
    bool write_now = false;
    {
        std::unique_lock lock{state.writer};
        LogFile& log_file = state.file;
        const bool to_file = log_file.stream != nullptr &&
                             level >= g_file_threshold.load(std::memory_order_relaxed);
        // stderr is unbuffered: one fwrite is one write of the whole line. Failures are ignored.
        if (terminal) {
            [[maybe_unused]] const auto written = std::fwrite(text.data(), 1, text.size(), stderr);
        }
        if (!to_file) {
            return;
        }
        const std::size_t waiting = log_file.pending.size();
        try {
            log_file.pending.append(text.data(), text.size());
            log_file.written += text.size();
            // A chatty run must not fill the disk: past the limit the file keeps only warnings
            // and worse, which the terminal shows too.
            if (log_file.written >= FileDetailLimit &&
                g_file_threshold.load(std::memory_order_relaxed) < spdlog::level::warn) {
                g_file_threshold.store(spdlog::level::warn, std::memory_order_relaxed);
                log_file.pending += fmt::format("GPU log: {} MiB written; lines below warning "
                                                "level are left out from here on\n",
                                                FileDetailLimit >> 20);
            }
        } catch (...) {
            log_file.pending.resize(std::min(log_file.pending.size(), waiting));
            return;
        }
        // A warning or worse may be the last line before the process stops: it goes to the file
        // now, with every line before it. The rest is written by the writer thread, a batch at a
        // time.
        if (level >= spdlog::level::warn) {
            write_now = true;
        } else if (log_file.writer_idle) {
            log_file.writer_idle = false;
            state.wake.notify_one();
        } else if (waiting < GatherBytes && log_file.pending.size() >= GatherBytes) {
            state.wake.notify_one();
        }
    }
    if (write_now) {
        WritePending(NoLimit);
    }
}

} // namespace Common::Log

// The runtime's end (compat_exit) writes out the GPU log's last lines through this.
extern "C" void ps4gpu_flush_log(void) {
    Common::Log::Flush();
}
