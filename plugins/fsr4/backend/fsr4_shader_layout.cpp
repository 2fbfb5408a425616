/*
 * Decides whether a SPIR-V module fits its pipeline slot by reading the module's words directly.
 * `ReadShaderLayout` runs the validator and hands over to `WalkShaderLayout`, which drives one
 * `Walker` per module. The walker's first pass, `Scan`, files types, constants, decorations and
 * variables by id; `Bind` then joins these tables, because a SPIR-V module states decorations
 * before the types and variables they name. A variable is resolved through its pointer and arrays
 * to a descriptor kind, which must equal the one expected for the slot and binding. Bad modules
 * and exhausted memory come back as `VkResult` codes.
 */
#include "fsr4_shader_layout.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <spirv/unified1/spirv.hpp11>

#include "shader_recompiler/backend/spirv/spirv_validate.h"

namespace Fsr4Vk {

// The order of the tests carries the exceptions: 32 has to be caught before the range up to 33, or
// it would come out as a storage image. In slot 13, binding 32 gives a storage buffer and 33 falls
// through to a storage image. The slot has no upper limit here; `Walker::Run` refuses 16 and
// above.
DescriptorKind ExpectedDescriptorKind(std::uint32_t slot, std::uint32_t binding) {
    if (slot >= 1 && slot <= 12) {
        return binding <= 3 ? DescriptorKind::StorageBuffer : DescriptorKind::None;
    }
    if (binding <= 20) {
        return DescriptorKind::SampledImage;
    }
    if (binding == 32) {
        return slot == 14 ? DescriptorKind::StorageImage : DescriptorKind::StorageBuffer;
    }
    if (binding <= 33) {
        return DescriptorKind::StorageImage;
    }
    if (binding == 34 || binding == 43) {
        return DescriptorKind::UniformBuffer;
    }
    if (binding == kSamplerBinding) {
        return DescriptorKind::Sampler;
    }
    return DescriptorKind::None;
}

DescriptorKind ShaderLayout::KindAt(std::uint32_t binding) const {
    // The limit is tested first because indexing a bitset past its end is undefined. The answer
    // `None` covers both a binding beyond the table and one the shader lacks.
    if (binding > kMaxBinding || !present[binding]) {
        return DescriptorKind::None;
    }
    for (const ShaderBinding& b : bindings) {
        if (b.binding == binding) {
            return b.kind;
        }
    }
    return DescriptorKind::None;
}

namespace {

constexpr VkResult kBad = VK_ERROR_INVALID_SHADER_NV;

// What the walk keeps of a type.
struct TypeInfo {
    spv::Op op = spv::Op::OpNop;
    std::uint32_t operand = 0;  // image: Sampled; array: element; pointer: pointee
    // Kept as an id because the walk resolves it later, in `Describe`, through the table of
    // constants.
    std::uint32_t length = 0;   // array: the id of its length
    spv::StorageClass storage = spv::StorageClass::Max;  // pointer
};

struct Variable {
    std::uint32_t id = 0;
    std::uint32_t type = 0;
    spv::StorageClass storage = spv::StorageClass::Max;
};

struct Decorations {
    // Tells binding 0 from no binding at all, since a `DescriptorSet` decoration alone also
    // creates an entry.
    bool has_binding = false;
    std::uint32_t binding = 0;
    // Stays 0 for a variable without a `DescriptorSet` decoration, which `Bind` then accepts as
    // set 0.
    std::uint32_t set = 0;
};

// Storage classes that need a descriptor: `Bind` refuses their variables without a binding and
// skips those of other classes.
bool IsResourceClass(spv::StorageClass storage) {
    return storage == spv::StorageClass::UniformConstant || storage == spv::StorageClass::Uniform ||
           storage == spv::StorageClass::StorageBuffer;
}

// The literal string of an instruction starting at `words[0]`, within `count` words; false when
// it is not terminated inside them.
bool ReadString(std::span<const std::uint32_t> words, std::string_view& out) {
    const auto* bytes = reinterpret_cast<const char*>(words.data());
    const std::size_t size = words.size() * 4;
    // The search is bounded by the instruction's own words, so a missing terminator cannot run
    // into the next instruction. An empty span finds nothing and gives false.
    const void* end = std::memchr(bytes, 0, size);
    if (end == nullptr) {
        return false;
    }
    out = std::string_view(bytes, static_cast<const char*>(end) - bytes);
    return true;
}

class Walker {
public:
    Walker(std::span<const std::uint32_t> words, std::uint32_t slot, std::string_view entry)
        : words_(words), slot_(slot), entry_(entry) {}

