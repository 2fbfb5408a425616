// A register array indexed by M0. With a = in[i], i = s16 * s8 + local id and v[20 + k] = a + 3k
// for k < 8: out[4i] = v[20 + s9] (v_movrels_b32 with M0 = s9); then v[20 + s10] = 0x77
// (v_movreld_b32 with M0 = s10); out[4i + 1] = the sum of v[20 .. 27] read in a scalar loop with
// M0 as its counter; out[4i + 2] = v[20 + s9] after the write.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v2, v2, s[0:3], 0 offen
  v_lshlrev_b32 v1, 4, v1
  s_waitcnt vmcnt(0)
  v_mov_b32 v20, v2
  v_add_i32 v21, vcc, 3, v2
  v_add_i32 v22, vcc, 6, v2
  v_add_i32 v23, vcc, 9, v2
  v_add_i32 v24, vcc, 12, v2
  v_add_i32 v25, vcc, 15, v2
  v_add_i32 v26, vcc, 18, v2
  v_add_i32 v27, vcc, 21, v2
  s_mov_b32 m0, s9
  v_movrels_b32 v10, v20
  s_mov_b32 m0, s10
  v_mov_b32 v3, 0x77
  v_movreld_b32 v20, v3
  v_mov_b32 v11, 0
  s_mov_b32 s20, 0
loop:
  s_mov_b32 m0, s20
  v_movrels_b32 v4, v20
  v_add_i32 v11, vcc, v11, v4
  s_add_u32 s20, s20, 1
  s_cmp_lt_u32 s20, 8
  s_cbranch_scc1 loop
  s_mov_b32 m0, s9
  v_movrels_b32 v12, v20
  v_mov_b32 v13, 0
  buffer_store_dwordx4 v[10:13], v1, s[4:7], 0 offen
  s_endpgm
