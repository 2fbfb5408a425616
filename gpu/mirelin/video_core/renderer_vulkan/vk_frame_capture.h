// One-frame capture to a text file: the render passes with their targets, the draws and compute
// dispatches with their shader hashes, the images they sampled or wrote, notes and the first
// bytes of bound buffers, for the GPU work between two guest flips.
//
// Everything is static with process-wide state. The overlay asks for a capture (`Request`), the
// video-out driver reports flips and display buffers (`OnFlip`, `AddDisplayBuffer`), and the
// thread that records GPU work feeds it (`Poll` and the recording hooks) and writes the file.
// The recording hooks and `Poll` must only run on one thread at a time; callers test `Active()`
// before calling `BeginPass`, `Draw`, `Dispatch`, `Sampled`, `Buffer` and `Note`.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {
struct ImageInfo;
}

namespace Vulkan {

// Forwards to FrameCapture::Request; the overlay reaches it through a weak reference so that
// it links without the renderer.
void RequestFrameCapture();

class FrameCapture {
public:
    enum : u32 { Idle = 0, Armed = 1, Recording = 2 };

    // One image as the capture describes it; all zero for a missing image.
    struct Target {
        VAddr address = 0;
        vk::Format format = vk::Format::eUndefined;
        u32 width = 0;
        u32 height = 0;

        bool operator==(const Target&) const = default;
    };

    // The prints and the last result text ("Capturing the next frame..."), then a pending
    // request that the next flip arms.
    static void Request();
    static std::string LastResult();

    // Video-out side: every guest flip with the presented buffer's address, and every display
    // buffer the game registers. While idle, a flip arms a capture when one was requested, or
    // else when a file or a link is found at VARDENNE_CAPTURE_TRIGGER; that name is removed.
    static void OnFlip(VAddr presented_address);
    static void AddDisplayBuffer(VAddr address);
    static bool IsDisplayBuffer(VAddr address);

    // Recording side. `Poll` notices flips: an armed capture starts recording, a recording one
    // is written to its file and ends.
    static void Poll();
    static void BeginPass(const VideoCore::ImageInfo* const* colors, u32 num_colors,
                          const VideoCore::ImageInfo* depth, std::string census);
    static void Draw(u64 vs_hash, u64 ps_hash, u32 num_indices, u32 num_instances);
    static void Dispatch(u64 cs_hash, u32 x, u32 y, u32 z);
    static void Sampled(const VideoCore::ImageInfo& info, bool storage);
    static void Buffer(u64 stage_hash, u32 slot, VAddr address, const void* data, u64 size);
    static void Note(const char* text);

    static bool Active() {
        return state.load(std::memory_order_acquire) != Idle;
    }
    static bool IsRecording() {
        return state.load(std::memory_order_acquire) == Recording;
    }

    static Target TargetOf(const VideoCore::ImageInfo* info);
    // "-" for a target without an address, else "<address> <format> <width>x<height>".
    static std::string Describe(const Target& target);
    // The dump text of one buffer: a header line, then up to 1024 bytes as floats, 8 a line.
    static std::string DumpBuffer(u64 stage_hash, u32 slot, VAddr address, const void* data,
                                  u64 size);

private:
    static inline std::atomic<u32> state{Idle};
    static inline std::atomic<u64> flips{0};
    static inline std::atomic<u64> last_presented{0};
    static inline std::atomic<bool> requested{false};

    static inline std::mutex result_mutex;
    static inline std::string result;

    static constexpr u32 DisplaySlots = 16;
    static inline std::mutex display_mutex;
    static inline std::vector<u64> display_buffers;
    static inline std::atomic<u64> display_list[DisplaySlots]{};
    static inline std::atomic<u32> display_count{0};

    static void SetResult(std::string text);
    static void WriteFile();
};

} // namespace Vulkan
