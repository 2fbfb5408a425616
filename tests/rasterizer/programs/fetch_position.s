// Fetch shader of fetch_position_vs: attribute 0 (x) from the descriptor at table dword 0,
// attribute 1 (y) from the descriptor at table dword 4, both indexed by the vertex index.
.text
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_load_dwordx4 s[12:15], s[2:3], 0x4
  buffer_load_format_x v4, v0, s[8:11], 0 idxen
  buffer_load_format_x v5, v0, s[12:15], 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]
