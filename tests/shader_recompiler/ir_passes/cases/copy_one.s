; A copy shader reading one ring slot: its map gives no vertex count.
        s_mov_b32 vcc_hi, 0x1234
        buffer_load_dword v0, off, s[0:3], 0 offset:0 glc slc
        s_waitcnt 0
        exp pos0 v0, off, off, off done
        s_endpgm
