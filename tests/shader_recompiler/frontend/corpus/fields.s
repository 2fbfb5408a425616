; Operands, modifiers, extra words and control fields of every encoding.
; After each instruction, the comment gives what it must decode to, read off the instruction itself:
;   NAME               the instruction (its first name, or a second one)
;   enc=E len=N        encoding and length in bytes, extra words included
;   ns=N nd=N          source and destination counts
;   sK=Field:code:Type source K (type optional); dK=... destination K
;   sK.neg sK.abs sK.sext dK.clamp dK.mul=M   modifiers (every modifier not named must be clear)
;   fmt.field=V        a field of the control word
; The long forms numbered from V_ADD_I32 to V_DIV_SCALE_F64 (ten-bit opcodes 293 to 366) count two
; destinations, the second one unused unless the form names a scalar pair.
; Register pairs and quads in base fields are counted in their own units: s[2:3] is pair 1,
; s[4:7] and s[12:15] are quads 1 and 3.

; Scalar moves: registers, special registers, inline constants and literals
s_mov_b32 vcc_hi, 0x12345678   ; S_MOV_B32 enc=SOP1 len=8 ns=1 nd=1 d0=VccHi:107:Uint32 s0=LiteralConst:0x12345678:Uint32
s_mov_b32 s5, 0                ; S_MOV_B32 len=4 d0=ScalarGPR:5 s0=ConstZero:128
s_mov_b32 s5, 1                ; S_MOV_B32 len=4 s0=SignedConstIntPos:129
s_mov_b32 s5, 64               ; S_MOV_B32 len=4 s0=SignedConstIntPos:192
s_mov_b32 s5, 65               ; S_MOV_B32 len=8 s0=LiteralConst:65
s_mov_b32 s5, -1               ; S_MOV_B32 len=4 s0=SignedConstIntNeg:193
s_mov_b32 s5, -16              ; S_MOV_B32 len=4 s0=SignedConstIntNeg:208
s_mov_b32 s5, -17              ; S_MOV_B32 len=8 s0=LiteralConst:0xffffffef
s_mov_b32 s5, 0.5              ; S_MOV_B32 len=4 s0=ConstFloatPos_0_5:240
s_mov_b32 s5, -0.5             ; S_MOV_B32 len=4 s0=ConstFloatNeg_0_5:241
s_mov_b32 s5, 1.0              ; S_MOV_B32 len=4 s0=ConstFloatPos_1_0:242
s_mov_b32 s5, -1.0             ; S_MOV_B32 len=4 s0=ConstFloatNeg_1_0:243
s_mov_b32 s5, 2.0              ; S_MOV_B32 len=4 s0=ConstFloatPos_2_0:244
s_mov_b32 s5, -2.0             ; S_MOV_B32 len=4 s0=ConstFloatNeg_2_0:245
s_mov_b32 s5, 4.0              ; S_MOV_B32 len=4 s0=ConstFloatPos_4_0:246
s_mov_b32 s5, -4.0             ; S_MOV_B32 len=4 s0=ConstFloatNeg_4_0:247
s_mov_b32 s5, 1.5              ; S_MOV_B32 len=8 s0=LiteralConst:0x3fc00000
s_mov_b32 m0, exec_lo          ; S_MOV_B32 d0=M0:124 s0=ExecLo:126
s_mov_b32 s1, exec_hi          ; S_MOV_B32 s0=ExecHi:127
s_mov_b32 s1, vcc_lo           ; S_MOV_B32 s0=VccLo:106
s_mov_b32 s1, flat_scratch_lo  ; S_MOV_B32 s0=104:104
s_mov_b32 s1, src_scc          ; S_MOV_B32 s0=Scc:253
s_mov_b32 s1, src_vccz         ; S_MOV_B32 s0=VccZ:251
s_mov_b32 s1, src_execz        ; S_MOV_B32 s0=ExecZ:252
s_mov_b32 s103, s0             ; S_MOV_B32 d0=ScalarGPR:103 s0=ScalarGPR:0
s_mov_b64 exec, vcc            ; S_MOV_B64 d0=ExecLo:126:Uint64 s0=VccLo:106:Uint64
s_getpc_b64 s[4:5]             ; S_GETPC_B64 ns=0 nd=1 d0=ScalarGPR:4:Uint64
s_bcnt1_i32_b64 s1, s[2:3]     ; S_BCNT1_I32_B64 d0=ScalarGPR:1:Sint32 s0=ScalarGPR:2:Uint64

