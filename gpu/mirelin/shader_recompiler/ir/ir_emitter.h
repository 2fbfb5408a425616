// The IR emitter: the one builder through which IR instructions are made. It checks operand
// types, picks the opcode for the operand width, creates the instruction in front of its
// insertion point and returns the result as a typed value.
#pragma once

#include <bit>
#include <cstddef>
#include <initializer_list>
#include <source_location>
#include <span>
#include <type_traits>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/value.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

// GCN branch conditions, each the same for the whole wave, and the guard of lane-dependent work.
enum class Condition : u32 {
    False = 0,
    True = 1,
    Scc0 = 2,
    Scc1 = 3,
    Vccz = 4,   // VCC is 0
    Vccnz = 5,
    Execz = 6,  // EXEC is 0
    Execnz = 7,
    LaneActive = 8, // this lane's EXEC bit
};

// The flag word a method hands its new instruction.
template <typename T>
struct Flags {
    Flags() = default;
    Flags(T proxy_) : proxy{proxy_} {}

    T proxy;
};

namespace Detail {
// Rejection of an operand type for which a method has no opcode.
[[noreturn]] void ThrowInvalidType(Type type,
                                   std::source_location where = std::source_location::current());
// The opcode a method creates, with the place in the method where it does so: converting an
// Opcode captures the position of the conversion, so a rejection names the emitting method.
struct OpcodeAt {
    OpcodeAt(Opcode op_, std::source_location where_ = std::source_location::current())
        : op{op_}, where{where_} {}

    Opcode op;
    std::source_location where;
};
// Every argument against the opcode's row: an argument the row does not accept (an empty one
// only where the row allows an absent operand) goes to ThrowInvalidType.
void CheckArgs(const OpcodeAt& op, std::span<const Value> args);
// Operands that must agree: fatal "Mismatching types ..." naming them in parameter sequence.
void RequireMatchingTypes(const Value& a, const Value& b);
void RequireMatchingTypes(const Value& a, const Value& b, const Value& c);
void RequireMatchingTypes(const Value& a, const Value& b, const Value& c, const Value& d);
} // namespace Detail

// Operands that admit more than one width are plain values: the method compares those that must
// agree, picks the opcode by the first one's type and rejects a type it has no opcode for. Every
// argument is then checked against the picked opcode's row before the instruction is made.
class IREmitter {
public:
    IREmitter() = default;
    // Appends to the end of `block`.
    explicit IREmitter(Block& block_) : block{&block_}, insertion_point{block_.end()} {}
    // Places new instructions in front of `insertion_point_`.
    explicit IREmitter(Block& block_, Block::iterator insertion_point_)
        : block{&block_}, insertion_point{insertion_point_} {}

    Block* block = nullptr;
    Block::iterator insertion_point{};

    // Immediates: build a value, emit nothing.
    [[nodiscard]] U1 Imm1(bool value) const;
    [[nodiscard]] U8 Imm8(u8 value) const;
    [[nodiscard]] U16 Imm16(u16 value) const;
    [[nodiscard]] U32 Imm32(u32 value) const;
    [[nodiscard]] U32 Imm32(s32 value) const;
    [[nodiscard]] F32 Imm32(f32 value) const;
    [[nodiscard]] U64 Imm64(u64 value) const;
    [[nodiscard]] U64 Imm64(s64 value) const;
    [[nodiscard]] F64 Imm64(f64 value) const;

    // Exactly these pairs exist: U32 from U1, U32 from F32, F32 from U32, U16 from F16 and
    // F16 from U16.
    template <typename Dest, typename Source>
    [[nodiscard]] Dest BitCast(const Source& value);

    [[nodiscard]] Value Select(const U1& condition, const Value& true_value,
                               const Value& false_value);

    // Control.
    U1 ConditionRef(const U1& value);
    void Prologue();
    void Epilogue();
    void Discard();
    void Discard(const U1& cond);
    void Barrier();
    void SubgroupBarrier();
    void WorkgroupMemoryBarrier();
    void DeviceMemoryBarrier();
    void EmitVertex();
    void EmitPrimitive();

