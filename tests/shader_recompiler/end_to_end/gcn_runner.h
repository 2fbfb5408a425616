// Runs assembled GCN programs on the software device the way the pipeline cache would: the
// recompiler entry over the program with its user data, the SPIR-V back end, and a dispatch or
// draw through the GPU test harness with every buffer record bound to the guest buffer its V#
// names (matched by base address), the flat user-data buffer and the push block filled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/types.h"
#include "gpu_support/vulkan_harness.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/resource.h"

namespace GcnRun {

// A guest buffer: its bytes at a guest address (any alignment).
struct GuestBuffer {
    u64 address = 0;
    std::vector<std::byte> data;

    template <typename T>
    static GuestBuffer Of(u64 address, const std::vector<T>& values) {
        GuestBuffer buffer{address, std::vector<std::byte>(values.size() * sizeof(T))};
        std::memcpy(buffer.data.data(), values.data(), buffer.data.size());
        return buffer;
    }
    template <typename T>
    std::vector<T> As() const {
        std::vector<T> out(data.size() / sizeof(T));
        std::memcpy(out.data(), data.data(), out.size() * sizeof(T));
        return out;
    }
};

// A raw buffer V# (stride 0: sizes in bytes) over `bytes` at `address`.
std::array<u32, 4> RawBuffer(u64 address, u32 bytes);
// A typed buffer V# of `records` elements of `stride` bytes.
std::array<u32, 4> TypedBuffer(u64 address, u32 stride, u32 records, AmdGpu::DataFormat data_format,
                               AmdGpu::NumberFormat number_format);
// A typed buffer V# of `records` 32-bit unsigned elements, `stride` bytes apart.
std::array<u32, 4> UintBuffer(u64 address, u32 stride, u32 records);

// Puts the four words of a V# at user-data register `reg`.
void PutSharp(std::array<u32, Shader::NumShaderUserData>& user_data, u32 reg, const std::array<u32, 4>& sharp);

// A guest image of 32-bit texels, tightly packed (linear). Its T# has base address 0 (image
// records of unmapped guest memory are null images), so images are bound in the sequence the
// program first uses them.
struct GuestImage {
    u32 width = 0;
    u32 height = 0;
    std::vector<u32> texels;
};

// A linear 2D image T# of 32-bit unsigned texels (eight dwords).
std::array<u32, 8> UintImage(const GuestImage& image);

// Puts the eight words of a T# at user-data register `reg`.
void PutImage(std::array<u32, Shader::NumShaderUserData>& user_data, u32 reg, const std::array<u32, 8>& sharp);

struct ComputeProgram {
    std::span<const u32> code;
    u64 hash = 0xE2E;
    std::array<u32, Shader::NumShaderUserData> user_data{};
    u32 num_user_data = 16;
    // Workgroup ids x, y, z follow the user data in this sequence when enabled.
    std::array<bool, 3> tgid_enable{true, false, false};
    std::array<u32, 3> workgroup_size{64, 1, 1};
    std::array<u32, 3> groups{1, 1, 1};
    u32 shared_memory_size = 0;
    std::vector<GuestBuffer> buffers;
    std::vector<GuestImage> images;
};

struct ComputeResult {
    std::vector<GuestBuffer> buffers; // the program's guest buffers after the dispatch
    std::vector<GuestImage> images;   // and its images
    Shader::Info* info = nullptr;     // the translated stage's record
};

// The compute stage's runtime information for the program (as the pipeline cache builds it from
// the dispatch's registers).
Shader::RuntimeInfo ComputeRuntimeInfo(const ComputeProgram& program);

// A dispatch as the pipeline cache prepares it for a compiled program: the flat buffer refreshed
// (the program's walker has run over its user data), one resource per buffer record (guest
// buffers padded in front to the bind alignment, their offsets in the push block), the images
// after them, and the push block filled.
struct PreparedDispatch {
    GpuTest::ComputeJob job;
    // For each resource that holds a guest buffer: (index into the program's buffers, bytes of
    // padding in front of it); (-1, 0) for every other resource.
    std::vector<std::pair<int, std::size_t>> guest_of;
    bool ok = false; // false (and a test failure added) when a record has no matching buffer
};

// Translates, emits (checked by the validator) and dispatches programs on the software device.
class ComputeRunner {
public:
    explicit ComputeRunner(Shader::Profile profile);

    // Translates and emits `program`; its code and user data must outlive the runner's use of
    // them (the stage record refers to both).
    void Compile(const ComputeProgram& program);
    // Prepares the compiled program's dispatch over `program`'s buffers and images (the same
    // program object as compiled: its user data are read again, as at each guest dispatch).
    PreparedDispatch Prepare(const ComputeProgram& program);
    // Prepares and runs the dispatch; returns the guest buffers and images as it left them.
    ComputeResult Dispatch(const ComputeProgram& program);
    // Compile, then Dispatch.
    ComputeResult Run(const ComputeProgram& program);

    const std::vector<u32>& Module() const {
        return module;
    }

private:
    Shader::Profile profile;
    std::unique_ptr<Shader::Info> info;
    std::vector<u32> module;
};

// One graphics stage: its code, user data and runtime information (stages and user-data count
// are set by the runner).
struct GraphicsStage {
    std::span<const u32> code;
    std::array<u32, Shader::NumShaderUserData> user_data{};
    Shader::RuntimeInfo runtime_info;
};

// Translates and emits both stages (bindings continue from the vertex to the fragment stage) and
// draws three vertices into one target of `format`; returns the harness's result.
GpuTest::RenderResult Render(const Shader::Profile& profile, GraphicsStage& vertex, GraphicsStage& fragment,
                             GpuTest::ImageFormat format);

} // namespace GcnRun
