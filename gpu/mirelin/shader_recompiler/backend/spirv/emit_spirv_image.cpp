// Image sampling, gathers, fetches, storage reads and writes, queries and the cube-face index.
// Texel results leave as four floats: integer texels are reinterpreted bit for bit.
#include <boost/container/static_vector.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/inst_info.h"

namespace Shader::Backend::SPIRV {

namespace {

// Emits SPIR-V image operations for IR image instructions. An emitter resolves its handle to a
// texture definition, collects the optional operands in this struct, loads the image, alone or
// joined with a sampler, and hands mask and operand list to the builder. SPIR-V reads the operand
// ids in ascending order of their mask bits, so bias, level or gradients must be added before an
// offset, and a sample index after them. Texels then pass through a shared conversion so that the
// IR sees floats whatever number type the image has; size queries return integers instead.
struct ImageOperands {
    // A null id means the operand is absent: neither bit nor id is recorded, so callers can pass
    // optional arguments unchecked. Recording both together keeps the mask and the list in step.
    void Add(spv::ImageOperandsMask bit, Id value) {
        if (!value) {
            return;
        }
        mask = mask | bit;
        operands.push_back(value);
    }

    // A constant offset from immediates, a run-time one where allowed, otherwise dropped.
    void AddOffset(EmitContext& ctx, const IR::Value& offset, bool can_use_runtime_offsets) {
        if (offset.IsEmpty()) {
            return;
        }
        if (IR::Inst* inst = offset.TryInst()) {
            const IR::Opcode op = inst->GetOpcode();
            // ConstOffset must name a constant instruction, so a vector built purely from
            // immediates is folded here instead of being referenced through its definition. The
            // raw words are reread as signed: (0xFFFFFFFF, 2) becomes the offset (-1, 2).
            if (inst->AreAllArgsImmediates() &&
                (op == IR::Opcode::CompositeConstructU32x2 || op == IR::Opcode::CompositeConstructU32x3)) {
                const u32 count = op == IR::Opcode::CompositeConstructU32x2 ? 2 : 3;
                std::array<Id, 3> components;
                for (u32 i = 0; i < count; ++i) {
                    components[i] = ctx.ConstS32(static_cast<s32>(inst->Arg(i).U32()));
                }
                Add(spv::ImageOperandsMask::ConstOffset,
                    ctx.ConstantComposite(ctx.S32[count], Sirit::List<Id>(components.data(), count)));
                return;
            }
            // Vulkan by default accepts the run-time Offset operand on gathers only, so the gather
            // emitters pass true and the sampling ones false.
            if (can_use_runtime_offsets) {
                Add(spv::ImageOperandsMask::Offset, ctx.Def(offset));
                return;
            }
            LOG_WARNING(Render_Vulkan, "Runtime offset provided to unsupported image sample instruction");
            return;
        }
        // Not an instruction, so the value is a single immediate: a scalar offset for a
        // one-dimensional coordinate.
        Add(spv::ImageOperandsMask::ConstOffset, ctx.ConstS32(static_cast<s32>(offset.U32())));
    }

