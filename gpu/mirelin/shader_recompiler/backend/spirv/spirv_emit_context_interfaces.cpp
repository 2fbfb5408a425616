// The module's Input and Output variables: built-ins, generic parameters, vertex attributes,
// tessellation arrays and patches, the geometry input block and colour outputs.
#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/frontend/fetch_shader.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Attribute;

// Rounds a byte stride up to whole four-float vectors: 40 bytes need 3. A stride of 0 gives 0,
// which callers use to leave the attribute array out.
u32 CeilDiv16(u32 value) {
    return (value + 15) / 16;
}

// Gives the number of vertices the geometry stage receives for one input primitive, which sizes
// gl_in and the per-vertex input arrays. A strip counts the same as its list, since the stage sees
// one assembled line or triangle at a time. A type without a case here stops at UNREACHABLE.
u32 NumVertices(AmdGpu::PrimitiveType type) {
    switch (type) {
    case AmdGpu::PrimitiveType::PointList:
        return 1;
    case AmdGpu::PrimitiveType::LineList:
    case AmdGpu::PrimitiveType::LineStrip:
        return 2;
    case AmdGpu::PrimitiveType::TriangleList:
    case AmdGpu::PrimitiveType::TriangleStrip:
    case AmdGpu::PrimitiveType::RectList:
        return 3;
    case AmdGpu::PrimitiveType::AdjLineList:
        // Lines with adjacency, which the entry point accepts as input.
        return 4;
    case AmdGpu::PrimitiveType::AdjTriangleList:
        return 6;
    default:
        UNREACHABLE();
    }
}

// Relies on the Param enumerators being consecutive from Param0.
Attribute Param(u32 index) {
    return static_cast<Attribute>(static_cast<u32>(Attribute::Param0) + index);
}

} // namespace

// Bundles a variable with the scalar pointer and component types needed to access it. Only Uint
// and Sint count as integers; any other format, normalised ones included, is accessed as f32.
SpirvAttribute EmitContext::GetAttributeInfo(AmdGpu::NumberFormat format, Id id, u32 num_components,
                                             bool output) {
    SpirvAttribute attribute;
    attribute.id = id;
    attribute.num_components = num_components;
    switch (format) {
    case AmdGpu::NumberFormat::Uint:
        attribute.pointer_type = output ? output_u32 : input_u32;
        attribute.component_type = U32[1];
        attribute.is_integer = true;
        break;
    case AmdGpu::NumberFormat::Sint:
        attribute.pointer_type = output ? output_s32 : input_s32;
        attribute.component_type = S32[1];
        attribute.is_integer = true;
        break;
    default:
        attribute.pointer_type = output ? output_f32 : input_f32;
        attribute.component_type = F32[1];
        break;
    }
    return attribute;
}

// Declares a variable matched between stages by location, not as a built-in. Both sides of an
// interface must therefore work out the same number, which is what the location arithmetic in
// DefineInputs and DefineOutputs has to keep true.
Id EmitContext::DefineLocation(Id type, spv::StorageClass storage_class, u32 location,
                               std::string_view name) {
    const Id variable = DefineVariable(type, std::nullopt, storage_class);
    Decorate(variable, spv::Decoration::Location, location);
    Name(variable, name);
    return variable;
}

