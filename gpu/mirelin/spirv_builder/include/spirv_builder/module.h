// SPIR-V module builder.
//
// A `Sirit::Module` collects the declarations and the code of one SPIR-V module and assembles them
// into 32-bit words in the section order SPIR-V requires, whatever order they were created in:
// capabilities, extensions, extended-instruction imports, memory model, entry points, execution
// modes, debug strings and names, decorations, types/constants/global variables, then functions.
//
// Types, constants and OpUndef values are de-duplicated: asking twice for the same declaration
// returns the same id. Labels can be created before they are placed, function-local variables are
// hoisted to the start of their function's first block, and phis can be created before their
// operand values exist and be filled in once the function is complete.
//
// The instruction emitters of the core grammar and of the extended sets (GLSL.std.450, the AMD
// sets, NonSemantic.DebugPrintf) are generated from the SPIR-V grammar files; see ops.inc.
//
// Misuse of the builder (placing a label twice, code outside a function, a constant that does not
// fit its type, an unpatched deferred phi at assembly) throws `Sirit::BuilderError`.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <spirv/unified1/spirv.hpp11>

namespace Sirit {

// A SPIR-V result id. 0 means "not defined".
struct Id {
    std::uint32_t value = 0;

    constexpr Id() = default;
    constexpr explicit Id(std::uint32_t v) : value{v} {}
    constexpr explicit operator bool() const { return value != 0; }
    friend constexpr bool operator==(Id, Id) = default;
    friend constexpr auto operator<=>(Id, Id) = default;
};

class BuilderError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// A non-owning view of a contiguous list, built from a braced list, a vector, an array or a span.
// It only lives for the call it is passed to.
template <typename T>
class List {
public:
    constexpr List() = default;
    constexpr List(std::initializer_list<T> items) : data_{items.begin()}, size_{items.size()} {}
    // Any container that stores its items contiguously and says so with data() and size():
    // std::vector, std::array, std::span, small vectors with inline storage, ...
    template <typename R>
        requires requires(const R& r) {
            { r.data() } -> std::same_as<const T*>;
            { r.size() } -> std::convertible_to<std::size_t>;
        }
    constexpr List(const R& range) : data_{range.data()}, size_{static_cast<std::size_t>(range.size())} {}
    template <std::size_t N>
    constexpr List(const T (&items)[N]) : data_{items}, size_{N} {}
    constexpr List(const T* data, std::size_t size) : data_{data}, size_{size} {}

    constexpr const T* begin() const { return data_; }
    constexpr const T* end() const { return data_ + size_; }
    constexpr const T* data() const { return data_; }
    constexpr std::size_t size() const { return size_; }
    constexpr bool empty() const { return size_ == 0; }
    constexpr const T& operator[](std::size_t i) const { return data_[i]; }

private:
    const T* data_ = nullptr;
    std::size_t size_ = 0;
};

// One word of an operand list whose words are ids or literals, such as the operands that follow
// an image-operands or memory-access mask (Lod id, Aligned literal, ...).
struct Operand {
    std::uint32_t word;
    constexpr Operand(Id id) : word{id.value} {}
    constexpr Operand(std::uint32_t literal) : word{literal} {}
    constexpr Operand(int literal) : word{static_cast<std::uint32_t>(literal)} {}
};

// The operand words that follow a mask (image operands, memory access, loop control): a braced
// list of ids and literals, or any container of `Operand` or of `Id` (an image-operands collector
// can hand over its id list as it is).
class OperandList {
public:
    constexpr OperandList() = default;
    constexpr OperandList(std::initializer_list<Operand> items) : operands_{items.begin()}, size_{items.size()} {}
    constexpr OperandList(List<Id> ids) : ids_{ids.data()}, size_{ids.size()} {}
    template <typename R>
        requires requires(const R& r) {
            { r.data() } -> std::same_as<const Operand*>;
            { r.size() } -> std::convertible_to<std::size_t>;
        }
    constexpr OperandList(const R& range) : operands_{range.data()}, size_{static_cast<std::size_t>(range.size())} {}
    template <typename R>
        requires requires(const R& r) {
            { r.data() } -> std::same_as<const Id*>;
            { r.size() } -> std::convertible_to<std::size_t>;
        }
    constexpr OperandList(const R& range) : ids_{range.data()}, size_{static_cast<std::size_t>(range.size())} {}

