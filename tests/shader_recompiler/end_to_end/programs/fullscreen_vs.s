// A triangle over the whole target from the vertex index alone: vertex 1 at x = 3, vertex 2 at
// y = 3, the others at -1; parameter 0 carries (x, y, 0.5, 1).
.text
  s_mov_b32 vcc_hi, 0x1234
  v_mov_b32 v9, 0x40400000
  v_cmp_eq_u32 vcc, 1, v0
  v_cndmask_b32 v1, -1.0, v9, vcc
  v_cmp_eq_u32 vcc, 2, v0
  v_cndmask_b32 v2, -1.0, v9, vcc
  v_mov_b32 v3, 0
  v_mov_b32 v4, 1.0
  v_mov_b32 v5, 0.5
  exp param0 v1, v2, v5, v4
  exp pos0 v1, v2, v3, v4 done
  s_endpgm