// Declares the Input variables for the current software stage. Many built-ins are declared only
// when info.loads records a read, so an emitter that starts reading another attribute needs that
// read recorded first. DefineAmdPerVertexAttribs and DefineWorkgroupIndex use the ids set here and
// so must run later.
void EmitContext::DefineInputs() {
    using spv::BuiltIn;
    constexpr auto Input = spv::StorageClass::Input;
    const auto builtin = [&](Id type, BuiltIn b, std::string_view name, bool flat = false) {
        const Id variable = Name(DefineVariable(type, b, Input), name);
        if (flat) {
            Decorate(variable, spv::Decoration::Flat);
        }
        return variable;
    };
    // The control points a tessellation stage reads: 32 vertices of ceil(stride / 16) vectors.
    // Returns the vectors per vertex.
    const auto define_tess_inputs = [&](u32 stride) {
        const u32 attrs = CeilDiv16(stride);
        if (attrs > 0) {
            const Id per_vertex = TypeArray(F32[4], ConstU32(attrs));
            input_attr_array =
                DefineLocation(TypeArray(per_vertex, ConstU32(32)), Input, 0, "in_attrs");
            tess_input_attrs = attrs;
            tess_input_vertices = 32;
        }
        return attrs;
    };
    if (info.uses_lane_id) {
        subgroup_local_invocation_id = builtin(U32[1], BuiltIn::SubgroupLocalInvocationId,
                                               "subgroup_local_invocation_id", true);
    }
    if (info.loads.GetAny(Attribute::SubgroupLtMask)) {
        subgroup_lt_mask = builtin(U32[4], BuiltIn::SubgroupLtMask, "subgroup_lt_mask", true);
    }

    switch (sw_stage) {
    case SwStage::Fragment: {
        const HwFragmentRuntimeInfo& fs = runtime_info.hw.fs;
        const bool amd = profile.supports_amd_shader_explicit_vertex_parameter;
        const bool khr = profile.supports_fragment_shader_barycentric;
        // Without the AMD extension there is no pull-model built-in to declare, so a read of that
        // attribute brings in the fragment position as well.
        if (info.loads.GetAny(Attribute::FragCoord) ||
            (info.loads.GetAny(Attribute::BaryCoordPullModel) && !amd)) {
            frag_coord = builtin(F32[4], BuiltIn::FragCoord, "frag_coord");
        }
        if (info.loads.GetAny(Attribute::IsFrontFace)) {
            front_facing = builtin(U1[1], BuiltIn::FrontFacing, "front_facing");
        }
        if (info.loads.GetAny(Attribute::RenderTargetIndex)) {
            // The fragment stage keeps its layer input in output_layer, the same field the vertex
            // side uses for the layer it writes. Here the variable has Input storage, so it can be
            // read but not stored to.
            output_layer = builtin(U32[1], BuiltIn::Layer, "layer", true);
        }
        // Both a direct SampleIndex read and, on the KHR path, per-sample barycentrics ask for
        // this variable. The check keeps the built-in from being declared twice.
        const auto define_sample_index = [&] {
            if (!sample_index) {
                sample_index = builtin(U32[1], BuiltIn::SampleId, "sample_index", true);
            }
        };
        if (info.loads.GetAny(Attribute::SampleIndex)) {
            define_sample_index();
        }
        if (info.loads.GetAny(Attribute::IsHelperInvocation)) {
            helper_invocation = builtin(U1[1], BuiltIn::HelperInvocation, "helper_invocation");
        }
        if (info.loads.GetAny(Attribute::SampleMask)) {
            sample_mask_in = builtin(TypeArray(U32[1], u32_one_value), BuiltIn::SampleMask,
                                     "sample_mask_in");
        }
        // The AMD extension has a separate built-in for each interpolation mode, so each attribute
        // read gets its own variable. The pull model has three components and the others have two.
        if (amd) {
            const auto amd_bary = [&](Attribute attribute, BuiltIn b, Id& id, u32 components,
                                      std::string_view name) {
                if (info.loads.GetAny(attribute)) {
                    id = builtin(F32[components], b, name);
                }
            };
            amd_bary(Attribute::BaryCoordSmooth, BuiltIn::BaryCoordSmoothAMD, bary_coord_smooth, 2,
                     "bary_coord_smooth");
            amd_bary(Attribute::BaryCoordPullModel, BuiltIn::BaryCoordPullModelAMD,
                     bary_coord_pull_model, 3, "bary_coord_pull_model");
            amd_bary(Attribute::BaryCoordSmoothCentroid, BuiltIn::BaryCoordSmoothCentroidAMD,
                     bary_coord_smooth_centroid, 2, "bary_coord_smooth_centroid");
            amd_bary(Attribute::BaryCoordSmoothSample, BuiltIn::BaryCoordSmoothSampleAMD,
                     bary_coord_smooth_sample, 2, "bary_coord_smooth_sample");
            amd_bary(Attribute::BaryCoordNoPersp, BuiltIn::BaryCoordNoPerspAMD, bary_coord_nopersp,
                     2, "bary_coord_nopersp");
            amd_bary(Attribute::BaryCoordNoPerspSample, BuiltIn::BaryCoordNoPerspSampleAMD,
                     bary_coord_nopersp_sample, 2, "bary_coord_nopersp_sample");
        } else if (khr) {
            // KHR offers a single perspective-correct barycentric built-in, so these four
            // attributes share bary_coord. It is declared at the first one found in use, and the
            // second condition stops the rest from declaring it again.
            for (const Attribute attribute :
                 {Attribute::BaryCoordSmooth, Attribute::BaryCoordSmoothCentroid,
                  Attribute::BaryCoordSmoothSample, Attribute::BaryCoordPullModel}) {
                if (info.loads.GetAny(attribute) && !bary_coord) {
                    bary_coord = builtin(F32[3], BuiltIn::BaryCoordKHR, "bary_coord");
                }
            }
            if (info.loads.GetAny(Attribute::BaryCoordSmoothSample)) {
                define_sample_index();
            }
            if (info.loads.GetAny(Attribute::BaryCoordNoPersp)) {
                bary_coord_nopersp =
                    builtin(F32[3], BuiltIn::BaryCoordNoPerspKHR, "bary_coord_nopersp");
            }
            if (info.loads.GetAny(Attribute::BaryCoordNoPerspSample)) {
                bary_coord_nopersp_sample =
                    builtin(F32[3], BuiltIn::BaryCoordNoPerspKHR, "bary_coord_nopersp_sample");
            }
        }

        // Emulated clip distances travel as an ordinary vector at location 0, as DefineOutputs
        // lays them out for the vertex stage. Real parameters therefore move up by one:
        // param_index 2 reads location 3. The extra vector takes the last slot of input_params, so
        // num_inputs must already include it, and the loop below stops one short of that slot.
        const u32 emulated = fs.clip_distance_emulation ? 1 : 0;
        const u32 num_inputs = fs.num_inputs;
        ASSERT_MSG(num_inputs <= input_params.size(),
                   "Shader {:#x} has {} fragment inputs; the recompiler handles at most {}",
                   info.pgm_hash, num_inputs, input_params.size());
        for (u32 i = 0; i + emulated < num_inputs; ++i) {
            const HwFragmentRuntimeInfo::PsInput& input = fs.inputs[i];
            // A non-flat default input gets no variable and its input_params slot is not filled.
            // DefineAmdPerVertexAttribs repeats this test to pass over the same slots, so the two
            // conditions must stay the same.
            if (input.is_default && !input.is_flat) {
                continue;
            }
            const Interpolation interpolation = info.fs_interpolation[i];
            const u32 location = input.param_index + emulated;
            const bool per_vertex = interpolation.primary == Qualifier::PerVertex;
            const spv::Decoration per_vertex_decoration =
                amd ? spv::Decoration::ExplicitInterpAMD : spv::Decoration::PerVertexKHR;
            Id variable;
            bool is_array = false;
            // A PerVertexKHR input has to be an array with one element for each vertex of the
            // triangle. is_array records that the variable needs a vertex index before its
            // component index.
            if (per_vertex && khr) {
                variable = DefineLocation(TypeArray(F32[4], ConstU32(3)), Input, location,
                                          fmt::format("fs_in_attr{}_p", i));
                Decorate(variable, per_vertex_decoration);
                is_array = true;
            } else {
                variable = DefineLocation(F32[4], Input, location, fmt::format("fs_in_attr{}", i));
                switch (interpolation.primary) {
                case Qualifier::Smooth:
                    break;
                case Qualifier::PerVertex:
                    // Without barycentrics every vertex reads the provoking vertex's value.
                    Decorate(variable, amd ? per_vertex_decoration : spv::Decoration::Flat);
                    // On AMD the variable itself stays a plain vector. The flag is still set
                    // because DefineAmdPerVertexAttribs later fetches the three vertex values into
                    // id_array, and those are what gets indexed.
                    is_array = amd;
                    break;
                case Qualifier::Flat:
                    Decorate(variable, spv::Decoration::Flat);
                    break;
                // Smooth needs no decoration because it is SPIR-V's default. Qualifiers without a
                // case of their own end up here as linear interpolation in screen space.
                default:
                    Decorate(variable, spv::Decoration::NoPerspective);
                    break;
                }
            }
            // The auxiliary qualifier picks where the value is sampled and is independent of the
            // primary one. Sample makes the shader run once per sample and needs a capability for
            // it, while Centroid needs none.
            if (interpolation.auxiliary != Qualifier::None) {
                if (interpolation.auxiliary == Qualifier::Centroid) {
                    Decorate(variable, spv::Decoration::Centroid);
                } else {
                    AddCapability(spv::Capability::SampleRateShading);
                    Decorate(variable, spv::Decoration::Sample);
                }
            }
            // Parameters cross the interface as floats whatever they carry, which matches the
            // F32[4] outputs declared by DefineOutputs.
            input_params[i] = GetAttributeInfo(AmdGpu::NumberFormat::Float, variable, 4, false);
            input_params[i].is_array = is_array;
        }
        if (emulated != 0) {
            const Id variable = DefineLocation(F32[4], Input, 0, "cldist_attr0");
            input_params[num_inputs - 1] =
                GetAttributeInfo(AmdGpu::NumberFormat::Float, variable, 4, false);
        }
        break;
    }
    case SwStage::Vertex:
        vertex_index = builtin(U32[1], BuiltIn::VertexIndex, "vertex_index");
        instance_id = builtin(U32[1], BuiltIn::InstanceIndex, "instance_id");
        if (info.loads.GetAny(Attribute::BaseVertex)) {
            base_vertex = builtin(U32[1], BuiltIn::BaseVertex, "base_vertex");
        }
        if (info.loads.GetAny(Attribute::BaseInstance)) {
            base_instance = builtin(U32[1], BuiltIn::BaseInstance, "base_instance");
        }
        // The fetch shader's attributes, each at the location of its semantic, typed by the
        // effective number format of its vertex buffer.
        if (const auto fetch = Gcn::ParseFetchShader(info)) {
            for (const Gcn::VertexAttribute& attribute : fetch->attributes) {
                // The semantic serves both as the location and as the index into input_params, so
                // an out-of-range value would write past the intended slots.
                ASSERT(attribute.semantic < 32);
                const AmdGpu::NumberFormat format = attribute.GetSharp(info).GetNumberFmt();
                // Vulkan requires the shader's type to match the numeric class of the vertex
                // format, so integer buffers need integer vectors. Normalised and scaled formats
                // reach the shader as floats.
                const Id type = format == AmdGpu::NumberFormat::Uint   ? U32[4]
                                : format == AmdGpu::NumberFormat::Sint ? S32[4]
                                                                       : F32[4];
                // Whether an attribute advances per instance changes only the variable's debug
                // name here; its type and location are the same either way.
                const bool per_instance = attribute.instance_data != Gcn::VertexAttribute::None;
                const Id variable = DefineLocation(
                    type, Input, attribute.semantic,
                    per_instance ? fmt::format("vs_instance_attr{}", attribute.semantic)
                                 : fmt::format("vs_in_attr{}", attribute.semantic));
                input_params[attribute.semantic] = GetAttributeInfo(format, variable, 4, false);
            }
        }
        break;
    case SwStage::TessellationControl: {
        invocation_id = builtin(U32[1], BuiltIn::InvocationId, "invocation_id");
        patch_vertices = builtin(U32[1], BuiltIn::PatchVertices, "patch_vertices");
        primitive_id = builtin(U32[1], BuiltIn::PrimitiveId, "primitive_id");
        // The Local stage sizes its out_attrs from ls_stride with the same rounding, so both sides
        // agree on how many vectors a control point has.
        define_tess_inputs(runtime_info.sw.tcs.ls_stride);
        break;
    }
    case SwStage::TessellationEval: {
        tess_coord = builtin(F32[3], BuiltIn::TessCoord, "tess_coord");
        primitive_id = builtin(U32[1], BuiltIn::PrimitiveId, "primitive_id");
        // The evaluation stage reads what the control stage wrote, so its stride is that of the
        // control stage's output points. The returned count is where the patch locations begin.
        const u32 attrs = define_tess_inputs(runtime_info.sw.tes.hs_output_cp_stride);
        for (u32 i = 0; i < patches.size(); ++i) {
            if ((info.uses_patches >> i) & 1) {
                // Patch vectors follow the control point vectors, and DefineOutputs computes the
                // same positions from hs_output_cp_stride. With a stride of 32 bytes, patch 3 sits
                // at location 2 + 3 = 5. Unused patches leave gaps rather than moving the later
                // ones down.
                patches[i] = DefineLocation(F32[4], Input, attrs + i, fmt::format("patch_in{}", i));
                Decorate(patches[i], spv::Decoration::Patch);
            }
        }
        break;
    }
    case SwStage::Geometry: {
        const HwGeometryRuntimeInfo& gs = runtime_info.hw.gs;
        primitive_id = builtin(U32[1], BuiltIn::PrimitiveId, "primitive_id");
        // Redeclares the standard per-vertex block by hand: position, point size and an array of
        // one clip distance. The member order here must match the indices decorated below and
        // those used by code that reads gl_in.
        const Id block = TypeStruct({F32[4], F32[1], TypeArray(F32[1], u32_one_value)});
        Name(block, "gl_PerVertex");
        MemberName(block, 0, "gl_Position");
        MemberName(block, 1, "gl_PointSize");
        MemberName(block, 2, "gl_ClipDistance");
        MemberDecorate(block, 0, spv::Decoration::BuiltIn, BuiltIn::Position);
        MemberDecorate(block, 1, spv::Decoration::BuiltIn, BuiltIn::PointSize);
        MemberDecorate(block, 2, spv::Decoration::BuiltIn, BuiltIn::ClipDistance);
        Decorate(block, spv::Decoration::Block);
        const u32 vertices = NumVertices(gs.in_primitive);
        gl_in = Name(DefineVariable(TypeArray(block, ConstU32(vertices)), std::nullopt, Input),
                     "gl_in");
        // The size counts dwords, four to a vector, and one vector is taken off because the
        // position arrives through gl_in. A size of 12 leaves 2 attributes. The check keeps sizes
        // below 4 from wrapping the unsigned subtraction.
        const u32 attrs = gs.in_vertex_data_size >= 4 ? gs.in_vertex_data_size / 4 - 1 : 0;
        ASSERT_MSG(attrs <= input_params.size(),
                   "Shader {:#x} reads {} geometry inputs; the recompiler handles at most {}",
                   info.pgm_hash, attrs, input_params.size());
        for (u32 j = 0; j < attrs; ++j) {
            // Geometry inputs are arrays over the vertices of the primitive, and their length must
            // equal that of gl_in.
            const Id variable = DefineLocation(TypeArray(F32[4], ConstU32(vertices)), Input, j,
                                               fmt::format("gs_in_attr{}", j));
            input_params[j] = GetAttributeInfo(AmdGpu::NumberFormat::Float, variable, 4, false);
            input_params[j].is_array = true;
        }
        break;
    }
    case SwStage::Compute:
        // The workgroup index is not a built-in. DefineWorkgroupIndex computes it from the
        // workgroup id and the workgroup counts, so reading it pulls in both variables.
        if (info.loads.GetAny(Attribute::WorkgroupId) ||
            info.loads.GetAny(Attribute::WorkgroupIndex)) {
            workgroup_id = builtin(U32[3], BuiltIn::WorkgroupId, "workgroup_id");
        }
        if (info.loads.GetAny(Attribute::WorkgroupIndex)) {
            num_workgroups_id = builtin(U32[3], BuiltIn::NumWorkgroups, "num_workgroups");
        }
        if (info.loads.GetAny(Attribute::LocalInvocationId)) {
            local_invocation_id = builtin(U32[3], BuiltIn::LocalInvocationId, "local_invocation_id");
        }
        if (info.loads.GetAny(Attribute::LocalInvocationIndex)) {
            local_invocation_index =
                builtin(U32[1], BuiltIn::LocalInvocationIndex, "local_invocation_index");
        }
        break;
    default:
        UNREACHABLE();
    }
}