    constexpr std::size_t size() const { return size_; }
    constexpr bool empty() const { return size_ == 0; }
    constexpr std::uint32_t operator[](std::size_t i) const { return ids_ ? ids_[i].value : operands_[i].word; }

private:
    const Operand* operands_ = nullptr;
    const Id* ids_ = nullptr;
    std::size_t size_ = 0;
};

// A numeric literal for `Constant`. The words written depend on the constant's type: integers are
// sign-extended for narrow signed types; floating values are written at the width of the float
// type (32 or 64 bits), rounded to nearest. A value outside the range of its type (a negative
// value for an unsigned type, a float too large for 32 bits) is refused.
class Literal {
public:
    template <std::integral T>
        requires(!std::is_same_v<T, bool>)
    constexpr Literal(T v)
        : bits_{static_cast<std::uint64_t>(static_cast<std::int64_t>(v))}, is_float_{false},
          is_negative_{std::is_signed_v<T> && v < 0} {
        if constexpr (std::is_unsigned_v<T>) {
            bits_ = static_cast<std::uint64_t>(v);
        }
    }
    Literal(bool) = delete;  // booleans are ConstantTrue / ConstantFalse
    constexpr Literal(float v) : value_{v}, is_float_{true} {}
    constexpr Literal(double v) : value_{v}, is_float_{true} {}

    constexpr bool IsFloat() const { return is_float_; }
    constexpr bool IsNegative() const { return is_negative_; }
    constexpr std::uint64_t Bits() const { return bits_; }
    constexpr double Value() const { return value_; }

private:
    std::uint64_t bits_ = 0;
    double value_ = 0.0;
    bool is_float_ = false;
    bool is_negative_ = false;
};

namespace Detail {
// Growing the code stream leaves the new words uninitialised: every emitter writes all of them.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    constexpr UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
} // namespace Detail

class Module {
public:
    // `version` is the SPIR-V version word (0x00010600 for 1.6). The memory model starts as
    // Logical / GLSL450.
    explicit Module(std::uint32_t version = 0x00010000);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    Module(Module&&) noexcept;
    Module& operator=(Module&&) noexcept;

    // The module's words. The module stays usable; assembling twice gives the same words.
    std::vector<std::uint32_t> Assemble() const;

    std::uint32_t Version() const { return version; }
    // One more than the highest id handed out so far.
    std::uint32_t Bound() const { return next_id; }

    // --- Module-level declarations --------------------------------------------------------

    // Capabilities and extensions are sets: adding one twice declares it once.
    void AddCapability(spv::Capability capability);
    void AddExtension(std::string_view name);
    void SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory);
    void AddEntryPoint(spv::ExecutionModel model, Id function, std::string_view name, List<Id> interfaces);
    // Each call appends one OpExecutionMode.
    void AddExecutionMode(Id entry_point, spv::ExecutionMode mode, List<std::uint32_t> literals = {});
    // Literal operands as separate arguments: AddExecutionMode(main, spv::ExecutionMode::LocalSize, x, y, z).
    template <std::integral... Literals>
        requires(sizeof...(Literals) > 0)
    void AddExecutionMode(Id entry_point, spv::ExecutionMode mode, Literals... literals) {
        const std::uint32_t words[] = {static_cast<std::uint32_t>(literals)...};
        AddExecutionMode(entry_point, mode, List<std::uint32_t>(words));
    }

    // The id of an extended-instruction import, imported once. Importing an AMD set also declares
    // the extension of the same name; a NonSemantic set declares SPV_KHR_non_semantic_info below
    // SPIR-V 1.6.
    Id ImportExtInst(std::string_view set_name);
    Id GetGLSLstd450() { return ImportExtInst("GLSL.std.450"); }

    // --- Debug information ----------------------------------------------------------------

    // Name and MemberName return the id they name, so declarations can be named in line.
    Id Name(Id target, std::string_view name);
    Id MemberName(Id struct_type, std::uint32_t member, std::string_view name);
    Id String(std::string_view text);

    // --- Decorations ------------------------------------------------------------------------

