/*
 * Routes detail lines to standard output, a memory buffer or the log file, as one mutex-guarded
 * destination says. Held lines are passed on under that same lock, so later ones cannot overtake
 * them.
 */
#include "runtime/detail.h"

#include <mutex>
#include <string>

#include "runtime/call_points.h"

namespace {

enum class Destination { terminal, held, log };

std::mutex lock;
Destination destination = Destination::terminal;
std::string held;

// Hands `text` to the log file; false when it takes no details.
bool to_log(const char* text) { return ps4gpu_log_detail && ps4gpu_log_detail(text) != 0; }

}  // namespace

extern "C" void runtime_detail_line(const char* text) {
    std::lock_guard<std::mutex> guard(lock);
    if (destination == Destination::held) {
        held += text;
        return;
    }
    // A line the log refuses is printed instead, without changing the destination.
    if (destination == Destination::log && to_log(text)) return;
    std::fputs(text, stdout);
}

extern "C" void runtime_details_hold(void) {
    std::lock_guard<std::mutex> guard(lock);
    destination = Destination::held;
}

extern "C" void runtime_details_to_log(void) {
    std::lock_guard<std::mutex> guard(lock);
    destination = Destination::log;
    // If the log refuses the held text, later lines go to the terminal too.
    if (!held.empty() && !to_log(held.c_str())) {
        destination = Destination::terminal;
        std::fputs(held.c_str(), stdout);
    }
    held.clear();
}
