// Floats to halves. With f = in[2i], g = in[2i + 1] as floats and i = s16 * s8 + local id:
//   out[2i] = v_cvt_pkrtz_f16_f32 (f, g): both rounded toward zero (finite values past the half
//             range give the largest half, 65504, with their sign), f in bits 0-15;
//   out[2i + 1] = v_cvt_f32_f16 of bits 0-15 of that, as float bits.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v1, 3, v1
  buffer_load_dwordx2 v[2:3], v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_cvt_pkrtz_f16_f32 v4, v2, v3
  v_cvt_f32_f16 v5, v4
  buffer_store_dwordx2 v[4:5], v1, s[4:7], 0 offen
  s_endpgm
