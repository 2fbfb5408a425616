/*
 * Holds two tables of fault handlers, indexed by priority, and offers a fault to them until one
 * returns true. Registration takes a mutex, while dispatch only does atomic loads. Slots go from
 * null to a handler once and are not cleared here, so a handler must stay callable as long as
 * faults can be dispatched.
 */
#include "core/signals.h"

#include "common/assert.h"
#include "fault/fault.h"

namespace Core {

SignalDispatch& SignalDispatch::Instance() {
    static SignalDispatch instance;
    return instance;
}

namespace {
template <typename Handler>
void Publish(std::mutex& mutex, std::array<std::atomic<Handler>, SignalDispatch::NumPriorities>& slots,
             Handler handler, u32 priority) {
    ASSERT(priority < SignalDispatch::NumPriorities && handler != nullptr);
    std::scoped_lock lock{mutex};
    // The relaxed load is enough because the mutex already orders the writers. The release store
    // pairs with the acquire load in dispatch.
    if (slots[priority].load(std::memory_order_relaxed) == nullptr) {
        slots[priority].store(handler, std::memory_order_release);
    }
}
} // namespace

void SignalDispatch::RegisterAccessViolationHandler(AccessViolationHandler handler, u32 priority) {
    Publish(registration_mutex, access_violation_handlers, handler, priority);
}

void SignalDispatch::RegisterIllegalInstructionHandler(IllegalInstructionHandler handler,
                                                       u32 priority) {
    Publish(registration_mutex, illegal_instruction_handlers, handler, priority);
}

bool SignalDispatch::DispatchAccessViolation(void* context, void* fault_address) const noexcept {
    for (const auto& slot : access_violation_handlers) {
        // An empty slot is skipped, so priorities may have gaps.
        if (const AccessViolationHandler handler = slot.load(std::memory_order_acquire)) {
            if (handler(context, fault_address)) {
                return true;
            }
        }
    }
    return false;
}

bool SignalDispatch::DispatchIllegalInstruction(void* context) const noexcept {
    for (const auto& slot : illegal_instruction_handlers) {
        if (const IllegalInstructionHandler handler = slot.load(std::memory_order_acquire)) {
            if (handler(context)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace Core

namespace Common {
u64 GetRip(void* context) noexcept {
    // The cast is unchecked: context must really point to a FaultRecord.
    return static_cast<FaultRecord*>(context)->Rip();
}
} // namespace Common
