#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

// How a source or destination operand is addressed. Ranges of codes collapse into one field:
// scalar registers 0..103, positive inline integers 129..192, negative inline integers 193..208,
// vector registers 256..511. Codes in no range and without an enumerator keep their own number.
enum class OperandField : std::uint32_t {
    ScalarGPR = 0,
    VccLo = 106,
    VccHi = 107,
    M0 = 124,
    ExecLo = 126,
    ExecHi = 127,
    ConstZero = 128,
    SignedConstIntPos = 129,
    SignedConstIntNeg = 193,
    ConstFloatPos_0_5 = 240,
    ConstFloatNeg_0_5 = 241,
    ConstFloatPos_1_0 = 242,
    ConstFloatNeg_1_0 = 243,
    ConstFloatPos_2_0 = 244,
    ConstFloatNeg_2_0 = 245,
    ConstFloatPos_4_0 = 246,
    ConstFloatNeg_4_0 = 247,
    Inv2Pi = 248,
    Sdwa = 249,
    Dpp = 250,
    VccZ = 251,
    ExecZ = 252,
    Scc = 253,
    LdsDirect = 254,
    LiteralConst = 255,
    VectorGPR = 256,
    Undefined = 0xFFFFFFFF,
};

enum OperandFieldRange : std::uint32_t {
    ScalarGPRMin = 0,
    ScalarGPRMax = 103,
    SignedConstIntPosMin = 129,
    SignedConstIntPosMax = 192,
    SignedConstIntNegMin = 193,
    SignedConstIntNegMax = 208,
    ConstFloatMin = 240,
    VectorGPRMin = 256,
    VectorGPRMax = 511,
};

enum class ScalarType : std::uint32_t {
    Undefined = 0,
    Any = 1,
    Uint16 = 2,
    Uint32 = 3,
    Uint64 = 4,
    Sint16 = 5,
    Sint32 = 6,
    Sint64 = 7,
    Float16 = 8,
    Float32 = 9,
    Float64 = 10,
    Bool = 11,
};

// What the translator dispatches on.
enum class InstCategory : std::uint32_t {
    Undefined = 0,
    ScalarALU = 1,
    ScalarMemory = 2,
    VectorALU = 3,
    VectorMemory = 4,
    FlowControl = 5,
    DataShare = 6,
    VectorInterpolation = 7,
    Export = 8,
    DebugProfile = 9,
};

enum class InstClass : std::uint32_t {
    Undefined,
    ScalarArith,
    ScalarAbs,
    ScalarMov,
    ScalarMovRel,
    ScalarCmp,
    ScalarSelect,
    ScalarBitLogic,
    ScalarBitManip,
    ScalarBitField,
    ScalarConv,
    ScalarExecMask,
    ScalarQuadMask,
    VectorRegMov,
    VectorMovRel,
    VectorLane,
    VectorBitLogic,
    VectorBitField32,
    VectorThreadMask,
    VectorBitField64,
    VectorFpArith16,
    VectorFpArith32,
    VectorFpRound32,
    VectorFpField32,
    VectorFpTran16,
    VectorFpTran32,
    VectorFpCmp16,
    VectorFpCmp32,
    VectorFpArith64,
    VectorFpRound64,
    VectorFpField64,
    VectorFpTran64,
    VectorFpCmp64,
    VectorIntArith16,
    VectorIntArith32,
    VectorIntArith64,
    VectorIntCmp16,
    VectorIntCmp32,
    VectorIntCmp64,
    VectorConv,
    VectorFpGraph32,
    VectorIntGraph,
    VectorMisc,
    ScalarProgFlow,
    ScalarSync,
    ScalarWait,
    ScalarCache,
    ScalarPrior,
    ScalarRegAccess,
    ScalarMsg,
    ScalarMemRd,
    ScalarMemUt,
    VectorMemBufNoFmt,
    VectorMemBufFmt,
    VectorMemBufAtomic,
    VectorMemImgNoSmp,
    VectorMemImgSmp,
    VectorMemImgUt,
    VectorMemL1Cache,
    DsIdxRd,
    DsIdxWr,
    DsIdxWrXchg,
    DsIdxCondXchg,
    DsIdxWrap,
    DsAtomicArith32,
    DsAtomicArith64,
    DsAtomicMinMax32,
    DsAtomicMinMax64,
    DsAtomicCmpSt32,
    DsAtomicCmpSt64,
    DsAtomicLogic32,
    DsAtomicLogic64,
    DsAppendCon,
    DsDataShareUt,
    DsDataShareMisc,
    GdsSync,
    GdsOrdCnt,
    VectorInterpFpCache,
    Exp,
    DbgProf,
};

