// 64-bit vector operations. With x = in[4i .. 4i + 1] and y = in[4i + 2 .. 4i + 3] as 64-bit
// integers (low dword first), s = in[4i] & 63 and i = s16 * s8 + local id, out[16i ..] holds the
// 64-bit values
//   x << s (v_lshl_b64), x >> s (v_lshr_b64), x >> s arithmetic (v_ashr_i64),
//   x + y (v_add_i32 / v_addc_u32), lo(x) * lo(y) + y (v_mad_u64_u32),
//   and as doubles: x + y, x * y (v_add_f64, v_mul_f64, both operands as doubles),
//   the double of lo(x) as an unsigned integer (v_cvt_f64_u32).
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 4, v1
  buffer_load_dwordx4 v[2:5], v2, s[0:3], 0 offen
  v_lshlrev_b32 v1, 6, v1
  s_waitcnt vmcnt(0)
  v_and_b32 v6, 63, v2
  v_lshl_b64 v[10:11], v[2:3], v6
  v_lshr_b64 v[12:13], v[2:3], v6
  v_ashr_i64 v[14:15], v[2:3], v6
  v_add_i32 v16, vcc, v2, v4
  v_addc_u32 v17, vcc, v3, v5, vcc
  v_mad_u64_u32 v[18:19], s[20:21], v2, v4, v[4:5]
  v_add_f64 v[20:21], v[2:3], v[4:5]
  v_mul_f64 v[22:23], v[2:3], v[4:5]
  v_cvt_f64_u32 v[24:25], v2
  buffer_store_dwordx4 v[10:13], v1, s[4:7], 0 offen
  buffer_store_dwordx4 v[14:17], v1, s[4:7], 0 offen offset:16
  buffer_store_dwordx4 v[18:21], v1, s[4:7], 0 offen offset:32
  buffer_store_dwordx4 v[22:25], v1, s[4:7], 0 offen offset:48
  s_endpgm
