// Over one workgroup of 64 (x = l & 7, y = l >> 3): texel (x, y) of the 8x8 image of s[8:15] =
// texel (7 - x, y) of the image of s[0:7] plus 1 (image_load, image_store, unsigned 32-bit).
.text
  s_mov_b32 vcc_hi, 0x1234
  v_and_b32 v1, 7, v0
  v_lshrrev_b32 v2, 3, v0
  v_sub_i32 v3, vcc, 7, v1
  v_mov_b32 v4, v2
  v_mov_b32 v5, 0
  v_mov_b32 v6, 0
  image_load v7, v[3:6], s[0:7] dmask:0x1 unorm
  s_waitcnt vmcnt(0)
  v_add_i32 v7, vcc, 1, v7
  v_mov_b32 v3, 0
  image_store v7, v[1:4], s[8:15] dmask:0x1 unorm
  s_endpgm
