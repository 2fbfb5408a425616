/*
 * Builds a SPIR-V binary in memory: declarations, names, decorations and entry points each collect
 * in a word vector of their own, function bodies go into one shared code buffer, and Assemble
 * joins them in the section order SPIR-V prescribes. Because the streams are separate, types,
 * constants and global variables can be requested while a function body is being written. Types
 * and constants pass through DeclareUnique, which returns an existing id for a repeated request.
 * Body instructions depend on in_function and block_open, so calls must follow the order
 * OpFunction, AddLabel, instructions, terminator, OpFunctionEnd. Deferred phis must be patched
 * before Assemble.
 */
#include "spirv_builder/module.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

namespace Sirit {

namespace {

constexpr std::uint32_t kMagic = 0x07230203;
// Generator word: tool id 0 (not registered), tool version 1.
constexpr std::uint32_t kGenerator = 0x00000001;

// Packs the first word of an instruction: its length in words, this one included, in the upper 16
// bits and the opcode in the lower 16. A 4-word OpVariable (opcode 59) becomes 4 << 16 | 59 =
// 0x0004003B. A larger count would not fit its 16 bits, so it throws.
std::uint32_t Word(spv::Op op, std::size_t word_count) {
    if (word_count > 0xFFFF) {
        throw BuilderError("SPIR-V instruction longer than 65535 words");
    }
    return static_cast<std::uint32_t>(word_count) << 16 | static_cast<std::uint32_t>(op);
}

} // namespace

// Declarations that are de-duplicated are keyed by their opcode and operand words (without the
// result id).
struct Module::Key {
    std::vector<std::uint32_t> words;
    bool operator==(const Key&) const = default;
};

struct Module::KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (std::uint32_t w : key.words) {
            h = (h ^ w) * 0x100000001b3ull;
        }
        // Multiplication carries only upwards, so the high bits are folded down for tables that
        // pick a bucket from the low bits.
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// Lookup state behind the builder; none of it is written to the binary as such. `unique` and
// `shared_aggregates` must change together: an aggregate id is present in the second exactly as
// long as its key can still be found in the first.
struct Module::Tables {
    struct NumberType {
        NumberKind kind;
        std::uint32_t width;
        bool is_signed;
    };
    struct ConstantKey {
        std::uint32_t type;
        std::uint64_t bits;
        bool operator==(const ConstantKey&) const = default;
    };
    struct ConstantKeyHash {
        std::size_t operator()(const ConstantKey& k) const noexcept {
            // The type id enters twice, low and at bit 40, so that equal bits under different
            // types, such as integer 0 and float 0.0, spread out. Collisions cost only time, since
            // equality compares both fields.
            return static_cast<std::size_t>((k.bits ^ (std::uint64_t{k.type} << 40) ^ k.type) * 0x9E3779B97F4A7C15ull);
        }
    };
    std::unordered_map<Key, Id, KeyHash> unique;
    // Aggregate types still shared by identical requests, by id: their key in `unique`.
    std::unordered_map<std::uint32_t, Key> shared_aggregates;
    // Scalar constants by type and bits: the emitters ask for the same few constants all the time.
    std::unordered_map<ConstantKey, Id, ConstantKeyHash> constants;
    std::vector<NumberType> number_types;  // by type id; kind Other where no number type
    std::unordered_map<std::uint32_t, bool> placed_labels;  // label id -> placed
    // Key of the latest DeclareUnique call. Its buffer is reused between calls, and
    // DeclareAggregate reads it right after that call.
    Key scratch;
};

Module::Module(std::uint32_t version_) : version{version_}, tables{std::make_unique<Tables>()} {}
// The destructor and the moves are defined here because unique_ptr needs the complete Tables type
// to destroy it. A moved-from module has no tables, so it may only be destroyed or assigned to.
Module::~Module() = default;
Module::Module(Module&&) noexcept = default;
Module& Module::operator=(Module&&) noexcept = default;

// ---------------------------------------------------------------------------------------------
// Word helpers

void Module::Put(std::vector<std::uint32_t>& out, spv::Op op, std::size_t word_count) {
    // The operands pushed afterwards must bring the instruction to exactly word_count words, or a
    // reader loses its place in the stream.
    out.push_back(Word(op, word_count));
}

void Module::PutString(std::vector<std::uint32_t>& out, std::string_view text) {
    // Nul-terminated, padded with zeros to a whole word.
    const std::size_t words = StringWords(text);
    const std::size_t at = out.size();
    // The zeros added here supply both terminator and padding, so "main" takes two words: four
    // characters, then a word of zeros.
    out.resize(at + words, 0);
    std::memcpy(out.data() + at, text.data(), text.size());
}

void Module::ThrowOutsideBlock(spv::Op op) const {
    throw BuilderError("instruction " + std::to_string(static_cast<unsigned>(op)) +
                       (in_function ? " emitted outside a block (place a label first)" : " emitted outside a function"));
}

// Common entry for instructions in a function body: checks the position, takes word_count words at
// the end of code and writes the header. The caller must fill the remaining word_count - 1 words
// through the returned pointer before anything else is appended, because growth of code may move
// them.
std::uint32_t* Module::BeginInstruction(spv::Op op, std::size_t word_count) {
    // The one opcode accepted here without an open block: parameters stand between OpFunction and
    // the first label.
    if (op == spv::Op::OpFunctionParameter) {
        if (!in_function || functions.back().has_first_label) {
            throw BuilderError("OpFunctionParameter must follow OpFunction");
        }
    } else if (!in_function || !block_open) [[unlikely]] {
        ThrowOutsideBlock(op);
    }
    const std::uint32_t header = Word(op, word_count);
    std::uint32_t* w = AppendCode(word_count);
    *w++ = header;
    return w;
}

std::uint32_t* Module::WriteString(std::uint32_t* out, std::string_view text) {
    const std::size_t words = StringWords(text);
    std::fill_n(out, words, 0u);
    std::memcpy(out, text.data(), text.size());
    return out + words;
}

// ---------------------------------------------------------------------------------------------
// Module-level declarations

void Module::AddCapability(spv::Capability capability) {
    // Repeats are dropped, so an emitter can request a capability at each place that needs it.
    if (std::find(capabilities.begin(), capabilities.end(), capability) == capabilities.end()) {
        capabilities.push_back(capability);
    }
}

void Module::AddExtension(std::string_view name) {
    if (std::find(extensions.begin(), extensions.end(), name) == extensions.end()) {
        extensions.emplace_back(name);
    }
}

void Module::SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory) {
    addressing_model = addressing;
    memory_model = memory;
}

