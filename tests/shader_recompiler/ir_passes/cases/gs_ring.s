; A geometry stage writing one value to the geometry-to-vertex ring (glc slc mark ring accesses).
        s_mov_b32 vcc_hi, 0x1234
        v_mov_b32 v1, 1.0
        buffer_store_dword v1, off, s[0:3], 0 offset:0 glc slc
        s_endpgm
