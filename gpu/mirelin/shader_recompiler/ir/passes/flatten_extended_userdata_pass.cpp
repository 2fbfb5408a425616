// Resource-table flattening: constant loads reached from user-data registers get flat-buffer
// dwords, and a generated walker copies them there.
#include <deque>
#include <filesystem>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/decoder.h"
#include "common/io_file.h"
#include "common/log.h"
#include "common/path_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/srt_flatten.h"
#include "shader_recompiler/srt/walker_assembler.h"
#include "shader_recompiler/srt/walker_code.h"
#include "shim/ps4_settings.h"

namespace Shader::Optimization {
namespace {

using namespace IR;

// The first 16 dwords of the flat buffer are kept for user data, and loads get slots from 16 on.
// Slot 0 can therefore stand for a load that has none.
constexpr u32 USER_DATA_DWORDS = 16;
// The largest slot number that fits the u16 taken by SetFlatbufOffset.
constexpr u32 LAST_SLOT = 0xFFFF;

// Null is accepted so that the result of TryInst can be passed in directly.
bool IsTableSource(const Inst* inst) {
    if (inst == nullptr) {
        return false;
    }
    const Opcode op = inst->GetOpcode();
    return op == Opcode::ReadConst || op == Opcode::ReadConstBuffer || op == Opcode::GetUserData;
}

// Integer operations that WalkOffset looks through for buffer loads inside an offset. At an opcode
// that is neither one of these nor such a load, the walk goes no further.
bool IsOffsetOpcode(Opcode op) {
    switch (op) {
    case Opcode::IAdd32:
    case Opcode::ISub32:
    case Opcode::IMul32:
    case Opcode::ShiftLeftLogical32:
    case Opcode::ShiftRightLogical32:
    case Opcode::BitwiseAnd32:
    case Opcode::BitwiseOr32:
    case Opcode::BitwiseXor32:
    case Opcode::BitFieldUExtract:
    case Opcode::BitwiseNot32:
    case Opcode::UMin32:
    case Opcode::UMax32:
        return true;
    default:
        return false;
    }
}

bool DumpsEnabled() {
    // The setting is read on the first call and kept for the life of the process.
    static const bool enabled = EmulatorSettingsImpl::Flag("VARDENNE_DUMP_SHADERS", false);
    return enabled;
}

// Walker code generation and installation, one at a time per process.
std::mutex& CodeLock() {
    static std::mutex lock;
    return lock;
}

// Holds the state of one run over one program. The lists, value numbers and assembled code carry
// over from step to step and are not reset, so Run is meant to be called once per object.
class Flattener {
public:
    explicit Flattener(Program& program_) : program{program_} {
        pass.shader_info = &program.info;
        for (const Block* const block : program.blocks) {
            u32 position = 0;
            for (const Inst& inst : *block) {
                positions.emplace(&inst, position++);
            }
        }
    }

    void Run() {
        // Collect rewrites arguments, so it has to finish before Register takes value numbers from
        // them. Generate then needs the table lists that Register builds.
        Collect();
        Register();
        if (!pass.srt_roots.empty()) {
            Generate();
        }
        // Loads with the same value number share one slot, and only the canonical load was given
        // it. Register entered the number of each collected load, so the lookup succeeds; a
        // canonical load left without a slot passes on its 0.
        for (Inst* const load : all_readconsts) {
            const u32 vn = pass.gvn_table.GetValueNumber(Value{load});
            const auto it = pass.vn_to_inst.find(vn);
            ASSERT(it != pass.vn_to_inst.end());
            SetFlatbufOffset(*load, GetFlatbufOffset(*it->second));
        }
        program.info.RefreshFlatBuf();
    }

private:
    // Step 1: address additions folded into the loads, and every load collected.
    void Collect() {
        const BlockList& order = program.post_order_blocks;
        for (auto block_it = order.rbegin(); block_it != order.rend(); ++block_it) {
            for (Inst& inst : **block_it) {
                if (inst.GetOpcode() == Opcode::ReadConst) {
                    // Folding comes before the walk because it can replace Arg(1), and the walk
                    // has to start from the final offset.
                    FoldAddressAdd(inst);
                    all_readconsts.push_back(&inst);
                    WalkOffset(inst.Arg(1));
                } else if (inst.GetOpcode() == Opcode::ReadConstBuffer &&
                           inst.Flags<BufferInstInfo>().sharp_source.Value()) {
                    // Buffer loads without sharp_source are added by WalkOffset instead, when
                    // another load's offset depends on them. The two routes do not overlap, so a
                    // load is listed once.
                    all_readconsts.push_back(&inst);
                    WalkOffset(inst.Arg(1));
                }
            }
        }
    }

