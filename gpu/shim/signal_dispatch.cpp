/*
 * Keeps two tables of fault handlers, one slot per priority, and offers a fault to them in slot
 * order until one claims it. Registration for both tables goes through one template that
 * serialises writers with a mutex, while dispatch only loads atomics, so a fault taken in the
 * middle of a registration cannot block on it. The C entry point at the end turns the access
 * violation result into 1 or 0.
 */
#include "shim/signal_dispatch.h"

#include "common/assert.h"

namespace Core {

namespace {

template <typename Handler>
void Register(std::mutex& mutex, std::array<std::atomic<Handler>, SignalDispatch::kPriorities>& slots,
              Handler handler, u32 priority) {
    ASSERT_MSG(priority < SignalDispatch::kPriorities, "fault handler priority {} out of range",
               priority);
    std::lock_guard lock{mutex};
    auto& slot = slots[priority];
    // The mutex makes this check and the store one step, so of two threads registering at one
    // priority the first wins.
    if (slot.load(std::memory_order_relaxed) == nullptr) {
        // Pairs with the acquire loads in the dispatchers: whoever sees the pointer also sees what
        // the registering thread wrote before it.
        slot.store(handler, std::memory_order_release);
    }
}

// Made before main: the first dispatch runs inside a fault handler, which must not allocate.
[[maybe_unused]] SignalDispatch* const g_dispatch_at_start = SignalDispatch::Instance();

} // namespace

void SignalDispatch::RegisterAccessViolationHandler(AccessViolationHandler handler, u32 priority) {
    Register(registration_mutex, access_violation_handlers, handler, priority);
}

void SignalDispatch::RegisterIllegalInstructionHandler(IllegalInstructionHandler handler,
                                                       u32 priority) {
    Register(registration_mutex, illegal_instruction_handlers, handler, priority);
}

bool SignalDispatch::DispatchAccessViolation(void* context, void* fault_address) const {
    for (const auto& slot : access_violation_handlers) {
        if (const auto handler = slot.load(std::memory_order_acquire)) {
            if (handler(context, fault_address)) {
                return true;
            }
        }
    }
    return false;
}

bool SignalDispatch::DispatchIllegalInstruction(void* context) const {
    for (const auto& slot : illegal_instruction_handlers) {
        if (const auto handler = slot.load(std::memory_order_acquire)) {
            if (handler(context)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace Core

extern "C" int ps4gpu_handle_fault(void* context, void* address) {
    return Core::SignalDispatch::Instance()->DispatchAccessViolation(context, address) ? 1 : 0;
}