// Declares the built-in outputs shared by the vertex, tessellation evaluation and geometry stages.
// Position is unconditional; the rest depend on info.stores. The emulated flag must agree with the
// one in DefineOutputs, which supplies clip_distances in the case left out here.
void EmitContext::DefineVertexBlock() {
    using spv::BuiltIn;
    constexpr auto Output = spv::StorageClass::Output;
    output_position = Name(DefineVariable(F32[4], BuiltIn::Position, Output), "output_position");
    const bool emulated = sw_stage == SwStage::Vertex && hw_stage == HwStage::Vertex &&
                          profile.needs_clip_distance_emulation;
    // Starts all eight distances at zero, so elements the shader does not write have a defined
    // value. Zero neither clips nor culls, since that takes a negative distance.
    const auto zeros = [&] {
        const Id type = TypeArray(F32[1], ConstU32(8));
        const std::array<Id, 8> values{f32_zero_value, f32_zero_value, f32_zero_value,
                                       f32_zero_value, f32_zero_value, f32_zero_value,
                                       f32_zero_value, f32_zero_value};
        return std::pair{type, ConstantComposite(type, values)};
    };
    // With emulation the built-in is not declared, and DefineOutputs later sets clip_distances to
    // an ordinary vector at location 0. Cull distances keep their built-in in both cases.
    if (info.stores.GetAny(Attribute::ClipDistance) && !emulated) {
        const auto [type, init] = zeros();
        clip_distances = Name(DefineVariable(type, BuiltIn::ClipDistance, Output, init),
                              "clip_distances");
    }
    if (info.stores.GetAny(Attribute::CullDistance)) {
        const auto [type, init] = zeros();
        cull_distances = Name(DefineVariable(type, BuiltIn::CullDistance, Output, init),
                              "cull_distances");
    }
    if (info.stores.GetAny(Attribute::PointSize)) {
        output_point_size = Name(DefineVariable(F32[1], BuiltIn::PointSize, Output), "point_size");
    }
    if (info.stores.GetAny(Attribute::RenderTargetIndex)) {
        output_layer = Name(DefineVariable(U32[1], BuiltIn::Layer, Output), "output_layer");
    }
    if (info.stores.GetAny(Attribute::ViewportIndex)) {
        output_viewport_index =
            Name(DefineVariable(U32[1], BuiltIn::ViewportIndex, Output), "output_viewport_index");
    }
}

