; A copy shader reading two ring slots 256 bytes apart: the position's x and parameter 0's x.
        s_mov_b32 vcc_hi, 0x1234
        s_movk_i32 s2, 0x100
        buffer_load_dword v0, off, s[0:3], 0 offset:0 glc slc
        buffer_load_dword v1, off, s[0:3], s2 offset:0 glc slc
        s_waitcnt 0
        exp pos0 v0, off, off, off done
        exp param0 v1, off, off, off
        s_endpgm
