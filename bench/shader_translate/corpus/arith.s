// Straight-line arithmetic over two loaded values: the shape of a long lighting computation.
.text
  s_mov_b32 vcc_hi, 0x1234
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  buffer_load_dword v3, v1, s[0:3], 0 offen offset:256
  s_waitcnt vmcnt(0)
  .rept 24
  v_mul_f32 v4, v2, v3
  v_mad_f32 v5, v4, 0.5, v2
  v_max_f32 v6, v5, 0
  v_min_f32 v6, v6, 1.0
  v_sqrt_f32 v7, v6
  v_rcp_f32 v8, v7
  v_cvt_i32_f32 v9, v8
  v_add_i32 v9, vcc, v9, v0
  v_and_b32 v10, 0xff, v9
  v_cvt_f32_u32 v11, v10
  v_fma_f32 v2, v11, v3, v4
  v_sub_f32 v3, v3, v2
  .endr
  buffer_store_dword v2, v1, s[4:7], 0 offen
  buffer_store_dword v3, v1, s[4:7], 0 offen offset:256
  s_endpgm