void Module::AddEntryPoint(spv::ExecutionModel model, Id function, std::string_view name,
                           List<Id> interfaces) {
    // Three fixed words (header, execution model, function id), then the name, then one id per
    // interface variable. For "main" with two interfaces that is 3 + 2 + 2 = 7 words.
    Put(entry_points, spv::Op::OpEntryPoint, 3 + StringWords(name) + interfaces.size());
    entry_points.push_back(static_cast<std::uint32_t>(model));
    entry_points.push_back(function.value);
    PutString(entry_points, name);
    for (Id id : interfaces) {
        entry_points.push_back(id.value);
    }
}

void Module::AddExecutionMode(Id entry_point, spv::ExecutionMode mode, List<std::uint32_t> literals) {
    Put(execution_modes, spv::Op::OpExecutionMode, 3 + literals.size());
    execution_modes.push_back(entry_point.value);
    execution_modes.push_back(static_cast<std::uint32_t>(mode));
    execution_modes.insert(execution_modes.end(), literals.begin(), literals.end());
}

Id Module::ImportExtInst(std::string_view set_name) {
    for (const auto& [name, id] : ext_imports) {
        if (name == set_name) {
            return id;
        }
    }
    // Some sets need an extension declared with them: an SPV_AMD_ set is named like its extension,
    // and non-semantic sets need SPV_KHR_non_semantic_info before SPIR-V 1.6 (version word
    // 0x00010600), where the feature became core.
    if (set_name.starts_with("SPV_AMD_")) {
        AddExtension(set_name);
    } else if (set_name.starts_with("NonSemantic.") && version < 0x00010600) {
        AddExtension("SPV_KHR_non_semantic_info");
    }
    const Id id = AllocateId();
    ext_imports.emplace_back(std::string{set_name}, id);
    return id;
}

