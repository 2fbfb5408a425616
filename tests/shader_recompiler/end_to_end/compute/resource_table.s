// Resources reached through tables in guest memory. s[0:1] holds the address of the root table:
// its dwords 4-7 are the V# of the input, 8-11 the V# of the output, 300 a multiplier k (past the
// 8-bit offset field: a literal offset), and 0-1 the address of a second table whose dwords 0-3
// are the V# of a constant buffer c.
// With i = s16 * s8 + local id: out[i] = in[i] * k + c[s16 & 3] + c[4] (32-bit wrap-around);
// the constants are read by s_buffer_load_dword, the first with a register offset.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_load_dwordx4 s[20:23], s[0:1], 0x4
  s_load_dwordx4 s[24:27], s[0:1], 0x8
  s_load_dword s28, s[0:1], 0x12C
  s_load_dwordx2 s[30:31], s[0:1], 0x0
  s_waitcnt lgkmcnt(0)
  s_load_dwordx4 s[32:35], s[30:31], 0x0
  s_and_b32 s29, s16, 3
  s_lshl_b32 s29, s29, 2
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s36, s[32:35], s29
  s_buffer_load_dword s37, s[32:35], 0x4
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v1, 2, v1
  buffer_load_dword v2, v1, s[20:23], 0 offen
  s_waitcnt vmcnt(0) lgkmcnt(0)
  v_mul_lo_u32 v2, v2, s28
  s_add_u32 s36, s36, s37
  v_add_i32 v2, vcc, s36, v2
  buffer_store_dword v2, v1, s[24:27], 0 offen
  s_endpgm
