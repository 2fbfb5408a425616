// A stand-in for the game's temporal resolve, over 8 x 8 pixels per workgroup of 64
// (x = 8 * group x + (l & 7), y = 8 * group y + (l >> 3)): it binds the multisampled scene colour,
// the velocity, the 1 x 1 exposure and the output image from a table, as the game's resolve does,
// and writes sample 0 of the scene colour into the output. s[0:1]: the table, with the images'
// T#s at dwords 0 (colour), 8 (velocity), 16 (exposure) and 24 (output) and 18 constants at
// dwords 32 to 49; s2: the XOR of the constants (nothing is written when it differs); s3, s4: the
// group's x and y. The loads of the table fill the flat user data after its first 16 words.
.text
  s_load_dwordx8 s[8:15], s[0:1], 0x0
  s_load_dwordx8 s[16:23], s[0:1], 0x8
  s_load_dwordx8 s[24:31], s[0:1], 0x10
  s_load_dwordx8 s[32:39], s[0:1], 0x18
  s_load_dwordx16 s[40:55], s[0:1], 0x20
  s_load_dwordx2 s[56:57], s[0:1], 0x30
  v_and_b32 v1, 7, v0
  v_lshrrev_b32 v2, 3, v0
  s_lshl_b32 s5, s3, 3
  s_lshl_b32 s6, s4, 3
  v_add_i32 v1, vcc, s5, v1
  v_add_i32 v2, vcc, s6, v2
  v_mov_b32 v3, 0
  v_mov_b32 v4, 0
  v_mov_b32 v20, 0
  v_mov_b32 v21, 0
  v_mov_b32 v22, 0
  v_mov_b32 v23, 0
  s_waitcnt lgkmcnt(0)
  s_xor_b32 s58, s40, s41
  s_xor_b32 s58, s58, s42
  s_xor_b32 s58, s58, s43
  s_xor_b32 s58, s58, s44
  s_xor_b32 s58, s58, s45
  s_xor_b32 s58, s58, s46
  s_xor_b32 s58, s58, s47
  s_xor_b32 s58, s58, s48
  s_xor_b32 s58, s58, s49
  s_xor_b32 s58, s58, s50
  s_xor_b32 s58, s58, s51
  s_xor_b32 s58, s58, s52
  s_xor_b32 s58, s58, s53
  s_xor_b32 s58, s58, s54
  s_xor_b32 s58, s58, s55
  s_xor_b32 s58, s58, s56
  s_xor_b32 s58, s58, s57
  s_cmp_lg_u32 s58, s2
  s_cbranch_scc1 done
  image_load v[5:8], v[1:4], s[8:15] dmask:0xf unorm
  image_load v[9:12], v[1:4], s[16:23] dmask:0xf unorm
  image_load v13, v[20:23], s[24:31] dmask:0x1 unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v14, v9, v13
  v_cmp_gt_f32 vcc, 0x4e6e6b28, v14
  v_cndmask_b32 v5, 0, v5, vcc
  image_store v[5:8], v[1:4], s[32:39] dmask:0xf unorm
done:
  s_endpgm
