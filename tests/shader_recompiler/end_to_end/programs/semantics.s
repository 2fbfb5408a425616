// Programs whose results the ISA fixes where a translation can easily differ: scalar state under a
// narrowed EXEC, whole-wave branch conditions, the SCC of the scalar minimum and maximum and of
// the 64-bit logic, empty bit fields, 64-bit buffer addresses, wrapping atomic counters, the
// rounding of v_madak_f32 and a loop entered in its middle. One workgroup of 64 lanes; v0 is the
// lane, s[4:7] the raw output V# (the cases with an image take s[8:15] for its T#), s8 and up
// user data. Each case's comment gives what it stores.
.text

// out[2l] = s10 after "s10 += 5" between two vector moves under EXEC = lanes 0-31 (5 in every
// lane); out[2l + 1] = 1 written by the first move (1 for lanes 0-31, 0 for the others).
scalar_in_stretch:
  s_mov_b32 s10, 0
  v_mov_b32 v1, 0
  v_cmp_gt_u32 vcc, 32, v0
  s_and_saveexec_b64 s[20:21], vcc
  v_mov_b32 v1, 1
  s_add_u32 s10, s10, 5
  v_mov_b32 v2, 2
  s_mov_b64 exec, s[20:21]
  v_mov_b32 v5, s10
  v_mov_b32 v6, v1
  v_lshlrev_b32 v4, 3, v0
  buffer_store_dwordx2 v[5:6], v4, s[4:7], 0 offen
  s_endpgm

// A uniform loop of three passes inside EXEC = lanes 0-31, its label on a vector add:
// out[2l] = the loop counter (3 in every lane), out[2l + 1] = the sum (3 for lanes 0-31, 0 for
// the others).
loop_in_stretch:
  v_mov_b32 v1, 0
  v_cmp_gt_u32 vcc, 32, v0
  s_and_saveexec_b64 s[20:21], vcc
  s_mov_b32 s10, 0
.Lloop_in_stretch:
  v_add_i32 v1, vcc, 1, v1
  s_add_u32 s10, s10, 1
  s_cmp_lt_u32 s10, 3
  s_cbranch_scc1 .Lloop_in_stretch
  s_mov_b64 exec, s[20:21]
  v_mov_b32 v5, s10
  v_mov_b32 v6, v1
  v_lshlrev_b32 v4, 3, v0
  buffer_store_dwordx2 v[5:6], v4, s[4:7], 0 offen
  s_endpgm

// Branches on EXEC and VCC test the whole mask: out[4l .. 4l + 3] =
//   9: s_cbranch_execz not taken with EXEC = lanes 0-31 (7 when taken);
//   7: s_cbranch_execz taken with EXEC empty (9 when not taken);
//   2: s_cbranch_vccz not taken with VCC = lanes 0-31 (1 when taken);
//   2: s_cbranch_vccnz not taken with VCC empty (1 when taken).
whole_wave_branches:
  s_mov_b64 s[30:31], exec
  v_cmp_gt_u32 vcc, 32, v0
  s_and_saveexec_b64 s[20:21], vcc
  s_mov_b32 s10, 7
  s_cbranch_execz .Lhalf_skip
  s_mov_b32 s10, 9
.Lhalf_skip:
  s_mov_b64 exec, s[30:31]
  v_cmp_gt_u32 vcc, 0, v0
  s_and_saveexec_b64 s[20:21], vcc
  s_mov_b32 s11, 7
  s_cbranch_execz .Lempty_skip
  s_mov_b32 s11, 9
.Lempty_skip:
  s_mov_b64 exec, s[30:31]
  v_cmp_gt_u32 vcc, 32, v0
  s_mov_b32 s12, 1
  s_cbranch_vccz .Lvcc_zero
  s_mov_b32 s12, 2
.Lvcc_zero:
  v_cmp_gt_u32 vcc, 0, v0
  s_mov_b32 s13, 1
  s_cbranch_vccnz .Lvcc_set
  s_mov_b32 s13, 2
