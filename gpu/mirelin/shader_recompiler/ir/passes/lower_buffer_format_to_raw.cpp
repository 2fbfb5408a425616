// Formatted buffer accesses become raw 8, 16 or 32-bit accesses with explicit unpacking,
// packing, number conversion and component swizzling, so the host binds every buffer as plain
// storage. Runs after resource patching: operand 0 is the record index and operand 1 the element
// address in the unit the data format implies.
#include <array>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/translate/read_conversion.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/reinterpret.h"

namespace Shader::Optimization {
namespace {

using namespace IR;
using AmdGpu::CompSwizzle;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// Splits each formatted access into steps the host can do on plain storage. LowerBufferFormatToRaw
// finds the formatted loads and stores, and BufferFormatInfo settles the format, swizzle and
// number conversion from the instruction or, failing that, from the buffer descriptor. LowerLoad
// then loads raw bits, unpacks, converts and swizzles, while LowerStore goes the other way:
// swizzle, convert, pack, store. An access without a valid format skips both, loads giving zero
// and stores being dropped.
struct FormatInfo {
    DataFormat data_format;
    // The number format handed to the pack and unpack steps, which may differ from the guest's;
    // num_conversion carries what the guest's format asks for beyond it.
    NumberFormat num_format;
    AmdGpu::CompMapping swizzle;
    AmdGpu::NumberConversion num_conversion;
    u32 num_components;
};

bool Is32BitFormat(DataFormat format) {
    return format == DataFormat::Format32 || format == DataFormat::Format32_32 ||
           format == DataFormat::Format32_32_32 || format == DataFormat::Format32_32_32_32;
}

// Picks the format in which the bits themselves are read or written. A 32-bit Unorm, for example,
// is treated as Uint because 32-bit components have no unpack step that could normalise them.
// Formats without a case pass through unchanged, and for 32-bit data CheckRawNumberFormat then
// stops on those it does not accept.
NumberFormat HostNumberFormat(NumberFormat format, DataFormat data_format) {
    switch (format) {
    case NumberFormat::Unorm:
        return Is32BitFormat(data_format) ? NumberFormat::Uint : NumberFormat::Unorm;
    case NumberFormat::Uscaled:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        return NumberFormat::Sint;
    case NumberFormat::Float:
        return data_format == DataFormat::Format8 ? NumberFormat::Uint : NumberFormat::Float;
    default:
        return format;
    }
}

FormatInfo BufferFormatInfo(const Inst& inst, const Info& info) {
    const BufferInstInfo flags = inst.Flags<BufferInstInfo>();
    // A valid data format in the instruction's flags takes precedence; the descriptor, with its
    // own component selectors, is consulted only when there is none.
    const bool from_instruction = flags.inst_data_fmt.Value() != DataFormat::FormatInvalid;
    DataFormat guest_data;
    NumberFormat guest_num;
    AmdGpu::CompMapping swizzle{CompSwizzle::Red, CompSwizzle::Green, CompSwizzle::Blue,
                                CompSwizzle::Alpha};
    if (from_instruction) {
        guest_data = flags.inst_data_fmt.Value();
        guest_num = flags.inst_num_fmt.Value();
        switch (guest_data) {
        case DataFormat::Format8:
        case DataFormat::Format16:
        case DataFormat::Format32:
            // A one-component texel has just its red component filled, so the fourth output
            // repeats red: a loaded value x comes out as (x, 0, 0, x).
            swizzle = {CompSwizzle::Red, CompSwizzle::Green, CompSwizzle::Blue, CompSwizzle::Red};
            break;
        case DataFormat::Format11_11_10:
            // The data format is replaced further down by the one with its fields in reverse
            // order, so the selectors are reversed with it. The same holds for Format10_10_10_2
            // below, where all four change places.
            swizzle = {CompSwizzle::Blue, CompSwizzle::Green, CompSwizzle::Red,
                       CompSwizzle::Alpha};
            break;
        case DataFormat::Format10_10_10_2:
            swizzle = {CompSwizzle::Alpha, CompSwizzle::Blue, CompSwizzle::Green,
                       CompSwizzle::Red};
            break;
        default:
            break;
        }
    } else {
        const AmdGpu::Buffer buffer = info.buffers[inst.Arg(0).U32()].GetSharp(info);
        guest_data = buffer.data_format.Value();
        guest_num = buffer.num_format.Value();
        swizzle = {buffer.dst_sel_x.Value(), buffer.dst_sel_y.Value(), buffer.dst_sel_z.Value(),
                   buffer.dst_sel_w.Value()};
        switch (guest_data) {
        case DataFormat::Format8:
        case DataFormat::Format16:
        case DataFormat::Format32:
            // Alpha would select a component that a one-component texel does not have and read
            // zero. Selectors (Red, Zero, Zero, Alpha) therefore become (Red, Zero, Zero, Red).
            for (std::size_t i = 0; i < 4; ++i) {
                if (swizzle[i] == CompSwizzle::Alpha) {
                    swizzle[i] = CompSwizzle::Red;
                }
            }
            break;
        case DataFormat::Format11_11_10:
            std::swap(swizzle.r, swizzle.b);
            break;
        case DataFormat::Format10_10_10_2:
            swizzle = {swizzle.a, swizzle.b, swizzle.g, swizzle.r};
            break;
        default:
            break;
        }
    }
    // LowerLoad and LowerStore have cases only for the reversed field orders, so these two guest
    // formats must be renamed before the check below and before the number format is chosen.
    DataFormat data_format = guest_data;
    if (data_format == DataFormat::Format11_11_10) {
        data_format = DataFormat::Format10_11_11;
    } else if (data_format == DataFormat::Format10_10_10_2) {
        data_format = DataFormat::Format2_10_10_10;
    }
    switch (data_format) {
    // Accepted here so that the pass can handle a null descriptor itself. The component count and
    // number conversion below are not looked up for it.
    case DataFormat::FormatInvalid:
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format8_8:
    case DataFormat::Format32:
    case DataFormat::Format16_16:
    case DataFormat::Format10_11_11:
    case DataFormat::Format2_10_10_10:
    case DataFormat::Format8_8_8_8:
    case DataFormat::Format32_32:
    case DataFormat::Format16_16_16_16:
    case DataFormat::Format32_32_32:
    case DataFormat::Format32_32_32_32:
        break;
    default:
        // The descriptor's 4-bit field also holds 15, which names no format.
        UNREACHABLE_MSG("Unsupported buffer data format: {}", static_cast<u32>(data_format));
    }
    FormatInfo result{};
    result.data_format = data_format;
    result.num_format = HostNumberFormat(guest_num, data_format);
    result.swizzle = swizzle;
    result.num_components =
        data_format == DataFormat::FormatInvalid ? 0 : AmdGpu::NumComponents(data_format);
    // Derived from the guest's formats before remapping, since num_format no longer tells, for
    // instance, whether a Uint started out as Uscaled.
    result.num_conversion = data_format == DataFormat::FormatInvalid
                                ? AmdGpu::NumberConversion::None
                                : AmdGpu::MapNumberConversion(guest_num, guest_data);
    return result;
}

Value ZeroVector(IREmitter& ir) {
    const F32 zero = ir.Imm32(0.0f);
    return ir.CompositeConstruct(zero, zero, zero, zero);
}

// The 32-bit formats are loaded and stored without a pack or unpack step, so only number formats
// whose bits can be taken as they are may get this far. A 32-bit Unorm passes because
// HostNumberFormat has already made it Uint.
void CheckRawNumberFormat(const FormatInfo& format) {
    ASSERT_MSG(format.num_format == NumberFormat::Uint || format.num_format == NumberFormat::Sint ||
                   format.num_format == NumberFormat::Float,
               "Unsupported number format {} for a 32-bit buffer data format",
               AmdGpu::NameOf(format.num_format));
}

void LowerLoad(IREmitter& ir, Inst& inst, const FormatInfo& format) {
    const Value handle = inst.Arg(0);
    const Value address = inst.Arg(1);
    const BufferInstInfo flags = inst.Flags<BufferInstInfo>();
    const NumberFormat nf = format.num_format;
    std::array<Value, 4> unpacked;
    // Spreads the leading components of a vector over `unpacked`, beginning at slot `first`, which
    // lets the four-component 16-bit case fill its slots from two dwords.
    const auto take = [&](const Value& vector, u32 count, u32 first = 0) {
        for (u32 i = 0; i < count; ++i) {
            unpacked[first + i] = ir.CompositeExtract(vector, i);
        }
    };
    switch (format.data_format) {
    case DataFormat::Format8:
        // The byte is zero-extended and unpacked as if it were four, and just the first result is
        // kept. A Unorm byte of 0x80 gives 128 / 255, about 0.502.
        take(ir.Unpack4x8(nf, U32{ir.UConvert(32, ir.LoadBufferU8(handle, address, flags))}), 1);
        break;
    case DataFormat::Format16:
        take(ir.Unpack2x16(nf, U32{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))}), 1);
        break;
    case DataFormat::Format8_8:
        // Both components come from a single 16-bit load, which fits an address counted in whole
        // elements; the upper two bytes given to the unpack are zero.
        take(ir.Unpack4x8(nf, U32{ir.UConvert(32, ir.LoadBufferU16(handle, address, flags))}), 2);
        break;
    case DataFormat::Format16_16:
        take(ir.Unpack2x16(nf, U32{ir.LoadBufferU32(1, handle, address, flags)}), 2);
        break;
    case DataFormat::Format10_11_11:
        take(ir.Unpack10_11_11(nf, U32{ir.LoadBufferU32(1, handle, address, flags)}), 3);
        break;
    case DataFormat::Format2_10_10_10:
        take(ir.Unpack2_10_10_10(nf, U32{ir.LoadBufferU32(1, handle, address, flags)}), 4);
        break;
    case DataFormat::Format8_8_8_8:
        take(ir.Unpack4x8(nf, U32{ir.LoadBufferU32(1, handle, address, flags)}), 4);
        break;
    case DataFormat::Format16_16_16_16: {
        // The first dword holds components 0 and 1, the second holds 2 and 3.
        const Value words = ir.LoadBufferU32(2, handle, address, flags);
        take(ir.Unpack2x16(nf, U32{ir.CompositeExtract(words, 0)}), 2, 0);
        take(ir.Unpack2x16(nf, U32{ir.CompositeExtract(words, 1)}), 2, 2);
        break;
    }
    case DataFormat::Format32:
    case DataFormat::Format32_32:
    case DataFormat::Format32_32_32:
    case DataFormat::Format32_32_32_32: {
        CheckRawNumberFormat(format);
        const Value loaded =
            ir.LoadBufferF32(static_cast<int>(format.num_components), handle, address, flags);
        // A one-component load yields a scalar, which cannot be taken apart like a vector.
        if (format.num_components == 1) {
            unpacked[0] = loaded;
        } else {
            take(loaded, format.num_components);
        }
        break;
    }
    default:
        UNREACHABLE_MSG("Unsupported buffer data format: {}", AmdGpu::NameOf(format.data_format));
    }
    std::array<Value, 4> components;
    for (u32 i = 0; i < 4; ++i) {
        // Slots beyond the format's component count were never filled, so they must not reach the
        // number conversion; they become 0.0 instead.
        components[i] = i < format.num_components
                            ? Value{ApplyReadNumberConversion(ir, F32{unpacked[i]},
                                                              format.num_conversion)}
                            : Value{ir.Imm32(0.0f)};
    }
    const Value texel =
        ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
    // The shuffle indexes both vectors as one list, so a selector's numeric value serves as the
    // index: 0 and 1 pick the constants 0.0 and 1.0, and 4 to 7 pick the texel's components. For a
    // Format8 load named by the instruction, (Red, Green, Blue, Red) gives indices 4, 5, 6, 4 and
    // the texel (x, 0, 0, 0) becomes (x, 0, 0, x).
    const Value constants = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f),
                                                  ir.Imm32(0.0f), ir.Imm32(0.0f));
    const auto index = [](CompSwizzle selector) {
        return static_cast<std::size_t>(selector);
    };
    inst.ReplaceUsesWith(ir.CompositeShuffle(constants, texel, index(format.swizzle.r),
                                             index(format.swizzle.g), index(format.swizzle.b),
                                             index(format.swizzle.a)));
}