    // Registers and hardware state.
    [[nodiscard]] U32 GetUserData(IR::ScalarReg reg);
    template <typename T = U32>
    [[nodiscard]] T GetScalarReg(IR::ScalarReg reg);
    template <typename T = U32>
    [[nodiscard]] T GetVectorReg(IR::VectorReg reg);
    void SetScalarReg(IR::ScalarReg reg, const U32F32& value);
    void SetVectorReg(IR::VectorReg reg, const U32F32& value);
    [[nodiscard]] Value GetVirtualReg(IR::VirtualReg reg);
    void SetVirtualReg(IR::VirtualReg reg, const Value& value);
    [[nodiscard]] U1 GetGotoVariable(u32 id);
    void SetGotoVariable(u32 id, const U1& value);
    [[nodiscard]] U1 GetScc();
    [[nodiscard]] U1 GetExec();
    [[nodiscard]] U32 GetVccLo();
    [[nodiscard]] U32 GetVccHi();
    [[nodiscard]] U32 GetM0();
    void SetScc(const U1& value);
    void SetExec(const U1& value);
    void SetVccLo(const U32& value);
    void SetVccHi(const U32& value);
    void SetM0(const U32& value);
    // This lane's value of a GCN branch condition.
    [[nodiscard]] U1 Condition(IR::Condition cond);

