// Lane masks combined by scalar operations. With a = in[i], i = s16 * s8 + local id, and the
// compare masks p (lanes with a & 1) and q (lanes with a & 2) of the 64-lane wave, out[8i ..] =
//   this lane's bit of p | q, p & ~q, p ^ q, ~p (v_cndmask_b32 with the mask in s registers),
//   the number of lanes in p & ~q (s_bcnt1_i32_b64),
//   the lowest lane in p ^ q, or -1 when it is empty (s_ff1_i32_b64).
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v2, v2, s[0:3], 0 offen
  v_lshlrev_b32 v1, 5, v1
  s_waitcnt vmcnt(0)
  v_and_b32 v3, 1, v2
  v_cmp_ne_u32 s[20:21], 0, v3
  v_and_b32 v3, 2, v2
  v_cmp_ne_u32 s[22:23], 0, v3
  s_or_b64 s[24:25], s[20:21], s[22:23]
  s_andn2_b64 s[26:27], s[20:21], s[22:23]
  s_xor_b64 s[28:29], s[20:21], s[22:23]
  s_not_b64 s[30:31], s[20:21]
  v_cndmask_b32_e64 v4, 0, 1, s[24:25]
  v_cndmask_b32_e64 v5, 0, 1, s[26:27]
  v_cndmask_b32_e64 v6, 0, 1, s[28:29]
  v_cndmask_b32_e64 v7, 0, 1, s[30:31]
  s_bcnt1_i32_b64 s32, s[26:27]
  s_ff1_i32_b64 s33, s[28:29]
  v_mov_b32 v8, s32
  v_mov_b32 v9, s33
  buffer_store_dwordx4 v[4:7], v1, s[4:7], 0 offen
  buffer_store_dwordx2 v[8:9], v1, s[4:7], 0 offen offset:16
  s_endpgm