.Lvcc_set:
  v_mov_b32 v5, s10
  v_mov_b32 v6, s11
  v_mov_b32 v7, s12
  v_mov_b32 v8, s13
  v_lshlrev_b32 v4, 4, v0
  buffer_store_dwordx4 v[5:8], v4, s[4:7], 0 offen
  s_endpgm

// SCC of the 64-bit logic is "the result is not 0", in every lane: out[4l .. 4l + 3] =
//   1: s_and_b64 of the mask of lanes 0-31 with all ones;
//   1: s_not_b64 of that mask;
//   1: s_and_saveexec_b64 that leaves lanes 0-31;
//   0: s_andn2_b64 of the mask with itself.
scc_of_masks:
  v_cmp_gt_u32 s[20:21], 32, v0
  s_and_b64 s[22:23], s[20:21], -1
  s_cselect_b32 s10, 1, 0
  s_not_b64 s[24:25], s[20:21]
  s_cselect_b32 s11, 1, 0
  s_and_saveexec_b64 s[26:27], s[20:21]
  s_cselect_b32 s12, 1, 0
  s_mov_b64 exec, s[26:27]
  s_andn2_b64 s[28:29], s[20:21], s[20:21]
  s_cselect_b32 s13, 1, 0
  v_mov_b32 v5, s10
  v_mov_b32 v6, s11
  v_mov_b32 v7, s12
  v_mov_b32 v8, s13
  v_lshlrev_b32 v4, 4, v0
  buffer_store_dwordx4 v[5:8], v4, s[4:7], 0 offen
  s_endpgm

// SCC of the scalar minimum (maximum) is "the first source is the smaller (larger)", with
// s8 = s9 = 5 and s10 = 3: out[8l .. 8l + 7] = SCC then D of
//   s_min_u32 s8, s9 (0, 5); s_max_i32 s8, s9 (0, 5); s_min_u32 s10, s8 (1, 3);
//   s_max_u32 s8, s10 (1, 5).
min_max_scc:
  s_min_u32 s20, s8, s9
  s_cselect_b32 s21, 1, 0
  s_max_i32 s22, s8, s9
  s_cselect_b32 s23, 1, 0
  s_min_u32 s24, s10, s8
  s_cselect_b32 s25, 1, 0
  s_max_u32 s26, s8, s10
  s_cselect_b32 s27, 1, 0
  v_mov_b32 v5, s21
  v_mov_b32 v6, s20
  v_mov_b32 v7, s23
  v_mov_b32 v8, s22
  v_mov_b32 v9, s25
  v_mov_b32 v10, s24
  v_mov_b32 v11, s27
  v_mov_b32 v12, s26
  v_lshlrev_b32 v4, 5, v0
  buffer_store_dwordx4 v[5:8], v4, s[4:7], 0 offen
  buffer_store_dwordx4 v[9:12], v4, s[4:7], 0 offen offset:16
  s_endpgm

// Empty bit fields of constants extract 0: out[4l .. 4l + 3] = v_bfe_i32 64, 4, 0;
// v_bfe_u32 64, 4, 0; s_bfe_i32 64 with offset 4 and width 0; s_bfe_u32 of the same.
empty_bit_fields:
  v_bfe_i32 v5, 64, 4, 0
  v_bfe_u32 v6, 64, 4, 0
  s_bfe_i32 s10, 64, 4
  s_bfe_u32 s11, 64, 4
  v_mov_b32 v7, s10
  v_mov_b32 v8, s11
  v_lshlrev_b32 v4, 4, v0
  buffer_store_dwordx4 v[5:8], v4, s[4:7], 0 offen
  s_endpgm

// A 64-bit address in VADDR, VADDR + 1 (lane * 4, 0) added to the buffer's base:
// out[l] = l + 100.
addr64_store:
  v_lshlrev_b32 v2, 2, v0
  v_mov_b32 v3, 0
  v_add_i32 v1, vcc, 100, v0
  buffer_store_dword v1, v[2:3], s[4:7], 0 addr64
  s_endpgm

