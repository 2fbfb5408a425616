/*
 * Runs a shader IR program on the CPU for one workgroup of invocations and reports the memory,
 * attributes and image runs that result. Run builds a Machine, which numbers the blocks and
 * instructions, puts the invocations at the start and steps them in rounds until they finish.
 * Control follows block successors or the syntax list, as inputs.flow says. Plain instructions go
 * through Execute, while barriers and subgroup operations park an invocation until the others of
 * its scope have arrived. Results live as Datum values in a per-invocation array indexed by
 * instruction number, where Arg finds them again. A failure throws Stop, which ends the run and
 * becomes its error text.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "interpreter.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/inst_info.h"

namespace Shader::IR::Interp {
namespace {

// A stop of the run, with its reason.
struct Stop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ends the run from any depth: the exception unwinds to Machine::Run. Since it never returns,
// value-returning functions can end in a call to it without a return statement.
template <typename... Args>
[[noreturn]] void Fail(fmt::format_string<Args...> format, Args&&... args) {
    throw Stop{fmt::format(format, std::forward<Args>(args)...)};
}

// The guest's wrapping increment (to 0 past `wrap`) and decrement (to `wrap` below 0 or above it).
u64 WrapIncDec(u64 value, u64 wrap, bool increment) {
    // With wrap 3, incrementing 2 gives 3, and incrementing 3 or 7 gives 0. Decrementing 2 gives
    // 1, while decrementing 0 or 5 gives 3.
    if (increment) {
        return value >= wrap ? 0 : value + 1;
    }
    return value == 0 || value > wrap ? wrap : value - 1;
}

// One value of one invocation: up to four components of raw bits.
struct Datum {
    // The type describes the bits and the accessors below do not check it, so an instruction may
    // read a value under another interpretation. StoreWords does rely on it for the number of
    // dwords to write.
    Type type = Type::Void;
    // A vector keeps one component per slot, in the low 32 bits. A 64-bit scalar fills the whole
    // of slot 0, and unused slots stay zero.
    std::array<u64, 4> c{};

    // Keeps the low 32 bits and drops the rest, so it also serves as the narrowing step for a
    // wider value.
    u32 U(std::size_t i = 0) const {
        return static_cast<u32>(c[i]);
    }
    u64 U64(std::size_t i = 0) const {
        return c[i];
    }
    // Tests all 64 bits of the slot, so a value other than 1 also counts as true.
    bool B() const {
        return c[0] != 0;
    }
    // Reinterprets the bits rather than converting the number: 0x3F800000 reads as 1.0.
    f32 F(std::size_t i = 0) const {
        return std::bit_cast<f32>(U(i));
    }
    f64 D() const {
        return std::bit_cast<f64>(c[0]);
    }
};

// Stores the bits as given, without cutting them to the width of the type. Callers mask narrow
// values themselves, as the U8 and U16 conversions do.
Datum Make(Type type, u64 a = 0, u64 b = 0, u64 c = 0, u64 d = 0) {
    return Datum{type, {a, b, c, d}};
}
Datum U32(u32 v) {
    return Make(Type::U32, v);
}
Datum U64(u64 v) {
    return Make(Type::U64, v);
}
Datum U1(bool v) {
    return Make(Type::U1, v ? 1 : 0);
}
// The bits pass through u32, so the upper half of the slot is zero and integer instructions can
// read the same value without cleaning it.
Datum F32(f32 v) {
    return Make(Type::F32, std::bit_cast<u32>(v));
}
Datum F64(f64 v) {
    return Make(Type::F64, std::bit_cast<u64>(v));
}

// The index fills the low half and the register type the high half. Registers with equal indices
// but different types are therefore separate entries in virtual_regs.
u64 VirtualKey(const VirtualReg& reg) {
    return u64{reg.index} | (u64{static_cast<u32>(reg.type)} << 32);
}

// Counts 32-bit components. Scalars, 64-bit ones included, fall to the default of 1, so the
// word-wise loads and stores are for dword types, and the 64-bit opcodes use Load and Store with a
// size of 8.
std::size_t NumComponents(Type type) {
    switch (type) {
    case Type::U32x2:
    case Type::F32x2:
        return 2;
    case Type::U32x3:
    case Type::F32x3:
        return 3;
    case Type::U32x4:
    case Type::F32x4:
        return 4;
    default:
        return 1;
    }
}

// These opcodes need the operands of other lanes, so Step parks on them instead of calling
// Execute. A new one must be listed here and given a case in RunSubgroupOp; otherwise it reaches
// Execute, which has no rule for it.
bool IsSubgroupOp(Opcode op) {
    switch (op) {
    case Opcode::Ballot:
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
    case Opcode::QuadBroadcast:
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
    case Opcode::GroupAny:
    case Opcode::SubgroupBarrier:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        return true;
    default:
        return false;
    }
}

// Says who must arrive before the invocation moves on: nobody for None, the live invocations of
// the workgroup for Barrier, and those of its own subgroup for Subgroup.
enum class Wait { None, Barrier, Subgroup };

// The private state of one shader invocation. Buffers, shared memory and gds are not here: they
// belong to the Machine, which is how invocations see one another's writes.
struct Invocation {
    u32 id = 0;
    // Null until the first Enter. Enter relies on this to tell the program start from an edge
    // between blocks.
    Block* block = nullptr;
    // The instruction to run next. While the invocation waits, it stays on the barrier or subgroup
    // instruction, so the release functions can compare positions.
    Block::iterator pos;
    Block* prev = nullptr;
    // Index into the syntax list, used when the run follows that list. It stays on the current
    // Block node until Leave moves past it.
    std::size_t node = 0;
    bool done = false;
    Wait wait = Wait::None;
    // One slot per instruction of the program, indexed by inst_number. A loop overwrites the slot
    // on each pass, so a reader gets the latest result; a slot not yet written reads as zero with
    // type Void.
    std::vector<Datum> values;
    std::array<u32, 104> sgpr{};
    std::array<u32, 256> vgpr{};
    bool scc = false;
    // Starts as true, unlike the other flags: an invocation counts as active until the program
    // writes its exec bit.
    bool exec = true;
    // The two halves form a 64-bit mask with one bit per lane. Each invocation has its own copy,
    // and SetVcc changes just the bit of its own lane.
    u32 vcc_lo = 0;
    u32 vcc_hi = 0;
    u32 m0 = 0;
    // A variable that has not been set reads as false, because the lookup inserts a default entry.
    std::unordered_map<u32, bool> goto_vars;
    std::unordered_map<u64, Datum> virtual_regs;
};

// fmin returns the other operand when one is NaN, so the result is NaN just when all three are.
f32 MinTri(f32 a, f32 b, f32 c) {
    return std::fmin(std::fmin(a, b), c);
}
f32 MaxTri(f32 a, f32 b, f32 c) {
    return std::fmax(std::fmax(a, b), c);
}
// The larger of min(a, b) and min(max(a, b), c). For 5, 1, 3 these are 1 and min(5, 3) = 3, so the
// result is 3.
f32 MedTri(f32 a, f32 b, f32 c) {
    return std::fmax(std::fmin(a, b), std::fmin(std::fmax(a, b), c));
}
// The same steps as MedTri for integers. The order follows T, so the caller casts to s32 for
// signed medians and passes u32 for unsigned ones.
template <typename T>
T Med3(T a, T b, T c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Converts toward zero and saturates, so the result is defined for each input, where a plain C++
// cast is undefined outside the target range. To s32, 3e9 gives 2147483647; to u32, -5.0 gives 0.
template <typename Int, typename Float>
Int ConvertToInt(Float v) {
    if (std::isnan(v)) {
        return 0;
    }
    // Truncating first makes the range tests work on whole numbers: -0.5 becomes -0.0 and then
    // takes the minimum branch for u32, which is 0.
    const Float t = std::trunc(v);
    if (t <= static_cast<Float>(std::numeric_limits<Int>::min())) {
        return std::numeric_limits<Int>::min();
    }
    // The comparison includes equality because the largest s32 is not an f32 value: it rounds up
    // to 2147483648.0. With a strict test that input would reach the cast below, where it does not
    // fit.
    if (t >= static_cast<Float>(std::numeric_limits<Int>::max())) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(t);
}

// Counts from bit 0, so 0x10 has 59 leading zeros in 64 bits and gives 4. Zero has no set bit and
// gives all ones. A 32-bit argument widens with zeros and keeps its answer.
u32 FindUMsb(u64 v) {
    return v == 0 ? ~u32{0} : static_cast<u32>(63 - std::countl_zero(v));
}


// Small unsigned floats without a sign (11 and 10 bits: 5 exponent bits, 6 or 5 mantissa bits)
// and binary16, to and from binary32.
f32 SmallFloatToF32(u32 bits, u32 mantissa_bits, bool has_sign) {
    // The mantissa is lowest, the five exponent bits follow and the sign, if there is one, sits
    // above them. With 10 mantissa bits the exponent starts at bit 10 and the sign is bit 15.
    const u32 exponent = (bits >> mantissa_bits) & 0x1F;
    const u32 mantissa = bits & ((1U << mantissa_bits) - 1);
    const bool negative = has_sign && ((bits >> (mantissa_bits + 5)) & 1) != 0;
    f32 value;
    if (exponent == 0) {
        // A zero exponent means zero or a subnormal, which has no implicit leading 1. With 10
        // mantissa bits, pattern 1 gives 1 x 2^-24.
        value = std::ldexp(static_cast<f32>(mantissa), -14 - static_cast<int>(mantissa_bits));
    } else if (exponent == 31) {
        value = mantissa == 0 ? std::numeric_limits<f32>::infinity()
                              : std::numeric_limits<f32>::quiet_NaN();
    } else {
        // Normal numbers add the implicit 1 and remove the bias of 15. Half 0x3E00 has exponent 15
        // and mantissa 512, so it gives (1 + 512/1024) x 2^0 = 1.5.
        value = std::ldexp(1.0f + static_cast<f32>(mantissa) / static_cast<f32>(1U << mantissa_bits),
                           static_cast<int>(exponent) - 15);
    }
    return negative ? -value : value;
}

// The inverse of SmallFloatToF32, with rounding to nearest even. The result occupies mantissa_bits
// + 5 bits, plus the sign bit if has_sign is set, so callers can shift it straight into a packed
// word.
u32 F32ToSmallFloat(f32 value, u32 mantissa_bits, bool has_sign) {
    u32 sign = 0;
    // signbit also catches -0.0, which keeps its sign in a signed format and becomes 0 in an
    // unsigned one. NaN is left out so that a negative NaN stays NaN instead of becoming zero.
    if (std::signbit(value) && !std::isnan(value)) {
        if (!has_sign) {
            return 0; // negative values clamp to zero
        }
        sign = 1U << (mantissa_bits + 5);
        value = -value;
    }
    const u32 max_exp = 31;
    if (std::isnan(value)) {
        // The mantissa must not be zero here, since a full exponent with a zero mantissa means
        // infinity. The sign and the payload of the NaN are dropped.
        return (max_exp << mantissa_bits) | 1U;
    }
    if (std::isinf(value)) {
        return sign | (max_exp << mantissa_bits);
    }
    // Round to nearest even through the binary32 bits.
    const u32 bits = std::bit_cast<u32>(value);
    // Changes the bias from 127 to 15. The value 1.0 has field 127 and gives 15; 65536.0 has field
    // 143 and gives 31, the first exponent that does not fit.
    const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
    const u32 drop = 23 - mantissa_bits;
    if (exponent >= 31) {
        return sign | (max_exp << mantissa_bits); // overflow to infinity
    }
    // Makes the implicit leading 1 explicit, which the subnormal path needs because it shifts that
    // bit into the mantissa field.
    u32 mantissa = (bits & 0x7FFFFF) | 0x800000;
    u32 shift = drop;
    u32 biased = static_cast<u32>(std::max(exponent, 0));
    if (exponent <= 0) {
        // Each step of the exponent below 1 costs one more bit of mantissa. For 2^-24 as a half
        // the exponent is -9, so the shift is 13 + 10 = 23 and 0x800000 becomes 1, the smallest
        // subnormal.
        shift += static_cast<u32>(1 - exponent);
        biased = 0;
        // A shift this large leaves nothing of the 24-bit mantissa, not even enough to round up,
        // so the result is a signed zero. Stopping here also keeps the shifts below within the
        // width of u32.
        if (shift > 31) {
            return sign;
        }
    } else {
        // For a normal number the exponent field stands for the leading 1, so it must not be added
        // into the mantissa again.
        mantissa &= 0x7FFFFF;
    }
    const u32 kept = mantissa >> shift;
    const u32 rest = mantissa & ((1U << shift) - 1);
    const u32 half = 1U << (shift - 1);
    u32 result = (biased << mantissa_bits) + kept;
    // A tie goes to the even neighbour. As halves, 1 + 1/2048 has kept 0 and stays 0x3C00, while 1
    // + 3/2048 has kept 1 and goes up to 0x3C02. The carry takes 65520.0 from 0x7BFF to 0x7C00,
    // which is infinity.
    if (rest > half || (rest == half && (kept & 1) != 0)) {
        ++result; // may carry into the exponent, which is what rounding up means
    }
    return sign | result;
}

// Maps 0 to 0.0 and the largest field value to 1.0, so an 8-bit 255 gives 255/255. The width must
// be below 32 for the shift.
f32 Unorm(u32 bits, u32 width) {
    return static_cast<f32>(bits) / static_cast<f32>((1U << width) - 1);
}
f32 Snorm(u32 bits, u32 width) {
    // Moves the field's top bit to bit 31, then shifts back arithmetically so that the sign fills
    // the upper bits.
    const s32 value = static_cast<s32>(bits << (32 - width)) >> (32 - width);
    // The negative side has one value more than the positive one: 8-bit 0x80 is -128 and -128/127
    // is just below -1, so it is raised to -1.0, the same result as 0x81.
    return std::max(static_cast<f32>(value) / static_cast<f32>((1U << (width - 1)) - 1), -1.0f);
}
u32 PackUnorm(f32 value, u32 width) {
    const f32 max = static_cast<f32>((1U << width) - 1);
    // nearbyint follows the current rounding mode, which by default sends ties to even. At 8 bits,
    // 0.5 gives 127.5 and so 128.
    return static_cast<u32>(std::nearbyint(std::clamp(value, 0.0f, 1.0f) * max));
}
u32 PackSnorm(f32 value, u32 width) {
    const f32 max = static_cast<f32>((1U << (width - 1)) - 1);
    // Scales by the largest positive value, so -1.0 becomes -127 at 8 bits and not -128.
    const s32 v = static_cast<s32>(std::nearbyint(std::clamp(value, -1.0f, 1.0f) * max));
    // A negative number has ones above its field; the mask cuts them off so they cannot reach
    // neighbouring fields. For -127 at 8 bits 0x81 is left.
    return static_cast<u32>(v) & ((1U << width) - 1);
}
// Takes widths 1 to 32. An 8-bit 0xFE becomes 0xFFFFFFFE, which is -2.
u32 SignExtend(u32 bits, u32 width) {
    return static_cast<u32>(static_cast<s32>(bits << (32 - width)) >> (32 - width));
}

// Holds one run of one program: the lookup tables made by the constructor, the invocations and the
// memory they share. It keeps references to the program and the inputs, so both must outlive it.
// Run moves the outputs away, so a machine serves for a single run.
class Machine {
public:
    Machine(const Program& program_, const Inputs& inputs_) : program{program_}, inputs{inputs_} {
        // The upper limit comes from the lane masks, which are 64 bits wide. Lanes are numbered
        // within consecutive runs of this many invocation ids.
        ASSERT(inputs.subgroup_size >= 1 && inputs.subgroup_size <= 64 &&
               std::has_single_bit(inputs.subgroup_size));
        for (std::size_t b = 0; b < program.blocks.size(); ++b) {
            block_number.emplace(program.blocks[b], b);
            for (Inst& inst : *program.blocks[b]) {
                // The size is read before the insertion, so the instructions get 0, 1, 2 and so on
                // across the blocks without gaps. Run sizes each invocation's values array by this
                // map.
                inst_number.emplace(&inst, inst_number.size());
            }
        }
        for (std::size_t n = 0; n < program.syntax_list.size(); ++n) {
            const AbstractSyntaxNode& node = program.syntax_list[n];
            if (node.type == AbstractSyntaxNode::Type::Block) {
                // Records where each block stands in the syntax list, so that jumps to a merge
                // block or a loop header can be turned into list positions. If a block appears
                // twice, emplace keeps the first position.
                block_node.emplace(node.data.block, n);
            }
        }
        // The run works on copies, so the caller's inputs keep their contents. Shared memory has
        // no initial contents to copy and starts as zeros.
        outputs.buffers = inputs.buffers;
        outputs.shared_memory.assign(inputs.shared_memory_size, 0);
        outputs.gds = inputs.gds;
    }

    // Puts the invocations at their first block and schedules them. A Stop ends the run as a
    // whole, and the result still carries the step count and the memory as they were at that
    // moment.
    Result Run() {
        Result result;
        try {
            if (program.blocks.empty()) {
                Fail("the program has no blocks");
            }
            invocations.resize(inputs.workgroup_size);
            for (u32 i = 0; i < inputs.workgroup_size; ++i) {
                Invocation& inv = invocations[i];
                inv.id = i;
                // Must come before the first Enter, which may already write phi results into this
                // array.
                inv.values.resize(inst_number.size());
                if (inputs.flow == Flow::SyntaxList) {
                    inv.node = 0;
                    // The list may begin with nodes that are not blocks, so the walk finds the
                    // first block to run. It may also finish the invocation at once.
                    FollowNodes(inv);
                } else {
                    // The program's first block is the entry point when following successors.
                    Enter(inv, program.blocks.front());
                }
            }
            Schedule();
        } catch (const Stop& stop) {
            // Keeps just the message; the outputs are moved into the result below on both paths.
            result.error = stop.what();
        }
        result.outputs = std::move(outputs);
        result.steps = steps;
        return result;
    }

private:
    // Describes a position for failure messages. The checks go in this order because a finished
    // invocation may have no block, and the end position must not be dereferenced.
    std::string Where(const Invocation& inv) const {
        if (inv.done) {
            return "finished";
        }
        if (inv.pos == inv.block->end()) {
            return fmt::format("end of block {}", BlockNumber(inv.block));
        }
        return fmt::format("block {} at {}", BlockNumber(inv.block), inv.pos->GetOpcode());
    }

    // Doubles as a membership test: Enter calls it and drops the number, just to stop on a block
    // that is not in the program.
    std::size_t BlockNumber(const Block* block) const {
        const auto it = block_number.find(block);
        if (it == block_number.end()) {
            Fail("a block outside the program's block list was reached");
        }
        return it->second;
    }

    // Works in rounds: each live invocation that is not waiting makes one step, in id order. The
    // interleaving is therefore the same on each run of the same input.
    void Schedule() {
        while (true) {
            bool any_live = false;
            bool moved = false;
            for (Invocation& inv : invocations) {
                if (inv.done) {
                    continue;
                }
                any_live = true;
                if (inv.wait == Wait::None) {
                    Step(inv);
                    moved = true;
                }
            }
            if (!any_live) {
                return;
            }
            // Releases are tried just after a round in which nobody moved, so at that point the
            // live invocations are all waiting and none can still be on its way.
            if (moved) {
                continue;
            }
            // Subgroup operations go first, because the lanes they free may still have to reach
            // the barrier. If one was released, the barrier waits for a later round.
            if (ReleaseSubgroups() || ReleaseBarrier()) {
                continue;
            }
            Fail("no invocation can move: a barrier or subgroup operation is never reached by "
                 "every live invocation of its scope{}",
                 Report());
        }
    }

    // Where each invocation stands, one line each.
    std::string Report() const {
        // One line per invocation, finished ones included, so that the message shows who is
        // missing at a barrier.
        std::string report;
        for (const Invocation& inv : invocations) {
            report += fmt::format("\n  invocation {}: {}{}", inv.id, Where(inv),
                                  inv.wait == Wait::Barrier    ? " (barrier)"
                                  : inv.wait == Wait::Subgroup ? " (subgroup operation)"
                                                               : "");
        }
        return report;
    }

    // Makes one unit of progress. Executing an instruction, passing a phi, parking and leaving a
    // block each count as one, in a total shared by all invocations, so max_steps bounds the whole
    // run and stops endless loops.
    void Step(Invocation& inv) {
        if (++steps > inputs.max_steps) {
            Fail("step limit of {} reached{}", inputs.max_steps, Report());
        }
        // The block end is a step of its own, taken before the position is dereferenced. Leave
        // then either enters the next block or finishes the invocation.
        if (inv.pos == inv.block->end()) {
            Leave(inv);
            return;
        }
        Inst& inst = *inv.pos;
        const Opcode op = inst.GetOpcode();
        // Phis got their values in Enter, when the incoming edge was still known, so there is
        // nothing left to do here.
        if (op == Opcode::Phi || op == Opcode::Void) {
            ++inv.pos;
            return;
        }
        if (op == Opcode::Barrier) {
            // The position stays on the barrier; ReleaseBarrier compares it between invocations
            // and then moves it on.
            inv.wait = Wait::Barrier;
            return;
        }
        if (IsSubgroupOp(op)) {
            inv.wait = Wait::Subgroup;
            return;
        }
        Execute(inv, inst);
        // A discard finishes the invocation inside Execute, and then its position no longer
        // matters.
        if (!inv.done) {
            ++inv.pos;
        }
    }

    // Lets the workgroup pass when each live invocation waits at the same barrier instruction.
    // Finished invocations are not waited for. It changes nothing unless the whole check succeeds.
    bool ReleaseBarrier() {
        const Inst* barrier = nullptr;
        for (const Invocation& inv : invocations) {
            if (inv.done) {
                continue;
            }
            // Someone is still running or waits for a subgroup operation, so the barrier is not
            // complete.
            if (inv.wait != Wait::Barrier) {
                return false;
            }
            // Positions are compared by instruction address, so two barriers in different branches
            // do not match, and the run stops instead of pairing them.
            if (barrier != nullptr && barrier != &*inv.pos) {
                Fail("invocations wait at different barriers{}", Report());
            }
            barrier = &*inv.pos;
        }
        for (Invocation& inv : invocations) {
            if (!inv.done) {
                inv.wait = Wait::None;
                ++inv.pos;
            }
        }
        return true;
    }

    // Handles the subgroups independently, so one can go on while another still lacks a lane. It
    // returns whether at least one was released, which tells Schedule to begin a new round.
    bool ReleaseSubgroups() {
        bool released = false;
        const u32 width = inputs.subgroup_size;
        for (u32 first = 0; first < invocations.size(); first += width) {
            // The last subgroup may be short: ten invocations at width 8 form lanes 0 to 7 and
            // then a group of two.
            const u32 last = std::min<u32>(first + width, static_cast<u32>(invocations.size()));
            bool all_waiting = true;
            bool any_subgroup = false;
            for (u32 i = first; i < last; ++i) {
                const Invocation& inv = invocations[i];
                if (inv.done) {
                    continue;
                }
                // Lanes parked at a barrier also count as waiting. They cannot reach the subgroup
                // operation before being released, so the other lanes run it without them.
                all_waiting = all_waiting && inv.wait != Wait::None;
                any_subgroup = any_subgroup || inv.wait == Wait::Subgroup;
            }
            // A subgroup with no subgroup operation pending is left to ReleaseBarrier.
            if (!all_waiting || !any_subgroup) {
                continue;
            }
            // Lanes at the same instruction run it together; the others are inactive for it.
            std::map<Inst*, std::vector<Invocation*>> groups;
            for (u32 i = first; i < last; ++i) {
                Invocation& inv = invocations[i];
                if (!inv.done && inv.wait == Wait::Subgroup) {
                    // The key is the instruction, so lanes that diverged and stopped at different
                    // operations form separate groups. The lanes of a group stay in id order.
                    groups[&*inv.pos].push_back(&inv);
                }
            }
            for (auto& [inst, lanes] : groups) {
                // The operation runs for the whole group before any of its lanes is unparked and
                // moved past it.
                RunSubgroupOp(*inst, lanes);
                for (Invocation* inv : lanes) {
                    inv->wait = Wait::None;
                    ++inv->pos;
                }
            }
            released = true;
        }
        return released;
    }

    // The position within the subgroup: with width 32, invocation 33 is lane 1 of the second
    // subgroup.
    u32 Lane(const Invocation& inv) const {
        return inv.id % inputs.subgroup_size;
    }

    // Runs one subgroup instruction for the lanes that stand at it, at least one. Lanes not in the
    // list are inactive: they add nothing to ballots, and reading from them stops the run.
    void RunSubgroupOp(Inst& inst, const std::vector<Invocation*>& lanes) {
        const auto lane_of = [&](u32 lane) -> Invocation* {
            for (Invocation* inv : lanes) {
                if (Lane(*inv) == lane) {
                    return inv;
                }
            }
            return nullptr;
        };
        // Evaluates the argument in the source lane's own state, not in the reader's. That is what
        // carries a value from one lane to another.
        const auto value_at = [&](u32 lane, const Value& arg) {
            Invocation* const source = lane_of(lane);
            if (source == nullptr) {
                Fail("{} reads lane {}, which is not active at it", inst.GetOpcode(), lane);
            }
            return Arg(*source, arg);
        };
        // Gathers a result per lane first and stores them after the loop, so no lane's inputs
        // change while others are still being computed.
        std::vector<Datum> results;
        if (inst.GetOpcode() == Opcode::DataAppend || inst.GetOpcode() == Opcode::DataConsume) {
            u32 active = 0;
            for (Invocation* inv : lanes) {
                // Counts the lanes whose condition holds; a lane with a false condition still
                // takes part and receives the result.
                active += Arg(*inv, inst.Arg(1)).B() ? 1 : 0;
            }
            const bool append = inst.GetOpcode() == Opcode::DataAppend;
            // The counter is a dword of gds, its index taken from the first lane, and it changes
            // once for the group by the number of lanes counted. With a counter of 5 and three of
            // them, append leaves 8 and consume leaves 2, and each lane receives 5.
            const u64 old = AtomicRmw(outputs.gds, u64{Arg(*lanes.front(), inst.Arg(0)).U()} * 4,
                                      4, "gds", [&](u64 v) {
                                          return (append ? v + active : v - active) & 0xFFFFFFFFU;
                                      });
            for (Invocation* inv : lanes) {
                inv->values[inst_number.at(&inst)] = U32(static_cast<u32>(old));
            }
            return;
        }
        for (Invocation* inv : lanes) {
            switch (inst.GetOpcode()) {
            case Opcode::SubgroupBarrier:
                // An empty entry keeps the results in step with the lanes, since the loop at the
                // end stores one per lane.
                results.push_back({});
                break;
            case Opcode::Ballot: {
                u64 mask = 0;
                for (Invocation* other : lanes) {
                    if (Arg(*other, inst.Arg(0)).B()) {
                        // Bits stand for lane numbers, not positions in the list. If lanes 0 and 2
                        // hold true, the mask is 0b101; inactive lanes leave their bits at 0.
                        mask |= u64{1} << Lane(*other);
                    }
                }
                results.push_back(U64(mask));
                break;
            }
            case Opcode::GroupAny: {
                bool any = false;
                for (Invocation* other : lanes) {
                    any = any || Arg(*other, inst.Arg(0)).B();
                }
                results.push_back(U1(any));
                break;
            }
            case Opcode::ReadFirstLane: {
                // The first lane is the lowest one standing at this instruction, which need not be
                // lane 0 of the subgroup.
                const Invocation* first = lanes.front();
                for (Invocation* other : lanes) {
                    first = Lane(*other) < Lane(*first) ? other : first;
                }
                results.push_back(Arg(*first, inst.Arg(0)));
                break;
            }
            case Opcode::ReadLane:
                // Each reader evaluates the lane number for itself, so different lanes may read
                // from different sources.
                results.push_back(value_at(Arg(*inv, inst.Arg(1)).U(), inst.Arg(0)));
                break;
            case Opcode::QuadBroadcast:
                results.push_back(
                    value_at((Lane(*inv) & ~3U) + (Arg(*inv, inst.Arg(1)).U() & 3U), inst.Arg(0)));
                break;
            case Opcode::Shuffle:
                results.push_back(value_at(Arg(*inv, inst.Arg(1)).U(), inst.Arg(0)));
                break;
            case Opcode::ShuffleXor:
                // Lane 5 with mask 1 reads lane 4, and lane 4 reads lane 5, so the pair exchanges
                // values.
                results.push_back(value_at(Lane(*inv) ^ Arg(*inv, inst.Arg(1)).U(), inst.Arg(0)));
                break;
            default:
                Fail("no rule for subgroup opcode {}", inst.GetOpcode());
            }
        }
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            lanes[i]->values[inst_number.at(&inst)] = results[i];
        }
    }

    // Enters `next` from the invocation's current block: its phis take, all at once, the
    // operands of that edge.
    void Enter(Invocation& inv, Block* next) {
        // Called for its check alone, so a foreign block stops the run before the invocation is
        // changed.
        BlockNumber(next);
        // The operands are read completely before any phi is written. If two phis of a loop swap x
        // and y, writing the first at once would give the second the new value instead of the old
        // one.
        std::vector<std::pair<Inst*, Datum>> phis;
        for (Inst& inst : *next) {
            if (inst.GetOpcode() != Opcode::Phi) {
                // Void instructions may stand between the phis and are passed over. The first
                // other instruction ends the scan, so phis must come at the head of the block.
                if (inst.GetOpcode() == Opcode::Void) {
                    continue;
                }
                break;
            }
            bool found = false;
            for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
                // Looks for the operand whose block is the one being left. At the program start
                // there is no such block, so a phi in the entry block finds no operand and stops
                // the run.
                if (inst.PhiBlock(i) == inv.block && inv.block != nullptr) {
                    phis.emplace_back(&inst, Arg(inv, inst.Arg(i)));
                    found = true;
                    break;
                }
            }
            if (!found) {
                Fail("phi in block {} has no operand for the edge from {}", BlockNumber(next),
                     inv.block ? fmt::format("block {}", BlockNumber(inv.block)) : "the start");
            }
        }
        for (const auto& [phi, value] : phis) {
            inv.values[inst_number.at(phi)] = value;
        }
        // The block changes last, because the search above needs the old one to identify the edge.
        inv.prev = inv.block;
        inv.block = next;
        inv.pos = next->begin();
    }

    // Picks where to go from the end of a block. In syntax-list mode the list alone decides, and
    // the successors and branch condition are not consulted.
    void Leave(Invocation& inv) {
        if (inputs.flow == Flow::SyntaxList) {
            ++inv.node;
            FollowNodes(inv);
            return;
        }
        Block* const block = inv.block;
        // A block without successors ends the invocation.
        if (block->imm_successors.empty()) {
            inv.done = true;
            return;
        }
        if (block->branch_cond.IsEmpty()) {
            // Without a condition the choice must be forced, so any number of successors other
            // than one stops the run.
            if (block->imm_successors.size() != 1) {
                Fail("block {} has {} successors and no branch condition", BlockNumber(block),
                     block->imm_successors.size());
            }
            Enter(inv, block->imm_successors.front());
            return;
        }
        Block* const taken = TakenBlock(*block);
        if (Arg(inv, block->branch_cond).B()) {
            Enter(inv, taken);
            return;
        }
        // The false edge is the first successor that is not the taken block, so TakenBlock settles
        // both directions.
        for (Block* succ : block->imm_successors) {
            if (succ != taken) {
                Enter(inv, succ);
                return;
            }
        }
        // Reached when each successor is the taken block, so both outcomes of the condition lead
        // to the same place.
        Enter(inv, taken);
    }

    // Where a conditional block goes when its condition holds: the caller's choice, else its
    // control-flow block's taken branch, else its first successor.
    Block* TakenBlock(const Block& block) const {
        if (inputs.taken_block) {
            return inputs.taken_block(block);
        }
        // The control-flow record is optional, and each link of the chain is checked before use,
        // so a block made without one falls through to the successor order.
        if (const Gcn::Block* const cfg = block.cfg_block;
            cfg != nullptr && cfg->branch_true != nullptr && cfg->branch_true->ir_block != nullptr) {
            return cfg->branch_true->ir_block;
        }
        return block.imm_successors.front();
    }

    // Turns a jump target into a list index for FollowNodes. A target without a Block node leaves
    // the walk nowhere to continue, so the run stops.
    std::size_t NodeOf(const Block* block) const {
        const auto it = block_node.find(block);
        if (it == block_node.end()) {
            Fail("block {} has no node in the syntax list", BlockNumber(block));
        }
        return it->second;
    }

    // Moves along the syntax list from the invocation's node to the next block it runs.
    void FollowNodes(Invocation& inv) {
        // Structural nodes cost no steps: the loop passes over them until it enters a block or
        // finishes. In the list block A, If, block T, EndIf, block B with B as merge, a false
        // condition moves the node from 1 straight to 4.
        const AbstractSyntaxList& list = program.syntax_list;
        while (true) {
            // Running off the end of the list finishes the invocation, just as a Return node does.
            if (inv.node >= list.size()) {
                inv.done = true;
                return;
            }
            const AbstractSyntaxNode& node = list[inv.node];
            switch (node.type) {
            case AbstractSyntaxNode::Type::Block:
                // The node index stays on this entry while the block runs; Leave adds one before
                // it calls here again.
                Enter(inv, node.data.block);
                return;
            case AbstractSyntaxNode::Type::If:
                // True goes on into the body. False jumps to the node of the merge block, which
                // skips the body and its EndIf.
                inv.node = Arg(inv, node.data.if_node.cond).B() ? inv.node + 1
                                                                : NodeOf(node.data.if_node.merge);
                break;
            // These nodes only mark structure: leaving a body or entering a loop needs no
            // decision.
            case AbstractSyntaxNode::Type::EndIf:
            case AbstractSyntaxNode::Type::Loop:
                ++inv.node;
                break;
            case AbstractSyntaxNode::Type::Repeat:
                // True goes back to the loop header's Block node, whose phis then take their
                // values for the edge from the block just left. False falls out of the loop.
                inv.node = Arg(inv, node.data.repeat.cond).B()
                               ? NodeOf(node.data.repeat.loop_header)
                               : inv.node + 1;
                break;
            case AbstractSyntaxNode::Type::Break:
                // Here true leaves the loop for its merge block and false continues the body, the
                // opposite sense to Repeat.
                inv.node = Arg(inv, node.data.break_node.cond).B()
                               ? NodeOf(node.data.break_node.merge)
                               : inv.node + 1;
                break;
            case AbstractSyntaxNode::Type::Return:
                inv.done = true;
                return;
            case AbstractSyntaxNode::Type::Unreachable:
                Fail("an invocation reached an Unreachable node");
            }
        }
    }

    // Gives an operand's value for one invocation: either the stored result of an instruction or
    // an immediate converted to a Datum. Nothing is evaluated on demand, so the instruction must
    // have run before to give a meaningful value.
    Datum Arg(const Invocation& inv, const Value& value) const {
        switch (value.Kind()) {
        case Type::Opaque: {
            // An instruction that is not in the program's block list has no slot, for example one
            // that was removed while a user still refers to it.
            const auto it = inst_number.find(value.Inst());
            if (it == inst_number.end()) {
                Fail("an argument refers to an instruction outside the program");
            }
            return inv.values[it->second];
        }
        case Type::U1:
            return U1(value.U1());
        case Type::U8:
            return Make(Type::U8, value.U8());
        case Type::U16:
            return Make(Type::U16, value.U16());
        case Type::U32:
            return U32(value.U32());
        case Type::U64:
            return U64(value.U64());
        case Type::F32:
            return F32(value.F32());
        case Type::F64:
            return F64(value.F64());
        case Type::Void:
            // An absent argument reads as zero.
            return {};
        default:
            Fail("an argument of kind {} has no value", value.Kind());
        }
    }

    // Finds the input bits of an attribute component. Values given by the caller come first, so
    // they also replace the built-in defaults below.
    u32 AttributeInput(const Invocation& inv, Attribute attr, u32 comp) const {
        const auto it = inputs.attributes.find({attr, comp});
        if (it != inputs.attributes.end()) {
            // The supplied list is indexed by invocation id and must reach this one; a short list
            // stops the run rather than reading as zero.
            if (inv.id >= it->second.size()) {
                Fail("attribute {} component {} has no value for invocation {}", attr, comp,
                     inv.id);
            }
            return it->second[inv.id];
        }
        if (attr == Attribute::LocalInvocationId || attr == Attribute::GlobalInvocationId) {
            // The defaults describe workgroup 0 as a single row along the first axis: invocation 5
            // has the id (5, 0, 0), and its local and global ids agree.
            return comp == 0 ? inv.id : 0;
        }
        if (attr == Attribute::LocalInvocationIndex) {
            return inv.id;
        }
        if (attr == Attribute::WorkgroupId || attr == Attribute::WorkgroupIndex) {
            return 0;
        }
        if (attr == Attribute::SubgroupLtMask) {
            // The lanes below this one: low 32 lanes in component 0, high 32 in component 1.
            const u32 lane = Lane(inv);
            // Lane 0 needs its own case because a shift by 64 is undefined. Lane 5 gives ~0 >> 59
            // = 0x1F, the bits of lanes 0 to 4.
            const u64 below = lane == 0 ? 0 : (~u64{0} >> (64 - lane));
            return comp == 0 ? static_cast<u32>(below) : static_cast<u32>(below >> 32);
        }
        Fail("no input for attribute {} component {}", attr, comp);
    }

    // Without a read_guest callback each address counts as unreadable, so a program that touches
    // guest memory stops instead of reading zeros.
    u32 ReadGuest(u64 address) const {
        const std::optional<u32> value =
            inputs.read_guest ? inputs.read_guest(address) : std::nullopt;
        if (!value) {
            Fail("guest address {:#x} cannot be read", address);
        }
        return *value;
    }

    // A dword of the information record's flat buffer, where flattened constant reads read.
    u32 FlatDword(u32 index) const {
        if (inputs.info == nullptr) {
            Fail("a flattened constant read needs the information record");
        }
        // The index is in dwords. Callers reach this with a nonzero index only, since zero in
        // their flags means that the read was not flattened.
        const std::span<const u32> flat = inputs.info->FlatUserData();
        if (index >= flat.size()) {
            Fail("flat-buffer dword {} is outside its {} dwords", index, flat.size());
        }
        return flat[index];
    }

    // The information record's guest-range record a constant-buffer read binds, if any.
    const BufferResource* GuestRangeRecord(const Value& handle) const {
        // Returns null for a handle that is not an immediate u32, is out of range or names another
        // buffer type. The caller then goes on to its other ways of reading.
        if (inputs.info == nullptr || handle.Kind() != Type::U32 ||
            handle.U32() >= inputs.info->buffers.size()) {
            return nullptr;
        }
        const BufferResource& record = inputs.info->buffers[handle.U32()];
        return record.buffer_type == BufferType::ReadConst ? &record : nullptr;
    }

    // Returns the run's own copy of a binding, so loads see what earlier stores of any invocation
    // left there.
    std::vector<u8>& Buffer(const Value& handle) {
        if (handle.Kind() != Type::U32) {
            Fail("a buffer handle must be the immediate binding number");
        }
        if (handle.U32() >= outputs.buffers.size()) {
            Fail("no buffer {}", handle.U32());
        }
        return outputs.buffers[handle.U32()];
    }

    // The memory and byte offset of a buffer access. With an immediate handle (a patched
    // program) the address is an element index into that binding. With a descriptor (the
    // guest's form) the address is an index and two offsets resolved as the hardware does:
    // base + scalar offset + (index x stride + offset), or the swizzled layout, in the binding
    // that `guest_buffers` gives for the descriptor's base address.
    // What an image instruction reads: component i is i + 1 in the result's type.
    static Datum ImageResult(Type type) {
        Datum d{type, {}};
        const bool is_float = type == Type::F32 || type == Type::F32x2 || type == Type::F32x3 ||
                              type == Type::F32x4;
        for (std::size_t i = 0; i < NumComponents(type); ++i) {
            // A U32x3 result is 1, 2, 3 and an F32x2 result holds the bits of 1.0 and 2.0. The
            // components differ, so a later swizzle shows in the outputs.
            d.c[i] = is_float ? std::bit_cast<u32>(static_cast<f32>(i + 1)) : i + 1;
        }
        return d;
    }

    // A resolved buffer position. The pointer leads into outputs.buffers, whose vectors keep their
    // size during the run. The offset is unchecked until Load or Store passes it to CheckRange.
    struct Place {
        std::vector<u8>* bytes;
        u64 offset;
    };

    // The binding `guest_buffers` gives for the base address of the descriptor `handle`.
    std::vector<u8>& GuestBinding(const Invocation& inv, const Value& handle) {
        // The descriptor is a four-dword value computed by the program. Its dwords are copied over
        // an AmdGpu::Buffer so that the bit fields can be read by name.
        const Datum vsharp = Arg(inv, handle);
        AmdGpu::Buffer sharp{};
        const std::array<u32, 4> dwords{vsharp.U(0), vsharp.U(1), vsharp.U(2), vsharp.U(3)};
        std::memcpy(&sharp, dwords.data(), sizeof(sharp));
        const auto binding = inputs.guest_buffers.find(sharp.base_address.Value());
        if (binding == inputs.guest_buffers.end()) {
            Fail("no buffer at guest address {:#x}", sharp.base_address.Value());
        }
        // Goes through Buffer, so a binding number from the map gets the same range check as an
        // immediate handle.
        return Buffer(Value{binding->second});
    }

    // Turns a buffer instruction into a position in one binding, by the kind of its handle.
    // element_bytes matters for the immediate form alone; the descriptor form already counts in
    // bytes.
    Place Locate(const Invocation& inv, const Inst& inst, u64 element_bytes) {
        const Value handle = inst.Arg(0);
        if (handle.IsImmediate()) {
            // Element 3 of an 8-byte access is at byte 24. The address counts elements, not bytes.
            return {&Buffer(handle), u64{Arg(inv, inst.Arg(1)).U()} * element_bytes};
        }
        const Datum vsharp = Arg(inv, handle);
        AmdGpu::Buffer sharp{};
        const std::array<u32, 4> dwords{vsharp.U(0), vsharp.U(1), vsharp.U(2), vsharp.U(3)};
        std::memcpy(&sharp, dwords.data(), sizeof(sharp));
        const auto binding = inputs.guest_buffers.find(sharp.base_address.Value());
        if (binding == inputs.guest_buffers.end()) {
            Fail("no buffer at guest address {:#x}", sharp.base_address.Value());
        }
        // The components are the index, the byte offset and the scalar offset, in that order. The
        // flags say whether the first two are used; the third is always added.
        const Datum address = Arg(inv, inst.Arg(1));
        const BufferInstInfo flags = inst.Flags<BufferInstInfo>();
        u64 index = flags.index_enable ? address.U(0) : 0;
        // The descriptor can ask for the lane number to be added to the index, which gives each
        // lane its own record.
        if (sharp.add_tid_enable) {
            index += Lane(inv);
        }
        // The offset inside the record: the instruction's constant plus, if enabled, the one from
        // the address.
        const u64 within = u64{flags.inst_offset.Value()} + (flags.voffset_enable ? address.U(1) : 0);
        const u64 stride = sharp.stride.Value();
        u64 buffer_offset = 0;
        if (sharp.swizzle_enable) {
            const u64 index_stride = 8U << sharp.index_stride.Value();
            const u64 element_size = 2U << sharp.element_size.Value();
            // The swizzled layout interleaves elements of index_stride neighbouring records. With
            // stride 16, index stride 8, element size 4, index 9 and inner offset 6 it gives (1 x
            // 16 + 4) x 8 + 1 x 4 + 2 = 166.
            buffer_offset = (index / index_stride * stride + within / element_size * element_size) *
                                index_stride +
                            index % index_stride * element_size + within % element_size;
        } else {
            // The linear layout puts records one after another: index 3 with stride 16 and inner
            // offset 4 is byte 52.
            buffer_offset = index * stride + within;
        }
        if (binding->second >= outputs.buffers.size()) {
            Fail("no buffer {}", binding->second);
        }
        // The base address itself is not added, because the binding's first byte stands for it.
        return {&outputs.buffers[binding->second], address.U(2) + buffer_offset};
    }

    // These overloads unpack a Place for the versions below, so buffer opcodes can pass the result
    // of Locate directly while shared memory passes a vector and an offset.
    static u64 Load(Place place, u64 size, const char* what) {
        return Load(*place.bytes, place.offset, size, what);
    }
    static void Store(Place place, u64 size, u64 value, const char* what) {
        Store(*place.bytes, place.offset, size, value, what);
    }
    static Datum LoadWords(Place place, Type type, const char* what) {
        return LoadWords(*place.bytes, place.offset, type, what);
    }
    static void StoreWords(Place place, const Datum& d, const char* what) {
        StoreWords(*place.bytes, place.offset, d, what);
    }
    template <typename Fn>
    static u64 AtomicRmw(Place place, u64 size, const char* what, Fn&& fn) {
        return AtomicRmw(*place.bytes, place.offset, size, what, std::forward<Fn>(fn));
    }

    static void CheckRange(const std::vector<u8>& bytes, u64 offset, u64 size, const char* what) {
        // The second test catches a sum that wraps around 64 bits, which would otherwise look like
        // a small offset within range.
        if (offset + size > bytes.size() || offset + size < offset) {
            Fail("{} access of {} bytes at {} is outside its {} bytes", what, size, offset,
                 bytes.size());
        }
    }

    static u64 Load(const std::vector<u8>& bytes, u64 offset, u64 size, const char* what) {
        CheckRange(bytes, offset, size, what);
        // Starts from zero because just size bytes are copied. On a little-endian host they land
        // in the low end, so narrow loads come out zero-extended. The size must not exceed 8.
        u64 value = 0;
        std::memcpy(&value, bytes.data() + offset, size);
        return value;
    }

    static void Store(std::vector<u8>& bytes, u64 offset, u64 size, u64 value, const char* what) {
        CheckRange(bytes, offset, size, what);
        // Copies the first size bytes of the value, the low ones on a little-endian host. The
        // range check comes first, so a failing store leaves memory as it was.
        std::memcpy(bytes.data() + offset, &value, size);
    }

    static Datum LoadWords(const std::vector<u8>& bytes, u64 offset, Type type, const char* what) {
        Datum d{type, {}};
        for (std::size_t i = 0; i < NumComponents(type); ++i) {
            // Each component is checked by itself, so a vector that runs over the end names the
            // first dword outside.
            d.c[i] = Load(bytes, offset + 4 * i, 4, what);
        }
        return d;
    }

    static void StoreWords(std::vector<u8>& bytes, u64 offset, const Datum& d, const char* what) {
        // The count comes from the type of the stored value and not from the opcode, so a value
        // tagged F32x3 writes 12 bytes.
        for (std::size_t i = 0; i < NumComponents(d.type); ++i) {
            Store(bytes, offset + 4 * i, 4, d.c[i] & 0xFFFFFFFFU, what);
        }
    }

    // Read-modify-write of one memory word; returns the old value.
    template <typename Fn>
    static u64 AtomicRmw(std::vector<u8>& bytes, u64 offset, u64 size, const char* what, Fn&& fn) {
        // No locking is needed: the invocations take turns on one thread and a step is never
        // interrupted, so the read and the write cannot be separated. A range failure happens in
        // the load, before fn runs.
        const u64 old = Load(bytes, offset, size, what);
        Store(bytes, offset, size, fn(old), what);
        return old;
    }

    // Computes the new memory value for the simple atomics. The result is not cut to 32 bits;
    // callers mask it, since additions and subtractions may carry into the upper half. Both inputs
    // must come zero-extended when wide is false.
    static u64 AtomicOp(Opcode op, u64 old, u64 value, bool wide) {
        // A 32-bit operand arrives zero-extended, so 0xFFFFFFFF would compare as a large positive
        // number. Extending from bit 31 makes it -1, and the signed minimum with 1 then keeps it.
        const auto sext = [wide](u64 v) {
            return wide ? static_cast<s64>(v) : static_cast<s64>(static_cast<s32>(v));
        };
        switch (op) {
        case Opcode::SharedAtomicIAdd32:
        case Opcode::SharedAtomicIAdd64:
        case Opcode::BufferAtomicIAdd32:
        case Opcode::BufferAtomicIAdd64:
            return old + value;
        case Opcode::SharedAtomicISub32:
        case Opcode::SharedAtomicISub64:
        case Opcode::BufferAtomicISub32:
            return old - value;
        case Opcode::SharedAtomicSMin32:
        case Opcode::SharedAtomicSMin64:
        case Opcode::BufferAtomicSMin32:
        case Opcode::BufferAtomicSMin64:
            return sext(old) < sext(value) ? old : value;
        case Opcode::SharedAtomicUMin32:
        case Opcode::SharedAtomicUMin64:
        case Opcode::BufferAtomicUMin32:
        case Opcode::BufferAtomicUMin64:
            // Zero-extended operands keep their unsigned order in 64 bits, so one comparison
            // serves both widths.
            return std::min(old, value);
        case Opcode::SharedAtomicSMax32:
        case Opcode::SharedAtomicSMax64:
        case Opcode::BufferAtomicSMax32:
        case Opcode::BufferAtomicSMax64:
            return sext(old) > sext(value) ? old : value;
        case Opcode::SharedAtomicUMax32:
        case Opcode::SharedAtomicUMax64:
        case Opcode::BufferAtomicUMax32:
        case Opcode::BufferAtomicUMax64:
            return std::max(old, value);
        case Opcode::SharedAtomicAnd32:
        case Opcode::SharedAtomicAnd64:
        case Opcode::BufferAtomicAnd32:
            return old & value;
        case Opcode::SharedAtomicOr32:
        case Opcode::SharedAtomicOr64:
        case Opcode::BufferAtomicOr32:
            return old | value;
        case Opcode::SharedAtomicXor32:
        case Opcode::SharedAtomicXor64:
        case Opcode::BufferAtomicXor32:
            return old ^ value;
        case Opcode::BufferAtomicSwap32:
            return value;
        default:
            Fail("no rule for atomic {}", op);
        }
    }

    // Runs one instruction that needs no other lane. Step has already dealt with phis, barriers,
    // subgroup operations and block ends. Opcodes with side effects or invocation state are
    // handled in the switch; pure arithmetic goes to the helpers after it.
    void Execute(Invocation& inv, Inst& inst) {
        const Opcode op = inst.GetOpcode();
        // Looks an operand up each time it is called, so an opcode touches just the arguments it
        // names. Some arguments, such as registers and attributes, are not values and are read
        // from inst directly.
        const auto a = [&](std::size_t i) {
            return Arg(inv, inst.Arg(i));
        };
        Datum& out = inv.values[inst_number.at(&inst)];
        const Type result_type = inst.Type();
        // Takes its argument by value, so the operands have been read before the instruction's
        // slot is overwritten.
        const auto set = [&](Datum d) {
            out = d;
        };

        // Relies on the shared-memory opcodes standing together in the enumeration, from
        // LoadSharedU16 to SharedAtomicCmpSwap64. For these, bit 0 of the flags selects gds, and
        // one set of cases serves both memories.
        const bool gds = op >= Opcode::LoadSharedU16 && op <= Opcode::SharedAtomicCmpSwap64 &&
                         (inst.Flags<u32>() & 1) != 0;
        std::vector<u8>& shared = gds ? outputs.gds : outputs.shared_memory;
        const char* const shared_name = gds ? "gds" : "shared";

        switch (op) {
        // Control.
        case Opcode::ConditionRef:
            return set(a(0));
        case Opcode::Prologue:
        case Opcode::Epilogue:
        // Memory barriers need no work: stores go straight to the vectors that all invocations
        // read, so there is nothing to flush.
        case Opcode::WorkgroupMemoryBarrier:
        case Opcode::DeviceMemoryBarrier:
            return;
        case Opcode::Discard:
            // The invocation ends at once. What it has stored so far remains, and barriers no
            // longer wait for it.
            inv.done = true;
            return;
        case Opcode::DiscardCond:
            if (a(0).B()) {
                inv.done = true;
            }
            return;

        // Registers and hardware state.
        case Opcode::GetUserData: {
            const u32 reg = static_cast<u32>(inst.Arg(0).ScalarReg());
            // The caller must supply each register the program asks for; a missing one stops the
            // run.
            if (reg >= inputs.user_data.size()) {
                Fail("no user data for SGPR{}", reg);
            }
            return set(U32(inputs.user_data[reg]));
        }
        case Opcode::GetScalarRegister:
            return set(U32(inv.sgpr.at(static_cast<u32>(inst.Arg(0).ScalarReg()))));
        case Opcode::SetScalarRegister:
            inv.sgpr.at(static_cast<u32>(inst.Arg(0).ScalarReg())) = a(1).U();
            return;
        case Opcode::GetVectorRegister:
            return set(U32(inv.vgpr.at(static_cast<u32>(inst.Arg(0).VectorReg()))));
        case Opcode::SetVectorRegister:
            inv.vgpr.at(static_cast<u32>(inst.Arg(0).VectorReg())) = a(1).U();
            return;
        case Opcode::GetVirtualRegister: {
            const VirtualReg reg = inst.Arg(0).VirtualReg();
            const auto it = inv.virtual_regs.find(VirtualKey(reg));
            // A register read before it was written gives zero in the register's own type.
            return set(it == inv.virtual_regs.end() ? Datum{reg.type, {}} : it->second);
        }
        case Opcode::SetVirtualRegister:
            inv.virtual_regs[VirtualKey(inst.Arg(0).VirtualReg())] = a(1);
            return;
        case Opcode::GetGotoVariable:
            return set(U1(inv.goto_vars[inst.Arg(0).U32()]));
        case Opcode::SetGotoVariable:
            inv.goto_vars[inst.Arg(0).U32()] = a(1).B();
            return;
        case Opcode::GetScc:
            return set(U1(inv.scc));
        case Opcode::SetScc:
            inv.scc = a(0).B();
            return;
        case Opcode::GetExec:
            return set(U1(inv.exec));
        case Opcode::SetExec:
            inv.exec = a(0).B();
            return;
        case Opcode::GetVcc:
            // Joins the halves and takes the bit of this lane. For lane 33 that is bit 1 of
            // vcc_hi.
            return set(U1((((u64{inv.vcc_hi} << 32) | inv.vcc_lo) >> Lane(inv)) & 1));
        case Opcode::SetVcc: {
            u64 vcc = (u64{inv.vcc_hi} << 32) | inv.vcc_lo;
            const u64 bit = u64{1} << Lane(inv);
            // Changes one bit and keeps the others, so a mask written earlier through SetVccLo or
            // SetVccHi survives for the remaining lanes.
            vcc = a(0).B() ? vcc | bit : vcc & ~bit;
            inv.vcc_lo = static_cast<u32>(vcc);
            inv.vcc_hi = static_cast<u32>(vcc >> 32);
            return;
        }
        case Opcode::GetVccLo:
            return set(U32(inv.vcc_lo));
        case Opcode::SetVccLo:
            inv.vcc_lo = a(0).U();
            return;
        case Opcode::GetVccHi:
            return set(U32(inv.vcc_hi));
        case Opcode::SetVccHi:
            inv.vcc_hi = a(0).U();
            return;
        case Opcode::GetM0:
            return set(U32(inv.m0));
        case Opcode::SetM0:
            inv.m0 = a(0).U();
            return;
        case Opcode::GetPcLo:
            return set(a(0));

        // Attributes.
        case Opcode::GetAttribute:
            // The input is stored as raw bits, so it is tagged F32 without any numeric conversion.
            // The next case hands out the same bits as an integer.
            return set(Make(Type::F32, AttributeInput(inv, inst.Arg(0).Attribute(), a(1).U())));
        case Opcode::GetAttributeU32:
            return set(U32(AttributeInput(inv, inst.Arg(0).Attribute(), a(1).U())));
        case Opcode::GetAttributeU1:
            return set(U1(AttributeInput(inv, inst.Arg(0).Attribute(), a(1).U()) != 0));
        case Opcode::SetAttribute:
            // The key is invocation, attribute and component, so a second write to the same
            // component replaces the first. The component is the third argument and the value the
            // second.
            outputs.attributes[{inv.id, inst.Arg(0).Attribute(), a(2).U()}] = a(1).U();
            return;
        case Opcode::GetTessGenericAttribute:
            // Tessellation reads take nothing from the inputs: the result bits are computed from
            // the three indices. The last argument separates these reads from those of the control
            // stage's outputs below.
            return set(Make(Type::F32, Interp::TessReadCode(a(0).U(), a(1).U(), a(2).U(), false)));
        case Opcode::ReadTcsGenericOuputAttribute:
            return set(Make(Type::F32, Interp::TessReadCode(a(0).U(), a(1).U(), a(2).U(), true)));
        case Opcode::GetPatch:
            return set(Make(Type::F32, Interp::PatchReadCode(inst.Arg(0).Patch())));
        case Opcode::SetPatch:
            outputs.patches[{inv.id, inst.Arg(0).Patch()}] = a(1).U();
            return;
        case Opcode::SetTcsGenericAttribute:
            // The value comes first here and the two indices after it, unlike the order in
            // SetAttribute.
            outputs.control_points[{inv.id, a(1).U(), a(2).U()}] = a(0).U();
            return;

        // Undefined values read as zero.
        case Opcode::UndefU1:
        case Opcode::UndefU8:
        case Opcode::UndefU16:
        case Opcode::UndefU32:
        case Opcode::UndefU32x2:
        case Opcode::UndefU32x3:
        case Opcode::UndefU32x4:
        case Opcode::UndefF32:
        case Opcode::UndefU64:
            return set(Datum{result_type, {}});

        // Shared memory.
        case Opcode::LoadSharedU16:
            // Shared-memory addresses are byte offsets and are used without scaling.
            return set(Make(Type::U16, Load(shared, a(0).U(), 2, shared_name)));
        case Opcode::LoadSharedU32:
            return set(U32(static_cast<u32>(Load(shared, a(0).U(), 4, shared_name))));
        case Opcode::LoadSharedU64:
            return set(U64(Load(shared, a(0).U(), 8, shared_name)));
        case Opcode::WriteSharedU16:
            Store(shared, a(0).U(), 2, a(1).U64() & 0xFFFF, shared_name);
            return;
        case Opcode::WriteSharedU32:
            Store(shared, a(0).U(), 4, a(1).U(), shared_name);
            return;
        case Opcode::WriteSharedU64:
            Store(shared, a(0).U(), 8, a(1).U64(), shared_name);
            return;
        case Opcode::SharedAtomicInc32:
        case Opcode::SharedAtomicDec32:
        case Opcode::SharedAtomicInc64:
        case Opcode::SharedAtomicDec64: {
            const bool wide = result_type == Type::U64;
            const bool inc = op == Opcode::SharedAtomicInc32 || op == Opcode::SharedAtomicInc64;
            const u64 size = wide ? 8 : 4;
            const u64 mask = wide ? ~u64{0} : 0xFFFFFFFFU;
            // The limit is cut to the access width, so stray upper bits cannot turn a 32-bit limit
            // into one that the counter never reaches.
            const u64 wrap = a(1).U64() & mask;
            const u64 old =
                AtomicRmw(shared, a(0).U(), size, shared_name, [inc, wrap, mask](u64 v) {
                    return WrapIncDec(v, wrap, inc) & mask;
                });
            // Like the other atomics, this returns the value from before the change.
            return set(Make(result_type, wide ? old : old & 0xFFFFFFFFU));
        }
        case Opcode::SharedAtomicCmpSwap32:
        case Opcode::SharedAtomicCmpSwap64: {
            const bool wide = op == Opcode::SharedAtomicCmpSwap64;
            const u64 mask = wide ? ~u64{0} : 0xFFFFFFFFU;
            // The new value is the second argument and the comparand the third. The old value is
            // returned either way, so the program learns of success by comparing it with the
            // comparand.
            const u64 value = a(1).U64() & mask;
            const u64 cmp = a(2).U64() & mask;
            const u64 old =
                AtomicRmw(shared, a(0).U(), wide ? 8 : 4, shared_name, [&](u64 v) {
                    return v == cmp ? value : v;
                });
            return set(Make(result_type, old));
        }

        case Opcode::ReadConst: {
            // A nonzero low half-word in the flags marks a read that was flattened; it is then
            // served from the flat buffer and the address is not evaluated. Zero means an ordinary
            // read of guest memory.
            if (const u32 flat = static_cast<u32>(inst.Flags<u64>() & 0xFFFF); flat != 0) {
                return set(U32(FlatDword(flat)));
            }
            // The hardware takes the low 48 bits of the address.
            const Datum base = a(0);
            // The low dword comes first and the high one is shifted up. The upper 16 bits of the
            // high dword are dropped, so a high dword of 0xABCD0001 contributes just 0x0001.
            const u64 address = (base.c[0] | (base.c[1] << 32)) & ((u64{1} << 48) - 1);
            // The second operand counts dwords, so 3 adds 12 bytes.
            return set(U32(ReadGuest(address + u64{a(1).U()} * 4)));
        }

        // Buffers.
        case Opcode::ReadConstBuffer:
            // The sources are tried in a fixed order: the flat buffer, a guest-range record, the
            // guest's own descriptor and last the numbered binding. The flat test has to come
            // first, because such a read still carries its old handle.
            if (const u32 flat = inst.Flags<BufferInstInfo>().flatbuf_off_dw.Value(); flat != 0) {
                return set(U32(FlatDword(flat)));
            }
            if (const BufferResource* record = GuestRangeRecord(inst.Arg(0))) {
                const AmdGpu::Buffer sharp = record->GetSharp(*inputs.info);
                const u64 offset = u64{a(1).U()} * 4;
                // num_records is used as a size in bytes here, and the last byte of the dword must
                // lie within it. With 16 bytes, dword 3 ends at byte 16 and passes, while dword 4
                // fails.
                if (offset + 4 > sharp.num_records) {
                    Fail("constant read at byte {} is outside the {} bytes of its record", offset,
                         sharp.num_records.Value());
                }
                return set(U32(ReadGuest(sharp.base_address + offset)));
            }
            if (!inst.Arg(0).IsImmediate()) {
                // The guest's descriptor: the binding at its base address, read by dword.
                return set(U32(static_cast<u32>(
                    Load(GuestBinding(inv, inst.Arg(0)), u64{a(1).U()} * 4, 4, "buffer"))));
            }
            return set(
                U32(static_cast<u32>(Load(Buffer(inst.Arg(0)), u64{a(1).U()} * 4, 4, "buffer"))));
        case Opcode::LoadBufferU8:
            // The second argument of Locate is the element size, which scales an immediate-form
            // address; the size after it is the number of bytes read.
            return set(Make(Type::U8, Load(Locate(inv, inst, 1), 1, "buffer")));
        case Opcode::LoadBufferU16:
            return set(Make(Type::U16, Load(Locate(inv, inst, 2), 2, "buffer")));
        case Opcode::LoadBufferU64:
            return set(U64(Load(Locate(inv, inst, 8), 8, "buffer")));
        case Opcode::LoadBufferU32:
        case Opcode::LoadBufferU32x2:
        case Opcode::LoadBufferU32x3:
        case Opcode::LoadBufferU32x4:
        case Opcode::LoadBufferF32:
        case Opcode::LoadBufferF32x2:
        case Opcode::LoadBufferF32x3:
        case Opcode::LoadBufferF32x4:
            // Vectors are still addressed in dwords, so with an immediate handle a U32x4 load at
            // index 2 starts at byte 8 and not at 32.
            return set(LoadWords(Locate(inv, inst, 4), result_type, "buffer"));
        case Opcode::StoreBufferU8:
            // Operands 0 and 1 are the handle and the address, so the stored value is the third
            // one.
            Store(Locate(inv, inst, 1), 1, a(2).U64() & 0xFF, "buffer");
            return;
        case Opcode::StoreBufferU16:
            Store(Locate(inv, inst, 2), 2, a(2).U64() & 0xFFFF, "buffer");
            return;
        case Opcode::StoreBufferU64:
            Store(Locate(inv, inst, 8), 8, a(2).U64(), "buffer");
            return;
        case Opcode::StoreBufferU32:
        case Opcode::StoreBufferU32x2:
        case Opcode::StoreBufferU32x3:
        case Opcode::StoreBufferU32x4:
        case Opcode::StoreBufferF32:
        case Opcode::StoreBufferF32x2:
        case Opcode::StoreBufferF32x3:
        case Opcode::StoreBufferF32x4:
            StoreWords(Locate(inv, inst, 4), a(2), "buffer");
            return;
        case Opcode::BufferAtomicInc32:
        case Opcode::BufferAtomicDec32: {
            const bool inc = op == Opcode::BufferAtomicInc32;
            // The limit for the wrap; WrapIncDec treats a counter already beyond it as having
            // reached the end.
            const u64 wrap = a(2).U();
            return set(U32(static_cast<u32>(
                AtomicRmw(Locate(inv, inst, 4), 4, "buffer", [inc, wrap](u64 v) {
                    return WrapIncDec(v, wrap, inc) & 0xFFFFFFFFU;
                }))));
        }
        case Opcode::BufferAtomicCmpSwap32: {
            // The order is the same as for shared memory, moved by one: first the new value, then
            // the comparand.
            const u64 value = a(2).U();
            const u64 cmp = a(3).U();
            return set(U32(static_cast<u32>(
                AtomicRmw(Locate(inv, inst, 4), 4, "buffer", [&](u64 v) {
                    return v == cmp ? value : v;
                }))));
        }
        case Opcode::SharedAtomicIAdd32:
        case Opcode::SharedAtomicISub32:
        case Opcode::SharedAtomicSMin32:
        case Opcode::SharedAtomicUMin32:
        case Opcode::SharedAtomicSMax32:
        case Opcode::SharedAtomicUMax32:
        case Opcode::SharedAtomicAnd32:
        case Opcode::SharedAtomicOr32:
        case Opcode::SharedAtomicXor32:
        case Opcode::SharedAtomicIAdd64:
        case Opcode::SharedAtomicISub64:
        case Opcode::SharedAtomicSMin64:
        case Opcode::SharedAtomicUMin64:
        case Opcode::SharedAtomicSMax64:
        case Opcode::SharedAtomicUMax64:
        case Opcode::SharedAtomicAnd64:
        case Opcode::SharedAtomicOr64:
        case Opcode::SharedAtomicXor64: {
            // The width follows the result type, so one case list serves 32-bit and 64-bit
            // atomics.
            const bool wide = result_type == Type::U64;
            const u64 mask = wide ? ~u64{0} : 0xFFFFFFFFU;
            const u64 value = a(1).U64() & mask;
            const u64 old =
                AtomicRmw(shared, a(0).U(), wide ? 8 : 4, shared_name, [&](u64 v) {
                    // The mask brings a carry back into range: 0xFFFFFFFF + 1 gives 0x100000000
                    // and is stored as 0.
                    return AtomicOp(op, v, value, wide) & mask;
                });
            return set(Make(result_type, old));
        }
        case Opcode::BufferAtomicIAdd32:
        case Opcode::BufferAtomicIAdd64:
        case Opcode::BufferAtomicISub32:
        case Opcode::BufferAtomicSMin32:
        case Opcode::BufferAtomicSMin64:
        case Opcode::BufferAtomicUMin32:
        case Opcode::BufferAtomicUMin64:
        case Opcode::BufferAtomicSMax32:
        case Opcode::BufferAtomicSMax64:
        case Opcode::BufferAtomicUMax32:
        case Opcode::BufferAtomicUMax64:
        case Opcode::BufferAtomicAnd32:
        case Opcode::BufferAtomicOr32:
        case Opcode::BufferAtomicXor32:
        case Opcode::BufferAtomicSwap32: {
            const bool wide = result_type == Type::U64;
            const u64 mask = wide ? ~u64{0} : 0xFFFFFFFFU;
            const u64 value = a(2).U64() & mask;
            // The same width is given to Locate and to the access, so 64-bit atomics count their
            // immediate-form index in 8-byte elements.
            const u64 old = AtomicRmw(Locate(inv, inst, wide ? 8 : 4),
                                      wide ? 8 : 4, "buffer", [&](u64 v) {
                                          return AtomicOp(op, v, value, wide) & mask;
                                      });
            return set(Make(result_type, old));
        }

        // Composites.
        case Opcode::CompositeConstructU32x2:
        case Opcode::CompositeConstructU32x3:
        case Opcode::CompositeConstructU32x4:
        case Opcode::CompositeConstructF32x2:
        case Opcode::CompositeConstructF32x3:
        case Opcode::CompositeConstructF32x4: {
            Datum d{result_type, {}};
            for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
                // Copies bits, so float and integer vectors share this case.
                d.c[i] = a(i).U();
            }
            return set(d);
        }
        case Opcode::CompositeConstructU32x2x2:
        case Opcode::CompositeConstructF32x2x2: {
            const Datum lo = a(0);
            const Datum hi = a(1);
            // Joins two pairs into four components, with the first pair in the low slots.
            return set(Make(result_type, lo.c[0], lo.c[1], hi.c[0], hi.c[1]));
        }
        case Opcode::CompositeExtractU32x2:
        case Opcode::CompositeExtractU32x3:
        case Opcode::CompositeExtractU32x4:
        case Opcode::CompositeExtractF32x2:
        case Opcode::CompositeExtractF32x3:
        case Opcode::CompositeExtractF32x4:
            return set(Make(result_type, a(0).c.at(a(1).U())));
        case Opcode::CompositeInsertU32x2:
        case Opcode::CompositeInsertU32x3:
        case Opcode::CompositeInsertU32x4:
        case Opcode::CompositeInsertF32x2:
        case Opcode::CompositeInsertF32x3:
        case Opcode::CompositeInsertF32x4: {
            // Works on a copy, so the source vector keeps its value for its other users.
            Datum d = a(0);
            d.c.at(a(2).U()) = a(1).U();
            return set(d);
        }
        case Opcode::CompositeShuffleU32x2:
        case Opcode::CompositeShuffleU32x3:
        case Opcode::CompositeShuffleU32x4:
        case Opcode::CompositeShuffleF32x2:
        case Opcode::CompositeShuffleF32x3:
        case Opcode::CompositeShuffleF32x4: {
            const Datum v1 = a(0);
            const Datum v2 = a(1);
            const std::size_t n = NumComponents(v1.type);
            Datum d{result_type, {}};
            for (std::size_t i = 2; i < inst.NumArgs(); ++i) {
                const u32 index = a(i).U();
                // Indices count through the first vector and then the second. With two components
                // each, the indices 1 and 2 pick v1's second component and v2's first.
                d.c[i - 2] = index < n ? v1.c.at(index) : v2.c.at(index - n);
            }
            return set(d);
        }

        // Selection, casts and packing.
        case Opcode::SelectU1:
        case Opcode::SelectU32:
        case Opcode::SelectF32:
        case Opcode::SelectU64:
            return set(a(0).B() ? a(1) : a(2));
        case Opcode::BitCastU16F16:
        case Opcode::BitCastU32F32:
        case Opcode::BitCastF16U16:
        case Opcode::BitCastF32U32: {
            Datum d = a(0);
            // The bits stay as they are and just the type tag changes.
            d.type = result_type;
            return set(d);
        }
        case Opcode::PackUint2x32:
            // Component 0 becomes the low half. The parts can be joined with a plain OR because
            // each holds at most 32 bits.
            return set(U64(a(0).c[0] | (a(0).c[1] << 32)));
        case Opcode::PackDouble2x32:
            return set(Make(Type::F64, a(0).c[0] | (a(0).c[1] << 32)));
        case Opcode::UnpackUint2x32:
        case Opcode::UnpackDouble2x32:
            // The opposite split, low half first. It reads the raw 64 bits, so it serves for a
            // double as well as for an integer.
            return set(Make(Type::U32x2, a(0).U64() & 0xFFFFFFFFU, a(0).U64() >> 32));

        // Images: no image stands behind them; a run is counted and reads zeros.
        case Opcode::ImageHandle:
            return set(Datum{});
        case Opcode::ImageSampleRaw:
        case Opcode::ImageSampleImplicitLod:
        case Opcode::ImageSampleExplicitLod:
        case Opcode::ImageSampleDrefImplicitLod:
        case Opcode::ImageSampleDrefExplicitLod:
        case Opcode::ImageGather:
        case Opcode::ImageGatherDref:
        case Opcode::ImageQueryDimensions:
        case Opcode::ImageQueryLod:
        case Opcode::ImageGradient:
        case Opcode::ImageRead:
        case Opcode::ImageWrite:
            // Counted per instruction, so the number adds up the runs of all invocations and all
            // passes through a loop.
            ++outputs.image_runs[&inst];
            return set(ImageResult(result_type));

        default:
            // The image atomics are recognised by their range in the enumeration, so the opcodes
            // between these two must all be image atomics.
            if (op >= Opcode::ImageAtomicIAdd32 && op <= Opcode::ImageAtomicCmpSwap32) {
                ++outputs.image_runs[&inst];
                return set(ImageResult(result_type));
            }
            break;
        }
        // Each helper stores the result and returns true if it knows the opcode, or returns false
        // without touching anything. An opcode that none of them knows stops the run.
        if (ExecuteFloat(op, a, set) || ExecuteInteger(inv, op, a, set) ||
            ExecuteConversion(op, a, set) || ExecutePacking(op, a, set)) {
            return;
        }
        Fail("no rule for opcode {}", op);
    }

    // Evaluates floating-point opcodes with the host's arithmetic. The form "return set(...),
    // true" uses the comma operator: the result is stored first and true then tells Execute that
    // the opcode was handled.
    template <typename A, typename S>
    static bool ExecuteFloat(Opcode op, const A& a, const S& set) {
        switch (op) {
        case Opcode::FPAbs32:
            return set(F32(std::fabs(a(0).F()))), true;
        case Opcode::FPAbs64:
            return set(F64(std::fabs(a(0).D()))), true;
        case Opcode::FPAdd32:
            return set(F32(a(0).F() + a(1).F())), true;
        case Opcode::FPAdd64:
            return set(F64(a(0).D() + a(1).D())), true;
        case Opcode::FPSub32:
            return set(F32(a(0).F() - a(1).F())), true;
        case Opcode::FPFma32:
            // Rounds once, after the addition, so it can differ in the last bit from a separate
            // multiply and add.
            return set(F32(std::fma(a(0).F(), a(1).F(), a(2).F()))), true;
        case Opcode::FPFma64:
            return set(F64(std::fma(a(0).D(), a(1).D(), a(2).D()))), true;
        case Opcode::FPMax32:
            // If one operand is NaN the other one is returned, where a plain comparison would
            // depend on the order of the operands.
            return set(F32(std::fmax(a(0).F(), a(1).F()))), true;
        case Opcode::FPMax64:
            return set(F64(std::fmax(a(0).D(), a(1).D()))), true;
        case Opcode::FPMin32:
            return set(F32(std::fmin(a(0).F(), a(1).F()))), true;
        case Opcode::FPMin64:
            return set(F64(std::fmin(a(0).D(), a(1).D()))), true;
        case Opcode::FPMinTri32:
            return set(F32(MinTri(a(0).F(), a(1).F(), a(2).F()))), true;
        case Opcode::FPMaxTri32:
            return set(F32(MaxTri(a(0).F(), a(1).F(), a(2).F()))), true;
        case Opcode::FPMedTri32:
            return set(F32(MedTri(a(0).F(), a(1).F(), a(2).F()))), true;
        case Opcode::FPMul32:
            return set(F32(a(0).F() * a(1).F())), true;
        case Opcode::FPMul64:
            return set(F64(a(0).D() * a(1).D())), true;
        case Opcode::FPDiv32:
            return set(F32(a(0).F() / a(1).F())), true;
        case Opcode::FPDiv64:
            return set(F64(a(0).D() / a(1).D())), true;
        case Opcode::FPNeg32:
            return set(F32(-a(0).F())), true;
        case Opcode::FPNeg64:
            return set(F64(-a(0).D())), true;
        case Opcode::FPRecip32:
            return set(F32(1.0f / a(0).F())), true;
        case Opcode::FPRecip64:
            return set(F64(1.0 / a(0).D())), true;
        case Opcode::FPRecipSqrt32:
            return set(F32(1.0f / std::sqrt(a(0).F()))), true;
        case Opcode::FPRecipSqrt64:
            return set(F64(1.0 / std::sqrt(a(0).D()))), true;
        case Opcode::FPSqrt:
            return set(F32(std::sqrt(a(0).F()))), true;
        // Sine and cosine take their argument in full turns.
        case Opcode::FPSin:
            // An argument of 0.25 is a quarter turn and gives 1.0.
            return set(F32(std::sin(a(0).F() * 6.2831853071795864f))), true;
        case Opcode::FPCos:
            return set(F32(std::cos(a(0).F() * 6.2831853071795864f))), true;
        case Opcode::FPExp2:
            return set(F32(std::exp2(a(0).F()))), true;
        case Opcode::FPLog2:
            return set(F32(std::log2(a(0).F()))), true;
        case Opcode::FPPow:
            return set(F32(std::pow(a(0).F(), a(1).F()))), true;
        case Opcode::FPLdexp:
            return set(F32(std::ldexp(a(0).F(), static_cast<s32>(a(1).U())))), true;
        case Opcode::FPSaturate32: {
            const f32 v = a(0).F();
            // NaN gets its own test because std::clamp would hand it back; it becomes 0 here.
            return set(F32(std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f))), true;
        }
        case Opcode::FPSaturate64: {
            const f64 v = a(0).D();
            return set(F64(std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0))), true;
        }
        case Opcode::FPClamp32:
            // The lower bound is applied first, so a NaN input turns into the lower bound. If the
            // bounds are crossed, the upper one wins.
            return set(F32(std::fmin(std::fmax(a(0).F(), a(1).F()), a(2).F()))), true;
        case Opcode::FPClamp64:
            return set(F64(std::fmin(std::fmax(a(0).D(), a(1).D()), a(2).D()))), true;
        case Opcode::FPRoundEven32:
            // Uses the current rounding mode, by default to nearest with ties to even: 2.5 gives
            // 2.0 and 3.5 gives 4.0.
            return set(F32(std::nearbyint(a(0).F()))), true;
        case Opcode::FPRoundEven64:
            return set(F64(std::nearbyint(a(0).D()))), true;
        case Opcode::FPFloor32:
            return set(F32(std::floor(a(0).F()))), true;
        case Opcode::FPFloor64:
            return set(F64(std::floor(a(0).D()))), true;
        case Opcode::FPCeil32:
            return set(F32(std::ceil(a(0).F()))), true;
        case Opcode::FPCeil64:
            return set(F64(std::ceil(a(0).D()))), true;
        case Opcode::FPTrunc32:
            return set(F32(std::trunc(a(0).F()))), true;
        case Opcode::FPTrunc64:
            return set(F64(std::trunc(a(0).D()))), true;
        case Opcode::FPFract32:
            // Subtracting the floor keeps the result from going negative: -0.25 gives -0.25 + 1 =
            // 0.75.
            return set(F32(a(0).F() - std::floor(a(0).F()))), true;
        case Opcode::FPFract64:
            return set(F64(a(0).D() - std::floor(a(0).D()))), true;
        case Opcode::FPFrexpSig32: {
            int exp = 0;
            // The significand has a magnitude from 0.5 up to but not including 1, and the exponent
            // opcodes below match it: 8.0 splits into 0.5 and 4.
            return set(F32(std::frexp(a(0).F(), &exp))), true;
        }
        case Opcode::FPFrexpSig64: {
            int exp = 0;
            return set(F64(std::frexp(a(0).D(), &exp))), true;
        }
        case Opcode::FPFrexpExp32: {
            int exp = 0;
            (void)std::frexp(a(0).F(), &exp);
            // A negative exponent is stored in two's complement: 0.25 is 0.5 x 2^-1 and gives
            // 0xFFFFFFFF.
            return set(U32(static_cast<u32>(exp))), true;
        }
        case Opcode::FPFrexpExp64: {
            int exp = 0;
            (void)std::frexp(a(0).D(), &exp);
            return set(U32(static_cast<u32>(exp))), true;
        }
        case Opcode::FPIsNan32:
            return set(U1(std::isnan(a(0).F()))), true;
        case Opcode::FPIsNan64:
            return set(U1(std::isnan(a(0).D()))), true;
        case Opcode::FPIsInf32:
            return set(U1(std::isinf(a(0).F()))), true;
        case Opcode::FPIsInf64:
            return set(U1(std::isinf(a(0).D()))), true;
        case Opcode::FPCmpClass32: {
            // Class bits: signalling NaN, quiet NaN, then negative infinity, normal, denormal,
            // zero, and the positive ones in the reverse order.
            const f32 v = a(0).F();
            // Taken from the sign bit and not from a comparison with zero, so that -0.0 counts as
            // negative.
            const bool negative = std::signbit(v);
            u32 index = 0;
            switch (std::fpclassify(v)) {
            case FP_NAN:
                // The top mantissa bit tells a quiet NaN from a signalling one. It is tested on
                // the raw bits.
                index = (a(0).U() & 0x400000U) != 0 ? 1 : 0;
                break;
            case FP_INFINITE:
                index = negative ? 2 : 9;
                break;
            case FP_NORMAL:
                index = negative ? 3 : 8;
                break;
            case FP_SUBNORMAL:
                index = negative ? 4 : 7;
                break;
            default:
                index = negative ? 5 : 6;
                break;
            }
            // The second operand is a mask of wanted classes. For 1.0 the index is 8, so a mask of
            // 0x100 gives true; -0.0 has index 5 and needs 0x20.
            return set(U1(((a(1).U() >> index) & 1) != 0)), true;
        }
        default:
            break;
        }
        // Comparisons: ordered ones are false and unordered ones true when an operand is NaN.
        struct Compare {
            // Four opcodes share each relation, and they differ just in operand width and in the
            // answer for NaN, so one function on doubles is enough for a row.
            Opcode ord32, ord64, unord32, unord64;
            bool (*fn)(f64, f64);
        };
        static constexpr Compare compares[] = {
            {Opcode::FPOrdEqual32, Opcode::FPOrdEqual64, Opcode::FPUnordEqual32,
             Opcode::FPUnordEqual64,
             [](f64 x, f64 y) {
                 return x == y;
             }},
            {Opcode::FPOrdNotEqual32, Opcode::FPOrdNotEqual64, Opcode::FPUnordNotEqual32,
             Opcode::FPUnordNotEqual64,
             [](f64 x, f64 y) {
                 return x != y;
             }},
            {Opcode::FPOrdLessThan32, Opcode::FPOrdLessThan64, Opcode::FPUnordLessThan32,
             Opcode::FPUnordLessThan64,
             [](f64 x, f64 y) {
                 return x < y;
             }},
            {Opcode::FPOrdGreaterThan32, Opcode::FPOrdGreaterThan64, Opcode::FPUnordGreaterThan32,
             Opcode::FPUnordGreaterThan64,
             [](f64 x, f64 y) {
                 return x > y;
             }},
            {Opcode::FPOrdLessThanEqual32, Opcode::FPOrdLessThanEqual64,
             Opcode::FPUnordLessThanEqual32, Opcode::FPUnordLessThanEqual64,
             [](f64 x, f64 y) {
                 return x <= y;
             }},
            {Opcode::FPOrdGreaterThanEqual32, Opcode::FPOrdGreaterThanEqual64,
             Opcode::FPUnordGreaterThanEqual32, Opcode::FPUnordGreaterThanEqual64,
             [](f64 x, f64 y) {
                 return x >= y;
             }},
        };
        for (const Compare& cmp : compares) {
            // Both flags come from which column of the row matched; for rows that do not match,
            // the next test skips them unused.
            const bool wide = op == cmp.ord64 || op == cmp.unord64;
            const bool ordered = op == cmp.ord32 || op == cmp.ord64;
            if (op != cmp.ord32 && op != cmp.ord64 && op != cmp.unord32 && op != cmp.unord64) {
                continue;
            }
            // Widening an f32 to f64 is exact and keeps the order, infinities and NaN, so the
            // comparison gives the same answer as at the original width.
            const f64 x = wide ? a(0).D() : a(0).F();
            const f64 y = wide ? a(1).D() : a(1).F();
            // NaN is settled before the relation is called. C++ would answer true for NaN != x,
            // but the ordered form of that comparison must give false.
            const bool nan = std::isnan(x) || std::isnan(y);
            set(U1(nan ? !ordered : cmp.fn(x, y)));
            return true;
        }
        return false;
    }

    // Evaluates the integer, bit and logical opcodes, as well as the lane queries an invocation
    // can answer for itself; those are the reason for the extra parameter. Arithmetic is done on
    // unsigned values so that overflow wraps instead of being undefined.
    template <typename A, typename S>
    bool ExecuteInteger(const Invocation& inv, Opcode op, const A& a, const S& set) const {
        const auto sx = [](u32 v) {
            return static_cast<s32>(v);
        };
        const auto s64v = [](u64 v) {
            return static_cast<s64>(v);
        };
        switch (op) {
        case Opcode::IAdd32:
            return set(U32(a(0).U() + a(1).U())), true;
        case Opcode::IAdd64:
            return set(U64(a(0).U64() + a(1).U64())), true;
        case Opcode::IAddCarry32: {
            // The sum is formed in 64 bits, so the carry appears in bit 32. For 0xFFFFFFFF + 2 the
            // result is the pair (1, 1).
            const u64 sum = u64{a(0).U()} + a(1).U();
            return set(Make(Type::U32x2, sum & 0xFFFFFFFFU, sum >> 32)), true;
        }
        case Opcode::ISub32:
            return set(U32(a(0).U() - a(1).U())), true;
        case Opcode::ISub64:
            return set(U64(a(0).U64() - a(1).U64())), true;
        case Opcode::IMul32:
            return set(U32(a(0).U() * a(1).U())), true;
        case Opcode::IMul64:
            return set(U64(a(0).U64() * a(1).U64())), true;
        case Opcode::SMulHi:
            // Both factors are widened with their sign before multiplying, so the upper half is
            // right for negative ones: -1 times 1 gives 0xFFFFFFFF.
            return set(U32(static_cast<u32>((s64{sx(a(0).U())} * s64{sx(a(1).U())}) >> 32))), true;
        case Opcode::UMulHi:
            return set(U32(static_cast<u32>((u64{a(0).U()} * a(1).U()) >> 32))), true;
        // Division by zero gives 0, and so does the one overflowing signed division.
        case Opcode::SDiv32: {
            const s32 x = sx(a(0).U());
            const s32 y = sx(a(1).U());
            const bool bad = y == 0 || (x == std::numeric_limits<s32>::min() && y == -1);
            return set(U32(bad ? 0 : static_cast<u32>(x / y))), true;
        }
        case Opcode::UDiv32:
            return set(U32(a(1).U() == 0 ? 0 : a(0).U() / a(1).U())), true;
        case Opcode::SMod32: {
            // The sign of the result follows the divisor.
            const s32 x = sx(a(0).U());
            const s32 y = sx(a(1).U());
            // Any number modulo -1 is 0. Taking it out here also avoids the minimum s32 % -1,
            // which is undefined in C++.
            if (y == 0 || y == -1) {
                return set(U32(0)), true;
            }
            s32 r = x % y;
            // C++ gives the remainder the sign of the dividend, so it is corrected when the signs
            // differ. For -7 and 3 the remainder -1 becomes 2; for 7 and -3 the remainder 1
            // becomes -2.
            if (r != 0 && ((r < 0) != (y < 0))) {
                r += y;
            }
            return set(U32(static_cast<u32>(r))), true;
        }
        case Opcode::UMod32:
            return set(U32(a(1).U() == 0 ? 0 : a(0).U() % a(1).U())), true;
        case Opcode::INeg32:
            return set(U32(0U - a(0).U())), true;
        case Opcode::INeg64:
            return set(U64(0ULL - a(0).U64())), true;
        case Opcode::IAbs32: {
            const s32 v = sx(a(0).U());
            // Negates in unsigned arithmetic, so the minimum s32, which has no positive
            // counterpart, comes back as 0x80000000.
            return set(U32(v < 0 ? 0U - a(0).U() : a(0).U())), true;
        }
        // Shift amounts count modulo the width.
        case Opcode::ShiftLeftLogical32:
            return set(U32(a(0).U() << (a(1).U() & 31))), true;
        case Opcode::ShiftLeftLogical64:
            return set(U64(a(0).U64() << (a(1).U() & 63))), true;
        case Opcode::ShiftRightLogical32:
            return set(U32(a(0).U() >> (a(1).U() & 31))), true;
        case Opcode::ShiftRightLogical64:
            return set(U64(a(0).U64() >> (a(1).U() & 63))), true;
        case Opcode::ShiftRightArithmetic32:
            return set(U32(static_cast<u32>(sx(a(0).U()) >> (a(1).U() & 31)))), true;
        case Opcode::ShiftRightArithmetic64:
            return set(U64(static_cast<u64>(s64v(a(0).U64()) >> (a(1).U() & 63)))), true;
        case Opcode::BitwiseAnd32:
            return set(U32(a(0).U() & a(1).U())), true;
        case Opcode::BitwiseAnd64:
            return set(U64(a(0).U64() & a(1).U64())), true;
        case Opcode::BitwiseOr32:
            return set(U32(a(0).U() | a(1).U())), true;
        case Opcode::BitwiseOr64:
            return set(U64(a(0).U64() | a(1).U64())), true;
        case Opcode::BitwiseXor32:
            return set(U32(a(0).U() ^ a(1).U())), true;
        case Opcode::BitwiseXor64:
            return set(U64(a(0).U64() ^ a(1).U64())), true;
        case Opcode::BitwiseNot32:
            return set(U32(~a(0).U())), true;
        case Opcode::BitwiseNot64:
            return set(U64(~a(0).U64())), true;
        case Opcode::BitFieldInsert32:
        case Opcode::BitFieldInsert64: {
            const bool wide = op == Opcode::BitFieldInsert64;
            const u32 offset = a(2).U();
            const u32 count = a(3).U();
            const u32 bits = wide ? 64 : 32;
            // An empty field or one that begins past the top leaves the base unchanged. The early
            // return also keeps the shifts below within range.
            if (count == 0 || offset >= bits) {
                return set(a(0)), true;
            }
            // A full-width field is written out, because a shift by 64 is undefined.
            const u64 field = count >= 64 ? ~u64{0} : (u64{1} << count) - 1;
            const u64 mask = field << offset;
            // Clears the field in the base and puts the low bits of the insert there. Inserting 5
            // into 0xFFFF at offset 4 with count 4 gives mask 0xF0 and the result 0xFF5F.
            u64 v = (a(0).U64() & ~mask) | ((a(1).U64() << offset) & mask);
            if (!wide) {
                // A 32-bit field may run past bit 31, and this drops the part that does: at offset
                // 28 with count 8 just four bits are written.
                v &= 0xFFFFFFFFU;
            }
            return set(Make(wide ? Type::U64 : Type::U32, v)), true;
        }
        case Opcode::BitFieldUExtract:
        case Opcode::BitFieldSExtract: {
            const u32 base = a(0).U();
            // The offset counts modulo 32, while the count is cut below to what lies above the
            // offset.
            const u32 offset = a(1).U() & 31;
            const u32 count = a(2).U();
            if (count == 0) {
                return set(U32(0)), true;
            }
            // At offset 28 with count 8 the field has 4 bits.
            const u32 width = std::min<u32>(count, 32 - offset);
            u32 field = (base >> offset) & (width >= 32 ? ~0U : (1U << width) - 1);
            // If the field's top bit is set, the bits above it are filled with ones: a 4-bit field
            // 0xC gives 0xFFFFFFFC. A full 32-bit field needs no filling, and the shift for it
            // would be undefined.
            if (op == Opcode::BitFieldSExtract && width < 32 && (field >> (width - 1)) & 1) {
                field |= ~((1U << width) - 1);
            }
            return set(U32(field)), true;
        }
        case Opcode::BitReverse32: {
            u32 v = a(0).U();
            u32 r = 0;
            for (int i = 0; i < 32; ++i, v >>= 1) {
                // Takes bits from the low end of v and pushes them into the low end of r, so the
                // first one taken ends up at bit 31.
                r = (r << 1) | (v & 1);
            }
            return set(U32(r)), true;
        }
        case Opcode::BitCount32:
            return set(U32(static_cast<u32>(std::popcount(a(0).U())))), true;
        case Opcode::BitCount64:
            return set(U32(static_cast<u32>(std::popcount(a(0).U64())))), true;
        case Opcode::MaskedBitCount32: {
            const u32 lane = Lane(inv);
            // The mask of lanes below this one, made as in AttributeInput for SubgroupLtMask, with
            // lane 0 apart because of the shift by 64.
            const u64 below = lane == 0 ? 0 : (~u64{0} >> (64 - lane));
            const u32 half = a(2).B() ? static_cast<u32>(below >> 32) : static_cast<u32>(below);
            // Counts the set bits that belong to lower lanes and adds the second operand. Lane 3
            // with mask 0b1011 keeps 0b011 and adds 2. Feeding the result for the low half into a
            // call for the high half covers all 64 lanes.
            return set(U32(static_cast<u32>(std::popcount(a(0).U() & half)) + a(1).U())), true;
        }
        case Opcode::FindSMsb32: {
            const u32 v = a(0).U();
            // Finds the highest bit that differs from the sign, so negative numbers are inverted
            // first: -8 becomes 7 and gives bit 2. Both 0 and -1 have no such bit and give all
            // ones.
            const u32 bits = sx(v) < 0 ? ~v : v;
            return set(U32(FindUMsb(bits))), true;
        }
        case Opcode::FindUMsb32:
            return set(U32(FindUMsb(a(0).U()))), true;
        case Opcode::FindUMsb64:
            return set(U32(FindUMsb(a(0).U64()))), true;
        case Opcode::FindILsb32:
            // Zero is treated separately because countr_zero would return the width, 32, and not
            // all ones.
            return set(U32(a(0).U() == 0 ? ~0U : static_cast<u32>(std::countr_zero(a(0).U())))),
                   true;
        case Opcode::FindILsb64:
            return set(U32(a(0).U64() == 0 ? ~0U : static_cast<u32>(std::countr_zero(a(0).U64())))),
                   true;
        case Opcode::SMin32:
            return set(U32(static_cast<u32>(std::min(sx(a(0).U()), sx(a(1).U()))))), true;
        case Opcode::UMin32:
            return set(U32(std::min(a(0).U(), a(1).U()))), true;
        case Opcode::SMax32:
            return set(U32(static_cast<u32>(std::max(sx(a(0).U()), sx(a(1).U()))))), true;
        case Opcode::UMax32:
            return set(U32(std::max(a(0).U(), a(1).U()))), true;
        case Opcode::SMinTri32:
            return set(U32(static_cast<u32>(std::min({sx(a(0).U()), sx(a(1).U()), sx(a(2).U())})))),
                   true;
        case Opcode::UMinTri32:
            return set(U32(std::min({a(0).U(), a(1).U(), a(2).U()}))), true;
        case Opcode::SMaxTri32:
            return set(U32(static_cast<u32>(std::max({sx(a(0).U()), sx(a(1).U()), sx(a(2).U())})))),
                   true;
        case Opcode::UMaxTri32:
            return set(U32(std::max({a(0).U(), a(1).U(), a(2).U()}))), true;
        case Opcode::SMedTri32:
            return set(U32(static_cast<u32>(Med3(sx(a(0).U()), sx(a(1).U()), sx(a(2).U()))))), true;
        case Opcode::UMedTri32:
            return set(U32(Med3(a(0).U(), a(1).U(), a(2).U()))), true;
        case Opcode::SClamp32:
            // The lower bound is applied before the upper one, so with crossed bounds the result
            // is the upper bound, as in the float clamps.
            return set(U32(static_cast<u32>(
                       std::min(std::max(sx(a(0).U()), sx(a(1).U())), sx(a(2).U()))))),
                   true;
        case Opcode::UClamp32:
            return set(U32(std::min(std::max(a(0).U(), a(1).U()), a(2).U()))), true;
        case Opcode::SLessThan32:
            return set(U1(sx(a(0).U()) < sx(a(1).U()))), true;
        case Opcode::SLessThan64:
            return set(U1(s64v(a(0).U64()) < s64v(a(1).U64()))), true;
        case Opcode::ULessThan32:
            return set(U1(a(0).U() < a(1).U())), true;
        case Opcode::ULessThan64:
            return set(U1(a(0).U64() < a(1).U64())), true;
        case Opcode::IEqual32:
            return set(U1(a(0).U() == a(1).U())), true;
        case Opcode::IEqual64:
            return set(U1(a(0).U64() == a(1).U64())), true;
        case Opcode::SLessThanEqual32:
            return set(U1(sx(a(0).U()) <= sx(a(1).U()))), true;
        case Opcode::SLessThanEqual64:
            return set(U1(s64v(a(0).U64()) <= s64v(a(1).U64()))), true;
        case Opcode::ULessThanEqual32:
            return set(U1(a(0).U() <= a(1).U())), true;
        case Opcode::ULessThanEqual64:
            return set(U1(a(0).U64() <= a(1).U64())), true;
        case Opcode::SGreaterThan32:
            return set(U1(sx(a(0).U()) > sx(a(1).U()))), true;
        case Opcode::SGreaterThan64:
            return set(U1(s64v(a(0).U64()) > s64v(a(1).U64()))), true;
        case Opcode::UGreaterThan32:
            return set(U1(a(0).U() > a(1).U())), true;
        case Opcode::UGreaterThan64:
            return set(U1(a(0).U64() > a(1).U64())), true;
        case Opcode::INotEqual32:
            return set(U1(a(0).U() != a(1).U())), true;
        case Opcode::INotEqual64:
            return set(U1(a(0).U64() != a(1).U64())), true;
        case Opcode::SGreaterThanEqual32:
            return set(U1(sx(a(0).U()) >= sx(a(1).U()))), true;
        case Opcode::SGreaterThanEqual64:
            return set(U1(s64v(a(0).U64()) >= s64v(a(1).U64()))), true;
        case Opcode::UGreaterThanEqual32:
            return set(U1(a(0).U() >= a(1).U())), true;
        case Opcode::UGreaterThanEqual64:
            return set(U1(a(0).U64() >= a(1).U64())), true;
        case Opcode::LogicalOr:
            return set(U1(a(0).B() || a(1).B())), true;
        case Opcode::LogicalAnd:
            return set(U1(a(0).B() && a(1).B())), true;
        case Opcode::LogicalXor:
            return set(U1(a(0).B() != a(1).B())), true;
        case Opcode::LogicalNot:
            return set(U1(!a(0).B())), true;
        // Lane operations that need no other lane.
        case Opcode::LaneId:
            return set(U32(Lane(inv))), true;
        case Opcode::WarpId:
            // The number of the subgroup within the workgroup: with width 32, invocation 33 is in
            // subgroup 1.
            return set(U32(inv.id / inputs.subgroup_size)), true;
        case Opcode::InverseBallot:
            // Reads this lane's own bit from a mask such as the one Ballot produces.
            return set(U1(((a(0).U64() >> Lane(inv)) & 1) != 0)), true;
        case Opcode::BallotFindLsb:
            return set(U32(a(0).U64() == 0 ? ~0U : static_cast<u32>(std::countr_zero(a(0).U64())))),
                   true;
        case Opcode::WriteLane:
            // Just the lane named by the third operand takes the new value; the others keep the
            // old one. Each lane can decide this alone, so nobody has to wait.
            return set(Lane(inv) == a(2).U() ? a(1) : a(0)), true;
        default:
            return false;
        }
    }

    // Packing: unorm and snorm fields are normalised, uint and sint fields are integer bits in
    // the F32 components, half and small-float fields are floating point.
    template <typename A, typename S>
    static bool ExecutePacking(Opcode op, const A& a, const S& set) {
        // Describes a packed word as bit fields, lowest first. The arrays have room for four;
        // entries from count on are unused.
        struct Layout {
            std::array<u32, 4> offsets;
            std::array<u32, 4> widths;
            u32 count;
        };
        static constexpr Layout L4x8{{0, 8, 16, 24}, {8, 8, 8, 8}, 4};
        static constexpr Layout L2x16{{0, 16, 0, 0}, {16, 16, 0, 0}, 2};
        static constexpr Layout L10x3x2{{0, 10, 20, 30}, {10, 10, 10, 2}, 4};
        // Says how the bits of a field relate to a component: scaled, sign-extended, copied or
        // small-float.
        enum class Kind { Unorm, Snorm, Uint, Sint, Half };
        const auto unpack = [&](const Layout& layout, Kind kind) {
            const u32 word = a(0).U();
            Datum d{layout.count == 4 ? Type::F32x4 : Type::F32x2, {}};
            for (u32 i = 0; i < layout.count; ++i) {
                const u32 width = layout.widths[i];
                // For a width of 32 the expression becomes 0 - 1, which is all ones, so the shift
                // by 32 is avoided.
                const u32 bits = (word >> layout.offsets[i]) & ((width == 32 ? 0 : (1U << width)) - 1);
                u32 out = 0;
                switch (kind) {
                // In the layout with widths 10, 10, 10 and 2, the word 0xC0000000 has 3 in its
                // last field, which gives 3/3 = 1.0.
                case Kind::Unorm: out = std::bit_cast<u32>(Unorm(bits, width)); break;
                case Kind::Snorm: out = std::bit_cast<u32>(Snorm(bits, width)); break;
                case Kind::Uint: out = bits; break;
                // The integer kinds leave integer bits in a result tagged as float, so users must
                // read them as integers.
                case Kind::Sint: out = SignExtend(bits, width); break;
                case Kind::Half: out = std::bit_cast<u32>(SmallFloatToF32(bits, 10, true)); break;
                }
                d.c[i] = out;
            }
            return set(d), true;
        };
        const auto pack = [&](const Layout& layout, Kind kind) {
            const Datum v = a(0);
            u32 word = 0;
            for (u32 i = 0; i < layout.count; ++i) {
                const u32 width = layout.widths[i];
                const u32 mask = (1U << width) - 1;
                u32 bits = 0;
                switch (kind) {
                case Kind::Unorm: bits = PackUnorm(v.F(i), width); break;
                case Kind::Snorm: bits = PackSnorm(v.F(i), width); break;
                case Kind::Uint:
                // Integer components are not clamped: the mask below keeps their low bits, so
                // 0x1FF in an 8-bit field is stored as 0xFF.
                case Kind::Sint: bits = v.U(i); break;
                case Kind::Half: bits = F32ToSmallFloat(v.F(i), 10, true); break;
                }
                // The mask keeps an oversized component from spilling into its neighbours.
                word |= (bits & mask) << layout.offsets[i];
            }
            return set(U32(word)), true;
        };
        switch (op) {
        case Opcode::UnpackUnorm4x8: return unpack(L4x8, Kind::Unorm);
        case Opcode::UnpackSnorm4x8: return unpack(L4x8, Kind::Snorm);
        case Opcode::UnpackUint4x8: return unpack(L4x8, Kind::Uint);
        case Opcode::UnpackSint4x8: return unpack(L4x8, Kind::Sint);
        case Opcode::UnpackUnorm2x16: return unpack(L2x16, Kind::Unorm);
        case Opcode::UnpackSnorm2x16: return unpack(L2x16, Kind::Snorm);
        case Opcode::UnpackUint2x16: return unpack(L2x16, Kind::Uint);
        case Opcode::UnpackSint2x16: return unpack(L2x16, Kind::Sint);
        case Opcode::UnpackHalf2x16: return unpack(L2x16, Kind::Half);
        case Opcode::UnpackUnorm2_10_10_10: return unpack(L10x3x2, Kind::Unorm);
        case Opcode::UnpackSnorm2_10_10_10: return unpack(L10x3x2, Kind::Snorm);
        case Opcode::UnpackUint2_10_10_10: return unpack(L10x3x2, Kind::Uint);
        case Opcode::UnpackSint2_10_10_10: return unpack(L10x3x2, Kind::Sint);
        case Opcode::PackUnorm4x8: return pack(L4x8, Kind::Unorm);
        case Opcode::PackSnorm4x8: return pack(L4x8, Kind::Snorm);
        case Opcode::PackUint4x8: return pack(L4x8, Kind::Uint);
        case Opcode::PackSint4x8: return pack(L4x8, Kind::Sint);
        case Opcode::PackUnorm2x16: return pack(L2x16, Kind::Unorm);
        case Opcode::PackSnorm2x16: return pack(L2x16, Kind::Snorm);
        case Opcode::PackUint2x16: return pack(L2x16, Kind::Uint);
        case Opcode::PackSint2x16: return pack(L2x16, Kind::Sint);
        case Opcode::PackHalf2x16: return pack(L2x16, Kind::Half);
        case Opcode::PackUnorm2_10_10_10: return pack(L10x3x2, Kind::Unorm);
        case Opcode::PackSnorm2_10_10_10: return pack(L10x3x2, Kind::Snorm);
        case Opcode::PackUint2_10_10_10: return pack(L10x3x2, Kind::Uint);
        case Opcode::PackSint2_10_10_10: return pack(L10x3x2, Kind::Sint);
        case Opcode::UnpackUfloat10_11_11: {
            const u32 word = a(0).U();
            // Two 11-bit floats and one 10-bit float, from the low end up: bits 0 to 10, 11 to 21
            // and 22 to 31. The last has one mantissa bit less. The pattern 0x3C0 in an 11-bit
            // field is exponent 15 with mantissa 0, so 1.0.
            return set(Make(Type::F32x3,
                            std::bit_cast<u32>(SmallFloatToF32(word & 0x7FF, 6, false)),
                            std::bit_cast<u32>(SmallFloatToF32((word >> 11) & 0x7FF, 6, false)),
                            std::bit_cast<u32>(SmallFloatToF32(word >> 22, 5, false)))),
                   true;
        }
        case Opcode::PackUfloat10_11_11: {
            const Datum v = a(0);
            // No masks are needed, since an unsigned result takes at most mantissa_bits + 5 bits,
            // 11 or 10 here, and so fits its field. Negative components become 0.
            return set(U32(F32ToSmallFloat(v.F(0), 6, false) |
                           (F32ToSmallFloat(v.F(1), 6, false) << 11) |
                           (F32ToSmallFloat(v.F(2), 5, false) << 22))),
                   true;
        }
        default:
            return false;
        }
    }

    // Evaluates the numeric conversions. Float to integer saturates through ConvertToInt; narrow
    // integers are masked or sign-extended from their low bits, whatever the upper bits of the
    // operand hold.
    template <typename A, typename S>
    static bool ExecuteConversion(Opcode op, const A& a, const S& set) {
        switch (op) {
        case Opcode::ConvertS32F32:
            return set(U32(static_cast<u32>(ConvertToInt<s32>(a(0).F())))), true;
        case Opcode::ConvertS32F64:
            return set(U32(static_cast<u32>(ConvertToInt<s32>(a(0).D())))), true;
        case Opcode::ConvertU32F32:
            return set(U32(ConvertToInt<u32>(a(0).F()))), true;
        case Opcode::ConvertF32F64:
            return set(F32(static_cast<f32>(a(0).D()))), true;
        case Opcode::ConvertF64F32:
            return set(F64(static_cast<f64>(a(0).F()))), true;
        case Opcode::ConvertF32S32:
            // The cast to s32 comes first, so that 0xFFFFFFFF converts to -1.0 and not to
            // 4294967296.0.
            return set(F32(static_cast<f32>(static_cast<s32>(a(0).U())))), true;
        case Opcode::ConvertF32U32:
            return set(F32(static_cast<f32>(a(0).U()))), true;
        case Opcode::ConvertF64S32:
            return set(F64(static_cast<f64>(static_cast<s32>(a(0).U())))), true;
        case Opcode::ConvertF64U32:
            return set(F64(static_cast<f64>(a(0).U()))), true;
        case Opcode::ConvertF32U16:
            return set(F32(static_cast<f32>(a(0).U() & 0xFFFF))), true;
        case Opcode::ConvertU16U32:
            return set(Make(Type::U16, a(0).U() & 0xFFFF)), true;
        case Opcode::ConvertU32U16:
            return set(U32(a(0).U() & 0xFFFF)), true;
        case Opcode::ConvertU64U32:
            return set(U64(a(0).U())), true;
        case Opcode::ConvertU8U32:
            return set(Make(Type::U8, a(0).U() & 0xFF)), true;
        case Opcode::ConvertU32U8:
            return set(U32(a(0).U() & 0xFF)), true;
        case Opcode::ConvertS32S8:
            // Keeps the low 8 bits and extends their sign: 0x80 becomes 0xFFFFFF80.
            return set(U32(static_cast<u32>(static_cast<s32>(static_cast<s8>(a(0).U()))))), true;
        case Opcode::ConvertS32S16:
            return set(U32(static_cast<u32>(static_cast<s32>(static_cast<s16>(a(0).U()))))), true;
        default:
            return false;
        }
    }

    const Program& program;
    const Inputs& inputs;
    std::unordered_map<const Block*, std::size_t> block_number;
    // Gives each instruction its index into Invocation::values. It is filled in the constructor
    // and not changed afterwards, so the program must keep its instructions while the machine
    // exists.
    std::unordered_map<const Inst*, std::size_t> inst_number;
    std::unordered_map<const Block*, std::size_t> block_node;
    // Sized once at the start of Run. The subgroup code holds pointers to its elements, so it must
    // not grow during scheduling.
    std::vector<Invocation> invocations;
    // The live memory of the run as well as its result: loads read from here, and Run moves it
    // into the result at the end.
    Outputs outputs;
    u64 steps = 0;
};

} // Anonymous namespace

// The machine is a temporary that lives until the call returns, so the references it holds to both
// arguments stay valid throughout.
Result Run(const Program& program, const Inputs& inputs) {
    return Machine{program, inputs}.Run();
}

// Renders outputs as text, one line per attribute, buffer and image instruction, then one each for
// gds and shared memory if they have any bytes.
std::string Describe(const Outputs& outputs) {
    std::string text;
    for (const auto& [key, value] : outputs.attributes) {
        const auto& [invocation, attr, comp] = key;
        // Prints the raw bits as eight hexadecimal digits, so a component holding 1.0 appears as
        // 0x3f800000.
        text += fmt::format("invocation {} {}.{} = {:#010x}\n", invocation, attr, comp, value);
    }
    for (std::size_t b = 0; b < outputs.buffers.size(); ++b) {
        text += fmt::format("buffer {}:", b);
        // Goes by whole dwords: a 10-byte buffer prints two words, and its last two bytes do not
        // appear.
        for (std::size_t i = 0; i + 4 <= outputs.buffers[b].size(); i += 4) {
            u32 word = 0;
            // Copies instead of casting the pointer, so the byte vector needs no particular
            // alignment.
            std::memcpy(&word, outputs.buffers[b].data() + i, 4);
            text += fmt::format(" {:08x}", word);
        }
        text += "\n";
    }
    for (const auto& [inst, runs] : outputs.image_runs) {
        text += fmt::format("{} ran {} times\n", inst->GetOpcode(), runs);
    }
    // An empty memory is left out altogether, whereas an empty buffer still prints its number,
    // which keeps the buffer lines in step with the bindings.
    if (!outputs.gds.empty()) {
        text += "gds:";
        for (std::size_t i = 0; i + 4 <= outputs.gds.size(); i += 4) {
            u32 word = 0;
            std::memcpy(&word, outputs.gds.data() + i, 4);
            text += fmt::format(" {:08x}", word);
        }
        text += "\n";
    }
    if (!outputs.shared_memory.empty()) {
        text += "shared:";
        for (std::size_t i = 0; i + 4 <= outputs.shared_memory.size(); i += 4) {
            u32 word = 0;
            std::memcpy(&word, outputs.shared_memory.data() + i, 4);
            text += fmt::format(" {:08x}", word);
        }
        text += "\n";
    }
    return text;
}

} // namespace Shader::IR::Interp
