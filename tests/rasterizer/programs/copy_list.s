// A copy list: group g reads the 12-byte record g {dst_idx, src_idx, end} of the control buffer
// (V# s[0:3], stride 12) and copies elements src_idx..src_idx + end of the source (s[4:7]) to
// dst_idx.. of the destination (s[8:11]), both of stride 4; invocation i copies elements i,
// i + 64, ... The group id is s12.
.text
  v_mov_b32 v3, s12
  buffer_load_dword v4, v3, s[0:3], 0 idxen
  buffer_load_dword v5, v3, s[0:3], 0 idxen offset:4
  buffer_load_dword v6, v3, s[0:3], 0 idxen offset:8
  s_waitcnt vmcnt(0)
  v_mov_b32 v7, v0
  s_mov_b64 s[20:21], exec
loop:
  v_cmp_le_u32 vcc, v7, v6
  s_and_saveexec_b64 s[22:23], vcc
  s_cbranch_execz done
  v_add_i32 v8, vcc, v5, v7
  buffer_load_dword v9, v8, s[4:7], 0 idxen
  v_add_i32 v10, vcc, v4, v7
  s_waitcnt vmcnt(0)
  buffer_store_dword v9, v10, s[8:11], 0 idxen
  v_add_i32 v7, vcc, 64, v7
  s_branch loop
done:
  s_mov_b64 exec, s[20:21]
  s_endpgm
