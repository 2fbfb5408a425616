// Position and parameter 0 from vertex attribute 0 (x, y, z, w), which the fetch shader whose
// address is in s[0:1] loads into v[4:7] (its descriptor table is at s[2:3]).
.text
  s_mov_b32 vcc_hi, 0x1234
  s_swappc_b64 s[4:5], s[0:1]
  exp param0 v4, v5, v6, v7
  exp pos0 v4, v5, v6, v7 done
  s_endpgm
