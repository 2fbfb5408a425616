// 64-invocation waves: for i = s16 * s8 + local id and a = in[i], out[8i + k]:
//   0: the invocation's lane in its wave (v_mbcnt_lo/hi of all ones)
//   1: how many lanes of the wave have a > s9 (a compare mask counted by s_bcnt1_i32_b64)
//   2: a of lane 5 of the wave (v_readlane_b32)
//   3: 0xABCD on lane 37 of the wave, 0 elsewhere (v_writelane_b32)
//   4: a of lane ((l & 31) ^ 8) | (l & 32) of the wave (ds_swizzle_b32, xor 8: across 8 lanes)
//   5: a of lane s10 of the wave (v_readlane_b32 with the lane in a register)
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v2, v2, s[0:3], 0 offen
  v_lshlrev_b32 v1, 5, v1
  v_mbcnt_lo_u32_b32 v3, -1, 0
  v_mbcnt_hi_u32_b32 v3, -1, v3
  s_waitcnt vmcnt(0)
  v_cmp_lt_u32 s[20:21], s9, v2
  s_bcnt1_i32_b64 s22, s[20:21]
  v_mov_b32 v4, s22
  v_readlane_b32 s23, v2, 5
  v_mov_b32 v5, s23
  v_mov_b32 v6, 0
  s_mov_b32 s24, 0xABCD
  v_writelane_b32 v6, s24, 37
  ds_swizzle_b32 v7, v2 offset:0x201F
  v_readlane_b32 s25, v2, s10
  v_mov_b32 v8, s25
  s_waitcnt lgkmcnt(0)
  buffer_store_dwordx4 v[3:6], v1, s[4:7], 0 offen
  buffer_store_dwordx2 v[7:8], v1, s[4:7], 0 offen offset:16
  s_endpgm