// Counters that wrap at 9, each stepped by every lane once from 0: buffer out[128] by
// buffer_atomic_inc (old values to out[l]), out[129] by buffer_atomic_dec (old values to
// out[64 + l]); work-group memory dwords 0 and 1 by ds_inc_u32 and ds_dec_u32 (final values to
// out[130], out[131]). The increments end at 64 mod 10 = 4, the decrements at 6.
wrapping_counters:
  v_mov_b32 v1, 9
  buffer_atomic_inc v1, off, s[4:7], 0 offset:512 glc
  v_mov_b32 v2, 9
  buffer_atomic_dec v2, off, s[4:7], 0 offset:516 glc
  v_lshlrev_b32 v4, 2, v0
  s_waitcnt vmcnt(0)
  buffer_store_dword v1, v4, s[4:7], 0 offen
  buffer_store_dword v2, v4, s[4:7], 0 offen offset:256
  v_mov_b32 v5, 0
  v_mov_b32 v6, 4
  v_mov_b32 v7, 0
  ds_write_b32 v5, v7
  ds_write_b32 v6, v7
  s_waitcnt lgkmcnt(0)
  s_barrier
  v_mov_b32 v8, 9
  ds_inc_u32 v5, v8
  ds_dec_u32 v6, v8
  s_waitcnt lgkmcnt(0)
  s_barrier
  ds_read_b32 v9, v5
  ds_read_b32 v10, v6
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v11, 0
  buffer_store_dwordx2 v[9:10], v11, s[4:7], 0 offen offset:520
  s_endpgm

// The same wrapping counters on texels (0, 0) and (1, 0) of the 2x1 image of s[8:15]: the texels
// end at 4 and 6; out[l] = the old value the increment gave the lane.
wrapping_image_counters:
  v_mov_b32 v1, 0
  v_mov_b32 v2, 0
  v_mov_b32 v3, 0
  v_mov_b32 v4, 0
  v_mov_b32 v5, 9
  image_atomic_inc v5, v[1:4], s[8:15] dmask:0x1 unorm glc
  v_mov_b32 v1, 1
  v_mov_b32 v6, 9
  image_atomic_dec v6, v[1:4], s[8:15] dmask:0x1 unorm glc
  v_lshlrev_b32 v7, 2, v0
  s_waitcnt vmcnt(0)
  buffer_store_dword v5, v7, s[4:7], 0 offen
  s_endpgm

// v_madak_f32 rounds the product and then the sum: (1 + 2^-12)^2 - 1 = 2^-11 (a fused
// multiply-add gives 2^-11 + 2^-24). out[l] = its bits.
madak_rounding:
  v_mov_b32 v1, 0x3f800800
  v_madak_f32 v2, v1, v1, 0xbf800000
  v_lshlrev_b32 v4, 2, v0
  buffer_store_dword v2, v4, s[4:7], 0 offen
  s_endpgm

// A loop with two entries (s8 = 0 jumps to its second block): every register it leaves alone,
// the output V# among them, reaches the store unchanged. v1: 2, then 3 and 5, then 6 and 8:
// out[l] = 8.
loop_with_two_entries:
  v_mov_b32 v1, 0
  s_mov_b32 s9, 3
  s_cmp_eq_u32 s8, 0
  s_cbranch_scc1 .Lsecond_entry
.Lfirst_entry:
  v_add_i32 v1, vcc, 1, v1
.Lsecond_entry:
  v_add_i32 v1, vcc, 2, v1
  s_sub_u32 s9, s9, 1
  s_cmp_lg_u32 s9, 0
  s_cbranch_scc1 .Lfirst_entry
  v_lshlrev_b32 v4, 2, v0
  buffer_store_dword v1, v4, s[4:7], 0 offen
  s_endpgm
