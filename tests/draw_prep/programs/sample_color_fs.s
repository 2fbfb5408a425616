// Colour 0 = the image of s[0:7] sampled with the sampler of s[8:11] at the centre of the image.
.text
  s_mov_b32 vcc_hi, 0x1236
  v_mov_b32 v0, 0.5
  v_mov_b32 v1, 0.5
  image_sample v[2:5], v[0:1], s[0:7], s[8:11] dmask:0xf
  s_waitcnt vmcnt(0)
  exp mrt0 v2, v3, v4, v5 done vm
  s_endpgm
