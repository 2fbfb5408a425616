// Colours 0 and 1 = the four user-data words s0 to s3 (floats).
.text
  s_mov_b32 vcc_hi, 0x1234
  v_mov_b32 v0, s0
  v_mov_b32 v1, s1
  v_mov_b32 v2, s2
  v_mov_b32 v3, s3
  exp mrt0 v0, v1, v2, v3 vm
  exp mrt1 v0, v1, v2, v3 done vm
  s_endpgm
