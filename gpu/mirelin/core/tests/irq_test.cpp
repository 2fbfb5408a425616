/*
 * Tests the interrupt controller by letting named handlers append to a list and comparing that
 * list with the expected order of calls. Further tests check that keys belong to one interrupt,
 * that the handler is given the signalled number, and that invalid use ends the process with the
 * assertion's message and exit code.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform.h"

namespace {

using Platform::InterruptId;
using Platform::IrqController;

struct Trace {
    std::vector<std::string> events;
    Platform::IrqHandler Named(std::string name) {
        // The handler keeps a pointer to this Trace, so it must not be called after the Trace is
        // gone.
        return [this, name](InterruptId) { events.push_back(name); };
    }
};

TEST(IrqController, DeliversPersistentHandlersFirstAndOneSubscriberPerSignal) {
    struct Case {
        const char* what;
        int persistent;      // persistent handlers registered (keys 1..n)
        int one_time;        // one-time subscribers queued
        int signals;
        std::vector<std::string> expected;
    };
    // No row has more than one persistent handler, since their order among themselves is not
    // fixed. In the last row the first signal gives p1 and once0, and the second only p1.
    const std::vector<Case> cases{
        {"no subscribers", 0, 0, 2, {}},
        {"two one-time need two signals, oldest first", 0, 2, 1, {"once0"}},
        {"two one-time, two signals", 0, 2, 2, {"once0", "once1"}},
        {"persistent before one-time", 1, 1, 1, {"p1", "once0"}},
        {"persistent stays, one-time consumed", 1, 1, 2, {"p1", "once0", "p1"}},
    };
    for (const auto& c : cases) {
        IrqController irq;
        Trace trace;
        for (int i = 1; i <= c.persistent; ++i) {
            irq.Register(InterruptId::GfxFlip, trace.Named(std::string{"p"}.append(std::to_string(i))),
                         reinterpret_cast<void*>(static_cast<uintptr_t>(i)));
        }
        for (int i = 0; i < c.one_time; ++i) {
            irq.RegisterOnce(InterruptId::GfxFlip, trace.Named(std::string{"once"}.append(std::to_string(i))));
        }
        for (int i = 0; i < c.signals; ++i) {
            irq.Signal(InterruptId::GfxFlip);
        }
        EXPECT_EQ(trace.events, c.expected) << c.what;
    }
}

TEST(IrqController, KeysAreSeparatePerInterruptAndUnregisterStopsDelivery) {
    IrqController irq;
    Trace trace;
    int key = 0;
    irq.Register(InterruptId::GfxEop, trace.Named("eop"), &key);
    // The same key under a second interrupt is a separate entry, so removing it from GfxEop leaves
    // this one in place, as the final c3 shows.
    irq.Register(InterruptId::Compute3RelMem, trace.Named("c3"), &key);
    irq.Register(InterruptId::GpuIdle, trace.Named("idle"), nullptr);
    irq.Signal(InterruptId::Compute3RelMem);
    irq.Signal(InterruptId::GfxEop);
    irq.Signal(InterruptId::GpuIdle);
    irq.Unregister(InterruptId::GfxEop, &key);
    irq.Unregister(InterruptId::GfxEop, &key); // absent: nothing
    irq.Signal(InterruptId::GfxEop);
    irq.Signal(InterruptId::Compute3RelMem);
    EXPECT_EQ(trace.events, (std::vector<std::string>{"c3", "eop", "idle", "c3"}));
}

TEST(IrqController, HandlerReceivesTheSignalledNumber) {
    IrqController irq;
    // Starts as a different number, so the test also fails if the handler is not called.
    InterruptId seen = InterruptId::GpuIdle;
    irq.RegisterOnce(InterruptId::Compute6RelMem, [&](InterruptId id) { seen = id; });
    irq.Signal(InterruptId::Compute6RelMem);
    EXPECT_EQ(seen, InterruptId::Compute6RelMem);
}

using IrqControllerDeathTest = ::testing::Test;

TEST_F(IrqControllerDeathTest, InvalidUseStopsWithTheAssertionExit) {
    struct Case {
        const char* what;
        void (*run)();
        const char* message;
    };
    // Each controller is built inside its function, so the failure happens in the child process of
    // EXPECT_EXIT. The number 65 is the first one past InterruptIdMax.
    const Case cases[] = {
        {"same key twice",
         [] {
             IrqController irq;
             irq.Register(InterruptId::GfxEop, [](InterruptId) {}, nullptr);
             irq.Register(InterruptId::GfxEop, [](InterruptId) {}, nullptr);
         },
         "Assertion Failed!\nThe handler is already registered!"},
        {"signal 65",
         [] {
             IrqController irq;
             irq.Signal(static_cast<InterruptId>(65));
         },
         "Assertion Failed!\nUnexpected IRQ signaled"},
        {"register 65",
         [] {
             IrqController irq;
             irq.Register(static_cast<InterruptId>(65), [](InterruptId) {}, nullptr);
         },
         "Assertion Failed!\nInvalid IRQ number"},
    };
    for (const auto& c : cases) {
        // The message is matched as a pattern against what the child writes to stderr.
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(23), c.message) << c.what;
    }
}

} // namespace
