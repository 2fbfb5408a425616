// Reads and writes of attributes, built-ins, tessellation arrays and patches, user data held in
// the push block, constant reads and typed storage-buffer access.
#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shim/ps4_settings.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Attribute;

// Relies on the parameter enumerators being contiguous, as does the subtraction in ParamIndex.
bool IsParam(Attribute attribute) {
    return attribute >= Attribute::Param0 && attribute <= Attribute::Param31;
}

// Callers test IsParam first. An attribute below Param0 would wrap around to a huge unsigned
// index.
u32 ParamIndex(Attribute attribute) {
    return static_cast<u32>(attribute) - static_cast<u32>(Attribute::Param0);
}

bool IsRenderTarget(Attribute attribute) {
    return attribute >= Attribute::RenderTarget0 && attribute <= Attribute::RenderTarget7;
}

// A dynamic index kept inside a declared array of `size` elements.
Id ClampIndex(EmitContext& ctx, Id index, u32 size) {
    // The comparison is unsigned, so an index that went negative counts as very large and lands on
    // the last element. With size 4, index 7 becomes 3; with size 0 the limit is 0 instead of
    // wrapping to the largest u32.
    return ctx.OpUMin(ctx.U32[1], index, ctx.ConstU32(size == 0 ? 0 : size - 1));
}

// Without a component the variable itself must be a scalar float; with one it is a vector or array
// and the pointer has to be narrowed first.
Id LoadInputFloat(EmitContext& ctx, Id variable, std::optional<u32> component) {
    if (!component) {
        return ctx.OpLoad(ctx.F32[1], variable);
    }
    return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(ctx.input_f32, variable, ctx.ConstU32(*component)));
}

Id LoadInputU32(EmitContext& ctx, Id variable, std::optional<u32> component = std::nullopt) {
    // An undeclared built-in has a null id, so this stops at the faulty request instead of
    // emitting a load from nothing.
    ASSERT(variable);
    if (!component) {
        return ctx.OpLoad(ctx.U32[1], variable);
    }
    return ctx.OpLoad(ctx.U32[1], ctx.OpAccessChain(ctx.input_u32, variable, ctx.ConstU32(*component)));
}

// The first dword of a vector access with the buffer's dword offset added, once for all its
// elements.
Id VectorBase(EmitContext& ctx, u32 handle, Id index) {
    ASSERT(handle < ctx.buffers.size());
    // A null id means the buffer has no offset to apply, and the addition is then left out of the
    // module. The result has to go to BufferElement and not to BufferPointer, which would add the
    // offset a second time.
    if (const Id offset = ctx.buffers[handle].offsets[static_cast<u32>(PointerSize::B32)]) {
        return ctx.OpIAdd(ctx.U32[1], index, offset);
    }
    return index;
}

// Element `index` of one view of a buffer, the buffer's offset already added.
Id BufferElement(EmitContext& ctx, u32 handle, PointerType view, Id index) {
    const BufferSpv& spv = ctx.buffers[handle][view];
    ASSERT_MSG(spv.id, "Buffer {} has no view of this element type", handle);
    // The first index, zero, selects the block's only used member, the array of elements; the
    // second selects the element. `index` counts elements of the view, not bytes.
    return ctx.OpAccessChain(spv.pointer_type, spv.id, ctx.u32_zero_value, index);
}

// Element `index` (plus the buffer's offset of this width) of one view of a buffer.
Id BufferPointer(EmitContext& ctx, u32 handle, PointerType view, PointerSize size, Id index) {
    ASSERT(handle < ctx.buffers.size());
    // Each element width has its own offset id, so `size` has to match the width of `view`: a
    // dword offset applied to a byte view would point to the wrong element.
    if (const Id offset = ctx.buffers[handle].offsets[static_cast<u32>(size)]) {
        index = ctx.OpIAdd(ctx.U32[1], index, offset);
    }
    return BufferElement(ctx, handle, view, index);
}

