// Tessellation control and evaluation stages that turn a rectangle-list or quad-list primitive
// into one quad patch with exactly four corners.
#include <array>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "spirv_builder/module.h"

namespace Shader::Backend::SPIRV {

namespace {

using Sirit::Id;

// Builds small SPIR-V modules that sit between a vertex and a fragment shader and redraw a
// primitive as a tessellated quad. The control stage sets the levels and writes four corners in
// the order the evaluation stage expects; that stage picks one corner per generated vertex and
// copies it out. Both derive their attribute locations from the same fragment information, so they
// must be built from equal input to link. An emitter object accumulates ids and interfaces for a
// single entry point, so one object serves one stage. This constant sizes the input arrays and is
// not the number of vertices read.
constexpr u32 MaxPatchVertices = 32;
// Upper bound checked before the fragment input records are walked.
constexpr u32 MaxFragmentInputs = 32;

// One attribute carried from the vertex stage to the fragment stage.
struct PassedAttribute {
    u32 location;
};

// The attributes the helper stages carry. Under clip-distance emulation the guest's attributes
// sit one location higher, the clip-distance vector travels at location 0, and the record the
// fragment recompiler appends for that vector (the last one) is not a guest attribute.
std::vector<PassedAttribute> PassedAttributes(const HwFragmentRuntimeInfo& fs_info) {
    ASSERT_MSG(fs_info.num_inputs <= MaxFragmentInputs, "{} fragment inputs; the recompiler handles at most 32",
               fs_info.num_inputs);
    std::vector<PassedAttribute> passed;
    const bool emulation = fs_info.clip_distance_emulation;
    const u32 shift = emulation ? 1 : 0;
    // The appended record is left out of the count. The zero test keeps the unsigned subtraction
    // from wrapping when there are no inputs at all.
    const u32 guest_inputs = emulation && fs_info.num_inputs > 0 ? fs_info.num_inputs - 1 : fs_info.num_inputs;
    if (emulation) {
        // Location 0 is carried even when no guest attribute follows. With emulation and 3
        // records, the first two having parameters 0 and 1, the result is locations 0, 1 and 2.
        passed.push_back({0});
    }
    for (u32 i = 0; i < guest_inputs; ++i) {
        const auto& input = fs_info.inputs[i];
        // A default input that is not flat is not carried between the stages. A flat one is
        // carried even if marked default.
        if (input.is_default && !input.is_flat) {
            continue;
        }
        passed.push_back({input.param_index + shift});
    }
    return passed;
}

class QuadRectListEmitter : public Sirit::Module {
public:
    explicit QuadRectListEmitter(const HwFragmentRuntimeInfo& fs_info_)
        : Sirit::Module{0x00010500}, passed{PassedAttributes(fs_info_)} {
        void_id = TypeVoid();
        bool_id = TypeBool();
        float_id = TypeFloat(32);
        uint_id = TypeUInt(32);
        int_id = TypeSInt(32);
        bvec2_id = TypeVector(bool_id, 2);
        vec2_id = TypeVector(float_id, 2);
        vec3_id = TypeVector(float_id, 3);
        vec4_id = TypeVector(float_id, 4);

        float_one = Constant(float_id, 1.0f);
        float_min_one = Constant(float_id, -1.0f);
        int_zero = Constant(int_id, 0);

        const Id one = Constant(uint_id, 1U);
        // Member order is relied on later: position is member 0, which is why the access chains
        // into these blocks end in int_zero.
        gl_per_vertex_type = TypeStruct({vec4_id, float_id, TypeArray(float_id, one), TypeArray(float_id, one)});
        Decorate(gl_per_vertex_type, spv::Decoration::Block);
        MemberDecorate(gl_per_vertex_type, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
        MemberDecorate(gl_per_vertex_type, 1, spv::Decoration::BuiltIn, spv::BuiltIn::PointSize);
        MemberDecorate(gl_per_vertex_type, 2, spv::Decoration::BuiltIn, spv::BuiltIn::ClipDistance);
        MemberDecorate(gl_per_vertex_type, 3, spv::Decoration::BuiltIn, spv::BuiltIn::CullDistance);
    }

    // Receives three corners of an axis-aligned rectangle and derives the fourth. The edge vertex,
    // the one at the right angle, is written by invocation 0, its two neighbours by 1 and 2, and
    // the derived corner by 3.
    void EmitRectListTCS() {
        DefineEntry(spv::ExecutionModel::TessellationControl);
        WriteTessLevels();

        const Id pos_ptr = TypePointer(spv::StorageClass::Input, vec4_id);
        std::array<Id, 3> pos;
        for (u32 k = 0; k < 3; ++k) {
            pos[k] = OpLoad(vec4_id, OpAccessChain(pos_ptr, gl_in, Constant(int_id, k), int_zero));
        }
        std::array<Id, 3> point_coord_equal;
        for (u32 k = 0; k < 3; ++k) {
            const Id a = OpVectorShuffle(vec2_id, pos[k], pos[k], 0, 1);
            const Id b = OpVectorShuffle(vec2_id, pos[(k + 1) % 3], pos[(k + 1) % 3], 0, 1);
            // Entry k compares x and y of corner k with those of the next corner, wrapping from 2
            // to 0. The comparison is exact and uses the coordinates before any division by w.
            point_coord_equal[k] = OpFOrdEqual(bvec2_id, a, b);
        }
        std::array<Id, 3> is_edge_vertex;
        std::array<Id, 3> bary_coord;
        for (u32 k = 0; k < 3; ++k) {
            // The previous corner, written as plus 2 to avoid a negative index. Entry p compares
            // that corner with corner k, so k and p together cover both sides meeting at k.
            const u32 p = (k + 2) % 3;
            const Id x_k = OpCompositeExtract(bool_id, point_coord_equal[k], 0);
            const Id y_k = OpCompositeExtract(bool_id, point_coord_equal[k], 1);
            const Id x_p = OpCompositeExtract(bool_id, point_coord_equal[p], 0);
            const Id y_p = OpCompositeExtract(bool_id, point_coord_equal[p], 1);
            // A right angle shares one coordinate with one neighbour and the other coordinate with
            // the other. For (0,0), (1,0), (0,1), corner 0 shares y with corner 1 and x with
            // corner 2, so it alone qualifies.
            is_edge_vertex[k] = OpLogicalOr(bool_id, OpLogicalAnd(bool_id, x_k, y_p), OpLogicalAnd(bool_id, y_k, x_p));
            // Weight -1 for the edge vertex and 1 for the others. In the example above the weights
            // are -1, 1, 1 and the fourth corner is (1,0) + (0,1) - (0,0) = (1,1).
            bary_coord[k] = OpSelect(float_id, is_edge_vertex[k], float_min_one, float_one);
        }
        // Corner 0 needs no test of its own, being what remains when neither 1 nor 2 is the edge
        // vertex.
        const Id vertex_index =
            OpSelect(int_id, is_edge_vertex[1], Constant(int_id, 1),
                     OpSelect(int_id, is_edge_vertex[2], Constant(int_id, 2), int_zero));

        const Id invocation_id = OpLoad(int_id, gl_invocation_id);
        const Id invocation_3 = OpIEqual(bool_id, invocation_id, Constant(int_id, 3));
        // Rotates the input so that the edge vertex comes first: with edge vertex 1, invocations
        // 0, 1, 2 read corners 1, 2, 0. For invocation 3 the index wraps back to a valid corner,
        // whose value the select then discards.
        const Id index = OpSMod(int_id, OpIAdd(int_id, vertex_index, invocation_id), Constant(int_id, 3));

        // The corner opposite the edge vertex: the sum of the other two less the edge vertex.
        const auto fourth_corner = [&](const std::array<Id, 3>& v) {
            return OpFAdd(vec4_id, OpVectorTimesScalar(vec4_id, v[0], bary_coord[0]),
                          OpFAdd(vec4_id, OpVectorTimesScalar(vec4_id, v[1], bary_coord[1]),
                                 OpVectorTimesScalar(vec4_id, v[2], bary_coord[2])));
        };
        const Id out_pos_ptr = TypePointer(spv::StorageClass::Output, vec4_id);
        const Id pos3 = fourth_corner(pos);
        const Id pos_index = OpLoad(vec4_id, OpAccessChain(pos_ptr, gl_in, index, int_zero));
        // Each invocation writes only its own element of the output array, as control stages must.
        // One scalar condition choosing between whole vectors needs SPIR-V 1.4 or later, which the
        // module version passed to the constructor satisfies.
        OpStore(OpAccessChain(out_pos_ptr, gl_out, invocation_id, int_zero),
                OpSelect(vec4_id, invocation_3, pos3, pos_index));

        for (std::size_t a = 0; a < inputs.size(); ++a) {
            std::array<Id, 3> elements;
            for (u32 k = 0; k < 3; ++k) {
                elements[k] = OpLoad(vec4_id, OpAccessChain(pos_ptr, inputs[a], Constant(int_id, k)));
            }
            // Attributes are extrapolated with the weights found from the positions, so they stay
            // consistent with the derived corner: values 2, 5, 3 with edge vertex 0 give 6.
            const Id sum = fourth_corner(elements);
            const Id given = OpLoad(vec4_id, OpAccessChain(pos_ptr, inputs[a], index));
            OpStore(OpAccessChain(out_pos_ptr, outputs[a], invocation_id), OpSelect(vec4_id, invocation_3, sum, given));
        }
        OpReturn();
        OpFunctionEnd();
    }

    void EmitQuadListTCS() {
        DefineEntry(spv::ExecutionModel::TessellationControl);
        const Id arr4_int = TypeArray(int_id, Constant(uint_id, 4U));
        // Converts perimeter order into the row order used by EmitPassthroughTES. Outputs 0 to 3
        // take inputs 1, 2, 0, 3, so grid corners (0,0), (1,0), (1,1), (0,1) get inputs 1, 2, 3,
        // 0, which still runs around the quad.
        const Id order = ConstantComposite(arr4_int, {Constant(int_id, 1), Constant(int_id, 2),
                                                      Constant(int_id, 0), Constant(int_id, 3)});
        // The table lives in a variable because a constant composite can't be indexed by a
        // run-time value. Function variables must open the first block, so this has to precede the
        // stores in WriteTessLevels.
        const Id order_var = AddLocalVariable(TypePointer(spv::StorageClass::Function, arr4_int),
                                              spv::StorageClass::Function, order);
        WriteTessLevels();

        const Id invocation_id = OpLoad(int_id, gl_invocation_id);
        const Id index = OpLoad(int_id, OpAccessChain(TypePointer(spv::StorageClass::Function, int_id), order_var,
                                                      invocation_id));
        const Id in_ptr = TypePointer(spv::StorageClass::Input, vec4_id);
        const Id out_ptr = TypePointer(spv::StorageClass::Output, vec4_id);
        OpStore(OpAccessChain(out_ptr, gl_out, invocation_id, int_zero),
                OpLoad(vec4_id, OpAccessChain(in_ptr, gl_in, index, int_zero)));
        for (std::size_t a = 0; a < inputs.size(); ++a) {
            OpStore(OpAccessChain(out_ptr, outputs[a], invocation_id),
                    OpLoad(vec4_id, OpAccessChain(in_ptr, inputs[a], index)));
        }
        OpReturn();
        OpFunctionEnd();
    }

    void EmitPassthroughTES() {
        DefineEntry(spv::ExecutionModel::TessellationEvaluation);
        const Id coord = OpLoad(vec3_id, gl_tess_coord);
        // With levels of 1 the domain coordinates are exactly 0 or 1, so the conversion loses
        // nothing.
        const Id u = OpConvertFToS(int_id, OpCompositeExtract(float_id, coord, 0));
        const Id v = OpConvertFToS(int_id, OpCompositeExtract(float_id, coord, 1));
        // Row order: (0,0), (1,0), (0,1), (1,1) select corners 0, 1, 2, 3. Both control stages
        // arrange their outputs to suit this formula, so a change here must be matched there.
        const Id index = OpIAdd(int_id, OpIMul(int_id, v, Constant(int_id, 2)), u);

        const Id in_ptr = TypePointer(spv::StorageClass::Input, vec4_id);
        const Id out_ptr = TypePointer(spv::StorageClass::Output, vec4_id);
        // This stage runs once per generated vertex, so the outputs are plain values with no
        // invocation index.
        OpStore(OpAccessChain(out_ptr, gl_per_vertex, int_zero),
                OpLoad(vec4_id, OpAccessChain(in_ptr, gl_in, index, int_zero)));
        for (std::size_t a = 0; a < inputs.size(); ++a) {
            OpStore(outputs[a], OpLoad(vec4_id, OpAccessChain(in_ptr, inputs[a], index)));
        }
        OpReturn();
        OpFunctionEnd();
    }

private:
    // Opens the entry function and leaves the builder in its first block, so a stage body can emit
    // instructions at once. It must run before anything else in a stage, since it creates the
    // variables the body uses.
    void DefineEntry(spv::ExecutionModel model) {
        AddCapability(spv::Capability::Shader);
        AddCapability(spv::Capability::Tessellation);
        main = OpFunction(void_id, spv::FunctionControlMask::MaskNone, TypeFunction(void_id));
        if (model == spv::ExecutionModel::TessellationControl) {
            // The vertex count must match the four-element output arrays made in DefineOutputs,
            // and it also sets how many invocations run per patch.
            AddExecutionMode(main, spv::ExecutionMode::OutputVertices, 4U);
        } else {
            AddExecutionMode(main, spv::ExecutionMode::Quads);
            AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
            AddExecutionMode(main, spv::ExecutionMode::VertexOrderCw);
        }
        DefineInputs(model);
        DefineOutputs(model);
        // Comes after both definition calls because the entry point has to list the interface
        // variables they collect.
        AddEntryPoint(model, main, "main", interfaces);
        AddLabel();
    }

    // Creating the variable and recording it for the entry point happen together, so an input or
    // output made through here cannot be missing from the interface list.
    Id AddInterface(Id type, spv::StorageClass storage) {
        const Id var = AddGlobalVariable(TypePointer(storage, type), storage);
        interfaces.push_back(var);
        return var;
    }

    void DefineInputs(spv::ExecutionModel model) {
        if (model == spv::ExecutionModel::TessellationEvaluation) {
            gl_tess_coord = AddInterface(vec3_id, spv::StorageClass::Input);
            Decorate(gl_tess_coord, spv::Decoration::BuiltIn, spv::BuiltIn::TessCoord);
        } else {
            gl_invocation_id = AddInterface(int_id, spv::StorageClass::Input);
            Decorate(gl_invocation_id, spv::Decoration::BuiltIn, spv::BuiltIn::InvocationId);
        }
        // The arrays have room for 32 vertices, but the rectangle stage reads elements 0 to 2 and
        // the other two stages elements 0 to 3.
        gl_in = AddInterface(TypeArray(gl_per_vertex_type, Constant(uint_id, MaxPatchVertices)),
                             spv::StorageClass::Input);
        const Id array = TypeArray(vec4_id, Constant(int_id, static_cast<s32>(MaxPatchVertices)));
        for (const PassedAttribute& attribute : passed) {
            const Id var = AddInterface(array, spv::StorageClass::Input);
            Decorate(var, spv::Decoration::Location, attribute.location);
            // Pushed in the order of the passed list, as DefineOutputs does too, so inputs[a] and
            // outputs[a] refer to the same attribute.
            inputs.push_back(var);
        }
    }

    void DefineOutputs(spv::ExecutionModel model) {
        Id attribute_type = vec4_id;
        if (model == spv::ExecutionModel::TessellationControl) {
            gl_out = AddInterface(TypeArray(gl_per_vertex_type, Constant(uint_id, 4U)), spv::StorageClass::Output);
            gl_tess_level_inner = AddInterface(TypeArray(float_id, Constant(uint_id, 2U)), spv::StorageClass::Output);
            Decorate(gl_tess_level_inner, spv::Decoration::BuiltIn, spv::BuiltIn::TessLevelInner);
            // The levels belong to the whole patch rather than to a vertex, which the Patch
            // decoration states. The sizes, two inner and four outer, are those fixed for these
            // built-ins.
            Decorate(gl_tess_level_inner, spv::Decoration::Patch);
            gl_tess_level_outer = AddInterface(TypeArray(float_id, Constant(uint_id, 4U)), spv::StorageClass::Output);
            Decorate(gl_tess_level_outer, spv::Decoration::BuiltIn, spv::BuiltIn::TessLevelOuter);
            Decorate(gl_tess_level_outer, spv::Decoration::Patch);
            // Control outputs hold one element per corner, while evaluation outputs stay a single
            // vector per vertex.
            attribute_type = TypeArray(vec4_id, Constant(int_id, 4));
        } else {
            gl_per_vertex = AddInterface(gl_per_vertex_type, spv::StorageClass::Output);
        }
        for (const PassedAttribute& attribute : passed) {
            const Id var = AddInterface(attribute_type, spv::StorageClass::Output);
            Decorate(var, spv::Decoration::Location, attribute.location);
            outputs.push_back(var);
        }
    }

    // Every level 1: the quad domain yields exactly its four corners.
    void WriteTessLevels() {
        const Id ptr = TypePointer(spv::StorageClass::Output, float_id);
        for (u32 i = 0; i < 4; ++i) {
            OpStore(OpAccessChain(ptr, gl_tess_level_outer, Constant(int_id, i)), float_one);
        }
        for (u32 i = 0; i < 2; ++i) {
            OpStore(OpAccessChain(ptr, gl_tess_level_inner, Constant(int_id, i)), float_one);
        }
    }

    // Fixed at construction; its order determines that of the two variable lists below.
    std::vector<PassedAttribute> passed;
    Id main{};
    Id void_id{}, bool_id{}, float_id{}, uint_id{}, int_id{}, bvec2_id{}, vec2_id{}, vec3_id{}, vec4_id{};
    Id float_one{}, float_min_one{}, int_zero{};
    Id gl_per_vertex_type{};
    Id gl_in{};
    Id gl_out{};        // control stage
    Id gl_per_vertex{}; // evaluation stage
    Id gl_tess_level_inner{}, gl_tess_level_outer{};
    Id gl_tess_coord{};    // evaluation stage
    Id gl_invocation_id{}; // control stage
    std::vector<Id> inputs;
    std::vector<Id> outputs;
    std::vector<Id> interfaces;
};

} // namespace

// Creates a fresh emitter for each call and returns the assembled SPIR-V words. Construction lies
// inside the try block too, so a builder error raised while types are declared is reported the
// same way as one from the stage body.
std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type, const HwFragmentRuntimeInfo& fs_info) {
    try {
        QuadRectListEmitter emitter{fs_info};
        switch (type) {
        case AuxShaderType::RectListTCS:
            emitter.EmitRectListTCS();
            break;
        case AuxShaderType::QuadListTCS:
            emitter.EmitQuadListTCS();
            break;
        case AuxShaderType::PassthroughTES:
            emitter.EmitPassthroughTES();
            break;
        default:
            UNREACHABLE_MSG("auxiliary tessellation shader type {}", static_cast<u32>(type));
        }
        return emitter.Assemble();
    } catch (const Sirit::BuilderError& error) {
        UNREACHABLE_MSG("SPIR-V module builder: {}", error.what());
    }
}

} // namespace Shader::Backend::SPIRV
