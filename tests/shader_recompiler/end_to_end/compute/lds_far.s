// Over a workgroup of s8 + 1 invocations (a power of two): invocation l stores in[i] at byte
// 49152 + 4l of shared memory (past 48 KiB, more than the host may give a workgroup); after
// s_barrier, out[i] = the value of invocation (l + 1) & s8; i = s16 * (s8 + 1) + l.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_add_u32 s18, s8, 1
  s_mul_i32 s17, s16, s18
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v1, 2, v1
  buffer_load_dword v2, v1, s[0:3], 0 offen
  v_lshlrev_b32 v3, 2, v0
  s_waitcnt vmcnt(0)
  ds_write_b32 v3, v2 offset:49152
  s_waitcnt lgkmcnt(0)
  s_barrier
  v_add_i32 v4, vcc, 1, v0
  v_and_b32 v4, s8, v4
  v_lshlrev_b32 v4, 2, v4
  ds_read_b32 v5, v4 offset:49152
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v5, v1, s[4:7], 0 offen
  s_endpgm
