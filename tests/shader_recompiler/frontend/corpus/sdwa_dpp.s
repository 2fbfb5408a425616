; SDWA and DPP extra words. These are assembled for the later generation that defines them; the
; test keeps the extra word and the operand fields of the first dword and puts the opcode of the
; named instruction into it (the fields sit at the same bits in both generations).
; The comments use the notation of fields.s, plus:
;   sK.sel=S dK.sel=S dK.unused=U   SDWA selections
;   s0.dpp=Op:value s0.bc=B s0.row_mask=M s0.bank_mask=M   the DPP operation
;   error=Kind                      the word is refused

; SDWA in VOP1
v_mov_b32_sdwa v1, v2 dst_sel:BYTE_1 dst_unused:UNUSED_PRESERVE src0_sel:WORD_1 ; V_MOV_B32 enc=VOP1 len=8 ns=1 nd=1 d0=VectorGPR:1 s0=VectorGPR:2 s0.sel=Word1 s1.sel=Byte0 d0.sel=Byte1 d0.unused=Preserve
v_cvt_f32_i32_sdwa v1, sext(v2) dst_sel:DWORD dst_unused:UNUSED_PAD src0_sel:WORD_1 ; V_CVT_F32_I32 len=8 d0=VectorGPR:1:Float32 s0=VectorGPR:2:Sint32 s0.sext s0.sel=Word1 s1.sel=Byte0 d0.sel=Dword d0.unused=Pad
v_mov_b32_sdwa v1, 0.5 dst_sel:DWORD dst_unused:UNUSED_PAD src0_sel:DWORD ; V_MOV_B32 len=8 s0=ConstFloatPos_0_5:240 s0.sel=Dword s1.sel=Byte0 d0.sel=Dword d0.unused=Pad

; SDWA in VOP2
v_add_f32_sdwa v1, -v2, |v3| clamp dst_sel:WORD_0 dst_unused:UNUSED_SEXT src0_sel:BYTE_2 src1_sel:BYTE_3 ; V_ADD_F32 enc=VOP2 len=8 ns=2 nd=1 d0=VectorGPR:1 s0=VectorGPR:2:Float32 s1=VectorGPR:3:Float32 s0.neg s1.abs d0.clamp d0.sel=Word0 d0.unused=Sext s0.sel=Byte2 s1.sel=Byte3
v_add_f32_sdwa v1, s2, v3 dst_sel:DWORD dst_unused:UNUSED_PAD src0_sel:DWORD src1_sel:WORD_1 ; V_ADD_F32 s0=ScalarGPR:2 s1=VectorGPR:3 s0.sel=Dword s1.sel=Word1 d0.sel=Dword d0.unused=Pad
v_add_f32_sdwa v1, v2, s3 dst_sel:DWORD dst_unused:UNUSED_PAD src0_sel:DWORD src1_sel:DWORD ; V_ADD_F32 s0=VectorGPR:2 s1=ScalarGPR:3 s0.sel=Dword s1.sel=Dword d0.sel=Dword d0.unused=Pad
v_add_f32_sdwa v1, v2, v3 mul:2 dst_sel:DWORD dst_unused:UNUSED_PAD src0_sel:DWORD src1_sel:DWORD ; V_ADD_F32 d0.mul=2 s0.sel=Dword s1.sel=Dword d0.sel=Dword d0.unused=Pad
v_add_f32_sdwa v1, v2, v3 clamp mul:4 dst_sel:DWORD dst_unused:UNUSED_PAD src0_sel:DWORD src1_sel:DWORD ; V_ADD_F32 d0.clamp d0.mul=4 s0.sel=Dword s1.sel=Dword d0.sel=Dword d0.unused=Pad
v_add_f32_sdwa v1, v2, v3 div:2 dst_sel:DWORD dst_unused:UNUSED_PAD src0_sel:DWORD src1_sel:DWORD ; V_ADD_F32 d0.mul=0.5 s0.sel=Dword s1.sel=Dword d0.sel=Dword d0.unused=Pad

; SDWA in VOPC: the mask goes to VCC or to a named pair
v_cmp_eq_f32_sdwa vcc, v1, v2 src0_sel:WORD_1 src1_sel:BYTE_0 ; V_CMP_EQ_F32 enc=VOPC len=8 nd=0 d1=VccLo:106:Uint64 s0=VectorGPR:1 s1=VectorGPR:2 s0.sel=Word1 s1.sel=Byte0
v_cmp_eq_f32_sdwa s[6:7], v1, v2 src0_sel:WORD_1 src1_sel:BYTE_0 ; V_CMP_EQ_F32 len=8 d1=ScalarGPR:6:Uint64 s0.sel=Word1 s1.sel=Byte0
v_cmp_eq_i32_sdwa vcc, v1, sext(v2) src0_sel:WORD_1 src1_sel:BYTE_0 ; V_CMP_EQ_I32 d1=VccLo:106 s1.sext s0.sel=Word1 s1.sel=Byte0

; DPP
v_mov_b32_dpp v1, v2 quad_perm:[1,0,3,2] row_mask:0xa bank_mask:0x5 bound_ctrl:0 ; V_MOV_B32 enc=VOP1 len=8 d0=VectorGPR:1 s0=VectorGPR:2 s0.dpp=DppQuadPerm:0xb1 s0.bc=1 s0.row_mask=0xa s0.bank_mask=0x5
v_add_f32_dpp v1, -v2, |v3| row_shr:4 row_mask:0xf bank_mask:0xf ; V_ADD_F32 enc=VOP2 len=8 s0=VectorGPR:2 s1=VectorGPR:3 s0.neg s1.abs s0.dpp=DppRowShr:4 s0.bc=0 s0.row_mask=0xf s0.bank_mask=0xf
v_add_f32_dpp v1, |v2|, -v3 row_ror:15 row_mask:0x3 bank_mask:0xc ; V_ADD_F32 s0.abs s1.neg s0.dpp=DppRowRor:15 s0.row_mask=0x3 s0.bank_mask=0xc
v_mov_b32_dpp v1, v2 row_shl:1 row_mask:0xf bank_mask:0xf ; V_MOV_B32 s0.dpp=DppRowShl:1 s0.row_mask=0xf s0.bank_mask=0xf
v_mov_b32_dpp v1, v2 row_mirror row_mask:0xf bank_mask:0xf ; V_MOV_B32 s0.dpp=DppRowMirror:0 s0.row_mask=0xf s0.bank_mask=0xf
v_mov_b32_dpp v1, v2 row_half_mirror row_mask:0xf bank_mask:0xf ; V_MOV_B32 s0.dpp=DppRowHalfMirror:0 s0.row_mask=0xf s0.bank_mask=0xf
v_mov_b32_dpp v1, v2 wave_shl:1 row_mask:0xf bank_mask:0xf ; V_MOV_B32 error=MalformedDpp
v_mov_b32_dpp v1, v2 row_bcast:15 row_mask:0xf bank_mask:0xf ; V_MOV_B32 error=MalformedDpp
