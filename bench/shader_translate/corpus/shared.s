// Shared-memory exchange rounds with barriers, lane reads and scalar loads.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_buffer_load_dwordx4 s[16:19], s[8:11], 0x0
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0) lgkmcnt(0)
  .rept 14
  ds_write_b32 v1, v2
  s_waitcnt lgkmcnt(0)
  s_barrier
  v_xor_b32 v3, 4, v1
  ds_read_b32 v4, v3
  s_waitcnt lgkmcnt(0)
  v_add_f32 v2, v2, v4
  v_mul_f32 v2, s16, v2
  v_readfirstlane_b32 s20, v2
  v_add_f32 v2, s20, v2
  v_mbcnt_lo_u32_b32 v5, -1, 0
  v_mbcnt_hi_u32_b32 v5, -1, v5
  v_cvt_f32_u32 v5, v5
  v_mad_f32 v2, v5, s17, v2
  ds_swizzle_b32 v6, v2 offset:0x041F
  s_waitcnt lgkmcnt(0)
  v_max_f32 v2, v2, v6
  s_barrier
  .endr
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_endpgm
