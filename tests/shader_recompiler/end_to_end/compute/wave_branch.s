// Branches that skip work for the whole 64-lane wave, as compilers emit them around masked code.
// With a = in[i], i = s16 * s8 + local id, t = ((a & 0xFF) == 0x42) and u = (s9 != 0):
//   x = a;
//   skip when no lane has t (v_cmp to VCC, s_cbranch_vccz), else on the lanes with t
//   (s_and_saveexec_b64 of VCC): x = x + 1;
//   skip when u is false, the same on every lane (VCC of a compare with s9, s_cbranch_vccz), else
//   x = x ^ 0x100 on every lane;
//   skip when the mask of t AND EXEC is empty (s_and_b64, s_cbranch_scc0), else on the lanes with
//   t (s_and_saveexec_b64 of that mask): x = x * 3;
//   out[i] = x.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v1, 2, v1
  buffer_load_dword v2, v1, s[0:3], 0 offen
  v_mov_b32 v4, s9
  s_waitcnt vmcnt(0)
  v_and_b32 v3, 0xFF, v2
  v_cmp_eq_u32 vcc, 0x42, v3
  s_cbranch_vccz skip_add
  s_and_saveexec_b64 s[22:23], vcc
  v_add_i32 v2, vcc, 1, v2
  s_mov_b64 exec, s[22:23]
skip_add:
  v_cmp_ne_u32 vcc, 0, v4
  s_cbranch_vccz skip_xor
  v_xor_b32 v2, 0x100, v2
skip_xor:
  s_movk_i32 s30, 0x42
  v_cmp_eq_u32 s[20:21], s30, v3
  s_and_b64 s[20:21], s[20:21], exec
  s_cbranch_scc0 skip_mul
  s_and_saveexec_b64 s[24:25], s[20:21]
  v_mul_lo_u32 v2, v2, 3
  s_mov_b64 exec, s[24:25]
skip_mul:
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_endpgm
