/*
 * Builds the command streams that put the GPU into its default state and copies them into the
 * caller's buffers. Writer encodes single packets; the Build functions use it to assemble one
 * vector per variant, and Streams keeps these for the life of the process, created on first use.
 * The draw and context entry points select a stream by SDK form and console model, while the
 * compute entry assembles its own on each call. Every run has a fixed length, 256 or 32 dwords,
 * and ends in a NOP that covers the unused rest. An entry returns the dwords the run occupies, or
 * 0 if the size is refused.
 */
#include "core/libraries/gnmdriver/gnm_streams.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "common/log.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "shim/kernel_service.h"

namespace Libraries::GnmDriver {

namespace {

// Streams that hold a row.
enum StreamBits : u32 {
    // One bit per stream, so that a row can name a set of streams by a mask.
    Plain = 1u << 0,
    V175 = 1u << 1,
    V200 = 1u << 2,
    V200Neo = 1u << 3,
    V350 = 1u << 4,
    V350Neo = 1u << 5,
    All = 0x3F,
    Neo = V200Neo | V350Neo,
    From200 = V200 | V200Neo | V350 | V350Neo,
    Old = Plain | V175,
};

// The order is that of the Opcodes and Bases tables in Writer::Reg, which are indexed by it.
enum class Space : u32 { Sh, Context, Uconfig };

constexpr u32 ClearStateHeader = 0xC0001200;
constexpr u32 NumInstancesHeader = 0xC0002F00;
constexpr u32 ContextControlHeader = 0xC0012800;

class Writer {
public:
    void Raw(std::initializer_list<u32> words) { out.insert(out.end(), words); }
    // One register packet: its header, the offset relative to its space and the values.
    void Reg(Space space, u32 reg, std::initializer_list<u32> values, u32 index = 0,
             bool compute = false) {
        // For example, register 0x2E16 in the Sh space with one value becomes 0xC0017600, 0x216
        // and the value; the compute flag makes the header 0xC0017602. An index of 4 with 0xC258
        // gives the offset dword 0x40000258.
        static constexpr u32 Opcodes[] = {0x76, 0x69, 0x79};
        static constexpr u32 Bases[] = {0x2C00, 0xA000, 0xC000};
        const u32 s = static_cast<u32>(space);
        out.push_back(0xC0000000u | (static_cast<u32>(values.size()) << 16) | (Opcodes[s] << 8) |
                      (compute ? 2u : 0u));
        out.push_back((reg - Bases[s]) | (index << 28));
        out.insert(out.end(), values);
    }
    void Ctx(u32 reg, std::initializer_list<u32> values) { Reg(Space::Context, reg, values); }
    void Sh(u32 reg, std::initializer_list<u32> values) { Reg(Space::Sh, reg, values); }
    std::vector<u32> out;
};

// Rows 7 to 17 and 21 to 24 of the draw default state; the 4.00 context init stream repeats them.
void WriteRows7To17(Writer& w) {
    w.Ctx(0xA2F9, {0x2D});
    w.Ctx(0xA282, {8});
    w.Ctx(0xA280, {0x00080008});
    w.Ctx(0xA281, {0xFFFF0000});
    w.Ctx(0xA204, {0});
    w.Ctx(0xA206, {0x43F});
    w.Ctx(0xA083, {0xFFFF});
    w.Ctx(0xA317, {0x10});
    // 0x3F800000 is 1.0 as a 32-bit float.
    for (const u32 reg : {0xA2FAu, 0xA2FCu, 0xA2FBu, 0xA2FDu}) {
        w.Ctx(reg, {0x3F800000});
    }
    w.Ctx(0xA202, {0x00CC0010});
    w.Ctx(0xA30E, {0xFFFFFFFF});
    w.Ctx(0xA30F, {0xFFFFFFFF});
}

void WriteRows21To24(Writer& w) {
    w.Ctx(0xA1B1, {2});
    w.Ctx(0xA101, {0});
    w.Ctx(0xA100, {0xFFFFFFFF});
    w.Ctx(0xA103, {0});
    w.Ctx(0xA284, {0});
    w.Ctx(0xA290, {0});
    w.Ctx(0xA2AE, {0});
}

// The rows of the draw default state, written for one stream.
std::vector<u32> BuildInitSequence(u32 stream) {
    Writer w;
    // True if the stream being built is in the given set; the stream argument must be a single
    // bit.
    const auto in = [stream](u32 streams) { return (stream & streams) != 0; };
    const bool old = in(Old);
    // These two dwords must stay first: WriteDrawRun skips exactly two because the clear-state
    // sequence it puts in front already has this packet.
    w.Raw({ClearStateHeader, 0});
    w.Sh(0x2E16, {0xFFFFFFFF});
    w.Sh(0x2E17, {0xFFFFFFFF});
    if (in(Neo)) {
        w.Sh(0x2E19, {0xFFFFFFFF});
        w.Sh(0x2E1A, {0xFFFFFFFF});
    }
    w.Sh(0x2E15, {0});
    WriteRows7To17(w);
    w.Raw({NumInstancesHeader, 1});
    const std::array<u32, 6> rsrc_old{0x1FF, 0x1FF, 0x1FF, 0x1FF, 0, 0x1FF};
    const std::array<u32, 6> rsrc_new{0x1701FF, 0x1701FD, 0x1701FF, 0x1701FD, 0x17, 0x1701FD};
    const std::array<u32, 6> rsrc_regs{0x2C07, 0x2C46, 0x2C87, 0x2CC7, 0x2D07, 0x2D47};
    // Plain and V175 take the old values, all later streams the new ones.
    for (std::size_t i = 0; i < rsrc_regs.size(); ++i) {
        w.Sh(rsrc_regs[i], {old ? rsrc_old[i] : rsrc_new[i]});
    }
    if (in(From200)) {
        w.Sh(0x2C47, {0x1C});
    }
    WriteRows21To24(w);
    if (in(V350 | V350Neo)) {
        w.Ctx(0xA102, {0});
    }
    w.Ctx(0xA292, {0});
    w.Ctx(0xA293, {in(Plain) ? 0x06000000u : 0x06020000u});
    w.Ctx(0xA2F8, {0});
    w.Ctx(0xA2DE, {0x1E9});
    if (in(Neo)) {
        w.Ctx(0xA0EB, {0xFF00FF00, 0x0000FF00});
    }
    w.Ctx(0xA295, {0x100, 0x100, 4});
    w.Reg(Space::Uconfig, 0xC200, {0xE0000000});
    if (in(Neo)) {
        w.Reg(Space::Uconfig, 0xC258, {0x006D007F}, 4);
    }
    // The base model only; the V350Neo stream does not get this row.
    if (in(V350)) {
        w.Ctx(0xA2AA, {0xFF});
    }
    return w.out;
}

std::vector<u32> BuildCtxInitSequence(bool v400, bool neo) {
    Writer w;
    w.Raw({ContextControlHeader, 0x80000000, 0x80000000});
    w.Raw({ClearStateHeader, 0});
    // The short form must fit in 32 dwords with its NOP: it uses 13, or 17 on the enhanced model.
    if (!v400) {
        w.Raw({NumInstancesHeader, 1});
        w.Ctx(0xA102, {0});
        w.Ctx(0xA202, {0x00CC0010});
        if (neo) {
            w.Ctx(0xA0EB, {0xFF00FF00, 0x0000FF00});
        }
    } else {
        WriteRows7To17(w);
        w.Raw({NumInstancesHeader, 1});
        WriteRows21To24(w);
        w.Ctx(0xA102, {0});
        // Rows 26 to 29.
        w.Ctx(0xA292, {0});
        w.Ctx(0xA293, {0x06020000});
        w.Ctx(0xA2F8, {0});
        w.Ctx(0xA2DE, {0x1E9});
        if (neo) {
            w.Ctx(0xA0EB, {0xFF00FF00, 0x0000FF00});
        }
        w.Ctx(0xA295, {0x100, 0x100, 4});
        if (neo) {
            w.Reg(Space::Uconfig, 0xC258, {0x006D007F}, 4);
        } else {
            w.Ctx(0xA2AA, {0xFF});
        }
    }
    // A NOP whose count covers the rest of the run; only its first body dword is part of the
    // stream.
    const u32 run = v400 ? HwInitPacketSize : 32;
    // The short base stream has 13 dwords, so the body is 32 - 13 - 1 = 18 and the count 17. The
    // vector ends after the first body dword, at 15 dwords, although the packet spans the run to
    // 32.
    const u32 body = run - static_cast<u32>(w.out.size()) - 1;
    w.Raw({0xC0001000u | ((body - 1) << 16), 0});
    return w.out;
}

struct Streams {
    std::array<std::vector<u32>, 6> init;
    std::vector<u32> clear_state{0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0,
                                 0xC0055800, 0x2EC47FC0, 0xFFFFFFFF, 0,         0,
                                 0,          10};
    std::array<std::vector<u32>, 4> ctx; // plain, neo, 400, 400 neo

