// Colour 0 = the image of s[0:7] sampled with the sampler of s[8:11] at level 0 at the pixel's
// centre, in normalised coordinates of a 64 x 32 image. With the perspective barycentrics and
// the pixel position laid out, v2 and v3 hold the centre's x and y.
.text
  s_mov_b32 vcc_hi, 0x1234
  v_mul_f32 v4, 0x3c800000, v2
  v_mul_f32 v5, 0x3d000000, v3
  image_sample_lz v[0:3], v[4:5], s[0:7], s[8:11] dmask:0xf
  s_waitcnt vmcnt(0)
  exp mrt0 v0, v1, v2, v3 done vm
  s_endpgm
