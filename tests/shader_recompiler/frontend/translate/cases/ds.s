; Data-share instructions, one case each.
write2:         ds_write2_b32 v0, v1, v2 offset0:1 offset1:3
write2st64:     ds_write2st64_b32 v0, v1, v2 offset0:1 offset1:3
read2_b64:      ds_read2_b64 v[4:7], v0 offset0:1 offset1:2
read_b32:       ds_read_b32 v4, v0 offset:260
read_u16:       ds_read_u16 v4, v0
write_b64:      ds_write_b64 v0, v[2:3] offset:8
write_b16:      ds_write_b16 v0, v1
write_gds:      ds_write_b32 v0, v1 gds
add_rtn:        ds_add_rtn_u32 v4, v0, v1 offset:16
min_i32:        ds_min_i32 v0, v1
min_rtn_i32:    ds_min_rtn_i32 v4, v0, v1
inc_u32:        ds_inc_u32 v0, v1
add_u64:        ds_add_u64 v0, v[2:3]
cmpst_rtn:      ds_cmpst_rtn_b32 v4, v0, v1, v2
frag_write:     ds_write_b32 v0, v1 offset:512
frag_read:      ds_read_b32 v4, v0 offset:512
frag_unaligned: ds_write_b32 v0, v1 offset:4
swizzle_bcast:  ds_swizzle_b32 v4, v0 offset:0x80AA
swizzle_quad:   ds_swizzle_b32 v4, v0 offset:0x801B
swizzle_swap:   ds_swizzle_b32 v4, v0 offset:0x041F
swizzle_self:   ds_swizzle_b32 v4, v0 offset:0x001F
swizzle_mask:   ds_swizzle_b32 v4, v0 offset:0x0C3E
append:         ds_append v4 offset:8
readfirstlane:  v_readfirstlane_b32 s0, v1
readlane:       v_readlane_b32 s0, v1, s2
writelane:      v_writelane_b32 v0, s1, 5
