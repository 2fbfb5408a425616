// Over one workgroup of 64 (x = l & 7, y = l >> 3): texel (x, y) of the image of s[0:7] =
// 3 * l + 1 (image_store, unsigned 32-bit).
.text
  v_and_b32 v3, 7, v0
  v_lshrrev_b32 v4, 3, v0
  v_mov_b32 v5, 0
  v_mov_b32 v6, 0
  v_mul_u32_u24 v7, 3, v0
  v_add_i32 v7, vcc, 1, v7
  image_store v7, v[3:6], s[0:7] dmask:0x1 unorm
  s_endpgm