    // (lo + offset, hi + carry) as a load's base becomes (lo, hi) and the offset moves into the
    // load's dword index. Only the constant loads through the base are rewritten, onto a new
    // base; other users keep the old one.
    void FoldAddressAdd(Inst& load) {
        Inst* const base = load.Arg(0).TryInst();
        if (base == nullptr || base->NumArgs() < 2) {
            return;
        }
        const Inst* const lo = base->Arg(0).TryInst();
        const Inst* const hi = base->Arg(1).TryInst();
        if (lo == nullptr || hi == nullptr || lo->GetOpcode() != Opcode::IAdd32 ||
            hi->GetOpcode() != Opcode::IAdd32) {
            return;
        }
        const bool first = IsTableSource(lo->Arg(0).TryInst());
        if (!first && !IsTableSource(lo->Arg(1).TryInst())) {
            return;
        }
        const Value table = lo->Arg(first ? 0 : 1);
        const Value byte_offset = lo->Arg(first ? 1 : 0);
        const Inst* const carry = hi->Arg(1).TryInst();
        // The value added to the high word has to be a select between 1 and 0, the form a carry
        // takes. With any other addition the base is left alone.
        if (carry == nullptr || carry->GetOpcode() != Opcode::SelectU32 ||
            carry->Arg(1) != Value{u32{1}} || carry->Arg(2) != Value{u32{0}}) {
            return;
        }
        Block* const block = base->GetParent();
        // Directly after the old base, the operands of the new one are already defined, and it is
        // available wherever the old base was.
        IREmitter at_base{*block, std::next(block->instructions.iterator_to(*base))};
        const Value folded = at_base.CompositeConstruct(table, hi->Arg(0));
        // A copy, because replacing a user's argument 0 changes the very use list that the loop
        // runs over.
        std::vector<Use> users(base->Uses().begin(), base->Uses().end());
        for (const Use& use : users) {
            Inst* const user = use.user;
            if (user->GetOpcode() != Opcode::ReadConst || use.operand != 0) {
                continue;
            }
            Block* const user_block = user->GetParent();
            IREmitter ir{*user_block, user_block->instructions.iterator_to(*user)};
            const Value old_offset = user->Arg(1);
            // The address addition counts bytes and the load's index counts dwords. A byte offset
            // of 0x20 becomes 8, and with an old index of 3 the load ends up at index 11. When a
            // part is known only at run time, the same steps are emitted in front of the load.
            const Value adjust = byte_offset.IsImmediate()
                                     ? Value{byte_offset.U32() >> 2}
                                     : Value{ir.ShiftRightLogical(U32{byte_offset}, ir.Imm32(2U))};
            const Value offset = old_offset.IsImmediate() && adjust.IsImmediate()
                                     ? Value{old_offset.U32() + adjust.U32()}
                                     : Value{ir.IAdd(U32{old_offset}, U32{adjust})};
            user->SetArg(0, folded);
            user->SetArg(1, offset);
        }
    }

    // Finds the buffer loads on which an offset depends. The visited set lasts for the whole run,
    // so a shared subexpression is walked once and a load reached from two offsets is not listed
    // twice.
    void WalkOffset(const Value& offset) {
        std::deque<Inst*> queue;
        const auto enqueue = [&](const Value& value) {
            Inst* const inst = value.TryInst();
            if (inst != nullptr && visited.insert(inst).second) {
                queue.push_back(inst);
            }
        };
        enqueue(offset);
        while (!queue.empty()) {
            Inst* const inst = queue.front();
            queue.pop_front();
            if (IsOffsetOpcode(inst->GetOpcode())) {
                for (std::size_t i = inst->NumArgs(); i-- > 0;) {
                    enqueue(inst->Arg(i));
                }
            } else if (inst->GetOpcode() == Opcode::ReadConstBuffer &&
                       !inst->Flags<BufferInstInfo>().sharp_source.Value()) {
                all_readconsts.push_back(inst);
                // The offset of a load found here can itself depend on further loads.
                enqueue(inst->Arg(1));
            }
        }
    }