// Loads consecutive elements one by one, so the data needs no vector alignment. Index 10 with an
// offset of 2 and a count of 3 gives base 12 and reads elements 12, 13 and 14. The count may not
// exceed 4, the size of the local array.
Id LoadVector(EmitContext& ctx, u32 handle, Id index, PointerType view, Id scalar, Id vector,
              u32 count) {
    std::array<Id, 4> values;
    const Id base = VectorBase(ctx, handle, index);
    for (u32 i = 0; i < count; ++i) {
        const Id element = i == 0 ? base : ctx.OpIAdd(ctx.U32[1], base, ctx.ConstU32(i));
        values[i] = ctx.OpLoad(scalar, BufferElement(ctx, handle, view, element));
    }
    // A composite needs at least two parts, so a single element is returned as the plain scalar
    // and `vector` is not used.
    return count == 1 ? values[0] : ctx.OpCompositeConstruct(vector, Sirit::List<Id>(values.data(), count));
}

// Mirrors LoadVector and writes each component with a separate store, so the vector is not written
// as one unit. Other elements of the buffer stay untouched, which is why a three-element store
// leaves the fourth dword as it was.
void StoreVector(EmitContext& ctx, u32 handle, Id index, Id value, PointerType view, Id scalar,
                 u32 count) {
    const Id base = VectorBase(ctx, handle, index);
    for (u32 i = 0; i < count; ++i) {
        const Id element = i == 0 ? base : ctx.OpIAdd(ctx.U32[1], base, ctx.ConstU32(i));
        // A scalar cannot be taken apart with OpCompositeExtract, so a count of 1 stores the value
        // itself.
        const Id component = count == 1 ? value : ctx.OpCompositeExtract(scalar, value, i);
        ctx.OpStore(BufferElement(ctx, handle, view, element), component);
    }
}

// The fragment coordinate on the guest's 1920 x 1080 grid, whatever the host scene size.
Id RescaleFragCoord(EmitContext& ctx, Id value, u32 component) {
    const Id pointer = ctx.TypePointer(spv::StorageClass::PushConstant, ctx.U32[1]);
    const Id scene = ctx.OpLoad(
        ctx.U32[1], ctx.OpAccessChain(pointer, ctx.push_data_block, ctx.ConstU32(PushData::SceneSizeIndex)));
    // The scene size is one dword with the width in the low 16 bits and the height in the high 16,
    // hence the bit offset of 0 or 16.
    const Id size = ctx.OpBitFieldUExtract(ctx.U32[1], scene, ctx.ConstU32(component * 16), ctx.ConstU32(16));
    const f32 guest = component == 0 ? 1920.0f : 1080.0f;
    // A size of zero is replaced by the guest's own size before the division, which makes the
    // factor 1 and avoids dividing by zero.
    const Id host = ctx.OpSelect(ctx.F32[1], ctx.OpIEqual(ctx.U1[1], size, ctx.u32_zero_value),
                                 ctx.ConstF32(guest), ctx.OpConvertUToF(ctx.F32[1], size));
    // On a 3840 pixel wide scene the factor is 1920 / 3840 = 0.5, so host x 1000 reaches the
    // shader as 500.
    return ctx.OpFMul(ctx.F32[1], value, ctx.OpFDiv(ctx.F32[1], ctx.ConstF32(guest), host));
}

} // namespace

// Finds the register's slot by adding its position in the stage's mask to the slots taken by
// earlier stages. EmitSPIRV moves that counter only after the body, so it is constant while this
// stage is emitted.
Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg) {
    const u32 index = ctx.binding.user_data + ctx.info.ud_mask.Index(reg);
    ASSERT_MSG(index < PushData::NumUdRegs,
               "Shader {:#x}: user-data slot {} lies past the push block's 16", ctx.info.pgm_hash, index);
    // The slots are packed four to a vector, so the index splits into a member and a component:
    // slot 6 is component 2 of the second vector after UdRegsIndex.
    const Id pointer = ctx.TypePointer(spv::StorageClass::PushConstant, ctx.U32[1]);
    const Id value = ctx.OpLoad(
        ctx.U32[1], ctx.OpAccessChain(pointer, ctx.push_data_block,
                                      ctx.ConstU32(PushData::UdRegsIndex + index / 4), ctx.ConstU32(index % 4)));
    ctx.Name(value, fmt::format("ud_{}", static_cast<u32>(reg)));
    return value;
}

