// End-of-pipe events: the driver connects the game's event queues to the GPU's interrupts.

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/platform.h"
#include "tests/command_processor/recording_event_queue.h"

namespace {

using namespace Libraries::GnmDriver;
using Platform::InterruptId;
using Testing::EventQueues;

void Raise(InterruptId id) {
    Common::Singleton<Platform::IrqController>::Instance()->Signal(id);
}

TEST(EqEvent, EndOfPipeTriggersTheSubscribedQueueWithItsIdentifier) {
    const s64 q = EventQueues::Get().Create();
    auto* queue = EventQueues::Get().Find(q);
    int udata = 0;
    ASSERT_EQ(sceGnmAddEqEvent(q, 64, &udata), 0);
    auto events = queue->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event.ident, 64u);
    EXPECT_EQ(events[0].event.filter, -14);
    EXPECT_EQ(events[0].event.flags, 1);
    EXPECT_EQ(events[0].event.udata, reinterpret_cast<u64>(&udata));
    Raise(InterruptId::GfxEop);
    Raise(InterruptId::GfxEop);
    EXPECT_EQ(queue->Triggers(), 2);
    events = queue->Events();
    EXPECT_TRUE(events[0].is_triggered);
    EXPECT_EQ(sceGnmGetEqEventType(&events[0].event), 64);

    ASSERT_EQ(sceGnmDeleteEqEvent(q, 64), 0);
    Raise(InterruptId::GfxEop);
    EXPECT_EQ(queue->Triggers(), 2) << "deleted: no more deliveries";
    EXPECT_TRUE(queue->Events().empty());
    EventQueues::Get().Delete(q);
}

TEST(EqEvent, IdentifiersAndHandlesOutsideTheirRange) {
    const s64 q = EventQueues::Get().Create();
    auto* queue = EventQueues::Get().Find(q);
    EXPECT_EQ(sceGnmAddEqEvent(0x7777, 64, nullptr), static_cast<s32>(0x80020009));
    EXPECT_EQ(sceGnmDeleteEqEvent(0x7777, 64), static_cast<s32>(0x80020009));
    // Low 32 bits above 64: refused, nothing added.
    EXPECT_EQ(sceGnmAddEqEvent(q, 65, nullptr), static_cast<s32>(0x80020016));
    EXPECT_EQ(sceGnmAddEqEvent(q, 0x100000040ull, nullptr), 0) << "low 32 bits are 64";
    EXPECT_EQ(queue->Events().size(), 1u);
    EXPECT_EQ(sceGnmDeleteEqEvent(q, 65), 0);
    // 8 is accepted but never triggers its event.
    ASSERT_EQ(sceGnmAddEqEvent(q, 8, nullptr), 0);
    Raise(InterruptId::GfxFlip);
    EXPECT_EQ(queue->Triggers(), 0);
    // A second add of the same identifier keeps one subscription.
    ASSERT_EQ(sceGnmAddEqEvent(q, 0x100000040ull, nullptr), 0);
    Raise(InterruptId::GfxEop);
    EXPECT_EQ(queue->Triggers(), 1);
    EXPECT_EQ(queue->Events()[0].event.data, 0x100000040ull);
    EventQueues::Get().Delete(q);
}

TEST(EqEvent, TwoQueuesOnOneComputeInterruptAndADeletedQueueIsNeverReached) {
    const s64 a = EventQueues::Get().Create();
    const s64 b = EventQueues::Get().Create();
    ASSERT_EQ(sceGnmAddEqEvent(a, 0, nullptr), 0);
    ASSERT_EQ(sceGnmAddEqEvent(b, 0, nullptr), 0);
    Raise(InterruptId::Compute0RelMem);
    EXPECT_EQ(EventQueues::Get().Find(a)->Triggers(), 1);
    EXPECT_EQ(EventQueues::Get().Find(b)->Triggers(), 1);
    // Deleted without sceGnmDeleteEqEvent: its subscription goes with it (the sanitizers catch
    // any later use of the freed queue).
    EventQueues::Get().Delete(a);
    Raise(InterruptId::Compute0RelMem);
    EXPECT_EQ(EventQueues::Get().Find(b)->Triggers(), 2);
    EventQueues::Get().Delete(b);
    Raise(InterruptId::Compute0RelMem);
}

} // namespace
