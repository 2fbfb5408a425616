// The runtime program with the graphics driver library, the kernel event queues and recording
// stand-ins in place of the presenter and video output: draws, dispatches, flips and the
// end-of-pipe interrupts are printed as "CP: " lines.

#include <cstdio>

#include "common/abi.h"
#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnm_setters.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/equeue.h"
#include "core/platform.h"
#include "shim/hle_symbols.h"
#include "shim/library_entries.h"
#include "stand_in_imports.h"
#include "tests/command_processor/recording_rasterizer.h"
#include "tests/command_processor/video_out_stand_in.h"
#include "video_core/amdgpu/liverpool.h"

// The driver's and the event queues' registrations are reached through weak references only;
// these keep them linked.
[[maybe_unused]] static void (*const keep_gnm_driver)(Core::Loader::SymbolsResolver*) =
    &Libraries::GnmDriver::RegisterLib;
[[maybe_unused]] static void (*const keep_event_queues)(Core::Loader::SymbolsResolver*) =
    &Libraries::Kernel::RegisterEventQueue;

namespace {

using Testing::StandInVideoOut;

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

void Add(Core::Loader::SymbolsResolver* sym, std::string_view symbol, const void* handler) {
    namespace table = vardenne::nid::stand_in_imports;
    const auto* row = table::find_symbol(symbol);
    sym->AddSymbol(row->nid.data(), row->library.data(), row->library.data(),
                   Core::Loader::SymbolType::Function, reinterpret_cast<u64>(handler));
}

} // namespace

namespace Libraries::VideoOut {

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    AmdGpu::Liverpool* liverpool = Libraries::GnmDriver::GetLiverpool();
    static Testing::RecordingRasterizer rasterizer{*liverpool};
    rasterizer.SetEcho(true);
    liverpool->BindRasterizer(&rasterizer);
    auto& video_out = StandInVideoOut::Get();
    video_out.SetEcho(true);
    liverpool->SetVoPort(&video_out.Port());
    // The end-of-pipe and compute interrupts the guest's events come from.
    auto* irq = Common::Singleton<Platform::IrqController>::Instance();
    static int uid = 0;
    irq->Register(Platform::InterruptId::GfxEop, [](Platform::InterruptId) {
        std::printf("CP: Interrupt GfxEop\n");
        std::fflush(stdout);
    }, &uid);
    irq->Register(Platform::InterruptId::Compute0RelMem, [](Platform::InterruptId) {
        std::printf("CP: Interrupt Compute0RelMem\n");
        std::fflush(stdout);
    }, &uid);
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
