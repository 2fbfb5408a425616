// Colour 0 = the first dword of the buffer whose V# lies at dword 4 of the table that user data 0
// and 1 point to.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_load_dwordx4 s[4:7], s[0:1], 0x4
  v_mov_b32 v0, 0
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v1, v0, s[4:7], 0 offen
  s_waitcnt vmcnt(0)
  exp mrt0 v1, v1, v1, v1 done vm
  s_endpgm
