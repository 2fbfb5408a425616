// Constant loads that flattening left without a flat-buffer slot become reads of a bounded
// storage-buffer binding whose base address the flat buffer or an immediate supplies.
#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/srt_gvn_table.h"
#include "shim/ps4_settings.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// The limit covers everything in info.buffers, including entries present before this pass. It is
// tested before each push, so the table can reach exactly 40 entries.
constexpr std::size_t MAX_BUFFERS = 40;
// Size requested for an ADDR64 load whose computed byte count does not fit in 32 bits, 4 MiB in
// all.
constexpr u32 UNBOUNDED_ADDR64_BYTES = 0x400000;

// Where one dword of the base address comes from.
struct AddressSource {
    // Selects how `value` is read: as a flat-buffer dword index when true, as the address dword
    // itself when false.
    bool from_flat = false;
    u32 value = 0; // the flat-buffer dword, or the immediate
};

// The flat-buffer dword a constant read was given by flattening; 0 when it has none.
u32 FlatOffset(const Inst& inst) {
    // The two opcodes keep the slot in different flag layouts. Any opcode other than ReadConst is
    // read as BufferInstInfo, so callers must pass only constant reads.
    if (inst.GetOpcode() == Opcode::ReadConst) {
        return static_cast<u32>(inst.Flags<u64>() & 0xFFFF);
    }
    return inst.Flags<BufferInstInfo>().flatbuf_off_dw.Value();
}

// Accepts an immediate, a user data register, or a constant read that already has a flat-buffer
// slot. Anything else gives nullopt, which keeps the caller from building a binding on that base.
std::optional<AddressSource> SourceOf(const Value& value) {
    if (value.Kind() == Type::U32) {
        return AddressSource{false, value.U32()};
    }
    const Inst* const inst = value.TryInst();
    if (inst == nullptr) {
        return std::nullopt;
    }
    switch (inst->GetOpcode()) {
    case Opcode::GetUserData:
        // The register index doubles as the flat-buffer dword. Register 0 is therefore a valid
        // source with value 0, unlike a 0 from FlatOffset, which means there is no slot.
        return AddressSource{true, static_cast<u32>(inst->Arg(0).ScalarReg())};
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer: {
        const u32 offset = FlatOffset(*inst);
        if (offset == 0) {
            return std::nullopt;
        }
        return AddressSource{true, offset};
    }
    default:
        return std::nullopt;
    }
}

// Element 0 describes the low address dword and element 1 the high one. With lo from flat dword 6
// and hi the immediate 0x12, the result has offsets[0] = 6, load_mask = 0b01 and immediates[1] =
// 0x12.
SharpFetch<AmdGpu::Buffer> MakeFetch(const AddressSource& lo, const AddressSource& hi) {
    SharpFetch<AmdGpu::Buffer> fetch{};
    // Slots that stay unused must hold the same value in each fetch, because the binding search
    // compares whole arrays.
    fetch.offsets.fill(0);
    const AddressSource sources[2]{lo, hi};
    for (u32 i = 0; i < 2; ++i) {
        if (sources[i].from_flat) {
            fetch.offsets[i] = static_cast<u16>(sources[i].value);
            fetch.load_mask |= static_cast<u8>(1U << i);
        } else {
            fetch.immediates[i] = sources[i].value;
        }
    }
    return fetch;
}

} // Anonymous namespace

