// Float operations whose results are exact. With a, b, c = in[3i .. 3i + 2] as floats,
// k = (i & 15) - 8 and i = s16 * s8 + local id, out[16i .. 16i + 11] =
//   floor(a), ceil(a), trunc(a), a rounded to nearest even, a * 2^k (v_ldexp_f32),
//   the frexp mantissa and exponent of a, med3(a, b, c), min3(a, b, c), max3(a, b, c),
//   (a + b) * 2 (output modifier mul:2), -a * |b| / 2 (source modifiers, output modifier div:2).
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_mul_u32_u24 v2, 12, v1
  buffer_load_dwordx3 v[2:4], v2, s[0:3], 0 offen
  v_and_b32 v5, 15, v1
  v_subrev_i32 v5, vcc, 8, v5
  v_lshlrev_b32 v1, 6, v1
  s_waitcnt vmcnt(0)
  v_floor_f32 v10, v2
  v_ceil_f32 v11, v2
  v_trunc_f32 v12, v2
  v_rndne_f32 v13, v2
  v_ldexp_f32 v14, v2, v5
  v_frexp_mant_f32 v15, v2
  v_frexp_exp_i32_f32 v16, v2
  v_med3_f32 v17, v2, v3, v4
  v_min3_f32 v18, v2, v3, v4
  v_max3_f32 v19, v2, v3, v4
  v_add_f32 v20, v2, v3 mul:2
  v_mul_f32 v21, -v2, |v3| div:2
  buffer_store_dwordx4 v[10:13], v1, s[4:7], 0 offen
  buffer_store_dwordx4 v[14:17], v1, s[4:7], 0 offen offset:16
  buffer_store_dwordx4 v[18:21], v1, s[4:7], 0 offen offset:32
  s_endpgm
