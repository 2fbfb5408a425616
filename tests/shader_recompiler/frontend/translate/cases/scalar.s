; Scalar ALU, scalar flow and scalar memory instructions, one case each.
add_u32:        s_add_u32 s0, s1, s2
sub_u32:        s_sub_u32 s0, s1, s2
add_i32:        s_add_i32 s0, s1, s2
sub_i32:        s_sub_i32 s0, s1, s2
addc_u32:       s_addc_u32 s0, s1, s2
subb_u32:       s_subb_u32 s0, s1, s2
min_i32:        s_min_i32 s0, s1, s2
max_u32:        s_max_u32 s0, s1, s2
cselect_b32:    s_cselect_b32 s0, s1, s2
cselect_b64:    s_cselect_b64 s[0:1], s[2:3], s[4:5]
and_b32:        s_and_b32 s0, s1, s2
andn2_b32:      s_andn2_b32 s0, s1, s2
nand_b32:       s_nand_b32 s0, s1, s2
or_b32:         s_or_b32 s0, s1, s2
xor_b32:        s_xor_b32 s0, s1, s2
and_b64:        s_and_b64 s[0:1], s[2:3], s[4:5]
nor_b64:        s_nor_b64 s[0:1], s[2:3], s[4:5]
xnor_b64:       s_xnor_b64 s[0:1], s[2:3], s[4:5]
orn2_b64:       s_orn2_b64 s[0:1], s[2:3], s[4:5]
lshl_b32:       s_lshl_b32 s0, s1, s2
lshl_b64:       s_lshl_b64 s[0:1], s[2:3], s4
lshr_b32:       s_lshr_b32 s0, s1, s2
ashr_i64:       s_ashr_i64 s[0:1], s[2:3], s4
bfm_b32:        s_bfm_b32 s0, s1, s2
mul_i32:        s_mul_i32 s0, s1, s2
bfe_u32:        s_bfe_u32 s0, s1, s2
bfe_i32:        s_bfe_i32 s0, s1, 0x80004
absdiff_i32:    s_absdiff_i32 s0, s1, s2
mov_b32:        s_mov_b32 s0, s1
mov_b64:        s_mov_b64 s[0:1], s[2:3]
not_b32:        s_not_b32 s0, s1
not_b64:        s_not_b64 s[0:1], s[2:3]
wqm_b64:        s_wqm_b64 s[0:1], s[2:3]
brev_b32:       s_brev_b32 s0, s1
bcnt1_b64:      s_bcnt1_i32_b64 s0, s[2:3]
ff1_b32:        s_ff1_i32_b32 s0, s1
ff1_b64:        s_ff1_i32_b64 s0, s[2:3]
flbit_b32:      s_flbit_i32_b32 s0, s1
flbit_b64:      s_flbit_i32_b64 s0, s[2:3]
bitset1_b32:    s_bitset1_b32 s0, s1
bitset0_b64:    s_bitset0_b64 s[0:1], s2
and_saveexec:   s_and_saveexec_b64 s[0:1], s[2:3]
orn2_saveexec:  s_orn2_saveexec_b64 s[0:1], s[2:3]
abs_i32:        s_abs_i32 s0, s1
nor_b32:        s_nor_b32 s0, s1, s2
cmp_eq_u32:     s_cmp_eq_u32 s0, s1
cmp_lt_i32:     s_cmp_lt_i32 s0, s1
cmp_ge_u32:     s_cmp_ge_u32 s0, s1
bitcmp1_b32:    s_bitcmp1_b32 s0, s1
bitcmp0_b64:    s_bitcmp0_b64 s[0:1], s2
movk:           s_movk_i32 s0, 0x1234
movk_neg:       s_movk_i32 s0, 0xffff
cmovk:          s_cmovk_i32 s0, 5
cmpk_gt_u32:    s_cmpk_gt_u32 s0, 0xffff
cmpk_lt_i32:    s_cmpk_lt_i32 s0, 0x8000
addk:           s_addk_i32 s0, 0x10
mulk:           s_mulk_i32 s0, 3
getpc:          s_getpc_b64 s[4:5]
barrier:        s_barrier
msg_emit:       s_sendmsg 0x22
msg_cut:        s_sendmsg 0x12
msg_done:       s_sendmsg 3
msg_emit_cut:   s_sendmsg 0x32
waitcnt_nop:    s_waitcnt 0
                s_nop 0
setprio:        s_setprio 1
sleep:          s_sleep 1
load_imm:       s_load_dwordx4 s[8:11], s[2:3], 0x4
load_literal:   s_load_dwordx2 s[0:1], s[2:3], 0x12345
load_reg:       s_load_dword s0, s[2:3], s6
buffer_reg:     s_buffer_load_dword s0, s[4:7], s8
buffer_m0:      s_buffer_load_dwordx2 s[0:1], s[4:7], m0
memtime:        s_memtime s[0:1]
