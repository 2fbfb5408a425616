// Shared memory over one workgroup of 64: invocation l (local id) stores a = in[l] at dword l and
// adds 1 to the counter at dword 64, then after a barrier reads out[4l + k]:
//   0: its own value   1: the value of invocation (l + 1) & 63   2: the counter (64)
//   3: the value of invocation l ^ 1
.text
  s_mov_b32 vcc_hi, 0x1234
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  v_mov_b32 v3, 0x100
  v_mov_b32 v4, 1
  s_waitcnt vmcnt(0)
  ds_write_b32 v1, v2
  ds_add_u32 v3, v4
  s_waitcnt lgkmcnt(0)
  s_barrier
  v_xor_b32 v5, 4, v1
  ds_read_b32 v6, v5
  v_add_i32 v7, vcc, 1, v0
  v_and_b32 v7, 63, v7
  v_lshlrev_b32 v7, 2, v7
  ds_read_b32 v8, v1
  ds_read_b32 v9, v7
  ds_read_b32 v10, v3
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v11, v6
  v_lshlrev_b32 v20, 4, v0
  buffer_store_dwordx4 v[8:11], v20, s[4:7], 0 offen
  s_endpgm