// Declares the Output variables for the current software stage, mirroring the layout that
// DefineInputs gives the stage that follows. A change to a location, stride or array size here
// needs the same change on the reading side.
void EmitContext::DefineOutputs() {
    using spv::BuiltIn;
    constexpr auto Output = spv::StorageClass::Output;
    // Declares a variable for each parameter the shader stores. Locations keep the guest's
    // parameter numbers, so skipped parameters leave holes: storing 0 and 2 with an offset of 1
    // uses locations 1 and 3.
    const auto params = [&](u32 offset) {
        for (u32 p = 0; p < output_params.size(); ++p) {
            if (info.stores.GetAny(Param(p))) {
                const Id variable =
                    DefineLocation(F32[4], Output, p + offset, fmt::format("out_attr{}", p));
                output_params[p] = GetAttributeInfo(AmdGpu::NumberFormat::Float, variable, 4, true);
            }
        }
    };
    switch (sw_stage) {
    case SwStage::Fragment: {
        const HwFragmentRuntimeInfo& fs = runtime_info.hw.fs;
        if (info.stores.GetAny(Attribute::Depth)) {
            frag_depth = Name(DefineVariable(F32[1], BuiltIn::FragDepth, Output), "frag_depth");
        }
        if (info.stores.GetAny(Attribute::SampleMask)) {
            sample_mask = Name(DefineVariable(TypeArray(U32[1], u32_one_value), BuiltIn::SampleMask,
                                              Output),
                               "sample_mask");
        }
        // Writing a stencil reference from a shader needs host support. Without it stencil_ref is
        // not declared, so code emitting the store must check the same profile flag.
        if (info.stores.GetAny(Attribute::StencilRef) && profile.supports_shader_stencil_export) {
            stencil_ref =
                Name(DefineVariable(S32[1], BuiltIn::FragStencilRefEXT, Output), "stencil_ref");
        }
        u32 targets = 0;
        for (u32 r = 0; r < frag_outputs.size(); ++r) {
            const auto attribute = static_cast<Attribute>(static_cast<u32>(Attribute::RenderTarget0) + r);
            if (!info.stores.GetAny(attribute)) {
                continue;
            }
            ++targets;
            // The output type must match the numeric class of the bound colour buffer, so integer
            // targets get integer vectors and the remaining formats get floats.
            const AmdGpu::NumberFormat format = fs.color_buffers[r].num_format;
            const Id type = format == AmdGpu::NumberFormat::Sint   ? S32[4]
                            : format == AmdGpu::NumberFormat::Uint ? U32[4]
                                                                   : F32[4];
            const Id variable = Name(DefineVariable(type, std::nullopt, Output),
                                     fmt::format("frag_color{}", r));
            // Dual source blending feeds two colours to one attachment. Both outputs share
            // location 0 and differ by Index: target 0 is the first blend source and target 1 the
            // second.
            if (fs.dual_source_blending) {
                Decorate(variable, spv::Decoration::Location, 0U);
                Decorate(variable, spv::Decoration::Index, r);
            } else {
                Decorate(variable, spv::Decoration::Location, r);
            }
            frag_outputs[r] = GetAttributeInfo(format, variable, 4, true);
        }
        ASSERT_MSG(!fs.dual_source_blending || targets <= 2,
                   "Dual source blending enabled, there must be at most two MRT exports");
        break;
    }
    case SwStage::TessellationControl: {
        const SwTessControlRuntimeInfo& tcs = runtime_info.sw.tcs;
        // Tessellation levels belong to the patch as a whole, hence the Patch decoration. The
        // lengths 4 and 2 are those SPIR-V fixes for the outer and inner levels.
        if (info.stores_tess_level_outer) {
            output_tess_level_outer = Name(
                DefineVariable(TypeArray(F32[1], ConstU32(4)), BuiltIn::TessLevelOuter, Output),
                "tess_level_outer");
            Decorate(output_tess_level_outer, spv::Decoration::Patch);
        }
        if (info.stores_tess_level_inner) {
            output_tess_level_inner = Name(
                DefineVariable(TypeArray(F32[1], ConstU32(2)), BuiltIn::TessLevelInner, Output),
                "tess_level_inner");
            Decorate(output_tess_level_inner, spv::Decoration::Patch);
        }
        const u32 attrs = CeilDiv16(tcs.hs_output_cp_stride);
        if (attrs > 0) {
            // The output point count is num_threads except in one case: hs_output_base is 0, the
            // input and output strides are equal, and there is a single thread. The count then
            // comes from the input control points, so a patch of 3 points with one thread gets an
            // array of 3 and not 1.
            const u32 points = tcs.hs_output_base != 0 || tcs.ls_stride != tcs.hs_output_cp_stride
                                   ? tcs.num_threads
                                   : (tcs.num_threads == 1 ? tcs.num_input_control_points
                                                           : tcs.num_threads);
            const Id per_vertex = TypeArray(F32[4], ConstU32(attrs));
            output_attr_array =
                DefineLocation(TypeArray(per_vertex, ConstU32(points)), Output, 0, "out_attrs");
            tess_output_attrs = attrs;
            tess_output_vertices = points;
        }
        // The control stage writes patches through the same array that the evaluation stage fills
        // with inputs. The locations start after the control point vectors, or at 0 when there are
        // none.
        for (u32 i = 0; i < patches.size(); ++i) {
            if ((info.uses_patches >> i) & 1) {
                patches[i] =
                    DefineLocation(F32[4], Output, attrs + i, fmt::format("patch_out{}", i));
                Decorate(patches[i], spv::Decoration::Patch);
            }
        }
        break;
    }
    case SwStage::TessellationEval:
        DefineVertexBlock();
        params(0);
        break;
    case SwStage::Vertex: {
        DefineVertexBlock();
        // A vertex shader running as the Local stage feeds tessellation control, which reads one
        // array of vectors per control point. It therefore gets out_attrs, sized from ls_stride,
        // and the break leaves the whole switch before separate parameters are declared.
        if (hw_stage == HwStage::Local) {
            const u32 attrs = CeilDiv16(runtime_info.hw.ls.ls_stride);
            if (attrs > 0) {
                output_attr_array =
                    DefineLocation(TypeArray(F32[4], ConstU32(attrs)), Output, 0, "out_attrs");
                tess_output_attrs = attrs;
            }
            break;
        }
        // One extra location is reserved when the shader writes clip distances that have to be
        // emulated. The fragment stage shifts its inputs according to its own
        // clip_distance_emulation flag, so the two must agree or the parameters are read one
        // location off.
        const u32 emulated = hw_stage == HwStage::Vertex && profile.needs_clip_distance_emulation &&
                                     info.stores.GetAny(Attribute::ClipDistance)
                                 ? 1
                                 : 0;
        params(emulated);
        if (emulated != 0) {
            // In this case clip_distances is a four-component vector instead of the eight-element
            // built-in array, so stores must use the matching type.
            clip_distances = DefineLocation(F32[4], Output, 0, "cldist_attr0");
        }
        break;
    }
    case SwStage::Geometry:
        DefineVertexBlock();
        // The count comes from the geometry copy data instead of info.stores, and locations are
        // assigned without gaps from 0. The assert keeps the loop below within output_params.
        ASSERT_MSG(info.gs_copy_data.num_attrs <= output_params.size(),
                   "Shader {:#x} exports {} geometry attributes; the recompiler handles at most {}",
                   info.pgm_hash, info.gs_copy_data.num_attrs, output_params.size());
        for (u32 i = 0; i < info.gs_copy_data.num_attrs; ++i) {
            const Id variable = DefineLocation(F32[4], Output, i, fmt::format("out_attr{}", i));
            output_params[i] = GetAttributeInfo(AmdGpu::NumberFormat::Float, variable, 4, true);
        }
        break;
    case SwStage::Compute:
        break;
    default:
        UNREACHABLE();
    }
}

