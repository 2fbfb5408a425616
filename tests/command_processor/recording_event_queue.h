// A kernel event queue for tests: keeps its events, counts triggers, and is found by handle
// through the lookup the driver library uses. Deleting one tells the driver first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/libraries/gnmdriver/event_queue.h"

namespace Testing {

class RecordingEventQueue final : public Libraries::GnmDriver::EventQueue {
public:
    bool AddEvent(Libraries::Kernel::EqueueEvent& event) override {
        std::scoped_lock lock{mutex};
        for (auto& e : events) {
            if (e.event.ident == event.event.ident && e.event.filter == event.event.filter) {
                e = event;
                return true;
            }
        }
        events.push_back(event);
        return true;
    }
    bool RemoveEvent(u64 ident, s16 filter) override {
        std::scoped_lock lock{mutex};
        for (auto it = events.begin(); it != events.end(); ++it) {
            if (it->event.ident == ident && it->event.filter == filter) {
                events.erase(it);
                return true;
            }
        }
        return false;
    }
    bool TriggerEvent(u64 ident, s16 filter, void* trigger_data) override {
        bool found = false;
        {
            std::scoped_lock lock{mutex};
            ++triggers;
            for (auto& e : events) {
                if (e.event.ident == ident && e.event.filter == filter) {
                    e.is_triggered = true;
                    e.event.data = reinterpret_cast<u64>(trigger_data);
                    found = true;
                }
            }
            if (echo) {
                std::printf("CP: Trigger %llu\n", static_cast<unsigned long long>(ident));
                std::fflush(stdout);
            }
        }
        cv.notify_one();
        return found;
    }

    // Waits until an event is triggered or the time-out passes (negative: none); hands out up
    // to max triggered events, which are then no longer triggered. Returns their number.
    int Wait(Libraries::Kernel::OrbisKernelEvent* out, int max, std::chrono::microseconds timeout) {
        std::unique_lock lock{mutex};
        const auto ready = [this] {
            for (const auto& e : events) {
                if (e.is_triggered) {
                    return true;
                }
            }
            return false;
        };
        if (timeout.count() < 0) {
            cv.wait(lock, ready);
        } else if (!cv.wait_for(lock, timeout, ready)) {
            return 0;
        }
        int count = 0;
        for (auto& e : events) {
            if (e.is_triggered && count < max) {
                out[count++] = e.event;
                e.is_triggered = false;
            }
        }
        return count;
    }

    // Prints "CP: Trigger <ident>" for every trigger.
    static inline bool echo = false;

    std::vector<Libraries::Kernel::EqueueEvent> Events() {
        std::scoped_lock lock{mutex};
        return events;
    }
    int Triggers() {
        std::scoped_lock lock{mutex};
        return triggers;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Libraries::Kernel::EqueueEvent> events;
    int triggers = 0;
};

// Queues by guest handle, installed as the driver library's lookup.
class EventQueues {
public:
    static EventQueues& Get() {
        static EventQueues instance;
        return instance;
    }
    EventQueues() { Libraries::GnmDriver::SetEventQueueLookup(&Lookup); }

    s64 Create() {
        std::scoped_lock lock{mutex};
        const s64 handle = next++;
        queues[handle] = std::make_unique<RecordingEventQueue>();
        return handle;
    }
    RecordingEventQueue* Find(s64 handle) {
        std::scoped_lock lock{mutex};
        const auto it = queues.find(handle);
        return it != queues.end() ? it->second.get() : nullptr;
    }
    // Tells the driver, then frees the queue.
    void Delete(s64 handle) {
        std::unique_ptr<RecordingEventQueue> queue;
        {
            std::scoped_lock lock{mutex};
            queue = std::move(queues[handle]);
            queues.erase(handle);
        }
        Libraries::GnmDriver::OnEqueueDeleted(queue.get());
    }

private:
    static Libraries::GnmDriver::EventQueue* Lookup(s64 handle) { return Get().Find(handle); }

    std::mutex mutex;
    std::map<s64, std::unique_ptr<RecordingEventQueue>> queues;
    s64 next = 0x100;
};

} // namespace Testing