    Streams() {
        // Must follow the order of InitVariant, because InitSequence uses the variant as the
        // index.
        const u32 bits[] = {Plain, V175, V200, V200Neo, V350, V350Neo};
        for (std::size_t i = 0; i < init.size(); ++i) {
            init[i] = BuildInitSequence(bits[i]);
        }
        // The slot is 2 for the 400 form plus 1 for the enhanced model, as CtxInitSequence
        // computes it.
        ctx[0] = BuildCtxInitSequence(false, false);
        ctx[1] = BuildCtxInitSequence(false, true);
        ctx[2] = BuildCtxInitSequence(true, false);
        ctx[3] = BuildCtxInitSequence(true, true);
    }
};

const Streams& GetStreams() {
    static const Streams streams;
    return streams;
}

bool IsNeo() {
    return Libraries::Kernel::sceKernelIsNeoMode() != 0;
}

u32 WriteDrawRun(u32* cmdbuf, u32 size, InitVariant variant) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // A larger buffer is accepted, but only the first 256 dwords are written.
    if (size < HwInitPacketSize) {
        return 0;
    }
    const auto clear = ClearStateSequence();
    const auto init = InitSequence(variant);
    u32* at = cmdbuf;
    std::memcpy(at, clear.data(), clear.size_bytes());
    at += clear.size();
    // Leaves out the sequence's own clear-state packet.
    std::memcpy(at, init.data() + 2, (init.size() - 2) * sizeof(u32));
    at += init.size() - 2;
    // For Plain, 12 dwords of clear state and 115 of the sequence leave a body of 256 - 127 - 1 =
    // 128, so the header is 0xC07F1000. The whole body is zeroed here, unlike in the context and
    // compute runs.
    const u32 body = HwInitPacketSize - static_cast<u32>(at - cmdbuf) - 1;
    *at++ = 0xC0001000u | ((body - 1) << 16);
    std::memset(at, 0, body * sizeof(u32));
    return HwInitPacketSize;
}

u32 WriteCtxRun(u32* cmdbuf, u32 size, bool v400) {
    LOG_TRACE(Lib_GnmDriver, "called");
    const u32 run = v400 ? HwInitPacketSize : 32;
    // The size must match exactly; a larger buffer is refused as well.
    if (size != run) {
        return 0;
    }
    const auto stream = CtxInitSequence(v400, IsNeo());
    // Copies only the stream. The buffer's remaining dwords up to the run length keep their
    // contents, which the NOP's count makes the processor skip.
    std::memcpy(cmdbuf, stream.data(), stream.size_bytes());
    return run;
}

} // namespace

