// A fetch shader: vertex attribute 0, four components of the typed V# at dword 0 of the table
// whose address is in s[2:3], by the vertex index, into v[4:7]; returns to s[4:5].
.text
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[4:5]