// ---------------------------------------------------------------------------------------------
// Debug information and decorations

Id Module::Name(Id target, std::string_view name) {
    // A name does not unshare a type: if two identical structs still share an id, both names end
    // up on it. The target is returned so that a declaration can be wrapped in this call.
    Put(debug_names, spv::Op::OpName, 2 + StringWords(name));
    debug_names.push_back(target.value);
    PutString(debug_names, name);
    return target;
}

Id Module::MemberName(Id struct_type, std::uint32_t member, std::string_view name) {
    Put(debug_names, spv::Op::OpMemberName, 3 + StringWords(name));
    debug_names.push_back(struct_type.value);
    debug_names.push_back(member);
    PutString(debug_names, name);
    return struct_type;
}

Id Module::String(std::string_view text) {
    const Id id = AllocateId();
    Put(debug_strings, spv::Op::OpString, 2 + StringWords(text));
    debug_strings.push_back(id.value);
    PutString(debug_strings, text);
    return id;
}

Id Module::Decorate(Id target, spv::Decoration decoration, List<std::uint32_t> literals) {
    // From here on the next identical request gets a fresh id without this decoration. Code that
    // already holds the shared id does see the decoration, so a type must be decorated before
    // another of the same shape is requested.
    Unshare(target);
    Put(annotations, spv::Op::OpDecorate, 3 + literals.size());
    annotations.push_back(target.value);
    annotations.push_back(static_cast<std::uint32_t>(decoration));
    annotations.insert(annotations.end(), literals.begin(), literals.end());
    return target;
}

Id Module::MemberDecorate(Id struct_type, std::uint32_t member, spv::Decoration decoration,
                          List<std::uint32_t> literals) {
    Unshare(struct_type);
    Put(annotations, spv::Op::OpMemberDecorate, 4 + literals.size());
    annotations.push_back(struct_type.value);
    annotations.push_back(member);
    annotations.push_back(static_cast<std::uint32_t>(decoration));
    annotations.insert(annotations.end(), literals.begin(), literals.end());
    return struct_type;
}

// ---------------------------------------------------------------------------------------------
// De-duplicated declarations

Id Module::DeclareUnique(std::vector<std::uint32_t>& stream, spv::Op op, bool has_result_type,
                         List<std::uint32_t> operands) {
    // Looks the declaration up by opcode and operands and writes it only on a miss. The key stays
    // in scratch on return, because DeclareAggregate reads it from there.
    Key& key = tables->scratch;
    key.words.clear();
    key.words.push_back(static_cast<std::uint32_t>(op));
    key.words.insert(key.words.end(), operands.begin(), operands.end());
    if (const auto it = tables->unique.find(key); it != tables->unique.end()) {
        return it->second;
    }
    const Id id = AllocateId();
    Put(stream, op, 2 + operands.size());
    // SPIR-V puts the result type before the result id. Callers pass that type as operands[0], so
    // the list must not be empty in this case: operands {type, bits} become the words header,
    // type, id, bits.
    if (has_result_type) {
        stream.push_back(operands[0]);
        stream.push_back(id.value);
        stream.insert(stream.end(), operands.begin() + 1, operands.end());
    } else {
        stream.push_back(id.value);
        stream.insert(stream.end(), operands.begin(), operands.end());
    }
    tables->unique.emplace(key, id);
    return id;
}

// Declares a type that is shared until it is decorated. On a hit try_emplace changes nothing; on a
// miss it stores the key, which Unshare needs to find the entry from the id alone.
Id Module::DeclareAggregate(spv::Op op, List<std::uint32_t> operands) {
    const Id id = DeclareUnique(declarations, op, false, operands);
    tables->shared_aggregates.try_emplace(id.value, tables->scratch);
    return id;
}

void Module::Unshare(Id target) {
    // Two blocks of one shape would otherwise be one type: the second block's Offset would be
    // given twice and the first one's NonWritable would reach the second.
    const auto it = tables->shared_aggregates.find(target.value);
    // Not an aggregate, or already unshared by an earlier decoration.
    if (it == tables->shared_aggregates.end()) {
        return;
    }
    // The key is owned by shared_aggregates, so it must be used here before its entry is erased.
    tables->unique.erase(it->second);
    tables->shared_aggregates.erase(it);
}

