// A fill through a formatted buffer view: group g writes dword 0 of the value buffer (s[0:3],
// raw) plus 1 to elements g * 128 + l and g * 128 + 64 + l of the view s[4:7] (buffer_store_format,
// 32-bit). The group id is s8.
.text
  v_mov_b32 v1, 0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_lshl_b32 s9, s8, 7
  v_add_i32 v3, vcc, s9, v0
  s_waitcnt vmcnt(0)
  v_add_i32 v2, vcc, 1, v2
  buffer_store_format_x v2, v3, s[4:7], 0 idxen
  v_add_i32 v3, vcc, 64, v3
  buffer_store_format_x v2, v3, s[4:7], 0 idxen
  s_endpgm
