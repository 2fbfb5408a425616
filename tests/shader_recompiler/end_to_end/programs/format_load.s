// out[4i + c] = component c of element i of the typed buffer of s[8:11] (8_8_8_8 unorm, stride 4,
// at a base that is not 16-byte aligned), read by buffer_load_format_xyzw.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_lshl_b32 s17, s16, 6
  v_add_i32 v1, vcc, s17, v0
  buffer_load_format_xyzw v[4:7], v1, s[8:11], 0 idxen
  v_lshlrev_b32 v20, 4, v1
  s_waitcnt vmcnt(0)
  buffer_store_dwordx4 v[4:7], v20, s[4:7], 0 offen
  s_endpgm
