// Where the descriptor dwords ("sharps") of every resource access of a program come from, with
// the recognised guest idioms that modify a sharp recorded as post-ops.
#pragma once

#include <array>
#include <span>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/resource.h"

namespace Shader {
struct Info;
struct Profile;
} // namespace Shader

namespace Shader::Optimization {

// The IR sources of one sharp's dwords.
struct SharpReference {
    union PostOpData {
        PostOpData() : lod_prod{} {}

        u32 dw1_mask;       // ORed into V# dword 1 (BitwiseOrDw1WithImm)
        IR::Value lod_prod; // T# dword 3 source deciding DisableAnisoIfSingleLod
    };

    std::array<IR::Value, 8> dwords{};
    u32 num_dwords = 0;
    SharpFetchPostOp post_op = SharpFetchPostOp::None;
    PostOpData post_op_data;
};

struct ResourceDiscovery {
    IR::Inst* user = nullptr;
    // [0]: the V# or T#; [1]: the S# of a sampling instruction.
    std::array<SharpReference, 2> sharps{};
    UniformResourceGuard uniform_guard{};
};

using ResourceDiscoveryList = boost::container::small_vector<ResourceDiscovery, 32>;

// Buffer loads, stores and atomics, and constant-buffer reads.
[[nodiscard]] bool IsBufferInstruction(const IR::Inst& inst);
// Image instructions as the front end makes them (before resource patching).
[[nodiscard]] bool IsImageInstruction(const IR::Inst& inst);
// Append and consume counters, and shared accesses that go to the global data share.
[[nodiscard]] bool IsDataRingInstruction(const IR::Inst& inst);

// One entry per resource instruction, in block-list and instruction sequence. Marks the
// constant-buffer reads that feed a sharp. A sharp dword of a shape the recompiler cannot
// resolve stops with the shader's hash, the instruction and the dword.
[[nodiscard]] ResourceDiscoveryList ResourceDiscoverPass(IR::Program& program,
                                                         const Profile& profile);

// The pattern checks: each returns the input unchanged and `found` false when it does not match.
struct InlineCbufResult {
    IR::Value vsharp_dw0;
    bool found = false;
};
struct StridePatchResult {
    IR::Value vsharp_dw1;
    u32 dw1_mask = 0;
    bool found = false;
};
struct CubeTo2DArrayResult {
    IR::Value tsharp_dw3;
    IR::Value tsharp_dw4;
    bool found = false;
};
struct SamplerPatchResult {
    IR::Value ssharp_dw0;
    bool found = false;
};
struct AnisoLod0Result {
    IR::Value ssharp_dw0;
    IR::Value tsharp_dw3;
    bool found = false;
};

[[nodiscard]] InlineCbufResult CheckInlineCbufPattern(const IR::Value& dw0);
[[nodiscard]] StridePatchResult CheckStridePatchPattern(const IR::Value& dw1);
[[nodiscard]] CubeTo2DArrayResult CheckCubeTo2DArrayPattern(const IR::Value& dw3,
                                                            const IR::Value& dw4);
[[nodiscard]] AnisoLod0Result CheckDisableAnisoLod0Pattern(const IR::Value& dw0);
[[nodiscard]] SamplerPatchResult CheckForceClampToWrapPattern(const IR::Value& dw0);
[[nodiscard]] SamplerPatchResult CheckForceClampToLastTexelPattern(const IR::Value& dw0);
[[nodiscard]] SamplerPatchResult CheckClearAnisoRatioAndThresholdPattern(const IR::Value& dw0);

// Proves, for the sampled images of one descriptor, that every sampling runs only while a
// uniform count (user data, a flattened constant or an immediate) is above a threshold, and
// records that condition in each use's `uniform_guard`. Runs after flattening, so that constant
// reads carry their flat-buffer dwords. Anything it cannot prove leaves the guard disabled.
void SampledImageUniformGuardPass(IR::Program& program, ResourceDiscoveryList& list);
// The analysis over `blocks`, entry block first.
void AnalyzeSampledImageUniformGuards(std::span<IR::Block* const> blocks,
                                      ResourceDiscoveryList& list);

// Turns the discovered resource uses into the records of `info` (buffers, images, samplers,
// FMasks), gives every resource instruction its record index as operand 0 (image index +
// 65536 x sampler index for a sampling), bakes FMask reads into constants and turns data-share
// accesses into accesses of one storage buffer. A program needing more records than a list
// holds stops with a message naming the shader and the list.
void ResourcePatchingPass(Info& info, ResourceDiscoveryList& list, const Profile& profile);

// The element address of a buffer access under the guest's addressing rules (index, offsets,
// stride, swizzled layouts, thread-id addressing), in units of the access's element size (bytes
// for byte and 8-bit format accesses).
[[nodiscard]] IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const IR::Inst& inst,
                                             const Info& info, const AmdGpu::Buffer& buffer,
                                             u32 stride);

// Cube coordinates as a 2D-array view reads them: a guest cube numbers its faces 8 per slice and
// centres its face coordinates on 1.0. Other images keep (x, y, face).
[[nodiscard]] IR::Value FixCubeCoords(IR::IREmitter& ir, const AmdGpu::Image& image,
                                      const IR::Value& x, const IR::Value& y,
                                      const IR::Value& face);

} // namespace Shader::Optimization