    VkResult Run(ShaderLayout& layout) {
        // A SPIR-V header has five words. The magic number is compared in host byte order, so a
        // byte-swapped module fails here.
        if (words_.size() < 5 || words_[0] != spv::MagicNumber || slot_ >= 16) {
            return kBad;
        }
        // Word 3 is the id bound: ids run from 1 to one below it.
        bound_ = words_[3];
        if (bound_ < 1 || bound_ > kMaxModuleBound) {
            return kBad;
        }
        if (!Scan(layout)) {
            return kBad;
        }
        // Judged after the whole scan, because a module may hold several entry points and a
        // mismatch on one is no failure.
        if (!entry_found_) {
            return kBad;
        }
        return Bind(layout) ? VK_SUCCESS : kBad;
    }

private:
    bool Id(std::uint32_t id) const {
        return id != 0 && id < bound_;
    }

    bool Scan(ShaderLayout& layout) {
        std::size_t at = 5;
        while (at < words_.size()) {
            // The first word packs the length in words above the opcode: 0x0004003B is 4 words of
            // opcode 59, `OpVariable`.
            const std::uint32_t count = words_[at] >> 16;
            const auto op = static_cast<spv::Op>(words_[at] & 0xFFFF);
            // A length of zero would keep the loop in place forever. Subtracting from the size
            // cannot underflow, as `at` is below it.
            if (count == 0 || count > words_.size() - at) {
                return false;
            }
            if (!Instruction(op, words_.subspan(at, count), layout)) {
                return false;
            }
            at += count;
        }
        return true;
    }

    // One instruction; `in[0]` is its first word.
    bool Instruction(spv::Op op, std::span<const std::uint32_t> in, ShaderLayout& layout) {
        const std::size_t n = in.size();
        // Each case checks the length before it indexes operands. Opcodes not listed are accepted
        // unread, as they have no bearing on the bindings.
        switch (op) {
        case spv::Op::OpCapability:
            if (n < 2) {
                return false;
            }
            if (in[1] == static_cast<std::uint32_t>(spv::Capability::ComputeDerivativeGroupLinearNV)) {
                layout.derivative_group_linear = true;
            } else if (in[1] == static_cast<std::uint32_t>(spv::Capability::ComputeDerivativeGroupQuadsNV)) {
                layout.derivative_group_quads = true;
            }
            return true;
        case spv::Op::OpEntryPoint: {
            std::string_view name;
            if (n < 4 || !Id(in[2]) || !ReadString(in.subspan(3), name)) {
                return false;
            }
            if (in[1] == static_cast<std::uint32_t>(spv::ExecutionModel::GLCompute) && name == entry_) {
                entry_found_ = true;
            }
            return true;
        }
        case spv::Op::OpTypeImage:
            // result, sampled type, dim, depth, arrayed, multisampled, sampled, format
            return n >= 9 && Id(in[2]) && Type(in[1], {op, in[7]});
        case spv::Op::OpTypeSampler:
            return n >= 2 && Type(in[1], {op});
        case spv::Op::OpTypeSampledImage:
            return n >= 3 && Id(in[2]) && Type(in[1], {op, in[2]});
        case spv::Op::OpTypeArray:
            return n >= 4 && Id(in[2]) && Id(in[3]) && Type(in[1], {op, in[2], in[3]});
        case spv::Op::OpTypeRuntimeArray:
            return n >= 3 && Id(in[2]) && Type(in[1], {op, in[2]});
        case spv::Op::OpTypeStruct:
            // `n < 2` has to come first: for a shorter instruction, `begin() + 2` would lie past
            // the end. Members are checked for range and not kept.
            if (n < 2 || !std::all_of(in.begin() + 2, in.end(), [this](std::uint32_t id) { return Id(id); })) {
                return false;
            }
            return Type(in[1], {op});
        case spv::Op::OpTypePointer:
            return n >= 4 && Id(in[3]) && Type(in[1], {op, in[3], 0, static_cast<spv::StorageClass>(in[2])});
        case spv::Op::OpConstant:
            // Array lengths: the low word of the value is enough (longer arrays are refused anyway).
            if (n < 4 || !Id(in[1]) || !Id(in[2])) {
                return false;
            }
            // Specialization constants use another opcode and are not stored, so an array sized by
            // one finds no length in `Describe` and is refused.
            constants_[in[2]] = in[3];
            return true;
        case spv::Op::OpVariable:
            if (n < 4 || !Id(in[1]) || !Id(in[2])) {
                return false;
            }
            variables_.push_back({in[2], in[1], static_cast<spv::StorageClass>(in[3])});
            return true;
        case spv::Op::OpDecorate:
            if (n < 3 || !Id(in[1])) {
                return false;
            }
            // Decorations are filed under an id that is not yet defined at this point of a module,
            // so nothing checks here that the target exists.
            switch (static_cast<spv::Decoration>(in[2])) {
            case spv::Decoration::BufferBlock:
                buffer_blocks_.insert(in[1]);
                return true;
            case spv::Decoration::Binding:
                if (n < 4) {
                    return false;
                }
                decorations_[in[1]].has_binding = true;
                decorations_[in[1]].binding = in[3];
                return true;
            case spv::Decoration::DescriptorSet:
                if (n < 4) {
                    return false;
                }
                decorations_[in[1]].set = in[3];
                return true;
            default:
                return true;
            }
        default:
            return true;
        }
    }

