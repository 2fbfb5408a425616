/*
 * Connects the game's imports to host code. build_traps prepares a code stub and an inaccessible
 * page per import, apply_relocations writes a target address into each relocated place of the
 * image, and protect_trap_stubs makes the stubs executable. Lookups go through runtime_resolve,
 * which asks the handler files in turn; those can use runtime_lookup to search their export
 * tables. An import without a target leads to its trap, and calling a trapped function ends in
 * unresolved, which reports it and stops. check_imports is the dry run: it lists what has no
 * target and exits.
 */
#include "runtime/binding.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "import_names.h"
#include "runtime/call_points.h"
#include "runtime/exit.h"
#include "runtime/host.h"
#include "runtime/report.h"
#include "runtime/runtime_state.h"

namespace runtime {
namespace {

constexpr std::string_view kPosixSuffix = "#libScePosix";
constexpr std::string_view kKernelSuffix = "#libkernel";
constexpr size_t kPosixHashLimit = 100;

// Data objects the runtime itself provides to the game.
uint64_t need_libc_internal = 1;
// The guest is given the address of this pointer, not of the text, because the imported object is
// itself a char pointer.
const char* progname = "eboot.bin";

using Resolver = void* (*)(const char*);

// The handler files, in the order they are asked. A file that is not in this build has a null
// entry and answers nothing.
const Resolver kHandlerResolvers[] = {
    runtime_mutex_resolve,  runtime_thread_resolve,   runtime_content_resolve,    runtime_time_resolve,
    runtime_sema_resolve,   runtime_event_flag_resolve, runtime_rwlock_resolve,   runtime_memory_resolve,
    runtime_kernel_resolve, runtime_services_resolve, runtime_ajm_resolve,        runtime_videodec_resolve,
    runtime_audio_resolve,  runtime_pad_resolve,      runtime_rtc_resolve,        runtime_savedata_resolve,
    runtime_file_resolve,
};

// The export's kind must equal the relocation's kind, so a data reference cannot be bound to a
// function. The length addend + 1 includes the addressed byte, so an addend of 0 still asks for
// one byte.
uintptr_t native_target(const BootFile& boot, uint8_t* image_base, const Reloc& r) {
    uint64_t offset = boot.binding_offset[r.value];
    if (boot.binding_kind[r.value] != r.kind || !range_in_one_segment(boot, offset, r.addend + 1))
        fail("native export kind/range mismatch");
    return reinterpret_cast<uintptr_t>(image_base) + offset + r.addend;
}

}  // namespace

// Makes an import from the Posix library look like the same import from the kernel library, so one
// table row serves both: "abc#libScePosix" becomes "abc#libkernel". The output needs room for
// kImportNameSize bytes and must not overlap the input, as memcpy does the copying.
void normalize_import_name(const char* name, char* out) {
    // Longer names are cut here, which leaves one byte for the terminator. The new suffix is
    // shorter than the old one, so the rewritten name fits as well.
    size_t length = strnlen(name, kImportNameSize - 1);
    std::string_view view(name, length);
    if (view.size() >= kPosixSuffix.size() && view.ends_with(kPosixSuffix) &&
        view.size() - kPosixSuffix.size() <= kPosixHashLimit) {
        size_t nid_length = view.size() - kPosixSuffix.size();
        std::memcpy(out, name, nid_length);
        std::memcpy(out + nid_length, kKernelSuffix.data(), kKernelSuffix.size());
        out[nid_length + kKernelSuffix.size()] = '\0';
        return;
    }
    std::memcpy(out, name, length);
    out[length] = '\0';
}

// The stub turns a guest call into unresolved(index, first argument). It must save rdi in rsi
// before loading the index into edi, or the guest's argument would be lost. It jumps and does not
// call, so the return address on the stack is still that of the guest caller, which unresolved
// reads.
void write_trap_stub(uint8_t* slot, uint32_t index, uintptr_t target) {
    uint8_t* p = slot;
    *p++ = 0x48, *p++ = 0x89, *p++ = 0xFE;  // mov rsi, rdi
    *p++ = 0xBF;                            // mov edi, index
    std::memcpy(p, &index, 4), p += 4;
    *p++ = 0x48, *p++ = 0xB8;  // mov rax, target
    uint64_t target64 = target;
    std::memcpy(p, &target64, 8), p += 8;
    *p++ = 0xFF, *p++ = 0xE0;  // jmp rax
    // The code takes 3 + 5 + 10 + 2 = 20 bytes, so kTrapStubSize must be at least that.
    std::memset(p, 0, kTrapStubSize - static_cast<size_t>(p - slot));
}

void build_traps(Binding& binding, const BootFile& boot, void* (*allocate)(uint64_t)) {
    const uint64_t page = page_size;
    // The extra slot keeps both areas from being empty when there are no imports. Its index equals
    // import_count, which unresolved rejects as a bad index.
    const uint64_t slots = boot.import_count + 1;
    // Rounds up to whole pages, since protection works by page: with 4096-byte pages, 5000 bytes
    // become 8192.
    binding.stubs_size = (slots * kTrapStubSize + page - 1) / page * page;
    binding.stubs = static_cast<uint8_t*>(allocate(binding.stubs_size));
    for (uint64_t i = 0; i < slots; ++i)
        write_trap_stub(binding.stubs + i * kTrapStubSize, static_cast<uint32_t>(i),
                        reinterpret_cast<uintptr_t>(&unresolved));

    // A whole page per import lets the address of a fault tell which data import was touched.
    binding.data_traps_size = slots * page;
    binding.data_traps = static_cast<uint8_t*>(allocate(binding.data_traps_size));
    if (!host::protect(binding.data_traps, binding.data_traps_size, 0)) fail("VirtualProtect failed");
}

// Call this after build_traps, which has to write the stubs while their memory is still writable.
void protect_trap_stubs(const Binding& binding) {
    if (!host::protect(binding.stubs, binding.stubs_size, kSegExecute | kSegRead)) fail("VirtualProtect failed");
}

void apply_relocations(const Binding& binding, const BootFile& boot, uint8_t* image_base) {
    // Each import is resolved once per kind; the answer of a resolver does not change during binding.
    enum : uint8_t { kUnknown = 0, kKnown = 1 };
    // Two entries per import, for function and data. The separate flags let a result of 0 be
    // remembered too, so a missing import is not searched for again.
    std::vector<uint8_t> known;
    std::vector<uintptr_t> resolved;
    try {
        known.assign(boot.import_count * 2, kUnknown);
        resolved.assign(boot.import_count * 2, 0);
    } catch (const std::bad_alloc&) {
        fail("allocation failed");
    }
    auto resolve = [&](uint64_t import, bool is_data) {
        size_t key = import * 2 + (is_data ? 1 : 0);
        if (known[key] == kUnknown) {
            resolved[key] = runtime_resolve(boot.names[import].data(), is_data);
            known[key] = kKnown;
        }
        return resolved[key];
    };

    const uintptr_t base = reinterpret_cast<uintptr_t>(image_base);
    for (const Reloc& r : boot.relocs) {
        uint64_t value = 0;
        if (r.kind == kRelocImage) {
            // In this kind r.value is an offset into the image; in the other kinds it is an import
            // index.
            value = base + r.value;
        } else {
            const bool is_data = r.kind == kRelocData;
            // The order sets the priority: a runtime handler wins over the native library's
            // export, and the traps come last.
            if (uintptr_t handler = resolve(r.value, is_data)) {
                value = handler + r.addend;
            } else if (binding.native_libc && boot.bound(r.value)) {
                value = native_target(boot, image_base, r);
            } else if (is_data) {
                // The addend stays in the address, so a fault also shows which offset of the
                // object was wanted.
                value = reinterpret_cast<uintptr_t>(binding.data_traps) + r.value * page_size + r.addend;
            } else {
                // The addend is left out, because a call has to enter the stub at its first byte.
                value = reinterpret_cast<uintptr_t>(binding.stubs) + r.value * kTrapStubSize;
            }
        }
        // Copies eight bytes with memcpy, as the target need not be aligned. The image must be
        // writable at this point.
        std::memcpy(image_base + r.target, &value, sizeof(value));
    }
}

void check_imports(const Binding& binding, const BootFile& boot) {
    std::vector<uint8_t> seen;
    try {
        seen.assign(boot.import_count ? boot.import_count : 1, 0);
    } catch (const std::bad_alloc&) {
        fail("allocation failed");
    }
    unsigned long long missing = 0;
    for (const Reloc& r : boot.relocs) {
        // An import used by many relocations counts once, with the kind of the first one found.
        if (r.kind == kRelocImage || seen[r.value]) continue;
        seen[r.value] = 1;
        if (runtime_resolve(boot.names[r.value].data(), r.kind == kRelocData) != 0) continue;
        // Applies the same test as apply_relocations, so an import bound natively is not listed as
        // missing.
        if (binding.native_libc && boot.bound(r.value)) continue;
        const char* name = boot.names[r.value].data();
        std::printf("MISSING: %s (%s)\n", name, runtime_import_name(name));
        ++missing;
    }
    std::printf("Imports: %llu missing\n", missing);
    // The exit code is 1 when something is missing and 0 otherwise, so a script can test it.
    runtime_exit(missing != 0 ? 1 : 0);
}

}  // namespace runtime