std::span<const u32> InitSequence(InitVariant variant) {
    return GetStreams().init[static_cast<u32>(variant)];
}

std::span<const u32> ClearStateSequence() {
    return GetStreams().clear_state;
}

std::span<const u32> CtxInitSequence(bool v400, bool neo) {
    return GetStreams().ctx[(v400 ? 2 : 0) + (neo ? 1 : 0)];
}

std::span<const u32> SubmissionInitSequence(u32 sdk_version, bool neo) {
    // The model makes no difference up to this version. 0x2000000 to 0x3FFFFFF take the V200 pair,
    // so 0x3500000 still does, and 0x4000000 starts the V350 pair. The sequence is returned whole,
    // with its clear-state packet.
    if (sdk_version <= 0x1FFFFFF) {
        return InitSequence(InitVariant::Plain);
    }
    if (sdk_version <= 0x3FFFFFF) {
        return InitSequence(neo ? InitVariant::V200Neo : InitVariant::V200);
    }
    return InitSequence(neo ? InitVariant::V350Neo : InitVariant::V350);
}

u32 PS4_SYSV_ABI sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size) noexcept {
    return WriteDrawRun(cmdbuf, size, InitVariant::Plain);
}

u32 PS4_SYSV_ABI sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size) noexcept {
    return WriteDrawRun(cmdbuf, size, InitVariant::V175);
}

