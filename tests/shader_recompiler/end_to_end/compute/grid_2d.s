// A two-dimensional grid: workgroups of s10 x s11 invocations (local ids x and y in v0 and v1),
// the workgroup's ids x and y in s16 and s17, s9 columns in all. With x = s16 * s10 + v0,
// y = s17 * s11 + v1 and k = y * s9 + x: out[k] = in[k] + ((x << 16) | y).
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s20, s16, s10
  s_mul_i32 s21, s17, s11
  v_add_i32 v3, vcc, s20, v0
  v_add_i32 v4, vcc, s21, v1
  v_mul_lo_u32 v5, v4, s9
  v_add_i32 v5, vcc, v5, v3
  v_lshlrev_b32 v6, 2, v5
  buffer_load_dword v7, v6, s[0:3], 0 offen
  v_lshlrev_b32 v8, 16, v3
  v_or_b32 v8, v8, v4
  s_waitcnt vmcnt(0)
  v_add_i32 v8, vcc, v8, v7
  buffer_store_dword v8, v6, s[4:7], 0 offen
  s_endpgm
