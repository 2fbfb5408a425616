// Relative moves into and out of the top block of a compute program's registers: with one
// block of four above the first (eight registers), out[l] = l + 100, moved into v7 by
// v_movreld_b32 (v1 + M0 6) and read back by v_movrels_b32 (v2 + M0 5). s[0:3] is the output V#.
.text
  s_mov_b32 vcc_hi, 0x1234
  v_add_i32 v1, vcc, 100, v0
  v_mov_b32 v7, 0
  s_mov_b32 m0, 6
  v_movreld_b32 v1, v1
  s_mov_b32 m0, 5
  v_movrels_b32 v3, v2
  v_lshlrev_b32 v4, 2, v0
  buffer_store_dword v3, v4, s[0:3], 0 offen
  s_endpgm