; SOP2 and SOPC: a literal in either source, float constants for integer operands
s_add_u32 s1, s2, 0x12345678   ; S_ADD_U32 enc=SOP2 len=8 ns=2 nd=1 d0=ScalarGPR:1:Uint32 s0=ScalarGPR:2:Uint32 s1=LiteralConst:0x12345678:Uint32
s_add_u32 s1, 0xabcdef, s2     ; S_ADD_U32 len=8 s0=LiteralConst:0xabcdef s1=ScalarGPR:2
s_cselect_b64 s[2:3], -1, 0    ; S_CSELECT_B64 len=4 d0=ScalarGPR:2:Uint64 s0=SignedConstIntNeg:193:Uint64 s1=ConstZero:128:Uint64
s_ashr_i32 s0, s1, 31          ; S_ASHR_I32 s0=ScalarGPR:1:Sint32 s1=SignedConstIntPos:159:Sint32
s_cmp_eq_u32 s1, 0x12345       ; S_CMP_EQ_U32 enc=SOPC len=8 ns=2 nd=0 s0=ScalarGPR:1:Uint32 s1=LiteralConst:0x12345:Uint32
s_cmp_eq_u32 s1, 0x3f800000    ; S_CMP_EQ_U32 len=4 s1=ConstFloatPos_1_0:242
s_cmp_lt_i32 s1, m0            ; S_CMP_LT_I32 s0=ScalarGPR:1:Sint32 s1=M0:124:Sint32

; SOPK: the signed immediate, and the one instruction with an extra literal
s_movk_i32 s1, 0x8000          ; S_MOVK_I32 enc=SOPK len=4 ns=0 nd=1 d0=ScalarGPR:1:Sint32 sopk.simm=-32768
s_movk_i32 s2, 0x7fff          ; S_MOVK_I32 d0=ScalarGPR:2 sopk.simm=32767
s_cmpk_eq_u32 s1, 0xffff       ; S_CMPK_EQ_U32 d0=ScalarGPR:1 sopk.simm=-1
s_setreg_imm32_b32 hwreg(HW_REG_MODE, 0, 32), 0xabcd1234 ; S_SETREG_IMM32_B32 enc=SOPK len=8 ns=1 s0=LiteralConst:0xabcd1234:Uint32 sopk.simm=-2047

; SOPP: branch offsets and immediates
s_branch -3                    ; S_BRANCH enc=SOPP len=4 ns=0 nd=0 sopp.simm=-3
s_cbranch_scc0 65533           ; S_CBRANCH_SCC0 sopp.simm=-3
s_cbranch_execz 5              ; S_CBRANCH_EXECZ sopp.simm=5
s_waitcnt vmcnt(0) lgkmcnt(0)  ; S_WAITCNT sopp.simm=0x70
s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP) ; S_SENDMSG sopp.simm=3
s_endpgm                       ; S_ENDPGM len=4 ns=0 nd=0 sopp.simm=0