    spv::ImageOperandsMask mask{};
    // The largest set added here is three ids: two gradients and an offset.
    boost::container::static_vector<Id, 4> operands;
};

// The low 16 bits of a handle index ctx.images. The mask matters because sampled handles carry a
// sampler index above them: 0x00020005 is image 5 with sampler 2.
const TextureDefinition& Texture(EmitContext& ctx, u32 handle) {
    const u32 index = handle & 0xFFFF;
    ASSERT(index < ctx.images.size());
    return ctx.images[index];
}

Id LoadImage(EmitContext& ctx, const TextureDefinition& texture) {
    return ctx.OpLoad(texture.image_type, texture.id);
}

// The sampled-image preamble: the image at the low half of the handle, the sampler at the high.
Id SampledImage(EmitContext& ctx, u32 handle) {
    const TextureDefinition& texture = Texture(ctx, handle);
    const u32 sampler = handle >> 16;
    ASSERT(sampler < ctx.samplers.size());
    // SPIR-V requires a sampled image to be consumed in the block that creates it, so the pair is
    // built anew for each operation and must not be cached across blocks.
    return ctx.OpSampledImage(texture.sampled_type, LoadImage(ctx, texture),
                              ctx.OpLoad(ctx.sampler_type, ctx.samplers[sampler]));
}

// The bitcast keeps the bits and does not convert the number: integer 1 leaves as the float with
// bit pattern 0x00000001, not as 1.0.
Id ToFloats(EmitContext& ctx, const TextureDefinition& texture, Id texel) {
    return texture.is_integer ? ctx.OpBitcast(ctx.F32[4], texel) : texel;
}

// A depth-compare result as (d, 0, 0, 0).
Id WidenDepth(EmitContext& ctx, const TextureDefinition& texture, Id depth) {
    const Id value = texture.is_integer ? ctx.OpBitcast(ctx.F32[1], depth) : depth;
    return ctx.OpCompositeConstruct(ctx.F32[4], value, ctx.f32_zero_value, ctx.f32_zero_value, ctx.f32_zero_value);
}

} // namespace

Id EmitImageSampleImplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id bias, const IR::Value& offset) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    // The bias is optional and, having the lowest mask bit, goes in ahead of the offset.
    operands.Add(spv::ImageOperandsMask::Bias, bias);
    operands.AddOffset(ctx, offset, false);
    const Id texel = ctx.OpImageSampleImplicitLod((*texture.data_types)[4], SampledImage(ctx, handle), coords,
                                                  operands.mask, operands.operands);
    return ToFloats(ctx, texture, texel);
}

Id EmitImageSampleExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, const IR::Value& offset) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    // The explicit-level opcode is invalid without a Lod or Grad operand, so a missing level
    // becomes the constant 0.0 rather than being left out.
    operands.Add(spv::ImageOperandsMask::Lod, lod ? lod : ctx.f32_zero_value);
    operands.AddOffset(ctx, offset, false);
    const Id texel = ctx.OpImageSampleExplicitLod((*texture.data_types)[4], SampledImage(ctx, handle), coords,
                                                  operands.mask, operands.operands);
    return ToFloats(ctx, texture, texel);
}

Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id dref, Id bias,
                                  const IR::Value& offset) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    operands.Add(spv::ImageOperandsMask::Bias, bias);
    operands.AddOffset(ctx, offset, false);
    // A depth comparison yields one scalar, hence component type 1 here and the widening
    // afterwards to the four-float shape shared with ordinary samples.
    const Id depth = ctx.OpImageSampleDrefImplicitLod((*texture.data_types)[1], SampledImage(ctx, handle), coords,
                                                      dref, operands.mask, operands.operands);
    return WidenDepth(ctx, texture, depth);
}

Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id dref, Id lod,
                                  const IR::Value& offset) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    // As in the plain explicit-level sample, level 0.0 stands in for an absent one because the
    // opcode demands a level.
    operands.Add(spv::ImageOperandsMask::Lod, lod ? lod : ctx.f32_zero_value);
    operands.AddOffset(ctx, offset, false);
    const Id depth = ctx.OpImageSampleDrefExplicitLod((*texture.data_types)[1], SampledImage(ctx, handle), coords,
                                                      dref, operands.mask, operands.operands);
    return WidenDepth(ctx, texture, depth);
}

Id EmitImageGather(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, const IR::Value& offset) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    operands.AddOffset(ctx, offset, true);
    // The gathered channel is carried in the instruction's flags, not in an argument. SPIR-V wants
    // it as a constant id: 1 collects the second component of four neighbouring texels.
    const u32 component = inst->Flags<IR::TextureInstInfo>().gather_comp.Value();
    const Id texel = ctx.OpImageGather((*texture.data_types)[4], SampledImage(ctx, handle), coords,
                                       ctx.ConstU32(component), operands.mask, operands.operands);
    return ToFloats(ctx, texture, texel);
}

