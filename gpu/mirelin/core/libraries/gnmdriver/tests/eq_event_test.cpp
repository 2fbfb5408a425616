// End-of-pipe events: the driver connects the game's event queues to the GPU's interrupts.

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/equeue.h"
#include "core/platform.h"

namespace eq_event_test {
namespace {

using namespace Libraries::GnmDriver;
using Libraries::Kernel::EqueueRef;
using Libraries::Kernel::OrbisKernelEvent;
using Platform::InterruptId;

void Raise(InterruptId id) {
    Common::Singleton<Platform::IrqController>::Instance()->Signal(id);
}

s64 NewQueue() {
    const s64 handle = Libraries::Kernel::NextEqueueHandle();
    Libraries::Kernel::CreateEqueue(handle, "eop");
    return handle;
}

// What a wait that does not sleep delivers now.
std::vector<OrbisKernelEvent> Poll(s64 handle) {
    std::vector<OrbisKernelEvent> events(8);
    const u32 no_wait = 0;
    const int count = Libraries::Kernel::GetEqueue(handle)->WaitForEvents(events.data(), 8, &no_wait);
    events.resize(std::max(count, 0));
    return events;
}

TEST(EqEvent, EndOfPipeTriggersTheSubscribedQueueWithItsIdentifier) {
    const s64 q = NewQueue();
    int udata = 0;
    ASSERT_EQ(sceGnmAddEqEvent(q, 64, &udata), 0);
    EXPECT_TRUE(Poll(q).empty());
    Raise(InterruptId::GfxEop);
    auto events = Poll(q);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ident, 64u);
    EXPECT_EQ(events[0].filter, -14);
    EXPECT_EQ(events[0].flags, OrbisKernelEvent::Clear) << "stored without Add, with Clear";
    EXPECT_EQ(events[0].udata, reinterpret_cast<u64>(&udata));
    EXPECT_EQ(sceGnmGetEqEventType(&events[0]), 64);

    ASSERT_EQ(sceGnmDeleteEqEvent(q, 64), 0);
    Raise(InterruptId::GfxEop);
    EXPECT_TRUE(Poll(q).empty()) << "deleted: no more deliveries";
    EXPECT_FALSE(Libraries::Kernel::GetEqueue(q)->EventExists(64, -14));
    EXPECT_TRUE(Libraries::Kernel::DeleteEqueue(q));
}

TEST(EqEvent, IdentifiersAndHandlesOutsideTheirRange) {
    const s64 q = NewQueue();
    const EqueueRef queue = Libraries::Kernel::GetEqueue(q);
    EXPECT_EQ(sceGnmAddEqEvent(0x7777, 64, nullptr), static_cast<s32>(0x80020009));
    EXPECT_EQ(sceGnmDeleteEqEvent(0x7777, 64), static_cast<s32>(0x80020009));
    // Low 32 bits above 64: refused, nothing added.
    EXPECT_EQ(sceGnmAddEqEvent(q, 65, nullptr), static_cast<s32>(0x80020016));
    EXPECT_FALSE(queue->EventExists(65, -14));
    EXPECT_EQ(sceGnmAddEqEvent(q, 0x100000040ull, nullptr), 0) << "low 32 bits are 64";
    EXPECT_EQ(sceGnmDeleteEqEvent(q, 65), 0);
    // 8 is accepted but never triggers its event.
    ASSERT_EQ(sceGnmAddEqEvent(q, 8, nullptr), 0);
    Raise(InterruptId::GfxFlip);
    EXPECT_TRUE(Poll(q).empty());
    // A second add of the same identifier keeps one subscription: one trigger, one event.
    ASSERT_EQ(sceGnmAddEqEvent(q, 0x100000040ull, nullptr), 0);
    Raise(InterruptId::GfxEop);
    const auto events = Poll(q);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, 0x100000040ull);
    EXPECT_TRUE(Libraries::Kernel::DeleteEqueue(q));
}

TEST(EqEvent, TwoQueuesOnOneComputeInterruptAndADeletedQueueIsNeverReached) {
    const s64 a = NewQueue();
    const s64 b = NewQueue();
    ASSERT_EQ(sceGnmAddEqEvent(a, 0, nullptr), 0);
    ASSERT_EQ(sceGnmAddEqEvent(b, 0, nullptr), 0);
    Raise(InterruptId::Compute0RelMem);
    EXPECT_EQ(Poll(a).size(), 1u);
    EXPECT_EQ(Poll(b).size(), 1u);
    // Deleted without sceGnmDeleteEqEvent: its subscription goes with it (the sanitizers catch
    // any later use of the freed queue).
    std::weak_ptr<Libraries::Kernel::EqueueInternal> gone = Libraries::Kernel::GetEqueue(a);
    ASSERT_TRUE(Libraries::Kernel::DeleteEqueue(a));
    EXPECT_TRUE(gone.expired()) << "the interrupt handler no longer holds the queue";
    Raise(InterruptId::Compute0RelMem);
    EXPECT_EQ(Poll(b).size(), 1u);
    ASSERT_TRUE(Libraries::Kernel::DeleteEqueue(b));
    Raise(InterruptId::Compute0RelMem);
}

} // namespace
} // namespace eq_event_test
