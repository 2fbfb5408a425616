#include "runtime/report.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "runtime/call_points.h"
#include "runtime/exit.h"
#include "runtime/host.h"
#include "runtime/runtime_state.h"

namespace {

std::atomic<void (*)(void)> report_hook{nullptr};

// Each section belongs to its part of the runtime and prints its own lines; a part not in this
// build has nothing to say.
void print_sections() {
    void (*const sections[])(void) = {
        runtime_libc_report,  runtime_thread_report,  runtime_mutex_report,   runtime_rwlock_report,
        runtime_sema_report,  runtime_event_flag_report, runtime_content_report, runtime_memory_report,
        runtime_ajm_report,   runtime_audio_report,   runtime_pad_report,     runtime_savedata_report,
        runtime_file_report,  runtime_libc_memory_report,
    };
    for (auto section : sections)
        if (section) section();
    if (runtime::tcb_loads_redirected >= 0)
        std::printf("Guest TCB loads redirected to the TEB TLS slot: %lld\n",
                    static_cast<long long>(runtime::tcb_loads_redirected));
    if (auto hook = report_hook.load()) hook();
}

// The report on the terminal. A run that ends while it is being prepared, before the game's code
// started, has nothing to count: one line says so instead.
template <typename Print>
void print_or_say_nothing_ran(Print print) {
    if (runtime::preparing_run.load()) {
        std::printf("Runtime: nothing ran: the run ended before the game's code started\n");
    } else {
        print();
    }
}

}  // namespace

extern "C" void runtime_set_report_hook(void (*hook)(void)) { report_hook.store(hook); }

extern "C" void runtime_report(void) {
    // The report comes at the end of a run: one end at a time.
    runtime_end_claim();
    // With the GPU half's log file open, the report is kept there and the terminal gets one line
    // saying where; without one (--cpu-only, no log file) the report is printed.
    if (!ps4gpu_log_report || !runtime::host::catch_output()) {
        print_or_say_nothing_ran(print_sections);
        std::fflush(stdout);
        return;
    }
    print_sections();
    const std::string text = runtime::host::release_output();
    // The terminal says the report is in the log only once the log has taken it: when a write of
    // the log failed (a full disk) or its writer did not finish, the report is printed here after
    // a line that names the file and the reason.
    char path[1024];
    char reason[256] = "";
    const bool logged = ps4gpu_log_report(text.c_str(), path, sizeof(path));
    if (logged && ps4gpu_log_written && ps4gpu_log_written(reason, sizeof(reason))) {
        std::printf("Runtime: the run's report (threads, locks, memory, audio, pad, save data, files) is in %s\n",
                    path);
    } else {
        if (logged)
            std::printf("Runtime: the run's report could not be written to %s (%s); it follows here\n", path,
                        reason[0] != '\0' ? reason : "the log cannot say whether it took it");
        print_or_say_nothing_ran([&text] { std::fwrite(text.data(), 1, text.size(), stdout); });
    }
    std::fflush(stdout);
}
