; Vector memory instructions, one case each. Forms the assembler refuses are written as words.
; Buffers: descriptor s[8:11], soffset s2 or 0.
ld_idx_off:     buffer_load_dword v4, v[0:1], s[8:11], s2 idxen offen offset:4095 glc slc
ld_off:         buffer_load_dword v4, v0, s[8:11], 0 offen
ld_none:        buffer_load_dword v4, off, s[8:11], s2
ld_idx:         buffer_load_dwordx2 v[4:5], v0, s[8:11], 0 idxen offset:8
tld_xy:         tbuffer_load_format_xy v[4:5], v0, s[8:11], 0 format:122 idxen
ld_fmt_xy:      buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen
ld_sbyte:       buffer_load_sbyte v4, v0, s[8:11], 0 offen
ld_ubyte:       buffer_load_ubyte v4, v0, s[8:11], 0 offen
ld_ushort:      buffer_load_ushort v4, v0, s[8:11], 0 offen
ld_sshort:      buffer_load_sshort v4, v0, s[8:11], 0 offen
st_fmt_x:       buffer_store_format_x v4, v0, s[8:11], 0 idxen
tst_xyz:        tbuffer_store_format_xyz v[4:6], v0, s[8:11], s2 format:122 offen offset:12
st_short:       buffer_store_short v4, v0, s[8:11], 0 offen
st_byte:        buffer_store_byte v4, v0, s[8:11], 0 offen
st_dword:       buffer_store_dword v4, v0, s[8:11], 0 offen
st_x3:          buffer_store_dwordx3 v[4:6], v0, s[8:11], 0 offen
addr64:         buffer_load_dwordx2 v[4:5], v[0:1], s[8:11], s2 addr64 offset:16
addr64_const:   buffer_load_dword v4, v[0:1], s[8:11], 0 addr64 offset:16
at_add:         buffer_atomic_add v4, v0, s[8:11], 0 idxen
at_add_glc:     buffer_atomic_add v4, v0, s[8:11], 0 idxen glc
at_cmpswap:     buffer_atomic_cmpswap v[4:5], v0, s[8:11], 0 idxen glc
at_fcmpswap:    buffer_atomic_fcmpswap v[4:5], v0, s[8:11], 0 idxen glc
at_inc:         buffer_atomic_inc v4, v0, s[8:11], 0 idxen
at_fmax:        buffer_atomic_fmax v4, v0, s[8:11], 0 idxen glc
at_smin_x2:     buffer_atomic_smin_x2 v[4:5], v0, s[8:11], 0 idxen glc
at_umax_x2:     buffer_atomic_umax_x2 v[4:5], v0, s[8:11], 0 idxen
at_sub:         buffer_atomic_sub v4, v0, s[8:11], 0 idxen
at_add_x2:      buffer_atomic_add_x2 v[4:5], v0, s[8:11], 0 idxen

; Images: resource s[8:15] (field 2), sampler s[16:19] (field 4), address v0 on.
sample:         image_sample v[4:5], v[0:3], s[8:15], s[16:19] dmask:0xa
sample_c:       image_sample_c v[4:7], v[0:3], s[8:15], s[16:19] dmask:0xf
sample_d_o:     image_sample_d_o v[4:7], v[0:15], s[8:15], s[16:19] dmask:0xf da
sample_cd:      image_sample_cd v[4:7], v[0:15], s[8:15], s[16:19] dmask:0xf
sample_c_lz_o:  image_sample_c_lz_o v4, v[0:7], s[8:15], s[16:19] dmask:0x1
sample_b:       image_sample_b v4, v[0:3], s[8:15], s[16:19] dmask:0x1
sample_r128:    image_sample v4, v[0:3], s[8:15], s[16:19] dmask:0x1 unorm r128
sample_cl:      image_sample_cl v4, v[0:3], s[8:15], s[16:19] dmask:0x1
gather:         image_gather4 v[4:7], v[0:3], s[8:15], s[16:19] dmask:0x4
gather_c_x:     image_gather4_c v[4:7], v[0:3], s[8:15], s[16:19] dmask:0x1
gather_c_y:     image_gather4_c v[4:7], v[0:3], s[8:15], s[16:19] dmask:0x2
; image_gather4 with dmask 0x3.
gather_two:     .long 0xf1000300, 0x00820400
get_lod:        image_get_lod v[4:5], v[0:3], s[8:15], s[16:19] dmask:0x3
resinfo_w:      image_get_resinfo v4, v0, s[8:15] dmask:0x8
resinfo_xyz:    image_get_resinfo v[4:6], v0, s[8:15] dmask:0x7 r128 da
load:           image_load v[4:5], v[0:3], s[8:15] dmask:0x9 da
load_mip:       image_load_mip v[4:7], v[0:3], s[8:15] dmask:0xf r128
; image_load v[4:5], v[254:257], s[8:15] dmask:0x9: the registers past v255 read as 0.
load_high:      .long 0xf0000900, 0x000204fe
store_x:        image_store v4, v[0:3], s[8:15] dmask:0x1
store_mip_yw:   image_store_mip v[4:5], v[0:3], s[8:15] dmask:0xa
at_img_add:     image_atomic_add v4, v[0:3], s[8:15] dmask:0x1
at_img_cmp:     image_atomic_cmpswap v[4:5], v[0:3], s[8:15] dmask:0x3 glc
at_img_swap:    image_atomic_swap v4, v[0:3], s[8:15] dmask:0x1 glc da
at_img_smin:    image_atomic_smin v4, v[0:3], s[8:15] dmask:0x1 glc
at_img_fmax:    image_atomic_fmax v4, v[0:3], s[8:15] dmask:0x1 glc
at_img_sub:     image_atomic_sub v4, v[0:3], s[8:15] dmask:0x1
; image_sample_c_lz_o v4, v[252:259], ...: six address registers, two past v255.
sample_high:    .long 0xf0fc0100, 0x008204fc