    // Whether the table whose low address dword is `lo` has its high dword at the next dword:
    // the next user-data register, or the same table's next dword.
    bool HighDwordIsNext(const Inst* lo, const Inst* hi) {
        if (lo->GetOpcode() != hi->GetOpcode()) {
            return false;
        }
        if (lo->GetOpcode() == Opcode::GetUserData) {
            const u32 reg = static_cast<u32>(lo->Arg(0).ScalarReg());
            // Register 14 is the last one that can hold a low dword, with 15 as its partner; a
            // pair may not run past the user-data registers.
            return reg < USER_DATA_DWORDS - 1 &&
                   static_cast<u32>(hi->Arg(0).ScalarReg()) == reg + 1;
        }
        // Value numbers decide whether both dwords come from the same table, so two separate but
        // equal computations of its address match.
        if (pass.gvn_table.GetValueNumber(lo->Arg(0)) !=
            pass.gvn_table.GetValueNumber(hi->Arg(0))) {
            return false;
        }
        const Value lo_key = lo->Arg(1);
        const Value hi_key = hi->Arg(1);
        if (lo_key.IsImmediate() || hi_key.IsImmediate()) {
            return lo_key.Kind() == Type::U32 && hi_key.Kind() == Type::U32 &&
                   hi_key.U32() == lo_key.U32() + 1;
        }
        const Inst* const add = hi_key.Inst();
        if (add->GetOpcode() != Opcode::IAdd32) {
            return false;
        }
        // A computed high index has to be the low index plus 1, with the 1 on either side of the
        // addition.
        for (u32 i = 0; i < 2; ++i) {
            if (add->Arg(1 - i) == Value{u32{1}} && pass.gvn_table.GetValueNumber(add->Arg(i)) ==
                                                        pass.gvn_table.GetValueNumber(lo_key)) {
                return true;
            }
        }
        return false;
    }

    // Step 2: each canonical load goes into the use list of the table it reads.
    void Register() {
        for (Inst* const load : all_readconsts) {
            const u32 vn = pass.gvn_table.GetValueNumber(Value{load});
            const auto [canonical, inserted] = pass.vn_to_inst.try_emplace(vn, load);
            // A duplicate needs no list entry, as Run copies the canonical load's slot to it at
            // the end.
            if (!inserted) {
                continue;
            }
            const bool addr64 = IsReadConstAddr64(*load);
            const Inst* const base = load->Arg(0).TryInst();
            Inst* const lo = base != nullptr ? base->Arg(0).TryInst() : nullptr;
            Inst* const hi =
                base != nullptr && base->NumArgs() > 1 ? base->Arg(1).TryInst() : nullptr;
            if (lo == nullptr) {
                // Only loads with a 64-bit address may have a base that is not built from
                // instructions; they are passed over and keep slot 0.
                ASSERT_MSG(addr64, "ReadConst base low not from constant memory");
                continue;
            }
            // A dword read from a lane is not a table source, so it has to be passed over ahead of
            // the assertions below, which would stop on it.
            if (lo->GetOpcode() == Opcode::ReadFirstLane || lo->GetOpcode() == Opcode::ReadLane) {
                continue;
            }
            if (addr64) {
                if (!load->Arg(1).IsImmediate() || !IsTableSource(lo) || !IsTableSource(hi)) {
                    continue;
                }
            } else {
                ASSERT_MSG(IsTableSource(lo), "ReadConst base low not from constant memory");
                ASSERT_MSG(IsTableSource(hi), "ReadConst base high not from constant memory");
            }
            // The walker reads a table's address as the 64 bits at its low dword: the pair must
            // really be adjacent, or the load is left for the bounded reads.
            if (!HighDwordIsNext(lo, hi)) {
                continue;
            }
            // Lists are keyed by the canonical instruction for the low dword, so loads through
            // equal pointers meet in one list. It also lets VisitPointer recognise a load as the
            // pointer to a further table.
            const u32 pointer_vn = pass.gvn_table.GetValueNumber(Value{lo});
            Inst* const pointer = pass.vn_to_inst.try_emplace(pointer_vn, lo).first->second;
            PtrUserList& list =
                pass.pointer_uses.try_emplace(pointer, PointerListCompare{&positions})
                    .first->second;
            list.insert_or_assign(load->Arg(1), load);
            // Only tables addressed from user data are starting points. Deeper ones are reached
            // through the loads that fetch their addresses.
            if (pointer->GetOpcode() == Opcode::GetUserData) {
                pass.srt_roots.emplace(pointer->Arg(0).ScalarReg(), pointer);
            }
        }
    }

