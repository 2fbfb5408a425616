// The triangle's position from two vertex attributes: the fetch shader, whose address is in
// user registers s[4:5] and whose descriptor table is in s[2:3], loads x into v4 and y into v5.
.text
  s_mov_b32 vcc_hi, 0x1235
  s_swappc_b64 s[0:1], s[4:5]
  v_mov_b32 v6, 0
  v_mov_b32 v7, 1.0
  exp pos0 v4, v5, v6, v7 done
  s_endpgm
