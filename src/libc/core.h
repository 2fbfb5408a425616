// The pieces of the platform's libc start-up and shutdown that the runtime takes over (environment
// set-up, exit handlers, exit), static-initialisation guards, the stack protector, the hottest
// memory functions, dynamic TLS access and two loader services.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/abi.h"

struct TlsIndex {
    uint64_t module_id;
    uint64_t offset;
};

inline constexpr size_t kMaxExitHandlers = 1048576;

extern "C" {
// The core handler for a whole import name, or null. Asked first by import binding.
void* runtime_core_resolve(const char* import_name);
// Registers a linked module's TLS image; ids other than 2 to 7 are an invariant stop.
void runtime_set_module_tls(uint64_t id, void* image, uint64_t filesz, uint64_t memsz);
void runtime_set_procparam(void* address);
// Runs the exit handlers registered for dso (0: all of them), newest first.
void runtime_finalize(uint64_t dso);
// Report sections: exit handlers and static guards; memory operations.
void runtime_libc_report(void);
void runtime_libc_memory_report(void);
}

namespace guest {
PS4_SYSV_ABI void init_env();
PS4_SYSV_ABI int32_t guest_atexit(void (*function)());
PS4_SYSV_ABI int32_t guest_cxa_atexit(void (*function)(void*), void* argument, void* dso);
[[noreturn]] PS4_SYSV_ABI void guest_libc_exit(int32_t code);
PS4_SYSV_ABI void guest_finalize(void* dso);
PS4_SYSV_ABI int32_t guard_acquire(uint64_t* guard);
PS4_SYSV_ABI void guard_release(uint64_t* guard);
PS4_SYSV_ABI void guard_abort(uint64_t* guard);
[[noreturn]] PS4_SYSV_ABI void stack_fail();
PS4_SYSV_ABI void* guest_memset(void* destination, int value, size_t size);
PS4_SYSV_ABI void* guest_memcpy(void* destination, const void* source, size_t size);
PS4_SYSV_ABI void* guest_memmove(void* destination, const void* source, size_t size);
PS4_SYSV_ABI int guest_memcmp(const void* a, const void* b, size_t size);
PS4_SYSV_ABI size_t guest_strlen(const char* text);
PS4_SYSV_ABI void* guest_tls_get_addr(const TlsIndex* index);
PS4_SYSV_ABI void* guest_procparam();
PS4_SYSV_ABI void guest_set_heap_api(void* api);
}  // namespace guest
