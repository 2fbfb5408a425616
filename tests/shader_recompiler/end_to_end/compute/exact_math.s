// out[i] = (a * b + a) - b for a = in[2i], b = in[2i + 1], each step rounded as a 32-bit float;
// i = s16 * s8 + local id (s8: the workgroup size).
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 3, v1
  buffer_load_dwordx2 v[2:3], v2, s[0:3], 0 offen
  v_lshlrev_b32 v1, 2, v1
  s_waitcnt vmcnt(0)
  v_mul_f32 v4, v2, v3
  v_add_f32 v4, v4, v2
  v_sub_f32 v4, v4, v3
  buffer_store_dword v4, v1, s[4:7], 0 offen
  s_endpgm
