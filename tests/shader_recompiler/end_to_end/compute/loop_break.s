// A divergent loop with two exits. With a = in[i], i = s16 * s8 + local id:
//   r = 32, n = 0; for (j = a >> 28; j < 32; ++j) { if (a & (1 << j)) { r = j; break; } ++n; }
//   out[2i] = r, out[2i + 1] = n.
// Lanes leave when j reaches 32 (EXEC narrowed by s_and_saveexec_b64 at the top) or when the bit
// is found (EXEC narrowed by s_andn2_b64 in the body).
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v2, v2, s[0:3], 0 offen
  v_lshlrev_b32 v1, 3, v1
  v_mov_b32 v4, 32
  v_mov_b32 v5, 0
  s_mov_b64 s[20:21], exec
  s_waitcnt vmcnt(0)
  v_lshrrev_b32 v3, 28, v2
loop:
  v_cmp_gt_u32 vcc, 32, v3
  s_and_saveexec_b64 s[22:23], vcc
  s_cbranch_execz done
  v_lshr_b32 v6, v2, v3
  v_and_b32 v6, 1, v6
  v_cmp_ne_u32 vcc, 0, v6
  v_cndmask_b32 v4, v4, v3, vcc
  s_andn2_b64 exec, exec, vcc
  v_add_i32 v3, vcc, 1, v3
  v_add_i32 v5, vcc, 1, v5
  s_branch loop
done:
  s_mov_b64 exec, s[20:21]
  buffer_store_dwordx2 v[4:5], v1, s[4:7], 0 offen
  s_endpgm
