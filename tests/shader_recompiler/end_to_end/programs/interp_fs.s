// Colour 0 = (parameter 0 x and y interpolated at the pixel centre, fragment x / 16, fragment
// y / 16); v0 and v1 hold the perspective centre barycentrics, v2 and v3 the fragment position.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mov_b32 m0, s0
  v_interp_p1_f32 v4, v0, attr0.x
  v_interp_p2_f32 v4, v1, attr0.x
  v_interp_p1_f32 v5, v0, attr0.y
  v_interp_p2_f32 v5, v1, attr0.y
  v_mul_f32 v6, 0x3d800000, v2
  v_mul_f32 v7, 0x3d800000, v3
  exp mrt0 v4, v5, v6, v7 done vm
  s_endpgm
