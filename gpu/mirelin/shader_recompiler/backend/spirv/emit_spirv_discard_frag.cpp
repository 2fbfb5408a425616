// The fragment stage of a pipeline without a guest fragment shader under clip-distance emulation:
// it demotes every fragment on the negative side of an emulated clip plane.
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "spirv_builder/module.h"

namespace Shader::Backend::SPIRV {

namespace {

using Sirit::Id;

// The recompiled vertex stage writes emulated clip distance k (0 to 3) into component k of the
// four-float output at location 0.
constexpr u32 ClipVectorLocation = 0;
// Matches the width of one four-float input; higher distances have no component to be read from.
constexpr u32 EmulatedClipDistances = 4;

// The constructor gathers the types and the clip components, and EmitDiscardShader writes the
// module from them. Call it once, before Assemble.
class DiscardShaderEmitter : public Sirit::Module {
public:
    explicit DiscardShaderEmitter(const OutputMaps& outputs) : Sirit::Module{0x00010500} {
        void_id = TypeVoid();
        bool_id = TypeBool();
        float_id = TypeFloat(32);
        vec4_id = TypeVector(float_id, 4);
        float_zero = Constant(float_id, 0.0f);

        bool dropped = false;
        for (const OutputMap& map : outputs) {
            for (const Output output : map) {
                const u32 value = static_cast<u32>(output);
                // The range test and the subtraction below rely on the eight clip distance
                // enumerators being consecutive. ClipDist2 then gives distance 2.
                if (value < static_cast<u32>(Output::ClipDist0) || value > static_cast<u32>(Output::ClipDist7)) {
                    continue;
                }
                const u32 distance = value - static_cast<u32>(Output::ClipDist0);
                if (distance >= EmulatedClipDistances) {
                    dropped = true;
                    continue;
                }
                // Duplicates are kept: a distance found in two places is tested twice, with the
                // same outcome.
                clip_components.push_back(static_cast<u8>(distance));
            }
        }
        if (dropped) {
            // The flag is static, so the warning appears once per process however many shaders are
            // built, even if several threads build them at once.
            static std::once_flag warned;
            std::call_once(warned, [] {
                LOG_WARNING(Render_Vulkan, "Clip distances 4 to 7 are not emulated; their planes do not clip");
            });
        }
    }

    void EmitDiscardShader() {
        AddCapability(spv::Capability::Shader);
        AddExtension("SPV_EXT_demote_to_helper_invocation");
        AddCapability(spv::Capability::DemoteToHelperInvocationEXT);
        SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);

        main = OpFunction(void_id, spv::FunctionControlMask::MaskNone, TypeFunction(void_id));
        std::vector<Id> interfaces;
        Id clip_vector_var{};
        // Without clip distances the input is not declared, and the shader is an empty main that
        // keeps its fragments.
        if (!clip_components.empty()) {
            clip_vector_var = AddGlobalVariable(TypePointer(spv::StorageClass::Input, vec4_id), spv::StorageClass::Input);
            Decorate(clip_vector_var, spv::Decoration::Location, ClipVectorLocation);
            Name(clip_vector_var, "ccdist0_in");
            interfaces.push_back(clip_vector_var);
        }
        // The entry point has to list the input variable it reads, so the interface is complete
        // before this call.
        AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", interfaces);
        AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
        AddLabel();

        if (!clip_components.empty()) {
            const Id clip_vector = Name(OpLoad(vec4_id, clip_vector_var), "ccdist0");
            for (const u8 component : clip_components) {
                const Id plane = OpCompositeExtract(float_id, clip_vector, component);
                Name(plane, fmt::format("plane{}", ClipVectorLocation * 4 + component));
                // An ordered comparison is false for NaN, so such a fragment stays, as does one at
                // exactly 0.0. A distance of -0.5 is demoted.
                const Id negative = OpFOrdLessThan(bool_id, plane, float_zero);
                const Id demote = OpLabel();
                const Id merge = OpLabel();
                OpSelectionMerge(merge);
                OpBranchConditional(negative, demote, merge);
                AddLabel(demote);
                // Demotion does not end the invocation. It goes on as a helper without writing
                // output, so the block still needs its branch, and later planes are tested as
                // well.
                OpDemoteToHelperInvocationEXT();
                OpBranch(merge);
                // The merge block becomes the current block: the next plane is tested in it, and
                // after the last plane it holds the return.
                AddLabel(merge);
            }
        }
        OpReturn();
        OpFunctionEnd();
    }

private:
    Id main{};
    Id void_id{}, bool_id{}, float_id{}, vec4_id{};
    Id float_zero{};
    // The components of the clip vector that carry a distance, in export sequence.
    std::vector<u8> clip_components;
};

} // namespace

// Construction, emission and assembly share one try block, so a builder error from any of these
// steps ends in the same fatal message. Other exceptions pass through to the caller.
std::vector<u32> EmitDiscardFragmentShader(OutputMaps outputs) {
    try {
        DiscardShaderEmitter emitter{outputs};
        emitter.EmitDiscardShader();
        return emitter.Assemble();
    } catch (const Sirit::BuilderError& error) {
        UNREACHABLE_MSG("SPIR-V module builder: {}", error.what());
    }
}

} // namespace Shader::Backend::SPIRV
