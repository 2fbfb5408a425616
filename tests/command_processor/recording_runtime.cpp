// The runtime program with the graphics driver library and recording stand-ins in place of the
// presenter and video output: draws, dispatches and flips are printed as "CP: " lines.

#include <cstdio>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "shim/library_entries.h"
#include "tests/command_processor/recording_rasterizer.h"
#include "tests/command_processor/video_out_stand_in.h"
#include "video_core/amdgpu/liverpool.h"

// The driver's registration is reached through a weak reference only; this keeps it linked.
[[maybe_unused]] static void (*const keep_gnm_driver)(Core::Loader::SymbolsResolver*) =
    &Libraries::GnmDriver::RegisterLib;

namespace Libraries::VideoOut {

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    (void)sym;
    AmdGpu::Liverpool* liverpool = Libraries::GnmDriver::GetLiverpool();
    static Testing::RecordingRasterizer rasterizer{*liverpool};
    rasterizer.SetEcho(true);
    liverpool->BindRasterizer(&rasterizer);
    auto& video_out = Testing::StandInVideoOut::Get();
    video_out.SetEcho(true);
    liverpool->SetVoPort(&video_out.Port());
    std::printf("VideoOut: recording stand-in bound (handle %d)\n", Testing::StandInVideoOut::Handle);
    std::fflush(stdout);
}

} // namespace Libraries::VideoOut
