// Buffer atomics: every invocation i adds 1 to bin in[i] & 7 of the output (dwords 0 to 7) and
// stores the value it saw (glc) at out[16 + i]; out[8] gets the largest in[i] (atomic umax).
.text
  s_mov_b32 vcc_hi, 0x1234
  s_lshl_b32 s17, s16, 6
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v3, v2, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_and_b32 v4, 7, v3
  v_lshlrev_b32 v4, 2, v4
  v_mov_b32 v5, 1
  buffer_atomic_add v5, v4, s[4:7], 0 offen glc
  v_mov_b32 v6, 32
  buffer_atomic_umax v3, v6, s[4:7], 0 offen
  s_waitcnt vmcnt(0)
  buffer_store_dword v5, v2, s[4:7], 0 offen offset:64
  s_endpgm
