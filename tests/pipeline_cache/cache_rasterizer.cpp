/*
 * Draws and direct dispatches are played at once on the calling thread: each asks the cache for a
 * pipeline, runs it through DrawGraphics or DispatchCompute, and then notes the outcome under the
 * mutex that TakeDraws and the two counters also take. Indirect work, buffer fills and copies and
 * global data share reads fail the running test, so a stream that needs them cannot pass
 * unnoticed. The Append functions share none of that state: they extend a vector of packet words,
 * where register writes have to precede the draw or dispatch that relies on them.
 */
#include "cache_rasterizer.h"

#include <gtest/gtest.h>

#include "compute_dispatch.h"
#include "video_core/amdgpu/bridge_calls.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace Vulkan::Testing {

namespace {

using AmdGpu::PM4ItOpcode;
using AmdGpu::Regs;

// A half-open range of absolute word offsets in the register file, and the packet that writes it.
// The packet takes offsets relative to `first`.
struct RegisterSpace {
    u32 first;
    u32 end;
    PM4ItOpcode opcode;
};

constexpr RegisterSpace Spaces[] = {
    {Regs::ConfigRegWordOffset, Regs::ShRegWordOffset, PM4ItOpcode::SetConfigReg},
    {Regs::ShRegWordOffset, Regs::ShRegWordOffset + 0x400, PM4ItOpcode::SetShReg},
    {Regs::ContextRegWordOffset, Regs::ContextRegWordOffset + 0x400, PM4ItOpcode::SetContextReg},
    {Regs::UconfigRegWordOffset, Regs::NumRegs, PM4ItOpcode::SetUconfigReg},
};

// The shader space's dispatch registers go to the dispatch state, not to the register file.
constexpr u32 DispatchRegsFirst = Regs::ShRegWordOffset + 0x200;
constexpr u32 DispatchRegsEnd = DispatchRegsFirst + AmdGpu::ComputeProgram::NumRegs;

// The header counts the body words minus one, so `body` must not be empty: the count would wrap. A
// draw's two-word body gives a count of 1 and three words in all.
void AppendPacket(std::vector<u32>& dcb, PM4ItOpcode opcode, std::span<const u32> body) {
    dcb.push_back(AmdGpu::PM4Type3Header{opcode, static_cast<u32>(body.size()) - 1}.raw);
    dcb.insert(dcb.end(), body.begin(), body.end());
}

} // namespace

// Apart from `setup`, which is copied, the arguments are kept as references and have to outlive
// the rasterizer.
CacheRasterizer::CacheRasterizer(const Instance& instance_, Scheduler& scheduler_,
                                 PipelineCache& cache_, AmdGpu::Liverpool& liverpool_,
                                 DrawSetup setup_)
    : instance{instance_}, scheduler{scheduler_}, cache{cache_}, liverpool{liverpool_},
      setup{setup_} {}

// The exchange leaves an empty list behind, so a result is handed out once and the next call
// starts again from the first draw after this one.
std::vector<std::optional<DrawResult>> CacheRasterizer::TakeDraws() {
    std::scoped_lock lock{mutex};
    return std::exchange(draws, {});
}

u32 CacheRasterizer::Dispatches() const {
    std::scoped_lock lock{mutex};
    return dispatches;
}

u32 CacheRasterizer::SkippedDispatches() const {
    std::scoped_lock lock{mutex};
    return skipped_dispatches;
}

// An indexed draw is reported but still played as a plain one, because EXPECT_FALSE does not
// return. The vertex count is read from the register file into a copy, which leaves `setup`
// unchanged for the next draw.
void CacheRasterizer::Draw(bool is_indexed, u32, const AmdGpu::PreparedDraw*) {
    EXPECT_FALSE(is_indexed) << "indexed draws are not played here";
    // The command processor hands no prepared draws to a rasterizer without a draw preparation.
    const GraphicsPipeline* pipeline = cache.GetGraphicsPipeline({0, 0}, nullptr);
    std::optional<DrawResult> result;
    if (pipeline != nullptr) {
        DrawSetup draw = setup;
        draw.vertex_count = liverpool.regs.num_indices;
        result = DrawGraphics(instance, scheduler, *pipeline, draw);
    }
    // Locked only after the draw is played, so readers do not wait for it. A skipped draw is
    // stored too, as an empty entry, to keep the list in step with the draws of the stream.
    std::scoped_lock lock{mutex};
    draws.push_back(std::move(result));
}

void CacheRasterizer::DrawIndirect(bool, VAddr, u32, u32, u32, VAddr, u16, u16) {
    ADD_FAILURE() << "indirect draws are not played here";
}