// Reads a constant either from the flattened buffer or, at run time, from the guest address.
Id EmitReadConst(EmitContext& ctx, IR::Inst* inst, Id base, Id offset) {
    const u32 flat_offset = inst->Flags<u32>();
    // The instruction's flags hold its place in the flattened buffer. With direct memory access
    // enabled, 0 sends the read to the dynamic function, which takes the base and offset; in all
    // other cases those two operands are ignored.
    if (EmulatorSettingsImpl::IsDirectMemoryAccessEnabled() && flat_offset == 0) {
        return ctx.OpFunctionCall(ctx.U32[1], ctx.read_const_dynamic, base, offset);
    }
    return ctx.EmitFlatbufferLoad(ctx.ConstU32(flat_offset));
}

Id EmitReadConstBuffer(EmitContext& ctx, u32 handle, Id index) {
    return ctx.OpLoad(ctx.U32[1], BufferPointer(ctx, handle, PointerType::U32, PointerSize::B32, index));
}

// Returns a 32-bit float whatever the attribute's declared type, so integer parameters are handed
// over as raw bits. `vertex` matters only for parameters declared as arrays and for Position0.
Id EmitGetAttribute(EmitContext& ctx, IR::Attribute attribute, u32 component, u32 vertex) {
    if (IsParam(attribute)) {
        const SpirvAttribute& param = ctx.input_params[ParamIndex(attribute)];
        ASSERT_MSG(param.id, "Read of undeclared attribute {}", attribute);
        Id value;
        if (param.is_array) {
            ASSERT(param.num_components > 1);
            // Parameters loaded beforehand are values, not pointers, so the component is extracted
            // from the vertex's entry. The others are reached through a pointer with the vertex as
            // the first index and the component as the second.
            if (param.is_loaded) {
                value = ctx.OpCompositeExtract(param.component_type, param.id_array[vertex], component);
            } else {
                value = ctx.OpLoad(param.component_type,
                                   ctx.OpAccessChain(param.pointer_type, param.id, ctx.ConstU32(vertex),
                                                     ctx.ConstU32(component)));
            }
        } else {
            ASSERT(!param.is_loaded);
            // A one-component parameter is itself a pointer to a scalar and cannot be indexed, so
            // `component` is ignored for it.
            value = param.num_components < 2
                        ? ctx.OpLoad(param.component_type, param.id)
                        : ctx.OpLoad(param.component_type,
                                     ctx.OpAccessChain(param.pointer_type, param.id, ctx.ConstU32(component)));
        }
        // The bitcast keeps the bits and does not convert the number: an integer 1 arrives as the
        // float with bit pattern 1, not as 1.0.
        return param.is_integer ? ctx.OpBitcast(ctx.F32[1], value) : value;
    }
    const bool amd = ctx.profile.supports_amd_shader_explicit_vertex_parameter;
    // The KHR built-ins carry three weights; the guest's two are the second and third.
    const u32 bary_component = amd ? component : component + 1;
    switch (attribute) {
    case Attribute::Position0: {
        // The position is an input only for geometry shaders here. It is reached as member 0 of
        // the per-vertex block of the chosen vertex.
        ASSERT(ctx.sw_stage == SwStage::Geometry);
        return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(ctx.input_f32, ctx.gl_in, ctx.ConstU32(vertex),
                                                        ctx.u32_zero_value, ctx.ConstU32(component)));
    }
    case Attribute::FragCoord: {
        const Id value = LoadInputFloat(ctx, ctx.frag_coord, component);
        // Only x and y depend on the scene size; depth and the w component pass through unchanged.
        return component < 2 ? RescaleFragCoord(ctx, value, component) : value;
    }
    case Attribute::BaryCoordNoPersp:
        return LoadInputFloat(ctx, ctx.bary_coord_nopersp, bary_component);
    case Attribute::BaryCoordNoPerspSample:
        return LoadInputFloat(ctx, ctx.bary_coord_nopersp_sample, bary_component);
    case Attribute::BaryCoordSmooth:
        // The KHR path has one perspective-correct variable, from which the centroid and sample
        // forms below are derived. The AMD path has a separate built-in for each.
        return LoadInputFloat(ctx, amd ? ctx.bary_coord_smooth : ctx.bary_coord, bary_component);
    case Attribute::BaryCoordSmoothCentroid:
        // The AMD built-in holds just the two weights, so the component is used as it is; the
        // interpolated KHR vector has three and needs the shifted one.
        if (amd) {
            return LoadInputFloat(ctx, ctx.bary_coord_smooth_centroid, component);
        }
        return ctx.OpCompositeExtract(ctx.F32[1], ctx.OpInterpolateAtCentroid(ctx.F32[3], ctx.bary_coord),
                                      bary_component);
    case Attribute::BaryCoordSmoothSample:
        if (amd) {
            return LoadInputFloat(ctx, ctx.bary_coord_smooth_sample, component);
        }
        return ctx.OpCompositeExtract(
            ctx.F32[1],
            ctx.OpInterpolateAtSample(ctx.F32[3], ctx.bary_coord, ctx.OpLoad(ctx.U32[1], ctx.sample_index)),
            bary_component);
    case Attribute::BaryCoordPullModel: {
        ASSERT_MSG(component < 3, "Invalid BaryCoordPullModel component {}", component);
        if (amd) {
            return LoadInputFloat(ctx, ctx.bary_coord_pull_model, component);
        }
        // The guest expects the first two weights divided by w and then 1/w itself. The fourth
        // fragment coordinate already is 1/w, so component 2 returns it and components 0 and 1
        // multiply the second and third weight by it.
        const Id w = LoadInputFloat(ctx, ctx.frag_coord, 3);
        if (component == 2) {
            return w;
        }
        return ctx.OpFMul(ctx.F32[1], LoadInputFloat(ctx, ctx.bary_coord, component + 1), w);
    }
    case Attribute::TessellationEvaluationPointU:
        return LoadInputFloat(ctx, ctx.tess_coord, 0);
    case Attribute::TessellationEvaluationPointV:
        return LoadInputFloat(ctx, ctx.tess_coord, 1);
    default:
        UNREACHABLE_MSG("Read attribute {}", attribute);
    }
}

