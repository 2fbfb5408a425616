; The append idiom: a per-lane slot from the counter plus the count of active lanes below.
        s_mov_b32 m0, 0x80000
        v_mbcnt_hi_u32_b32_e64 v1, exec_hi, 0
        v_mbcnt_lo_u32_b32_e64 v1, exec_lo, v1
        ds_append v0 gds
        s_waitcnt 0
        v_add_i32 v2, vcc, v0, v1
