// Guest threads: every host thread that runs guest code has a guest thread record, a guest TLS
// block with the thread control block (TCB) at its end, and its thread pointer set to that TCB.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "common/abi.h"
#include "fault/fault.h"

// A guest attribute object; the guest's attribute variable holds the record's address.
struct ThreadAttr {
    uint32_t magic;  // kThreadAttrMagic while live, 0 once destroyed
    int32_t detached;
    int32_t policy;
    int32_t prio;  // the console's scale: a lower number is more urgent
    int32_t inherit;
    uint64_t stack;
    uint64_t guard;     // recorded only
    uint64_t affinity;  // recorded only
    ThreadAttr* next;
};
inline constexpr uint32_t kThreadAttrMagic = 0x41545452;

using GuestEntry = void* (PS4_SYSV_ABI*)(void*);

// The runtime's record of a thread that runs guest code. The guest's thread handle is its address.
struct GuestThread {
    uint64_t tcb;
    uint64_t tls_block;
    pthread_t host;
    GuestEntry entry;
    void* argument;
    void* result;
    ThreadAttr attr;  // the thread's own copy; next is null
    char name[32];
    // Whether the thread can still be joined: moves once, from joinable to joined or to detached,
    // so a join and a detach of one record never both reach the host thread.
    std::atomic<int32_t> join_state;
    std::atomic<int32_t> finished;
    int32_t host_owned;
    int32_t host_tid;  // the host's thread id, for the CPU-time report
    ps4_jmp_buf exit_jump;
    GuestThread* next;
};

// Layout of the TCB at the end of every guest TLS block.
inline constexpr size_t kTcbSize = 256;
inline constexpr int32_t kThreadJoinable = 0;
inline constexpr int32_t kThreadJoined = 1;  // a join has claimed the host thread
inline constexpr int32_t kThreadDetached = 2;
inline constexpr uint32_t kHighGuestPrio = 400;
inline constexpr int kYieldStreak = 64;

extern "C" {
// Records the main module's TLS image; align 0 means 16. Called while the boot image is prepared.
void runtime_set_main_tls(void* image, uint64_t filesz, uint64_t memsz, uint64_t align);
// Where guest code finds its TCB pointer relative to its thread-pointer segment base.
uint32_t runtime_thread_tcb_offset(void);
// Attaches the calling (main) thread as the guest main thread, named "main".
void runtime_thread_attach_main(void);
// Attaches the calling host thread (if it has no record yet) and sets its record's name
// (null means "host"); called again, it only renames. Used by the GPU half's threads.
void runtime_thread_attach_host(const char* name);
// The thread section of the runtime's report.
void runtime_thread_report(void);
// The thread table: handler for a whole import name, or null.
void* runtime_thread_resolve(const char* import_name);
}  // extern "C"

// The calling thread's record, attaching it first when it has none.
GuestThread* runtime_thread_current();
// The guest priority of the calling thread.
int32_t runtime_thread_priority();
// The yield rule: short bursts give up the processor, long bursts sleep 100 µs per yield.
void runtime_thread_yield();
// The rule's per-thread state and its decision, apart from the clock: whether a yield that
// starts at `now` (monotonic nanoseconds) sleeps. The caller records when the yield ended.
struct YieldState {
    uint64_t previous_end = 0;
    int streak = 0;
};
bool runtime_thread_yield_sleeps(YieldState& state, uint64_t now);
void runtime_thread_count_zero_sleep();

// Runs the calling thread's key destructors (thread-specific data); called when a thread the
// runtime created ends.
void runtime_thread_keys_cleanup();

// Host side of the thread pointer (per host system).
namespace thread_host {
// Points the calling thread's thread-pointer segment at `tcb` (0 clears it).
void SetThreadPointer(uint64_t tcb);
uint64_t ThreadPointer();
// Sets the host thread name from a UTF-8 name (cut to what the host keeps).
void SetName(const char* name);
// CPU time (user and system) a thread of this process has used, in nanoseconds, from its host
// thread id; the calling thread's with id 0. False when the thread cannot be read.
bool ThreadCpuNs(int32_t tid, uint64_t* ns);
// Raises the calling thread one level above normal; false with errno on failure.
bool RaisePriority();
}  // namespace thread_host
