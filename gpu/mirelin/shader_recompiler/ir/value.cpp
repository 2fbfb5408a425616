/*
 * Implements a tagged value that holds either a pointer to an instruction or an immediate. The
 * constructors set the tag and the matching payload member, and the other methods read the payload
 * according to that tag. Equality and hashing share PayloadBits, which keeps them in agreement on
 * the bits that count.
 */
#include <cstring>

#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

// Opaque marks a reference to an instruction; its real type is looked up through the pointer when
// Type() is called.
Value::Value(IR::Inst* value) noexcept : type{Type::Opaque}, inst{value} {}
Value::Value(IR::ScalarReg value) noexcept : type{Type::ScalarReg}, imm_u64{0} {
    sreg = value;
}
Value::Value(IR::VectorReg value) noexcept : type{Type::VectorReg}, imm_u64{0} {
    vreg = value;
}
Value::Value(IR::VirtualReg value) noexcept : type{Type::VirtualReg}, imm_u64{0} {
    reg = value;
}
Value::Value(IR::Attribute value) noexcept : type{Type::Attribute}, imm_u64{0} {
    attribute = value;
}
Value::Value(IR::Patch value) noexcept : type{Type::Patch}, imm_u64{0} {
    patch = value;
}
Value::Value(bool value) noexcept : type{Type::U1}, imm_u64{0} {
    imm_u1 = value;
}
Value::Value(u8 value) noexcept : type{Type::U8}, imm_u64{0} {
    imm_u8 = value;
}
Value::Value(u16 value) noexcept : type{Type::U16}, imm_u64{0} {
    imm_u16 = value;
}
Value::Value(u32 value) noexcept : type{Type::U32}, imm_u64{0} {
    imm_u32 = value;
}
Value::Value(f32 value) noexcept : type{Type::F32}, imm_u64{0} {
    imm_f32 = value;
}
Value::Value(u64 value) noexcept : type{Type::U64}, imm_u64{value} {}
Value::Value(f64 value) noexcept : type{Type::F64}, imm_u64{0} {
    imm_f64 = value;
}
Value::Value(const char* value) noexcept : type{Type::StringLiteral}, imm_u64{0} {
    string_literal = value;
}

// The tag is tested first, since the payload is a pointer only for Opaque values.
bool Value::IsPhi() const noexcept {
    return type == Type::Opaque && inst->GetOpcode() == Opcode::Phi;
}

IR::Type Value::Type() const noexcept {
    return type == Type::Opaque ? inst->Type() : type;
}

// The payload bits that take part in equality and hashing, by kind. Narrow kinds read only
// their own bits, whatever the rest of the payload holds.
namespace {
// A U16 payload of 0xABCD0005 counts as 5. Kinds without a case, such as Patch and VirtualReg, end
// in the default branch.
u64 PayloadBits(IR::Type kind, u64 raw) {
    switch (kind) {
    case Type::Opaque:
    case Type::Attribute:
    case Type::U64:
    case Type::F64:
        return raw;
    case Type::ScalarReg:
    case Type::VectorReg:
    case Type::U32:
    case Type::F32:
        return static_cast<u32>(raw);
    case Type::U1:
    case Type::U8:
        return static_cast<u8>(raw);
    case Type::U16:
    case Type::F16:
        return static_cast<u16>(raw);
    default:
        UNREACHABLE_MSG("Invalid type {}", kind);
    }
}

constexpr u64 Mix(u64 a, u64 b) noexcept {
    return a ^ (b + 0x9E3779B9ULL + (a << 12) + (a >> 4));
}
} // Anonymous namespace

bool Value::operator==(const Value& other) const {
    if (type != other.type) {
        return false;
    }
    switch (type) {
    case Type::Void:
        return true;
    case Type::StringLiteral:
        // strcmp must not be given null, so a null string equals only another null string.
        if (string_literal == nullptr || other.string_literal == nullptr) {
            return string_literal == other.string_literal;
        }
        return std::strcmp(string_literal, other.string_literal) == 0;
    default:
        // Floats are compared as bits: equal NaN patterns match, while +0 and -0 differ.
        return PayloadBits(type, imm_u64) == PayloadBits(type, other.imm_u64);
    }
}

u64 Value::Hash() const {
    // The kind goes into the seed, so equal bits under different kinds start from different seeds.
    const u64 seed = Mix(static_cast<u32>(type), 0);
    switch (type) {
    case Type::Void:
        return seed;
    case Type::Opaque:
        return reinterpret_cast<uptr>(inst);
    default:
        return Mix(PayloadBits(type, imm_u64), seed);
    }
}

} // namespace Shader::IR
