; Exports, one case each. Forms the assembler does not write are given as words.
mrt0:           exp mrt0 v0, v1, v2, v3
mrt1:           exp mrt1 v0, v1, v2, v3
mrt2:           exp mrt2 v0, v1, v2, v3
mrt0_vm:        exp mrt0 v0, v1, v2, v3 vm
mrt0_none:      exp mrt0 off, off, off, off
; exp mrt0 with compr and en 0x5: v0 unpacks into components 0 and 1, v1 into 2 and 3.
mrt0_compr:     .long 0xf8000405, 0x00000100
mrtz:           exp mrtz v0, v1, v2, v3
mrtz_vm:        exp mrtz v0, v1, v2, v3 vm
; exp mrtz with compr and en 0x5.
mrtz_compr:     .long 0xf8000485, 0x00000100
pos0:           exp pos0 v0, v1, v2, v3 done
pos1:           exp pos1 v0, v1, v2, v3
param5:         exp param5 v0, off, off, v3
null:           exp null v0, off, off, off
; exp to target 10 and to target 20, with en 0x1.
target10:       .long 0xf80000a1, 0x00000000
target20:       .long 0xf8000141, 0x00000000
; exp pos0 with compr.
pos0_compr:     .long 0xf80004c5, 0x00000100

; Interpolation: v2 holds I, v3 holds J.
p1:             v_interp_p1_f32 v4, v2, attr3.y
p2:             v_interp_p2_f32 v4, v3, attr3.y
p2_w:           v_interp_p2_f32 v4, v3, attr3.w
p2_x:           v_interp_p2_f32 v4, v3, attr3.x
p2_v20:         v_interp_p2_f32 v4, v20, attr3.x
p2_attr40:      v_interp_p2_f32 v4, v3, attr40.x
mov_p10:        v_interp_mov_f32 v4, p10, attr3.w
mov_p20:        v_interp_mov_f32 v4, p20, attr3.w
mov_p0:         v_interp_mov_f32 v4, p0, attr3.x
; v_interp_mov_f32 with selector 3.
mov_bad:        .long 0xc8120c03
