/*
 * Defines the process-wide state shared by the rest of the runtime, and the start step that stores
 * the capability bits and, when bit 0 is among them, draws a new stack canary.
 */
#include "runtime/runtime_state.h"

#include <cstdio>
#include <sys/random.h>

#include "compat/compat.h"

namespace runtime {

const ImportName* names = nullptr;
uint64_t import_count = 0;
uint8_t* image = nullptr;
uint64_t page_size = 4096;
LinkedModule modules[kMaxModules] = {};
uint64_t module_count = 0;
int entered_game = 0;
std::atomic<bool> preparing_run{false};
int gpu_enabled = 0;
uint32_t cpu_missing_sets = 0;
IsaTable* isa_table = nullptr;
int64_t tcb_loads_redirected = -1;
uint64_t capabilities = 0;
uint64_t stack_canary = 0;

}  // namespace runtime

extern "C" void runtime_start(uint64_t caps) {
    using runtime::capabilities;
    using runtime::stack_canary;
    capabilities = caps;
    if ((caps & 1) == 0) return;
    uint32_t halves[2];
    for (uint32_t& half : halves) {
        if (getrandom(&half, sizeof(half), 0) != static_cast<ssize_t>(sizeof(half))) {
            compat_stop(1, "Cannot initialize stack canary\n");
        }
    }
    // Clearing the low byte leaves 56 random bits: halves 0x11223344 and 0xAABBCCDD give
    // 0xAABBCCDD11223300.
    stack_canary = ((static_cast<uint64_t>(halves[1]) << 32) | halves[0]) & ~uint64_t{0xFF};
}
