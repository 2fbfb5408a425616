// Prints round trips per second of two threads bouncing a user event between two event queues
// (each thread waits on its own queue and triggers the other's), of the same exchange over a
// mutex and two condition variables, and the ratio of the two.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/libraries/kernel/equeue.h"

namespace {

using namespace Libraries::Kernel;
using Clock = std::chrono::steady_clock;

// Times two versions of the same two-thread hand-off and prints both rates. In each version the
// calling thread serves first and a partner thread answers, both running one shared lambda, so a
// round trip is one wake-up in each direction. The clock covers starting and joining the partner
// in both versions, which keeps the ratio fair.
constexpr int RoundTrips = 100'000;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double EventQueuePingPong() {
    OrbisKernelEqueue ping = 0, pong = 0;
    sceKernelCreateEqueue(&ping, "ping");
    sceKernelCreateEqueue(&pong, "pong");
    sceKernelAddUserEventEdge(ping, 1);
    sceKernelAddUserEventEdge(pong, 1);
    // With serve_first the caller triggers before it waits; the partner waits before it triggers.
    // If both waited first, neither queue would ever be triggered. The partner may not yet be
    // waiting at the first trigger, so the loop relies on the queue keeping it.
    const auto bounce = [](OrbisKernelEqueue mine, OrbisKernelEqueue other, bool serve_first) {
        OrbisKernelEvent ev{};
        int out = 0;
        for (int i = 0; i < RoundTrips; ++i) {
            if (serve_first) {
                sceKernelTriggerUserEvent(other, 1, nullptr);
            }
            sceKernelWaitEqueue(mine, &ev, 1, &out, nullptr);
            if (!serve_first) {
                sceKernelTriggerUserEvent(other, 1, nullptr);
            }
        }
    };
    const auto start = Clock::now();
    std::thread partner{[&] { bounce(pong, ping, false); }};
    bounce(ping, pong, true);
    partner.join();
    // Taken before the queues are deleted, so their teardown is not timed.
    const double seconds = Seconds(Clock::now() - start);
    sceKernelDeleteEqueue(ping);
    sceKernelDeleteEqueue(pong);
    return RoundTrips / seconds;
}

double ConditionVariablePingPong() {
    std::mutex mutex;
    std::condition_variable cv_ping, cv_pong;
    bool ping = false, pong = false;
    const auto bounce = [&](bool& mine, std::condition_variable& my_cv, bool& other,
                            std::condition_variable& other_cv, bool serve_first) {
        for (int i = 0; i < RoundTrips; ++i) {
            if (serve_first) {
                {
                    std::scoped_lock lock{mutex};
                    other = true;
                }
                other_cv.notify_one();
            }
            {
                std::unique_lock lock{mutex};
                // The flag keeps a notification sent before this thread waits, and guards against
                // spurious wake-ups.
                my_cv.wait(lock, [&] { return mine; });
                // Cleared under the lock, so the next wait needs a new hand-off.
                mine = false;
            }
            if (!serve_first) {
                {
                    std::scoped_lock lock{mutex};
                    other = true;
                }
                other_cv.notify_one();
            }
        }
    };
    const auto start = Clock::now();
    std::thread partner{[&] { bounce(pong, cv_pong, ping, cv_ping, false); }};
    bounce(ping, cv_ping, pong, cv_pong, true);
    partner.join();
    return RoundTrips / Seconds(Clock::now() - start);
}

} // namespace

int main() {
    const double queues = EventQueuePingPong();
    const double plain = ConditionVariablePingPong();
    std::printf("event queues:        %10.0f round trips/s\n", queues);
    std::printf("condition variables: %10.0f round trips/s\n", plain);
    // Above 1 the condition variables are faster: 300000 against 200000 round trips gives 1.50.
    std::printf("ratio (cv / queues): %10.2f\n", plain / queues);
    return 0;
}
