// Buffer addressing with every offset source. With i = s16 * s8 + local id, the input of s[0:3]
// as dwords d[], s9 = 3:
//   out[4i]     = d[i + s9 + 1]  (offen, soffset register 4 * s9, instruction offset 4)
//   out[4i + 1] = d[i + 2]       (offen, inline-constant soffset 8)
//   out[4i + 2] = d[1]           (idxen with the stride 0 of the raw V#: every index is record 0)
//   out[4i + 3] = half-float h[i] of the 16-bit buffer of s[12:15] as a float
//                 (buffer_load_format_x, Format16 float)
// Stored at byte 16i of s[4:7]: dwords 0-1 by buffer_store_dwordx2, dword 2 with the soffset
// register 8, dword 3 with the instruction offset 12.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  s_lshl_b32 s24, s9, 2
  buffer_load_dword v4, v2, s[0:3], s24 offen offset:4
  buffer_load_dword v5, v2, s[0:3], 8 offen
  buffer_load_dword v6, v1, s[0:3], 0 idxen offset:4
  buffer_load_format_x v7, v1, s[12:15], 0 idxen
  v_lshlrev_b32 v3, 4, v1
  s_mov_b32 s25, 8
  s_waitcnt vmcnt(0)
  buffer_store_dwordx2 v[4:5], v3, s[4:7], 0 offen
  buffer_store_dword v6, v3, s[4:7], s25 offen
  buffer_store_dword v7, v3, s[4:7], 0 offen offset:12
  s_endpgm
