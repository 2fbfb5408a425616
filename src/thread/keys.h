// Guest thread-specific data (256 keys shared by the process, with destructors) and one-time
// initialisation. The handlers are rows of the kernel table.
#pragma once

#include <cstdint>

#include "common/abi.h"

using KeyDestructor = void(PS4_SYSV_ABI*)(void*);
using OnceRoutine = void(PS4_SYSV_ABI*)();

inline constexpr uint32_t kKeySlots = 256;
inline constexpr int kKeyCleanupPasses = 4;

// Guest handlers, under the guest's own names.
namespace guest {

PS4_SYSV_ABI int32_t scePthreadKeyCreate(uint32_t* key, KeyDestructor destructor);
PS4_SYSV_ABI int32_t pthread_key_create(uint32_t* key, KeyDestructor destructor);
PS4_SYSV_ABI int32_t scePthreadKeyDelete(uint32_t key);
PS4_SYSV_ABI int32_t pthread_key_delete(uint32_t key);
PS4_SYSV_ABI int32_t scePthreadSetspecific(uint32_t key, void* value);
PS4_SYSV_ABI int32_t pthread_setspecific(uint32_t key, void* value);
// Also the handler of pthread_getspecific.
PS4_SYSV_ABI void* scePthreadGetspecific(uint32_t key);
PS4_SYSV_ABI int32_t scePthreadOnce(int32_t* once, OnceRoutine routine);
PS4_SYSV_ABI int32_t pthread_once(int32_t* once, OnceRoutine routine);

}  // namespace guest