; SMRD: immediate, register and literal offsets; the dword count
s_load_dwordx4 s[4:7], s[2:3], 0x10   ; S_LOAD_DWORDX4 enc=SMRD len=4 ns=1 nd=1 s0=ScalarGPR:1:Uint32 d0=ScalarGPR:4:Uint32 s1=Undefined smrd.imm=1 smrd.offset=16 smrd.count=4
s_load_dword s4, s[2:3], 0x12345      ; S_LOAD_DWORD len=8 s1=LiteralConst:0x12345:Uint32 smrd.imm=0 smrd.count=1
s_load_dwordx8 s[8:15], s[2:3], m0    ; S_LOAD_DWORDX8 len=4 d0=ScalarGPR:8 s1=M0:124:Uint32 smrd.imm=0 smrd.count=8
s_load_dwordx16 s[16:31], s[6:7], 0xff ; S_LOAD_DWORDX16 s0=ScalarGPR:3 d0=ScalarGPR:16 smrd.imm=1 smrd.offset=255 smrd.count=16
s_buffer_load_dwordx2 s[4:5], s[8:11], s1 ; S_BUFFER_LOAD_DWORDX2 len=4 ns=1 nd=1 s0=ScalarGPR:4:Float32 d0=ScalarGPR:4:Float32 s1=ScalarGPR:1:Uint32 smrd.imm=0 smrd.count=2
s_buffer_load_dword s4, s[8:11], 0x4  ; S_BUFFER_LOAD_DWORD smrd.imm=1 smrd.offset=4 smrd.count=1
s_memtime s[2:3]                      ; S_MEMTIME enc=SMRD ns=0 nd=1 d0=ScalarGPR:2:Uint64

; VOP1
v_mov_b32 v1, v2               ; V_MOV_B32 enc=VOP1 len=4 ns=1 nd=1 d0=VectorGPR:1:Uint32 s0=VectorGPR:2:Uint32
v_mov_b32 v255, s103           ; V_MOV_B32 d0=VectorGPR:255 s0=ScalarGPR:103
v_mov_b32 v1, -1.5             ; V_MOV_B32 len=8 s0=LiteralConst:0xbfc00000
v_mov_b32 v1, src_lds_direct   ; V_MOV_B32 len=4 s0=LdsDirect:254
v_cvt_f32_i32 v1, -1           ; V_CVT_F32_I32 d0=VectorGPR:1:Float32 s0=SignedConstIntNeg:193:Sint32
v_cvt_f32_ubyte2 v1, v2        ; V_CVT_F32_UBYTE2 d0=VectorGPR:1:Float32 s0=VectorGPR:2:Uint32
v_readfirstlane_b32 s5, v2     ; V_READFIRSTLANE_B32 nd=1 d0=ScalarGPR:5:Uint32 s0=VectorGPR:2
v_readfirstlane_b32 m0, v2     ; V_READFIRSTLANE_B32 d0=M0:124:Uint32

