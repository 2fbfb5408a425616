// 64-bit shared memory over a workgroup of s8 invocations (W). With a = in[i], i = s16 * W + l:
// invocation l writes (a, l) and (~a, i) as two 64-bit pairs at bytes 16l and 16l + 8
// (ds_write2_b64); every invocation adds (a, 1) as one 64-bit value to the group's 64-bit
// counter at byte 16W (ds_add_u64; the low dword carries into the high one); after a barrier
// out[8i ..] = the pairs of invocation (l + 1) % W (ds_read2_b64) and the counter (ds_read_b64).
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v2, v2, s[0:3], 0 offen
  s_lshl_b32 s20, s8, 4
  v_mov_b32 v20, s20
  v_mov_b32 v21, 0
  v_mov_b32 v22, 0
  v_lshlrev_b32 v10, 4, v0
  v_mov_b32 v3, v0
  v_mov_b32 v5, v1
  ds_write_b64 v20, v[21:22]
  s_waitcnt vmcnt(0)
  v_not_b32 v4, v2
  ds_write2_b64 v10, v[2:3], v[4:5] offset1:1
  s_waitcnt lgkmcnt(0)
  s_barrier
  v_mov_b32 v6, v2
  v_mov_b32 v7, 1
  ds_add_u64 v20, v[6:7]
  s_sub_u32 s21, s8, 1
  v_add_i32 v11, vcc, 1, v0
  v_and_b32 v11, s21, v11
  v_lshlrev_b32 v11, 4, v11
  ds_read2_b64 v[12:15], v11 offset1:1
  s_waitcnt lgkmcnt(0)
  s_barrier
  ds_read_b64 v[16:17], v20
  v_mov_b32 v18, 0
  v_mov_b32 v19, 0
  v_lshlrev_b32 v1, 5, v1
  s_waitcnt lgkmcnt(0)
  buffer_store_dwordx4 v[12:15], v1, s[4:7], 0 offen
  buffer_store_dwordx4 v[16:19], v1, s[4:7], 0 offen offset:16
  s_endpgm
