// Float-to-integer conversions at their edges. With f = in[i] as a float, i = s16 * s8 + local id:
//   out[8i]     = v_cvt_i32_f32 (toward zero; saturating at the int range; NaN gives 0)
//   out[8i + 1] = v_cvt_u32_f32 (toward zero; negative values give 0, large ones 0xFFFFFFFF; NaN 0)
//   out[8i + 2] = v_cvt_flr_i32_f32 (floor, saturating; NaN 0)
//   out[8i + 3] = v_cvt_rpi_i32_f32 (floor(f + 0.5), saturating; NaN 0)
//   out[8i + 4] = v_cvt_i32_f64 of f widened by v_cvt_f64_f32 (saturating; NaN 0)
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v2, v2, s[0:3], 0 offen
  v_lshlrev_b32 v1, 5, v1
  s_waitcnt vmcnt(0)
  v_cvt_i32_f32 v4, v2
  v_cvt_u32_f32 v5, v2
  v_cvt_flr_i32_f32 v6, v2
  v_cvt_rpi_i32_f32 v7, v2
  v_cvt_f64_f32 v[10:11], v2
  v_cvt_i32_f64 v8, v[10:11]
  buffer_store_dwordx4 v[4:7], v1, s[4:7], 0 offen
  buffer_store_dword v8, v1, s[4:7], 0 offen offset:16
  s_endpgm
