// Process-wide state of the runtime entry, read by binding, the fault report and the report.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/boot_file.h"

struct IsaTable;

namespace runtime {

extern const ImportName* names;  // the boot file's import names
extern uint64_t import_count;
extern uint8_t* image;  // start of the guest image in host memory
extern uint64_t page_size;
extern LinkedModule modules[kMaxModules];
extern uint64_t module_count;
extern int entered_game;  // 1 once the game's entry point is called
// Set while the run is being prepared: from the start of runtime_main until any of the game's code
// is called (a linked module's start-up or its entry point).
extern std::atomic<bool> preparing_run;
extern int gpu_enabled;   // 1 once the GPU half is started
extern uint32_t cpu_missing_sets;
extern IsaTable* isa_table;
extern int64_t tcb_loads_redirected;  // guest TCB loads redirected at start; -1 before that step

// Bit 0: imports may be bound to the runtime's handlers and linked modules started.
extern uint64_t capabilities;
// The value of the game's __stack_chk_guard.
extern uint64_t stack_canary;

}  // namespace runtime

// Stores the capabilities (0 under --strict-imports); with bit 0 set, creates the stack canary.
extern "C" void runtime_start(uint64_t caps);
