// Typed buffer formats over the 4-byte records of s[0:3], n = s9 invocations in all. With
// i = s16 * s8 + local id:
//   out[4i .. 4i + 1] = record i read as 16_16 float, out[4i + 2 .. 4i + 3] = record i read as
//     16_16 unorm (tbuffer_load_format_xy: the instruction's formats over the V#'s);
//   element i of the 8_8_8_8 unorm buffer of s[12:15] = the four floats at out[4n + 4i ..]
//     clamped to [0, 1] (NaN to 0), scaled to 255 and rounded (buffer_store_format_xyzw).
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  tbuffer_load_format_xy v[4:5], v1, s[0:3], 0 format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_FLOAT] idxen
  tbuffer_load_format_xy v[6:7], v1, s[0:3], 0 format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_UNORM] idxen
  v_lshlrev_b32 v2, 4, v1
  s_lshl_b32 s20, s9, 4
  buffer_load_dwordx4 v[10:13], v2, s[4:7], s20 offen
  s_waitcnt vmcnt(0)
  buffer_store_dwordx4 v[4:7], v2, s[4:7], 0 offen
  buffer_store_format_xyzw v[10:13], v1, s[12:15], 0 idxen
  s_endpgm