using namespace runtime;

extern "C" uintptr_t runtime_resolve(const char* import_name, int is_data) {
    // With this bit clear no handler is offered, and imports fall through to the native library or
    // to the traps.
    if ((capabilities & 1) == 0) return 0;
    char name[kImportNameSize];
    normalize_import_name(import_name, name);
    const std::string_view view(name);

    if (is_data) {
        namespace names = runtime::import_names;
        if (view == names::import_name("__stack_chk_guard")) return reinterpret_cast<uintptr_t>(&stack_canary);
        if (view == names::import_name("Need_sceLibcInternal"))
            return reinterpret_cast<uintptr_t>(&need_libc_internal);
        if (view == names::import_name("__progname")) return reinterpret_cast<uintptr_t>(&progname);
        return 0;
    }

    // The core resolver may be absent from a build, so its address is tested first. It goes before
    // the list, and the first answer that is not null wins.
    if (runtime_core_resolve)
        if (void* handler = runtime_core_resolve(name)) return reinterpret_cast<uintptr_t>(handler);
    for (Resolver resolver : kHandlerResolvers) {
        if (resolver == nullptr) continue;
        if (void* handler = resolver(name)) return reinterpret_cast<uintptr_t>(handler);
    }
    if (ps4gpu_resolve) return ps4gpu_resolve(name);
    return 0;
}

