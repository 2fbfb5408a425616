/*
 * Runs the guest's exit handlers, guards its static initialisation, builds thread-local storage
 * for loaded modules and forwards its memory calls to the host library. Guest code enters through
 * the handler table at the end, which binds import names to functions in the guest namespace.
 * Handlers from atexit and __cxa_atexit share one array, which runtime_finalize searches from the
 * newest back, for one dso or for the whole process on exit. A module's TLS image has to be
 * registered before guest code asks for an address in it.
 */
#include "libc/core.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <string_view>

#include "common/import_table.h"
#include "compat/compat.h"
#include "runtime/exit.h"
#include "runtime/report.h"

namespace {

// Records stay in the array after they have run, with active cleared. That keeps handler_count a
// total of registrations, and slots are not reused.
struct ExitHandler {
    uint64_t function;
    uint64_t argument;
    uint64_t dso;
    int32_t kind;  // 0 registered by atexit, 1 by __cxa_atexit
    int32_t active;
};

// Guards the handler array and the three calls_ counters. It is not recursive, so it must be
// released before Register or a guest handler is called.
std::mutex handler_lock;
ExitHandler* handlers = nullptr;
size_t handler_capacity = 0;
size_t handler_count = 0;
size_t calls_init = 0, calls_atexit = 0, calls_cxa = 0;
std::atomic<size_t> guards_acquired{0}, guards_released{0}, memory_calls{0};
std::atomic<uint32_t> next_owner_id{1};
thread_local uint32_t owner_id = 0;

struct ModuleTls {
    const void* image;
    uint64_t filesz;
    uint64_t memsz;
};
// Ids index the arrays directly, so 2 to 7 are usable and slots 0 and 1 stay empty.
constexpr uint64_t kMaxTlsModules = 8;
ModuleTls tls_modules[kMaxTlsModules];
thread_local uint8_t* module_blocks[kMaxTlsModules];

std::atomic<void*> process_param{nullptr};
std::atomic<void*> heap_api{nullptr};

int32_t Register(uint64_t function, uint64_t argument, uint64_t dso, int32_t kind) {
    std::lock_guard guard(handler_lock);
    if (handler_count == handler_capacity) {
        const size_t capacity = handler_capacity == 0 ? 64 : handler_capacity * 2;
        // Capacity goes 64, 128 and so on up to 1048576, which is exactly kMaxExitHandlers; the
        // next doubling, 2097152, is refused.
        if (capacity > kMaxExitHandlers) return -1;
        auto* grown = static_cast<ExitHandler*>(realloc(handlers, capacity * sizeof(ExitHandler)));
        if (grown == nullptr) return -1;
        handlers = grown;
        handler_capacity = capacity;
    }
    handlers[handler_count++] = ExitHandler{function, argument, dso, kind, 1};
    return 0;
}

uint32_t OwnerId() {
    if (owner_id == 0) owner_id = next_owner_id.fetch_add(1);
    return owner_id;
}

}  // namespace

// Searches afresh from the end on each pass instead of walking once, so a handler registered by a
// running handler is the next to run if its dso matches. Handlers from atexit carry dso 0, so they
// run when everything is finalized and not for a single dso.
extern "C" void runtime_finalize(uint64_t dso) {
    for (;;) {
        ExitHandler chosen{};
        {
            std::lock_guard guard(handler_lock);
            size_t i = handler_count;
            while (i > 0 && !(handlers[i - 1].active && (dso == 0 || handlers[i - 1].dso == dso))) --i;
            if (i == 0) return;
            // Cleared before the call and under the lock, so a nested or concurrent finalize
            // cannot pick it again.
            handlers[i - 1].active = 0;
            // Copied because the array may move once the lock is released, for instance when the
            // handler registers another one.
            chosen = handlers[i - 1];
        }
        using Handler = void(PS4_SYSV_ABI*)(uint64_t);
        reinterpret_cast<Handler>(chosen.function)(chosen.kind == 0 ? 0 : chosen.argument);
    }
}

// Call before any thread touches the module: the table has no lock, and a block that a thread has
// already built is not rebuilt. filesz must not exceed memsz, since the blocks are memsz bytes
// long.
extern "C" void runtime_set_module_tls(uint64_t id, void* image, uint64_t filesz, uint64_t memsz) {
    if (id < 2 || id >= kMaxTlsModules) {
        compat_stop(21, "STOP: unsupported TLS module id\n");
    }
    tls_modules[id] = ModuleTls{image, filesz, memsz};
}