Id EmitGetAttributeU1(EmitContext& ctx, IR::Attribute attribute, u32 component) {
    // Both attributes are single booleans, so there is no other component to ask for.
    ASSERT(component == 0);
    switch (attribute) {
    case Attribute::IsHelperInvocation:
        return ctx.OpLoad(ctx.U1[1], ctx.helper_invocation);
    case Attribute::IsFrontFace:
        return ctx.OpLoad(ctx.U1[1], ctx.front_facing);
    default:
        UNREACHABLE_MSG("Unsupported U1 attribute {}", attribute);
    }
}

// Serves the integer built-ins. Those passed without a component are scalars; workgroup and
// invocation ids and the masks are vectors or arrays and need one.
Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attribute, u32 component) {
    switch (attribute) {
    case Attribute::RenderTargetIndex:
        return LoadInputU32(ctx, ctx.output_layer);
    case Attribute::VertexId:
        return LoadInputU32(ctx, ctx.vertex_index);
    case Attribute::PrimitiveId:
        return LoadInputU32(ctx, ctx.primitive_id);
    case Attribute::InstanceId:
        return LoadInputU32(ctx, ctx.instance_id);
    case Attribute::SampleIndex:
        return LoadInputU32(ctx, ctx.sample_index);
    case Attribute::WorkgroupId:
        return LoadInputU32(ctx, ctx.workgroup_id, component);
    case Attribute::WorkgroupIndex:
        // The index is a value that already exists in the module and not a variable, so it is
        // returned without a load. The assertion catches a program that reads it without its
        // having been defined.
        ASSERT(ctx.workgroup_index_id);
        return ctx.workgroup_index_id;
    case Attribute::LocalInvocationId:
        return LoadInputU32(ctx, ctx.local_invocation_id, component);
    case Attribute::LocalInvocationIndex:
        return LoadInputU32(ctx, ctx.local_invocation_index);
    case Attribute::InvocationId:
        ASSERT(ctx.sw_stage == SwStage::Geometry || ctx.sw_stage == SwStage::TessellationControl);
        return LoadInputU32(ctx, ctx.invocation_id);
    case Attribute::PatchVertices:
        ASSERT(ctx.sw_stage == SwStage::TessellationControl);
        return LoadInputU32(ctx, ctx.patch_vertices);
    case Attribute::PackedHullInvocationInfo: {
        ASSERT(ctx.sw_stage == SwStage::TessellationControl);
        // The invocation id belongs at bit 8 of the packed word, with the other fields left at
        // zero: invocation 3 gives 0x300. A passthrough stage gets a constant zero.
        if (ctx.runtime_info.sw.tcs.IsPassthrough()) {
            return ctx.u32_zero_value;
        }
        return ctx.OpShiftLeftLogical(ctx.U32[1], LoadInputU32(ctx, ctx.invocation_id), ctx.ConstU32(8));
    }
    case Attribute::SampleMask:
        // The sample mask built-in is an array of 32-bit words, and the first one covers samples 0
        // to 31.
        return LoadInputU32(ctx, ctx.sample_mask_in, 0);
    case Attribute::SubgroupLtMask:
        return LoadInputU32(ctx, ctx.subgroup_lt_mask, component);
    case Attribute::BaseVertex:
        return LoadInputU32(ctx, ctx.base_vertex);
    case Attribute::BaseInstance:
        return LoadInputU32(ctx, ctx.base_instance);
    default:
        UNREACHABLE_MSG("Read U32 attribute {}", attribute);
    }
}

