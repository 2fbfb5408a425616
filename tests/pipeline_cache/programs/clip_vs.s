// As fetch_vs, and clip distance 0 = x in the first component of position export 1.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_swappc_b64 s[4:5], s[0:1]
  v_mov_b32 v8, 0
  exp param0 v4, v5, v6, v7
  exp pos0 v4, v5, v6, v7
  exp pos1 v4, v8, v8, v8 done
  s_endpgm
