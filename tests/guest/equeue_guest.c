/* A guest program of the kernel event queues: it adds user, timer and HR timer events (a regular
 * and a short one), triggers a user event from a second thread, waits until every event has come,
 * passes bad pointers and counts, deletes the queue and waits on it again. It exits with 0 when
 * all its checks held, else with the number of the first failed check. */
#include "ps4_guest.h"

/* Runs as one straight sequence in _start, where each numbered check exits the process on failure,
   so a later step can rely on every earlier one. The main thread and the second thread share one
   queue and the address of one marker variable, and the thread's result comes back through the
   join. Order matters: the repeating timer is deleted before the later waits, which expect one
   particular event or none at all. The kqueue part works on a queue of its own. */
typedef unsigned int u32;
typedef unsigned long long u64;
typedef long long s64;

/* Filled by position in the kevent part, so the field order matters as well as the layout: 8 + 2 +
   2 + 4 + 8 + 8 = 32 bytes without padding. The filter is signed because the filter numbers are
   negative. */
struct kernel_event {
    u64 ident;
    short filter;
    unsigned short flags;
    u32 fflags;
    u64 data;
    u64 udata;
};
struct timespec_ {
    s64 sec;
    s64 nsec;
};

typedef void* (*entry_fn)(void*);
int scePthreadCreate(void** thread, const void* attr, entry_fn entry, void* arg, const char* name);
PS4_IMPORT_FUNCTION(scePthreadCreate, "libkernel");
int scePthreadJoin(void* thread, void** result);
PS4_IMPORT_FUNCTION(scePthreadJoin, "libkernel");
int sceKernelUsleep(u32 microseconds);
PS4_IMPORT_FUNCTION(sceKernelUsleep, "libkernel");
int* __error(void);
PS4_IMPORT_FUNCTION(__error, "libkernel");
void exit(int code);
PS4_IMPORT_FUNCTION(exit, "libc");

int sceKernelCreateEqueue(s64* eq, const char* name);
PS4_IMPORT_FUNCTION(sceKernelCreateEqueue, "libkernel");
int sceKernelDeleteEqueue(s64 eq);
PS4_IMPORT_FUNCTION(sceKernelDeleteEqueue, "libkernel");
int sceKernelWaitEqueue(s64 eq, struct kernel_event* events, int num, int* out, u32* timeout_us);
PS4_IMPORT_FUNCTION(sceKernelWaitEqueue, "libkernel");
int sceKernelAddUserEvent(s64 eq, int id);
PS4_IMPORT_FUNCTION(sceKernelAddUserEvent, "libkernel");
int sceKernelAddUserEventEdge(s64 eq, int id);
PS4_IMPORT_FUNCTION(sceKernelAddUserEventEdge, "libkernel");
int sceKernelTriggerUserEvent(s64 eq, int id, void* udata);
PS4_IMPORT_FUNCTION(sceKernelTriggerUserEvent, "libkernel");
int sceKernelDeleteUserEvent(s64 eq, int id);
PS4_IMPORT_FUNCTION(sceKernelDeleteUserEvent, "libkernel");
int sceKernelAddTimerEvent(s64 eq, int id, u32 usec, void* udata);
PS4_IMPORT_FUNCTION(sceKernelAddTimerEvent, "libkernel");
int sceKernelDeleteTimerEvent(s64 eq, int id);
PS4_IMPORT_FUNCTION(sceKernelDeleteTimerEvent, "libkernel");
int sceKernelAddHRTimerEvent(s64 eq, int id, const struct timespec_* ts, void* udata);
PS4_IMPORT_FUNCTION(sceKernelAddHRTimerEvent, "libkernel");
int sceKernelDeleteHRTimerEvent(s64 eq, int id);
PS4_IMPORT_FUNCTION(sceKernelDeleteHRTimerEvent, "libkernel");
u64 sceKernelGetEventId(const struct kernel_event* ev);
PS4_IMPORT_FUNCTION(sceKernelGetEventId, "libkernel");
int sceKernelGetEventFilter(const struct kernel_event* ev);
PS4_IMPORT_FUNCTION(sceKernelGetEventFilter, "libkernel");
u64 sceKernelGetEventData(const struct kernel_event* ev);
PS4_IMPORT_FUNCTION(sceKernelGetEventData, "libkernel");
void* sceKernelGetEventUserData(const struct kernel_event* ev);
PS4_IMPORT_FUNCTION(sceKernelGetEventUserData, "libkernel");
int posix_kqueue(void);
PS4_IMPORT_FUNCTION_NID(posix_kqueue, "nh2IFMgKTv8", "libScePosix");
int posix_kevent(int kq, const struct kernel_event* changes, u64 nchanges, struct kernel_event* events,
                 u64 nevents, const struct timespec_* timeout);
