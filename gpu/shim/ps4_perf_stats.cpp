/*
 * Gathers frame-rate and process figures and turns them into the overlay's text. Guest flips feed
 * one counter and the trace, host presents the trace alone, while a background thread runs a
 * supplied callback and StoreSample replaces the latest sample under the counter's mutex. Latest
 * copies that sample and works out the game's figures at the moment of reading, so a halted game
 * shows as stale without a further flip. Format works on such a copy and takes no lock.
 */
#include "shim/ps4_perf_stats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "common/thread.h"
#include "user_files.h"

namespace Ps4PerfStats {

namespace {

constexpr u64 kWindowNs = 500'000'000;
constexpr u64 kStaleNs = 1'000'000'000;
constexpr u64 kFlushNs = 999'999'999;
constexpr std::size_t kPartLimit = 160; // 159 characters and the terminator
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

std::mutex g_mutex; // latest and guest_output
Sample g_latest{};
PresentationCounter g_guest_output{};

// The frame trace: opened on first use when VARDENNE_FRAME_TRACE names a file that is not there.
class FrameTrace {
public:
    ~FrameTrace() {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
    void Line(const char* event, u64 timestamp, u64 serial, u64 address, int flag) {
        std::lock_guard lock{mutex};
        if (!opened) {
            Open();
        }
        if (file == nullptr) {
            return;
        }
        std::fprintf(file, "%s,%llu,%llu,%llu,%d\n", event, static_cast<unsigned long long>(timestamp),
                     static_cast<unsigned long long>(serial), static_cast<unsigned long long>(address),
                     flag);
        // Flushing about once a second limits the rows lost in a crash without a flush per row. A
        // timestamp older than last_flush wraps the unsigned difference to a huge value and just
        // flushes early.
        if (timestamp - last_flush > kFlushNs) {
            std::fflush(file);
            last_flush = timestamp;
        }
    }

private:
    void Open() {
        // Set before anything can fail, so an unset variable or a refused file is not tried again
        // and the error is printed once.
        opened = true;
        const char* path = std::getenv("VARDENNE_FRAME_TRACE");
        if (path == nullptr || path[0] == '\0') {
            return;
        }
        // Create-only: an existing trace is evidence and is never overwritten, and nothing at the
        // name (a link, a named pipe) is opened.
        UserFiles::File created;
        if (!UserFiles::OpenNamed(path, UserFiles::Access::CreateExclusive, &created)) {
            file = UserFiles::Stream(std::move(created), "w");
        }
        if (file == nullptr) {
            std::fprintf(stderr, "Frame trace: cannot create new evidence file %s\n", path);
            return;
        }
        std::fputs("event,timestamp_ns,render_serial,buffer_address,loading\n", file);
        std::fflush(file);
    }

    std::mutex mutex;
    bool opened = false;
    std::FILE* file = nullptr;
    u64 last_flush = 0;
};

FrameTrace g_trace;

u64 HundredNs(const timeval& t) {
    return static_cast<u64>(t.tv_sec) * 10'000'000 + static_cast<u64>(t.tv_usec) * 10;
}

void Append(std::string& text, bool row, const char* part) {
    if (!text.empty()) {
        text += row ? "   " : "\n";
    }
    text += part;
}

} // namespace

// Counts intervals, not presents, so the first call only sets the starting point. At 60 per second
// an interval is about 16,666,667 ns; 30 of them make 500,000,010 ns, which closes the window with
// 60.0 FPS and 16.7 ms. Until a window closes, metrics keeps the previous window's values. Locking
// is left to the caller.
void PresentationCounter::Present(u64 now_ns, bool loading) {
    // A clock that stood still or ran back must not reach the subtraction below, which would wrap.
    // Concurrent flips can cause this, because their time is read before the lock is taken.
    if (!seen || loading != metrics.loading || now_ns <= last_ns) {
        seen = true;
        last_ns = now_ns;
        elapsed_ns = 0;
        intervals = 0;
        metrics = PresentationMetrics{-1.0f, -1.0f, loading, false};
        return;
    }
    elapsed_ns += now_ns - last_ns;
    ++intervals;
    last_ns = now_ns;
    if (elapsed_ns >= kWindowNs) {
        metrics.fps = static_cast<float>(static_cast<double>(intervals) * 1e9 /
                                         static_cast<double>(elapsed_ns));
        metrics.interval_ms = static_cast<float>(static_cast<double>(elapsed_ns) /
                                                 (1e6 * static_cast<double>(intervals)));
        elapsed_ns = 0;
        intervals = 0;
    }
}

namespace Detail {

u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// The counter's lock is released before the trace line is written, so file output does not hold up
// readers of the latest sample. Loading is passed as false, so only the first flip or a clock that
// did not advance restarts the count.
void OnGuestFlipAt(u64 now_ns, u64 render_serial, u64 buffer_address, bool blank) {
    {
        std::lock_guard lock{g_mutex};
        g_guest_output.Present(now_ns, false);
    }
    g_trace.Line("guest_flip", now_ns, render_serial, buffer_address, blank ? 1 : 0);
}

Sample LatestAt(u64 now_ns) {
    std::lock_guard lock{g_mutex};
    Sample sample = g_latest;
    // A flip may be counted while the caller waits for the lock, leaving now_ns below last_ns;
    // without the second test the difference would wrap and a running game would look stale. After
    // a last flip at 5.0 s, a read at 5.9 s keeps the measured rate and one at 6.0 s gives 0 FPS
    // and stale.
    if (g_guest_output.seen && now_ns >= g_guest_output.last_ns &&
        now_ns - g_guest_output.last_ns >= kStaleNs) {
        sample.game_fps = 0.0f;
        sample.game_frame_ms = -1.0f;
        sample.game_stale = true;
    } else {
        sample.game_fps = g_guest_output.metrics.fps;
        sample.game_frame_ms = g_guest_output.metrics.interval_ms;
        sample.game_stale = g_guest_output.metrics.stale;
    }
    return sample;
}

SamplerThread::~SamplerThread() {
    Stop();
}

void SamplerThread::Start(const void* new_source, std::function<void()> sample,
                          std::chrono::milliseconds period) {
    std::lock_guard control_lock{control};
    // For the same source the new callback and period are dropped and the old ones go on.
    if (thread.joinable() && source.load() == new_source) {
        return;
    }
    // The old thread must be joined before the assignment below, since assigning to a joinable
    // std::thread terminates the program.
    StopRunning();
    {
        std::lock_guard lock{mutex};
        stopping = false;
    }
    source.store(new_source);
    thread = std::thread{[this, sample = std::move(sample), period] {
        Common::ClearInheritedThreadPointer();
        std::unique_lock lock{mutex};
        while (!stopping) {
            // The callback runs unlocked so that StopRunning can set the flag during a slow
            // sample. The wait tests the flag under the lock before sleeping, so a notification
            // sent meanwhile is not lost. The callback must not call Start or Stop on this object:
            // the join would wait for its own thread.
            lock.unlock();
            sample();
            lock.lock();
            wake.wait_for(lock, period, [this] { return stopping; });
        }
    }};
}

void SamplerThread::Stop(const void* which) {
    std::lock_guard control_lock{control};
    if (which == nullptr || which == source.load()) {
        StopRunning();
    }
}

const void* SamplerThread::Source() const {
    return source.load();
}

// The mutex is let go before the join, because the thread needs it to see the flag. The source is
// cleared only after the join, so it stays set while a last callback may still be using it.
void SamplerThread::StopRunning() {
    if (!thread.joinable()) {
        return;
    }
    {
        std::lock_guard lock{mutex};
        stopping = true;
    }
    wake.notify_all();
    thread.join();
    source.store(nullptr);
}

void StoreSample(const Sample& sample) {
    std::lock_guard lock{g_mutex};
    g_latest = sample;
}

float ProcessSampler::CpuPercent() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return -1.0f;
    }
    // Both times cover all threads of the process: one second of CPU within half a second of wall
    // time on 8 hardware threads gives 10,000,000 * 100 / (5,000,000 * 8) = 25 percent.
    const u64 process = HundredNs(usage.ru_utime) + HundredNs(usage.ru_stime);
    const u64 wall = NowNs() / 100;
    // The values are unsigned, so differences are formed only when both have grown; otherwise the
    // result is -1.
    const bool advanced = have_previous && process > previous_process && wall > previous_wall;
    float percent = -1.0f;
    if (advanced) {
        // hardware_concurrency may return 0 when the number is unknown, which would make the
        // divisor zero.
        const double cores = std::max(1u, std::thread::hardware_concurrency());
        percent = static_cast<float>(std::min(
            100.0, static_cast<double>(process - previous_process) * 100.0 /
                       (static_cast<double>(wall - previous_wall) * cores)));
    }
    have_previous = true;
    previous_process = process;
    previous_wall = wall;
    return percent;
}

double ProcessSampler::RamUsedGb() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return -1.0;
    }
    unsigned long long size = 0;
    unsigned long long resident = 0;
    const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
    std::fclose(statm);
    if (read != 2) {
        return -1.0;
    }
    // statm counts in pages: 262,144 resident pages of 4,096 bytes are 1.0 GiB.
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / kGiB;
}