    // Step 3: the walker.
    void Generate() {
        const std::scoped_lock lock{CodeLock()};
        PersistentSrtInfo& srt = program.info.srt_info;
        // Slots are handed out straight after the user data, so nothing may have extended the
        // buffer before this point.
        ASSERT(srt.flattened_bufsize_dw == USER_DATA_DWORDS);
        pass.dst_off_dw = USER_DATA_DWORDS;
        for (const auto& [reg, root] : pass.srt_roots) {
            // For a root, the first argument carries the register number and not a dword index.
            VisitPointer(Value{static_cast<u32>(reg)}, root, true);
        }
        code.Return();
        const std::span<const u8> bytes = code.Code();
        srt.walker_func = InstallWalkerCode(bytes);
        srt.walker_func_size = bytes.size();
        if (DumpsEnabled()) {
            DumpWalker(bytes);
        }
        srt.flattened_bufsize_dw = pass.dst_off_dw;
    }

    bool Offset(const Value& key, std::string_view context) {
        // A failed offset is rewound to this size, so the walker keeps no half-built computation
        // and the caller can go on with the next load.
        const std::size_t before = code.Size();
        if (ComputeOffset(code, pass, key)) {
            return true;
        }
        code.Rewind(before);
        ReportOffsetFailure(pass, key, context);
        LOG_ERROR(Render_Recompiler, "Failed to compute offset for SRT walker");
        return false;
    }

    static bool FitsImmediate(const Value& key) {
        return key.Kind() == Type::U32 && key.U32() <= Srt::MaxWalkerDwordIndex;
    }

    void VisitPointer(const Value& offset, Inst* table, bool root) {
        // A pointer whose own load got no slot is not followed, and the loads beneath it keep slot
        // 0 as well.
        if (!root && GetFlatbufOffset(*table) == 0) {
            return;
        }
        // Taken before SaveTable, so that rewinding after a failure removes the save too and saves
        // and restores stay paired.
        const std::size_t before = code.Size();
        code.SaveTable();
        if (root) {
            code.LoadRootTable(offset.U32());
        } else if (offset.IsImmediate()) {
            if (!FitsImmediate(offset)) {
                code.Rewind(before);
                ReportOffsetFailure(pass, offset, "pointer-base");
                return;
            }
            code.LoadChildTable(offset.U32());
        } else {
            if (!Offset(offset, "pointer-base")) {
                code.Rewind(before);
                return;
            }
            code.LoadChildTableDynamic();
        }
        const auto list = pass.pointer_uses.find(table);
        ASSERT(list != pass.pointer_uses.end());
        // The table's own dwords come first and child tables second, because a child is visited
        // only if its pointer load already has a slot.
        for (const auto& [key, load] : list->second) {
            // Checked before the cast to u16: slot 0x10000 would turn into 0, the mark of a load
            // without a slot.
            if (pass.dst_off_dw > LAST_SLOT) {
                LOG_ERROR(Render_Recompiler,
                          "Shader {:#x}: the flat buffer is full, constant load left unflattened",
                          program.info.pgm_hash);
                continue;
            }
            if (key.IsImmediate()) {
                if (!FitsImmediate(key)) {
                    ReportOffsetFailure(pass, key, "table-element");
                    continue;
                }
                code.LoadTableDword(key.U32());
            } else {
                if (!Offset(key, "table-element")) {
                    continue;
                }
                code.LoadTableDwordDynamic();
            }
            // The slot is taken only once the code that loads the dword has been emitted, so a
            // load skipped above uses none up.
            code.StoreFlat(pass.dst_off_dw);
            SetFlatbufOffset(*load, static_cast<u16>(pass.dst_off_dw));
            ++pass.dst_off_dw;
        }
        for (const auto& [key, load] : list->second) {
            if (pass.pointer_uses.contains(load)) {
                VisitPointer(key, load, false);
            }
        }
        // Brings back the table address of the level above, whose loop may still have further
        // children to load from it.
        code.RestoreTable();
    }