// Lets Constant learn kind, width and signedness from a bare type id. The vector is indexed by id
// and gaps are filled with kind Other, so the id of a vector or pointer type is rejected there.
// Repeated calls for a de-duplicated type store the same entry again.
void Module::RecordNumberType(Id type, NumberKind kind, std::uint32_t width, bool is_signed) {
    auto& types = tables->number_types;
    if (types.size() <= type.value) {
        types.resize(type.value + 1, Tables::NumberType{NumberKind::Other, 0, false});
    }
    types[type.value] = Tables::NumberType{kind, width, is_signed};
}

Id Module::TypeVoid() {
    return DeclareUnique(declarations, spv::Op::OpTypeVoid, false, {});
}

Id Module::TypeBool() {
    const Id id = DeclareUnique(declarations, spv::Op::OpTypeBool, false, {});
    RecordNumberType(id, NumberKind::Bool, 1, false);
    return id;
}

Id Module::TypeInt(std::uint32_t width, bool is_signed) {
    const Id id = DeclareUnique(declarations, spv::Op::OpTypeInt, false, {width, is_signed ? 1u : 0u});
    RecordNumberType(id, NumberKind::Int, width, is_signed);
    return id;
}

Id Module::TypeFloat(std::uint32_t width) {
    const Id id = DeclareUnique(declarations, spv::Op::OpTypeFloat, false, {width});
    RecordNumberType(id, NumberKind::Float, width, true);
    return id;
}

Id Module::TypeVector(Id component_type, std::uint32_t component_count) {
    return DeclareUnique(declarations, spv::Op::OpTypeVector, false, {component_type.value, component_count});
}

Id Module::TypeMatrix(Id column_type, std::uint32_t column_count) {
    return DeclareUnique(declarations, spv::Op::OpTypeMatrix, false, {column_type.value, column_count});
}

Id Module::TypeImage(Id sampled_type, spv::Dim dim, std::uint32_t depth, bool arrayed, bool multisampled,
                     std::uint32_t sampled, spv::ImageFormat format, std::optional<spv::AccessQualifier> access) {
    const std::uint32_t words[] = {sampled_type.value,
                                   static_cast<std::uint32_t>(dim),
                                   depth,
                                   arrayed ? 1u : 0u,
                                   multisampled ? 1u : 0u,
                                   sampled,
                                   static_cast<std::uint32_t>(format),
                                   access ? static_cast<std::uint32_t>(*access) : 0u};
    // The access qualifier is an optional last operand and must be cut off when absent: a trailing
    // 0 would be read as a real qualifier, ReadOnly.
    return DeclareUnique(declarations, spv::Op::OpTypeImage, false, List<std::uint32_t>(words, access ? 8 : 7));
}

Id Module::TypeSampler() {
    return DeclareUnique(declarations, spv::Op::OpTypeSampler, false, {});
}

Id Module::TypeSampledImage(Id image_type) {
    return DeclareUnique(declarations, spv::Op::OpTypeSampledImage, false, {image_type.value});
}

// length is the id of a constant, not a number. Arrays of equal length share a type because
// Constant returns one id per type and value.
Id Module::TypeArray(Id element_type, Id length) {
    return DeclareAggregate(spv::Op::OpTypeArray, {element_type.value, length.value});
}

Id Module::TypeRuntimeArray(Id element_type) {
    return DeclareAggregate(spv::Op::OpTypeRuntimeArray, {element_type.value});
}

Id Module::TypeStruct(List<Id> members) {
    std::vector<std::uint32_t> words(members.size());
    std::transform(members.begin(), members.end(), words.begin(), [](Id id) { return id.value; });
    return DeclareAggregate(spv::Op::OpTypeStruct, words);
}

Id Module::TypePointer(spv::StorageClass storage_class, Id type) {
    return DeclareUnique(declarations, spv::Op::OpTypePointer, false,
                         {static_cast<std::uint32_t>(storage_class), type.value});
}

Id Module::TypeFunction(Id return_type, List<Id> parameters) {
    std::vector<std::uint32_t> words;
    words.reserve(parameters.size() + 1);
    words.push_back(return_type.value);
    for (Id id : parameters) {
        words.push_back(id.value);
    }
    return DeclareUnique(declarations, spv::Op::OpTypeFunction, false, words);
}

