// Refreshing a tiled 4096 x 4096 32-bit surface (Thin2DThin) and a 2048 x 2048 128-bit one from
// guest bytes: detile plus upload into the image, against a plain buffer copy of the same bytes
// plus the same upload, in the same run; MB/s of guest bytes and the ratio of the times. Runs on
// the first Vulkan device (the software one here).
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/slot_vector.h"
#include "shader_recompiler/resource.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/tile_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the clock when called, so GPU work counts only if the scheduler has finished before the
// call.
double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds the image descriptor as a guest would supply it and lets ImageInfo derive the layout. The
// address is stored in units of 256 bytes and the dimensions as size minus one, so a side of 4096
// is stored as 4095.
VideoCore::ImageInfo Surface(AmdGpu::DataFormat format, u32 side) {
    AmdGpu::Image image{};
    image.base_address = 0x10000000 >> 8;
    image.data_format = format;
    image.num_format = format == AmdGpu::DataFormat::Format32_32_32_32 ? AmdGpu::NumberFormat::Uint
                                                                       : AmdGpu::NumberFormat::Unorm;
    image.width = side - 1;
    image.height = side - 1;
    image.pitch = side - 1;
    image.type = AmdGpu::ImageType::Color2D;
    image.tiling_index = AmdGpu::TileMode::Thin2DThin;
    image.dst_sel_x = AmdGpu::CompSwizzle::Red;
    image.dst_sel_y = AmdGpu::CompSwizzle::Green;
    image.dst_sel_z = AmdGpu::CompSwizzle::Blue;
    image.dst_sel_w = AmdGpu::CompSwizzle::Alpha;
    return VideoCore::ImageInfo{image, Shader::ImageResource{}};
}

} // namespace

// Declaration order matters: later objects are built on earlier ones and destroyed before them.
// The view slots sit outside the loop so that they outlive each case's image.
int main() {
    Vulkan::Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    VideoCore::StreamBuffer stream{instance, scheduler, VideoCore::MemoryType::Stream, 1 << 20};
    VideoCore::TileManager tiles{instance, scheduler, runtime, stream};
    VideoCore::ImageViewSlots views;

    // Both cases hold the same amount of texel data, 4096 * 4096 * 4 = 2048 * 2048 * 16 =
    // 67,108,864 bytes, so their rates compare directly.
    const struct {
        const char* name;
        AmdGpu::DataFormat format;
        u32 side;
    } cases[] = {
        {"4096 x 4096 32-bit", AmdGpu::DataFormat::Format8_8_8_8, 4096},
        {"2048 x 2048 128-bit", AmdGpu::DataFormat::Format32_32_32_32, 2048},
    };
    for (const auto& c : cases) {
        const VideoCore::ImageInfo info = Surface(c.format, c.side);
        VideoCore::Image image{instance, runtime, views, info};
        VideoCore::Buffer guest{instance, info.guest_address, info.guest_size,
                                VideoCore::MemoryType::HostUncached};
        u8* bytes = guest.MappedData().data();
        // The second term changes the pattern from page to page: i * 31 alone repeats every 256
        // bytes, while with it byte 0 is 0 and byte 4096 is 1. The fill happens once, outside the
        // timed rounds.
        for (u64 i = 0; i < info.guest_size; ++i) {
            bytes[i] = static_cast<u8>(i * 31 + (i >> 12));
        }
        guest.Flush(0, info.guest_size);

        constexpr int Rounds = 6;
        double detile_time = 0.0;
        double copy_time = 0.0;
        for (int round = 0; round <= Rounds; ++round) {
            auto start = Clock::now();
            const auto [linear, offset] = tiles.DetileImage(&guest, 0, info);
            VideoCore::LevelCopies copies = VideoCore::MakeLevelCopies(info, 1);
            // The copy regions are made relative to the start of the surface, so they must be
            // moved to where the detiled data begins in the returned buffer. Only the first entry
            // is shifted, which is enough for a single level; more levels would each need it.
            copies[0].bufferOffset += offset;
            runtime.UploadImage(&image, *linear, copies);
            runtime.FlushBarriers();
            // Waiting here puts the GPU work inside the detile time and keeps it from running into
            // the copy time started next.
            scheduler.Finish();
            const double t_detile = Seconds(start);

            start = Clock::now();
            // The request is timed as well, since the detile path also gets its output buffer
            // within its timed part.
            const Vulkan::StagingBufferRef staging = runtime.GetStagingPool().Request(
                info.guest_size, VideoCore::MemoryType::DeviceLocal, 16);
            const vk::BufferCopy whole{0, staging.offset, info.guest_size};
            // The bytes stay in tiled order, so this upload does not produce a proper picture; it
            // serves only as the cost of moving the same amount of data.
            runtime.CopyBuffer(guest, *staging.buffer, std::span{&whole, 1});
            // The list is built afresh because adding to the old one would leave the detile offset
            // in it.
            copies = VideoCore::MakeLevelCopies(info, 1);
            copies[0].bufferOffset += staging.offset;
            runtime.UploadImage(&image, *staging.buffer, copies);
            runtime.FlushBarriers();
            scheduler.Finish();
            const double t_copy = Seconds(start);
            if (round > 0) { // the first round makes the pipeline and warms allocations up
                detile_time += t_detile;
                copy_time += t_copy;
            }
            runtime.TickFrame();
        }
        // Megabytes over all counted rounds, to match the summed times: a guest_size of 64 MiB
        // gives 67.1 * 6 = 402.7 MB, and 0.5 s in total would print 805 MB/s. Both paths move the
        // same bytes, so the time ratio is also the copy rate over the detile rate.
        const double mb = static_cast<double>(info.guest_size) * Rounds / 1e6;
        std::printf("%s (%u MiB): detile + upload %.0f MB/s, copy + upload %.0f MB/s, time ratio "
                    "%.2f (aim: at most 4)\n",
                    c.name, info.guest_size >> 20, mb / detile_time, mb / copy_time,
                    detile_time / copy_time);
    }
    return 0;
}