void CacheRasterizer::DispatchDirect() {
    const ComputePipeline* pipeline = cache.GetComputePipeline();
    if (pipeline != nullptr) {
        const AmdGpu::ComputeProgram& cs = liverpool.GetCsRegs();
        // The last argument is the shared memory of one group in bytes. The register counts blocks
        // of 128 dwords: 3 gives 3 * 128 * 4 = 1536.
        DispatchCompute(instance, scheduler, *pipeline, {cs.dim_x, cs.dim_y, cs.dim_z},
                        cs.settings.lds_dwords.Value() * 128 * 4);
    }
    std::scoped_lock lock{mutex};
    ++(pipeline != nullptr ? dispatches : skipped_dispatches);
}

void CacheRasterizer::DispatchIndirect(VAddr, u32, u32) {
    ADD_FAILURE() << "indirect dispatches are not played here";
}

// The task has run by the time this returns, straight on the caller's bytes, so nothing is queued
// and tasks keep the order of the calls.
bool CacheRasterizer::RunInOrder(AmdGpu::OrderedTask task, const void* bytes, u32, u64) {
    task(*this, static_cast<const u8*>(bytes));
    return false;
}

bool CacheRasterizer::WriteGuestMemory(VAddr address, const void* data, u64 size) {
    // Labels of the played streams: no caches to tell.
    return AmdGpu::Bridge::TryWriteBacking(address, data, size);
}

void CacheRasterizer::FillBuffer(VAddr, u32, u32, bool) {
    ADD_FAILURE() << "buffer fills are not played here";
}

void CacheRasterizer::CopyBuffer(VAddr, VAddr, u32, bool, bool) {
    ADD_FAILURE() << "buffer copies are not played here";
}

u32 CacheRasterizer::ReadDataFromGds(u32) {
    ADD_FAILURE() << "the global data share is not played here";
    return 0;
}

// Walks both files once in register order, and updates `from` along with the packets so that the
// next call starts from the state this stream leaves.
void AppendRegisterWrites(std::vector<u32>& dcb, Regs& from, const Regs& to) {
    for (u32 i = 0; i < Regs::NumRegs;) {
        if (from.reg_array[i] == to.reg_array[i]) {
            ++i;
            continue;
        }
        const RegisterSpace* space = nullptr;
        for (const RegisterSpace& s : Spaces) {
            if (i >= s.first && i < s.end) {
                space = &s;
            }
        }
        if (space == nullptr || (i >= DispatchRegsFirst && i < DispatchRegsEnd)) {
            ADD_FAILURE() << "register " << std::hex << i << " cannot be written by a packet";
            // Taken over even without a packet, so the same difference is not reported again by
            // the next call.
            from.reg_array[i] = to.reg_array[i];
            ++i;
            continue;
        }
        // One packet up to the next run of eight unchanged registers.
        u32 end = i + 1;
        // `end` moves with each change found, and so does the window. With changes at 10 and 18
        // the seven registers between are written again with their equal values, in one packet; a
        // change at 19 instead would get its own. The packet also stops at the end of the space
        // and in front of the dispatch registers.
        for (u32 j = end; j < space->end && j < end + 8; ++j) {
            if (j >= DispatchRegsFirst && j < DispatchRegsEnd) {
                break;
            }
            if (from.reg_array[j] != to.reg_array[j]) {
                end = j + 1;
            }
        }
        std::vector<u32> body{i - space->first};
        body.insert(body.end(), to.reg_array.begin() + i, to.reg_array.begin() + end);
        AppendPacket(dcb, space->opcode, body);
        std::copy(to.reg_array.begin() + i, to.reg_array.begin() + end, from.reg_array.begin() + i);
        i = end;
    }
}

// Writes the dispatch registers that AppendRegisterWrites refuses, all of them and without
// comparing. 0x200 is their offset in the shader space, as in DispatchRegsFirst. The program is
// copied as raw words, so its layout has to match the registers.
void AppendDispatch(std::vector<u32>& dcb, const AmdGpu::ComputeProgram& program) {
    std::vector<u32> body{0x200};
    const auto* words = reinterpret_cast<const u32*>(&program);
    body.insert(body.end(), words, words + AmdGpu::ComputeProgram::NumRegs);
    AppendPacket(dcb, PM4ItOpcode::SetShReg, body);
    const u32 dispatch[] = {program.dim_x, program.dim_y, program.dim_z, 1};
    AppendPacket(dcb, PM4ItOpcode::DispatchDirect, dispatch);
}

void AppendDraw(std::vector<u32>& dcb, u32 count) {
    const u32 draw[] = {count, 2};
    AppendPacket(dcb, PM4ItOpcode::DrawIndexAuto, draw);
}

} // namespace Vulkan::Testing
