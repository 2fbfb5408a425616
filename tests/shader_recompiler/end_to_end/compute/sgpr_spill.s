// Scalar registers kept in lanes of a vector register across a loop that reuses them, as
// compilers spill them: s9 and the workgroup's first index go to lanes 3 and 40 of v40
// (v_writelane_b32), a scalar loop overwrites both registers, and v_readlane_b32 brings them back.
// With a = in[i], i = s16 * s8 + local id: out[2i] = a + s9 + 4 * 0x111 (the loop adds 0x111 to
// a vector sum four times), out[2i + 1] = s16 * s8.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v2, v2, s[0:3], 0 offen
  v_lshlrev_b32 v1, 3, v1
  v_writelane_b32 v40, s9, 3
  v_writelane_b32 v40, s17, 40
  s_mov_b32 s20, 0
  s_waitcnt vmcnt(0)
loop:
  s_movk_i32 s9, 0x111
  s_mov_b32 s17, s20
  v_add_i32 v2, vcc, s9, v2
  s_add_u32 s20, s17, 1
  s_cmp_lt_u32 s20, 4
  s_cbranch_scc1 loop
  v_readlane_b32 s9, v40, 3
  v_readlane_b32 s17, v40, 40
  v_add_i32 v2, vcc, s9, v2
  v_mov_b32 v3, s17
  buffer_store_dwordx2 v[2:3], v1, s[4:7], 0 offen
  s_endpgm
