#version 450
// FidelityFX Super Resolution 1 in half precision, one stage per build: FSR_EASU (edge-adaptive
// spatial upsampling, a 12-tap Lanczos-like kernel stretched along the local edge and clamped to
// the four nearest texels) or FSR_RCAS (robust contrast-adaptive sharpening of the 3 x 3 cross,
// limited so that no channel leaves 0..1 by the sharpening).
//
// Each workgroup of 64 invocations covers a 16 x 16 tile of the output: an invocation takes a
// position of an 8 x 8 block and computes that pixel and the three at +8 in x, y and both.
// Pixels outside the output image are skipped here; the device need not offer robust access.
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2D input_texture;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D output_image;
layout(set = 0, binding = 2) uniform sampler input_sampler;
#define INPUT sampler2D(input_texture, input_sampler)

// Float values are their single-precision bit patterns.
layout(push_constant) uniform Constants {
    uvec4 const0;
    uvec4 const1;
    uvec4 const2;
    uvec4 const3;
    // x == 1: the colour is squared before it is stored.
    uvec4 sample_mode;
} pc;

// Approximations of FSR 1 on the bits of a half: a low-precision reciprocal and reciprocal square
// root, and a medium-precision reciprocal (one Newton step on top).
float16_t RcpLo(float16_t a) {
    return uint16BitsToFloat16(uint16_t(0x7784) - float16BitsToUint16(a));
}
float16_t RsqLo(float16_t a) {
    return uint16BitsToFloat16(uint16_t(0x59a3) - (float16BitsToUint16(a) >> uint16_t(1)));
}
float16_t RcpMed(float16_t a) {
    const float16_t b = uint16BitsToFloat16(uint16_t(0x778d) - float16BitsToUint16(a));
    return b * (-b * a + float16_t(2.0));
}

// Approximate luma times 2.
float16_t Luma(f16vec3 c) {
    return c.b * float16_t(0.5) + (c.r * float16_t(0.5) + c.g);
}

#ifdef FSR_EASU

// The direction and amount of edge around one of the four nearest texels, from the '+' of
// lumas a (above), b (left), c (centre), d (right), e (below), weighted by the texel's bilinear
// weight w. A gradient that reverses over c counts as no edge.
void EasuSet(inout f16vec2 dir, inout float16_t len, float16_t w, float16_t la, float16_t lb,
             float16_t lc, float16_t ld, float16_t le) {
    const float16_t dc = ld - lc;
    const float16_t cb = lc - lb;
    float16_t len_x = RcpLo(max(abs(dc), abs(cb)));
    const float16_t dir_x = ld - lb;
    dir.x += dir_x * w;
    len_x = clamp(abs(dir_x) * len_x, float16_t(0.0), float16_t(1.0));
    len += len_x * len_x * w;

    const float16_t ec = le - lc;
    const float16_t ca = lc - la;
    float16_t len_y = RcpLo(max(abs(ec), abs(ca)));
    const float16_t dir_y = le - la;
    dir.y += dir_y * w;
    len_y = clamp(abs(dir_y) * len_y, float16_t(0.0), float16_t(1.0));
    len += len_y * len_y * w;
}

// One tap at `off` (texel minus sample position): the offset is rotated into the edge's frame
// and stretched, and weighted by the windowed approximation of Lanczos 2,
// (25/16 (2/5 x^2 - 1)^2 - (25/16 - 1)) (lob x^2 - 1)^2, with x^2 clipped to the window.
void EasuTap(inout f16vec3 acc, inout float16_t acc_w, f16vec2 off, f16vec2 dir, f16vec2 len2,
             float16_t lob, float16_t clp, f16vec3 c) {
    f16vec2 v;
    v.x = off.x * dir.x + off.y * dir.y;
    v.y = off.x * -dir.y + off.y * dir.x;
    v *= len2;
    const float16_t d2 = min(v.x * v.x + v.y * v.y, clp);
    float16_t wb = float16_t(2.0 / 5.0) * d2 - float16_t(1.0);
    float16_t wa = lob * d2 - float16_t(1.0);
    wb *= wb;
    wa *= wa;
    wb = float16_t(25.0 / 16.0) * wb - float16_t(25.0 / 16.0 - 1.0);
    const float16_t w = wb * wa;
    acc += c * w;
    acc_w += w;
}

