// A tree reduction in shared memory: a scalar loop halving a stride from s8 / 2 (the workgroup
// size W) to 1, where the lanes below the stride add the value one stride above theirs, with a
// barrier each round. With a = in[i], i = s16 * W + l: out[i] = the sum of the group's a
// (32-bit wrap-around), read from dword 0 after the loop.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v1, 2, v1
  buffer_load_dword v2, v1, s[0:3], 0 offen
  v_lshlrev_b32 v3, 2, v0
  s_waitcnt vmcnt(0)
  ds_write_b32 v3, v2
  s_waitcnt lgkmcnt(0)
  s_barrier
  s_lshr_b32 s20, s8, 1
loop:
  v_cmp_gt_u32 vcc, s20, v0
  s_and_saveexec_b64 s[22:23], vcc
  s_cbranch_execz skip
  s_lshl_b32 s21, s20, 2
  v_add_i32 v4, vcc, s21, v3
  ds_read_b32 v5, v3
  ds_read_b32 v6, v4
  s_waitcnt lgkmcnt(0)
  v_add_i32 v5, vcc, v5, v6
  ds_write_b32 v3, v5
skip:
  s_mov_b64 exec, s[22:23]
  s_waitcnt lgkmcnt(0)
  s_barrier
  s_lshr_b32 s20, s20, 1
  s_cmp_lg_u32 s20, 0
  s_cbranch_scc1 loop
  v_mov_b32 v7, 0
  ds_read_b32 v8, v7
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v8, v1, s[4:7], 0 offen
  s_endpgm
