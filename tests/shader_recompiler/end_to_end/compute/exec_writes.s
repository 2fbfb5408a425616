// EXEC narrowed without branches by several kinds of scalar writes. With a = in[i],
// i = s16 * s8 + local id, x = a:
//   on the lanes with a & 1 (EXEC set to a compare mask by s_mov_b64): x = x + 3;
//   of those, on the lanes with a & 2 (s_and_saveexec_b64, nested): x = x * 5;
//   EXEC restored (s_mov_b64); on the lanes with a & 4 (s_and_b64 into EXEC): x = x ^ 0x40;
//   EXEC restored; out[i] = x.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v1, 2, v1
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_and_b32 v3, 1, v2
  v_cmp_ne_u32 s[24:25], 0, v3
  v_and_b32 v3, 2, v2
  v_cmp_ne_u32 s[26:27], 0, v3
  v_and_b32 v3, 4, v2
  v_cmp_ne_u32 s[28:29], 0, v3
  s_mov_b64 s[20:21], exec
  s_mov_b64 exec, s[24:25]
  v_add_i32 v2, vcc, 3, v2
  s_and_saveexec_b64 s[22:23], s[26:27]
  v_mul_lo_u32 v2, v2, 5
  s_mov_b64 exec, s[20:21]
  s_and_b64 exec, exec, s[28:29]
  v_xor_b32 v2, 0x40, v2
  s_mov_b64 exec, s[20:21]
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_endpgm
