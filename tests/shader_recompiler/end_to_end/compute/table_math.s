// Constants reached through table addresses the program computes. s[0:1] holds the address of a
// table T; with i = s16 * s8 + local id and the raw V#s of the input and output in s[4:7] and
// s[12:15]:
//   p = T[77]            (the address T + 0x130 formed by s_add_u32 / s_addc_u32, then dword 1)
//   q = T[s9 / 4]        (s_load_dword at the byte offset held in s9)
//   r = U[2], U the table whose address is at T[16..17]
//   out[i] = in[i] * p + q + r (32-bit wrap-around).
.text
  s_mov_b32 vcc_hi, 0x1234
  s_add_u32 s2, s0, 0x130
  s_addc_u32 s3, s1, 0
  s_load_dword s20, s[2:3], 0x1
  s_load_dword s21, s[0:1], s9
  s_load_dwordx2 s[22:23], s[0:1], 0x10
  s_waitcnt lgkmcnt(0)
  s_load_dword s24, s[22:23], 0x2
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v1, 2, v1
  buffer_load_dword v2, v1, s[4:7], 0 offen
  s_waitcnt vmcnt(0) lgkmcnt(0)
  v_mul_lo_u32 v2, v2, s20
  s_add_u32 s21, s21, s24
  v_add_i32 v2, vcc, s21, v2
  buffer_store_dword v2, v1, s[12:15], 0 offen
  s_endpgm
