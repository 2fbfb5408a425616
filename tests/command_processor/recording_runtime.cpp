// The runtime program with the graphics driver library, the kernel event queues, the display
// library and recording stand-ins in place of the rasterizer and the presenter: draws,
// dispatches, flips and the end-of-pipe interrupts are printed as "CP: " lines.

#include <cstdio>
#include <mutex>
#include <vector>

#include "common/abi.h"
#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnm_setters.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/video_out.h"
#include "core/platform.h"
#include "shim/hle_symbols.h"
#include "shim/library_entries.h"
#include "tests/command_processor/recording_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"

// The driver's and the event queues' registrations are reached through weak references only;
// these keep them linked.
[[maybe_unused]] static void (*const keep_gnm_driver)(Core::Loader::SymbolsResolver*) =
    &Libraries::GnmDriver::RegisterLib;
[[maybe_unused]] static void (*const keep_event_queues)(Core::Loader::SymbolsResolver*) =
    &Libraries::Kernel::RegisterEventQueue;

namespace {

// Display buffers in registration sequence: the slot a flipped address came from.
std::mutex surfaces_mutex;
std::vector<VAddr> surfaces;

// The recording presenter: registered surfaces are remembered, each prepared flip is printed
// as "CP: Flip <slot>" on the thread that prepares it; there is no picture.
Libraries::VideoOut::PresenterSeam RecordingSeam() {
    Libraries::VideoOut::PresenterSeam seam;
    seam.register_surface = [](void*, const Libraries::VideoOut::BufferAttributeGroup&,
                               VAddr address) {
        std::scoped_lock lock{surfaces_mutex};
        surfaces.push_back(address);
    };
    seam.prepare_frame = [](void*, const Libraries::VideoOut::BufferAttributeGroup&,
                            VAddr address) -> Vulkan::Frame* {
        long slot = -1;
        {
            std::scoped_lock lock{surfaces_mutex};
            for (std::size_t i = 0; i < surfaces.size(); ++i) {
                if (surfaces[i] == address) {
                    slot = static_cast<long>(i);
                }
            }
        }
        std::printf("CP: Flip %ld\n", slot);
        std::fflush(stdout);
        return nullptr;
    };
    seam.prepare_blank_frame = [](void*, bool) -> Vulkan::Frame* {
        std::printf("CP: Flip -1\n");
        std::fflush(stdout);
        return nullptr;
    };
    return seam;
}

} // namespace

// ps4gpu_init's call of the display library's registration lands here (the link wraps it): the
// real registration, then the recording rasterizer and presenter.
extern "C" void
__real__ZN9Libraries8VideoOut11RegisterLibEPN4Core6Loader15SymbolsResolverE(
    Core::Loader::SymbolsResolver* sym);
extern "C" void
__wrap__ZN9Libraries8VideoOut11RegisterLibEPN4Core6Loader15SymbolsResolverE(
    Core::Loader::SymbolsResolver* sym) {
    __real__ZN9Libraries8VideoOut11RegisterLibEPN4Core6Loader15SymbolsResolverE(sym);
    AmdGpu::Liverpool* liverpool = Libraries::GnmDriver::GetLiverpool();
    static Testing::RecordingRasterizer rasterizer{*liverpool};
    rasterizer.SetEcho(true);
    liverpool->BindRasterizer(&rasterizer);
    Libraries::VideoOut::Driver()->SetPresenter(RecordingSeam());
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
    using Libraries::GnmDriver::EmbeddedCode;
    using Libraries::GnmDriver::EmbeddedProgram;
    const auto address = [](EmbeddedProgram p) {
        return reinterpret_cast<uintptr_t>(EmbeddedCode(p).data()) >> 8;
    };
    std::printf("VideoOut: recording presenter bound\n");
    std::printf("CP: Embedded ps0=%#lx ps1=%#lx vs=%#lx\n",
                static_cast<unsigned long>(address(EmbeddedProgram::Ps0)),
                static_cast<unsigned long>(address(EmbeddedProgram::Ps1)),
                static_cast<unsigned long>(address(EmbeddedProgram::Vs)));
    std::fflush(stdout);
}
