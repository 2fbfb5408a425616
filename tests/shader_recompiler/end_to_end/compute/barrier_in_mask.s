// A workgroup barrier met while EXEC is narrowed: the hardware's barrier holds every wave of the
// workgroup whatever its EXEC. Over a workgroup of s8 invocations (W) with a = in[i],
// i = s16 * W + l: the lanes with l < W / 2 write a at byte 4l of shared memory; after s_barrier
// (EXEC still narrowed) they read back the value of invocation W / 2 - 1 - l; out[i] = that value,
// or ~a on the other lanes.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v1, 2, v1
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_lshr_b32 s20, s8, 1
  v_lshlrev_b32 v3, 2, v0
  s_sub_u32 s21, s20, 1
  v_sub_i32 v4, vcc, s21, v0
  v_lshlrev_b32 v4, 2, v4
  s_waitcnt vmcnt(0)
  v_not_b32 v5, v2
  v_cmp_gt_u32 vcc, s20, v0
  s_and_saveexec_b64 s[22:23], vcc
  ds_write_b32 v3, v2
  s_waitcnt lgkmcnt(0)
  s_barrier
  ds_read_b32 v5, v4
  s_waitcnt lgkmcnt(0)
  s_mov_b64 exec, s[22:23]
  buffer_store_dword v5, v1, s[4:7], 0 offen
  s_endpgm
