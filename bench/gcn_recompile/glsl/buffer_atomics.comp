#version 450
// Hand-written counterpart of the guest program buffer_atomics.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) buffer Out { uint words[]; };
layout(std430, binding = 1) buffer OutSigned { int signed_words[]; };
layout(push_constant) uniform Params { uint n; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint a = values[i];
    const uint r1 = atomicCompSwap(words[i], a, i);
    const uint r2 = atomicCompSwap(words[i], a, 7u);
    atomicMax(words[n], a);
    atomicMin(signed_words[n + 1u], int(a));
    atomicAnd(words[n + 2u], a);
    atomicOr(words[n + 3u], a);
    atomicXor(words[n + 4u], a);
    atomicAdd(words[n + 5u], 1u);
    words[n + 8u + 2u * i] = r1;
    words[n + 9u + 2u * i] = r2;
}