f16vec3 Filter(uvec2 ip) {
    const vec4 con0 = uintBitsToFloat(pc.const0);
    const vec4 con1 = uintBitsToFloat(pc.const1);
    const vec4 con2 = uintBitsToFloat(pc.const2);
    const vec4 con3 = uintBitsToFloat(pc.const3);

    // The sample position in input texels: f is the texel at or before it, pp the fraction.
    //    b c
    //  e f g h
    //  i j k l
    //    n o
    vec2 pp = vec2(ip) * con0.xy + con0.zw;
    const vec2 fp = floor(pp);
    pp -= fp;
    // Each gather takes the 2 x 2 texels around a corner: (b c), (e f i j), (g h k l), (n o).
    const vec2 p0 = fp * con1.xy + con1.zw;
    const vec2 p1 = p0 + con2.xy;
    const vec2 p2 = p0 + con2.zw;
    const vec2 p3 = p0 + con3.xy;
    const f16vec4 bczz_r = f16vec4(textureGather(INPUT, p0, 0));
    const f16vec4 bczz_g = f16vec4(textureGather(INPUT, p0, 1));
    const f16vec4 bczz_b = f16vec4(textureGather(INPUT, p0, 2));
    const f16vec4 ijfe_r = f16vec4(textureGather(INPUT, p1, 0));
    const f16vec4 ijfe_g = f16vec4(textureGather(INPUT, p1, 1));
    const f16vec4 ijfe_b = f16vec4(textureGather(INPUT, p1, 2));
    const f16vec4 klhg_r = f16vec4(textureGather(INPUT, p2, 0));
    const f16vec4 klhg_g = f16vec4(textureGather(INPUT, p2, 1));
    const f16vec4 klhg_b = f16vec4(textureGather(INPUT, p2, 2));
    const f16vec4 zzon_r = f16vec4(textureGather(INPUT, p3, 0));
    const f16vec4 zzon_g = f16vec4(textureGather(INPUT, p3, 1));
    const f16vec4 zzon_b = f16vec4(textureGather(INPUT, p3, 2));

    const f16vec3 b = f16vec3(bczz_r.x, bczz_g.x, bczz_b.x);
    const f16vec3 c = f16vec3(bczz_r.y, bczz_g.y, bczz_b.y);
    const f16vec3 i = f16vec3(ijfe_r.x, ijfe_g.x, ijfe_b.x);
    const f16vec3 j = f16vec3(ijfe_r.y, ijfe_g.y, ijfe_b.y);
    const f16vec3 f = f16vec3(ijfe_r.z, ijfe_g.z, ijfe_b.z);
    const f16vec3 e = f16vec3(ijfe_r.w, ijfe_g.w, ijfe_b.w);
    const f16vec3 k = f16vec3(klhg_r.x, klhg_g.x, klhg_b.x);
    const f16vec3 l = f16vec3(klhg_r.y, klhg_g.y, klhg_b.y);
    const f16vec3 h = f16vec3(klhg_r.z, klhg_g.z, klhg_b.z);
    const f16vec3 g = f16vec3(klhg_r.w, klhg_g.w, klhg_b.w);
    const f16vec3 o = f16vec3(zzon_r.z, zzon_g.z, zzon_b.z);
    const f16vec3 n = f16vec3(zzon_r.w, zzon_g.w, zzon_b.w);

    const float16_t bl = Luma(b), cl = Luma(c), il = Luma(i), jl = Luma(j), fl = Luma(f),
                    el = Luma(e), kl = Luma(k), ll = Luma(l), hl = Luma(h), gl = Luma(g),
                    ol = Luma(o), nl = Luma(n);

    // Edge direction and length, bilinearly from the four nearest texels f g j k.
    const f16vec2 pph = f16vec2(pp);
    const float16_t one = float16_t(1.0);
    f16vec2 dir = f16vec2(0.0);
    float16_t len = float16_t(0.0);
    EasuSet(dir, len, (one - pph.x) * (one - pph.y), bl, el, fl, gl, jl);
    EasuSet(dir, len, pph.x * (one - pph.y), cl, fl, gl, hl, kl);
    EasuSet(dir, len, (one - pph.x) * pph.y, fl, il, jl, kl, nl);
    EasuSet(dir, len, pph.x * pph.y, gl, jl, kl, ll, ol);

    // Normalise the direction; next to no gradient gives the x axis.
    const f16vec2 dir2 = dir * dir;
    float16_t dir_r = dir2.x + dir2.y;
    const bool zero = dir_r < float16_t(1.0 / 32768.0);
    dir_r = zero ? one : RsqLo(dir_r);
    dir.x = zero ? one : dir.x;
    dir *= dir_r;
    // Length from 0..2 to 0..1, shaped with a square.
    len = len * float16_t(0.5);
    len *= len;
    // The kernel stretches from 1 along an axis to sqrt(2) on a diagonal, and shrinks across
    // the edge; its window widens from sqrt(2) to a little beyond 2 with the amount of edge.
    const float16_t stretch = (dir.x * dir.x + dir.y * dir.y) * RcpLo(max(abs(dir.x), abs(dir.y)));
    const f16vec2 len2 = f16vec2(one + (stretch - one) * len, one + float16_t(-0.5) * len);
    const float16_t lob = float16_t(0.5) + float16_t((1.0 / 4.0 - 0.04) - 0.5) * len;
    const float16_t clp = RcpLo(lob);

    const f16vec3 min4 = min(min(f, g), min(j, k));
    const f16vec3 max4 = max(max(f, g), max(j, k));

    f16vec3 acc = f16vec3(0.0);
    float16_t acc_w = float16_t(0.0);
    EasuTap(acc, acc_w, f16vec2(0.0, -1.0) - pph, dir, len2, lob, clp, b);
    EasuTap(acc, acc_w, f16vec2(1.0, -1.0) - pph, dir, len2, lob, clp, c);
    EasuTap(acc, acc_w, f16vec2(-1.0, 1.0) - pph, dir, len2, lob, clp, i);
    EasuTap(acc, acc_w, f16vec2(0.0, 1.0) - pph, dir, len2, lob, clp, j);
    EasuTap(acc, acc_w, f16vec2(0.0, 0.0) - pph, dir, len2, lob, clp, f);
    EasuTap(acc, acc_w, f16vec2(-1.0, 0.0) - pph, dir, len2, lob, clp, e);
    EasuTap(acc, acc_w, f16vec2(1.0, 1.0) - pph, dir, len2, lob, clp, k);
    EasuTap(acc, acc_w, f16vec2(2.0, 1.0) - pph, dir, len2, lob, clp, l);
    EasuTap(acc, acc_w, f16vec2(2.0, 0.0) - pph, dir, len2, lob, clp, h);
    EasuTap(acc, acc_w, f16vec2(1.0, 0.0) - pph, dir, len2, lob, clp, g);
    EasuTap(acc, acc_w, f16vec2(1.0, 2.0) - pph, dir, len2, lob, clp, o);
    EasuTap(acc, acc_w, f16vec2(0.0, 2.0) - pph, dir, len2, lob, clp, n);

    // Normalise, and keep the result within the four nearest texels (no ringing).
    return min(max4, max(min4, acc * (one / acc_w)));
}