// Turns a literal into the one or two value words its type needs, after checking kind and range,
// and returns one id per type and bit pattern. Floats are told apart by their bits, so 0.0 and
// -0.0 are separate constants.
Id Module::Constant(Id type, Literal value) {
    const auto& types = tables->number_types;
    if (type.value >= types.size() || types[type.value].kind == NumberKind::Bool ||
        types[type.value].kind == NumberKind::Other) {
        throw BuilderError("Constant needs an integer or floating-point type of this module");
    }
    const auto [kind, width, is_signed] = types[type.value];
    std::uint32_t words[3] = {type.value, 0, 0};
    std::size_t count = 2;
    if (kind == NumberKind::Float) {
        if (!value.IsFloat()) {
            throw BuilderError("Constant of a float type needs a floating-point literal");
        }
        if (width == 32) {
            const float narrowed = static_cast<float>(value.Value());
            // A finite double beyond the float range, such as 1e39, becomes infinite when narrowed
            // and is rejected; a literal that is already infinite or NaN passes. Lost precision is
            // accepted.
            if (std::isfinite(value.Value()) && std::isinf(narrowed)) {
                throw BuilderError("Constant literal does not fit a 32-bit float");
            }
            words[1] = std::bit_cast<std::uint32_t>(narrowed);
        } else if (width == 64) {
            const auto bits = std::bit_cast<std::uint64_t>(value.Value());
            // Values wider than 32 bits are stored low-order word first.
            words[1] = static_cast<std::uint32_t>(bits);
            words[2] = static_cast<std::uint32_t>(bits >> 32);
            count = 3;
        } else {
            throw BuilderError("Constant of a " + std::to_string(width) + "-bit float type is not supported");
        }
    } else {
        if (value.IsFloat()) {
            throw BuilderError("Constant of an integer type needs an integer literal");
        }
        const std::uint64_t bits = value.Bits();
        // The literal's value must lie in the range of the type: its width and its signedness.
        bool fits;
        // Tested first so that the shifts below have counts from 0 to 63; other counts would be
        // undefined.
        if (width == 0 || width > 64) {
            fits = false;
        } else if (!is_signed) {
            // For width 8 the limit is 256 - 1 = 255, so 255 fits and 256 does not. At width 64
            // the shift is skipped, as every non-negative value fits.
            fits = !value.IsNegative() && (width == 64 || bits <= (std::uint64_t{1} << width) - 1);
        } else if (value.IsNegative()) {
            // Negative literals are compared as signed numbers: for width 8 the bound is -(1 << 7)
            // = -128.
            fits = width == 64 || static_cast<std::int64_t>(bits) >= -(std::int64_t{1} << (width - 1));
        } else {
            // A non-negative literal in a signed type: the limit for width 8 is 127. At width 64
            // this rejects values from 2^63 upwards, whose bits would read back as negative.
            fits = bits <= (std::uint64_t{1} << (width - 1)) - 1;
        }
        if (!fits) {
            throw BuilderError("Constant literal does not fit a " + std::to_string(width) + "-bit " +
                               (is_signed ? "signed" : "unsigned") + " integer");
        }
        if (width <= 32) {
            std::uint32_t word = static_cast<std::uint32_t>(bits);
            if (width < 32) {
                // The upper bits are cleared before the sign is restored. In a signed 8-bit type,
                // -2 is cut to 0xFE, has bit 7 set and ends as 0xFFFFFFFE; in an unsigned one,
                // 0xFE stays 0x000000FE.
                word &= (1u << width) - 1;
                if (is_signed && (word >> (width - 1)) & 1) {
                    word |= ~((1u << width) - 1);  // narrow signed types are sign-extended
                }
            }
            words[1] = word;
        } else if (width == 64) {
            words[1] = static_cast<std::uint32_t>(bits);
            words[2] = static_cast<std::uint32_t>(bits >> 32);
            count = 3;
        } else {
            // Widths from 33 to 63 can pass the range check and end here.
            throw BuilderError("Constant of a " + std::to_string(width) + "-bit integer type is not supported");
        }
    }
    // words[2] is 0 for one-word constants, so their key is the value word zero-extended to 64
    // bits.
    const Tables::ConstantKey key{type.value, words[1] | std::uint64_t{words[2]} << 32};
    if (const auto it = tables->constants.find(key); it != tables->constants.end()) {
        return it->second;
    }
    const Id id = DeclareUnique(declarations, spv::Op::OpConstant, true, List<std::uint32_t>(words, count));
    tables->constants.emplace(key, id);
    return id;
}

