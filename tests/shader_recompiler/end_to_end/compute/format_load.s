// out[4i + c] = component c of texel i of the typed buffer of s[0:3] (8_8_8_8 unorm, stride 4)
// as a float, byte / 255, read by buffer_load_format_xyzw; i = s16 * s8 + local id.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  buffer_load_format_xyzw v[4:7], v1, s[0:3], 0 idxen
  v_lshlrev_b32 v1, 4, v1
  s_waitcnt vmcnt(0)
  buffer_store_dwordx4 v[4:7], v1, s[4:7], 0 offen
  s_endpgm
