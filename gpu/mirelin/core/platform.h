// The emulated GPU's interrupt controller: the command processor raises interrupts, and the
// driver and video-out libraries subscribe to them.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "common/types.h"

namespace Platform {

enum class InterruptId : u32 {
    Compute0RelMem = 0,
    Compute1RelMem = 1,
    Compute2RelMem = 2,
    Compute3RelMem = 3,
    Compute4RelMem = 4,
    Compute5RelMem = 5,
    Compute6RelMem = 6,
    GfxFlip = 8,
    GpuIdle = 9,
    GfxEop = 64,
};

inline constexpr u32 InterruptIdMax = 64;

// The enumerator's name; empty for a number no interrupt has.
[[nodiscard]] std::string_view NameOf(InterruptId id);

using IrqHandler = std::function<void(InterruptId)>;

class IrqController {
public:
    // Adds a persistent handler under an owner key (null allowed). A key already registered
    // for that interrupt is an invariant failure.
    void Register(InterruptId irq, IrqHandler handler, void* uid);
    // Appends a handler that is called once, by the next signal that reaches it.
    void RegisterOnce(InterruptId irq, IrqHandler handler);
    // Removes the persistent handler of the key; an absent key does nothing.
    void Unregister(InterruptId irq, void* uid);
    // Calls every persistent handler, then the oldest one-time subscriber (only one per
    // signal), on the calling thread with the interrupt's lock held.
    void Signal(InterruptId irq);

private:
    struct IrqContext {
        std::unordered_map<void*, IrqHandler> persistent_handlers;
        std::deque<IrqHandler> one_time_subscribers;
        std::mutex m_lock;
    };

    std::array<IrqContext, InterruptIdMax + 1> irq_contexts{};
};

} // namespace Platform
