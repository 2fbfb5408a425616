// More shared-memory operations over a workgroup of s8 invocations (W, a power of two). Invocation
// l with a = in[i], i = s16 * W + l, writes a at byte 4l and ~a at byte 1024 + 4l
// (ds_write2st64_b32) and l at byte 2048 + 4l; all write the start values of a minimum, an OR and
// an XOR at bytes 3072-3080. After a barrier:
//   r1 = ds_cmpst_rtn_b32 at its slot 2048 + 4l comparing with l, swapping in a (returns l);
//   r2 = the same comparing with l again, swapping in 0 (returns a; swaps only when a == l);
//   f  = the slot's final value;
//   ds_min_u32 of a, ds_or_b32 of 1 << (l & 31), ds_xor_b32 of a on the group's three values;
//   p, q = a and ~a of invocation (l + 5) % W (ds_read2st64_b32);
//   s1 = a of lane (l & ~3) + 3 - (l & 3) of the wave (ds_swizzle_b32, quad permutation 0x1B);
//   s2 = a of lane (l & 32) + 5 of the wave (ds_swizzle_b32, or-mask 5 within 32 lanes);
// after a second barrier out[12i .. 12i + 11] = (r1, r2, f, p, q, s1, s2, min, or, xor, 0, 0).
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v2, v2, s[0:3], 0 offen
  v_lshlrev_b32 v3, 2, v0
  v_mov_b32 v10, 0
  v_mov_b32 v11, -1
  v_mov_b32 v13, 0xC00
  ds_write_b32 v3, v0 offset:2048
  ds_write2_b32 v13, v11, v10 offset1:1
  ds_write_b32 v13, v10 offset:8
  s_waitcnt vmcnt(0)
  v_not_b32 v4, v2
  ds_write2st64_b32 v3, v2, v4 offset1:4
  s_waitcnt lgkmcnt(0)
  s_barrier
  ds_cmpst_rtn_b32 v30, v3, v0, v2 offset:2048
  s_waitcnt lgkmcnt(0)
  ds_cmpst_rtn_b32 v31, v3, v0, v10 offset:2048
  s_waitcnt lgkmcnt(0)
  ds_read_b32 v32, v3 offset:2048
  ds_min_u32 v13, v2
  v_and_b32 v15, 31, v0
  v_lshl_b32 v15, 1, v15
  ds_or_b32 v13, v15 offset:4
  ds_xor_b32 v13, v2 offset:8
  s_sub_u32 s22, s8, 1
  v_add_i32 v16, vcc, 5, v0
  v_and_b32 v16, s22, v16
  v_lshlrev_b32 v16, 2, v16
  ds_read2st64_b32 v[33:34], v16 offset1:4
  ds_swizzle_b32 v35, v2 offset:0x801B
  ds_swizzle_b32 v36, v2 offset:0xA0
  s_waitcnt lgkmcnt(0)
  s_barrier
  ds_read2_b32 v[37:38], v13 offset1:1
  ds_read_b32 v39, v13 offset:8
  v_mov_b32 v40, 0
  v_mov_b32 v41, 0
  v_mul_u32_u24 v22, 48, v1
  s_waitcnt lgkmcnt(0)
  buffer_store_dwordx4 v[30:33], v22, s[4:7], 0 offen
  buffer_store_dwordx4 v[34:37], v22, s[4:7], 0 offen offset:16
  buffer_store_dwordx4 v[38:41], v22, s[4:7], 0 offen offset:32
  s_endpgm
