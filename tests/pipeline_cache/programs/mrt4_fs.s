// Writes colour targets 0 to 3: (1, 0.5, 0.25, 1) to each.
.text
  s_mov_b32 vcc_hi, 0x1234
  v_mov_b32 v0, 1.0
  v_mov_b32 v1, 0.5
  v_mov_b32 v2, 0.25
  exp mrt0 v0, v1, v2, v0
  exp mrt1 v0, v1, v2, v0
  exp mrt2 v0, v1, v2, v0
  exp mrt3 v0, v1, v2, v0 done vm
  s_endpgm
