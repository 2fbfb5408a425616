// Colour 0 = the four user-data words s0 to s3 (floats) times the texel at the centre of the
// image of s[4:11], sampled with the sampler of s[12:15] at level 0.
.text
  s_mov_b32 vcc_hi, 0x1234
  v_mov_b32 v4, 0.5
  v_mov_b32 v5, 0.5
  image_sample_lz v[0:3], v[4:5], s[4:11], s[12:15] dmask:0xf
  s_waitcnt vmcnt(0)
  v_mul_f32 v0, s0, v0
  v_mul_f32 v1, s1, v1
  v_mul_f32 v2, s2, v2
  v_mul_f32 v3, s3, v3
  exp mrt0 v0, v1, v2, v3 done vm
  s_endpgm
