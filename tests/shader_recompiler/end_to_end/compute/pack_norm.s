// Floats packed to 16-bit normalized integers. With f = in[2i], g = in[2i + 1] as floats and
// i = s16 * s8 + local id:
//   out[2i]     = v_cvt_pknorm_u16_f32 (f, g): clamp to [0, 1], times 65535, rounded, f low;
//   out[2i + 1] = v_cvt_pknorm_i16_f32 (f, g): clamp to [-1, 1], times 32767, rounded;
// NaN gives 0.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v1, 3, v1
  buffer_load_dwordx2 v[2:3], v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_cvt_pknorm_u16_f32 v4, v2, v3
  v_cvt_pknorm_i16_f32 v5, v2, v3
  buffer_store_dwordx2 v[4:5], v1, s[4:7], 0 offen
  s_endpgm
