/*
 * Emits one shader stage as a SPIR-V module, with EmitSPIRV driving a fixed series of steps over
 * one shared EmitContext. The body of main is written first, because its id is what the entry
 * point and the float execution modes attach to, and because emitting code can still add to the
 * context. Capabilities then follow from what the program's info says it uses and what the device
 * profile supports. Float behaviour the device lacks is logged once per process and left
 * undeclared, whereas an unknown stage or geometry primitive type is fatal. Phi nodes are
 * completed last, just before the words are assembled.
 */
#include "shader_recompiler/backend/spirv/emit_spirv.h"

#include <array>
#include <bit>
#include <mutex>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Attribute;

// Warnings of the floating-point set-up written once per process.
enum class OnceWarning : u32 {
    // The order of these names is the order of the texts in OnceWarningText, since WarnOnce uses
    // the value as an index into both the texts and the flags. Moving a name without moving its
    // text would log the wrong message.
    Fp32DenormFlush,
    DenormModesDiffer,
    Fp16DenormFlush,
    Fp64DenormFlush,
    Fp16DenormPreserve,
    Fp64DenormPreserve,
    Fp32RoundToZero,
    RoundingModesDiffer,
    Fp16RoundToZero,
    Fp64RoundToZero,
    Fp32InfNanPreserve,
    Fp16InfNanPreserve,
    Fp64InfNanPreserve,
    // Not a warning but the size of both arrays, so it stays last. A name added before it without
    // a matching text still compiles and logs an empty string.
    Count,
};

constexpr std::array<std::string_view, static_cast<u32>(OnceWarning::Count)> OnceWarningText{
    "Float32 denorm flushing is not supported by the GPU",
    "Float32 and Float16/64 denorm modes are different but the GPU does not support that",
    "Float16 denorm flushing is not supported by the GPU",
    "Float64 denorm flushing is not supported by the GPU",
    "Float16 denorm preserving is not supported by the GPU",
    "Float64 denorm preserving is not supported by the GPU",
    "Float32 rounding to zero is not supported by the GPU",
    "Float32 and Float16/64 rounding modes are different but the GPU does not support that",
    "Float16 rounding to zero is not supported by the GPU",
    "Float64 rounding to zero is not supported by the GPU",
    "Float32 signed zero/inf/nan preserve mode is not supported by the GPU",
    "Float16 signed zero/inf/nan preserve mode is not supported by the GPU",
    "Float64 signed zero/inf/nan preserve mode is not supported by the GPU",
};

// Static storage keeps these flags set across modules: a warning raised by one shader silences the
// same warning for all later ones.
std::array<std::once_flag, static_cast<u32>(OnceWarning::Count)> once_warnings;

// The call_once guard lets several threads compile shaders at the same time and still log a
// message a single time. The index is captured by value and used for both the flag and the text.
void WarnOnce(OnceWarning warning) {
    const u32 index = static_cast<u32>(warning);
    std::call_once(once_warnings[index],
                   [index] { LOG_WARNING(Render_Vulkan, "{}", OnceWarningText[index]); });
}

// Serves log messages only, so a value outside the enum yields "Unknown" instead of stopping the
// emulator, unlike the execution mode translators below.
std::string_view NameOf(AmdGpu::FpRoundMode mode) {
    switch (mode) {
    case AmdGpu::FpRoundMode::NearestEven:
        return "NearestEven";
    case AmdGpu::FpRoundMode::PlusInf:
        return "PlusInf";
    case AmdGpu::FpRoundMode::MinInf:
        return "MinInf";
    case AmdGpu::FpRoundMode::ToZero:
        return "ToZero";
    }
    return "Unknown";
}

// Picks the domain of the tessellator. The overload is chosen by the argument's enum type, so
// DefineEntryPoint can call ExecutionMode for the domain and the spacing alike. A value outside
// the enum falls out of the switch and is fatal.
spv::ExecutionMode ExecutionMode(AmdGpu::TessellationType primitive) {
    switch (primitive) {
    case AmdGpu::TessellationType::Isoline:
        return spv::ExecutionMode::Isolines;
    case AmdGpu::TessellationType::Triangle:
        return spv::ExecutionMode::Triangles;
    case AmdGpu::TessellationType::Quad:
        return spv::ExecutionMode::Quads;
    }
    UNREACHABLE_MSG("Tessellation primitive {}", static_cast<u32>(primitive));
}