Id Module::ConstantTrue(Id bool_type) {
    return DeclareUnique(declarations, spv::Op::OpConstantTrue, true, {bool_type.value});
}

Id Module::ConstantFalse(Id bool_type) {
    return DeclareUnique(declarations, spv::Op::OpConstantFalse, true, {bool_type.value});
}

Id Module::ConstantComposite(Id type, List<Id> constituents) {
    std::vector<std::uint32_t> words;
    words.reserve(constituents.size() + 1);
    words.push_back(type.value);
    for (Id id : constituents) {
        words.push_back(id.value);
    }
    return DeclareUnique(declarations, spv::Op::OpConstantComposite, true, words);
}

Id Module::ConstantNull(Id type) {
    return DeclareUnique(declarations, spv::Op::OpConstantNull, true, {type.value});
}

Id Module::OpUndef(Id type) {
    // Placed with the declarations rather than in a block, so one undefined value per type serves
    // all functions.
    return DeclareUnique(declarations, spv::Op::OpUndef, true, {type.value});
}

// ---------------------------------------------------------------------------------------------
// Variables

Id Module::AddGlobalVariable(Id pointer_type, spv::StorageClass storage_class, std::optional<Id> initializer) {
    if (storage_class == spv::StorageClass::Function) {
        throw BuilderError("a Function-class variable belongs to a function: use AddLocalVariable");
    }
    // Variables always get a new id, since two of the same type are still two objects.
    const Id id = AllocateId();
    Put(declarations, spv::Op::OpVariable, initializer ? 5 : 4);
    declarations.push_back(pointer_type.value);
    declarations.push_back(id.value);
    declarations.push_back(static_cast<std::uint32_t>(storage_class));
    if (initializer) {
        declarations.push_back(initializer->value);
    }
    return id;
}

Id Module::AddLocalVariable(Id pointer_type, spv::StorageClass storage_class, std::optional<Id> initializer) {
    if (!in_function) {
        throw BuilderError("AddLocalVariable outside a function");
    }
    if (storage_class != spv::StorageClass::Function) {
        throw BuilderError("a local variable has storage class Function");
    }
    // SPIR-V requires Function variables at the start of the first block, but they may be
    // requested anywhere in the body. They collect here per function, and Assemble inserts them
    // after the first label.
    std::vector<std::uint32_t>& locals = functions.back().locals;
    const Id id = AllocateId();
    Put(locals, spv::Op::OpVariable, initializer ? 5 : 4);
    locals.push_back(pointer_type.value);
    locals.push_back(id.value);
    locals.push_back(static_cast<std::uint32_t>(storage_class));
    if (initializer) {
        locals.push_back(initializer->value);
    }
    return id;
}

// ---------------------------------------------------------------------------------------------
// Functions, blocks and control flow

Id Module::OpFunction(Id result_type, spv::FunctionControlMask control, Id function_type) {
    if (in_function) {
        throw BuilderError("OpFunction inside an open function");
    }
    in_function = true;
    // With no block open, BeginInstruction accepts only OpFunctionParameter until the first
    // AddLabel.
    block_open = false;
    functions.emplace_back();
    const Id id = AllocateId();
    std::uint32_t* w = AppendCode(5);
    w[0] = Word(spv::Op::OpFunction, 5);
    w[1] = result_type.value;
    w[2] = id.value;
    w[3] = static_cast<std::uint32_t>(control);
    w[4] = function_type.value;
    return id;
}

