// The prioritised access-violation handlers of the GPU half that ps4gpu_handle_fault walks:
// page write tracking at priority 0, the shader walker's fix-up at priority 1.
#pragma once

#include <array>
#include <atomic>
#include <mutex>

#include "common/singleton.h"
#include "common/types.h"

namespace Core {

class SignalDispatch {
public:
    // `context` is the fault record of the guest runtime (fault/fault.h: FaultRecord).
    using AccessViolationHandler = bool (*)(void* context, void* fault_address);
    using IllegalInstructionHandler = bool (*)(void* context);

    // Priorities 0 to kPriorities - 1.
    static constexpr u32 kPriorities = 8;

    static SignalDispatch* Instance() {
        return Common::Singleton<SignalDispatch>::Instance();
    }

    // A priority holds one handler: a second registration at a taken priority is dropped. Safe
    // while other threads fault: each priority is a slot published once.
    void RegisterAccessViolationHandler(AccessViolationHandler handler, u32 priority);
    void RegisterIllegalInstructionHandler(IllegalInstructionHandler handler, u32 priority);

    // Calls the handlers in ascending priority until one returns true. Takes no lock.
    bool DispatchAccessViolation(void* context, void* fault_address) const;
    bool DispatchIllegalInstruction(void* context) const;

private:
    std::mutex registration_mutex;
    std::array<std::atomic<AccessViolationHandler>, kPriorities> access_violation_handlers{};
    std::array<std::atomic<IllegalInstructionHandler>, kPriorities> illegal_instruction_handlers{};
};

} // namespace Core

extern "C" {
// 1 when a GPU-half handler claimed the access violation, else 0.
int ps4gpu_handle_fault(void* context, void* address);
}