PS4_IMPORT_FUNCTION_NID(posix_kevent, "RW-GEfpnsqg", "libScePosix");

PS4_PROCPARAM(0x05050031);

#define FILTER_TIMER (-7)
#define FILTER_USER (-11)
#define FILTER_HR_TIMER (-15)
/* Each code is 0x80020000 plus the errno value: 0x8002000E carries 14, the number the kevent
   checks read from __error. The constants are unsigned, hence the casts to int in the comparisons. */
#define ERROR_NO_ENTRY 0x80020002
#define ERROR_BAD_QUEUE 0x80020009
#define ERROR_FAULT 0x8002000E
#define ERROR_INVALID 0x80020016
#define ERROR_TIMED_OUT 0x8002003C
#define ERROR_NAME_TOO_LONG 0x8002003F
#define MINUTE_US 60000000u

/* An address no guest record lives at. */
#define UNMAPPED ((void*)0x10)

static void leave(int step) {
    exit(step);
}

/* Evaluates the condition exactly once, so the call under test can stand inside it. */
#define CHECK(step, condition)         \
    do {                               \
        if (!(condition)) leave(step); \
    } while (0)

/* Written before the second thread is created and not changed afterwards, so that thread reads it
   without a lock. */
static s64 queue;
/* Only its address is used, as a user-data value that can be recognised when the event comes back. */
static int trigger_udata;

