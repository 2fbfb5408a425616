// One triangle from the vertex index alone: vertex 0 at (-0.75, -0.75), vertex 1 at
// (0.75, -0.5), vertex 2 at (-0.25, 0.75); no parameters.
.text
  s_mov_b32 vcc_hi, 0x1234
  v_mov_b32 v1, 0xbf400000
  v_mov_b32 v2, 0xbf400000
  v_mov_b32 v5, 0x3f400000
  v_mov_b32 v6, 0xbf000000
  v_cmp_eq_u32 vcc, 1, v0
  v_cndmask_b32 v1, v1, v5, vcc
  v_cndmask_b32 v2, v2, v6, vcc
  v_mov_b32 v6, 0xbe800000
  v_cmp_eq_u32 vcc, 2, v0
  v_cndmask_b32 v1, v1, v6, vcc
  v_cndmask_b32 v2, v2, v5, vcc
  v_mov_b32 v3, 0
  v_mov_b32 v4, 1.0
  exp pos0 v1, v2, v3, v4 done
  s_endpgm