// The enumerator's name ("ScalarALU"); empty for a value without one.
std::string_view NameOf(InstCategory category);

// The field's name ("VccLo"); empty for a code without one (the codes in no named range).
std::string_view NameOf(OperandField field);

struct InputModifiers {
    bool neg = false;
    bool neg_hi = false;
    bool abs = false;
    bool sext = false;
};

struct OutputModifiers {
    bool clamp = false;
    float multiplier = 0.0f; // 0.0 means no scaling; otherwise 2.0, 4.0 or 0.5
};

// Take the high half of a 32-bit register.
struct OperandSelection {
    bool op_sel = false;
    bool op_sel_hi = false;
};

enum class SdwaSelector : std::uint32_t {
    Byte0 = 0,
    Byte1 = 1,
    Byte2 = 2,
    Byte3 = 3,
    Word0 = 4,
    Word1 = 5,
    Dword = 6,
    Invalid = 7,
};

enum class SdwaDstUnused : std::uint32_t {
    Pad = 0,
    Sext = 1,
    Preserve = 2,
    Invalid = 3,
};

enum class DppCtrl : std::uint16_t {
    DppQuadPerm = 0x000,
    DppRowShl = 0x101,
    DppRowShr = 0x111,
    DppRowRor = 0x121,
    DppRowMirror = 0x140,
    DppRowHalfMirror = 0x141,
};

struct DppOperation {
    DppCtrl op = DppCtrl::DppQuadPerm;
    std::uint16_t value = 0; // the quad permutation or the shift/rotate count
    bool bc = false;
    std::uint8_t row_mask = 0;
    std::uint8_t bank_mask = 0;
};

struct InstOperand {
    OperandField field = OperandField::Undefined;
    ScalarType type = ScalarType::Undefined;
    InputModifiers input_modifier{};
    OutputModifiers output_modifier{};
    OperandSelection op_sel{};
    SdwaDstUnused sdwa_dst = SdwaDstUnused::Invalid;
    SdwaSelector sdwa_sel = SdwaSelector::Invalid;
    std::optional<DppOperation> dpp{};
    std::uint32_t code = 0xFFFFFFFF; // register number, inline-constant code or literal value
};

// Bit numbers within the `mod` field of the MIMG control word.
enum class MimgModifier : std::uint32_t {
    Lod = 0,
    LodBias = 1,
    LodClamp = 2,
    Derivative = 3,
    CoarseDerivative = 4,
    Level0 = 5,
    Pcf = 6,
    Offset = 7,
};

// The control word of each format. Bit positions are those of the 64-bit word, bit 0 the lowest.
struct InstControlSOPK {
    std::int64_t simm : 16;
    std::uint64_t : 48;
};

struct InstControlSOPP {
    std::int64_t simm : 16;
    std::uint64_t : 48;
};

struct InstControlSMRD {
    std::uint64_t offset : 8;
    std::uint64_t imm : 1;
    std::uint64_t count : 5; // dwords loaded
    std::uint64_t : 50;
};

struct InstControlVINTRP {
    std::uint64_t : 8;
    std::uint64_t chan : 2;
    std::uint64_t attr : 6;
    std::uint64_t : 48;
};

struct InstControlVOP3 {
    std::uint64_t : 8;
    std::uint64_t abs : 3;
    std::uint64_t clmp : 1;
    std::uint64_t op_sel : 4;
    std::uint64_t : 43;
    std::uint64_t omod : 2;
    std::uint64_t neg : 3;
};

