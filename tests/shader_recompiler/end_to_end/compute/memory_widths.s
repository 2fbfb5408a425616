// Shared memory of several widths and a structured output buffer, over a workgroup of s8
// invocations (W). Invocation l with a = in[i], i = s16 * W + l, writes (a, ~a) as 64 bits at
// byte 8l, bits 0-15 of a at byte 8W + 2l and bits 8-23 of a at byte 10W + 2l (ds_write_b16);
// after a barrier, with invocations m1 = (l + 1) % W, m2 = (l + 2) % W, m3 = (l + 3) % W of the
// group, the output (a V# of 16-byte records at s[4:7]) gets in record i:
//   dword 0: bits 8-23 of m3's a (ds_read_u16; buffer_store_dword idxen)
//   dwords 1-3: m1's a, m1's ~a (ds_read_b64), bits 0-15 of m2's a (ds_read_u16)
//   (buffer_store_dwordx3 idxen offen, the record offset 4 in a register).
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v2, v2, s[0:3], 0 offen
  s_lshl_b32 s20, s8, 3
  s_lshl_b32 s21, s8, 1
  s_add_u32 s21, s20, s21
  v_lshlrev_b32 v10, 3, v0
  v_lshlrev_b32 v11, 1, v0
  v_add_i32 v12, vcc, s21, v11
  v_add_i32 v11, vcc, s20, v11
  s_waitcnt vmcnt(0)
  v_not_b32 v3, v2
  v_lshrrev_b32 v13, 8, v2
  ds_write_b64 v10, v[2:3]
  ds_write_b16 v11, v2
  ds_write_b16 v12, v13
  s_waitcnt lgkmcnt(0)
  s_barrier
  s_sub_u32 s22, s8, 1
  v_add_i32 v14, vcc, 1, v0
  v_and_b32 v14, s22, v14
  v_lshlrev_b32 v14, 3, v14
  ds_read_b64 v[5:6], v14
  v_add_i32 v15, vcc, 2, v0
  v_and_b32 v15, s22, v15
  v_lshlrev_b32 v15, 1, v15
  v_add_i32 v15, vcc, s20, v15
  ds_read_u16 v7, v15
  v_add_i32 v16, vcc, 3, v0
  v_and_b32 v16, s22, v16
  v_lshlrev_b32 v16, 1, v16
  v_add_i32 v16, vcc, s21, v16
  ds_read_u16 v4, v16
  v_mov_b32 v8, v1
  v_mov_b32 v9, 4
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v4, v1, s[4:7], 0 idxen
  buffer_store_dwordx3 v[5:7], v[8:9], s[4:7], 0 idxen offen
  s_endpgm
