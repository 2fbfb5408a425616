; Whole blocks for the translator's loop.
literal_first:
    s_mov_b32 s0, 0x12345678
perf_hints:
    s_incperflevel 1
    s_decperflevel 1
    s_ttracedata
two_missing:
    s_sendmsghalt 1
    s_sleep 1
; The format table gives this instruction no category.
no_category:
    s_sethalt 1
fetch_call:
    s_swappc_b64 s[0:1], s[2:3]
