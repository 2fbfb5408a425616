// One constant read through a pointer whose halves come from user-data registers that are not
// neighbours (low s4, high s6), so no table walk can serve it: the read is bound as a buffer of
// the bytes it covers. s[0:3] is the V# of the output: out[local id] = dword 16 at the pointer.
.text
  s_mov_b32 s5, s6
  s_load_dword s8, s[4:5], 0x10
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v1, s8
  v_lshlrev_b32 v2, 2, v0
  buffer_store_dword v1, v2, s[0:3], 0 offen
  s_endpgm
