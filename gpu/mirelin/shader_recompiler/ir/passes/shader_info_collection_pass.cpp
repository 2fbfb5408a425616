// Records in the information record what the finished program uses: features, attributes,
// user-data registers and memory types, and adds the constant-read and direct-memory bindings.
#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shim/ps4_settings.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// The list has a fixed capacity, so the size is checked before the push, and a shader that needs
// too many records stops with a message naming its hash and the binding that did not fit. Records
// are only appended, so the ones already present keep their index.
void AddBuffer(Info& info, const BufferResource& record, const char* what) {
    ASSERT_MSG(info.buffers.size() < BufferResourceList::capacity,
               "Shader {:#018x} needs more than {} buffer records for {}", info.pgm_hash,
               BufferResourceList::capacity, what);
    info.buffers.push_back(record);
}

// Patches from 6 upwards fall into groups of four with one bit per group: patches 6 to 9 set bit
// 0, and patch 13 gives (13 - 6) >> 2 = 1, so bit 1. Callers must rule out patches below 6,
// because the unsigned subtraction would wrap around.
void SetPatchBit(Info& info, u32 patch) {
    info.uses_patches |= 1U << ((patch - 6) >> 2);
}

// Adds what one instruction needs to the record. Apart from the flat-buffer binding, each step
// sets a flag to true or adds to a set, so meeting the same opcode again changes nothing and the
// order of instructions does not matter.
void Visit(Info& info, const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    const auto in = [op](Opcode first, Opcode last) { return op >= first && op <= last; };
    switch (op) {
    case Opcode::Discard:
    case Opcode::DiscardCond:
        info.has_discard = true;
        return;
    case Opcode::ReadConst: {
        // The flag also guards the binding: the first ReadConst adds the flat buffer and later
        // ones find it there. Without the test each read would use up another record of the
        // limited list.
        if (!info.has_readconst) {
            BufferResource flatbuf{};
            flatbuf.used_types = Type::U32;
            flatbuf.buffer_type = BufferType::Flatbuf;
            AddBuffer(info, flatbuf, "the flattened user data");
            info.has_readconst = true;
        }
        // A read without a flat-buffer dword goes to guest memory directly. Its flag word may
        // carry more than the dword (the 64-bit-address bit), so only the dword is tested.
        if ((inst.Flags<u64>() & 0xFFFF) == 0) {
            // The test above does not tell a constant index from a computed one, so both kinds are
            // recorded. CollectShaderInfo may take these marks back.
            info.readconst_types |= ReadConstType::Immediate | ReadConstType::Dynamic;
            info.uses_dma = true;
        }
        return;
    }
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        info.shared_types |= Type::U16;
        return;
    case Opcode::LoadSharedU32:
    case Opcode::WriteSharedU32:
        info.shared_types |= Type::U32;
        return;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        info.shared_types |= Type::U64;
        return;
    case Opcode::GetUserData:
        info.ud_mask.Set(inst.Arg(0).ScalarReg());
        return;
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU1:
    case Opcode::GetAttributeU32:
        info.loads.Set(inst.Arg(0).Attribute(), inst.Arg(1).U32());
        return;
    case Opcode::SetAttribute:
        // The second key comes from argument 2 here, while the loads above take it from argument
        // 1.
        info.stores.Set(inst.Arg(0).Attribute(), inst.Arg(2).U32());
        return;
    case Opcode::GetPatch: {
        const u32 patch = static_cast<u32>(inst.Arg(0).Patch());
        // Patches 0 to 5 are the tessellation levels, as the SetPatch case shows. Reading them
        // leaves no mark; only the patches above them have a bit.
        if (patch >= 6) {
            SetPatchBit(info, patch);
        }
        return;
    }
    case Opcode::SetPatch: {
        const u32 patch = static_cast<u32>(inst.Arg(0).Patch());
        // Patches 0 to 3 are the outer levels and 4 and 5 the inner ones, each kind with a single
        // flag. From 6 on, a write sets the same bit as a read of that patch.
        if (patch <= 3) {
            info.stores_tess_level_outer = true;
        } else if (patch <= 5) {
            info.stores_tess_level_inner = true;
        } else {
            SetPatchBit(info, patch);
        }
        return;
    }
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        info.uses_buffer_int64_atomics = true;
        return;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        info.uses_buffer_atomic_float_min_max = true;
        return;
    case Opcode::BitCastU16F16:
    case Opcode::BitCastF16U16:
    case Opcode::ConvertF16F32:
    case Opcode::ConvertF32F16:
        info.uses_fp16 = true;
        return;
    case Opcode::PackDouble2x32:
    case Opcode::UnpackDouble2x32:
    case Opcode::FPAbs64:
    case Opcode::FPAdd64:
    case Opcode::FPFma64:
    case Opcode::FPMax64:
    case Opcode::FPMin64:
    case Opcode::FPMul64:
    case Opcode::FPDiv64:
    case Opcode::FPNeg64:
    case Opcode::FPRecip64:
    case Opcode::FPRecipSqrt64:
    case Opcode::FPSaturate64:
    case Opcode::FPClamp64:
    case Opcode::FPRoundEven64:
    case Opcode::FPFloor64:
    case Opcode::FPCeil64:
    case Opcode::FPTrunc64:
    case Opcode::FPFract64:
    case Opcode::FPFrexpSig64:
    case Opcode::FPFrexpExp64:
    case Opcode::FPOrdEqual64:
    case Opcode::FPUnordEqual64:
    case Opcode::FPOrdNotEqual64:
    case Opcode::FPUnordNotEqual64:
    case Opcode::FPOrdLessThan64:
    case Opcode::FPUnordLessThan64:
    case Opcode::FPOrdGreaterThan64:
    case Opcode::FPUnordGreaterThan64:
    case Opcode::FPOrdLessThanEqual64:
    case Opcode::FPUnordLessThanEqual64:
    case Opcode::FPOrdGreaterThanEqual64:
    case Opcode::FPUnordGreaterThanEqual64:
    case Opcode::FPIsNan64:
    case Opcode::FPIsInf64:
    case Opcode::ConvertS32F64:
    case Opcode::ConvertF32F64:
    case Opcode::ConvertF64F32:
    case Opcode::ConvertF64S32:
    case Opcode::ConvertF64U32:
        info.uses_fp64 = true;
        return;
    case Opcode::PackUfloat10_11_11:
        info.uses_pack_10_11_11 = true;
        return;
    case Opcode::UnpackUfloat10_11_11:
        info.uses_unpack_10_11_11 = true;
        return;
    case Opcode::BitwiseXor32:
        info.has_bitwise_xor = true;
        return;
    case Opcode::ImageGather:
    case Opcode::ImageGatherDref:
        info.has_image_gather = true;
        return;
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
        info.has_image_query = true;
        return;
    case Opcode::ImageWrite:
        info.has_storage_images = true;
        return;
    case Opcode::ImageAtomicFMax32:
    case Opcode::ImageAtomicFMin32:
        info.uses_image_atomic_float_min_max = true;
        return;
    case Opcode::QuadBroadcast:
        info.uses_group_quad = true;
        return;
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
        info.uses_group_shuffle = true;
        return;
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
    case Opcode::WriteLane:
        info.uses_group_ballot = true;
        return;
    case Opcode::Ballot:
    case Opcode::BallotFindLsb:
    case Opcode::InverseBallot:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        // This group needs the lane index as well as the ballot feature, unlike the lane reads and
        // writes above, which set the ballot flag alone.
        info.uses_group_ballot = true;
        info.uses_lane_id = true;
        return;
    case Opcode::LaneId:
        info.uses_lane_id = true;
        return;
    case Opcode::Memtime:
        info.uses_shader_clock = true;
        return;
    default:
        break;
    }
    // The range test replaces a list of the shared atomics, so it relies on the opcode enumeration
    // keeping them together between these two. Opcodes handled in the switch have already
    // returned.
    if (in(Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicCmpSwap64)) {
        // The result type gives the width. A 64-bit atomic needs both the 64-bit atomic feature
        // and a U64 view of shared memory; a 32-bit one only adds the U32 view.
        const bool wide = inst.Type() == Type::U64;
        if (wide) {
            info.uses_shared_int64_atomics = true;
        }
        info.shared_types |= wide ? Type::U64 : Type::U32;
    }
}

} // Anonymous namespace

