// An if/else with no branches, only EXEC masks (as compilers emit short bodies). With a = in[i],
// i = s16 * s8 + local id: if (a & 1) x = a + 5 (s_and_saveexec_b64) else x = a ^ 0xFF00 (EXEC
// flipped to the other lanes by s_andn2_b64); then (EXEC restored by s_mov_b64) on the lanes
// with a & 2 (v_cmpx_ne_u32): x = x * 2; EXEC restored again; out[i] = x.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v1, 2, v1
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_and_b32 v3, 1, v2
  v_cmp_ne_u32 vcc, 0, v3
  s_and_saveexec_b64 s[20:21], vcc
  v_add_i32 v4, vcc, 5, v2
  s_andn2_b64 exec, s[20:21], exec
  v_xor_b32 v4, 0xFF00, v2
  s_mov_b64 exec, s[20:21]
  v_and_b32 v3, 2, v2
  v_cmpx_ne_u32 s[22:23], 0, v3
  v_lshlrev_b32 v4, 1, v4
  s_mov_b64 exec, s[20:21]
  buffer_store_dword v4, v1, s[4:7], 0 offen
  s_endpgm
