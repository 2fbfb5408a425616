#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

// A read position over the dwords of a guest program.
class GcnCodeSlice {
public:
    GcnCodeSlice() = default;
    GcnCodeSlice(const std::uint32_t* begin, const std::uint32_t* end) : m_ptr{begin}, m_end{end} {}
    explicit GcnCodeSlice(std::span<const std::uint32_t> code)
        : m_ptr{code.data()}, m_end{code.data() + code.size()} {}

    bool atEnd() const {
        return m_ptr == m_end;
    }
    std::size_t remaining() const {
        return static_cast<std::size_t>(m_end - m_ptr);
    }
    const std::uint32_t* position() const {
        return m_ptr;
    }

private:
    friend class GcnDecodeContext;

    const std::uint32_t* m_ptr = nullptr;
    const std::uint32_t* m_end = nullptr;
};

enum class DecodeErrorKind : std::uint32_t {
    // The code ends inside the instruction (its second dword or an extra word is missing).
    Truncated,
    // The first dword matches no encoding.
    IllegalEncoding,
    // The instruction's format row has no types: the front end does not accept it.
    IncompleteFormat,
    // A DPP word carries a control value that names no operation.
    MalformedDpp,
};

struct DecodeError {
    DecodeErrorKind kind;
    std::string message;
};

// An instruction, or why the code at the read position is no instruction.
class DecodeResult {
public:
    DecodeResult(const GcnInst& inst) : m_value{inst} {}
    DecodeResult(DecodeError error) : m_value{std::move(error)} {}

    bool ok() const {
        return std::holds_alternative<GcnInst>(m_value);
    }
    explicit operator bool() const {
        return ok();
    }
    // Only when ok().
    const GcnInst& value() const {
        return std::get<GcnInst>(m_value);
    }
    const GcnInst& operator*() const {
        return value();
    }
    const GcnInst* operator->() const {
        return &value();
    }
    // Only when !ok().
    const DecodeError& error() const {
        return std::get<DecodeError>(m_value);
    }

private:
    std::variant<GcnInst, DecodeError> m_value;
};

// Encoding of a first dword; ILLEGAL when it matches none.
InstEncoding GetInstructionEncoding(std::uint32_t token);

// Instructions that always carry a literal dword after their first dword.
bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode);

// Instructions whose long form carries a scalar destination in bits 14..8.
bool IsVop3BEncoding(Opcode opcode);

// Turns the dwords of a guest GCN program into instructions, one per call. A context keeps nothing
// from one instruction to the next; separate contexts may decode on several threads at once.
class GcnDecodeContext {
public:
    // Decodes the instruction at the slice's read position and advances the slice past it and its
    // extra words. Code that is no instruction the front end accepts (an illegal encoding, an
    // instruction without types in the format table, a malformed DPP control, or an instruction
    // cut off by the end of the code) ends the process through the assertion path.
    GcnInst decodeInstruction(GcnCodeSlice& code);

    // As decodeInstruction, but returns why the code is refused instead of ending the process;
    // the slice then stays where it was. No word past the slice's end is ever read.
    DecodeResult tryDecodeInstruction(GcnCodeSlice& code);

    static std::uint32_t getEncodingLength(InstEncoding encoding);
    static std::uint32_t getOpMapOffset(InstEncoding encoding);
    static std::uint32_t mapEncodingOp(InstEncoding encoding, Opcode opcode);
    static OperandField getOperandField(std::uint32_t code);
    static std::uint32_t getMimgModifier(Opcode opcode);

private:
    void decodeInstruction32(InstEncoding encoding, std::uint32_t token);
    void decodeInstruction64(InstEncoding encoding, std::uint64_t token);
    bool updateInstructionMeta(InstEncoding encoding);
    bool decodeLiteralConstant(InstEncoding encoding, GcnCodeSlice& code);
    bool decodeSubDwordAddressing(InstEncoding encoding, GcnCodeSlice& code);
    bool decodeDataParallelPrimitive(InstEncoding encoding, GcnCodeSlice& code);
    void repairOperandType();

    void decodeInstructionSOP1(std::uint32_t token);
    void decodeInstructionSOPP(std::uint32_t token);
    void decodeInstructionSOPC(std::uint32_t token);
    void decodeInstructionSOPK(std::uint32_t token);
    void decodeInstructionSOP2(std::uint32_t token);
    void decodeInstructionVOP1(std::uint32_t token);
    void decodeInstructionVOPC(std::uint32_t token);
    void decodeInstructionVOP2(std::uint32_t token);
    void decodeInstructionSMRD(std::uint32_t token);
    void decodeInstructionVINTRP(std::uint32_t token);
    void decodeInstructionVOP3(std::uint64_t token);
    void decodeInstructionVOP3P(std::uint64_t token);
    void decodeInstructionMUBUF(std::uint64_t token);
    void decodeInstructionMTBUF(std::uint64_t token);
    void decodeInstructionMIMG(std::uint64_t token);
    void decodeInstructionDS(std::uint64_t token);
    void decodeInstructionEXP(std::uint64_t token);

    // Takes the next dword, or records a truncation and returns false.
    bool readDword(GcnCodeSlice& code, std::uint32_t& value);
    void fail(DecodeErrorKind kind, std::string message);

    GcnInst m_instruction{};
    std::uint32_t m_first_dword = 0;
    bool m_failed = false;
    DecodeError m_error{};
};

// The operation of a DPP word.
struct Dpp {
    std::uint32_t raw;

    std::uint32_t src0() const { return raw & 0xFF; }
    std::uint32_t dpp_ctrl() const { return (raw >> 8) & 0x1FF; }
    bool fi() const { return (raw >> 18) & 1; }
    bool bc() const { return (raw >> 19) & 1; }
    bool src0_neg() const { return (raw >> 20) & 1; }
    bool src0_abs() const { return (raw >> 21) & 1; }
    bool src1_neg() const { return (raw >> 22) & 1; }
    bool src1_abs() const { return (raw >> 23) & 1; }
    std::uint32_t bank_mask() const { return (raw >> 24) & 0xF; }
    std::uint32_t row_mask() const { return (raw >> 28) & 0xF; }

    // False when dpp_ctrl names no operation.
    bool GetOperation(DppOperation& operation) const;
};

std::string_view DppCtrlName(DppCtrl ctrl);

} // namespace Shader::Gcn
