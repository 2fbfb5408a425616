// Over one workgroup of 64 (x = l & 7, y = l >> 3): out[l] = texel (x, y) of the image of
// s[0:7] (image_load, unsigned 32-bit); s[8:11] is the V# of the output.
.text
  v_and_b32 v3, 7, v0
  v_lshrrev_b32 v4, 3, v0
  v_mov_b32 v5, 0
  v_mov_b32 v6, 0
  image_load v7, v[3:6], s[0:7] dmask:0x1 unorm
  s_waitcnt vmcnt(0)
  v_lshlrev_b32 v8, 2, v0
  buffer_store_dword v7, v8, s[8:11], 0 offen
  s_endpgm