spv::ExecutionMode ExecutionMode(AmdGpu::TessellationPartitioning spacing) {
    switch (spacing) {
    case AmdGpu::TessellationPartitioning::Integer:
        return spv::ExecutionMode::SpacingEqual;
    // The fallback changes how edges are subdivided but keeps the shader usable. It logs at each
    // translation, as it does not go through WarnOnce.
    case AmdGpu::TessellationPartitioning::Pow2:
        LOG_WARNING(Render_Vulkan,
                    "Tessellation partitioning Pow2 has no Vulkan equivalent, falling back to "
                    "SpacingEqual");
        return spv::ExecutionMode::SpacingEqual;
    case AmdGpu::TessellationPartitioning::FracOdd:
        return spv::ExecutionMode::SpacingFractionalOdd;
    case AmdGpu::TessellationPartitioning::FracEven:
        return spv::ExecutionMode::SpacingFractionalEven;
    }
    UNREACHABLE_MSG("Tessellation spacing {}", static_cast<u32>(spacing));
}

// Gives the primitive a geometry shader receives per invocation. Lists and strips map to the same
// mode because the strip is already split into single lines or triangles when the shader runs; a
// rectangle arrives as its three vertices and so counts as a triangle.
spv::ExecutionMode GetInputPrimitiveType(AmdGpu::PrimitiveType type) {
    switch (type) {
    case AmdGpu::PrimitiveType::PointList:
        return spv::ExecutionMode::InputPoints;
    case AmdGpu::PrimitiveType::LineList:
    case AmdGpu::PrimitiveType::LineStrip:
        return spv::ExecutionMode::InputLines;
    case AmdGpu::PrimitiveType::TriangleList:
    case AmdGpu::PrimitiveType::TriangleStrip:
    case AmdGpu::PrimitiveType::RectList:
        return spv::ExecutionMode::Triangles;
    case AmdGpu::PrimitiveType::AdjLineList:
        return spv::ExecutionMode::InputLinesAdjacency;
    case AmdGpu::PrimitiveType::AdjTriangleList:
        return spv::ExecutionMode::InputTrianglesAdjacency;
    default:
        UNREACHABLE_MSG("Unknown input primitive type {}", static_cast<u32>(type));
    }
}

// SPIR-V lets a geometry shader emit only points, line strips and triangle strips, so there is no
// list form to map to and anything else is fatal.
spv::ExecutionMode GetOutputPrimitiveType(AmdGpu::GsOutputPrimitiveType type) {
    switch (type) {
    case AmdGpu::GsOutputPrimitiveType::PointList:
        return spv::ExecutionMode::OutputPoints;
    case AmdGpu::GsOutputPrimitiveType::LineStrip:
        return spv::ExecutionMode::OutputLineStrip;
    case AmdGpu::GsOutputPrimitiveType::TriangleStrip:
        return spv::ExecutionMode::OutputTriangleStrip;
    default:
        UNREACHABLE_MSG("Unknown output primitive type {}", static_cast<u32>(type));
    }
}

// Writes the function that holds the whole program and returns its id for the entry point and
// execution modes. Traverse emits the blocks between the function's opening and its end.
Id DefineMain(EmitContext& ctx, IR::Program& program) {
    const Id void_function = ctx.TypeFunction(ctx.void_id);
    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone, void_function);
    ctx.Name(main, "main");
    // Every block gets its label id before any code is emitted, because a branch or a merge
    // instruction can name a block that comes later in the program. Without this pass a forward
    // jump would have no id to refer to.
    for (IR::Block* block : program.blocks) {
        block->definition = ctx.OpLabel().value;
    }
    Traverse(ctx, program);
    ctx.OpFunctionEnd();
    return main;
}