double ProcessSampler::RamTotalGb() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        return -1.0;
    }
    return static_cast<double>(info.totalram) * static_cast<double>(info.mem_unit) / kGiB;
}

} // namespace Detail

void OnGuestFlip(u64 render_serial, u64 buffer_address, bool blank) {
    Detail::OnGuestFlipAt(Detail::NowNs(), render_serial, buffer_address, blank);
}

void OnHostPresented(u64 timestamp_ns, bool loading) {
    g_trace.Line("host_present", timestamp_ns, 0, 0, loading ? 1 : 0);
}

Sample Latest() {
    return Detail::LatestAt(Detail::NowNs());
}

std::string Format(const Sample& sample, u32 items, bool row) {
    std::string text;
    char part[kPartLimit];
    if (items & Fps) {
        if (sample.game_fps < 0) {
            std::snprintf(part, sizeof(part), "Game output FPS n/a");
        } else {
            std::snprintf(part, sizeof(part), "Game output %.1f FPS%s", sample.game_fps,
                          sample.game_stale ? " (stale)" : "");
        }
        Append(text, row, part);
        if (sample.fps < 0) {
            std::snprintf(part, sizeof(part), "Presentation FPS n/a");
        } else {
            std::snprintf(part, sizeof(part), "Presentation %.1f FPS", sample.fps);
        }
        Append(text, row, part);
    }
    if (items & FrameTime) {
        // Stale is tested first because LatestAt then also sets the interval to -1, which would
        // otherwise print as n/a.
        if (sample.game_stale) {
            std::snprintf(part, sizeof(part), "Guest flip interval stale");
        } else if (sample.game_frame_ms < 0) {
            std::snprintf(part, sizeof(part), "Guest flip interval n/a");
        } else {
            std::snprintf(part, sizeof(part), "Guest flip interval %.1f ms", sample.game_frame_ms);
        }
        Append(text, row, part);
        if (sample.frame_ms < 0) {
            std::snprintf(part, sizeof(part), "Present interval n/a");
        } else {
            std::snprintf(part, sizeof(part), "Present interval %.1f ms", sample.frame_ms);
        }
        Append(text, row, part);
    }
    if (items & Upscaler) {
        std::snprintf(part, sizeof(part), "%s",
                      sample.upscaler.empty() ? "Native" : sample.upscaler.c_str());
        Append(text, row, part);
    }
    if (items & Gpu) {
        // A device name can be longer than the buffer; snprintf then cuts the part at 159
        // characters.
        const char* name = sample.gpu_name.empty() ? "GPU" : sample.gpu_name.c_str();
        if (sample.gpu_percent < 0) {
            std::snprintf(part, sizeof(part), "%s n/a", name);
        } else {
            std::snprintf(part, sizeof(part), "%s %.0f%%", name, sample.gpu_percent);
        }
        Append(text, row, part);
    }
    if (items & Cpu) {
        if (sample.cpu_percent < 0) {
            std::snprintf(part, sizeof(part), "Process CPU n/a");
        } else {
            std::snprintf(part, sizeof(part), "Process CPU %.0f%%", sample.cpu_percent);
        }
        Append(text, row, part);
    }
    if (items & Ram) {
        if (sample.ram_used_gb < 0) {
            std::snprintf(part, sizeof(part), "Process RAM n/a");
        } else {
            std::snprintf(part, sizeof(part), "Process RAM %.1f GiB", sample.ram_used_gb);
        }
        Append(text, row, part);
    }
    if (items & Vram) {
        if (sample.vram_used_gb < 0) {
            // An unknown total still shows the use: 2 of 8 prints "VRAM 2.0 / 8.0 GB", and 2
            // without a total prints "VRAM 2.0 GB".
            std::snprintf(part, sizeof(part), "%s n/a", "VRAM");
        } else if (sample.vram_total_gb < 0) {
            std::snprintf(part, sizeof(part), "%s %.1f GB", "VRAM", sample.vram_used_gb);
        } else {
            std::snprintf(part, sizeof(part), "%s %.1f / %.1f GB", "VRAM", sample.vram_used_gb,
                          sample.vram_total_gb);
        }
        Append(text, row, part);
    }
    return text;
}

} // namespace Ps4PerfStats
