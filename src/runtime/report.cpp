#include "runtime/report.h"

#include <atomic>

#include "runtime/call_points.h"

namespace {
std::atomic<void (*)(void)> report_hook{nullptr};
}

extern "C" void runtime_set_report_hook(void (*hook)(void)) { report_hook.store(hook); }

extern "C" void runtime_report(void) {
    // Each section belongs to its part of the runtime; a part not in this build has nothing to say.
    void (*const sections[])(void) = {
        runtime_libc_report,  runtime_thread_report,  runtime_mutex_report,   runtime_rwlock_report,
        runtime_sema_report,  runtime_event_flag_report, runtime_content_report, runtime_memory_report,
        runtime_ajm_report,   runtime_audio_report,   runtime_pad_report,     runtime_savedata_report,
        runtime_file_report,  runtime_libc_memory_report,
    };
    for (auto section : sections)
        if (section) section();
    if (auto hook = report_hook.load()) hook();
}