; VOP2: literals, lane access, carries
v_add_f32 v1, v2, v3           ; V_ADD_F32 enc=VOP2 len=4 ns=2 nd=1 d0=VectorGPR:1:Float32 s0=VectorGPR:2:Float32 s1=VectorGPR:3:Float32
v_add_f32 v1, 0.5, v3          ; V_ADD_F32 s0=ConstFloatPos_0_5:240 s1=VectorGPR:3
v_add_f32 v1, 0x40490fdb, v3   ; V_ADD_F32 len=8 s0=LiteralConst:0x40490fdb:Float32 s1=VectorGPR:3
v_madmk_f32 v1, v2, 0x40000000, v3 ; V_MADMK_F32 len=8 ns=3 d0=VectorGPR:1 s0=VectorGPR:2 s1=VectorGPR:3 s2=LiteralConst:0x40000000:Float32
v_madak_f32 v1, v7, v3, 0x3f000000 ; V_MADAK_F32 len=8 ns=3 s0=VectorGPR:7 s1=VectorGPR:3 s2=LiteralConst:0x3f000000:Float32
v_madmk_f32 v1, 0x40400000, 0x40400000, v3 ; V_MADMK_F32 len=8 ns=3 s0=LiteralConst:0x40400000 s1=VectorGPR:3 s2=LiteralConst:0x40400000
v_madak_f32 v1, 0x40400000, v3, 0x40400000 ; V_MADAK_F32 len=8 ns=3 s0=LiteralConst:0x40400000 s1=VectorGPR:3 s2=LiteralConst:0x40400000
v_readlane_b32 s5, v2, s6      ; V_READLANE_B32 d0=ScalarGPR:5:Uint32 s0=VectorGPR:2 s1=ScalarGPR:6
v_readlane_b32 s5, v2, 7       ; V_READLANE_B32 d0=ScalarGPR:5:Uint32 s1=SignedConstIntPos:135
v_add_i32 v1, vcc, v2, v3      ; V_ADD_I32 nd=1 ns=2 d0=VectorGPR:1:Sint32 d1=VccLo:106:Uint64
v_addc_u32 v1, vcc, v2, v3, vcc ; V_ADDC_U32 nd=1 d1=VccLo:106:Uint64 s2=Undefined:0xffffffff:Uint64
v_cndmask_b32 v1, v2, v3, vcc  ; V_CNDMASK_B32 ns=2 nd=1 s0=VectorGPR:2 s1=VectorGPR:3
v_cvt_pkrtz_f16_f32 v1, v2, v3 ; V_CVT_PKRTZ_F16_F32 d0=VectorGPR:1:Uint32 s0=VectorGPR:2:Float32
v_cvt_pk_i16_i32 v1, v2, v3    ; V_CVT_PK_I16_I32 d0=VectorGPR:1:Sint32 s0=VectorGPR:2:Sint32

; VOPC: the mask goes to VCC
v_cmp_lt_f32 vcc, v1, v2       ; V_CMP_LT_F32 enc=VOPC len=4 ns=2 nd=0 s0=VectorGPR:1:Float32 s1=VectorGPR:2:Float32 d1=VccLo:106:Uint64
v_cmp_eq_u32 vcc, 5, v2        ; V_CMP_EQ_U32 s0=SignedConstIntPos:133:Uint32 s1=VectorGPR:2
v_cmpx_gt_i32 vcc, s1, v2      ; V_CMPX_GT_I32 s0=ScalarGPR:1:Sint32 d1=VccLo:106
v_cmp_class_f32 vcc, v1, v2    ; V_CMP_CLASS_F32 s0=VectorGPR:1:Float32
v_cmp_ne_u64 vcc, v[2:3], v[4:5] ; V_CMP_NE_U64 s0=VectorGPR:2:Uint64 s1=VectorGPR:4:Uint64

