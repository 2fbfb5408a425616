// The runtime program with the graphics driver library and recording stand-ins in place of the
// presenter, video output and the kernel event queues: draws, dispatches, flips and event
// triggers are printed as "CP: " lines.

#include <chrono>
#include <cstdio>

#include "common/abi.h"
#include "core/libraries/gnmdriver/gnm_setters.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "shim/hle_symbols.h"
#include "shim/library_entries.h"
#include "stand_in_imports.h"
#include "tests/command_processor/recording_event_queue.h"
#include "tests/command_processor/recording_rasterizer.h"
#include "tests/command_processor/video_out_stand_in.h"
#include "video_core/amdgpu/liverpool.h"

// The driver's registration is reached through a weak reference only; this keeps it linked.
[[maybe_unused]] static void (*const keep_gnm_driver)(Core::Loader::SymbolsResolver*) =
    &Libraries::GnmDriver::RegisterLib;

namespace {

using Testing::EventQueues;
using Testing::StandInVideoOut;

constexpr s32 ErrorNoQueue = static_cast<s32>(0x80020009);
constexpr s32 ErrorTimedOut = static_cast<s32>(0x8002003C);

s32 PS4_SYSV_ABI StandInVideoOutOpen(s32, s32, s32, const void*) noexcept {
    return StandInVideoOut::Handle;
}

s32 PS4_SYSV_ABI StandInVideoOutRegisterBuffers(s32 handle, s32 start_index, void* const*,
                                                s32 buffer_num, const void*) noexcept {
    if (handle != StandInVideoOut::Handle) {
        return static_cast<s32>(0x8029000B);
    }
    std::printf("CP: RegisterBuffers %d %d\n", start_index, buffer_num);
    std::fflush(stdout);
    return 0;
}

s32 PS4_SYSV_ABI StandInCreateEqueue(s64* eq, const char*) noexcept {
    *eq = EventQueues::Get().Create();
    return 0;
}

s32 PS4_SYSV_ABI StandInWaitEqueue(s64 eq, Libraries::Kernel::OrbisKernelEvent* ev, s32 num,
                                   s32* out, const u32* timeout_us) noexcept {
    auto* queue = EventQueues::Get().Find(eq);
    if (queue == nullptr) {
        return ErrorNoQueue;
    }
    const auto timeout = timeout_us != nullptr ? std::chrono::microseconds{*timeout_us}
                                               : std::chrono::microseconds{-1};
    const int count = queue->Wait(ev, num, timeout);
    if (out != nullptr) {
        *out = count;
    }
    return count == 0 ? ErrorTimedOut : 0;
}

s32 PS4_SYSV_ABI StandInDeleteEqueue(s64 eq) noexcept {
    if (EventQueues::Get().Find(eq) == nullptr) {
        return ErrorNoQueue;
    }
    EventQueues::Get().Delete(eq);
    return 0;
}

void Add(Core::Loader::SymbolsResolver* sym, std::string_view symbol, const void* handler) {
    namespace table = vardenne::nid::stand_in_imports;
    const auto* row = table::find_symbol(symbol);
    sym->AddSymbol(row->nid.data(), row->library.data(), row->library.data(),
                   Core::Loader::SymbolType::Function, reinterpret_cast<u64>(handler));
}

} // namespace

namespace Libraries::Kernel {

void RegisterEventQueue(Core::Loader::SymbolsResolver* sym) {
    Testing::RecordingEventQueue::echo = true;
    (void)EventQueues::Get();
    Add(sym, "sceKernelCreateEqueue", reinterpret_cast<const void*>(&StandInCreateEqueue));
    Add(sym, "sceKernelWaitEqueue", reinterpret_cast<const void*>(&StandInWaitEqueue));
    Add(sym, "sceKernelDeleteEqueue", reinterpret_cast<const void*>(&StandInDeleteEqueue));
}

} // namespace Libraries::Kernel

namespace Libraries::VideoOut {

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    AmdGpu::Liverpool* liverpool = Libraries::GnmDriver::GetLiverpool();
    static Testing::RecordingRasterizer rasterizer{*liverpool};
    rasterizer.SetEcho(true);
    liverpool->BindRasterizer(&rasterizer);
    auto& video_out = StandInVideoOut::Get();
    video_out.SetEcho(true);
    liverpool->SetVoPort(&video_out.Port());
    Add(sym, "sceVideoOutOpen", reinterpret_cast<const void*>(&StandInVideoOutOpen));
    Add(sym, "sceVideoOutRegisterBuffers",
        reinterpret_cast<const void*>(&StandInVideoOutRegisterBuffers));
    using Libraries::GnmDriver::EmbeddedCode;
    using Libraries::GnmDriver::EmbeddedProgram;
    const auto address = [](EmbeddedProgram p) {
        return reinterpret_cast<uintptr_t>(EmbeddedCode(p).data()) >> 8;
    };
    std::printf("VideoOut: recording stand-in bound (handle %d)\n", StandInVideoOut::Handle);
    std::printf("CP: Embedded ps0=%#lx ps1=%#lx vs=%#lx\n",
                static_cast<unsigned long>(address(EmbeddedProgram::Ps0)),
                static_cast<unsigned long>(address(EmbeddedProgram::Ps1)),
                static_cast<unsigned long>(address(EmbeddedProgram::Vs)));
    std::fflush(stdout);
}

} // namespace Libraries::VideoOut