// Picks the execution model and adds the modes that the stage must state about itself. It has to
// run after DefineMain, which supplies the id, and it hands over the context's interface variables
// as they stand at the end of the body.
void DefineEntryPoint(const Info& info, EmitContext& ctx, Id main) {
    const RuntimeInfo& runtime_info = ctx.runtime_info;
    spv::ExecutionModel model{};
    switch (info.sw_stage) {
    case SwStage::Fragment:
        // A fragment entry point must declare one of the two origins; the profile decides which
        // one matches the host's window coordinates.
        ctx.AddExecutionMode(main, ctx.profile.lower_left_origin_mode
                                       ? spv::ExecutionMode::OriginLowerLeft
                                       : spv::ExecutionMode::OriginUpperLeft);
        if (info.has_discard) {
            ctx.AddCapability(spv::Capability::DemoteToHelperInvocation);
        }
        // A shader that writes the depth built-in must declare DepthReplacing, so the mode follows
        // the recorded stores and not the pipeline's depth state.
        if (info.stores.GetAny(Attribute::Depth)) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::DepthReplacing);
        }
        model = spv::ExecutionModel::Fragment;
        break;
    case SwStage::TessellationControl:
        ctx.AddCapability(spv::Capability::Tessellation);
        // For this stage OutputVertices is the size of the output patch, which is also the number
        // of invocations per patch. In the geometry case below the same mode is the upper limit of
        // vertices emitted per invocation.
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices,
                             runtime_info.sw.tcs.NumOutputControlPoints());
        model = spv::ExecutionModel::TessellationControl;
        break;
    case SwStage::TessellationEval: {
        const SwTessEvalRuntimeInfo& tes = runtime_info.sw.tes;
        ctx.AddExecutionMode(main, ExecutionMode(tes.tess_type));
        ctx.AddExecutionMode(main, ExecutionMode(tes.tess_partitioning));
        // Any topology other than TriangleCcw is declared clockwise.
        ctx.AddExecutionMode(main, tes.tess_topology == AmdGpu::TessellationTopology::TriangleCcw
                                       ? spv::ExecutionMode::VertexOrderCcw
                                       : spv::ExecutionMode::VertexOrderCw);
        model = spv::ExecutionModel::TessellationEvaluation;
        break;
    }
    case SwStage::Vertex:
        model = spv::ExecutionModel::Vertex;
        break;
    case SwStage::Geometry: {
        const HwGeometryRuntimeInfo& gs = runtime_info.hw.gs;
        ctx.AddExecutionMode(main, GetInputPrimitiveType(gs.in_primitive));
        // Only the first entry of out_primitive decides the output type, since a module declares a
        // single one.
        ctx.AddExecutionMode(main, GetOutputPrimitiveType(gs.out_primitive[0]));
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, gs.output_vertices);
        ctx.AddExecutionMode(main, spv::ExecutionMode::Invocations, gs.num_invocations);
        model = spv::ExecutionModel::Geometry;
        break;
    }
    case SwStage::Compute: {
        const std::array<u32, 3>& size = runtime_info.hw.cs.workgroup_size;
        // The workgroup size is baked into the module, so runtime info with another size needs
        // another module.
        ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, size[0], size[1], size[2]);
        model = spv::ExecutionModel::GLCompute;
        break;
    }
    default:
        UNREACHABLE_MSG("Stage {}", info.hw_stage);
    }
    // The interface list names the global input and output variables the entry point uses. The
    // string "main" is the name that pipeline creation has to ask for.
    ctx.AddEntryPoint(model, main, "main", ctx.interfaces);
}

