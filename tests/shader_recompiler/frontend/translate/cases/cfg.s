; Programs for the control-flow graph and the structurizer. Each case_ label starts a program;
; .L labels are local to it (branch targets, not cases).

case_endpgm:
    s_endpgm

; Words after the end of the program belong to no block.
case_words_after_end:
    s_mov_b32 s0, 0
    s_endpgm
    s_mov_b32 s1, 1

; A conditional branch to the next instruction adds no labels; the second one ends a block
; anyway (.Lb is a label of the first) and then has a single successor.
case_branch_to_next:
    s_cbranch_scc0 .Lb
    s_cbranch_scc1 .Lb
.Lb:
    s_endpgm

case_forward:
    s_cmp_eq_u32 s0, 0
    s_cbranch_scc1 .Lskip
    v_add_f32 v0, v1, v2
    v_mul_f32 v0, v0, v0
.Lskip:
    s_endpgm

case_backward:
.Lloop:
    s_add_u32 s0, s0, 1
    s_cmp_lt_u32 s0, 10
    s_cbranch_scc1 .Lloop
    s_endpgm

; A branch from outside into the body of an if.
case_into_if:
    s_cbranch_scc0 .Linside
    s_cbranch_vccz .Lafter
    v_mov_b32 v0, 1
.Linside:
    v_mov_b32 v1, 2
.Lafter:
    s_endpgm

; The lane-dependent part of an EXEC-narrowed stretch becomes a block of its own.
case_cmpx_scope:
    v_cmpx_gt_f32 vcc, v0, v1
    s_mov_b32 s0, 1
    v_add_f32 v2, v0, v1
    v_mul_f32 v2, v2, v2
    s_mov_b64 exec, s[2:3]
    s_branch .Lend
.Lend:
    s_endpgm

; EXEC moved in, then narrowed again without a restore between: each stretch is skippable.
case_exec_writes:
    s_mov_b64 exec, s[2:3]
    v_mov_b32 v0, 1
    s_and_b64 exec, exec, s[4:5]
    v_mov_b32 v1, 2
    s_endpgm

; A workgroup barrier inside a narrowed stretch stays outside the skippable parts.
case_barrier_in_scope:
    s_and_saveexec_b64 s[0:1], vcc
    v_mov_b32 v0, 1
    s_barrier
    v_mov_b32 v1, 2
    s_mov_b64 exec, s[0:1]
    s_endpgm

; Scalar work between two vector instructions of a narrowed stretch runs on every lane.
case_scalar_in_scope:
    s_and_saveexec_b64 s[0:1], vcc
    v_mov_b32 v0, 1
    s_add_u32 s10, s10, 5
    v_mov_b32 v1, 2
    s_mov_b64 exec, s[0:1]
    s_endpgm

; A uniform loop inside a narrowed stretch: its first instruction is vector work, guarded at the
; loop's label on every pass.
case_loop_in_scope:
    s_and_saveexec_b64 s[0:1], vcc
    s_mov_b32 s2, 0
.Lscope_loop:
    v_add_f32 v0, 1.0, v0
    s_add_u32 s2, s2, 1
    s_cmp_lt_u32 s2, 3
    s_cbranch_scc1 .Lscope_loop
    s_mov_b64 exec, s[0:1]
    s_endpgm

; A lane read alone in a scope causes no split.
case_cmpx_lane_read:
    v_cmpx_gt_f32 vcc, v0, v1
    v_readfirstlane_b32 s0, v1
    s_mov_b64 exec, s[2:3]
    s_endpgm

; A block that ends in a compare writing EXEC and falls through to a label.
case_cmpx_before_label:
    s_cbranch_scc0 .Lx
    v_cmpx_gt_f32 vcc, v0, v1
.Lx:
    s_endpgm

; The second block is reached from nowhere, the third only from the second.
case_unreachable:
    s_branch .Lend2
    v_mov_b32 v0, 0
    s_branch .Ldead
.Ldead:
    v_mov_b32 v0, 1
.Lend2:
    s_endpgm

; Indirect jumps in the recognised pattern: S_GETPC_B64 at 0x100, the offset as an inline
; integer (0x40 is the inline constant 64) and as a literal.
case_setpc_inline:
    .rept 64
    s_nop 0
    .endr
    s_getpc_b64 s[4:5]
    s_add_u32 s4, s4, 0x40
    s_addc_u32 s5, s5, 0
    s_setpc_b64 s[4:5]
    .rept 13
    s_nop 0
    .endr
    s_endpgm

case_setpc_literal:
    .rept 64
    s_nop 0
    .endr
    s_getpc_b64 s[4:5]
    s_add_u32 s4, s4, 0x48
    s_addc_u32 s5, s5, 0
    s_setpc_b64 s[4:5]
    .rept 14
    s_nop 0
    .endr
    s_endpgm

; A subtraction jumps backward.
case_setpc_sub:
    s_branch .Lgo
.Lback:
    s_endpgm
.Lgo:
    s_getpc_b64 s[4:5]
    s_sub_u32 s4, s4, 8
    s_addc_u32 s5, s5, -1
    s_setpc_b64 s[4:5]

; The instruction between the add and the jump overwrites the register: no pattern.
case_setpc_clobbered:
    s_getpc_b64 s[4:5]
    s_add_u32 s4, s4, 0x40
    s_mov_b32 s4, 0
    s_setpc_b64 s[4:5]
    s_endpgm