    Id Decorate(Id target, spv::Decoration decoration, List<std::uint32_t> literals = {});
    Id MemberDecorate(Id struct_type, std::uint32_t member, spv::Decoration decoration,
                      List<std::uint32_t> literals = {});
    // Literal operands as separate arguments: Decorate(var, spv::Decoration::Binding, 3).
    template <std::integral... Literals>
        requires(sizeof...(Literals) > 0)
    Id Decorate(Id target, spv::Decoration decoration, Literals... literals) {
        const std::uint32_t words[] = {static_cast<std::uint32_t>(literals)...};
        return Decorate(target, decoration, List<std::uint32_t>(words));
    }
    template <std::integral... Literals>
        requires(sizeof...(Literals) > 0)
    Id MemberDecorate(Id struct_type, std::uint32_t member, spv::Decoration decoration, Literals... literals) {
        const std::uint32_t words[] = {static_cast<std::uint32_t>(literals)...};
        return MemberDecorate(struct_type, member, decoration, List<std::uint32_t>(words));
    }
    // A decoration whose one operand is an enumerant (BuiltIn, FPRoundingMode, ...).
    template <typename E>
        requires std::is_enum_v<E>
    Id Decorate(Id target, spv::Decoration decoration, E value) {
        return Decorate(target, decoration, {static_cast<std::uint32_t>(value)});
    }
    template <typename E>
        requires std::is_enum_v<E>
    Id MemberDecorate(Id struct_type, std::uint32_t member, spv::Decoration decoration, E value) {
        return MemberDecorate(struct_type, member, decoration, {static_cast<std::uint32_t>(value)});
    }

    // --- Types (de-duplicated) --------------------------------------------------------------

    Id TypeVoid();
    Id TypeBool();
    Id TypeInt(std::uint32_t width, bool is_signed);
    Id TypeSInt(std::uint32_t width) { return TypeInt(width, true); }
    Id TypeUInt(std::uint32_t width) { return TypeInt(width, false); }
    Id TypeFloat(std::uint32_t width);
    Id TypeVector(Id component_type, std::uint32_t component_count);
    Id TypeMatrix(Id column_type, std::uint32_t column_count);
    Id TypeImage(Id sampled_type, spv::Dim dim, std::uint32_t depth, bool arrayed, bool multisampled,
                 std::uint32_t sampled, spv::ImageFormat format,
                 std::optional<spv::AccessQualifier> access = std::nullopt);
    Id TypeSampler();
    Id TypeSampledImage(Id image_type);
    // Arrays and structures are shared by identical requests until one is decorated; from then
    // on it is its requester's own, and an identical request gets a new type, so decorations
    // never reach a type declared for another purpose.
    Id TypeArray(Id element_type, Id length);
    Id TypeRuntimeArray(Id element_type);
    Id TypeStruct(List<Id> members);
    Id TypePointer(spv::StorageClass storage_class, Id type);
    Id TypeFunction(Id return_type, List<Id> parameters = {});

    // --- Constants (de-duplicated) ----------------------------------------------------------

    Id Constant(Id type, Literal value);
    Id ConstantTrue(Id bool_type);
    Id ConstantFalse(Id bool_type);
    Id ConstantComposite(Id type, List<Id> constituents);
    Id ConstantNull(Id type);
    // An OpUndef of the type, declared once per module among the global declarations.
    Id OpUndef(Id type);

    // --- Variables --------------------------------------------------------------------------

    // A module-scope OpVariable of a pointer type (any storage class but Function).
    Id AddGlobalVariable(Id pointer_type, spv::StorageClass storage_class,
                         std::optional<Id> initializer = std::nullopt);
    // A Function-class OpVariable of the open function; it is placed at the start of the
    // function's first block whenever it is declared.
    Id AddLocalVariable(Id pointer_type, spv::StorageClass storage_class = spv::StorageClass::Function,
                        std::optional<Id> initializer = std::nullopt);

    // --- Functions and blocks ---------------------------------------------------------------

    Id OpFunction(Id result_type, spv::FunctionControlMask control, Id function_type);
    void OpFunctionEnd();
    // A fresh label id that is not placed yet (a forward branch target).
    Id OpLabel();
    // Places a label created by OpLabel; the next instructions go into its block.
    Id AddLabel(Id label);
    // Creates and places a label.
    Id AddLabel() { return AddLabel(OpLabel()); }

