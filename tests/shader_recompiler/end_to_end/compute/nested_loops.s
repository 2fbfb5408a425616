// Divergent loops inside a divergent loop. With a = in[i], i = s16 * s8 + local id, m = a & 7 and
// b = bits 3-5 of a: acc = 0; for (j = 0; j < m; ++j) { k = 0; do { acc += j * k + 1; ++k; }
// while (k < b + j); } out[i] = acc. The outer loop narrows EXEC at its top
// (s_and_saveexec_b64, s_cbranch_execz); the inner one at its bottom (s_and_b64 into EXEC,
// s_cbranch_execnz).
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v1, 2, v1
  buffer_load_dword v2, v1, s[0:3], 0 offen
  v_mov_b32 v5, 0
  v_mov_b32 v6, 0
  s_mov_b64 s[20:21], exec
  s_waitcnt vmcnt(0)
  v_and_b32 v3, 7, v2
  v_bfe_u32 v4, v2, 3, 3
outer:
  v_cmp_lt_u32 vcc, v5, v3
  s_and_saveexec_b64 s[22:23], vcc
  s_cbranch_execz outer_done
  v_mov_b32 v7, 0
  v_add_i32 v8, vcc, v4, v5
  s_mov_b64 s[24:25], exec
inner:
  v_mul_lo_u32 v9, v5, v7
  v_add_i32 v6, vcc, v6, v9
  v_add_i32 v6, vcc, 1, v6
  v_add_i32 v7, vcc, 1, v7
  v_cmp_lt_u32 vcc, v7, v8
  s_and_b64 exec, exec, vcc
  s_cbranch_execnz inner
  s_mov_b64 exec, s[24:25]
  v_add_i32 v5, vcc, 1, v5
  s_branch outer
outer_done:
  s_mov_b64 exec, s[20:21]
  buffer_store_dword v6, v1, s[4:7], 0 offen
  s_endpgm