// Declares what the module needs before a driver will accept its instructions. Most decisions
// combine a fact about the program (info) with one about the device (profile). Tessellation is
// requested both here and in DefineEntryPoint, so AddCapability has to accept repeats.
void SetupCapabilities(const Info& info, const Profile& profile, const RuntimeInfo& runtime_info,
                       EmitContext& ctx) {
    using spv::Capability;
    // These are declared for every module whatever the program uses, so the device must support
    // all of them for any shader to load.
    for (const Capability capability :
         {Capability::Image1D, Capability::Sampled1D, Capability::ImageQuery, Capability::Int8,
          Capability::Int16, Capability::Int64, Capability::StorageBuffer8BitAccess,
          Capability::StorageBuffer16BitAccess}) {
        ctx.AddCapability(capability);
    }
    if (info.uses_fp16) {
        ctx.AddCapability(Capability::Float16);
    }
    if (info.uses_fp64) {
        ctx.AddCapability(Capability::Float64);
    }
    if (info.has_storage_images) {
        ctx.AddCapability(Capability::StorageImageExtendedFormats);
        // Reading an image of undeclared format depends on the device, while writing one is
        // requested for every program with storage images.
        if (profile.supports_image_read_without_format) {
            ctx.AddCapability(Capability::StorageImageReadWithoutFormat);
        }
        ctx.AddCapability(Capability::StorageImageWriteWithoutFormat);
        if (profile.supports_image_load_store_lod) {
            ctx.AddExtension("SPV_AMD_shader_image_load_store_lod");
            ctx.AddCapability(Capability::ImageReadWriteLodAMD);
        }
    }
    if (info.has_image_gather) {
        ctx.AddCapability(Capability::ImageGatherExtended);
    }
    if (info.has_image_query) {
        ctx.AddCapability(Capability::ImageQuery);
    }
    // Use and support must match for the same kind of resource. A program with float min/max
    // atomics on images only, on a device that supports them on buffers only, gets neither the
    // extension nor the capability.
    if ((info.uses_image_atomic_float_min_max && profile.supports_image_fp32_atomic_min_max) ||
        (info.uses_buffer_atomic_float_min_max && profile.supports_buffer_fp32_atomic_min_max)) {
        ctx.AddExtension("SPV_EXT_shader_atomic_float_min_max");
        ctx.AddCapability(Capability::AtomicFloat32MinMaxEXT);
    }
    if (info.uses_lane_id) {
        ctx.AddCapability(Capability::GroupNonUniform);
    }
    if (info.uses_group_quad) {
        ctx.AddCapability(Capability::GroupNonUniformQuad);
    }
    if (info.uses_group_shuffle) {
        ctx.AddCapability(Capability::GroupNonUniformShuffle);
    }
    // Reading the SubgroupLtMask built-in needs the ballot capability even when the program
    // contains no ballot instruction.
    if (info.uses_group_ballot || info.loads.Get(Attribute::SubgroupLtMask)) {
        ctx.AddCapability(Capability::GroupNonUniformBallot);
    }
    if (info.uses_shader_clock) {
        // A missing clock is tolerated with a warning, in contrast to the missing 64-bit atomics
        // below, which stop the emulator.
        if (profile.supports_shader_subgroup_clock) {
            ctx.AddExtension("SPV_KHR_shader_clock");
            ctx.AddCapability(Capability::ShaderClockKHR);
        } else {
            LOG_WARNING(Render_Recompiler,
                        "Shader requires support for ShaderClockKHR capability that your Vulkan "
                        "instance does not advertise. Results may vary");
        }
    }
    if (info.sw_stage == SwStage::Geometry) {
        ctx.AddCapability(Capability::Geometry);
    }
    if (info.sw_stage == SwStage::Vertex) {
        ctx.AddExtension("SPV_KHR_shader_draw_parameters");
        ctx.AddCapability(Capability::DrawParameters);
    }
    if (info.hw_stage == HwStage::Fragment) {
        // At most one of the two barycentric extensions is declared, and the AMD one wins when
        // both exist. EmitGetAttribute tests the same profile flag, so both places have to keep
        // the same preference.
        const bool explicit_vertex = profile.supports_amd_shader_explicit_vertex_parameter;
        const bool barycentric = !explicit_vertex && profile.supports_fragment_shader_barycentric;
        if (explicit_vertex) {
            ctx.AddExtension("SPV_AMD_shader_explicit_vertex_parameter");
        } else if (barycentric) {
            ctx.AddExtension("SPV_KHR_fragment_shader_barycentric");
            ctx.AddCapability(Capability::FragmentBarycentricKHR);
            // Centroid and per-sample barycentrics are computed with OpInterpolateAtCentroid and
            // OpInterpolateAtSample on the KHR path, and these instructions need this capability.
            ctx.AddCapability(Capability::InterpolationFunction);
        }
        const AmdGpu::PsInput& addr = runtime_info.hw.fs.addr_flags;
        // Any of these makes the shader depend on the sample being shaded. The last one applies to
        // the KHR path alone, because there EmitGetAttribute loads the sample index to interpolate
        // the smooth barycentrics.
        if (info.loads.Get(Attribute::SampleIndex) || addr.persp_sample_ena ||
            addr.linear_sample_ena ||
            (barycentric && info.loads.Get(Attribute::BaryCoordSmoothSample))) {
            ctx.AddCapability(Capability::SampleRateShading);
        }
        // In a fragment shader the layer is an input built-in, and SPIR-V ties that built-in to
        // the Geometry capability even though this is no geometry stage.
        if (info.loads.GetAny(Attribute::RenderTargetIndex)) {
            ctx.AddCapability(Capability::Geometry);
        }
        // EmitSetAttribute drops stencil writes under the same profile flag, so the module never
        // uses the export without declaring it.
        if (info.stores.Get(Attribute::StencilRef) && profile.supports_shader_stencil_export) {
            ctx.AddExtension("SPV_EXT_shader_stencil_export");
            ctx.AddCapability(Capability::StencilExportEXT);
        }
    }
    if (info.sw_stage == SwStage::TessellationControl ||
        info.sw_stage == SwStage::TessellationEval) {
        ctx.AddCapability(Capability::Tessellation);
    }
    // Outside a geometry shader, writing the layer or the viewport index needs a capability of its
    // own. A geometry shader may write the layer by virtue of Geometry and needs only
    // MultiViewport for the viewport index.
    if (info.sw_stage == SwStage::TessellationControl ||
        info.sw_stage == SwStage::TessellationEval || info.sw_stage == SwStage::Vertex) {
        if (info.stores.GetAny(Attribute::RenderTargetIndex)) {
            ctx.AddCapability(Capability::ShaderLayer);
        }
        if (info.stores.GetAny(Attribute::ViewportIndex)) {
            ctx.AddCapability(Capability::ShaderViewportIndex);
        }
    }
    if (info.sw_stage == SwStage::Geometry && info.stores.GetAny(Attribute::ViewportIndex)) {
        ctx.AddCapability(Capability::MultiViewport);
    }
    if (info.uses_dma) {
        ctx.AddCapability(Capability::PhysicalStorageBufferAddresses);
        ctx.AddExtension("SPV_KHR_physical_storage_buffer");
    }
    // Explicit layout lets shared memory be viewed through several element types at the same
    // addresses. It is requested only for more than one type: a mask with two bits set gives a
    // count of 2 and declares it, while one bit gives 1 and does not.
    if (std::popcount(static_cast<u32>(info.shared_types)) > 1 &&
        profile.supports_workgroup_explicit_memory_layout) {
        ctx.AddExtension("SPV_KHR_workgroup_memory_explicit_layout");
        ctx.AddCapability(Capability::WorkgroupMemoryExplicitLayoutKHR);
        ctx.AddCapability(Capability::WorkgroupMemoryExplicitLayout16BitAccessKHR);
    }
    if (info.uses_buffer_int64_atomics || info.uses_shared_int64_atomics) {
        // Buffer and shared atomics are separate device features but share one capability, so each
        // is checked against its own profile flag first. Going on without support would give a
        // module the driver can reject.
        ASSERT_MSG(!info.uses_buffer_int64_atomics || profile.supports_buffer_int64_atomics,
                   "Shader requires support for atomic Int64 buffer operations that your Vulkan "
                   "instance does not advertise");
        ASSERT_MSG(!info.uses_shared_int64_atomics || profile.supports_shared_int64_atomics,
                   "Shader requires support for atomic Int64 shared memory operations that your "
                   "Vulkan instance does not advertise");
        ctx.AddCapability(Capability::Int64Atomics);
    }
}