u32 PS4_SYSV_ABI sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size) noexcept {
    return WriteDrawRun(cmdbuf, size, IsNeo() ? InitVariant::V200Neo : InitVariant::V200);
}

u32 PS4_SYSV_ABI sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size) noexcept {
    return WriteDrawRun(cmdbuf, size, IsNeo() ? InitVariant::V350Neo : InitVariant::V350);
}

u32 PS4_SYSV_ABI sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (size < HwInitPacketSize) {
        return 0;
    }
    const bool neo = IsNeo();
    Writer w;
    // The last argument marks each register packet as a compute one, by bit 1 of its header.
    w.Reg(Space::Sh, 0x2E16, {0xFFFFFFFF}, 0, true);
    w.Reg(Space::Sh, 0x2E17, {0xFFFFFFFF}, 0, true);
    if (neo) {
        w.Reg(Space::Sh, 0x2E19, {0xFFFFFFFF}, 0, true);
        w.Reg(Space::Sh, 0x2E1A, {0xFFFFFFFF}, 0, true);
    }
    w.Reg(Space::Sh, 0x2E15, {0x170}, 0, true);
    w.Raw({0xC0055800, 0x28000000, 0, 0, 0, 0, 10});
    // On the base model 16 dwords come before the NOP, so the body is 239 and the count 238. Only
    // 18 dwords are copied, yet the return value is the full 256 that the NOP covers.
    const u32 body = HwInitPacketSize - static_cast<u32>(w.out.size()) - 1;
    w.Raw({0xC0001000u | ((body - 1) << 16), 0});
    std::memcpy(cmdbuf, w.out.data(), w.out.size() * sizeof(u32));
    return HwInitPacketSize;
}

u32 PS4_SYSV_ABI sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size) noexcept {
    return WriteCtxRun(cmdbuf, size, false);
}

u32 PS4_SYSV_ABI sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size) noexcept {
    return WriteCtxRun(cmdbuf, size, true);
}

u32 PS4_SYSV_ABI sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf,
                                                                    u32 size) noexcept {
    // The same version limit as in sceGnmDrawInitToDefaultContextStateInternalSize, which reports
    // 256 or 32. The two must agree, since WriteCtxRun refuses any other size.
    return GetCompiledSdkVersion() >= 0x4000000
               ? sceGnmDrawInitToDefaultContextState400(cmdbuf, size)
               : sceGnmDrawInitToDefaultContextState(cmdbuf, size);
}

} // namespace Libraries::GnmDriver
