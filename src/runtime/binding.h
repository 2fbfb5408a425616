// Import binding: every 8-byte import slot of the image is pointed at a runtime handler, a
// GPU-half handler, code or data inside a linked module, or a trap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/abi.h"
#include "runtime/boot_file.h"

// Row of a handler file's table: the platform symbol name and its host handler.
struct RuntimeExport {
    const char* name;
    const void* function;
};

extern "C" {

// The single resolution entry: host address for an import name, or 0.
uintptr_t runtime_resolve(const char* import_name, int is_data);
// The handler of `exports` whose symbol name the shared name table gives for import_name, or 0.
void* runtime_lookup(const RuntimeExport* exports, size_t count, const char* import_name);
// The platform symbol name of an import, or the hint text when the name table lacks it.
const char* runtime_import_name(const char* import_name);
// Target of every trap stub: reports the first call of an unbound import and ends the run.
[[noreturn]] void PS4_SYSV_ABI unresolved(uint32_t index, uint64_t first_arg) noexcept;

}  // extern "C"

namespace runtime {

inline constexpr size_t kTrapStubSize = 32;

// Rewrites a name ending in "#libScePosix" (with that "#" at position 100 or lower) to the same
// NID followed by "#libkernel". `out` holds kImportNameSize bytes.
void normalize_import_name(const char* name, char* out);

// Writes trap stub `index` (20 bytes of code, 12 zero bytes) at `slot`, jumping to `target`.
void write_trap_stub(uint8_t* slot, uint32_t index, uintptr_t target);

struct Binding {
    uint8_t* stubs = nullptr;  // (import count + 1) stubs, page rounded
    uint64_t stubs_size = 0;
    uint8_t* data_traps = nullptr;  // (import count + 1) inaccessible host pages
    uint64_t data_traps_size = 0;
    bool native_libc = false;
};

// Builds the stubs (read-write until protect_trap_stubs) and the inaccessible data-trap pages.
// Memory comes from `allocate`, which fails the run itself when it has none.
void build_traps(Binding& binding, const BootFile& boot, void* (*allocate)(uint64_t size));
// Writes every relocation's slot, resolving imports on the way.
void apply_relocations(const Binding& binding, const BootFile& boot, uint8_t* image);
// Lists the imports without a binding and ends the process (1 when any is missing, else 0).
[[noreturn]] void check_imports(const Binding& binding, const BootFile& boot);
void protect_trap_stubs(const Binding& binding);

}  // namespace runtime