namespace Detail {

// For each ReadConst without a slot, the index bound gives a size and the two base dwords give a
// fetch. Loads with an equal fetch share one binding. A load that cannot be lowered stays as it is
// when direct memory is on; otherwise it reads zero if it is ADDR64, and asserts if not.
void LowerDynamicReadConst(IR::Program& program, bool direct_memory) {
    Info& info = program.info;
    const std::size_t initial_buffers = info.buffers.size();
    u32 lowered = 0;
    for (Block* const block : program.post_order_blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& load = *it;
            if (load.GetOpcode() != Opcode::ReadConst || FlatOffset(load) != 0) {
                continue;
            }
            const bool addr64 = IsReadConstAddr64(load);
            const u64 bound = ReadConstIndexUpperBound(load.Arg(1), 0);
            // The bound is the highest dword index, hence the added one: bound 15 gives 64 bytes.
            // The 64-bit arithmetic lets bound 0xFFFFFFFF give 0x400000000, which then fails the
            // `fits` test instead of wrapping to a small size.
            const u64 bytes = 4 * (bound + 1);
            const bool fits = bytes < (u64{1} << 32);
            std::optional<AddressSource> lo;
            std::optional<AddressSource> hi;
            // A base that is not built from two separate dwords leaves both sources empty and
            // sends the load to the fallback below.
            if (const Inst* const base = load.Arg(0).TryInst();
                base != nullptr && base->GetOpcode() == Opcode::CompositeConstructU32x2) {
                lo = SourceOf(base->Arg(0));
                hi = SourceOf(base->Arg(1));
            }
            // Only ADDR64 loads may go ahead without a size that fits; they take the fixed one.
            // Both address halves are needed in either case.
            if ((fits || addr64) && lo && hi) {
                const u32 requested = fits ? static_cast<u32>(bytes) : UNBOUNDED_ADDR64_BYTES;
                const SharpFetch<AmdGpu::Buffer> fetch = MakeFetch(*lo, *hi);
                std::optional<u32> binding;
                for (u32 i = 0; i < info.buffers.size(); ++i) {
                    BufferResource& record = info.buffers[i];
                    // Size is left out of the match, so loads from one base with different bounds
                    // still meet in the same record.
                    if (record.buffer_type == BufferType::ReadConst &&
                        record.sharp_fetch.immediates == fetch.immediates &&
                        record.sharp_fetch.offsets == fetch.offsets &&
                        record.sharp_fetch.load_mask == fetch.load_mask) {
                        // The shared binding must cover its widest user: requests of 64 and then
                        // 256 bytes leave 256.
                        record.readconst_size_bytes =
                            std::max(record.readconst_size_bytes, requested);
                        binding = i;
                        break;
                    }
                }
                if (!binding) {
                    ASSERT_MSG(info.buffers.size() < MAX_BUFFERS,
                               "Dynamic ReadConst exceeds buffer binding limit");
                    BufferResource record{};
                    record.sharp_fetch = fetch;
                    record.used_types = Type::U32;
                    record.buffer_type = BufferType::ReadConst;
                    record.readconst_size_bytes = requested;
                    // Taken before the push, the current size is the index the new record will
                    // have.
                    binding = static_cast<u32>(info.buffers.size());
                    info.buffers.push_back(record);
                }
                IREmitter ir{*block, it};
                // The new read goes in front of the load and takes the dword index unchanged; only
                // the base moves into the binding.
                load.ReplaceUsesWith(
                    ir.ReadConstBuffer(ir.Imm32(*binding), U32{load.Arg(1)}, BufferInstInfo{}));
                ++lowered;
                continue;
            }
            if (addr64) {
                // With direct memory access on, the load is left untouched. Otherwise its users
                // receive the constant 0.
                if (!direct_memory) {
                    LOG_ERROR(Render_Recompiler,
                              "Shader {:#x}: ADDR64 load base is not uniform constant memory, "
                              "reading zero",
                              info.pgm_hash);
                    load.ReplaceUsesWith(Value{u32{0}});
                }
                continue;
            }
            // A load that is not ADDR64 has no zero fallback, so without direct memory it stops
            // here.
            ASSERT_MSG(direct_memory,
                       "Unsupported dynamic ReadConst: no bounded uniform base/index");
        }
    }
    if (lowered == 0) {
        return;
    }
    // The buffer count can be lower than the load count, since three loads from one base add at
    // most one record.
    LOG_INFO(Render_Recompiler,
             "Shader {:#x}: lowered {} dynamic ReadConst loads to {} bounded GPU buffers",
             info.pgm_hash, lowered, info.buffers.size() - initial_buffers);
    for (std::size_t i = initial_buffers; i < info.buffers.size(); ++i) {
        const BufferResource& record = info.buffers[i];
        LOG_INFO(Render_Recompiler,
                 "ReadConst binding: shader={:#018x} stage={} binding={} requested_bytes={} "
                 "load_mask={:#x} locations={} immediates={}",
                 info.pgm_hash, info.StageName(), i, record.readconst_size_bytes,
                 record.sharp_fetch.load_mask, record.sharp_fetch.offsets,
                 record.sharp_fetch.immediates);
    }
}

} // namespace Detail

void LowerDynamicReadConstPass(IR::Program& program) {
    Detail::LowerDynamicReadConst(program, EmulatorSettingsImpl::IsDirectMemoryAccessEnabled());
}

} // namespace Shader::Optimization
