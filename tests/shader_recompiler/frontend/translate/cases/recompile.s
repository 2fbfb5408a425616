// Whole programs for the recompiler entry.
.text

// out[i] = in[i] + 1.0 through a formatted load: V# of the input in s[0:3], of the output in s[4:7].
add_one:
  s_mov_b32 vcc_hi, 0x1234
  buffer_load_format_x v1, v0, s[0:3], 0 idxen
  s_waitcnt vmcnt(0)
  v_add_f32 v1, 1.0, v1
  buffer_store_dword v1, v0, s[4:7], 0 idxen
  s_endpgm

// A double addition and a double-to-single conversion.
doubles:
  s_mov_b32 vcc_hi, 0x1234
  v_cvt_f64_f32 v[2:3], v0
  v_add_f64 v[2:3], v[2:3], v[2:3]
  v_cvt_f32_f64 v1, v[2:3]
  buffer_store_dword v1, v0, s[4:7], 0 idxen
  s_endpgm

// Two instructions without a translation.
untranslatable:
  s_mov_b32 vcc_hi, 0x1234
  ds_min_rtn_i32 v1, v2, v3
  buffer_atomic_sub_x2 v[2:3], v0, s[4:7], 0 idxen
  s_endpgm

// Starts without the usual first instruction.
no_token:
  v_mov_b32 v1, 0
  s_endpgm

// Stores 1.0 through a V# loaded from the table that s[0:1] points at.
table_store:
  s_mov_b32 vcc_hi, 0x1234
  s_load_dwordx4 s[8:11], s[0:1], 0x4
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v1, 1.0
  buffer_store_dword v1, v0, s[8:11], 0 idxen
  s_endpgm

// A fragment stage that converts an interpolated parameter to an integer.
interp_to_int:
  s_mov_b32 vcc_hi, 0x1234
  v_interp_p1_f32 v4, v0, attr0.x
  v_interp_p2_f32 v4, v1, attr0.x
  v_cvt_i32_f32 v5, v4
  exp mrt0 v5, v5, v5, v5 done vm
  s_endpgm