// A float-control capability with its execution mode of the same name, for one bit width.
void DeclareFloatMode(EmitContext& ctx, Id main, spv::Capability capability,
                      spv::ExecutionMode mode, u32 width) {
    // The capability is the same for every width and only the execution mode carries the number.
    // Declaring one behaviour for 16 and 64 bits therefore adds the capability twice and two
    // distinct modes.
    ctx.AddCapability(capability);
    ctx.AddExecutionMode(main, mode, width);
}

void SetupDenormFlushMode(EmitContext& ctx, const Profile& profile,
                          const RuntimeInfo& runtime_info, Id main) {
    const Info& info = ctx.info;
    const AmdGpu::FpDenormMode mode32 = runtime_info.props.fp_denorm_mode32;
    if (mode32 == AmdGpu::FpDenormMode::InOutFlush) {
        if (profile.support_fp32_denorm_flush) {
            DeclareFloatMode(ctx, main, spv::Capability::DenormFlushToZero,
                             spv::ExecutionMode::DenormFlushToZero, 32);
        } else {
            WarnOnce(OnceWarning::Fp32DenormFlush);
        }
    } else {
        LOG_WARNING(Render_Vulkan, "Unknown FP denorm mode {}", static_cast<u32>(mode32));
    }
    // The second setting governs 16-bit and 64-bit floats together, so it has no effect on a
    // program that uses neither.
    if (!info.uses_fp16 && !info.uses_fp64) {
        return;
    }
    const AmdGpu::FpDenormMode mode16_64 = runtime_info.props.fp_denorm_mode16_64;
    // Without independence the device cannot run the widths in different modes. The 32-bit choice
    // made above stands and the other widths are left undeclared: with flushing for 32 bits and
    // InOutAllow for the rest, at most the width 32 mode is in the module.
    if (mode16_64 != mode32 && !profile.supports_denorm_behavior_independence) {
        WarnOnce(OnceWarning::DenormModesDiffer);
        return;
    }
    // The guest's single setting is applied to each width on its own. A device that preserves
    // denormals for 16 bits but not for 64 gets the mode for 16 and a warning for 64.
    switch (mode16_64) {
    case AmdGpu::FpDenormMode::InOutAllow:
        if (profile.support_fp16_denorm_preserve) {
            DeclareFloatMode(ctx, main, spv::Capability::DenormPreserve,
                             spv::ExecutionMode::DenormPreserve, 16);
        } else {
            WarnOnce(OnceWarning::Fp16DenormPreserve);
        }
        if (profile.support_fp64_denorm_preserve) {
            DeclareFloatMode(ctx, main, spv::Capability::DenormPreserve,
                             spv::ExecutionMode::DenormPreserve, 64);
        } else {
            WarnOnce(OnceWarning::Fp64DenormPreserve);
        }
        break;
    case AmdGpu::FpDenormMode::InOutFlush:
        if (profile.support_fp16_denorm_flush) {
            DeclareFloatMode(ctx, main, spv::Capability::DenormFlushToZero,
                             spv::ExecutionMode::DenormFlushToZero, 16);
        } else {
            WarnOnce(OnceWarning::Fp16DenormFlush);
        }
        if (profile.support_fp64_denorm_flush) {
            DeclareFloatMode(ctx, main, spv::Capability::DenormFlushToZero,
                             spv::ExecutionMode::DenormFlushToZero, 64);
        } else {
            WarnOnce(OnceWarning::Fp64DenormFlush);
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unknown Float16/64 denorm mode {}",
                    static_cast<u32>(mode16_64));
        break;
    }
}