void LowerStore(IREmitter& ir, Inst& inst, const FormatInfo& format) {
    const Value handle = inst.Arg(0);
    const Value address = inst.Arg(1);
    const BufferInstInfo flags = inst.Flags<BufferInstInfo>();
    const NumberFormat nf = format.num_format;
    // Output channel k takes the first input channel whose selector names k's colour.
    std::array<Value, 4> c;
    for (u32 k = 0; k < 4; ++k) {
        // Zero remains when no selector names this channel. With the selectors (Blue, Green, Red,
        // Alpha), k = 0 looks for the value 4 and finds it at p = 2, so the input's third
        // component goes into the first stored field. With (Red, Green, Blue, Red) the search ends
        // at p = 0 and the fourth input is ignored.
        c[k] = ir.Imm32(0.0f);
        for (u32 p = 0; p < 4; ++p) {
            if (format.swizzle[p] == static_cast<CompSwizzle>(4 + k)) {
                c[k] = ir.CompositeExtract(inst.Arg(2), p);
                break;
            }
        }
    }
    // Conversion follows the swizzle because the format's components are counted in stored order;
    // channels past the count are not stored and need none.
    for (u32 i = 0; i < format.num_components; ++i) {
        c[i] = ApplyWriteNumberConversion(ir, F32{c[i]}, format.num_conversion);
    }
    const F32 zero = ir.Imm32(0.0f);
    switch (format.data_format) {
    case DataFormat::Format8: {
        // The unused lanes are packed as zero and the narrowing then keeps the low byte: a Unorm
        // 1.0 packs to 0x000000FF and is stored as 0xFF.
        const U32 packed = ir.Pack4x8(nf, ir.CompositeConstruct(c[0], zero, zero, zero));
        ir.StoreBufferU8(handle, address, U8{ir.UConvert(8, packed)}, flags);
        break;
    }
    case DataFormat::Format16: {
        const U32 packed = ir.Pack2x16(nf, ir.CompositeConstruct(c[0], zero));
        ir.StoreBufferU16(handle, address, U16{ir.UConvert(16, packed)}, flags);
        break;
    }
    case DataFormat::Format8_8: {
        const U32 packed = ir.Pack4x8(nf, ir.CompositeConstruct(c[0], c[1], zero, zero));
        ir.StoreBufferU16(handle, address, U16{ir.UConvert(16, packed)}, flags);
        break;
    }
    case DataFormat::Format16_16:
        ir.StoreBufferU32(1, handle, address, ir.Pack2x16(nf, ir.CompositeConstruct(c[0], c[1])),
                          flags);
        break;
    case DataFormat::Format10_11_11:
        ir.StoreBufferU32(1, handle, address,
                          ir.Pack10_11_11(nf, ir.CompositeConstruct(c[0], c[1], c[2])), flags);
        break;
    case DataFormat::Format2_10_10_10:
        ir.StoreBufferU32(1, handle, address,
                          ir.Pack2_10_10_10(nf, ir.CompositeConstruct(c[0], c[1], c[2], c[3])),
                          flags);
        break;
    case DataFormat::Format8_8_8_8:
        ir.StoreBufferU32(1, handle, address,
                          ir.Pack4x8(nf, ir.CompositeConstruct(c[0], c[1], c[2], c[3])), flags);
        break;
    case DataFormat::Format16_16_16_16: {
        // Mirrors the load: components 0 and 1 make up the first dword, 2 and 3 the second.
        const U32 low = ir.Pack2x16(nf, ir.CompositeConstruct(c[0], c[1]));
        const U32 high = ir.Pack2x16(nf, ir.CompositeConstruct(c[2], c[3]));
        ir.StoreBufferU32(2, handle, address, ir.CompositeConstruct(low, high), flags);
        break;
    }
    case DataFormat::Format32:
    case DataFormat::Format32_32:
    case DataFormat::Format32_32_32:
    case DataFormat::Format32_32_32_32: {
        CheckRawNumberFormat(format);
        const u32 n = format.num_components;
        // A single component is passed as a scalar, matching what the one-component load returns.
        const Value value = n == 1   ? c[0]
                            : n == 2 ? ir.CompositeConstruct(c[0], c[1])
                            : n == 3 ? ir.CompositeConstruct(c[0], c[1], c[2])
                                     : ir.CompositeConstruct(c[0], c[1], c[2], c[3]);
        ir.StoreBufferF32(static_cast<int>(n), handle, address, value, flags);
        break;
    }
    default:
        UNREACHABLE_MSG("Unsupported buffer data format: {}", AmdGpu::NameOf(format.data_format));
    }
    // A store has no result to redirect, so the formatted store must be taken out explicitly, or
    // it would remain beside the raw one.
    inst.Invalidate();
}

} // Anonymous namespace

void LowerBufferFormatToRaw(IR::Program& program) {
    const Info& info = program.info;
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::LoadBufferFormatF32 && op != Opcode::StoreBufferFormatF32) {
                continue;
            }
            const FormatInfo format = BufferFormatInfo(inst, info);
            // New instructions go in front of the access, so the iterator stays on it and the loop
            // moves on without visiting them.
            IREmitter ir{*block, it};
            if (format.data_format == DataFormat::FormatInvalid) {
                LOG_WARNING(Render_Recompiler, "Skipping lowering for null buffer sharp");
                if (op == Opcode::LoadBufferFormatF32) {
                    // All four components are zero, the fourth included, with no swizzle applied,
                    // so a One selector has no effect here.
                    inst.ReplaceUsesWith(ZeroVector(ir));
                } else {
                    inst.Invalidate();
                }
                continue;
            }
            if (op == Opcode::LoadBufferFormatF32) {
                LowerLoad(ir, inst, format);
            } else {
                LowerStore(ir, inst, format);
            }
        }
    }
}

} // namespace Shader::Optimization
