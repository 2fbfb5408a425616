// What the driver library needs of the kernel event queues for its end-of-pipe events: the
// guest-visible kernel event, the queue a guest handle names and its three event operations.
// The event-queue library implements EventQueue and installs the handle lookup; it calls
// OnEqueueDeleted before a queue goes away, so that no interrupt subscription outlives it.
#pragma once

#include "common/types.h"

namespace Libraries::Kernel {

// The record a kernel event queue delivers to the game (32 bytes, little-endian).
struct OrbisKernelEvent {
    u64 ident;
    s16 filter;
    u16 flags;
    u32 fflags;
    u64 data;
    u64 udata; // guest pointer
};
static_assert(sizeof(OrbisKernelEvent) == 32);

inline constexpr s16 EVFILT_GRAPHICS_CORE = -14;
inline constexpr u16 EV_ADD = 1;

struct EqueueEvent {
    OrbisKernelEvent event{};
    void* data{};
    u64 time_added{};
    u64 timer_interval{};
    void* timer{};
    bool is_triggered{};
};

} // namespace Libraries::Kernel

namespace Libraries::GnmDriver {

class EventQueue {
public:
    virtual ~EventQueue() = default;
    // Adds the event, or updates the entry with the same ident and filter.
    virtual bool AddEvent(Kernel::EqueueEvent& event) = 0;
    // Removes the first entry with that ident and filter.
    virtual bool RemoveEvent(u64 ident, s16 filter) = 0;
    // Marks the matching entries triggered (storing trigger_data into a graphics event's data)
    // and wakes one waiter.
    virtual bool TriggerEvent(u64 ident, s16 filter, void* trigger_data) = 0;
};

// Installs the lookup of the queue a guest handle names (null: none).
void SetEventQueueLookup(EventQueue* (*lookup)(s64 handle));
// Unregisters every interrupt subscription of a queue that is being deleted.
void OnEqueueDeleted(EventQueue* queue);

} // namespace Libraries::GnmDriver