; VOP3a: long forms with modifiers
v_cmp_lt_f32_e64 s[4:5], v1, v2 ; V_CMP_LT_F32 enc=VOP3 len=8 ns=2 nd=1 d1=ScalarGPR:4:Uint64 s0=VectorGPR:1:Float32 s1=VectorGPR:2
v_cmp_lt_f32_e64 vcc, -v1, |v2| ; V_CMP_LT_F32 enc=VOP3 d1=VccLo:106:Uint64 s0.neg s1.abs
v_cmpx_eq_u32_e64 exec, 0, v2   ; V_CMPX_EQ_U32 enc=VOP3 d1=ExecLo:126 s0=ConstZero:128
v_mad_f32 v1, -v2, |v3|, v4 clamp mul:2 ; V_MAD_F32 enc=VOP3 len=8 ns=3 nd=2 d0=VectorGPR:1:Float32 d1=Undefined:0xffffffff:Uint64 s0=VectorGPR:2 s1=VectorGPR:3 s2=VectorGPR:4:Float32 s0.neg s1.abs d0.clamp d0.mul=2
v_mad_f32 v1, v2, v3, -|v4| mul:4 ; V_MAD_F32 s2.neg s2.abs d0.mul=4
v_mad_f32 v1, v2, v3, v4 div:2  ; V_MAD_F32 d0.mul=0.5
v_mad_legacy_f32 v1, v2, v3, v4 ; V_MAD_LEGACY_F32 enc=VOP3 ns=3 nd=2 d1=Undefined:0xffffffff:Uint64
v_add_f32_e64 v1, v2, v3        ; V_ADD_F32 enc=VOP3 len=8 ns=2 nd=1 d0=VectorGPR:1:Float32
v_add_f32_e64 v1, s2, 1.0       ; V_ADD_F32 enc=VOP3 s0=ScalarGPR:2 s1=ConstFloatPos_1_0:242
v_mov_b32_e64 v1, v255          ; V_MOV_B32 enc=VOP3 ns=1 nd=1 s0=VectorGPR:255
v_cndmask_b32_e64 v1, v2, v3, s[6:7] ; V_CNDMASK_B32 enc=VOP3 ns=3 s2=ScalarGPR:6
v_bfe_u32 v1, v2, 8, 4          ; V_BFE_U32 ns=3 s1=SignedConstIntPos:136:Uint32 s2=SignedConstIntPos:132:Uint32
v_mul_lo_u32 v1, v2, v3         ; V_MUL_LO_U32 ns=2 nd=2
v_max3_u32 v1, v2, v3, v4       ; V_MAX3_U32 ns=3 nd=2
v_div_fmas_f32 v1, v2, v3, v4   ; V_DIV_FMAS_F32 ns=3 nd=1
v_mad_u32_u24 v1, v2, v3, v4    ; V_MAD_U32_U24 nd=2 s0=VectorGPR:2:Uint32
v_fma_f64 v[2:3], v[4:5], -v[6:7], v[8:9] ; V_FMA_F64 d0=VectorGPR:2:Float64 s0=VectorGPR:4:Float64 s1=VectorGPR:6 s2=VectorGPR:8 s1.neg

; VOP3b: a scalar destination pair in place of abs and clamp
v_add_i32_e64 v1, s[4:5], v2, v3 ; V_ADD_I32 enc=VOP3 len=8 ns=3 nd=2 d0=VectorGPR:1:Sint32 d1=ScalarGPR:4:Uint64
v_addc_u32_e64 v1, s[4:5], v2, v3, s[6:7] ; V_ADDC_U32 enc=VOP3 nd=2 d1=ScalarGPR:4:Uint64 s2=ScalarGPR:6:Uint64
v_sub_i32_e64 v1, vcc, v2, v3   ; V_SUB_I32 nd=2 d1=VccLo:106:Uint64
v_div_scale_f32 v1, vcc, v2, v3, v4 ; V_DIV_SCALE_F32 nd=2 d0=VectorGPR:1:Float32 d1=VccLo:106:Uint64
v_div_scale_f64 v[2:3], s[8:9], v[4:5], v[4:5], v[6:7] ; V_DIV_SCALE_F64 nd=2 d1=ScalarGPR:8:Uint64 s0=VectorGPR:4:Float64
v_mad_u64_u32 v[1:2], s[4:5], v2, v3, v[4:5] ; V_MAD_U64_U32 enc=VOP3 ns=3 nd=2 d0=VectorGPR:1:Uint64 d1=ScalarGPR:4:Uint64 s0=VectorGPR:2:Uint32 s1=VectorGPR:3:Uint32 s2=VectorGPR:4:Uint64
v_mad_i64_i32 v[1:2], vcc, v2, v3, v[4:5] ; V_MAD_I64_I32 nd=2 d0=VectorGPR:1:Sint64 d1=VccLo:106:Uint64 s0=VectorGPR:2:Sint32 s2=VectorGPR:4:Sint64

