// A wave-aggregated append: each 64-lane wave reserves room for its lanes with a > s9 by one
// buffer_atomic_add from lane 0 and hands the old count to the whole wave by v_readfirstlane_b32.
// With a = in[i], i = s16 * s8 + local id, n = s10 invocations in all, on the output of s[4:7]:
//   dword 0 counts the selected lanes; a selected lane with rank r among the selected lanes of its
//   wave below it (v_mbcnt of the compare mask) writes 1 at dword 1 + base + r, and every lane
//   writes r (or 0xFFFFFFFF when not selected) at dword 1 + n + i.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v2, v2, s[0:3], 0 offen
  v_mbcnt_lo_u32_b32 v3, -1, 0
  v_mbcnt_hi_u32_b32 v3, -1, v3
  v_mov_b32 v9, 0
  s_waitcnt vmcnt(0)
  v_cmp_lt_u32 s[20:21], s9, v2
  s_bcnt1_i32_b64 s22, s[20:21]
  v_mbcnt_lo_u32_b32 v5, s20, 0
  v_mbcnt_hi_u32_b32 v5, s21, v5
  v_cmp_eq_u32 vcc, 0, v3
  s_and_saveexec_b64 s[24:25], vcc
  v_mov_b32 v7, s22
  buffer_atomic_add v7, v9, s[4:7], 0 offen glc
  s_mov_b64 exec, s[24:25]
  s_waitcnt vmcnt(0)
  v_readfirstlane_b32 s26, v7
  v_mov_b32 v10, -1
  v_mov_b32 v11, 1
  s_and_saveexec_b64 s[28:29], s[20:21]
  v_add_i32 v8, vcc, s26, v5
  v_add_i32 v8, vcc, 1, v8
  v_lshlrev_b32 v8, 2, v8
  buffer_store_dword v11, v8, s[4:7], 0 offen
  v_mov_b32 v10, v5
  s_mov_b64 exec, s[28:29]
  s_add_u32 s27, s10, 1
  v_add_i32 v12, vcc, s27, v1
  v_lshlrev_b32 v12, 2, v12
  buffer_store_dword v10, v12, s[4:7], 0 offen
  s_endpgm