    void DumpWalker(std::span<const u8> bytes) {
        const std::filesystem::path folder =
            Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
        (void)Common::FS::MakeUserFolder(folder);
        const Common::FS::IOFile file{
            folder / fmt::format("{}_{:#018x}.srtprogram.txt", program.info.hw_stage,
                                 program.info.pgm_hash),
            Common::FS::FileAccessMode::Create, Common::FS::FileType::TextFile,
            Common::FS::FileShareFlag::ShareReadOnly};
        const Common::DecoderImpl& decoder = Common::DecoderImpl::Instance();
        const auto address = reinterpret_cast<u64>(program.info.srt_info.walker_func);
        std::size_t at = 0;
        while (at < bytes.size()) {
            ZydisDecodedInstruction inst;
            ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
            // An x86 instruction has at most 15 bytes, and near the end only the remaining bytes
            // may be read. The listing stops at the first bytes that do not decode.
            if (!ZYAN_SUCCESS(decoder.decodeInstruction(inst, operands, bytes.data() + at,
                                                        std::min<u64>(15, bytes.size() - at)))) {
                break;
            }
            const std::string line = decoder.disassembleInst(inst, operands, address + at) + "\n";
            file.WriteSpan(std::span<const char>(line.data(), line.size()));
            at += inst.length;
        }
    }

    Program& program;
    PassInfo pass;
    std::unordered_map<const Inst*, u32> positions;
    std::vector<Inst*> all_readconsts;
    std::unordered_set<Inst*> visited;
    Srt::WalkerAssembler code;
};

} // Anonymous namespace

bool PointerListCompare::operator()(const IR::Value& a, const IR::Value& b) const {
    const Inst* const x = a.TryInst();
    const Inst* const y = b.TryInst();
    // Immediates sort before instructions and by number among themselves, so a table's constant
    // offsets are visited first, in ascending order.
    if (x == nullptr || y == nullptr) {
        if (x != nullptr || y != nullptr) {
            return x == nullptr;
        }
        return a.U32() < b.U32();
    }
    if (x == y) {
        return false;
    }
    if (x->GetParent() == y->GetParent()) {
        return positions->at(x) < positions->at(y);
    }
    // std::less gives a total order even for pointers to unrelated objects, which the built-in
    // comparison does not promise.
    return std::less<const Block*>{}(x->GetParent(), y->GetParent());
}

void SetFlatbufOffset(IR::Inst& inst, u16 dword) {
    switch (inst.GetOpcode()) {
    case Opcode::ReadConst:
        // The slot occupies the low 16 bits and the flags above them are kept: 0x30000 with slot
        // 0x12 becomes 0x30012.
        inst.SetFlags((inst.Flags<u64>() & ~u64{0xFFFF}) | dword);
        return;
    case Opcode::ReadConstBuffer: {
        auto info = inst.Flags<BufferInstInfo>();
        info.flatbuf_off_dw.Assign(dword);
        inst.SetFlags(info);
        return;
    }
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

u16 GetFlatbufOffset(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::ReadConst:
        return static_cast<u16>(inst.Flags<u64>() & 0xFFFF);
    case Opcode::ReadConstBuffer:
        return static_cast<u16>(inst.Flags<BufferInstInfo>().flatbuf_off_dw.Value());
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

void FlattenExtendedUserdataPass(IR::Program& program) {
    Flattener{program}.Run();
}

} // namespace Shader::Optimization