// Reads each per-vertex fragment input at all three vertices through the AMD extension. This emits
// instructions rather than declarations, so it must be called inside a function body, after
// DefineInputs, and at a point that dominates the uses of the values.
void EmitContext::DefineAmdPerVertexAttribs() {
    if (!profile.supports_amd_shader_explicit_vertex_parameter) {
        return;
    }
    const HwFragmentRuntimeInfo& fs = runtime_info.hw.fs;
    for (u32 i = 0; i < fs.num_inputs && i < input_params.size(); ++i) {
        const HwFragmentRuntimeInfo::PsInput& input = fs.inputs[i];
        // Passes over the slots that DefineInputs left without a variable, then those whose inputs
        // are interpolated normally.
        if ((input.is_default && !input.is_flat) ||
            info.fs_interpolation[i].primary != Qualifier::PerVertex) {
            continue;
        }
        SpirvAttribute& param = input_params[i];
        const Id variable = param.id;
        const Id type = F32[param.num_components];
        std::array<Id, 3> values;
        for (u32 v = 0; v < 3; ++v) {
            // The instruction takes the variable itself, not a loaded value, and the vertex number
            // has to be a constant, hence one instruction per vertex.
            values[v] = OpInterpolateAtVertexAMD(type, variable, ConstU32(v));
        }
        // id_array now holds finished values instead of pointers. is_loaded tells users of the
        // attribute to pick from them without issuing another load.
        param.id_array = values;
        param.is_loaded = true;
    }
}

// Computes the linear index of the workgroup, with x varying fastest. It emits loads into the open
// block, so it needs workgroup_id and num_workgroups_id from DefineInputs and must come before the
// index is used.
void EmitContext::DefineWorkgroupIndex() {
    const Id id = OpLoad(U32[3], workgroup_id);
    const Id count = OpLoad(U32[3], num_workgroups_id);
    const Id x = OpCompositeExtract(U32[1], id, 0);
    const Id y = OpCompositeExtract(U32[1], id, 1);
    const Id z = OpCompositeExtract(U32[1], id, 2);
    const Id nx = OpCompositeExtract(U32[1], count, 0);
    const Id ny = OpCompositeExtract(U32[1], count, 1);
    const Id row = OpIMul(U32[1], y, nx);
    // A slice is nx * ny groups, so the z count is not needed. For counts (4, 3, 2) and id (1, 2,
    // 1) the index is 1 + 2 * 4 + 1 * 12 = 21.
    const Id slice = OpIMul(U32[1], z, OpIMul(U32[1], nx, ny));
    workgroup_index_id = OpIAdd(U32[1], OpIAdd(U32[1], x, row), slice);
    Name(workgroup_index_id, "workgroup_index");
}

} // namespace Shader::Backend::SPIRV