    // Attributes and tessellation patches.
    [[nodiscard]] F32 GetAttribute(IR::Attribute attribute, u32 comp = 0, u32 index = 0);
    [[nodiscard]] U1 GetAttributeU1(IR::Attribute attribute, u32 comp = 0);
    [[nodiscard]] U32 GetAttributeU32(IR::Attribute attribute, u32 comp = 0);
    void SetAttribute(IR::Attribute attribute, const F32& value, u32 comp = 0);
    [[nodiscard]] F32 GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index,
                                              const U32& comp_index);
    void SetTcsGenericAttribute(const F32& value, const U32& attr_index, const U32& comp_index);
    [[nodiscard]] F32 ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                                   const U32& comp_index);
    [[nodiscard]] F32 GetPatch(IR::Patch patch);
    void SetPatch(IR::Patch patch, const F32& value);

    // Miscellaneous.
    [[nodiscard]] U32 GetPcLo(const U32& pc);
    [[nodiscard]] U64 Memtime();
    // Prints up to four values with `fmt`, which must outlive the program (it is not copied).
    void DebugPrint(const char* fmt, std::span<const Value> format_args);
    void DebugPrint(const char* fmt, std::initializer_list<Value> format_args) {
        DebugPrint(fmt, std::span<const Value>(format_args.begin(), format_args.size()));
    }

    // Shared memory (local data share, or global data share with is_gds). Sign extension of
    // a narrow load is the caller's.
    [[nodiscard]] Value LoadShared(int bit_size, bool is_signed, const U32& offset,
                                   bool is_gds = false);
    void WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds = false);
    U32U64 SharedAtomicIAdd(const U32& address, const Value& data, bool is_gds = false);
    U32U64 SharedAtomicISub(const U32& address, const Value& data, bool is_gds = false);
    U32U64 SharedAtomicIMin(const U32& address, const Value& data, bool is_signed,
                            bool is_gds = false);
    U32U64 SharedAtomicIMax(const U32& address, const Value& data, bool is_signed,
                            bool is_gds = false);
    U32U64 SharedAtomicAnd(const U32& address, const Value& data, bool is_gds = false);
    U32U64 SharedAtomicOr(const U32& address, const Value& data, bool is_gds = false);
    U32U64 SharedAtomicXor(const U32& address, const Value& data, bool is_gds = false);
    U32U64 SharedAtomicCmpSwap(const U32& address, const Value& value, const Value& cmp_value,
                               bool is_gds = false);
    // The wrapping increment and decrement: `wrap` is the value at which the increment starts
    // again from 0 and to which the decrement goes from 0.
    template <typename T = U32>
    T SharedAtomicInc(const U32& address, const T& wrap, bool is_gds = false);
    template <typename T = U32>
    T SharedAtomicDec(const U32& address, const T& wrap, bool is_gds = false);

    // Constant reads: `base` is a 64-bit address as two dwords, `offset` a dword index.
    [[nodiscard]] U32 ReadConst(const Value& base, const U32& offset);
    [[nodiscard]] U32 ReadConstAddr64(const Value& base, const U32& offset);
    [[nodiscard]] U32 ReadConstBuffer(const Value& handle, const U32& index, BufferInstInfo info);

    // Buffers: only bits 0 to 31 of `info` reach the instruction.
    [[nodiscard]] U8 LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info);
    [[nodiscard]] U16 LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info);
    [[nodiscard]] Value LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                                      BufferInstInfo info);
    [[nodiscard]] U64 LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info);
    [[nodiscard]] Value LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                                      BufferInstInfo info);
    [[nodiscard]] Value LoadBufferFormat(const Value& handle, const Value& address,
                                         BufferInstInfo info);
    void StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                       BufferInstInfo info);
    void StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                        BufferInstInfo info);
    void StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, BufferInstInfo info);
    void StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                        BufferInstInfo info);
    void StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, BufferInstInfo info);
    void StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                           BufferInstInfo info);
    Value BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                           BufferInstInfo info);
    Value BufferAtomicISub(const Value& handle, const Value& address, const Value& value,
                           BufferInstInfo info);
    Value BufferAtomicIMin(const Value& handle, const Value& address, const Value& value,
                           bool is_signed, BufferInstInfo info);
    Value BufferAtomicIMax(const Value& handle, const Value& address, const Value& value,
                           bool is_signed, BufferInstInfo info);
    Value BufferAtomicFMin(const Value& handle, const Value& address, const Value& value,
                           BufferInstInfo info);
    Value BufferAtomicFMax(const Value& handle, const Value& address, const Value& value,
                           BufferInstInfo info);
    Value BufferAtomicInc(const Value& handle, const Value& address, const U32& wrap, BufferInstInfo info);
    Value BufferAtomicDec(const Value& handle, const Value& address, const U32& wrap, BufferInstInfo info);
    Value BufferAtomicAnd(const Value& handle, const Value& address, const Value& value,
                          BufferInstInfo info);
    Value BufferAtomicOr(const Value& handle, const Value& address, const Value& value,
                         BufferInstInfo info);
    Value BufferAtomicXor(const Value& handle, const Value& address, const Value& value,
                          BufferInstInfo info);
    Value BufferAtomicSwap(const Value& handle, const Value& address, const Value& value,
                           BufferInstInfo info);
    Value BufferAtomicCmpSwap(const Value& handle, const Value& address, const Value& vdata,
                              const Value& cmp_value, BufferInstInfo info);
    Value BufferAtomicFCmpSwap(const Value& handle, const Value& address, const Value& vdata,
                               const Value& cmp_value, BufferInstInfo info);

    // Append and consume counters: each reads EXEC at the insertion point first.
    U32 DataAppend(const U32& gds_dw_offset);
    U32 DataConsume(const U32& gds_dw_offset);

    // Lanes and ballots.
    [[nodiscard]] U32 LaneId();
    [[nodiscard]] U32 WarpId();
    [[nodiscard]] U32 QuadBroadcast(const U32& value, const U32& index);
    [[nodiscard]] U32 Shuffle(const U32& value, const U32& index);
    [[nodiscard]] U32 ShuffleXor(const U32& value, const U32& mask);
    [[nodiscard]] U32 ReadFirstLane(const U32& value);
    [[nodiscard]] U32 ReadLane(const U32& value, const U32& lane);
    [[nodiscard]] U32 WriteLane(const U32& value, const U32& write_value, const U32& lane);
    [[nodiscard]] U64 Ballot(const U1& bit);
    [[nodiscard]] U32 BallotFindLsb(const U64& mask);
    [[nodiscard]] U1 InverseBallot(const U64& mask);
    [[nodiscard]] U1 GroupAny(const U1& bit);

    // Images. An optional operand (bias, offset, level of detail, level clamp, sample index,
    // the high half of a 128-bit descriptor) is passed as an empty value when absent.
    [[nodiscard]] Value ImageHandle(const Value& tsharp_low, const Value& tsharp_high);
    [[nodiscard]] Value ImageSampleRaw(const Value& image_handle, const Value& sampler_handle,
                                       const Value& address1, const Value& address2,
                                       const Value& address3, const Value& address4,
                                       TextureInstInfo info);
    [[nodiscard]] Value ImageSampleImplicitLod(const Value& handle, const Value& coords,
                                               const F32& bias, const Value& offset,
                                               TextureInstInfo info);
    [[nodiscard]] Value ImageSampleExplicitLod(const Value& handle, const Value& coords,
                                               const F32& lod, const Value& offset,
                                               TextureInstInfo info);
    [[nodiscard]] Value ImageSampleDrefImplicitLod(const Value& handle, const Value& coords,
                                                   const F32& dref, const F32& bias,
                                                   const Value& offset, TextureInstInfo info);
    [[nodiscard]] Value ImageSampleDrefExplicitLod(const Value& handle, const Value& coords,
                                                   const F32& dref, const F32& lod,
                                                   const Value& offset, TextureInstInfo info);
    [[nodiscard]] Value ImageGather(const Value& handle, const Value& coords, const Value& offset,
                                    TextureInstInfo info);
    [[nodiscard]] Value ImageGatherDref(const Value& handle, const Value& coords,
                                        const Value& offset, const F32& dref, TextureInstInfo info);
    [[nodiscard]] Value ImageQueryDimension(const Value& handle, const U32& lod,
                                            const U1& skip_mips, TextureInstInfo info);
    [[nodiscard]] Value ImageQueryLod(const Value& handle, const Value& coords,
                                      TextureInstInfo info);
    [[nodiscard]] Value ImageGradient(const Value& handle, const Value& coords,
                                      const Value& derivatives_dx, const Value& derivatives_dy,
                                      const Value& offset, const F32& lod_clamp,
                                      TextureInstInfo info);
    [[nodiscard]] Value ImageRead(const Value& handle, const Value& coords, const U32& lod,
                                  const U32& multisampling, TextureInstInfo info);
    void ImageWrite(const Value& handle, const Value& coords, const U32& lod,
                    const U32& multisampling, const Value& color, TextureInstInfo info);
    Value ImageAtomicIAdd(const Value& handle, const Value& coords, const Value& value,
                          TextureInstInfo info);
    Value ImageAtomicSMin(const Value& handle, const Value& coords, const Value& value,
                          TextureInstInfo info);
    Value ImageAtomicUMin(const Value& handle, const Value& coords, const Value& value,
                          TextureInstInfo info);
    Value ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value,
                          bool is_signed, TextureInstInfo info);
    Value ImageAtomicSMax(const Value& handle, const Value& coords, const Value& value,
                          TextureInstInfo info);
    Value ImageAtomicUMax(const Value& handle, const Value& coords, const Value& value,
                          TextureInstInfo info);
    Value ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value,
                          bool is_signed, TextureInstInfo info);
    Value ImageAtomicFMax(const Value& handle, const Value& coords, const Value& value,
                          TextureInstInfo info);
    Value ImageAtomicFMin(const Value& handle, const Value& coords, const Value& value,
                          TextureInstInfo info);
    Value ImageAtomicInc(const Value& handle, const Value& coords, const Value& value,
                         TextureInstInfo info);
    Value ImageAtomicDec(const Value& handle, const Value& coords, const Value& value,
                         TextureInstInfo info);
    Value ImageAtomicAnd(const Value& handle, const Value& coords, const Value& value,
                         TextureInstInfo info);
    Value ImageAtomicOr(const Value& handle, const Value& coords, const Value& value,
                        TextureInstInfo info);
    Value ImageAtomicXor(const Value& handle, const Value& coords, const Value& value,
                         TextureInstInfo info);
    Value ImageAtomicExchange(const Value& handle, const Value& coords, const Value& value,
                              TextureInstInfo info);
    Value ImageAtomicCmpSwap(const Value& handle, const Value& coords, const Value& value,
                             const Value& cmp_value, TextureInstInfo info);
    [[nodiscard]] F32 CubeFaceIndex(const Value& cube_coords);

    // Floating point: where a 32-bit and a 64-bit opcode exist, the first operand's width
    // picks between them.
    [[nodiscard]] F32F64 FPAdd(const Value& a, const Value& b);
    [[nodiscard]] F32F64 FPSub(const Value& a, const Value& b);
    [[nodiscard]] F32F64 FPMul(const Value& a, const Value& b);
    [[nodiscard]] F32F64 FPDiv(const Value& a, const Value& b);
    [[nodiscard]] F32F64 FPFma(const Value& a, const Value& b, const Value& c);
    [[nodiscard]] F32F64 FPMax(const Value& lhs, const Value& rhs);
    [[nodiscard]] F32F64 FPMin(const Value& lhs, const Value& rhs);
    [[nodiscard]] F32F64 FPClamp(const Value& value, const Value& min_value,
                                 const Value& max_value);
    [[nodiscard]] F32F64 FPAbs(const Value& value);
    [[nodiscard]] F32F64 FPNeg(const Value& value);
    // abs first, then neg: both give minus the absolute value; neither emits nothing.
    [[nodiscard]] F32F64 FPAbsNeg(const Value& value, bool abs, bool neg);
    [[nodiscard]] F32F64 FPRecip(const Value& value);
    [[nodiscard]] F32F64 FPRecipSqrt(const Value& value);
    [[nodiscard]] F32F64 FPSaturate(const Value& value);
    [[nodiscard]] F32F64 FPRoundEven(const Value& value);
    [[nodiscard]] F32F64 FPFloor(const Value& value);
    [[nodiscard]] F32F64 FPCeil(const Value& value);
    [[nodiscard]] F32F64 FPTrunc(const Value& value);
    [[nodiscard]] F32F64 FPFract(const Value& value);
    [[nodiscard]] F32F64 FPFrexpSig(const Value& value);
    [[nodiscard]] U32 FPFrexpExp(const Value& value);
    [[nodiscard]] F32 FPCos(const F32& value);
    [[nodiscard]] F32 FPSin(const F32& value);
    [[nodiscard]] F32 FPExp2(const F32& value);
    [[nodiscard]] F32 FPLog2(const F32& value);
    [[nodiscard]] F32 FPSqrt(const F32& value);
    [[nodiscard]] F32 FPLdexp(const F32& value, const U32& exp);
    [[nodiscard]] F32 FPPow(const F32& x, const F32& y);
    // Single precision only: F64 operands are rejected.
    [[nodiscard]] F32F64 FPMinTri(const Value& a, const Value& b, const Value& c);
    [[nodiscard]] F32F64 FPMaxTri(const Value& a, const Value& b, const Value& c);
    [[nodiscard]] F32F64 FPMedTri(const Value& a, const Value& b, const Value& c);

    // Integer arithmetic and bits.
    [[nodiscard]] U32U64 IAdd(const Value& a, const Value& b);
    // Sum and carry as two U32 components.
    [[nodiscard]] Value IAddCarry(const Value& a, const Value& b);
    [[nodiscard]] U32U64 ISub(const Value& a, const Value& b);
    [[nodiscard]] U32U64 IMul(const Value& a, const Value& b);
    [[nodiscard]] U32 IMulHi(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32 IDiv(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32 IMod(const U32& a, const U32& b, bool is_signed = false);
    [[nodiscard]] U32U64 INeg(const Value& value);
    [[nodiscard]] U32 IAbs(const U32& value);
    // A shift by the immediate 0 returns base and emits nothing.
    [[nodiscard]] U32U64 ShiftLeftLogical(const Value& base, const U32& shift);
    [[nodiscard]] U32U64 ShiftRightLogical(const Value& base, const U32& shift);
    [[nodiscard]] U32U64 ShiftRightArithmetic(const Value& base, const U32& shift);
    [[nodiscard]] U32U64 BitwiseAnd(const Value& a, const Value& b);
    [[nodiscard]] U32U64 BitwiseOr(const Value& a, const Value& b);
    [[nodiscard]] U32U64 BitwiseXor(const Value& a, const Value& b);
    [[nodiscard]] U32U64 BitwiseNot(const Value& value);
    [[nodiscard]] U32U64 BitFieldInsert(const Value& base, const Value& insert, const U32& offset,
                                        const U32& count);
    [[nodiscard]] U32 BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                                      bool is_signed = false);
    [[nodiscard]] U32 BitReverse(const U32& value);
    [[nodiscard]] U32 BitCount(const Value& value);
    [[nodiscard]] U32 MaskedBitCount(const U32& value, const U32& addend, bool hi);
    [[nodiscard]] U32 FindSMsb(const U32& value);
    [[nodiscard]] U32 FindUMsb(const Value& value);
    [[nodiscard]] U32 FindILsb(const Value& value);
    [[nodiscard]] U32 SMin(const U32& a, const U32& b);
    [[nodiscard]] U32 UMin(const U32& a, const U32& b);
    [[nodiscard]] U32 IMin(const U32& a, const U32& b, bool is_signed);
    [[nodiscard]] U32 SMax(const U32& a, const U32& b);
    [[nodiscard]] U32 UMax(const U32& a, const U32& b);
    [[nodiscard]] U32 IMax(const U32& a, const U32& b, bool is_signed);
    [[nodiscard]] U32 SMinTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMinTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SMaxTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMaxTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SMedTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 UMedTri(const U32& a, const U32& b, const U32& c);
    [[nodiscard]] U32 IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    [[nodiscard]] U32 SClamp(const U32& value, const U32& min, const U32& max);
    [[nodiscard]] U32 UClamp(const U32& value, const U32& min, const U32& max);

    // Logical.
    [[nodiscard]] U1 LogicalOr(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalAnd(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalXor(const U1& a, const U1& b);
    [[nodiscard]] U1 LogicalNot(const U1& value);

    // Comparisons. Ordered float comparisons are false when an operand is NaN, unordered ones
    // true.
    [[nodiscard]] U1 FPEqual(const Value& lhs, const Value& rhs, bool ordered = true);
    [[nodiscard]] U1 FPNotEqual(const Value& lhs, const Value& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThan(const Value& lhs, const Value& rhs, bool ordered = true);
    [[nodiscard]] U1 FPGreaterThan(const Value& lhs, const Value& rhs, bool ordered = true);
    [[nodiscard]] U1 FPLessThanEqual(const Value& lhs, const Value& rhs, bool ordered = true);
    [[nodiscard]] U1 FPGreaterThanEqual(const Value& lhs, const Value& rhs, bool ordered = true);
    [[nodiscard]] U1 FPIsNan(const Value& value);
    [[nodiscard]] U1 FPIsInf(const Value& value);
    [[nodiscard]] U1 FPCmpClass32(const F32& value, const U32& op);
    // Neither operand NaN / either operand NaN.
    [[nodiscard]] U1 FPOrdered(const Value& lhs, const Value& rhs);
    [[nodiscard]] U1 FPUnordered(const Value& lhs, const Value& rhs);
    [[nodiscard]] U1 ILessThan(const Value& lhs, const Value& rhs, bool is_signed);
    [[nodiscard]] U1 ILessThanEqual(const Value& lhs, const Value& rhs, bool is_signed);
    [[nodiscard]] U1 IGreaterThan(const Value& lhs, const Value& rhs, bool is_signed);
    [[nodiscard]] U1 IGreaterThanEqual(const Value& lhs, const Value& rhs, bool is_signed);
    [[nodiscard]] U1 IEqual(const Value& lhs, const Value& rhs);
    [[nodiscard]] U1 INotEqual(const Value& lhs, const Value& rhs);

    // Conversions; sizes are bit counts.
    [[nodiscard]] U32U64 ConvertFToS(std::size_t bitsize, const Value& value);
    [[nodiscard]] U32U64 ConvertFToU(std::size_t bitsize, const Value& value);
    [[nodiscard]] U32U64 ConvertFToI(std::size_t bitsize, bool is_signed, const Value& value);
    [[nodiscard]] F32F64 ConvertSToF(std::size_t dest_bitsize, std::size_t src_bitsize,
                                     const Value& value);
    [[nodiscard]] F32F64 ConvertUToF(std::size_t dest_bitsize, std::size_t src_bitsize,
                                     const Value& value);
    [[nodiscard]] F32F64 ConvertIToF(std::size_t dest_bitsize, std::size_t src_bitsize,
                                     bool is_signed, const Value& value);
    [[nodiscard]] U8U16U32U64 UConvert(std::size_t result_bitsize, const Value& value);
    [[nodiscard]] U8U16U32U64 SConvert(std::size_t result_bitsize, const Value& value);
    [[nodiscard]] F16F32F64 FPConvert(std::size_t result_bitsize, const Value& value);

    // Composites of two to four U32 or F32 components.
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2);
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3);
    [[nodiscard]] Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                           const Value& e4);
    [[nodiscard]] Value CompositeConstruct(std::span<const Value> elements);
    [[nodiscard]] Value CompositeExtract(const Value& vector, std::size_t element);
    [[nodiscard]] Value CompositeInsert(const Value& vector, const Value& object,
                                        std::size_t element);
    // Components of the two vectors taken one after the other: with vectors of n components,
    // 0 to n-1 select from vector1 and n to 2n-1 from vector2. The vectors have as many
    // components as are selected.
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2,
                                         std::size_t comp0, std::size_t comp1);
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2,
                                         std::size_t comp0, std::size_t comp1, std::size_t comp2);
    [[nodiscard]] Value CompositeShuffle(const Value& vector1, const Value& vector2,
                                         std::size_t comp0, std::size_t comp1, std::size_t comp2,
                                         std::size_t comp3);

    // Word packing; element 0 is the low half.
    [[nodiscard]] U64 PackUint2x32(const Value& vector);
    [[nodiscard]] Value UnpackUint2x32(const U64& value);
    [[nodiscard]] F64 PackDouble2x32(const Value& vector);
    [[nodiscard]] Value UnpackDouble2x32(const F64& value);

    // Number-format packing of F32 vectors into a U32 and back.
    [[nodiscard]] U32 Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value);
    [[nodiscard]] U32 Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector);
    [[nodiscard]] Value Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value);

