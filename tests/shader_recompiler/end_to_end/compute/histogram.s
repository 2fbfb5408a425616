// A histogram: every invocation i (= s16 * s8 + local id) adds 1 to bin in[i] & 15 of the output
// (dwords 0 to 15) with buffer_atomic_add.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v1, 2, v1
  buffer_load_dword v2, v1, s[0:3], 0 offen
  v_mov_b32 v3, 1
  s_waitcnt vmcnt(0)
  v_and_b32 v2, 15, v2
  v_lshlrev_b32 v2, 2, v2
  buffer_atomic_add v3, v2, s[4:7], 0 offen
  s_endpgm