struct InstControlVOP3P {
    std::uint64_t : 8;
    std::uint64_t neg_hi : 3;
    std::uint64_t op_sel : 3;
    std::uint64_t op_sel_hi_2 : 1;
    std::uint64_t clamp : 1;
    std::uint64_t : 43;
    std::uint64_t op_sel_hi_01 : 2;
    std::uint64_t neg : 3;

    // Whether source `i` (0..2) takes the high half for the high lane.
    bool get_op_sel_hi(int i) const;
};

struct InstControlMUBUF {
    std::uint64_t offset : 12;
    std::uint64_t offen : 1;
    std::uint64_t idxen : 1;
    std::uint64_t glc : 1;
    std::uint64_t addr64 : 1;
    std::uint64_t lds : 1;
    std::uint64_t : 37;
    std::uint64_t slc : 1;
    std::uint64_t tfe : 1;
    std::uint64_t count : 3; // dwords per lane
    std::uint64_t size : 5;  // bytes per lane
};

struct InstControlMTBUF {
    std::uint64_t offset : 12;
    std::uint64_t offen : 1;
    std::uint64_t idxen : 1;
    std::uint64_t glc : 1;
    std::uint64_t addr64 : 1;
    std::uint64_t : 3;
    std::uint64_t dfmt : 4;
    std::uint64_t nfmt : 3;
    std::uint64_t : 28;
    std::uint64_t slc : 1;
    std::uint64_t tfe : 1;
    std::uint64_t count : 3;
    std::uint64_t size : 5;
};

struct InstControlMIMG {
    std::uint64_t : 8;
    std::uint64_t dmask : 4;
    std::uint64_t unrm : 1;
    std::uint64_t glc : 1;
    std::uint64_t da : 1;
    std::uint64_t r128 : 1;
    std::uint64_t tfe : 1;
    std::uint64_t lwe : 1;
    std::uint64_t : 7;
    std::uint64_t slc : 1;
    std::uint64_t mod : 32; // set of MimgModifier bits
    std::uint64_t : 6;
};

struct InstControlDS {
    std::uint64_t offset0 : 8;
    std::uint64_t offset1 : 8;
    std::uint64_t : 1;
    std::uint64_t gds : 1;
    std::uint64_t dual : 1;
    std::uint64_t sign : 1;
    std::uint64_t relative : 1;
    std::uint64_t stride : 1;
    std::uint64_t size : 4; // bytes per element
    std::uint64_t : 38;
};

struct InstControlEXP {
    std::uint64_t en : 4;
    std::uint64_t target : 6;
    std::uint64_t compr : 1;
    std::uint64_t done : 1;
    std::uint64_t vm : 1;
    std::uint64_t reserved : 51;
};

union InstControl {
    std::uint64_t raw = 0;
    InstControlSOPK sopk;
    InstControlSOPP sopp;
    InstControlSMRD smrd;
    InstControlVINTRP vintrp;
    InstControlVOP3 vop3;
    InstControlVOP3P vop3p;
    InstControlMUBUF mubuf;
    InstControlMTBUF mtbuf;
    InstControlMIMG mimg;
    InstControlDS ds;
    InstControlEXP exp;
};
static_assert(sizeof(InstControl) == 8);

// One decoded guest instruction.
struct GcnInst {
    Opcode opcode{};
    InstEncoding encoding{};
    InstClass inst_class{};
    InstCategory category{};
    InstControl control{};
    std::uint32_t length = 0; // bytes, extra words included
    std::uint32_t src_count = 0;
    std::uint32_t dst_count = 0;
    std::array<InstOperand, 4> src{};
    std::array<InstOperand, 2> dst{};

    // Byte address of the target of a relative branch at `pc`.
    std::uint32_t BranchTarget(std::uint32_t pc) const;

    bool IsUnconditionalBranch() const;
    bool IsConditionalBranch() const;
    bool IsTerminateInstruction() const;
    bool IsFork() const;
    // A compare that also writes EXEC.
    bool IsCmpx() const;
};

} // namespace Shader::Gcn