; VINTRP
v_interp_p1_f32 v1, v2, attr3.y ; V_INTERP_P1_F32 enc=VINTRP len=4 ns=1 nd=1 d0=VectorGPR:1:Float32 s0=VectorGPR:2:Float32 vintrp.attr=3 vintrp.chan=1
v_interp_p2_f32 v5, v6, attr31.w ; V_INTERP_P2_F32 d0=VectorGPR:5 s0=VectorGPR:6 vintrp.attr=31 vintrp.chan=3
v_interp_mov_f32 v1, p0, attr2.z ; V_INTERP_MOV_F32 d0=VectorGPR:1 s0=VectorGPR:2 vintrp.attr=2 vintrp.chan=2

; DS
ds_read2_b32 v[1:2], v3 offset0:4 offset1:8 ; DS_READ2_B32 enc=DS len=8 ns=3 nd=1 d0=VectorGPR:1:Uint32 s0=VectorGPR:3:Uint32 ds.offset0=4 ds.offset1=8 ds.dual=1 ds.stride=0 ds.sign=0 ds.relative=0 ds.gds=0 ds.size=4
ds_read2st64_b32 v[1:2], v3 offset0:1 offset1:2 ; DS_READ2ST64_B32 ds.offset0=1 ds.offset1=2 ds.dual=0 ds.stride=1 ds.size=4
ds_write_b32 v1, v2 offset:16   ; DS_WRITE_B32 s0=VectorGPR:1 s1=VectorGPR:2 ds.offset0=16 ds.offset1=0 ds.dual=0 ds.size=4
ds_write_b32 v1, v2 offset:65535 ; DS_WRITE_B32 ds.offset0=255 ds.offset1=255
ds_write2_b64 v1, v[2:3], v[4:5] offset0:1 offset1:2 ; DS_WRITE2_B64 s0=VectorGPR:1 s1=VectorGPR:2:Uint64 s2=VectorGPR:4:Uint64 ds.dual=1 ds.size=8
ds_write_b8 v1, v2              ; DS_WRITE_B8 ds.size=1 ds.sign=0
ds_write_b16 v1, v2             ; DS_WRITE_B16 s1=VectorGPR:2:Uint32 ds.size=2
ds_read_u8 v1, v2               ; DS_READ_U8 ds.size=1 ds.sign=0
ds_read_i8 v1, v2               ; DS_READ_I8 ds.size=1 ds.sign=1
ds_read_u16 v1, v2              ; DS_READ_U16 d0=VectorGPR:1:Uint32 ds.size=2 ds.sign=0
ds_read_i16 v1, v2              ; DS_READ_I16 d0=VectorGPR:1:Sint32 ds.size=2 ds.sign=1
ds_read_b64 v[1:2], v3          ; DS_READ_B64 d0=VectorGPR:1:Uint64 ds.size=8
ds_min_i32 v1, v2               ; DS_MIN_I32 ds.sign=1 ds.size=4
ds_max_rtn_i64 v[1:2], v3, v[4:5] ; DS_MAX_RTN_I64 d0=VectorGPR:1 s0=VectorGPR:3 s1=VectorGPR:4:Sint64 ds.size=8 ds.sign=0
ds_cmpst_f32 v1, v2, v3         ; DS_CMPST_F32 ds.size=0
ds_add_src2_u32 v1              ; DS_ADD_SRC2_U32 s0=VectorGPR:1 ds.relative=1 ds.size=4
ds_max_src2_f64 v1              ; DS_MAX_SRC2_F64 ds.relative=1
ds_append v1 gds                ; DS_APPEND d0=VectorGPR:1:Uint32 ds.gds=1
ds_swizzle_b32 v1, v2 offset:0x801f ; DS_SWIZZLE_B32 ds.offset0=0x1f ds.offset1=0x80

