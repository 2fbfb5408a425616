; A hull stage as the guest writes it. User data: s[0:3] the tessellation-factor buffer's V#,
; s[4:7] the tessellation constants' V#; s8 holds the factor buffer's base (set by the hardware).
; v1 is the packed invocation word: bits 8 to 12 the output control point.
        s_mov_b32 vcc_hi, 0x1234
        s_buffer_load_dwordx4 s[12:15], s[4:7], 0x0     ; ls_stride, hs_cp_stride, patches, output base
        s_buffer_load_dword s16, s[4:7], 0x5            ; patch-constant base
        v_bfe_u32 v2, v1, 8, 5                          ; output control point
        s_waitcnt lgkmcnt(0)
        ; input control point v2, byte 16 (attribute 1, x)
        v_mul_u32_u24 v4, s12, v2
        v_add_i32 v4, vcc, 16, v4
        ds_read_b32 v5, v4
        s_waitcnt lgkmcnt(0)
        ; output control point v2 at the output base, byte 4 (attribute 0, y)
        v_mul_u32_u24 v6, s13, v2
        v_add_i32 v6, vcc, s15, v6
        ds_write_b32 v6, v5 offset:4
        ; patch constant at byte 8 of the patch-constant area
        v_mov_b32 v7, s16
        ds_write_b32 v7, v2 offset:8
        ; factors 1 (one dword at byte 4) and 2, 3 (two dwords at byte 8)
        v_mov_b32 v8, 1.0
        v_mov_b32 v9, 2.0
        buffer_store_dword v8, off, s[0:3], s8 offset:4
        buffer_store_dwordx2 v[8:9], off, s[0:3], s8 offset:8
        s_endpgm
