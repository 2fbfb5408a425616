// Early exits. The whole program ends at once when s9 is 0 (s_cmp_eq_u32, s_cbranch_scc1 to
// s_endpgm). With a = in[i], i = s16 * s8 + local id, the lanes with a & 1 leave (EXEC narrowed
// by s_andn2_b64, the program left by s_cbranch_execz when no lane is left), and the others write
// a + 1 at out[i]; the output keeps its old words elsewhere.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_cmp_eq_u32 s9, 0
  s_cbranch_scc1 end
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v1, 2, v1
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_and_b32 v3, 1, v2
  v_cmp_ne_u32 vcc, 0, v3
  s_andn2_b64 exec, exec, vcc
  s_cbranch_execz end
  v_add_i32 v2, vcc, 1, v2
  buffer_store_dword v2, v1, s[4:7], 0 offen
end:
  s_endpgm
