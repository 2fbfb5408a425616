// The GPU half's access-violation handlers, offered every fault the guest runtime's exception
// handler passes on (ps4gpu_handle_fault), in ascending priority: page-write tracking at 0, the
// shader walker repair at 1.
#pragma once

#include <array>
#include <atomic>
#include <mutex>

#include "common/types.h"

namespace Core {

class SignalDispatch {
public:
    // context: the runtime's FaultRecord of the fault.
    using AccessViolationHandler = bool (*)(void* context, void* fault_address);
    using IllegalInstructionHandler = bool (*)(void* context);

    // One handler per priority; priorities below this bound.
    static constexpr u32 NumPriorities = 8;

    static SignalDispatch& Instance();

    // Installs the handler at its priority; when that priority is taken the new handler is
    // dropped. Safe while other threads dispatch faults: each slot is published once.
    void RegisterAccessViolationHandler(AccessViolationHandler handler, u32 priority);
    void RegisterIllegalInstructionHandler(IllegalInstructionHandler handler, u32 priority);

    // Offers the fault to the handlers in ascending priority; true once one claims it. Takes no
    // lock (runs inside the fault handler).
    bool DispatchAccessViolation(void* context, void* fault_address) const noexcept;
    bool DispatchIllegalInstruction(void* context) const noexcept;

private:
    std::mutex registration_mutex;
    std::array<std::atomic<AccessViolationHandler>, NumPriorities> access_violation_handlers{};
    std::array<std::atomic<IllegalInstructionHandler>, NumPriorities>
        illegal_instruction_handlers{};
};

} // namespace Core

namespace Common {
// The faulting thread's instruction pointer, from the runtime's FaultRecord.
u64 GetRip(void* context) noexcept;
} // namespace Common