void Module::OpFunctionEnd() {
    if (!in_function) {
        throw BuilderError("OpFunctionEnd without an open function");
    }
    if (block_open) {
        throw BuilderError("OpFunctionEnd with a block that has no terminator");
    }
    // The first label also sets locals_at, the offset at which Assemble splits code, so a closed
    // function must have one.
    if (!functions.back().has_first_label) {
        throw BuilderError("OpFunctionEnd of a function without blocks");
    }
    *AppendCode(1) = Word(spv::Op::OpFunctionEnd, 1);
    in_function = false;
}

// Only reserves an id, so that branches can name a block before it is placed; AddLabel writes the
// instruction. The false entry marks the label as known but not yet placed.
Id Module::OpLabel() {
    const Id id = AllocateId();
    tables->placed_labels.emplace(id.value, false);
    return id;
}

Id Module::AddLabel(Id label) {
    if (!in_function) {
        throw BuilderError("a label placed outside a function");
    }
    if (block_open) {
        throw BuilderError("a label placed while the previous block has no terminator");
    }
    const auto it = tables->placed_labels.find(label.value);
    if (it == tables->placed_labels.end()) {
        throw BuilderError("AddLabel of an id that OpLabel did not create");
    }
    if (it->second) {
        throw BuilderError("label " + std::to_string(label.value) + " placed twice");
    }
    it->second = true;
    std::uint32_t* w = AppendCode(2);
    w[0] = Word(spv::Op::OpLabel, 2);
    w[1] = label.value;
    FunctionRecord& function = functions.back();
    if (!function.has_first_label) {
        function.has_first_label = true;
        // The offset just behind the label, counted from the start of code and not of the
        // function; the locals go in at this point.
        function.locals_at = code.size();
    }
    block_open = true;
    return label;
}

Id Module::OpPhi(Id result_type, List<Id> value_parent_pairs) {
    if (value_parent_pairs.empty() || value_parent_pairs.size() % 2 != 0) {
        throw BuilderError("OpPhi needs (value, parent) pairs");
    }
    std::uint32_t* w = BeginInstruction(spv::Op::OpPhi, 3 + value_parent_pairs.size());
    const Id id = AllocateId();
    *w++ = result_type.value;
    *w++ = id.value;
    for (Id item : value_parent_pairs) {
        *w++ = item.value;
    }
    return id;
}

Id Module::DeferredOpPhi(Id result_type, List<Id> parents) {
    if (parents.empty()) {
        throw BuilderError("DeferredOpPhi needs at least one parent");
    }
    std::uint32_t* w = BeginInstruction(spv::Op::OpPhi, 3 + 2 * parents.size());
    const Id id = AllocateId();
    *w++ = result_type.value;
    *w++ = id.value;
    // An offset is stored instead of a pointer because code may move as it grows. It points past
    // header, result type and id, at the first value slot.
    deferred_phis.push_back({static_cast<std::size_t>(w - code.data()), static_cast<std::uint32_t>(parents.size())});
    for (Id parent : parents) {
        *w++ = 0;  // value, filled in by PatchDeferredPhi
        *w++ = parent.value;
    }
    return id;
}

// Fills the zero value slots left by DeferredOpPhi, visiting phis in creation order and their
// pairs from index 0. The callback gets the pair index and the recorded parent and returns the
// final value and parent. patched_phis moves on only once a phi is complete, so a later call
// handles just the phis added since.
void Module::PatchDeferredPhi(const std::function<std::pair<Id, Id>(std::size_t, Id)>& patch) {
    for (; patched_phis < deferred_phis.size(); ++patched_phis) {
        const DeferredPhi& phi = deferred_phis[patched_phis];
        for (std::size_t i = 0; i < phi.count; ++i) {
            // This pointer leads into code, so the callback must not emit instructions, which
            // could move the storage. Constants go to another stream.
            std::uint32_t* pair = code.data() + phi.offset + 2 * i;
            const auto [value, parent] = patch(i, Id{pair[1]});
            if (!value || !parent) {
                throw BuilderError("PatchDeferredPhi: the callback gave an undefined value or parent");
            }
            pair[0] = value.value;
            pair[1] = parent.value;
        }
    }
}