extern "C" void runtime_set_procparam(void* address) {
    process_param.store(address);
}

extern "C" void runtime_libc_report(void) {
    std::lock_guard guard(handler_lock);
    printf("Runtime: _init_env=%zu, atexit=%zu, __cxa_atexit=%zu, registered handlers=%zu\n", calls_init,
           calls_atexit, calls_cxa, handler_count);
    printf("Runtime: static guards acquired=%zu, released=%zu\n", guards_acquired.load(), guards_released.load());
}

extern "C" void runtime_libc_memory_report(void) {
    printf("Runtime: memory operations=%zu\n", memory_calls.load());
}

namespace guest {

PS4_SYSV_ABI void init_env() {
    {
        std::lock_guard guard(handler_lock);
        ++calls_init;
    }
    printf("Runtime: _init_env returned (verified libc implementation: RET)\n");
}

PS4_SYSV_ABI int32_t guest_atexit(void (*function)()) {
    if (function == nullptr) return -1;
    {
        std::lock_guard guard(handler_lock);
        ++calls_atexit;
    }
    return Register(reinterpret_cast<uint64_t>(function), 0, 0, 0);
}

PS4_SYSV_ABI int32_t guest_cxa_atexit(void (*function)(void*), void* argument, void* dso) {
    if (function == nullptr) return -1;
    {
        std::lock_guard guard(handler_lock);
        ++calls_cxa;
    }
    return Register(reinterpret_cast<uint64_t>(function), reinterpret_cast<uint64_t>(argument),
                    reinterpret_cast<uint64_t>(dso), 1);
}

PS4_SYSV_ABI void guest_libc_exit(int32_t code) {
    // Taken before the guest's exit handlers run: they and the report are held to the end's limit.
    runtime_end_begin(code);
    printf("Runtime: guest requested exit(%d)\n", code);
    runtime_finalize(0);
    runtime_report();
    compat_exit(code);
}

PS4_SYSV_ABI void guest_finalize(void* dso) {
    runtime_finalize(reinterpret_cast<uint64_t>(dso));
}

// The guard word is 0 when free, holds the initialising thread's id in its upper 32 bits while in
// progress, and is 1 when done; owner 3 gives 0x0000000300000000. A result of 1 obliges the caller
// to initialise and then call guard_release or guard_abort; 0 means the object is ready.
PS4_SYSV_ABI int32_t guard_acquire(uint64_t* guard) {
    std::atomic_ref<uint64_t> word(*guard);
    // Acquire pairs with the release store in guard_release, so a caller that sees bit 0 also sees
    // the finished object.
    if (word.load(std::memory_order_acquire) & 1) return 0;
    const uint64_t mine = static_cast<uint64_t>(OwnerId()) << 32;
    for (;;) {
        // Reset each time round, because a failed exchange overwrites seen with the current word.
        uint64_t seen = 0;
        if (word.compare_exchange_strong(seen, mine, std::memory_order_acq_rel)) {
            guards_acquired.fetch_add(1, std::memory_order_relaxed);
            return 1;
        }
        if (seen & 1) return 0;
        // The owner is this same thread, so its initialiser has come back to its own guard and
        // waiting would never end.
        if ((seen >> 32) == (mine >> 32)) {
            compat_stop(21, "STOP: recursive/concurrent static initialization is not supported yet\n");
        }
        // Another thread initialises: wait for it to finish or give up.
        sched_yield();
        if (word.load(std::memory_order_acquire) & 1) return 0;
    }
}

PS4_SYSV_ABI void guard_release(uint64_t* guard) {
    std::atomic_ref<uint64_t>(*guard).store(1, std::memory_order_release);
    guards_released.fetch_add(1, std::memory_order_relaxed);
}

// Clears the owner, which leaves a held word at 0, so a waiting thread's next exchange can succeed
// and it takes over.
PS4_SYSV_ABI void guard_abort(uint64_t* guard) {
    std::atomic_ref<uint64_t>(*guard).fetch_and(0xFFFFFFFFull, std::memory_order_acq_rel);
}

PS4_SYSV_ABI void stack_fail() {
    compat_stop(22, "STOP: guest stack protector detected corruption\n");
}

PS4_SYSV_ABI void* guest_memset(void* destination, int value, size_t size) {
    memory_calls.fetch_add(1, std::memory_order_relaxed);
    return memset(destination, value, size);
}

PS4_SYSV_ABI void* guest_memcpy(void* destination, const void* source, size_t size) {
    memory_calls.fetch_add(1, std::memory_order_relaxed);
    return memcpy(destination, source, size);
}

PS4_SYSV_ABI void* guest_memmove(void* destination, const void* source, size_t size) {
    memory_calls.fetch_add(1, std::memory_order_relaxed);
    return memmove(destination, source, size);
}

PS4_SYSV_ABI int guest_memcmp(const void* a, const void* b, size_t size) {
    memory_calls.fetch_add(1, std::memory_order_relaxed);
    return memcmp(a, b, size);
}

PS4_SYSV_ABI size_t guest_strlen(const char* text) {
    return strlen(text);
}

PS4_SYSV_ABI void* guest_tls_get_addr(const TlsIndex* index) {
    const uint64_t id = index->module_id;
    // The offset must be below memsz: with 16 bytes, 15 is accepted and 16 stops.
    if (id < 2 || id >= kMaxTlsModules || tls_modules[id].image == nullptr || index->offset >= tls_modules[id].memsz) {
        compat_stop(21, "STOP: unsupported TLS module/offset\n");
    }
    uint8_t*& block = module_blocks[id];
    if (block == nullptr) {
        const ModuleTls& module = tls_modules[id];
        // calloc supplies the zero tail: with filesz 4 and memsz 16, bytes 4 to 15 stay zero after
        // the image is copied.
        block = static_cast<uint8_t*>(calloc(1, module.memsz));
        if (block == nullptr) {
            compat_stop(1, "Cannot allocate module TLS\n");
        }
        memcpy(block, module.image, module.filesz);
    }
    return block + index->offset;
}

PS4_SYSV_ABI void* guest_procparam() {
    return process_param.load();
}

PS4_SYSV_ABI void guest_set_heap_api(void* api) {
    heap_api.store(api);
    printf("Runtime: application heap API registered\n");
}

}  // namespace guest