; MUBUF: addressing bits, the resource and offset registers, dwords and bytes per lane
buffer_load_dword v1, v2, s[4:7], s1 offen offset:16 ; BUFFER_LOAD_DWORD enc=MUBUF len=8 ns=4 nd=0 s0=VectorGPR:2:Uint32 s1=VectorGPR:1:Uint32 s2=ScalarGPR:1 s3=ScalarGPR:1 mubuf.offset=16 mubuf.offen=1 mubuf.idxen=0 mubuf.glc=0 mubuf.addr64=0 mubuf.lds=0 mubuf.slc=0 mubuf.tfe=0 mubuf.count=1 mubuf.size=4
buffer_store_dwordx3 v[1:3], v4, s[8:11], 0 idxen glc slc ; BUFFER_STORE_DWORDX3 s0=VectorGPR:4 s1=VectorGPR:1 s2=ScalarGPR:2 s3=ConstZero:128 mubuf.idxen=1 mubuf.offen=0 mubuf.glc=1 mubuf.slc=1 mubuf.count=3 mubuf.size=12
buffer_load_format_xyzw v[1:4], v5, s[4:7], s2 idxen offset:4095 ; BUFFER_LOAD_FORMAT_XYZW mubuf.offset=4095 mubuf.count=4 mubuf.size=16
buffer_store_format_xy v[1:2], v5, s[4:7], s2 idxen ; BUFFER_STORE_FORMAT_XY mubuf.count=2 mubuf.size=8
buffer_load_dwordx4 v[1:4], v5, s[4:7], 64 offen ; BUFFER_LOAD_DWORDX4 s3=SignedConstIntPos:192 mubuf.count=4 mubuf.size=16
buffer_load_ubyte v1, v2, s[4:7], s1 offen ; BUFFER_LOAD_UBYTE mubuf.count=1 mubuf.size=1
buffer_load_sshort v1, v2, s[4:7], s1 offen ; BUFFER_LOAD_SSHORT mubuf.count=1 mubuf.size=2
buffer_store_byte v1, v2, s[4:7], s1 offen ; BUFFER_STORE_BYTE mubuf.count=1 mubuf.size=1
buffer_load_dword v1, v[2:3], s[4:7], 0 addr64 ; BUFFER_LOAD_DWORD mubuf.addr64=1 mubuf.offen=0
buffer_load_dword v1, off, s[4:7], s1 offset:8 lds ; BUFFER_LOAD_DWORD mubuf.lds=1 mubuf.offset=8
buffer_atomic_add v1, v2, s[4:7], s1 offen glc ; BUFFER_ATOMIC_ADD s0=VectorGPR:2:Uint32 mubuf.glc=1 mubuf.count=1 mubuf.size=4
buffer_atomic_add_x2 v[1:2], v3, s[4:7], s1 offen glc ; BUFFER_ATOMIC_ADD_X2 s0=VectorGPR:3:Uint64 mubuf.count=2 mubuf.size=8
buffer_atomic_fmax v1, v2, s[4:7], s1 offen ; BUFFER_ATOMIC_FMAX s0=VectorGPR:2:Float32 mubuf.count=1 mubuf.size=4

; MTBUF: data and number formats, dwords per lane
tbuffer_load_format_xyz v[1:3], v4, s[4:7], s1 format:[BUF_DATA_FORMAT_32_32_32,BUF_NUM_FORMAT_FLOAT] idxen offset:12 ; TBUFFER_LOAD_FORMAT_XYZ enc=MTBUF len=8 ns=4 nd=0 s0=VectorGPR:4:Uint32 s1=VectorGPR:1 s2=ScalarGPR:1 s3=ScalarGPR:1 mtbuf.dfmt=13 mtbuf.nfmt=7 mtbuf.idxen=1 mtbuf.offen=0 mtbuf.offset=12 mtbuf.count=3
tbuffer_store_format_xy v[1:2], v3, s[8:11], s1 format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_UINT] offen glc ; TBUFFER_STORE_FORMAT_XY s2=ScalarGPR:2 mtbuf.dfmt=5 mtbuf.nfmt=4 mtbuf.offen=1 mtbuf.glc=1 mtbuf.count=2
tbuffer_load_format_x v1, v4, s[4:7], s1 format:[BUF_DATA_FORMAT_8,BUF_NUM_FORMAT_UNORM] offen ; TBUFFER_LOAD_FORMAT_X mtbuf.dfmt=1 mtbuf.nfmt=0 mtbuf.count=1

