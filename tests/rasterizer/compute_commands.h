// Compute work for the rasterizer's tests: a corpus program placed in guest memory with its
// binary header, and the register packets that select it with its user data, through the
// graphics driver's builders.
#pragma once

#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "compute_corpus.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_binary_info.h"

namespace Vulkan::Testing {

// The program's code followed by its binary header, at `at`.
inline void PlaceComputeProgram(const GcnCorpus::GuestShader& shader, VAddr at) {
    std::vector<u32> binary = shader.code;
    AmdGpu::BinaryInfo header{};
    header.signature = AmdGpu::BinaryInfo::Signature;
    header.version = 7;
    header.length.Assign(static_cast<u32>(shader.code.size() * 4));
    header.shader_hash = shader.hash;
    binary.resize(binary.size() + sizeof(header) / 4);
    std::memcpy(binary.data() + shader.code.size(), &header, sizeof(header));
    std::memcpy(reinterpret_cast<void*>(at), binary.data(), binary.size() * 4);
}

// The compute program's registers (its code at `at`) through the driver's setter, then its user
// data.
inline std::vector<u32> ComputeProgramCommands(const GcnRun::ComputeProgram& program, VAddr at) {
    AmdGpu::ComputeProgram::Settings settings{};
    settings.num_vgprs = 8;
    settings.num_user_regs = program.num_user_data;
    settings.tgid_enable = (program.tgid_enable[0] ? 1 : 0) | (program.tgid_enable[1] ? 2 : 0) |
                           (program.tgid_enable[2] ? 4 : 0);
    settings.lds_dwords = (program.shared_memory_size + 511) / 512;
    const std::array<u32, 7> cs_regs{static_cast<u32>(at >> 8),
                                     0,
                                     static_cast<u32>(settings.raw),
                                     static_cast<u32>(settings.raw >> 32),
                                     program.workgroup_size[0],
                                     program.workgroup_size[1],
                                     program.workgroup_size[2]};
    std::vector<u32> dcb(25);
    EXPECT_EQ(Libraries::GnmDriver::sceGnmSetCsShader(dcb.data(), 25, cs_regs.data()), 0);
    // COMPUTE_USER_DATA_0 onwards.
    dcb.push_back(AmdGpu::PM4Type3Header{AmdGpu::PM4ItOpcode::SetShReg,
                                         static_cast<u32>(program.user_data.size())}
                      .raw);
    dcb.push_back(0x240);
    dcb.insert(dcb.end(), program.user_data.begin(), program.user_data.end());
    return dcb;
}

// Appends one direct dispatch of `groups` through the driver's builder.
inline void AppendDispatch(std::vector<u32>& dcb, const std::array<u32, 3>& groups) {
    const std::size_t at = dcb.size();
    dcb.resize(at + 9);
    EXPECT_EQ(Libraries::GnmDriver::sceGnmDispatchDirect(dcb.data() + at, 9, groups[0], groups[1],
                                                         groups[2], 0),
              0);
}

} // namespace Vulkan::Testing
