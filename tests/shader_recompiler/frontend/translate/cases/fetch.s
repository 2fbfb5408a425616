; Fetch shaders, placed in guest memory by the tests.

; Two attributes from the table at s[2:3] (descriptors at dword 0 and dword 4).
case_two_attributes:
    s_load_dwordx4 s[8:11], s[2:3], 0x0
    s_load_dwordx4 s[12:15], s[2:3], 0x4
    buffer_load_format_xyz v[4:6], v0, s[8:11], 0 idxen
    buffer_load_format_xy v[7:8], v0, s[12:15], 0 idxen
    s_setpc_b64 s[0:1]

; A typed load with its formats, a format load with an offset, and the base registers of an
; indirect draw added to the vertex and instance indices.
case_typed:
    s_load_dwordx4 s[8:11], s[2:3], 0x0
    s_load_dwordx4 s[12:15], s[2:3], 0x8
    v_add_i32 v0, vcc, s6, v0
    v_add_i32 v3, vcc, s7, v3
    tbuffer_load_format_xy v[4:5], v0, s[8:11], 0 format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_UINT] idxen
    buffer_load_format_xyzw v[6:9], v3, s[12:15], 0 idxen offset:20
    s_setpc_b64 s[0:1]

; No return before the end of the mapping it is placed against.
case_no_return:
    s_load_dwordx4 s[8:11], s[2:3], 0x0
    buffer_load_format_xyz v[4:6], v0, s[8:11], 0 idxen

; A load whose descriptor register no load of the fetch shader filled.
case_unloaded_resource:
    s_load_dwordx4 s[8:11], s[2:3], 0x0
    buffer_load_format_xyz v[4:6], v0, s[16:19], 0 idxen
    s_setpc_b64 s[0:1]
