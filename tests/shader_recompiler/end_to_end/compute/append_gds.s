// Append buffers counted in the global data share. The lanes with a > s9 (a = in[i],
// i = s16 * s8 + local id) take slots twice, each by ds_append (one per active lane) plus their
// rank among the active lanes below them, in the two orders compilers count it:
//   counter at GDS dword 0: v_mbcnt_hi_u32_b32 on the append result, then v_mbcnt_lo_u32_b32;
//   counter at GDS dword 1: v_mbcnt_lo_u32_b32 from 0, v_mbcnt_hi_u32_b32, then an add of the
//   append result;
//   counter at GDS dword 2: v_mbcnt_lo_u32_b32 on the append result, then v_mbcnt_hi_u32_b32;
// and write 1 at dword k * s10 + slot of the output for counter k: in each third the first
// (number of such lanes) dwords become 1, each exactly once.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v2, v2, s[0:3], 0 offen
  s_mov_b32 m0, 0
  v_mov_b32 v9, 1
  s_lshl_b32 s22, s10, 2
  s_waitcnt vmcnt(0)
  v_cmp_lt_u32 vcc, s9, v2
  s_and_saveexec_b64 s[20:21], vcc
  s_cbranch_execz skip
  ds_append v6 gds
  s_waitcnt lgkmcnt(0)
  v_mbcnt_hi_u32_b32 v7, exec_hi, v6
  v_mbcnt_lo_u32_b32 v7, exec_lo, v7
  v_lshlrev_b32 v10, 2, v7
  buffer_store_dword v9, v10, s[4:7], 0 offen
  ds_append v11 offset:4 gds
  v_mbcnt_lo_u32_b32 v12, exec_lo, 0
  v_mbcnt_hi_u32_b32 v12, exec_hi, v12
  s_waitcnt lgkmcnt(0)
  v_add_i32 v12, vcc, v11, v12
  v_lshlrev_b32 v12, 2, v12
  buffer_store_dword v9, v12, s[4:7], s22 offen
  ds_append v13 offset:8 gds
  s_waitcnt lgkmcnt(0)
  v_mbcnt_lo_u32_b32 v14, exec_lo, v13
  v_mbcnt_hi_u32_b32 v14, exec_hi, v14
  v_lshlrev_b32 v14, 2, v14
  s_lshl_b32 s23, s22, 1
  buffer_store_dword v9, v14, s[4:7], s23 offen
skip:
  s_mov_b64 exec, s[20:21]
  s_endpgm
