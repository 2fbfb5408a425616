/*
 * Keeps one set of subscribers per interrupt number and delivers signals to them synchronously, on
 * the thread that raises them. Each number has its own lock, held while handlers run, so a handler
 * that registers, unregisters or signals on its own interrupt would lock a mutex its thread
 * already holds. Working on a different interrupt takes a different lock.
 */
#include "core/platform.h"

#include "common/assert.h"
#include "common/log.h"

namespace Platform {

std::string_view NameOf(InterruptId id) {
    switch (id) {
    case InterruptId::Compute0RelMem:
        return "Compute0RelMem";
    case InterruptId::Compute1RelMem:
        return "Compute1RelMem";
    case InterruptId::Compute2RelMem:
        return "Compute2RelMem";
    case InterruptId::Compute3RelMem:
        return "Compute3RelMem";
    case InterruptId::Compute4RelMem:
        return "Compute4RelMem";
    case InterruptId::Compute5RelMem:
        return "Compute5RelMem";
    case InterruptId::Compute6RelMem:
        return "Compute6RelMem";
    case InterruptId::GfxFlip:
        return "GfxFlip";
    case InterruptId::GpuIdle:
        return "GpuIdle";
    case InterruptId::GfxEop:
        return "GfxEop";
    }
    // Numbers without an enumerator, such as 7, end here although the range assertions let them
    // through.
    return {};
}

void IrqController::Register(InterruptId irq, IrqHandler handler, void* uid) {
    // Checked before the number is used as an index; 64 is the last one accepted.
    ASSERT_MSG(static_cast<u32>(irq) <= InterruptIdMax, "Invalid IRQ number");
    auto& ctx = irq_contexts[static_cast<u32>(irq)];
    std::scoped_lock lock{ctx.m_lock};
    ASSERT_MSG(!ctx.persistent_handlers.contains(uid), "The handler is already registered!");
    ctx.persistent_handlers.emplace(uid, std::move(handler));
}

void IrqController::RegisterOnce(InterruptId irq, IrqHandler handler) {
    ASSERT_MSG(static_cast<u32>(irq) <= InterruptIdMax, "Invalid IRQ number");
    auto& ctx = irq_contexts[static_cast<u32>(irq)];
    std::scoped_lock lock{ctx.m_lock};
    ctx.one_time_subscribers.push_back(std::move(handler));
}

void IrqController::Unregister(InterruptId irq, void* uid) {
    ASSERT_MSG(static_cast<u32>(irq) <= InterruptIdMax, "Invalid IRQ number");
    auto& ctx = irq_contexts[static_cast<u32>(irq)];
    std::scoped_lock lock{ctx.m_lock};
    ctx.persistent_handlers.erase(uid);
}

void IrqController::Signal(InterruptId irq) {
    ASSERT_MSG(static_cast<u32>(irq) <= InterruptIdMax, "Unexpected IRQ signaled");
    auto& ctx = irq_contexts[static_cast<u32>(irq)];
    std::scoped_lock lock{ctx.m_lock};
    LOG_TRACE(Core, "IRQ signaled: {}", NameOf(irq));
    // The map is unordered, so persistent handlers must not rely on running in registration order.
    for (auto& [uid, handler] : ctx.persistent_handlers) {
        handler(irq);
    }
    // One subscriber per signal: with two queued, the second waits for the next signal.
    if (!ctx.one_time_subscribers.empty()) {
        // Taken off before it runs, so that a handler that throws cannot leave it behind.
        IrqHandler handler = std::move(ctx.one_time_subscribers.front());
        ctx.one_time_subscribers.pop_front();
        handler(irq);
    }
}

} // namespace Platform