#endif // FSR_EASU

#ifdef FSR_RCAS

// The most negative weight of the cross: beyond it the kernel would sharpen noise.
#define RCAS_LIMIT (0.25 - 1.0 / 16.0)

f16vec3 Load(ivec2 p, ivec2 size) {
    return f16vec3(texelFetch(INPUT, clamp(p, ivec2(0), size - 1), 0).rgb);
}

// A denominator of (next to) zero, which FSR 1 meets on flat black or white, takes the smallest
// normal half of its sign instead, so that 0 / 0 gives 0 rather than NaN.
f16vec3 NonZero(f16vec3 d, float16_t sign_if_zero) {
    const float16_t tiny = float16_t(1.0 / 16384.0);
    return mix(d, f16vec3(sign_if_zero * tiny), lessThan(abs(d), f16vec3(tiny)));
}

//    b
//  d e f
//    h
f16vec3 Filter(uvec2 ip) {
    const ivec2 size = textureSize(INPUT, 0);
    const ivec2 sp = ivec2(ip);
    const f16vec3 b = Load(sp + ivec2(0, -1), size);
    const f16vec3 d = Load(sp + ivec2(-1, 0), size);
    const f16vec3 e = Load(sp, size);
    const f16vec3 f = Load(sp + ivec2(1, 0), size);
    const f16vec3 h = Load(sp + ivec2(0, 1), size);

    const f16vec3 mn4 = min(min(b, d), min(f, h));
    const f16vec3 mx4 = max(max(b, d), max(f, h));
    // The weights at which a channel of the result would reach 0 and 1.
    const f16vec3 hit_min = min(mn4, e) / NonZero(float16_t(4.0) * mx4, float16_t(1.0));
    const f16vec3 hit_max =
        (float16_t(1.0) - max(mx4, e)) / NonZero(float16_t(4.0) * mn4 - float16_t(4.0),
                                                 float16_t(-1.0));
    const f16vec3 lobe_rgb = max(-hit_min, hit_max);
    const float16_t sharpness = unpackFloat2x16(pc.const0.y).x;
    const float16_t lobe =
        max(float16_t(-RCAS_LIMIT),
            min(max(lobe_rgb.r, max(lobe_rgb.g, lobe_rgb.b)), float16_t(0.0))) *
        sharpness;
    const float16_t rcp_l = RcpMed(float16_t(4.0) * lobe + float16_t(1.0));
    return (lobe * b + lobe * d + lobe * h + lobe * f + e) * rcp_l;
}

#endif // FSR_RCAS

void Store(uvec2 p, ivec2 size) {
    if (any(greaterThanEqual(p, uvec2(size)))) {
        return;
    }
    vec3 c = vec3(Filter(p));
    if (pc.sample_mode.x == 1u) {
        c *= c;
    }
    imageStore(output_image, ivec2(p), vec4(c, 1.0));
}

void main() {
    // FSR 1's 8 x 8 remapping of the 64 invocations.
    const uint a = gl_LocalInvocationID.x;
    const uvec2 gxy =
        uvec2(bitfieldExtract(a, 1, 3), bitfieldInsert(bitfieldExtract(a, 3, 3), a, 0, 1)) +
        gl_WorkGroupID.xy * 16u;
    const ivec2 size = imageSize(output_image);
    Store(gxy, size);
    Store(gxy + uvec2(8u, 0u), size);
    Store(gxy + uvec2(8u, 8u), size);
    Store(gxy + uvec2(0u, 8u), size);
}
