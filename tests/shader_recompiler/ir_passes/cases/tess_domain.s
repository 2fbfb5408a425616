; A domain stage as the guest writes it: s[4:7] the tessellation constants' V#.
        s_mov_b32 vcc_hi, 0x1234
        s_buffer_load_dword s12, s[4:7], 0x1            ; hs_cp_stride
        s_buffer_load_dword s13, s[4:7], 0x3            ; output base
        s_buffer_load_dword s14, s[4:7], 0x5            ; patch-constant base
        s_buffer_load_dword s17, s[4:7], 0x7            ; factor threshold: stays a read
        s_waitcnt lgkmcnt(0)
        ; output control point 2, byte 20 (attribute 1, y), as two dwords
        s_mul_i32 s15, s12, 2
        s_add_u32 s15, s15, s13
        v_mov_b32 v4, s15
        ds_read_b64 v[5:6], v4 offset:20
        ; patch constant 1 (byte 4 of the patch-constant area)
        v_mov_b32 v7, s14
        ds_read_b32 v8, v7 offset:4
        s_waitcnt lgkmcnt(0)
        v_mov_b32 v9, s17
        exp param0 v5, v6, v8, v9 done
        s_endpgm