// Works in two steps: the normalized import name finds a row of the generated table, and that
// row's symbol is compared with the handler names. Null means that either step found nothing.
extern "C" void* runtime_lookup(const RuntimeExport* exports, size_t count, const char* import_name) {
    char name[kImportNameSize];
    normalize_import_name(import_name, name);
    const auto* row = runtime::import_names::find_import(name);
    if (!row) return nullptr;
    for (size_t i = 0; i < count; ++i)
        if (exports[i].name && row->symbol == exports[i].name)
            return const_cast<void*>(exports[i].function);
    return nullptr;
}

// Returns printable text in both cases, so callers can pass the result straight to printf.
extern "C" const char* runtime_import_name(const char* import_name) {
    char name[kImportNameSize];
    normalize_import_name(import_name, name);
    const auto* row = runtime::import_names::find_import(name);
    // Symbols in the generated table are string literals, so data() is zero-terminated.
    return row ? row->symbol.data() : "name not resolved; see analysis.json import_name_hints";
}

extern "C" [[noreturn]] void PS4_SYSV_ABI unresolved(uint32_t index, uint64_t first_arg) noexcept {
    const uint64_t return_address = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    // Only the first caller reports; another guest thread arriving meanwhile waits for the end.
    runtime_end_begin(20);

    // The index has to be checked before it is used to read the name table.
    if (index >= runtime::import_count) fail("bad import trap index");
    const char* name = runtime::names[index].data();
    std::printf("STOP: first unsupported PS4 import: %s (index %u)\n", name, index);
    std::printf("API: %s\n", runtime_import_name(name));
    // An offset from the image start stays the same wherever the image is loaded, so reports from
    // different runs can be compared.
    const uint64_t offset = return_address - reinterpret_cast<uintptr_t>(runtime::image);
    std::printf("Caller return offset: 0x%llx; first argument: 0x%llx\n", static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(first_arg));
    for (uint64_t i = 0; i < runtime::module_count; ++i) {
        const LinkedModule& m = runtime::modules[i];
        // Testing offset < m.base first keeps the unsigned subtraction from wrapping.
        if (offset < m.base || offset - m.base >= m.size) continue;
        std::printf("Caller in linked module %llu (%s): +0x%llx\n", static_cast<unsigned long long>(i),
                    i == 0 ? "libc.prx" : "system module", static_cast<unsigned long long>(offset - m.base));
    }
    runtime_report();
    std::printf("%s\n", runtime::entered_game ? "Original guest entry instructions executed; game initialization is incomplete."
                                             : "Native libc initialization is incomplete; game entry has not run.");
    runtime_exit(20);
}
