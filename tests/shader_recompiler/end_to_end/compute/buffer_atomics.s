// Buffer atomics on the output of s[4:7]: n = s9 slots, then six counters at dwords n .. n + 5
// (starting as 0, 0x7FFFFFFF, 0xFFFFFFFF, 0, 0, 0), then two returned values per invocation.
// Slot i starts as in[i]. With a = in[i], i = s16 * s8 + local id:
//   r1 = buffer_atomic_cmpswap on slot i comparing with a, swapping in i (returns a)
//   r2 = buffer_atomic_cmpswap on slot i comparing with a again, swapping in 7 (returns i; swaps
//        only when a == i)
//   counters: umax of a, signed smin of a, and, or, xor of a; buffer_atomic_inc with the limit
//   0xFFFFFFFF (a plain increment: the recompiler does not wrap at smaller limits);
//   r1, r2 at dwords n + 8 + 2i and n + 9 + 2i.
.text
  s_mov_b32 vcc_hi, 0x1234
  s_mul_i32 s17, s16, s8
  v_add_i32 v1, vcc, s17, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v3, v2, s[0:3], 0 offen
  s_lshl_b32 s20, s9, 2
  v_mov_b32 v10, s20
  s_waitcnt vmcnt(0)
  v_mov_b32 v4, v1
  v_mov_b32 v5, v3
  buffer_atomic_cmpswap v[4:5], v2, s[4:7], 0 offen glc
  s_waitcnt vmcnt(0)
  v_mov_b32 v6, 7
  v_mov_b32 v7, v3
  buffer_atomic_cmpswap v[6:7], v2, s[4:7], 0 offen glc
  buffer_atomic_umax v3, v10, s[4:7], 0 offen
  buffer_atomic_smin v3, v10, s[4:7], 0 offen offset:4
  buffer_atomic_and v3, v10, s[4:7], 0 offen offset:8
  buffer_atomic_or v3, v10, s[4:7], 0 offen offset:12
  buffer_atomic_xor v3, v10, s[4:7], 0 offen offset:16
  v_mov_b32 v11, -1
  buffer_atomic_inc v11, v10, s[4:7], 0 offen offset:20
  v_lshlrev_b32 v12, 3, v1
  v_add_i32 v12, vcc, s20, v12
  s_waitcnt vmcnt(0)
  v_mov_b32 v5, v6
  buffer_store_dwordx2 v[4:5], v12, s[4:7], 0 offen offset:32
  s_endpgm