// Takes every value as a 32-bit float and reinterprets its bits where the output is an integer.
// Attributes without components ignore `element`.
void EmitSetAttribute(EmitContext& ctx, IR::Attribute attribute, Id value, u32 element) {
    const auto store_float = [&](Id variable, std::optional<u32> index) {
        ASSERT(variable);
        const Id pointer =
            index ? ctx.OpAccessChain(ctx.output_f32, variable, ctx.ConstU32(*index)) : variable;
        ctx.OpStore(pointer, value);
    };
    const auto store_record = [&](const SpirvAttribute& record) {
        ASSERT_MSG(record.id, "Write of undeclared attribute {}", attribute);
        // An integer output gets the float's bits unchanged, the reverse of the bitcast in
        // EmitGetAttribute.
        const Id converted = record.is_integer ? ctx.OpBitcast(record.component_type, value) : value;
        const Id pointer = record.num_components == 1
                               ? record.id
                               : ctx.OpAccessChain(record.pointer_type, record.id, ctx.ConstU32(element));
        ctx.OpStore(pointer, converted);
    };
    if (IsRenderTarget(attribute)) {
        // The enum value serves directly as the index, without the subtraction that parameters
        // need, so it depends on render targets starting the enum at 0.
        store_record(ctx.frag_outputs[static_cast<u32>(attribute)]);
        return;
    }
    if (IsParam(attribute)) {
        // A local stage feeds tessellation control, whose reads may use an index known only at run
        // time. Its parameters therefore live in one array indexed by parameter and component, not
        // in separate variables.
        if (ctx.hw_stage == HwStage::Local) {
            ASSERT(ctx.output_attr_array);
            ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, ctx.output_attr_array,
                                          ctx.ConstU32(ParamIndex(attribute)), ctx.ConstU32(element)),
                        value);
            return;
        }
        store_record(ctx.output_params[ParamIndex(attribute)]);
        return;
    }
    switch (attribute) {
    case Attribute::Depth:
        store_float(ctx.frag_depth, std::nullopt);
        return;
    case Attribute::Position0:
        store_float(ctx.output_position, element);
        return;
    case Attribute::ClipDistance: {
        // Emulation applies only to a vertex shader that also runs as the hardware's vertex stage;
        // a vertex shader in front of tessellation or geometry keeps all its distances.
        const bool emulated = ctx.sw_stage == SwStage::Vertex && ctx.hw_stage == HwStage::Vertex &&
                              ctx.profile.needs_clip_distance_emulation;
        if (emulated && element >= 4) {
            // The emulated distances travel in one four-float output.
            if (!ctx.warned_clip_distance_overflow) {
                ctx.warned_clip_distance_overflow = true;
                LOG_WARNING(Render_Recompiler,
                            "Shader {:#x} writes clip distance {}; only 0 to 3 are emulated",
                            ctx.info.pgm_hash, element);
            }
            return;
        }
        store_float(ctx.clip_distances, element);
        return;
    }
    case Attribute::CullDistance:
        store_float(ctx.cull_distances, element);
        return;
    case Attribute::RenderTargetIndex:
        ASSERT(ctx.output_layer);
        // The value carries an integer in its bits, so it is reinterpreted and not converted; a
        // conversion would turn layer 2 into layer 0.
        ctx.OpStore(ctx.output_layer, ctx.OpBitcast(ctx.U32[1], value));
        return;
    case Attribute::ViewportIndex:
        ASSERT(ctx.output_viewport_index);
        ctx.OpStore(ctx.output_viewport_index, ctx.OpBitcast(ctx.U32[1], value));
        return;
    case Attribute::PointSize:
        store_float(ctx.output_point_size, std::nullopt);
        return;
    case Attribute::StencilRef:
        // Without the extension there is no stencil output to write, so the store is dropped.
        // SetupCapabilities declares the export under the same flag.
        if (ctx.profile.supports_shader_stencil_export) {
            ctx.OpStore(ctx.stencil_ref, ctx.OpBitcast(ctx.S32[1], value));
        }
        return;
    case Attribute::SampleMask:
        ctx.OpStore(ctx.OpAccessChain(ctx.output_u32, ctx.sample_mask, ctx.u32_zero_value),
                    ctx.OpBitcast(ctx.U32[1], value));
        return;
    default:
        UNREACHABLE_MSG("Write attribute {}", attribute);
    }
}

