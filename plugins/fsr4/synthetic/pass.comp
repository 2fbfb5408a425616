#version 460
// Network pass PASS of the synthetic model: every tensor word (four int8 lanes) is multiplied by
// the pass's 4x4 int8 matrix from the model initializers, one packed 4-element dot product per
// output lane, plus the lane's bias, shifted right by 6 and clamped to int8. The pass reads
// region (PASS - 1) % 2 through binding 0 and writes region PASS % 2 through binding 2 (region 1)
// or 3 (region 0). A work group covers GROUP_ELEMENTS consecutive words.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_spirv_intrinsics : require
#include "fsr4_synthetic.glsl"

// The signed dot product of two words of four packed 8-bit integers (OpSDot with
// PackedVectorFormat4x8Bit).
spirv_instruction(extensions = ["SPV_KHR_integer_dot_product"], capabilities = [6019, 6018], id = 4450)
int sdot4x8(uint a, uint b, spirv_literal int packed_format);

int Dot4(uint a, uint b) {
    return sdot4x8(a, b, 0);
}

#ifndef PASS
#error PASS must be defined
#endif
#ifndef GROUP_ELEMENTS
#error GROUP_ELEMENTS must be defined
#endif

layout(local_size_x = 64) in;

layout(set = 0, binding = 0, std430) readonly buffer TensorIn {
    uint words[];
} tensor_in;
// Per pass, 8 words from word (PASS - 1) * 8: four packed rows, then four int32 biases.
layout(set = 0, binding = 1, std430) readonly buffer Initializers {
    uint words[];
} initializers;
layout(set = 0, binding = 2, std430) writeonly buffer TensorRegion1 {
    uint words[];
} tensor_region1;
layout(set = 0, binding = 3, std430) writeonly buffer TensorRegion0 {
    uint words[];
} tensor_region0;

void main() {
    const uint region = RegionWords(tensor_in.words.length());
    const uint source = ((PASS - 1) % 2) * region;
    const uint target = (PASS % 2) * region;
    const uint w = (PASS - 1) * 8;
    const uvec4 rows = uvec4(initializers.words[w], initializers.words[w + 1], initializers.words[w + 2],
                             initializers.words[w + 3]);
    const ivec4 bias = ivec4(initializers.words[w + 4], initializers.words[w + 5], initializers.words[w + 6],
                             initializers.words[w + 7]);
    const uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    for (uint k = gl_LocalInvocationID.x; k < GROUP_ELEMENTS; k += gl_WorkGroupSize.x) {
        const uint i = group * GROUP_ELEMENTS + k;
        if (i >= region) {
            break;
        }
        const uint x = tensor_in.words[source + i];
        const ivec4 acc = ivec4(Dot4(x, rows.x), Dot4(x, rows.y), Dot4(x, rows.z), Dot4(x, rows.w)) + bias;
        const uint y = Pack4(acc >> 6);
        if (PASS % 2 == 1) {
            tensor_region1.words[target + i] = y;
        } else {
            tensor_region0.words[target + i] = y;
        }
    }
}