// Follows the same order as the denormal set-up: 32 bits first, then the joint setting of 16 and
// 64 bits if the program uses them and the device can tell them apart.
void SetupRoundingMode(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info,
                       Id main) {
    const Info& info = ctx.info;
    const AmdGpu::FpRoundMode mode32 = runtime_info.props.fp_round_mode32;
    switch (mode32) {
    // Nothing is declared for this mode, which leaves rounding to the device's default.
    case AmdGpu::FpRoundMode::NearestEven:
        break;
    case AmdGpu::FpRoundMode::ToZero:
        if (profile.support_fp32_round_to_zero) {
            DeclareFloatMode(ctx, main, spv::Capability::RoundingModeRTZ,
                             spv::ExecutionMode::RoundingModeRTZ, 32);
        } else {
            WarnOnce(OnceWarning::Fp32RoundToZero);
        }
        break;
    // Rounding towards plus or minus infinity ends here: it is logged by name on every occurrence
    // and the module carries no rounding mode for this width.
    default:
        LOG_WARNING(Render_Vulkan, "Unimplemented FP rounding mode {}", NameOf(mode32));
        break;
    }
    if (!info.uses_fp16 && !info.uses_fp64) {
        return;
    }
    const AmdGpu::FpRoundMode mode16_64 = runtime_info.props.fp_round_mode16_64;
    // Equal modes pass even without independence. For example, ToZero in both settings goes on to
    // the switch, while NearestEven against ToZero stops here and leaves 16 and 64 bits
    // undeclared.
    if (mode16_64 != mode32 && !profile.supports_rounding_mode_independence) {
        WarnOnce(OnceWarning::RoundingModesDiffer);
        return;
    }
    switch (mode16_64) {
    case AmdGpu::FpRoundMode::NearestEven:
        break;
    case AmdGpu::FpRoundMode::ToZero:
        // Each width is checked for use, so a program with only 16-bit floats neither declares nor
        // warns about 64-bit rounding.
        if (info.uses_fp16) {
            if (profile.support_fp16_round_to_zero) {
                DeclareFloatMode(ctx, main, spv::Capability::RoundingModeRTZ,
                                 spv::ExecutionMode::RoundingModeRTZ, 16);
            } else {
                WarnOnce(OnceWarning::Fp16RoundToZero);
            }
        }
        if (info.uses_fp64) {
            if (profile.support_fp64_round_to_zero) {
                DeclareFloatMode(ctx, main, spv::Capability::RoundingModeRTZ,
                                 spv::ExecutionMode::RoundingModeRTZ, 64);
            } else {
                WarnOnce(OnceWarning::Fp64RoundToZero);
            }
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unknown Float16/64 rounding mode {}", NameOf(mode16_64));
        break;
    }
}

// Asks for signed zeros, infinities and NaNs to be kept in every width the program uses. It takes
// no runtime info because no guest register setting is consulted.
void SetupInfNanPreserveMode(EmitContext& ctx, const Profile& profile, Id main) {
    const Info& info = ctx.info;
    // One capability covers the three widths, so it is added once here and the lambda adds only
    // the execution modes.
    if (profile.support_fp16_signed_zero_inf_nan_preserve ||
        profile.support_fp32_signed_zero_inf_nan_preserve ||
        profile.support_fp64_signed_zero_inf_nan_preserve) {
        ctx.AddCapability(spv::Capability::SignedZeroInfNanPreserve);
    }
    const auto declare = [&](bool supported, u32 width, OnceWarning warning) {
        if (supported) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, width);
        } else {
            WarnOnce(warning);
        }
    };
    // The 32-bit width is handled unconditionally, whereas the other two depend on use.
    declare(profile.support_fp32_signed_zero_inf_nan_preserve, 32, OnceWarning::Fp32InfNanPreserve);
    if (info.uses_fp16) {
        declare(profile.support_fp16_signed_zero_inf_nan_preserve, 16,
                OnceWarning::Fp16InfNanPreserve);
    }
    if (info.uses_fp64) {
        declare(profile.support_fp64_signed_zero_inf_nan_preserve, 64,
                OnceWarning::Fp64InfNanPreserve);
    }
}

