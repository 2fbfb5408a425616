// Uploads of 4 MiB and 64 MiB RGBA8 images: fill staging space, UploadImage, Finish; in MB/s,
// against a memcpy of the same bytes in the same run. Runs on the first Vulkan device (the
// software one here, where the copy is done by the host processor as well).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main() {
    // The scheduler and the runtime are built on the objects declared before them, so this order
    // matters; destruction runs in reverse.
    Vulkan::Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    for (const u32 side : {1024u, 4096u}) {
        // Four bytes per pixel: 1024 squared times 4 is 4 MiB, and 4096 squared times 4 is 64 MiB.
        const u64 bytes = u64{side} * side * 4;
        VideoCore::ImageInfo info{};
        info.pixel_format = vk::Format::eR8G8B8A8Unorm;
        info.size = {side, side, 1};
        // Format and extent repeat those in info and must agree with them. The eTransferDst usage
        // is what permits copying into the image.
        const vk::ImageCreateInfo create{
            .imageType = vk::ImageType::e2D,
            .format = info.pixel_format,
            .extent = {side, side, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled,
        };
        VideoCore::Image image{instance, info, create};
        std::vector<u8> source(bytes);
        for (u64 i = 0; i < bytes; ++i) {
            source[i] = static_cast<u8>(i * 31);
        }
        // Zero-filling writes the whole destination beforehand, so the timed memcpy does not pay
        // for first touching its pages.
        std::vector<u8> copy(bytes);
        // The row length and image height stay 0, which in Vulkan means tightly packed rows,
        // matching the plain memcpy into staging space.
        const vk::BufferImageCopy region{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {side, side, 1},
        };
        constexpr int Rounds = 8;
        double upload = 0.0;
        double memcpy_time = 0.0;
        // The bound is inclusive, giving 9 passes of which the last 8 are counted.
        for (int round = 0; round <= Rounds; ++round) {
            auto start = Clock::now();
            const Vulkan::StagingBufferRef staging =
                runtime.GetStagingPool().Request(bytes, VideoCore::MemoryType::HostUncached);
            std::memcpy(staging.mapped, source.data(), bytes);
            staging.Flush();
            vk::BufferImageCopy placed = region;
            // The request may be placed anywhere within a larger buffer, so the copy must start at
            // its offset.
            placed.bufferOffset = staging.offset;
            runtime.UploadImage(&image, *staging.buffer, std::span{&placed, 1});
            runtime.FlushBarriers();
            scheduler.Finish();
            // Read only after Finish, so the upload time covers the staging request, the fill, the
            // recording and the completion.
            const double t_upload = Seconds(start);
            start = Clock::now();
            std::memcpy(copy.data(), source.data(), bytes);
            const double t_memcpy = Seconds(start);
            if (round > 0) { // the first round warms allocations up
                upload += t_upload;
                memcpy_time += t_memcpy;
            }
            // Comes after both clock readings, so its cost is in neither figure.
            runtime.TickFrame();
        }
        // Megabytes here are decimal and cover all counted rounds: 64 MiB times 8 is about 536.9
        // MB. The printed ratio divides memcpy time by upload time, so 0.5 means uploading at half
        // the speed of memcpy.
        const double mb = static_cast<double>(bytes) * Rounds / 1e6;
        std::printf("%llu MiB image: upload %.0f MB/s, memcpy %.0f MB/s, ratio %.3f\n",
                    static_cast<unsigned long long>(bytes >> 20), mb / upload, mb / memcpy_time,
                    memcpy_time / upload);
    }
    return 0;
}
