// EXEC and compare masks over one 64-invocation wave; a = in[i]; out[4i + k]:
//   0: 1 for the invocations left active by v_cmpx_gt_u32 (a > s8), 0 for the others
//   1: a + 10 for invocations with a < s9 (taken after s_and_saveexec_b64), 0 for the others
//   2: the number of invocations of the wave with a > s8 (s_bcnt1_i32_b64 of the compare mask)
//   3: a of invocation 37 (v_readlane_b32)
.text
  s_mov_b32 vcc_hi, 0x1234
  s_lshl_b32 s17, s16, 6
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v2, v2, s[0:3], 0 offen
  v_lshlrev_b32 v20, 4, v1
  v_mov_b32 v3, 0
  v_mov_b32 v4, 0
  s_waitcnt vmcnt(0)
  v_cmp_gt_u32 s[20:21], v2, s8
  s_bcnt1_i32_b64 s22, s[20:21]
  v_readlane_b32 s23, v2, 37
  s_mov_b64 s[24:25], exec
  v_cmpx_gt_u32 s[26:27], v2, s8
  v_mov_b32 v3, 1
  s_mov_b64 exec, s[24:25]
  v_cmp_lt_u32 vcc, v2, s9
  s_and_saveexec_b64 s[28:29], vcc
  s_cbranch_execz skip
  v_add_i32 v4, vcc, 10, v2
skip:
  s_or_b64 exec, exec, s[28:29]
  v_mov_b32 v5, s22
  v_mov_b32 v6, s23
  buffer_store_dwordx4 v[3:6], v20, s[4:7], 0 offen
  s_endpgm
