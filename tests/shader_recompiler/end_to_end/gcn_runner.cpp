/*
 * Turns guest programs into SPIR-V and runs them, with guest buffers and images carried in and out
 * as plain vectors. The descriptor helpers build V#s and T#s for the user data. Compile stores the
 * stage record and the module in the runner, and Prepare and Dispatch use both, so Compile has to
 * come first; one compile can serve several dispatches. Prepare builds the resource list in record
 * order, and Dispatch uses that same order to copy results back. Render is a separate path that
 * keeps no state between calls.
 */
#include "gcn_runner.h"

#include <algorithm>
#include <bit>
#include <memory>

#include <gtest/gtest.h>

#include "gpu_support/spirv_validate.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/recompiler/recompiler.h"
#include "shader_recompiler/resource.h"

namespace GcnRun {

using namespace Shader;

namespace {

// Guest bytes below this alignment are reached through the push block's buffer offsets.
constexpr u64 BindAlignment = 16;

// Copies the descriptor's full size, so AmdGpu::Buffer must not be larger than four words.
std::array<u32, 4> Words(const AmdGpu::Buffer& sharp) {
    std::array<u32, 4> words{};
    std::memcpy(words.data(), &sharp, sizeof(sharp));
    return words;
}

// Fields not set here stay zero, including the stride, which RawBuffer relies on. The selectors
// pass the four components through in order.
AmdGpu::Buffer Base(u64 address) {
    AmdGpu::Buffer sharp{};
    sharp.base_address.Assign(address);
    sharp.dst_sel_x.Assign(AmdGpu::CompSwizzle::Red);
    sharp.dst_sel_y.Assign(AmdGpu::CompSwizzle::Green);
    sharp.dst_sel_z.Assign(AmdGpu::CompSwizzle::Blue);
    sharp.dst_sel_w.Assign(AmdGpu::CompSwizzle::Alpha);
    return sharp;
}

// Takes the whole struct, so the push constants have the same size whichever fields are in use.
std::vector<std::byte> PushBytes(const PushData& push) {
    std::vector<std::byte> bytes(sizeof(push));
    std::memcpy(bytes.data(), &push, sizeof(push));
    return bytes;
}

} // namespace

std::array<u32, 4> RawBuffer(u64 address, u32 bytes) {
    AmdGpu::Buffer sharp = Base(address);
    // With the stride left at zero, the record count is in bytes: 256 words need 1024 here.
    sharp.num_records.Assign(bytes);
    sharp.num_format.Assign(AmdGpu::NumberFormat::Float);
    sharp.data_format.Assign(AmdGpu::DataFormat::Format32);
    return Words(sharp);
}

std::array<u32, 4> TypedBuffer(u64 address, u32 stride, u32 records, AmdGpu::DataFormat data_format,
                               AmdGpu::NumberFormat number_format) {
    AmdGpu::Buffer sharp = Base(address);
    // With a stride set, records counts elements: 64 records of 4 bytes cover 256 bytes.
    sharp.stride.Assign(stride);
    sharp.num_records.Assign(records);
    sharp.num_format.Assign(number_format);
    sharp.data_format.Assign(data_format);
    return Words(sharp);
}

std::array<u32, 4> UintBuffer(u64 address, u32 stride, u32 records) {
    return TypedBuffer(address, stride, records, AmdGpu::DataFormat::Format32,
                       AmdGpu::NumberFormat::Uint);
}

// The caller must keep reg + 4 within the user data, as the copy does no bounds check.
void PutSharp(std::array<u32, NumShaderUserData>& user_data, u32 reg, const std::array<u32, 4>& sharp) {
    std::copy(sharp.begin(), sharp.end(), user_data.begin() + reg);
}

std::array<u32, 8> UintImage(const GuestImage& image) {
    AmdGpu::Image sharp{};
    sharp.data_format.Assign(AmdGpu::DataFormat::Format32);
    sharp.num_format.Assign(AmdGpu::NumberFormat::Uint);
    // A T# stores sizes minus one, so 8 texels are written as 7 and a size of zero would wrap. The
    // pitch is encoded the same way and equals the width, which makes rows tightly packed.
    sharp.width.Assign(image.width - 1);
    sharp.height.Assign(image.height - 1);
    sharp.dst_sel_x.Assign(AmdGpu::CompSwizzle::Red);
    sharp.dst_sel_y.Assign(AmdGpu::CompSwizzle::Green);
    sharp.dst_sel_z.Assign(AmdGpu::CompSwizzle::Blue);
    sharp.dst_sel_w.Assign(AmdGpu::CompSwizzle::Alpha);
    sharp.tiling_index.Assign(AmdGpu::TileMode::DisplayLinearAligned);
    sharp.type.Assign(AmdGpu::ImageType::Color2D);
    sharp.pitch.Assign(image.width - 1);
    std::array<u32, 8> words{};
    std::memcpy(words.data(), &sharp, sizeof(words));
    return words;
}

// Takes eight registers, so two images at 0 and 8 fill s[0:15], the default user-data count.
void PutImage(std::array<u32, NumShaderUserData>& user_data, u32 reg, const std::array<u32, 8>& sharp) {
    std::copy(sharp.begin(), sharp.end(), user_data.begin() + reg);
}

ComputeRunner::ComputeRunner(Profile profile_) : profile{profile_} {}

RuntimeInfo ComputeRuntimeInfo(const ComputeProgram& program) {
    RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
    runtime_info.props.num_user_data = program.num_user_data;
    // A fixed figure, not derived from the program's code.
    runtime_info.props.num_allocated_vgprs = 48;
    runtime_info.hw.cs.workgroup_size = program.workgroup_size;
    runtime_info.hw.cs.tgid_enable = program.tgid_enable;
    runtime_info.hw.cs.shared_memory_size = program.shared_memory_size;
    return runtime_info;
}

void ComputeRunner::Compile(const ComputeProgram& program) {
    // Replaces the previous record, so the info pointer in an earlier ComputeResult is no longer
    // valid after this.
    info = std::make_unique<Info>(HwStage::Compute, SwStage::Compute,
                                  ShaderParams{program.user_data, program.code, program.hash});
    RuntimeInfo runtime_info = ComputeRuntimeInfo(program);
    // The pools must outlive the IR program built from them. Both can go once the module has been
    // emitted.
    Pools pools;
    IR::Program ir = TranslateProgram(program.code, pools, *info, runtime_info, profile);
    Backend::Bindings bindings{};
    module = Backend::SPIRV::EmitSPIRV(profile, runtime_info, ir, bindings);
    // An invalid module is recorded as a test failure, but the function carries on.
    EXPECT_TRUE(GpuTest::IsValidSpirv(module));
}

PreparedDispatch ComputeRunner::Prepare(const ComputeProgram& program) {
    // As the pipeline cache does before each dispatch: the flat buffer refilled, the user data
    // the stage reads in the push block.
    info->RefreshFlatBuf();
    PushData push{};
    // Starts from zero like the bindings in Compile, so the user data land where the emitted
    // module expects them.
    Backend::Bindings push_bindings{};
    info->PushUd(push_bindings, push);

    const u32 num_groups = program.groups[0] * program.groups[1] * program.groups[2];
    PreparedDispatch prepared;
    GpuTest::ComputeJob& job = prepared.job;
    job.module = module;
    job.groups = program.groups;
    // Every record starts as "no guest buffer"; only the guest case below overwrites its entry.
    prepared.guest_of.assign(info->buffers.size(), {-1, 0});
    for (u32 i = 0; i < info->buffers.size(); ++i) {
        const BufferResource& record = info->buffers[i];
        GpuTest::Resource resource;
        resource.binding = i;
        switch (record.buffer_type) {
        case BufferType::Guest: {
            // The V# is read again at each dispatch, so one that has changed since Compile can
            // select a different buffer. It must name the exact start of a buffer, as an address
            // inside one is not matched.
            const u64 address = record.GetSharp(*info).base_address.Value();
            const auto it = std::ranges::find(program.buffers, address, &GuestBuffer::address);
            if (it == program.buffers.end()) {
                ADD_FAILURE() << "no guest buffer at " << std::hex << address;
                return prepared;
            }
            // A buffer at 0x30004 gets 4 zero bytes in front, and the push block tells the shader
            // to skip them. With 256 bytes of data the size becomes 260 and is rounded up to 272.
            const std::size_t below = address % BindAlignment;
            resource.data.resize(below);
            resource.data.insert(resource.data.end(), it->data.begin(), it->data.end());
            resource.data.resize((resource.data.size() + 15) & ~std::size_t{15});
            push.AddOffset(i, static_cast<u32>(below));
            prepared.guest_of[i] = {static_cast<int>(it - program.buffers.begin()), below};
            break;
        }
        case BufferType::Flatbuf:
            // An empty flat buffer is replaced by four zero words, so the binding still has
            // storage behind it.
            resource = GpuTest::Resource::Buffer(i, info->flattened_ud_buf.empty()
                                                        ? std::vector<u32>(4)
                                                        : info->flattened_ud_buf);
            break;
        case BufferType::SharedMemory:
        case BufferType::GdsBuffer:
            // Zeroed anew for each dispatch. Sized for every workgroup's share, with a floor of 64
            // KiB: 32 KiB over 4 groups gives 128 KiB. The size_t cast keeps the product from
            // wrapping at 32 bits.
            resource = GpuTest::Resource::ZeroBuffer(
                i, std::max<std::size_t>(64 * 1024, std::size_t{program.shared_memory_size} * num_groups));
            break;
        default:
            ADD_FAILURE() << "unexpected buffer record type " << static_cast<int>(record.buffer_type);
            return prepared;
        }
        job.resources.push_back(std::move(resource));
    }
    // Images follow the buffers; written ones are storage images.
    if (info->images.size() != program.images.size()) {
        ADD_FAILURE() << info->images.size() << " image records for " << program.images.size() << " images";
        return prepared;
    }
    // Record k is paired with image k, so the program's images must be listed in record order. The
    // binding is the number of resources so far, which is the buffer count plus k.
    for (std::size_t k = 0; k < info->images.size(); ++k) {
        const GuestImage& image = program.images[k];
        job.resources.push_back(GpuTest::Resource::Image(
            static_cast<u32>(job.resources.size()),
            info->images[k].is_written ? GpuTest::ResourceKind::StorageImage : GpuTest::ResourceKind::SampledImage,
            GpuTest::ImageFormat::R32Uint, image.width, image.height, std::as_bytes(std::span{image.texels})));
    }
    // Taken last, because the buffer loop above still adds offsets to the push block.
    job.push_constants = PushBytes(push);
    prepared.ok = true;
    return prepared;
}

ComputeResult ComputeRunner::Dispatch(const ComputeProgram& program) {
    const PreparedDispatch prepared = Prepare(program);
    if (!prepared.ok) {
        // The empty result has no buffers and a null info, so callers should check sizes before
        // indexing.
        return {};
    }
    const std::vector<GpuTest::Resource> after = GpuTest::RunCompute(prepared.job);

    // Starts as a copy of the inputs, which leaves the caller's program unchanged by the dispatch.
    ComputeResult result{program.buffers, program.images, info.get()};
    for (std::size_t k = 0; k < result.images.size(); ++k) {
        result.images[k].texels = after[info->buffers.size() + k].As<u32>();
    }
    for (u32 i = 0; i < prepared.guest_of.size(); ++i) {
        const auto [guest, below] = prepared.guest_of[i];
        if (guest >= 0) {
            std::vector<std::byte>& data = result.buffers[guest].data;
            // Skips the front padding and copies only the guest buffer's own size, which also
            // drops the padding at the end.
            std::copy_n(after[i].data.begin() + static_cast<std::ptrdiff_t>(below), data.size(), data.begin());
        }
    }
    return result;
}

ComputeResult ComputeRunner::Run(const ComputeProgram& program) {
    Compile(program);
    return Dispatch(program);
}

GpuTest::RenderResult Render(const Profile& profile, GraphicsStage& vertex, GraphicsStage& fragment,
                             GpuTest::ImageFormat format) {
    // Declared outside the loop so that the fragment stage's bindings follow the vertex stage's
    // instead of starting at zero again.
    Backend::Bindings bindings{};
    std::vector<std::vector<u32>> modules;
    std::vector<std::unique_ptr<Info>> infos;
    for (GraphicsStage* stage : {&vertex, &fragment}) {
        const bool is_vertex = stage == &vertex;
        const HwStage hw = is_vertex ? HwStage::Vertex : HwStage::Fragment;
        const SwStage sw = is_vertex ? SwStage::Vertex : SwStage::Fragment;
        stage->runtime_info.hw_stage = hw;
        stage->runtime_info.sw_stage = sw;
        stage->runtime_info.props.num_allocated_vgprs = 32;
        // The module count makes the hashes differ: 0xE2E for the vertex stage and 0xE2F for the
        // fragment stage.
        infos.push_back(std::make_unique<Info>(hw, sw, ShaderParams{stage->user_data, stage->code, 0xE2E + modules.size()}));
        Pools pools;
        IR::Program ir = TranslateProgram(stage->code, pools, *infos.back(), stage->runtime_info, profile);
        modules.push_back(Backend::SPIRV::EmitSPIRV(profile, stage->runtime_info, ir, bindings));
        EXPECT_TRUE(GpuTest::IsValidSpirv(modules.back()));
    }
    // The job gets no buffers or images and a default push block, so the stages can depend only on
    // their code, runtime information and vertex outputs.
    GpuTest::RenderJob job;
    job.vertex_module = modules[0];
    job.fragment_module = modules[1];
    job.color_formats = {format};
    job.push_constants = PushBytes(PushData{});
    return GpuTest::Render(job);
}

} // namespace GcnRun
