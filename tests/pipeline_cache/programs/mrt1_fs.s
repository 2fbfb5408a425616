// Writes colour target 1 only: (1, 0.5, 0.25, 1).
.text
  s_mov_b32 vcc_hi, 0x1234
  v_mov_b32 v0, 1.0
  v_mov_b32 v1, 0.5
  v_mov_b32 v2, 0.25
  exp mrt1 v0, v1, v2, v0 done vm
  s_endpgm