// All three indices can be computed by the shader, so each is clamped to its declared bound. With
// 3 input vertices, vertex 5 reads vertex 2 instead of leaving the array.
Id EmitGetTessGenericAttribute(EmitContext& ctx, Id vertex, Id attribute, Id component) {
    ASSERT(ctx.input_attr_array);
    return ctx.OpLoad(ctx.F32[1],
                      ctx.OpAccessChain(ctx.input_f32, ctx.input_attr_array,
                                        ClampIndex(ctx, vertex, ctx.tess_input_vertices),
                                        ClampIndex(ctx, attribute, ctx.tess_input_attrs),
                                        ClampIndex(ctx, component, 4)));
}

// Reads back what the control stage has written, hence the output pointer type and the output
// bounds. Any vertex of the patch may be named, not just the invocation's own.
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id vertex, Id attribute, Id component) {
    ASSERT(ctx.output_attr_array);
    return ctx.OpLoad(ctx.F32[1],
                      ctx.OpAccessChain(ctx.output_f32, ctx.output_attr_array,
                                        ClampIndex(ctx, vertex, ctx.tess_output_vertices),
                                        ClampIndex(ctx, attribute, ctx.tess_output_attrs),
                                        ClampIndex(ctx, component, 4)));
}

// There is no vertex parameter: the slot comes from the invocation id, so an invocation writes to
// its own output vertex. Attribute and component remain dynamic and are clamped.
void EmitSetTcsGenericAttribute(EmitContext& ctx, Id value, Id attribute, Id component) {
    ASSERT(ctx.output_attr_array);
    const Id invocation =
        ClampIndex(ctx, ctx.OpLoad(ctx.U32[1], ctx.invocation_id), ctx.tess_output_vertices);
    ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, ctx.output_attr_array, invocation,
                                  ClampIndex(ctx, attribute, ctx.tess_output_attrs),
                                  ClampIndex(ctx, component, 4)),
                value);
}

namespace {
Id PatchPointer(EmitContext& ctx, IR::Patch patch, bool output) {
    // Patch components are packed four to a vector: the component 6 places after Component0 is
    // component 2 of the second patch variable. A patch below Component0 would wrap this index,
    // but the assertion checks the lower bound first.
    const u32 index = static_cast<u32>(patch) - static_cast<u32>(IR::Patch::Component0);
    ASSERT(patch >= IR::Patch::Component0 && index / 4 < ctx.patches.size() && ctx.patches[index / 4]);
    return ctx.OpAccessChain(output ? ctx.output_f32 : ctx.input_f32, ctx.patches[index / 4],
                             ctx.ConstU32(index % 4));
}
} // namespace

