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
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/string_util.h"
#include "common/thread.h"
#include "user_files.h"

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
    UserFiles::File* stream = nullptr;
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
    // The open log file, and the first write to it that failed: from then on the file takes no
    // more lines (it would have a gap). Guarded by `output`.
    UserFiles::File file_handle;
    std::error_code failure;
    // Lines that were queued for the file since it was opened, and of those the ones that reached
    // it. Guarded by `writer`, and `written_lines` also by `output`.
    std::uint64_t queued_lines = 0;
    std::uint64_t written_lines = 0;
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
    UserFiles::File* stream = nullptr;
    std::uint64_t lines = 0;
    {
        std::unique_lock lock{state.writer, std::defer_lock};
        if (!lock.try_lock_for(limit)) {
            return false;
        }
        batch.swap(state.file.pending);
        stream = state.file.stream;
        lines = state.queued_lines;
    }
    if (stream != nullptr && !batch.empty() && !state.failure) {
        state.failure = stream->Write(batch.data(), batch.size());
        if (state.failure) {
            // Said once on the terminal: the lines from here on are not in the file, and neither
            // is a report that follows them.
            const std::string text = fmt::format("GPU log: cannot write {}: {}; the file takes no more lines\n",
                                                 state.file.path, UserFiles::Reason(state.failure));
            [[maybe_unused]] const auto shown = std::fwrite(text.data(), 1, text.size(), stderr);
        }
    }
    if (!state.failure) {
        state.written_lines = lines;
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
    // The log's folder is made with the user tree; a stray in the file's place (a named pipe that
    // would hold the start, a link that leads out of the folder) is moved aside with a line.
    UserFiles::Folder folder;
    UserFiles::File file;
    std::string name, moved;
    std::error_code failed = UserFiles::Folder::OpenParentOf(path, &folder, &name);
    if (!failed) {
        failed = UserFiles::OpenLog(folder, name, true, &file, &moved);
    }
    if (failed) {
        const std::string text = fmt::format("GPU log: cannot open {}: {}; the terminal is the only log\n", path,
                                             UserFiles::Reason(failed));
        [[maybe_unused]] const auto shown = std::fwrite(text.data(), 1, text.size(), stderr);
        if (error != nullptr) {
            *error = UserFiles::Reason(failed);
        }
        return false;
    }
    Shared& state = State();
    // The lines of an earlier file go to it before it is closed.
    WritePending(NoLimit);
    {
        std::scoped_lock lock{state.output, state.writer};
        LogFile& log_file = state.file;
        if (log_file.stream != nullptr && !state.failure) {
            // Lines logged since the last batch still go to the earlier file.
            (void)log_file.stream->Write(log_file.pending.data(), log_file.pending.size());
        }
        log_file.pending.clear();
        log_file.pending.reserve(StartBatchBytes);
        state.batch.reserve(StartBatchBytes);
        state.file_handle = std::move(file);
        state.failure = {};
        state.queued_lines = 0;
        state.written_lines = 0;
        log_file.stream = &state.file_handle;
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
    }
    if (!moved.empty()) {
        LOG_WARNING(Common_Filesystem, "{}", moved);
    }
    return true;
}

bool Written(std::string* reason) {
    Shared& state = State();
    const bool flushed = Flush();
    std::unique_lock output{state.output, std::defer_lock};
    if (!output.try_lock_for(std::chrono::milliseconds{500})) {
        *reason = "the log writer did not finish in time";
        return false;
    }
    if (state.failure) {
        *reason = UserFiles::Reason(state.failure);
        return false;
    }
    std::unique_lock lock{state.writer, std::defer_lock};
    if (!flushed || !lock.try_lock_for(std::chrono::milliseconds{500}) ||
        state.written_lines != state.queued_lines) {
        *reason = "the log writer did not finish in time";
        return false;
    }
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
            ++state.queued_lines;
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

// Whether every line logged so far is in the GPU log file (the runtime's report among them): 1,
// or 0 with the reason in `reason`.
extern "C" int ps4gpu_log_written(char* reason, uint64_t size) {
    std::string why;
    if (Common::Log::Written(&why)) {
        return 1;
    }
    Common::CopyToBuffer(why, reason, size);
    return 0;
}
