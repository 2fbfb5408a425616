; Vector ALU integer, compare, conversion and move instructions, one case each.
add_short:      v_add_i32 v0, vcc, v1, v2
add_long:       v_add_i32_e64 v0, s[4:5], v1, v2
addc_short:     v_addc_u32 v0, vcc, v1, v2, vcc
addc_long:      v_addc_u32_e64 v0, s[4:5], v1, v2, s[6:7]
subbrev:        v_subbrev_u32 v0, vcc, v1, v2, vcc
mad_u64:        v_mad_u64_u32 v[0:1], s[4:5], v2, v3, v[4:5]
mul_i24:        v_mul_i32_i24 v0, v1, v2
lshlrev:        v_lshlrev_b32 v0, v1, v2
lshl_b64:       v_lshl_b64 v[0:1], v[2:3], v4
bfe_const:      v_bfe_u32 v0, v1, 4, 32
bfe_reg:        v_bfe_i32 v0, v1, v2, v3
bfm:            v_bfm_b32 v0, v1, v2
bfi:            v_bfi_b32 v0, v1, v2, v3
alignbit:       v_alignbit_b32 v0, v1, v2, v3
mbcnt_hi:       v_mbcnt_hi_u32_b32 v0, v1, v2
ffbh_i32:       v_ffbh_i32 v0, v1
sad:            v_sad_u32 v0, v1, v2, v3
sad_zero:       v_sad_u32 v0, 0, v2, v3
med3_i32:       v_med3_i32 v0, v1, v2, v3
cndmask_short:  v_cndmask_b32 v0, v1, v2, vcc
cndmask_long:   v_cndmask_b32_e64 v0, |v1|, v2, s[4:5]
cmp_gt_u32:     v_cmp_gt_u32 vcc, v1, v2
cmpx_gt_u32:    v_cmpx_gt_u32 vcc, v1, v2
cmp_lt_f32_e64: v_cmp_lt_f32_e64 s[4:5], v1, v2
class_nan:      v_cmp_class_f32 vcc, v1, 3
class_sgpr:     v_cmp_class_f32_e64 vcc, v1, s2
class_neg:      v_cmp_class_f32 vcc, v1, 0x3c
class_pzero:    v_cmp_class_f32 vcc, v1, 0x40
class_reg:      v_cmp_class_f32 vcc, v1, v2
mov:            v_mov_b32 v0, v1
movrels:        v_movrels_b32 v0, v10
movreld:        v_movreld_b32 v10, v1
movreld_far:    v_movreld_b32 v20, v1
cvt_f32_i32:    v_cvt_f32_i32 v0, v1
cvt_rpi:        v_cvt_rpi_i32_f32 v0, v1
cvt_ubyte2:     v_cvt_f32_ubyte2 v0, v1
cvt_f16_f32:    v_cvt_f16_f32 v0, v1
cvt_f32_f16:    v_cvt_f32_f16 v0, v1
cvt_off_const:  v_cvt_off_f32_i4 v0, 8
cvt_off_reg:    v_cvt_off_f32_i4 v0, v1
cvt_pkrtz:      v_cvt_pkrtz_f16_f32 v0, v1, v2
cvt_pk_i16:     v_cvt_pk_i16_i32 v0, v1, v2
cvt_pk_u8:      v_cvt_pk_u8_f32 v0, v1, v2, v3
