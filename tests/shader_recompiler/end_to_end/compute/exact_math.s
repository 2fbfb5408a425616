// For a = in[2i], b = in[2i + 1], each step rounded as a 32-bit float:
//   out[4i]     = (a * b + a) - b        (v_mul_f32, v_add_f32, v_sub_f32)
//   out[4i + 1] = round(a * b) + b       (v_mad_f32: the product rounded before the add)
//   out[4i + 2] = round(a * a) + b       (v_mac_f32: the destination is the addend)
//   out[4i + 3] = |a| * -b + min(a, b)   (source modifiers and v_min_f32)
// i = s16 * s8 + local id (s8: the workgroup size). No fused multiply-add here: the host gives it
// the precision of a multiply and an add, so its rounding is not the hardware's.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 3, v1
  buffer_load_dwordx2 v[2:3], v2, s[0:3], 0 offen
  v_lshlrev_b32 v1, 4, v1
  s_waitcnt vmcnt(0)
  v_mul_f32 v4, v2, v3
  v_add_f32 v4, v4, v2
  v_sub_f32 v4, v4, v3
  v_mad_f32 v5, v2, v3, v3
  v_mov_b32 v6, v3
  v_mac_f32 v6, v2, v2
  v_min_f32 v7, v2, v3
  v_mad_f32 v7, |v2|, -v3, v7
  buffer_store_dwordx4 v[4:7], v1, s[4:7], 0 offen
  s_endpgm