// Runs after main exists, since all three helpers attach execution modes to it. They add separate
// modes and do not depend on each other's results.
void SetupFloatMode(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info,
                    Id main) {
    ctx.AddExtension("SPV_KHR_float_controls");
    SetupDenormFlushMode(ctx, profile, runtime_info, main);
    SetupRoundingMode(ctx, profile, runtime_info, main);
    SetupInfNanPreserveMode(ctx, profile, main);
}

} // namespace

std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                           IR::Program& program, Bindings& binding) {
    try {
        // Building the context declares the stage's resources and moves the buffer and image
        // counters of `binding`, so those are already past this stage when the body is emitted.
        EmitContext ctx{profile, runtime_info, program.info, binding, &program};
        const Id main = DefineMain(ctx, program);
        DefineEntryPoint(program.info, ctx, main);
        SetupCapabilities(program.info, profile, runtime_info, ctx);
        SetupFloatMode(ctx, profile, runtime_info, main);
        // A phi in a loop header can take a value from a block emitted after it. Only once the
        // whole body has been traversed does every such value have an id to fill in.
        PatchPhiNodes(program, ctx);
        // This must wait until the body is done, because EmitGetUserData adds the current counter
        // to each register's index. If the counter is 0 and this stage uses 5 registers, it reads
        // slots 0 to 4 and the next stage starts at 5.
        binding.user_data += program.info.ud_mask.NumRegs();
        return ctx.Assemble();
    } catch (const Sirit::BuilderError& error) {
        UNREACHABLE_MSG("SPIR-V module builder: {}", error.what());
    }
}

} // namespace Shader::Backend::SPIRV
