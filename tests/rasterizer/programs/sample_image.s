// Over one workgroup of 64 (x = l & 7, y = l >> 3): out[l] = the image of s[0:7] sampled with
// the sampler of s[8:11] at level 0 at the centre of texel (x, y) in normalised coordinates of
// an 8 x 8 image; s[12:15] is the V# of the output.
.text
  v_and_b32 v1, 7, v0
  v_lshrrev_b32 v2, 3, v0
  v_cvt_f32_u32 v3, v1
  v_cvt_f32_u32 v4, v2
  v_add_f32 v3, 0.5, v3
  v_add_f32 v4, 0.5, v4
  v_mul_f32 v3, 0x3e000000, v3
  v_mul_f32 v4, 0x3e000000, v4
  image_sample_lz v5, v[3:4], s[0:7], s[8:11] dmask:0x1
  s_waitcnt vmcnt(0)
  v_lshlrev_b32 v6, 2, v0
  buffer_store_dword v5, v6, s[12:15], 0 offen
  s_endpgm
