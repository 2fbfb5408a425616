// Divergent conditions and a uniform loop around them.
.text
  s_mov_b32 vcc_hi, 0x1234
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  s_mov_b32 s12, 0
loop:
  .rept 10
  v_cmp_gt_f32 vcc, 0.5, v2
  s_and_saveexec_b64 s[14:15], vcc
  v_mul_f32 v2, 2.0, v2
  v_add_f32 v2, 1.0, v2
  v_cvt_u32_f32 v3, v2
  v_bfe_u32 v4, v3, 3, 5
  v_xor_b32 v3, v3, v4
  v_cvt_f32_u32 v5, v3
  v_mac_f32 v2, 0.25, v5
  s_or_b64 exec, exec, s[14:15]
  v_cmp_lt_f32 s[16:17], v2, -1.0
  s_and_saveexec_b64 s[14:15], s[16:17]
  v_sub_f32 v2, 0, v2
  v_mul_f32 v2, 0.5, v2
  v_sin_f32 v6, v2
  v_cos_f32 v7, v2
  v_add_f32 v2, v6, v7
  s_or_b64 exec, exec, s[14:15]
  .endr
  s_add_u32 s12, s12, 1
  s_cmp_lt_u32 s12, 8
  s_cbranch_scc1 loop
  .rept 20
  v_mul_f32 v2, v2, v2
  v_add_f32 v2, 1.0, v2
  v_rsq_f32 v2, v2
  .endr
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_endpgm
