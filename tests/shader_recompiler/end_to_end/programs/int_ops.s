// Integer edge cases per invocation i (global id): a = in[2i], b = in[2i + 1]; out[10i + k]:
//   0: a + b            1: carry out of a + b        2: a - b       3: 1 when a - b borrows
//   4: bfe_u32(a, b & 31, 5)   5: bfe_i32(a, b & 31, 5) (the field ends at bit 31 when it would
//   pass it)   6: popcount(a)   7: high word of a * b (unsigned)
//   8: s8 + s9 with the carry in SCC, 9: s10 + that carry (s_addc_u32)
// s[0:3] input V#, s[4:7] output V#, s16 the workgroup id.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_lshl_b32 s17, s16, 6
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 3, v1
  buffer_load_dwordx2 v[2:3], v2, s[0:3], 0 offen
  v_mul_u32_u24 v20, 40, v1
  s_waitcnt vmcnt(0)
  v_add_i32 v4, vcc, v2, v3
  v_addc_u32 v5, vcc, 0, 0, vcc
  v_sub_i32 v6, vcc, v2, v3
  v_cndmask_b32 v7, 0, 1, vcc
  v_bfe_u32 v8, v2, v3, 5
  v_bfe_i32 v9, v2, v3, 5
  v_bcnt_u32_b32 v10, v2, 0
  v_mul_hi_u32 v11, v2, v3
  s_add_u32 s18, s8, s9
  s_addc_u32 s19, s10, 0
  v_mov_b32 v12, s18
  v_mov_b32 v13, s19
  buffer_store_dwordx4 v[4:7], v20, s[4:7], 0 offen
  buffer_store_dwordx4 v[8:11], v20, s[4:7], 0 offen offset:16
  buffer_store_dwordx2 v[12:13], v20, s[4:7], 0 offen offset:32
  s_endpgm
