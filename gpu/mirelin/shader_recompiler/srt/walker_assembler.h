// The only maker of SRT walker code: a fixed set of position-independent forms.
//
// A walker (see info.h, PFN_SrtWalker) is called with rdi = the stage's user data and rsi = the
// flat buffer, already holding the user data in its first 16 dwords. rdi holds the address of
// the table being copied, r10/r10d carries every copied dword and offset value, ecx and edx are
// scratch, and the stack holds saved table addresses and intermediate offset values.
//
// Every read of guest memory goes through one of two table-load forms, which check the address
// against the guest-visible window first and give zero outside it, so no host memory reaches the
// flat buffer. Inside the window a read of an unmapped page faults; the walker fault handler
// zeroes the destination and resumes after the load (walker_code.h).
//
// Stored walker bytes are read back with ParseWalker (the same forms, re-emitted and compared
// byte for byte) and checked with CheckWalker before they are run.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"

namespace Shader::Srt {

enum class WalkerOp : u8 {
    SaveTable,      // push rdi
    RestoreTable,   // pop rdi
    LoadRootTable,  // rdi = flat qword at dword imm (a user-data pair), low 48 bits
    LoadChildTable, // rdi = guest qword at rdi + 4 * key, low 48 bits (zero outside the window)
    LoadTableDword, // r10d = guest dword at rdi + 4 * key (zero outside the window)
    StoreFlat,      // flat dword imm = r10d
    LoadFlat,       // r10d = flat dword imm
    SetValue,       // r10d = imm
    SetCount,       // ecx = imm
    CopyToCount,    // ecx = r10d
    PushValue,      // push r10
    PopValue,       // pop r10
    PopCount,       // pop rcx
    DropValue,      // add rsp, 8
    AluImm,         // r10d = r10d op imm (variant: AluOp)
    AluStack,       // r10d = r10d op dword [rsp] (variant: AluOp other than Sub)
    Negate,         // neg r10d
    Invert,         // not r10d
    MinMaxStack,    // r10d = min or max (variant: MinMax) of r10d and dword [rsp], unsigned
    MinMaxCount,    // r10d = min or max of r10d and ecx, unsigned
    ShiftImm,       // r10d shifted (variant: Shift) by imm (0 to 31)
    ShiftCount,     // r10d shifted by cl
    ShiftStackCount, // dword [rsp] >>= cl
    MaskStackByCount, // dword [rsp] &= (1 << cl) - 1, with the shift taken over 64 bits
    Return,
};

enum class AluOp : u8 { Add, Sub, Mul, And, Or, Xor };
enum class MinMax : u8 { Min, Max };
enum class Shift : u8 { Left, Right };

struct WalkerInst {
    WalkerOp op;
    u8 variant = 0;       // AluOp, MinMax or Shift
    bool dynamic = false; // table loads: the dword index is r10 instead of imm
    u32 imm = 0;

    friend bool operator==(const WalkerInst&, const WalkerInst&) = default;
};

// Whether the form takes these operands (Emit stops on one that does not).
[[nodiscard]] bool IsEncodable(const WalkerInst& inst) noexcept;

// Largest dword index an immediate table key or flat position can have.
inline constexpr u32 MaxWalkerDwordIndex = (1U << 29) - 1;

class WalkerAssembler {
public:
    // Room for one walker; emitting past it is an assertion stop.
    static constexpr std::size_t Capacity = 1 << 20;

    WalkerAssembler();
    ~WalkerAssembler();
    WalkerAssembler(const WalkerAssembler&) = delete;
    WalkerAssembler& operator=(const WalkerAssembler&) = delete;

    void Emit(const WalkerInst& inst);

    void SaveTable() { Emit({WalkerOp::SaveTable}); }
    void RestoreTable() { Emit({WalkerOp::RestoreTable}); }
    void LoadRootTable(u32 user_data_dword) { Emit({WalkerOp::LoadRootTable, 0, false, user_data_dword}); }
    void LoadChildTable(u32 dword) { Emit({WalkerOp::LoadChildTable, 0, false, dword}); }
    void LoadChildTableDynamic() { Emit({WalkerOp::LoadChildTable, 0, true}); }
    void LoadTableDword(u32 dword) { Emit({WalkerOp::LoadTableDword, 0, false, dword}); }
    void LoadTableDwordDynamic() { Emit({WalkerOp::LoadTableDword, 0, true}); }
    void StoreFlat(u32 dword) { Emit({WalkerOp::StoreFlat, 0, false, dword}); }
    void LoadFlat(u32 dword) { Emit({WalkerOp::LoadFlat, 0, false, dword}); }
    void SetValue(u32 value) { Emit({WalkerOp::SetValue, 0, false, value}); }
    void SetCount(u32 value) { Emit({WalkerOp::SetCount, 0, false, value}); }
    void CopyToCount() { Emit({WalkerOp::CopyToCount}); }
    void PushValue() { Emit({WalkerOp::PushValue}); }
    void PopValue() { Emit({WalkerOp::PopValue}); }
    void PopCount() { Emit({WalkerOp::PopCount}); }
    void DropValue() { Emit({WalkerOp::DropValue}); }
    void AluImm(AluOp op, u32 value) { Emit({WalkerOp::AluImm, static_cast<u8>(op), false, value}); }
    void AluStack(AluOp op) { Emit({WalkerOp::AluStack, static_cast<u8>(op)}); }
    void Negate() { Emit({WalkerOp::Negate}); }
    void Invert() { Emit({WalkerOp::Invert}); }
    void MinMaxStack(MinMax op) { Emit({WalkerOp::MinMaxStack, static_cast<u8>(op)}); }
    void MinMaxCount(MinMax op) { Emit({WalkerOp::MinMaxCount, static_cast<u8>(op)}); }
    void ShiftImm(Shift op, u32 amount) { Emit({WalkerOp::ShiftImm, static_cast<u8>(op), false, amount & 31}); }
    void ShiftCount(Shift op) { Emit({WalkerOp::ShiftCount, static_cast<u8>(op)}); }
    void ShiftStackRightByCount() { Emit({WalkerOp::ShiftStackCount}); }
    void MaskStackByCount() { Emit({WalkerOp::MaskStackByCount}); }
    void Return() { Emit({WalkerOp::Return}); }

    [[nodiscard]] std::size_t Size() const noexcept;
    // Drops everything emitted after `size` (an earlier Size()).
    void Rewind(std::size_t size);
    [[nodiscard]] std::span<const u8> Code() const noexcept;

private:
    struct Encoder;
    std::unique_ptr<u8[]> buffer_;
    std::unique_ptr<Encoder> encoder_;
};

// The instructions of walker code made of the assembler's forms, or nothing when some byte is
// not part of one (another instruction, a cut instruction, trailing bytes).
[[nodiscard]] std::optional<std::vector<WalkerInst>> ParseWalker(std::span<const u8> code);

// Empty when the instructions are safe to run over a flat buffer of `flat_size_dw` dwords: flat
// reads below it, flat writes from dword 16 below it, root tables among the user data, table
// loads only with a table address in rdi, a balanced stack whose entries are popped as what they
// were pushed as, and one return, at the end. Otherwise what is wrong.
[[nodiscard]] std::string CheckWalker(std::span<const WalkerInst> code, u32 flat_size_dw);

} // namespace Shader::Srt