static void* trigger_later(void* arg) {
    (void)arg;
    sceKernelUsleep(2000);
    /* The trigger's answer becomes the thread's result, so a failure here shows up at check 16 as
       a non-null pointer. */
    return (void*)(long)sceKernelTriggerUserEvent(queue, 2, &trigger_udata);
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    CHECK(1, sceKernelCreateEqueue(&queue, "guest events") == 0);
    /* Never triggered: if it were reported, check 14 would fail, since that accepts only id 2. */
    CHECK(2, sceKernelAddUserEvent(queue, 1) == 0);
    CHECK(3, sceKernelAddUserEventEdge(queue, 2) == 0);
    CHECK(4, sceKernelAddTimerEvent(queue, 3, 2000, 0) == 0);
    const struct timespec_ regular = {0, 5000000}; /* 5 ms: served by the kernel service */
    CHECK(5, sceKernelAddHRTimerEvent(queue, 4, &regular, 0) == 0);
    /* Id 7 was never added, so there is nothing to trigger. */
    CHECK(6, sceKernelTriggerUserEvent(queue, 7, 0) == (int)ERROR_NO_ENTRY);

    void* thread = 0;
    /* Must follow the adding of event 2, or the trigger could find no entry, as id 7 does above. */
    CHECK(7, scePthreadCreate(&thread, 0, trigger_later, 0, "trigger") == 0);

    /* Every event comes: the timer, the HR timer and the user event of the other thread. */
    unsigned seen = 0;
    /* The events may come in any order and grouping. Each kind sets its own bit, 1 + 2 + 4 = 7,
       and a timer that fires again just sets its bit once more. */
    while (seen != 0x7u) {
        struct kernel_event events[4];
        int count = 0;
        u32 timeout = MINUTE_US;
        CHECK(10, sceKernelWaitEqueue(queue, events, 4, &count, &timeout) == 0);
        CHECK(11, count >= 1 && count <= 4);
        for (int i = 0; i < count; ++i) {
            const int filter = sceKernelGetEventFilter(&events[i]);
            const u64 id = sceKernelGetEventId(&events[i]);
            if (filter == FILTER_TIMER) {
                /* The data counts expiries, and a repeating timer may have expired more than once
                   before it is fetched, so no exact count is asked. */
                CHECK(12, id == 3 && sceKernelGetEventData(&events[i]) >= 1);
                seen |= 1u;
            } else if (filter == FILTER_HR_TIMER) {
                CHECK(13, id == 4 && sceKernelGetEventData(&events[i]) == 1);
                seen |= 2u;
            } else if (filter == FILTER_USER) {
                CHECK(14, id == 2 && sceKernelGetEventUserData(&events[i]) == &trigger_udata);
                seen |= 4u;
            } else {
                leave(15);
            }
        }
    }
    /* Starts non-null, so a join that leaves it unwritten fails the check. */
    void* result = (void*)1;
    CHECK(16, scePthreadJoin(thread, &result) == 0 && result == 0);
    /* Still registered after firing, unlike the HR timer. Left in place, it could fill the single
       slot at check 21 or end the wait that check 35 expects to time out. */
    CHECK(17, sceKernelDeleteTimerEvent(queue, 3) == 0);
    CHECK(18, sceKernelDeleteHRTimerEvent(queue, 4) == (int)ERROR_NO_ENTRY); /* one-shot: gone */

    /* A short HR timer is served by the waiting thread and counts its one expiry. */
    const struct timespec_ short_delay = {0, 300000};
    CHECK(20, sceKernelAddHRTimerEvent(queue, 5, &short_delay, &trigger_udata) == 0);
    {
        struct kernel_event ev;
        int count = 0;
        u32 timeout = MINUTE_US;
        CHECK(21, sceKernelWaitEqueue(queue, &ev, 1, &count, &timeout) == 0 && count == 1);
        CHECK(22, ev.ident == 5 && ev.filter == FILTER_HR_TIMER && ev.data == 1);
    }

    /* Bad pointers and counts are answered with codes. */
    {
        struct kernel_event ev;
        /* Starts at -1 so that check 34 can tell a written 0 from an untouched variable. */
        int count = -1;
        u32 no_wait = 0;
        CHECK(30, sceKernelWaitEqueue(queue, 0, 1, &count, &no_wait) == (int)ERROR_FAULT);
        CHECK(31, sceKernelWaitEqueue(queue, UNMAPPED, 1, &count, &no_wait) == (int)ERROR_FAULT);
        CHECK(32, sceKernelWaitEqueue(queue, &ev, 1, UNMAPPED, &no_wait) == (int)ERROR_FAULT);
        CHECK(33, sceKernelWaitEqueue(queue, &ev, 0, &count, &no_wait) == (int)ERROR_INVALID);
        CHECK(34, count == 0);
        /* The queue now holds only user events with no trigger pending, so a zero timeout ends
           without an event. */
        CHECK(35, sceKernelWaitEqueue(queue, &ev, 1, &count, &no_wait) == (int)ERROR_TIMED_OUT);
        CHECK(36, sceKernelAddHRTimerEvent(queue, 6, UNMAPPED, 0) == (int)ERROR_FAULT);
        CHECK(37, sceKernelCreateEqueue(UNMAPPED, "x") == (int)ERROR_FAULT);
        s64 other = 0;
        CHECK(38, sceKernelCreateEqueue(&other, "a name of thirty-three characters") ==
                      (int)ERROR_NAME_TOO_LONG);
        CHECK(39, sceKernelGetEventData(0) == 0 && sceKernelGetEventUserData(0) == 0);
    }

    /* kqueue and kevent: add and trigger in one change, bad lists set errno. */
    {
        const int kq = posix_kqueue();
        CHECK(40, kq >= 0x40000);
        /* The flags are EV_ADD and EV_CLEAR, and the fflags value is NOTE_TRIGGER, so the same
           kevent call can already return the event. */
        const struct kernel_event change = {8, FILTER_USER, 0x1 | 0x20, 0x01000000, 0, 0x99};
        struct kernel_event ev;
        /* A zero timeout makes kevent poll; a null pointer would let it block. */
        const struct timespec_ poll = {0, 0};
        CHECK(41, posix_kevent(kq, &change, 1, &ev, 1, &poll) == 1 && ev.ident == 8 && ev.udata == 0x99);
        CHECK(42, posix_kevent(kq, 0, 0, UNMAPPED, 1, &poll) == -1 && *__error() == 14);
        /* One more than the largest int, passed in a 64-bit count so that it arrives untruncated. */
        CHECK(43, posix_kevent(kq, 0, 0, &ev, 0x80000000ull, &poll) == -1 && *__error() == 22);
        CHECK(44, posix_kevent(kq, UNMAPPED, 1, &ev, 1, &poll) == -1 && *__error() == 14);
        CHECK(45, sceKernelDeleteEqueue(kq) == 0);
        CHECK(46, posix_kevent(kq, 0, 0, &ev, 1, &poll) == -1 && *__error() == 9);
    }

    /* A deleted queue is unknown. */
    CHECK(50, sceKernelDeleteEqueue(queue) == 0);
    /* The variable still holds the old handle, and no queue is created in between that could take
       its number. */
    CHECK(51, sceKernelDeleteEqueue(queue) == (int)ERROR_BAD_QUEUE);
    CHECK(52, sceKernelAddUserEvent(queue, 1) == (int)ERROR_BAD_QUEUE);
    exit(0);
}
