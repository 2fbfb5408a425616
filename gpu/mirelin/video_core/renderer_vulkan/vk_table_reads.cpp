// Follows a resource-table walker's instructions (walker_assembler.h) over guest memory to list
// the reads it makes, with the machine state of the generated code: rdi the table address, r10
// the value (32-bit operations clear its upper half), ecx the count, a stack of 64-bit entries.
#include "video_core/renderer_vulkan/vk_table_reads.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "shader_recompiler/srt/walker_assembler.h"
#include "shader_recompiler/srt/walker_code.h"

namespace Vulkan {

namespace {

using Shader::Srt::AluOp;
using Shader::Srt::MinMax;
using Shader::Srt::Shift;
using Shader::Srt::WalkerInst;
using Shader::Srt::WalkerOp;

// Keeps the low 48 bits of a 64-bit table entry, which are its address, and drops the 16 above:
// 0xABCD000012345678 becomes 0x12345678.
constexpr u64 TableAddressMask = (u64{1} << 48) - 1;

// The instructions of each installed walker, parsed once (installed code never changes).
const std::optional<std::vector<WalkerInst>>& Parsed(const Shader::PersistentSrtInfo& srt) {
    // Mutex and map are shared by all callers. The returned reference is used after the lock is
    // gone, which works because nothing erases entries and an unordered_map does not move its
    // elements when it grows.
    static std::mutex mutex;
    static std::unordered_map<Shader::PFN_SrtWalker, std::optional<std::vector<WalkerInst>>>
        parsed;
    std::scoped_lock lock{mutex};
    // A walker that could not be parsed stays in the map as an empty optional, so it is not parsed
    // again on the next call.
    const auto [it, fresh] = parsed.try_emplace(srt.walker_func);
    if (fresh) {
        it->second = Shader::Srt::ParseWalker(
            Shader::InstalledWalkerBytes(srt.walker_func, srt.walker_func_size));
    }
    return it->second;
}

// A guest load of the walker: zero outside the guest-visible window and where it cannot read.
template <typename T>
T Load(VAddr address) {
    // The size is taken off the window's end rather than added to the address, so an address close
    // to 2^64 cannot wrap around and pass. For a u64 the last accepted address is the end minus 8.
    if (address < Shader::Detail::GuestWindowStart ||
        address > Shader::Detail::GuestWindowEnd - sizeof(T)) {
        return 0;
    }
    T value{};
    if (!Shader::Detail::ReadGuestChecked(address, &value, sizeof(T))) {
        return 0;
    }
    return value;
}

// Unsigned arithmetic wraps modulo 2^32 like a 32-bit register: 0xFFFFFFFF + 1 gives 0. An
// operation outside the enum leaves a as it was.
u32 Alu(AluOp op, u32 a, u32 b) {
    switch (op) {
    case AluOp::Add:
        return a + b;
    case AluOp::Sub:
        return a - b;
    case AluOp::Mul:
        return a * b;
    case AluOp::And:
        return a & b;
    case AluOp::Or:
        return a | b;
    case AluOp::Xor:
        return a ^ b;
    }
    return a;
}

// The comparison is unsigned, so 0xFFFFFFFF counts as the largest value and not as -1.
u32 Pick(MinMax op, u32 a, u32 b) {
    return op == MinMax::Min ? std::min(a, b) : std::max(a, b);
}

// x86 uses the low five bits of the count for 32-bit shifts, and a C++ shift by 32 or more is
// undefined, hence the mask: an amount of 33 shifts by 1. Right shifts fill with zeros.
u32 Shifted(Shift op, u32 value, u32 amount) {
    amount &= 31;
    return op == Shift::Left ? value << amount : value >> amount;
}

} // namespace

// Goes through the parsed instructions once, front to back, as they hold no jumps. The false
// return comes before the first on_read, so a caller told "unknown" has seen no partial list.
bool ForEachTableRead(const Shader::PersistentSrtInfo& srt, std::span<const u32> user_data,
                      const std::function<void(VAddr address, u32 bytes)>& on_read) {
    if (srt.walker_func == nullptr) {
        return true;
    }
    const std::optional<std::vector<WalkerInst>>& code = Parsed(srt);
    if (!code) {
        return false;
    }
    // The flat buffer as the walker finds it: the user data, then what it stores.
    std::vector<u32> flat(std::max<std::size_t>(srt.flattened_bufsize_dw, user_data.size()), 0);
    std::copy(user_data.begin(), user_data.end(), flat.begin());
    // A dword past the end reads as zero and can be stored to, because the buffer grows to hold
    // it.
    const auto flat_at = [&flat](u32 dword) -> u32& {
        if (dword >= flat.size()) {
            flat.resize(dword + 1, 0);
        }
        return flat[dword];
    };

    u64 rdi = 0;
    u64 r10 = 0;
    u64 rcx = 0;
    std::vector<u64> stack;
    // An empty stack first gets a zero entry, so that there is something to refer to; that entry
    // stays for a later pop. A pop of an empty stack gives zero and adds nothing.
    const auto top = [&stack]() -> u64& {
        if (stack.empty()) {
            stack.push_back(0);
        }
        return stack.back();
    };
    const auto top_dword = [&]() { return static_cast<u32>(top()); };
    const auto pop = [&stack]() {
        const u64 value = stack.empty() ? 0 : stack.back();
        if (!stack.empty()) {
            stack.pop_back();
        }
        return value;
    };
    // Assigning a u32 zero-extends it. The clear upper half matters because a dynamic index uses
    // all 64 bits of r10, which may still hold the 48-bit mask from a table load.
    const auto set32 = [&r10](u32 value) { r10 = value; };

    for (const WalkerInst& inst : *code) {
        switch (inst.op) {
        case WalkerOp::SaveTable:
            stack.push_back(rdi);
            break;
        case WalkerOp::RestoreTable:
            rdi = pop();
            break;
        case WalkerOp::LoadRootTable:
            // The low dword comes first: 0x00001000 followed by 0x00000002 gives the table address
            // 0x200001000.
            rdi = (u64{flat_at(inst.imm)} | u64{flat_at(inst.imm + 1)} << 32) & TableAddressMask;
            r10 = TableAddressMask;
            break;
        case WalkerOp::LoadChildTable:
        case WalkerOp::LoadTableDword: {
            // Offsets count dwords. The product is taken in 64 bits, so an index of 0x40000000
            // reaches 4 GiB past the table instead of wrapping to 0.
            const VAddr address = rdi + (inst.dynamic ? r10 : u64{inst.imm}) * 4;
            if (inst.op == WalkerOp::LoadChildTable) {
                // The read is reported before it is tried, so the caller also hears of addresses
                // for which Load gives zero.
                on_read(address, 8);
                rdi = Load<u64>(address) & TableAddressMask;
                r10 = TableAddressMask;
            } else {
                on_read(address, 4);
                set32(Load<u32>(address));
            }
            break;
        }
        case WalkerOp::StoreFlat:
            // A later LoadFlat or LoadRootTable of this dword sees the stored value, so an address
            // the walker has just fetched can serve as a root table.
            flat_at(inst.imm) = static_cast<u32>(r10);
            break;
        case WalkerOp::LoadFlat:
            set32(flat_at(inst.imm));
            break;
        case WalkerOp::SetValue:
            set32(inst.imm);
            break;
        case WalkerOp::SetCount:
            rcx = inst.imm;
            break;
        case WalkerOp::CopyToCount:
            rcx = static_cast<u32>(r10);
            break;
        case WalkerOp::PushValue:
            stack.push_back(r10);
            break;
        case WalkerOp::PopValue:
            r10 = pop();
            break;
        case WalkerOp::PopCount:
            rcx = pop();
            break;
        case WalkerOp::DropValue:
            pop();
            break;
        case WalkerOp::AluImm:
            set32(Alu(static_cast<AluOp>(inst.variant), static_cast<u32>(r10), inst.imm));
            break;
        case WalkerOp::AluStack:
            // r10 is the left operand, so Sub gives r10 minus the top entry. The entry stays on
            // the stack until a later pop or DropValue.
            set32(Alu(static_cast<AluOp>(inst.variant), static_cast<u32>(r10), top_dword()));
            break;
        case WalkerOp::Negate:
            set32(0u - static_cast<u32>(r10));
            break;
        case WalkerOp::Invert:
            set32(~static_cast<u32>(r10));
            break;
        case WalkerOp::MinMaxStack:
            set32(Pick(static_cast<MinMax>(inst.variant), static_cast<u32>(r10), top_dword()));
            break;
        case WalkerOp::MinMaxCount:
            set32(Pick(static_cast<MinMax>(inst.variant), static_cast<u32>(r10),
                       static_cast<u32>(rcx)));
            break;
        case WalkerOp::ShiftImm:
            set32(Shifted(static_cast<Shift>(inst.variant), static_cast<u32>(r10), inst.imm));
            break;
        case WalkerOp::ShiftCount:
            set32(Shifted(static_cast<Shift>(inst.variant), static_cast<u32>(r10),
                          static_cast<u32>(rcx)));
            break;
        case WalkerOp::ShiftStackCount: {
            u64& entry = top();
            // Only the low dword is shifted and the upper half of the entry is kept: 0x100000080
            // with a count of 4 becomes 0x100000008.
            const u32 low = static_cast<u32>(entry) >> (rcx & 31);
            entry = (entry & ~u64{0xFFFFFFFF}) | low;
            break;
        }
        case WalkerOp::MaskStackByCount: {
            u64& entry = top();
            // The shift is done in 64 bits so that a count of 32 gives the full mask 0xFFFFFFFF. A
            // count of 8 gives 0xFF, and 0 gives an empty mask.
            const u32 mask = static_cast<u32>((u64{1} << (rcx & 63)) - 1);
            entry = (entry & ~u64{0xFFFFFFFF}) | (static_cast<u32>(entry) & mask);
            break;
        }
        case WalkerOp::Return:
            return true;
        }
    }
    // Code that ends without a Return instruction also counts as fully followed.
    return true;
}

} // namespace Vulkan