    // An OpPhi with all (value, parent) pairs known.
    Id OpPhi(Id result_type, List<Id> value_parent_pairs);
    // An OpPhi whose parents are known and whose values are filled in by PatchDeferredPhi.
    Id DeferredOpPhi(Id result_type, List<Id> parents);
    // Walks the deferred phis in creation order; for each operand, operand 0 first, calls
    // `patch(operand index, parent label)` and writes the returned (value, parent) pair into the
    // operand. Each deferred phi is patched once.
    void PatchDeferredPhi(const std::function<std::pair<Id, Id>(std::size_t, Id)>& patch);

    // OpSwitch with (literal, label) targets; `selector` is a 32-bit integer.
    void OpSwitch(Id selector, Id default_label, List<std::uint32_t> literals, List<Id> labels);

    Id OpExtInst(Id result_type, Id set, std::uint32_t instruction, List<Id> operands);

    // Generated emitters: one member per instruction of the grammar (OpFAdd, OpLoad, OpBranch,
    // OpImageSampleExplicitLod, ...), plus one per extended instruction (OpFClamp, OpFMin3AMD,
    // OpCubeFaceIndexAMD, OpInterpolateAtVertexAMD, OpDebugPrintf, ...).
#include "spirv_builder/ops.inc"

private:
    struct Key;
    struct KeyHash;
    struct Tables;
    struct FunctionRecord {
        std::size_t locals_at = 0;      // code offset right after the function's first label
        std::vector<std::uint32_t> locals;
        bool has_first_label = false;
    };
    struct DeferredPhi {
        std::size_t offset;             // code offset of the OpPhi's first operand pair
        std::uint32_t count;
    };
    enum class NumberKind : std::uint8_t { Int, Float, Bool, Other };

    Id AllocateId() { return Id{next_id++}; }
    Id DeclareUnique(std::vector<std::uint32_t>& stream, spv::Op op, bool has_result_type,
                     List<std::uint32_t> operands);
    // An array or structure type: shared by identical requests only until it is decorated.
    Id DeclareAggregate(spv::Op op, List<std::uint32_t> operands);
    // A decoration on an aggregate type makes it that type's own: later requests of the same
    // shape get a type of their own.
    void Unshare(Id target);
    void RecordNumberType(Id type, NumberKind kind, std::uint32_t width, bool is_signed);
    // Appends an instruction of `word_count` words to the code and returns where its operands go.
    std::uint32_t* BeginInstruction(spv::Op op, std::size_t word_count);
    std::uint32_t* AppendCode(std::size_t word_count) {
        const std::size_t at = code.size();
        code.resize(at + word_count);
        return code.data() + at;
    }
    static std::uint32_t* WriteString(std::uint32_t* out, std::string_view text);
    [[noreturn]] void ThrowOutsideBlock(spv::Op op) const;

    static void Put(std::vector<std::uint32_t>& out, spv::Op op, std::size_t word_count);
    static void PutString(std::vector<std::uint32_t>& out, std::string_view text);
    static std::size_t StringWords(std::string_view text) { return text.size() / 4 + 1; }

    std::uint32_t version;
    std::uint32_t next_id = 1;
    spv::AddressingModel addressing_model = spv::AddressingModel::Logical;
    spv::MemoryModel memory_model = spv::MemoryModel::GLSL450;

    std::vector<spv::Capability> capabilities;
    std::vector<std::string> extensions;
    std::vector<std::pair<std::string, Id>> ext_imports;

    std::vector<std::uint32_t> entry_points;
    std::vector<std::uint32_t> execution_modes;
    std::vector<std::uint32_t> debug_strings;
    std::vector<std::uint32_t> debug_names;
    std::vector<std::uint32_t> annotations;
    std::vector<std::uint32_t> declarations;
    std::vector<std::uint32_t, Detail::UninitializedAllocator<std::uint32_t>> code;

    std::unique_ptr<Tables> tables;
    std::vector<FunctionRecord> functions;
    std::vector<DeferredPhi> deferred_phis;
    std::size_t patched_phis = 0;
    bool in_function = false;
    bool block_open = false;
};

} // namespace Sirit

template <>
struct std::hash<Sirit::Id> {
    std::size_t operator()(Sirit::Id id) const noexcept { return std::hash<std::uint32_t>{}(id.value); }
};
