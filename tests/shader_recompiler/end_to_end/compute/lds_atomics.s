// Shared-memory atomics and paired accesses over a workgroup of s8 invocations. Invocation l with
// a = in[i], i = s16 * s8 + l: after a barrier over zeroed dwords 0-2 and a at dword 4 + l,
//   r = ds_add_rtn_u32 of 1 on dword 0 (each invocation gets a different r below s8),
//   ds_max_u32 of a on dword 1, ds_add_u32 of a on dword 2,
//   p, q = ds_read2_b32 of dwords 4 + (l & ~3) + 1 and 4 + (l & ~3) + 3;
// after a second barrier out[4i .. 4i + 3] = (p, q, max of the group's a, their sum) and
// out[4n + s16 * s8 + r] = 1 (n: all invocations, s9 = 4n).
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v2, v2, s[0:3], 0 offen
  v_mov_b32 v10, 0
  v_mov_b32 v11, 1
  v_lshlrev_b32 v3, 2, v0
  ds_write2_b32 v10, v10, v10 offset1:1
  ds_write_b32 v10, v10 offset:8
  s_waitcnt vmcnt(0)
  ds_write_b32 v3, v2 offset:16
  s_waitcnt lgkmcnt(0)
  s_barrier
  ds_add_rtn_u32 v5, v10, v11
  ds_max_u32 v10, v2 offset:4
  ds_add_u32 v10, v2 offset:8
  v_and_b32 v4, -16, v3
  ds_read2_b32 v[6:7], v4 offset0:5 offset1:7
  s_waitcnt lgkmcnt(0)
  s_barrier
  ds_read2_b32 v[8:9], v10 offset0:1 offset1:2
  v_lshlrev_b32 v12, 4, v1
  s_waitcnt lgkmcnt(0)
  buffer_store_dwordx4 v[6:9], v12, s[4:7], 0 offen
  v_add_i32 v5, vcc, s17, v5
  v_add_i32 v5, vcc, s9, v5
  v_lshlrev_b32 v5, 2, v5
  buffer_store_dword v11, v5, s[4:7], 0 offen
  s_endpgm