Id EmitImageGatherDref(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, const IR::Value& offset, Id dref) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    operands.AddOffset(ctx, offset, true);
    // Unlike the compare samples, a compare gather already returns four values, one per texel of
    // the footprint, so it needs only the bit conversion and no widening.
    const Id texel = ctx.OpImageDrefGather((*texture.data_types)[4], SampledImage(ctx, handle), coords, dref,
                                           operands.mask, operands.operands);
    return ToFloats(ctx, texture, texel);
}

Id EmitImageGradient(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id dx, Id dy, const IR::Value& offset,
                     const IR::Value&) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    // One Grad bit covers two ids, which Add cannot express, so mask and list are updated by hand.
    // The order is the x derivative, then y, both ahead of any offset.
    if (dx && dy) {
        operands.mask = operands.mask | spv::ImageOperandsMask::Grad;
        operands.operands.push_back(dx);
        operands.operands.push_back(dy);
    }
    operands.AddOffset(ctx, offset, false);
    const Id texel = ctx.OpImageSampleExplicitLod((*texture.data_types)[4], SampledImage(ctx, handle), coords,
                                                  operands.mask, operands.operands);
    return ToFloats(ctx, texture, texel);
}

Id EmitImageQueryLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords) {
    // The two floats are the mip level that would be accessed and the computed level of detail
    // relative to the base level.
    return ctx.OpImageQueryLod(ctx.F32[2], SampledImage(ctx, handle), coords);
}

