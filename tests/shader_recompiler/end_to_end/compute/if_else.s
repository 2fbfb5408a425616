// A divergent if/else: EXEC saved and narrowed, the other side's lanes kept aside, EXEC restored;
// with a nested if.
// With a = in[i], i = s16 * s8 + local id:
//   if (a & 1) { x = a >> 1; if ((a & 6) == 0) x = x * 5; y = lanes of the wave taking this side }
//   else       { x = ~a; y = 0 }
//   out[2i] = x, out[2i + 1] = y (s_bcnt1_i32_b64 of the narrowed EXEC, counted before the branch:
//   a count inside the branch would see only the host subgroup's lanes).
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v2, v2, s[0:3], 0 offen
  v_lshlrev_b32 v1, 3, v1
  v_mov_b32 v4, 0
  s_waitcnt vmcnt(0)
  v_and_b32 v3, 1, v2
  v_cmp_ne_u32 vcc, 0, v3
  s_and_saveexec_b64 s[20:21], vcc
  s_andn2_b64 s[22:23], s[20:21], exec
  s_bcnt1_i32_b64 s26, exec
  s_cbranch_execz else
  v_mov_b32 v4, s26
  v_lshrrev_b32 v3, 1, v2
  v_and_b32 v5, 6, v2
  v_cmp_eq_u32 vcc, 0, v5
  s_and_saveexec_b64 s[24:25], vcc
  s_cbranch_execz inner_end
  v_mul_lo_u32 v3, v3, 5
inner_end:
  s_mov_b64 exec, s[24:25]
else:
  s_mov_b64 exec, s[22:23]
  s_cbranch_execz end
  v_not_b32 v3, v2
end:
  s_mov_b64 exec, s[20:21]
  buffer_store_dwordx2 v[3:4], v1, s[4:7], 0 offen
  s_endpgm