namespace Detail {

// Walks the whole program first and settles direct memory afterwards, because only then is it
// known whether some read bypasses the flat buffer. The flat-buffer record, if there is one,
// therefore precedes the page table and the fault buffer.
void CollectShaderInfo(IR::Program& program, bool direct_memory) {
    Info& info = program.info;
    for (const Block* block : program.post_order_blocks) {
        for (const Inst& inst : *block) {
            Visit(info, inst);
        }
    }
    // Visit marks direct reads without knowing whether they are allowed, so the marks are cleared
    // here. The flat-buffer binding and has_readconst stay, since flattened reads need them either
    // way.
    if (!direct_memory) {
        info.uses_dma = false;
        info.readconst_types = ReadConstType::None;
        return;
    }
    // Adding the two bindings after the walk gives one of each, however many direct reads the
    // program has.
    if (info.uses_dma) {
        BufferResource page_table{};
        page_table.used_types = Type::U64;
        page_table.buffer_type = BufferType::BdaPagetable;
        page_table.is_written = true;
        AddBuffer(info, page_table, "the address page table");
        BufferResource fault{};
        fault.used_types = Type::U32;
        fault.buffer_type = BufferType::FaultBuffer;
        fault.is_written = true;
        AddBuffer(info, fault, "the fault buffer");
        LOG_ERROR(Render, "Enabling DMA for shader {:#x}", info.pgm_hash);
    }
}

} // namespace Detail

// The global setting is read here and handed on as a parameter, so the collection itself depends
// only on its arguments.
void CollectShaderInfoPass(IR::Program& program, const Profile& /*profile*/) {
    Detail::CollectShaderInfo(program, EmulatorSettingsImpl::IsDirectMemoryAccessEnabled());
}

} // namespace Shader::Optimization
