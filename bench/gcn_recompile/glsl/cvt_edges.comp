#version 450
// Hand-written counterpart of the guest program cvt_edges: the saturation written out.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { float values[]; };
layout(std430, binding = 1) writeonly buffer Out { uvec4 results[]; };

uint ToInt(float f) {
    if (isnan(f)) {
        return 0u;
    }
    if (f >= 2147483648.0) {
        return 0x7FFFFFFFu;
    }
    if (f < -2147483648.0) {
        return 0x80000000u;
    }
    return uint(int(f));
}

uint ToUint(float f) {
    if (isnan(f) || f < 0.0) {
        return 0u;
    }
    if (f >= 4294967296.0) {
        return 0xFFFFFFFFu;
    }
    return uint(f);
}

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const float f = values[i];
    results[2u * i] = uvec4(ToInt(f), ToUint(f), ToInt(floor(f)), ToInt(floor(f + 0.5)));
    results[2u * i + 1u] = uvec4(ToInt(f), 0u, 0u, 0u);
}