    bool Type(std::uint32_t id, TypeInfo info) {
        if (!Id(id)) {
            return false;
        }
        // A second definition of the same id fails the walk instead of replacing the first.
        return types_.emplace(id, info).second;
    }

    const TypeInfo* Find(std::uint32_t id) const {
        const auto it = types_.find(id);
        return it == types_.end() ? nullptr : &it->second;
    }

    // The descriptor of a resource variable, looking through its pointer and arrays.
    DescriptorKind Describe(const Variable& variable) const {
        const TypeInfo* type = Find(variable.type);
        std::uint32_t depth = 0;
        std::uint64_t count = 1;
        while (type != nullptr && (type->op == spv::Op::OpTypePointer || type->op == spv::Op::OpTypeArray ||
                                   type->op == spv::Op::OpTypeRuntimeArray)) {
            // The limit also ends a chain that loops, such as a pointer type naming itself.
            if (++depth > kMaxTypeDepth) {
                return DescriptorKind::None;
            }
            if (type->op == spv::Op::OpTypeRuntimeArray) {
                return DescriptorKind::None;  // an unsized descriptor array
            }
            if (type->op == spv::Op::OpTypeArray) {
                const auto length = constants_.find(type->length);
                if (length == constants_.end()) {
                    return DescriptorKind::None;
                }
                // Lengths multiply across nested arrays: one of 1 inside one of 1 stays 1 and
                // passes, while a single length of 4 or of 0 is refused below.
                count *= length->second;
            }
            type = Find(type->operand);
        }
        // The backend binds one descriptor per binding.
        if (type == nullptr || count != 1) {
            return DescriptorKind::None;
        }
        switch (variable.storage) {
        case spv::StorageClass::StorageBuffer:
            return type->op == spv::Op::OpTypeStruct ? DescriptorKind::StorageBuffer : DescriptorKind::None;
        case spv::StorageClass::Uniform:
            if (type->op != spv::Op::OpTypeStruct) {
                return DescriptorKind::None;
            }
            // Older modules mark a storage buffer as a `Uniform` structure with `BufferBlock`;
            // without the mark it is a uniform buffer.
            return buffer_blocks_.contains(TypeIdOf(variable)) ? DescriptorKind::StorageBuffer
                                                                : DescriptorKind::UniformBuffer;
        case spv::StorageClass::UniformConstant:
            if (type->op == spv::Op::OpTypeSampler) {
                return DescriptorKind::Sampler;
            }
            if (type->op == spv::Op::OpTypeImage) {
                // The Sampled operand: 1 is used with a sampler, 2 is a storage image. 0 leaves it
                // open until run time and is refused.
                return type->operand == 1 ? DescriptorKind::SampledImage
                       : type->operand == 2 ? DescriptorKind::StorageImage
                                            : DescriptorKind::None;
            }
            return DescriptorKind::None;
        default:
            return DescriptorKind::None;
        }
    }

