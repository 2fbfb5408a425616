; Geometry copy shaders: ring loads at offsets built in s2, s3, exported to positions and parameters.
example:
        s_mov_b32 vcc_hi, 0x1234
        s_movk_i32 s2, 0x100
        buffer_load_dword v0, off, s[0:3], 0 offset:0 glc slc
        buffer_load_dword v1, off, s[0:3], 0 offset:4 glc slc
        buffer_load_dword v2, off, s[0:3], 0 offset:8 glc slc
        buffer_load_dword v3, off, s[0:3], 0 offset:12 glc slc
        buffer_load_dword v4, off, s[0:3], s2 offset:0 glc slc
        buffer_load_dword v5, off, s[0:3], s2 offset:4 glc slc
        buffer_load_dword v6, off, s[0:3], s2 offset:8 glc slc
        buffer_load_dword v7, off, s[0:3], s2 offset:12 glc slc
        s_waitcnt 0
        exp pos0 v0, v1, v2, v3 done
        exp param0 v4, v5, v6, v7
        s_endpgm
; Offsets from a shift, a mask and addk; v9 is exported but never loaded.
positions:
        s_mov_b32 vcc_hi, 0x1234
        s_lshl_b32 s3, 4, 6
        s_addk_i32 s3, 0x10
        s_bfm_b32 s4, 3, 2
        buffer_load_dword v0, off, s[0:3], s3 offset:0 glc slc
        buffer_load_dword v1, off, s[0:3], s4 offset:0 glc slc
        exp pos0 v0, v1, v9, off done
        s_endpgm
; An export from v70: no ring load can have written it.
inline_moves:
        s_mov_b32 vcc_hi, 0x1234
        s_mov_b32 s8, 16
        s_mov_b32 s9, 0
        buffer_load_dword v0, off, s[0:3], s8 offset:4 glc slc
        buffer_load_dword v1, off, s[0:3], s9 offset:8 glc slc
        exp param0 v0, v1, off, off
        s_endpgm
high_reg:
        s_mov_b32 vcc_hi, 0x1234
        buffer_load_dword v0, off, s[0:3], 0 offset:0 glc slc
        exp pos0 v0, v70, off, off done
        s_endpgm
; A ring load into v64.
load_v64:
        s_mov_b32 vcc_hi, 0x1234
        buffer_load_dword v64, off, s[0:3], 0 offset:0 glc slc
        s_endpgm
; The first instruction is something else.
bad_start:
        s_mov_b32 vcc_lo, 0x1234
        s_endpgm
; A ring load whose offset register was never set.
unset_offset:
        s_mov_b32 vcc_hi, 0x1234
        buffer_load_dword v0, off, s[0:3], s7 offset:0 glc slc
        s_endpgm
