// Bit scans and counts. With a = in[i], i = s16 * s8 + local id, and c = in[s16 & 7] read by
// s_buffer_load_dword (one value per workgroup), out[8i ..] =
//   v_ffbl_b32 a (lowest set bit, -1 for 0), v_ffbh_u32 a (highest set bit counted from bit 31,
//   -1 for 0), v_ffbh_i32 a (first bit from bit 31 that differs from the sign, -1 for 0 and -1),
//   v_bfrev_b32 a, v_bcnt_u32_b32 a + 5,
//   s_ff1_i32_b32 c, s_flbit_i32_b32 c, s_brev_b32 c.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  s_and_b32 s20, s16, 7
  s_lshl_b32 s20, s20, 2
  s_buffer_load_dword s21, s[0:3], s20
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v2, v2, s[0:3], 0 offen
  v_lshlrev_b32 v1, 5, v1
  s_waitcnt vmcnt(0) lgkmcnt(0)
  v_ffbl_b32 v10, v2
  v_ffbh_u32 v11, v2
  v_ffbh_i32 v12, v2
  v_bfrev_b32 v13, v2
  v_bcnt_u32_b32 v14, v2, 5
  s_ff1_i32_b32 s22, s21
  s_flbit_i32_b32 s23, s21
  s_brev_b32 s24, s21
  v_mov_b32 v15, s22
  v_mov_b32 v16, s23
  v_mov_b32 v17, s24
  buffer_store_dwordx4 v[10:13], v1, s[4:7], 0 offen
  buffer_store_dwordx4 v[14:17], v1, s[4:7], 0 offen offset:16
  s_endpgm