    // The id of the structure a Uniform variable points to (through at most kMaxTypeDepth steps).
    std::uint32_t TypeIdOf(const Variable& variable) const {
        // `Describe` holds the type's record but not its id, so the chain is followed again. It
        // has already been found to end in a structure when this is called.
        std::uint32_t id = variable.type;
        for (std::uint32_t depth = 0; depth <= kMaxTypeDepth; ++depth) {
            const TypeInfo* type = Find(id);
            if (type == nullptr || type->op == spv::Op::OpTypeStruct) {
                return id;
            }
            id = type->operand;
        }
        return 0;
    }

    bool Bind(ShaderLayout& layout) const {
        layout.bindings.clear();
        layout.present.reset();
        for (const Variable& variable : variables_) {
            if (variable.storage == spv::StorageClass::PushConstant) {
                return false;  // pipelines are built without push constants
            }
            const auto decoration = decorations_.find(variable.id);
            const bool has_binding = decoration != decorations_.end() && decoration->second.has_binding;
            if (!has_binding) {
                if (IsResourceClass(variable.storage)) {
                    return false;
                }
                continue;
            }
            const Decorations& d = decoration->second;
            // The range test guards the bitset index that follows. Two variables on one binding
            // are refused, even if their kinds agree.
            if (d.set != 0 || d.binding > kMaxBinding || layout.present[d.binding]) {
                return false;
            }
            const DescriptorKind kind = Describe(variable);
            // `None` needs its own test: a variable of no known kind at a forbidden binding would
            // otherwise match the expected `None`.
            if (kind == DescriptorKind::None || kind != ExpectedDescriptorKind(slot_, d.binding)) {
                return false;
            }
            layout.present[d.binding] = true;
            layout.bindings.push_back({d.binding, kind});
        }
        std::sort(layout.bindings.begin(), layout.bindings.end(),
                  [](const ShaderBinding& a, const ShaderBinding& b) { return a.binding < b.binding; });
        return true;
    }

    std::span<const std::uint32_t> words_;
    std::uint32_t slot_;
    std::string_view entry_;
    std::uint32_t bound_ = 0;
    bool entry_found_ = false;
    std::unordered_map<std::uint32_t, TypeInfo> types_;
    std::unordered_map<std::uint32_t, std::uint32_t> constants_;
    std::unordered_map<std::uint32_t, Decorations> decorations_;
    std::unordered_set<std::uint32_t> buffer_blocks_;
    std::vector<Variable> variables_;
};

} // namespace

VkResult WalkShaderLayout(std::span<const std::uint32_t> words, std::uint32_t slot, const char* entry_point,
                          ShaderLayout& layout) {
    try {
        Walker walker(words, slot, entry_point != nullptr ? entry_point : "main");
        layout = {};
        const VkResult result = walker.Run(layout);
        // A refused module leaves no partial bindings or derivative flags behind.
        if (result != VK_SUCCESS) {
            layout = {};
        }
        return result;
    } catch (const std::bad_alloc&) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
}

VkResult ReadShaderLayout(std::span<const std::uint32_t> words, std::uint32_t slot, const char* entry_point,
                          ShaderLayout& layout) {
    if (words.size() < 5) {
        return kBad;
    }
    try {
        // The validator's result is empty when it found nothing wrong. The caller's layout is not
        // written before the walk.
        if (!Shader::Backend::SPIRV::ValidateModule(words, Shader::Backend::SPIRV::ValidationTarget::Vulkan12)
                 .empty()) {
            return kBad;
        }
    } catch (const std::bad_alloc&) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return WalkShaderLayout(words, slot, entry_point, layout);
}

} // namespace Fsr4Vk
