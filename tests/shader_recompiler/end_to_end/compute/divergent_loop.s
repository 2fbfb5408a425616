// Per invocation: n = in[i] & 15, acc = 0; while n != 0 { acc = (acc & 0xFFFFFF) * 3 + n; n -= 1 };
// out[i] = acc (v_mul_u32_u24 multiplies the low 24 bits).
// The loop runs under a narrowed EXEC until no invocation is left; i = s16 * s8 + local id.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v1, 2, v1
  buffer_load_dword v2, v1, s[0:3], 0 offen
  v_mov_b32 v4, 0
  s_waitcnt vmcnt(0)
  v_and_b32 v3, 15, v2
  s_mov_b64 s[20:21], exec
loop:
  v_cmp_ne_u32 vcc, 0, v3
  s_and_saveexec_b64 s[22:23], vcc
  s_cbranch_execz done
  v_mul_u32_u24 v4, 3, v4
  v_add_i32 v4, vcc, v4, v3
  v_subrev_i32 v3, vcc, 1, v3
  s_branch loop
done:
  s_mov_b64 exec, s[20:21]
  buffer_store_dword v4, v1, s[4:7], 0 offen
  s_endpgm
