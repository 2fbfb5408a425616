// Float edge cases per invocation i: a = in[2i], b = in[2i + 1] (as floats); out[10i + k]:
//   0: mul_legacy(a, b) (0 times anything, infinity and NaN included, is +0)
//   1: max_legacy(a, b) (b when either is NaN)     2: min(a, b) (the other value when one is NaN)
//   3: cvt_i32(a) (NaN 0, saturating)              4: cvt_u32(a) (NaN and negatives 0, saturating)
//   5: cvt_rpi_i32(a) = floor(a + 0.5)             6: floor(a)
//   7: 1 when a is of the classes in s8 (a mask from a register)
//   8: (a < b) + 2 * !(a >= b) (ordered and unordered compares)
//   9: a + b - b with clamp (to [0, 1])
.text
  s_mov_b32 vcc_hi, 0x1234
  s_lshl_b32 s17, s16, 6
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 3, v1
  buffer_load_dwordx2 v[2:3], v2, s[0:3], 0 offen
  v_mul_u32_u24 v20, 40, v1
  s_waitcnt vmcnt(0)
  v_mul_legacy_f32 v4, v2, v3
  v_max_legacy_f32 v5, v2, v3
  v_min_f32 v6, v2, v3
  v_cvt_i32_f32 v7, v2
  v_cvt_u32_f32 v8, v2
  v_cvt_rpi_i32_f32 v9, v2
  v_floor_f32 v10, v2
  v_cmp_class_f32 vcc, v2, s8
  v_cndmask_b32 v11, 0, 1, vcc
  v_cmp_lt_f32 vcc, v2, v3
  v_cndmask_b32 v12, 0, 1, vcc
  v_cmp_nge_f32 vcc, v2, v3
  v_cndmask_b32 v13, 0, 2, vcc
  v_add_i32 v12, vcc, v12, v13
  v_add_f32 v13, v2, v3
  v_sub_f32 v13, v13, v3 clamp
  buffer_store_dwordx4 v[4:7], v20, s[4:7], 0 offen
  buffer_store_dwordx4 v[8:11], v20, s[4:7], 0 offen offset:16
  buffer_store_dwordx2 v[12:13], v20, s[4:7], 0 offen offset:32
  s_endpgm