Id EmitGetPatch(EmitContext& ctx, IR::Patch patch) {
    return ctx.OpLoad(ctx.F32[1],
                      PatchPointer(ctx, patch, ctx.sw_stage == SwStage::TessellationControl));
}

// Routes tessellation factors to the built-in level arrays and everything else to the generic
// patch variables.
void EmitSetPatch(EmitContext& ctx, IR::Patch patch, Id value) {
    switch (patch) {
    case IR::Patch::TessellationLodLeft:
    case IR::Patch::TessellationLodTop:
    case IR::Patch::TessellationLodRight:
    case IR::Patch::TessellationLodBottom:
        ASSERT(ctx.output_tess_level_outer);
        ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, ctx.output_tess_level_outer,
                                      ctx.ConstU32(static_cast<u32>(patch))),
                    value);
        return;
    case IR::Patch::TessellationLodInteriorU:
    case IR::Patch::TessellationLodInteriorV:
        ASSERT(ctx.output_tess_level_inner);
        ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, ctx.output_tess_level_inner,
                                      ctx.ConstU32(static_cast<u32>(patch) -
                                                   static_cast<u32>(IR::Patch::TessellationLodInteriorU))),
                    value);
        return;
    default:
        // Patch values between the factors and the generic components have no output here and are
        // fatal. PatchPointer checks the position against the declared patch variables as well.
        if (patch < IR::Patch::Component0 || patch > IR::Patch::Component119) {
            UNREACHABLE_MSG("Patch {}", static_cast<u32>(patch));
        }
        ctx.OpStore(PatchPointer(ctx, patch, true), value);
        return;
    }
}

// Generates a load and a store that touch exactly one element. View, offset width and value type
// must describe the same size, because the index counts elements of that size.
#define BUFFER_SCALAR(name, view, size, type)                                                      \
    Id EmitLoadBuffer##name(EmitContext& ctx, IR::Inst*, u32 handle, Id index) {                   \
        return ctx.OpLoad(type, BufferPointer(ctx, handle, PointerType::view, PointerSize::size,    \
                                              index));                                             \
    }                                                                                              \
    void EmitStoreBuffer##name(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {      \
        ctx.OpStore(BufferPointer(ctx, handle, PointerType::view, PointerSize::size, index), value); \
    }
// A byte index goes with the byte offset, a 16-bit index with the 16-bit offset, and so on. The
// 32-bit accesses come from BUFFER_VECTOR below, which works with the dword offset and applies it
// once for up to four elements.
BUFFER_SCALAR(U8, U8, B8, ctx.U8)
BUFFER_SCALAR(U16, U16, B16, ctx.U16)
BUFFER_SCALAR(U64, U64, B64, ctx.U64)
#undef BUFFER_SCALAR

#define BUFFER_VECTOR(name, view, scalar_type, count)                                              \
    Id EmitLoadBuffer##name(EmitContext& ctx, IR::Inst*, u32 handle, Id index) {                   \
        return LoadVector(ctx, handle, index, PointerType::view, ctx.scalar_type[1],               \
                          ctx.scalar_type[count], count);                                           \
    }                                                                                              \
    void EmitStoreBuffer##name(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {      \
        StoreVector(ctx, handle, index, value, PointerType::view, ctx.scalar_type[1], count);      \
    }
BUFFER_VECTOR(U32, U32, U32, 1)
BUFFER_VECTOR(U32x2, U32, U32, 2)
BUFFER_VECTOR(U32x3, U32, U32, 3)
BUFFER_VECTOR(U32x4, U32, U32, 4)
BUFFER_VECTOR(F32, F32, F32, 1)
BUFFER_VECTOR(F32x2, F32, F32, 2)
BUFFER_VECTOR(F32x3, F32, F32, 3)
BUFFER_VECTOR(F32x4, F32, F32, 4)
#undef BUFFER_VECTOR

} // namespace Shader::Backend::SPIRV
