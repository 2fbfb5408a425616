; Operand fields and modifiers for the operand layer's tests. Each label starts a case; the
; tests take the first instruction's operands.
op_sgpr:       v_mov_b32 v0, s5
op_vgpr:       v_mov_b32 v0, v7
op_vcc_lo:     s_mov_b32 s0, vcc_lo
op_vcc_hi:     s_mov_b32 s0, vcc_hi
op_m0:         s_mov_b32 s0, m0
op_exec_lo:    s_mov_b32 s0, exec_lo
op_exec_hi:    s_mov_b32 s0, exec_hi
op_scc:        v_mov_b32 v0, src_scc
op_zero:       v_mov_b32 v0, 0
op_int_1:      v_mov_b32 v0, 1
op_int_64:     v_mov_b32 v0, 64
op_int_m1:     v_mov_b32 v0, -1
op_int_m16:    v_mov_b32 v0, -16
op_f_0_5:      v_mov_b32 v0, 0.5
op_f_m0_5:     v_mov_b32 v0, -0.5
op_f_1_0:      v_mov_b32 v0, 1.0
op_f_m1_0:     v_mov_b32 v0, -1.0
op_f_2_0:      v_mov_b32 v0, 2.0
op_f_m2_0:     v_mov_b32 v0, -2.0
op_f_4_0:      v_mov_b32 v0, 4.0
op_f_m4_0:     v_mov_b32 v0, -4.0
op_literal:    v_mov_b32 v0, 0x12345678
op_abs_neg:    v_add_f32_e64 v0, -|v1|, v2
op_f16:        v_cvt_f32_f16 v0, v1
op_sgpr_pair:  s_mov_b64 s[0:1], s[4:5]
op_vgpr_pair:  v_add_f64 v[0:1], v[2:3], v[4:5]
op_vcc64:      s_mov_b64 s[4:5], vcc
op_exec64:     s_mov_b64 s[4:5], exec
op_literal64:  s_mov_b64 s[0:1], 0x3f800000
op_abs_neg64:  v_add_f64 v[0:1], -|v[2:3]|, s[4:5]
op_vccz:       v_mov_b32 v0, src_vccz
op_execz:      v_mov_b32 v0, src_execz
op_lds_direct: v_mov_b32 v0, src_lds_direct
op_ttmp:       v_mov_b32 v0, ttmp0

; Destinations.
op_dst_sgpr:   s_mov_b32 s7, s0
op_dst_vcc_lo: s_mov_b32 vcc_lo, s0
op_dst_vcc_hi: s_mov_b32 vcc_hi, s0
op_dst_m0:     s_mov_b32 m0, s0
op_dst_exec_lo: s_mov_b32 exec_lo, s0
op_dst_clamp_mul2: v_add_f32_e64 v0, v1, v2 clamp mul:2
op_dst_div2:   v_add_f32_e64 v0, v1, v2 div:2
op_dst_pair:   s_mov_b64 s[4:5], s[0:1]
op_dst_vgpr_pair_mul4: v_add_f64 v[0:1], v[2:3], v[4:5] mul:4
op_dst_vcc:    s_mov_b64 vcc, s[0:1]
op_dst_exec:   s_mov_b64 exec, s[0:1]