; MIMG: address, data, resource and sampler registers; the modifiers carried by the name
image_sample v[1:4], v[2:3], s[4:11], s[12:15] dmask:0xf ; IMAGE_SAMPLE enc=MIMG len=8 ns=4 nd=0 s0=VectorGPR:2:Float32 d0=VectorGPR:1 s1=Undefined s2=ScalarGPR:1 s3=ScalarGPR:3 mimg.dmask=15 mimg.mod=0 mimg.unrm=0 mimg.glc=0 mimg.da=0
image_sample_c_lz_o v1, v[2:5], s[8:15], s[16:19] dmask:0x1 unorm glc da ; IMAGE_SAMPLE_C_LZ_O s2=ScalarGPR:2 s3=ScalarGPR:4 mimg.dmask=1 mimg.unrm=1 mimg.glc=1 mimg.da=1 mimg.mod=0xe0
image_sample_d_cl v[1:4], v[2:9], s[4:11], s[12:15] dmask:0xf ; IMAGE_SAMPLE_D_CL mimg.mod=0xc
image_sample_cd v[1:4], v[2:9], s[4:11], s[12:15] dmask:0xf ; IMAGE_SAMPLE_CD mimg.mod=0x10
image_sample_b v[1:2], v[2:4], s[4:11], s[12:15] dmask:0x3 slc ; IMAGE_SAMPLE_B mimg.mod=2 mimg.slc=1 mimg.dmask=3
image_sample_l v1, v[2:4], s[4:11], s[12:15] dmask:0x8 ; IMAGE_SAMPLE_L mimg.mod=1 mimg.dmask=8
image_gather4_b_cl v[1:4], v[2:5], s[4:11], s[12:15] dmask:0x1 ; IMAGE_GATHER4_B_CL mimg.mod=6
image_gather4_c v[1:4], v[2:5], s[4:11], s[12:15] dmask:0x1 ; IMAGE_GATHER4_C s0=VectorGPR:2:Any mimg.mod=0x40
image_load v[1:4], v[2:5], s[4:11] dmask:0xf unorm ; IMAGE_LOAD s0=VectorGPR:2:Uint32 d0=VectorGPR:1 s2=ScalarGPR:1 mimg.mod=0 mimg.unrm=1
image_store v[1:4], v[2:3], s[4:11] dmask:0xf unorm glc slc ; IMAGE_STORE mimg.glc=1 mimg.slc=1 mimg.mod=0
image_atomic_smin v1, v[2:3], s[4:11] dmask:0x1 unorm glc ; IMAGE_ATOMIC_SMIN s0=VectorGPR:2:Sint32 mimg.glc=1
image_get_resinfo v[1:4], v2, s[4:11] dmask:0xf ; IMAGE_GET_RESINFO s0=VectorGPR:2:Uint32 mimg.mod=0
image_get_lod v[1:2], v[2:3], s[4:11], s[12:15] dmask:0x3 ; IMAGE_GET_LOD mimg.mod=0

; EXP
exp pos0 v1, v2, v3, v4 done    ; EXP enc=EXP len=8 ns=4 nd=0 s0=VectorGPR:1:Float32 s1=VectorGPR:2 s2=VectorGPR:3 s3=VectorGPR:4 exp.target=12 exp.en=15 exp.done=1 exp.compr=0 exp.vm=0
exp mrt0 v1, off, v2, off       ; EXP exp.target=0 exp.en=5 s0=VectorGPR:1 s2=VectorGPR:2 exp.done=0
exp mrtz v1, off, off, off vm   ; EXP exp.target=8 exp.en=1 exp.vm=1
exp param5 v1, v2, v3, v4       ; EXP exp.target=37
exp null v1, off, off, off      ; EXP exp.target=9
