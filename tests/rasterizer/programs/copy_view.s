// A copy between two formatted buffer views: element g * 64 + l of s[4:7] = element g * 64 + l
// of s[0:3] plus 1 (32-bit formats). The group id is s8.
.text
  s_lshl_b32 s9, s8, 6
  v_add_i32 v1, vcc, s9, v0
  buffer_load_format_x v2, v1, s[0:3], 0 idxen
  s_waitcnt vmcnt(0)
  v_add_i32 v2, vcc, 1, v2
  buffer_store_format_x v2, v1, s[4:7], 0 idxen
  s_endpgm
