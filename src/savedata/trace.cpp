/*
 * Prints numbered enter and return lines around traced calls. The begin function reads the switch,
 * numbers the call and reserves its lines under the record's mutex, then returns by value a ticket
 * that the end function needs to finish the pair. Counters and the last outcome live in the
 * caller's record, which must outlive the ticket.
 */
#include "savedata/trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr uint64_t kLineBudget = 128;
// Compared with a strict `>`, so a gap of 999999999 ns is too short and 1000000000 ns is enough.
constexpr uint64_t kPollInterval = 999999999;

uint64_t monotonic_ns() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

save_trace::Clock clock_source = monotonic_ns;

bool tracing() {
    const char* value = std::getenv("VARDENNE_DIAG_SAVE");
    return value != nullptr && value[0] == '1';
}

}  // namespace

// The pointer is read without a lock, so swap clocks only while no traced call is running; null
// restores the system clock.
void save_trace::set_clock_for_tests(Clock clock) { clock_source = clock ? clock : monotonic_ns; }

RuntimeSaveTraceCall runtime_save_trace_begin(RuntimeSaveTraceApi& api, const char* label, bool poll,
                                              const char* format, ...) {
    RuntimeSaveTraceCall call;
    if (!tracing()) return call;
    call.api = &api;
    call.name = label;
    call.poll = poll;
    call.start_ns = clock_source();
    call.thread = static_cast<uint64_t>(syscall(SYS_gettid));

    std::unique_lock<std::mutex> held(api.mutex);
    call.id = ++api.calls;
    // The `>=` test comes first because the subtraction is unsigned: a clock that stepped back
    // would otherwise wrap to a huge gap and count as due.
    const bool due = !poll || call.id == 1 ||
                     (call.start_ns >= api.last_poll_ns && call.start_ns - api.last_poll_ns > kPollInterval);
    // Both lines are reserved here, so a printed enter line can't lose its return line to the
    // budget: at 126 used lines a pair fits, at 127 only a single change line does.
    if (!due || api.lines + 2 > kLineBudget) return call;
    api.lines += 2;
    api.last_poll_ns = call.start_ns;
    call.paired = true;
    held.unlock();

    char arguments[512];
    va_list list;
    va_start(list, format);
    std::vsnprintf(arguments, sizeof(arguments), format, list);
    va_end(list);
    std::printf("SaveTrace: api=%s call=%llu phase=enter thread=%llu monotonic_ns=%llu %s\n", label,
                static_cast<unsigned long long>(call.id), static_cast<unsigned long long>(call.thread),
                static_cast<unsigned long long>(call.start_ns), arguments);
    std::fflush(stdout);
    return call;
}

int32_t runtime_save_trace_end(const RuntimeSaveTraceCall& call, int32_t result, int32_t status) {
    if (call.api == nullptr) return result;
    RuntimeSaveTraceApi& api = *call.api;
    const uint64_t end_ns = clock_source();
    std::unique_lock<std::mutex> held(api.mutex);
    const bool changed = !(api.has_result && api.last_result == result && api.last_status == status);
    bool print = call.paired;
    if (!call.paired && changed && call.poll && api.lines <= kLineBudget - 1) {
        api.lines += 1;
        print = true;
    }
    api.has_result = true;
    api.last_result = result;
    api.last_status = status;
    held.unlock();
    if (!print) return result;
    std::printf(
        "SaveTrace: api=%s call=%llu phase=return thread=%llu monotonic_ns=%llu duration_ns=%llu result=0x%08x "
        "status=%d sample=%s\n",
        call.name, static_cast<unsigned long long>(call.id), static_cast<unsigned long long>(call.thread),
        static_cast<unsigned long long>(end_ns), static_cast<unsigned long long>(end_ns - call.start_ns),
        static_cast<uint32_t>(result), status, call.paired ? "paired" : "change");
    std::fflush(stdout);
    return result;
}