protected:
    // Creates `op` with `args` in front of the insertion point and returns its result.
    // Every argument is checked against the opcode's row before anything is created.
    template <typename T = Value, typename... Args>
    T MakeInst(Detail::OpcodeAt op, Args... args) {
        const Value list[]{Value{args}..., Value{}};
        return T{Value{Create(op, std::span<const Value>(list, sizeof...(Args)), 0)}};
    }

    template <typename T = Value, typename FlagType, typename... Args>
    T MakeInst(Detail::OpcodeAt op, Flags<FlagType> flags, Args... args) {
        const Value list[]{Value{args}..., Value{}};
        return T{Value{
            Create(op, std::span<const Value>(list, sizeof...(Args)), FlagWord(flags.proxy))}};
    }

private:
    Inst* Create(const Detail::OpcodeAt& op, std::span<const Value> args, u32 flags);

    // The 32-bit flag word a new instruction starts with: a buffer record gives its bits 0 to 31.
    template <typename FlagType>
    static u32 FlagWord(FlagType value) {
        if constexpr (std::is_same_v<FlagType, bool>) {
            return value ? 1 : 0;
        } else if constexpr (std::is_same_v<FlagType, BufferInstInfo>) {
            return static_cast<u32>(value.raw);
        } else {
            static_assert(sizeof(FlagType) == sizeof(u32));
            return std::bit_cast<u32>(value);
        }
    }
};

// True for a ReadConst made by ReadConstAddr64.
[[nodiscard]] bool IsReadConstAddr64(const Inst& inst);

// Passed and copied by value: a block pointer and a list position.
static_assert(sizeof(IREmitter) == 2 * sizeof(void*));

template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value);
template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value);
template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value);
template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value);
template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value);

template <>
U32 IREmitter::SharedAtomicInc<U32>(const U32& address, const U32& wrap, bool is_gds);
template <>
U64 IREmitter::SharedAtomicInc<U64>(const U32& address, const U64& wrap, bool is_gds);
template <>
U32 IREmitter::SharedAtomicDec<U32>(const U32& address, const U32& wrap, bool is_gds);
template <>
U64 IREmitter::SharedAtomicDec<U64>(const U32& address, const U64& wrap, bool is_gds);

template <>
U32 IREmitter::GetScalarReg<U32>(IR::ScalarReg reg);
template <>
F32 IREmitter::GetScalarReg<F32>(IR::ScalarReg reg);
template <>
U32 IREmitter::GetVectorReg<U32>(IR::VectorReg reg);
template <>
F32 IREmitter::GetVectorReg<F32>(IR::VectorReg reg);

} // namespace Shader::IR
