// The save and dialog call trace: with VARDENNE_DIAG_SAVE beginning with "1", every traced call
// prints an enter line and a return line on standard output. Each traced function has a budget
// of 128 lines for the whole process, and polling functions print at most one pair a second,
// plus a return line whenever their outcome changes. The trace never changes a result.
#pragma once

#include <cstdint>
#include <mutex>

// One per traced function.
struct RuntimeSaveTraceApi {
    std::mutex mutex;
    uint64_t calls = 0;
    uint64_t lines = 0;
    uint64_t last_poll_ns = 0;
    bool has_result = false;
    int32_t last_result = 0;
    int32_t last_status = 0;
};

// One call between its enter and its return.
struct RuntimeSaveTraceCall {
    RuntimeSaveTraceApi* api = nullptr;  // null when tracing is off
    const char* name = nullptr;
    uint64_t id = 0;
    uint64_t start_ns = 0;
    uint64_t thread = 0;
    bool paired = false;
    bool poll = false;
};

RuntimeSaveTraceCall runtime_save_trace_begin(RuntimeSaveTraceApi& api, const char* label, bool poll,
                                              const char* format, ...) __attribute__((format(printf, 4, 5)));
// Returns `result` unchanged.
int32_t runtime_save_trace_end(const RuntimeSaveTraceCall& call, int32_t result, int32_t status);

namespace save_trace {
// The monotonic clock the trace stamps with; tests put their own in.
using Clock = uint64_t (*)();
void set_clock_for_tests(Clock clock);
}  // namespace save_trace
