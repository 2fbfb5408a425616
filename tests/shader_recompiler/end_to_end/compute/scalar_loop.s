// Scalar memory and uniform control flow: sum = c[0] + ... + c[s9 - 1] by a scalar loop of
// s_buffer_load_dword at a register offset (c: the constant buffer of s[12:15]); m = c[5] from an
// s_buffer_load_dwordx4 of c[4..7]. With a = in[i], i = s16 * s8 + local id:
//   out[4i]     = a * m + sum
//   out[4i + 1] = byte 1 of a (buffer_load_ubyte), out[4i + 2] = bits 16-31 of a sign-extended
//   (buffer_load_sshort), out[4i + 3] = bits 0-15 of a | (a >> 24) << 16 (buffer_store_short and
//   buffer_store_byte into a zeroed word).
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mov_b32 s20, 0
  s_mov_b32 s21, 0
loop:
  s_cmp_ge_u32 s20, s9
  s_cbranch_scc1 done
  s_lshl_b32 s22, s20, 2
  s_buffer_load_dword s23, s[12:15], s22
  s_waitcnt lgkmcnt(0)
  s_add_u32 s21, s21, s23
  s_add_u32 s20, s20, 1
  s_branch loop
done:
  s_buffer_load_dwordx4 s[24:27], s[12:15], 0x4
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v3, v2, s[0:3], 0 offen
  buffer_load_ubyte v4, v2, s[0:3], 0 offen offset:1
  buffer_load_sshort v5, v2, s[0:3], 0 offen offset:2
  v_lshlrev_b32 v1, 4, v1
  s_waitcnt vmcnt(0) lgkmcnt(0)
  v_mul_lo_u32 v6, v3, s25
  v_add_i32 v6, vcc, s21, v6
  v_lshrrev_b32 v7, 24, v3
  buffer_store_dword v6, v1, s[4:7], 0 offen
  buffer_store_dword v4, v1, s[4:7], 0 offen offset:4
  buffer_store_dword v5, v1, s[4:7], 0 offen offset:8
  buffer_store_short v3, v1, s[4:7], 0 offen offset:12
  buffer_store_byte v7, v1, s[4:7], 0 offen offset:14
  s_endpgm
