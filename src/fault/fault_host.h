// What the fault handling needs of the host system. Implemented per host (fault_linux.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "fault/fault.h"

namespace fault_host {

// Reads guest or host memory without faulting; false when any byte is not readable.
bool SafeRead(uint64_t address, void* out, size_t size);

struct ModuleInfo {
    const char* path;  // the module's file name, with its folder
    uint64_t base;
    bool is_runtime;   // the runtime executable itself
};
// The loaded module containing the address; false when it lies in none.
bool FindModule(uint64_t address, ModuleInfo* info);
// Whether the address lies in a file mapped by the loader other than the runtime executable (a
// shared library). Takes no lock and allocates nothing, unlike FindModule.
bool InLibrary(uint64_t address);

unsigned long ThreadId();

// Creates `path` only if it does not exist yet and writes a text dump of the process into it
// (back-trace, registers, memory map). False when it was not written.
enum class DumpResult { Written, Failed, Exists };
DumpResult WriteDump(const char* path, const FaultRecord& record);

// Makes the thread's context resume in `target(arg0, arg1)` with a fresh stack below the
// current one, once the handler returns.
void ResumeIn(const FaultRecord& record, void (*target)(uint64_t*, int), uint64_t* arg0, int arg1);

[[noreturn]] void SleepForever();

}  // namespace fault_host

// The portable part of the chain: returns true when the fault was dealt with and execution
// continues, false when it must be passed on to whoever handled it before us.
bool runtime_fault_dispatch(FaultRecord& record);
