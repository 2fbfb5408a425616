// Guest mutexes and condition variables: thin records around host mutexes and condition
// variables. The guest owns a 64-bit slot per object in which the runtime keeps the address of
// its record; a slot the guest initialised statically gets its record on first use. The
// console's calls return kernel-style codes, the POSIX calls the bare errno.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "common/abi.h"
#include "sync/wait.h"

// Mutex slot values below the first record address.
inline constexpr uint64_t kMutexSlotStatic0 = 0;
inline constexpr uint64_t kMutexSlotStatic1 = 1;
inline constexpr uint64_t kMutexSlotDestroyed = 2;

// On a cache line of its own: two mutexes never slow each other down.
struct alignas(64) GuestMutex {
    pthread_mutex_t native;
    int32_t type;  // the guest type, 1 to 4
    // A normal mutex (type 3): threads that hold it or are inside a lock call on it, which is
    // what tells an unlock of an unlocked mutex apart. For the other types only the threads that
    // had to wait for the mutex, so that destroy never frees it under one.
    std::atomic<uint32_t> users;
    // The other types: the holding thread and how often it holds the mutex. Only the holder
    // writes them, with plain stores while it holds the mutex: the uncontended path has no
    // read-modify-write beyond the host lock's own. The host mutex is held once per holder; a
    // recursive mutex's nested holds are only counted here.
    std::atomic<uintptr_t> owner;
    std::atomic<uint32_t> held;
};

// A mutex attribute record; the guest's attribute variable holds its address.
struct GuestAttr {
    int32_t type;  // 1 error-checking, 2 recursive, 3 normal, 4 error-checking
};

struct alignas(64) GuestCond {
    pthread_cond_t native;
    // Threads inside a wait: the host would block a destroy under them, the guest gets EBUSY.
    std::atomic<uint32_t> waiters;
};

extern "C" {
// The mutex and condition-variable family: handler for a whole import name, or null.
void* runtime_mutex_resolve(const char* import_name);
void runtime_mutex_report(void);
}

namespace guest {

PS4_SYSV_ABI int32_t scePthreadMutexattrInit(GuestAttr** attr) noexcept;
PS4_SYSV_ABI int32_t scePthreadMutexattrSettype(GuestAttr** attr, int32_t type) noexcept;
PS4_SYSV_ABI int32_t scePthreadMutexattrDestroy(GuestAttr** attr) noexcept;
PS4_SYSV_ABI int32_t scePthreadMutexattrSetprotocol(GuestAttr** attr, int32_t protocol) noexcept;
PS4_SYSV_ABI int32_t pthread_mutexattr_init(GuestAttr** attr) noexcept;
PS4_SYSV_ABI int32_t pthread_mutexattr_settype(GuestAttr** attr, int32_t type) noexcept;
PS4_SYSV_ABI int32_t pthread_mutexattr_destroy(GuestAttr** attr) noexcept;

PS4_SYSV_ABI int32_t scePthreadMutexInit(uint64_t* slot, GuestAttr* const* attr, const char* name) noexcept;
PS4_SYSV_ABI int32_t scePthreadMutexLock(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t scePthreadMutexTrylock(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t scePthreadMutexTimedlock(uint64_t* slot, uint32_t microseconds) noexcept;
PS4_SYSV_ABI int32_t scePthreadMutexUnlock(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t scePthreadMutexDestroy(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t pthread_mutex_init(uint64_t* slot, GuestAttr* const* attr) noexcept;
PS4_SYSV_ABI int32_t pthread_mutex_lock(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t pthread_mutex_trylock(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t pthread_mutex_unlock(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t pthread_mutex_destroy(uint64_t* slot) noexcept;

// The condition attribute: a 16-byte block that is never read.
PS4_SYSV_ABI int32_t scePthreadCondattrInit(void** attr) noexcept;
PS4_SYSV_ABI int32_t scePthreadCondattrDestroy(void** attr) noexcept;

PS4_SYSV_ABI int32_t scePthreadCondInit(uint64_t* slot, const void* attr, const char* name) noexcept;
PS4_SYSV_ABI int32_t scePthreadCondDestroy(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t scePthreadCondWait(uint64_t* cond, uint64_t* mutex) noexcept;
PS4_SYSV_ABI int32_t scePthreadCondTimedwait(uint64_t* cond, uint64_t* mutex, uint32_t microseconds) noexcept;
PS4_SYSV_ABI int32_t scePthreadCondSignal(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t scePthreadCondBroadcast(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t pthread_cond_init(uint64_t* slot, const void* attr) noexcept;
PS4_SYSV_ABI int32_t pthread_cond_destroy(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t pthread_cond_wait(uint64_t* cond, uint64_t* mutex) noexcept;
PS4_SYSV_ABI int32_t pthread_cond_timedwait(uint64_t* cond, uint64_t* mutex, const GuestTime* abstime) noexcept;
PS4_SYSV_ABI int32_t pthread_cond_signal(uint64_t* slot) noexcept;
PS4_SYSV_ABI int32_t pthread_cond_broadcast(uint64_t* slot) noexcept;

}  // namespace guest