void Module::OpSwitch(Id selector, Id default_label, List<std::uint32_t> literals, List<Id> labels) {
    if (literals.size() != labels.size()) {
        throw BuilderError("OpSwitch needs one label per literal");
    }
    // Each literal takes a single word, so this form suits selectors of up to 32 bits.
    std::uint32_t* w = BeginInstruction(spv::Op::OpSwitch, 3 + 2 * literals.size());
    *w++ = selector.value;
    *w++ = default_label.value;
    for (std::size_t i = 0; i < literals.size(); ++i) {
        *w++ = literals[i];
        *w++ = labels[i].value;
    }
    // A switch is a terminator: the next instruction needs a new label.
    block_open = false;
}

Id Module::OpExtInst(Id result_type, Id set, std::uint32_t instruction, List<Id> operands) {
    std::uint32_t* w = BeginInstruction(spv::Op::OpExtInst, 5 + operands.size());
    const Id id = AllocateId();
    *w++ = result_type.value;
    *w++ = id.value;
    *w++ = set.value;
    *w++ = instruction;
    for (Id operand : operands) {
        *w++ = operand.value;
    }
    return id;
}

// ---------------------------------------------------------------------------------------------
// Assembly

std::vector<std::uint32_t> Module::Assemble() const {
    if (in_function) {
        throw BuilderError("Assemble with a function that is still open");
    }
    // An unpatched phi still has 0 in its value slots, which is not a valid id.
    if (patched_phis != deferred_phis.size()) {
        throw BuilderError("Assemble with deferred phis that were never patched");
    }
    std::size_t imports_words = 0;
    for (const auto& [name, id] : ext_imports) {
        imports_words += 2 + StringWords(name);
    }
    std::size_t extension_words = 0;
    for (const std::string& name : extensions) {
        extension_words += 1 + StringWords(name);
    }
    std::size_t locals_words = 0;
    for (const FunctionRecord& f : functions) {
        locals_words += f.locals.size();
    }

    std::vector<std::uint32_t> out;
    out.reserve(5 + capabilities.size() * 2 + extension_words + imports_words + 3 + entry_points.size() +
                execution_modes.size() + debug_strings.size() + debug_names.size() + annotations.size() +
                declarations.size() + code.size() + locals_words);
    // Header: magic, version, generator, id bound and a reserved zero. The bound must be greater
    // than every id in the module, so it is taken from next_id.
    out.insert(out.end(), {kMagic, version, kGenerator, next_id, 0});
    for (spv::Capability capability : capabilities) {
        Put(out, spv::Op::OpCapability, 2);
        out.push_back(static_cast<std::uint32_t>(capability));
    }
    for (const std::string& name : extensions) {
        Put(out, spv::Op::OpExtension, 1 + StringWords(name));
        PutString(out, name);
    }
    for (const auto& [name, id] : ext_imports) {
        Put(out, spv::Op::OpExtInstImport, 2 + StringWords(name));
        out.push_back(id.value);
        PutString(out, name);
    }
    Put(out, spv::Op::OpMemoryModel, 3);
    out.push_back(static_cast<std::uint32_t>(addressing_model));
    out.push_back(static_cast<std::uint32_t>(memory_model));
    // The order from here on is fixed by the logical layout of SPIR-V: entry points, execution
    // modes, strings, names, decorations, then types, constants and global variables. Swapping
    // sections makes the module invalid.
    out.insert(out.end(), entry_points.begin(), entry_points.end());
    out.insert(out.end(), execution_modes.begin(), execution_modes.end());
    out.insert(out.end(), debug_strings.begin(), debug_strings.end());
    out.insert(out.end(), debug_names.begin(), debug_names.end());
    out.insert(out.end(), annotations.begin(), annotations.end());
    out.insert(out.end(), declarations.begin(), declarations.end());
    // Function bodies, with each function's local variables at the start of its first block.
    std::size_t from = 0;
    for (const FunctionRecord& f : functions) {
        // Copies up to and including this function's first label, then its locals. The rest of the
        // body goes out with the next function's part, or after the loop for the last one. With
        // locals_at 20 and 50, code is copied as words 0 to 19, 20 to 49 and 50 to the end.
        out.insert(out.end(), code.begin() + from, code.begin() + f.locals_at);
        out.insert(out.end(), f.locals.begin(), f.locals.end());
        from = f.locals_at;
    }
    out.insert(out.end(), code.begin() + from, code.end());
    return out;
}

} // namespace Sirit