namespace {

// Compared by whole import name, in this sequence, before any other handler file is asked.
const ImportRow kCoreHandlers[] = {
    {"bzQExy189ZI#libc", HandlerAddress(guest::init_env)},           // _init_env
    {"8G2LB+A3rzg#libc", HandlerAddress(guest::guest_atexit)},       // atexit
    {"tsvEmnenz48#libc", HandlerAddress(guest::guest_cxa_atexit)},   // __cxa_atexit
    {"uMei1W9uyNo#libc", HandlerAddress(guest::guest_libc_exit)},    // exit
    {"H2e8t5ScQGc#libc", HandlerAddress(guest::guest_finalize)},     // __cxa_finalize
    {"3GPpjQdAMTw#libc", HandlerAddress(guest::guard_acquire)},      // __cxa_guard_acquire
    {"9rAeANT2tyE#libc", HandlerAddress(guest::guard_release)},      // __cxa_guard_release
    {"2emaaluWzUw#libc", HandlerAddress(guest::guard_abort)},        // __cxa_guard_abort
    {"Ou3iL1abvng#libkernel", HandlerAddress(guest::stack_fail)},    // __stack_chk_fail
    {"8zTFvBIAIN8#libc", HandlerAddress(guest::guest_memset)},       // memset
    {"Q3VBxCXhUHs#libc", HandlerAddress(guest::guest_memcpy)},       // memcpy
    {"+P6FRGH4LfA#libc", HandlerAddress(guest::guest_memmove)},      // memmove
    {"DfivPArhucg#libc", HandlerAddress(guest::guest_memcmp)},       // memcmp
    {"j4ViWNHEgww#libc", HandlerAddress(guest::guest_strlen)},       // strlen
    {"vNe1w4diLCs#libkernel", HandlerAddress(guest::guest_tls_get_addr)},  // __tls_get_addr
    {"959qrazPIrg#libkernel", HandlerAddress(guest::guest_procparam)},     // sceKernelGetProcParam
    {"p5EcQeEeJAE#libkernel", HandlerAddress(guest::guest_set_heap_api)},  // _sceKernelRtldSetApplicationHeapAPI
};

}  // namespace

extern "C" void* runtime_core_resolve(const char* import_name) {
    return FindImport(kCoreHandlers, import_name);
}
