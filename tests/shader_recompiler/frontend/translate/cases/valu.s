; Vector ALU floating point, one case each.
add_f32:        v_add_f32 v0, v1, v2
subrev_f32:     v_subrev_f32 v0, v1, v2
add_mods:       v_add_f32_e64 v0, -|v1|, v2 clamp mul:2
mul_legacy:     v_mul_legacy_f32 v0, v1, v2
min_legacy:     v_min_legacy_f32 v0, v1, v2
max_f32:        v_max_f32 v0, v1, v2
mac_f32:        v_mac_f32 v0, v1, v2
mac_self:       v_mac_f32 v0, v0, v1
madak:          v_madak_f32 v0, v1, v2, 0x40000000
madmk:          v_madmk_f32 v0, v1, 0x40000000, v2
mad_f32:        v_mad_f32 v0, v1, v2, v3
mad_legacy:     v_mad_legacy_f32 v0, v1, v2, v3
fma_f64:        v_fma_f64 v[0:1], v[2:3], v[4:5], v[6:7]
add_f64:        v_add_f64 v[0:1], v[2:3], v[4:5]
med3_f32:       v_med3_f32 v0, v1, v2, v3
exp_f32:        v_exp_f32 v0, v1
rcp_iflag:      v_rcp_iflag_f32 v0, v1
sin_f32:        v_sin_f32 v0, v1
fract_f64:      v_fract_f64 v[0:1], v[2:3]
frexp_exp_f64:  v_frexp_exp_i32_f64 v0, v[2:3]
ldexp:          v_ldexp_f32 v0, v1, v2
log_clamp:      v_log_clamp_f32 v0, v1
rsq_legacy:     v_rsq_legacy_f32 v0, v1
rcp_legacy:     v_rcp_legacy_f32 v0, v1
cubeid:         v_cubeid_f32 v0, v1, v2, v3
cubesc:         v_cubesc_f32 v0, v1, v2, v3
cubema:         v_cubema_f32 v0, v1, v2, v3
nop:            v_nop