// Builds four unsigned integers: the sizes the view has, zeros for those it lacks, and the level
// count in the last slot, or 0 when has_mips is false.
Id EmitImageQueryDimensions(EmitContext& ctx, IR::Inst*, u32 handle, Id lod, bool has_mips) {
    const TextureDefinition& texture = Texture(ctx, handle);
    const Id image = LoadImage(ctx, texture);
    // The guest descriptor is read for its checks, as every binding does.
    (void)ctx.info.images[handle & 0xFFFF].GetSharp(ctx.info);
    const Id levels = has_mips ? ctx.OpImageQueryLevels(ctx.U32[1], image) : ctx.u32_zero_value;
    const auto size = [&](u32 components, bool always_plain) {
        // The level-taking size query is only valid on sampled, single-sample images. Storage
        // images, and multisampled ones through always_plain, must use the plain form.
        if (texture.is_storage || always_plain) {
            return ctx.OpImageQuerySize(ctx.U32[components], image);
        }
        return ctx.OpImageQuerySizeLod(ctx.U32[components], image, lod ? lod : ctx.u32_zero_value);
    };
    const Id zero = ctx.u32_zero_value;
    switch (texture.view_type) {
    case AmdGpu::ImageType::Color1D:
        return ctx.OpCompositeConstruct(ctx.U32[4], size(1, false), zero, zero, levels);
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Color1DArray:
        // The size vector is flattened into the result. A 2D image of 256 by 128 with 9 levels
        // gives (256, 128, 0, 9); a 1D array puts its layer count in the second slot.
        return ctx.OpCompositeConstruct(ctx.U32[4], size(2, false), zero, levels);
    case AmdGpu::ImageType::Color3D:
    case AmdGpu::ImageType::Color2DArray:
        // Three components fill the first three slots, the third being depth or layer count, so no
        // zero padding is needed.
        return ctx.OpCompositeConstruct(ctx.U32[4], size(3, false), levels);
    case AmdGpu::ImageType::Color2DMsaa:
        return ctx.OpCompositeConstruct(ctx.U32[4], size(2, true), zero, levels);
    default:
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
}

Id EmitImageRead(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, Id ms) {
    const TextureDefinition& texture = Texture(ctx, handle);
    const Id type = (*texture.data_types)[4];
    ImageOperands operands;
    Id texel;
    if (texture.is_storage) {
        // Reading a storage image at a chosen level needs host support. Without it emission stops
        // here, whereas EmitImageWrite has a fallback.
        if (lod) {
            if (!ctx.profile.supports_image_load_store_lod) {
                UNREACHABLE_MSG("Unsupported ImageRead with Lod");
            }
            operands.Add(spv::ImageOperandsMask::Lod, lod);
        }
        texel = ctx.OpImageRead(type, LoadImage(ctx, texture), coords, operands.mask, operands.operands);
    } else {
        const Id image = LoadImage(ctx, texture);
        if (texture.view_type == AmdGpu::ImageType::Color2DMsaa) {
            if (ms) {
                // The modulo keeps the index within the image's sample count: sample 5 of a
                // 4-sample image reads sample 1. A level is not passed, since multisampled images
                // have just one.
                operands.Add(spv::ImageOperandsMask::Sample,
                             ctx.OpUMod(ctx.U32[1], ms, ctx.OpImageQuerySamples(ctx.U32[1], image)));
            }
        } else {
            if (ms) {
                LOG_ERROR(Render_Recompiler, "image is not MS but ms operand is provided");
            }
            // A null level adds no operand, and the fetch then reads the base level. A stray
            // sample index is logged above and otherwise ignored.
            operands.Add(spv::ImageOperandsMask::Lod, lod);
        }
        texel = ctx.OpImageFetch(type, image, coords, operands.mask, operands.operands);
    }
    return ToFloats(ctx, texture, texel);
}

void EmitImageWrite(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, Id ms, Id color) {
    const TextureDefinition& texture = Texture(ctx, handle);
    // The reverse of ToFloats: integer data arrives as float bits and must regain the image's
    // component type before the write.
    const Id texel = texture.is_integer ? ctx.OpBitcast((*texture.data_types)[4], color) : color;
    ImageOperands operands;
    // The level is recorded only where the host accepts it. On the fallback path it selects a
    // switch case instead, so the shared operands must not contain it.
    if (lod && ctx.profile.supports_image_load_store_lod) {
        operands.Add(spv::ImageOperandsMask::Lod, lod);
    }
    operands.Add(spv::ImageOperandsMask::Sample, ms);
    if (!lod || ctx.profile.supports_image_load_store_lod) {
        ctx.OpImageWrite(LoadImage(ctx, texture), coords, texel, operands.mask, operands.operands);
        return;
    }
    // Without level writes on the host, each level is its own binding of an image array. The
    // array is indexed with constants only, one case per declared level; a level past them
    // writes nothing.
    LOG_WARNING(Render, "Fallback for ImageWrite with LOD");
    ASSERT(texture.mip_fallback_mode == MipStorageFallbackMode::DynamicIndex);
    const u32 levels = texture.levels;
    const Id merge = ctx.OpLabel();
    std::vector<u32> literals;
    std::vector<Id> labels;
    for (u32 level = 0; level < levels; ++level) {
        // Labels are reserved before the switch because its instruction names the case blocks
        // ahead of their emission. With 3 levels, literals 0, 1 and 2 get a block each.
        literals.push_back(level);
        labels.push_back(ctx.OpLabel());
    }
    // The merge declaration must directly precede the switch, with no instruction between them.
    // Using merge as the default target is what makes an out-of-range level skip the write.
    ctx.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    ctx.OpSwitch(lod, merge, literals, labels);
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::UniformConstant, texture.image_type);
    for (u32 level = 0; level < levels; ++level) {
        ctx.AddLabel(labels[level]);
        const Id image = ctx.OpLoad(texture.image_type, ctx.OpAccessChain(pointer_type, texture.id, ctx.ConstU32(level)));
        ctx.OpImageWrite(image, coords, texel, operands.mask, operands.operands);
        ctx.OpBranch(merge);
    }
    ctx.AddLabel(merge);
    // The current block is now merge, not the one the instruction began in. Code that names the
    // predecessor block, such as phi operands, depends on this being updated.
    ctx.last_label = merge;
}

Id EmitCubeFaceIndex(EmitContext& ctx, IR::Inst*, Id cube_coords) {
    // The opcode comes from an AMD extension and has no substitute here, so a host lacking it
    // stops emission.
    if (!ctx.profile.supports_native_cube_calc) {
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
    return ctx.OpCubeFaceIndexAMD(ctx.F32[1], cube_coords);
}

} // namespace Shader::Backend::SPIRV
