// The H.264 video decoder library for games that decode video themselves: access units in,
// NV12 pictures out into the game's own frame buffers with a 64-byte pitch alignment and a
// 16-row height alignment. FFmpeg's H.264 decoder does the work; other pixel formats are
// converted to NV12. Decoder handles are identifiers of a registry, never host pointers.
#pragma once

#include <cstdint>

#include "common/abi.h"

namespace videodec {

// Declares the data types and entry points through which a caller drives a decoder, with failures
// reported as negative 32-bit codes. A ConfigInfo goes into videodec_query, which can fill in a
// ResourceInfo; both are then read-only inputs to videodec_create, which has a Ctrl to write to.
// That Ctrl is what the decode, flush, reset and delete calls take. Decoding reads an InputData
// and has a FrameBuffer and a PictureInfo for its results, and flushing uses the same two without
// any input.
inline constexpr int32_t kErrorDecoder = static_cast<int32_t>(0x80C10000);
// The hexadecimal literal is above INT32_MAX, so the cast turns it negative: 0x80C10002 becomes
// -2134835198.
inline constexpr int32_t kErrorStructSize = static_cast<int32_t>(0x80C10002);
inline constexpr int32_t kErrorHandle = static_cast<int32_t>(0x80C10003);
inline constexpr int32_t kErrorAuSize = static_cast<int32_t>(0x80C10009);
inline constexpr int32_t kErrorAuData = static_cast<int32_t>(0x80C1000A);
inline constexpr int32_t kErrorFrameBufferSize = static_cast<int32_t>(0x80C1000B);
inline constexpr int32_t kErrorFrameBuffer = static_cast<int32_t>(0x80C1000C);
inline constexpr int32_t kErrorArgument = static_cast<int32_t>(0x80C1000F);

struct ConfigInfo {
    uint64_t this_size;
    uint32_t codec_type;
    uint32_t profile;
    uint32_t max_level;
    int32_t max_frame_width;
    int32_t max_frame_height;
    int32_t max_dpb_frame_count;
    uint64_t videodec_flags;
};
struct ResourceInfo {
    uint64_t this_size;
    uint64_t cpu_memory_size;
    void* cpu_memory;
    uint64_t cpu_gpu_memory_size;
    void* cpu_gpu_memory;
    uint64_t max_frame_buffer_size;
    uint32_t frame_buffer_alignment;
    // Brings the two 32-bit fields at the end to a full 8 bytes: six 8-byte fields plus 4 plus 4
    // make the asserted 56.
    uint32_t padding;
};
struct Ctrl {
    uint64_t this_size;
    uint64_t handle;
    uint64_t version;
};
struct InputData {
    uint64_t this_size;
    const void* au_data;
    uint64_t au_size;
    uint64_t pts_data;
    uint64_t dts_data;
    uint64_t attached_data;
};
struct FrameBuffer {
    uint64_t this_size;
    void* frame_buffer;
    uint64_t frame_buffer_size;
};
// The one structure here without a leading this_size, because it is embedded at the end of
// PictureInfo.
struct AvcInfo {
    uint32_t num_units_in_tick;
    uint32_t time_scale;
    uint8_t fixed_frame_rate_flag;
    uint8_t aspect_ratio_idc;
    uint16_t sar_width;
    uint16_t sar_height;
    uint8_t colour_primaries;
    uint8_t transfer_characteristics;
    uint8_t matrix_coefficients;
    uint8_t video_full_range_flag;
    // The fields before this end at byte 18; two more bytes put crop_left on its 4-byte boundary
    // at 20.
    uint8_t padding[2];
    uint32_t crop_left;
    uint32_t crop_right;
    uint32_t crop_top;
    uint32_t crop_bottom;
    // Fills bytes 36 to 63, which keeps the size at 64 and so PictureInfo at 48 + 64 = 112.
    uint8_t rest[28];
};
struct PictureInfo {
    uint64_t this_size;
    uint32_t is_valid;
    uint32_t codec_type;
    uint32_t frame_width;
    uint32_t frame_pitch;
    uint32_t frame_height;
    uint32_t is_error_pic;
    uint64_t pts_data;
    uint64_t attached_data;
    AvcInfo avc;
};
// The caller shares these layouts in memory, so a field added, removed or resized must stop the
// build here. The sums assume 8-byte pointers.
static_assert(sizeof(ConfigInfo) == 40 && sizeof(ResourceInfo) == 56 && sizeof(Ctrl) == 24);
static_assert(sizeof(InputData) == 48 && sizeof(FrameBuffer) == 24 && sizeof(PictureInfo) == 112);
static_assert(sizeof(AvcInfo) == 64);

// All six functions are noexcept: an exception that escaped one would end the process, so failures
// have to leave as return codes.
PS4_SYSV_ABI int32_t videodec_query(const ConfigInfo* config, ResourceInfo* resource) noexcept;
PS4_SYSV_ABI int32_t videodec_create(const ConfigInfo* config, const ResourceInfo* resource, Ctrl* ctrl) noexcept;
PS4_SYSV_ABI int32_t videodec_decode(Ctrl* ctrl, const InputData* input, FrameBuffer* frame,
                                     PictureInfo* picture) noexcept;
PS4_SYSV_ABI int32_t videodec_flush(Ctrl* ctrl, FrameBuffer* frame, PictureInfo* picture) noexcept;
PS4_SYSV_ABI int32_t videodec_reset(Ctrl* ctrl) noexcept;
PS4_SYSV_ABI int32_t videodec_delete(Ctrl* ctrl) noexcept;

}  // namespace videodec

extern "C" void* runtime_videodec_resolve(const char* import_name);
