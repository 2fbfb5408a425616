// Shader register setters: each writes the program and resource registers of one hardware stage
// and its context registers, from the register block of the game's shader binary. The stages
// are rows of data read by one writer; a failed check writes nothing. The update setters write
// the same run with every context packet turned into a NOP that the processor skips.

#include <array>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/gnmdriver/gnm_setters.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "memory/memory.h"

namespace Libraries::GnmDriver {

namespace {

// Every refusal returns this, except an unknown embedded shader id, which gets UnknownShader.
constexpr s32 Failed = -1;
constexpr s32 UnknownShader = static_cast<s32>(0x8EEE00FF);
// A type 3 packet header holds the number of body dwords minus one, so count 10 means 11 body
// dwords and, with the header, the 12 that close every table-driven run.
constexpr u32 TrailingNop = 0xC00A1000; // count 10: 12 dwords

// Where a packet value comes from.
enum Source : u16 {
    // The named sources start at 0x100 to stay clear of plain indices: a value below that is the
    // index of a dword in the register block, read by the default case in WriteStage.
    Zero = 0x100,     // the high address word, always 0
    Resource1 = 0x101, // word [2], with the modifier applied
    Argument = 0x102,  // the setter's fourth argument
};

// One register write as data. It takes count + 2 dwords in the run: the header, the offset and the
// values, which go to consecutive registers.
struct Packet {
    bool context; // SetContextReg (else SetShReg)
    u16 offset;   // relative to 0xA000 or 0x2C00
    std::array<u16, 3> values;
    u8 count;
};

// The list must hold no more than three values, the size of Packet::values.
constexpr Packet Sh(u16 offset, std::initializer_list<u16> values) {
    Packet p{false, offset, {}, static_cast<u8>(values.size())};
    u32 i = 0;
    for (const u16 v : values) {
        p.values[i++] = v;
    }
    return p;
}

constexpr Packet Ctx(u16 offset, std::initializer_list<u16> values) {
    Packet p = Sh(offset, values);
    p.context = true;
    return p;
}

// Selects both the bits the argument may carry and how they are merged into word [2]. With None
// the argument is not checked at all, which lets HullStage use it as plain register data.
enum class Modifier { None, Compute, VertexExport, Local };

struct Texts {
    std::string_view null_block;
    std::string_view modifier;
    std::string_view address;
};

constexpr Texts ComputeTexts{"Null pointer in shader registers.", "Invalid modifier mask.",
                             "Invalid shader address."};
// SetPixel handles a null block before WriteStage is reached and the stage takes no modifier, so
// the address text is the only one of these that can be logged.
constexpr Texts PixelTexts{"", "", "Invalid shader address."};
constexpr Texts ModifiedTexts{"Null pointer passed as argument", "Invalid modifier mask",
                              "Invalid shader address"};
constexpr Texts PlainTexts{"Null pointer passed as argument", "", "Invalid shader address"};

struct Stage {
    // Must equal the dwords of all packets plus the 12 of the trailing NOP, because WriteStage
    // fits the run to this length. For ComputeStage that is 4 + 4 + 5 + 12 = 25.
    u32 run; // minimum size and the dwords written
    Modifier modifier;
    Texts texts;
    // Written in list order. The vector also means each stage is built during static
    // initialisation, so no setter may run from another unit's static initialiser.
    std::vector<Packet> packets;
};

const Stage ComputeStage{25, Modifier::Compute, ComputeTexts,
                         {Sh(0x20C, {0, Zero}), Sh(0x212, {Resource1, 3}), Sh(0x207, {4, 5, 6})}};
// The packets take 28 dwords, so the run is 40, the length WriteNullPixel also fills. SetPixel and
// the embedded setter check the size against this row too.
const Stage PixelStage{40,
                       Modifier::None,
                       PixelTexts,
                       {Sh(0x08, {0, Zero}), Sh(0x0A, {2, 3}), Ctx(0x1C4, {4, 5}),
                        Ctx(0x1B3, {6, 7}), Ctx(0x1B6, {8}), Ctx(0x1B8, {9}), Ctx(0x203, {10}),
                        Ctx(0x8F, {11})}};
const Stage VertexStage{29, Modifier::VertexExport, ModifiedTexts,
                        {Sh(0x48, {0, Zero}), Sh(0x4A, {Resource1, 3}), Ctx(0x207, {6}),
                         Ctx(0x1B1, {4}), Ctx(0x1C3, {5})}};
const Stage GeometryStage{29, Modifier::None, PlainTexts,
                          {Sh(0x88, {0, Zero}), Sh(0x8A, {2, 3}), Ctx(0x2E5, {4}),
                           Ctx(0x29B, {5}), Ctx(0x2E4, {6})}};
const Stage ExportStage{20, Modifier::VertexExport, ModifiedTexts,
                        {Sh(0xC8, {0, Zero}), Sh(0xCA, {Resource1, 3})}};
// The setter's fourth argument goes unchanged into context register 0x2D6; the other values come
// from the block.
const Stage HullStage{30, Modifier::None, PlainTexts,
                      {Sh(0x108, {0, Zero}), Sh(0x10A, {2, 3}), Ctx(0x286, {5, 6}),
                       Ctx(0x2DB, {4}), Ctx(0x2D6, {Argument})}};
// Word [3] goes out twice: alone to 0x14B, then again as the second value of the packet at 0x14A,
// which covers 0x14A and 0x14B. The run of 23 counts both packets: 4 + 3 + 4 + 12.
const Stage LocalStage{23, Modifier::Local, ModifiedTexts,
                       {Sh(0x148, {0, Zero}), Sh(0x14B, {3}), Sh(0x14A, {Resource1, 3})}};

// 0x3C0 is bits 6 to 9; 0x030003C0 adds bits 24 and 25 for the vertex, export and local stages.
constexpr u32 AllowedModifierBits(Modifier modifier) {
    switch (modifier) {
    case Modifier::None:
        return 0;
    case Modifier::Compute:
        return 0x3C0;
    default:
        return 0x030003C0;
    }
}

// Replaces fields of word [2] with the modifier's bits: the fields are cleared first, so the old
// contents don't mix with the new ones.
u32 ModifiedResource(Modifier modifier, u32 word, u32 value) {
    // A zero modifier means "leave the word alone", not "set the fields to 0".
    if (value == 0 || modifier == Modifier::None) {
        return word;
    }
    // Here only bits 6 to 9 are replaced. A local-stage modifier without bits 24 and 25 keeps
    // those of the word: word 0x030C0000 with 0x40 gives 0x030C0040, while the vertex stage would
    // give 0x000C0040.
    if (modifier == Modifier::Compute ||
        (modifier == Modifier::Local && (value & ~0x3C0u) == 0)) {
        return (word & 0xFFFFFC3F) | value;
    }
    return (word & 0xFCFFFC3F) | value;
}

// The one writer: checks in sequence, then writes the run.
s32 WriteStage(const Stage& stage, u32* cmdbuf, u32 size, const u32* regs, u32 argument,
               bool update) {
    // This check fails silently; the ones after it log their text. All of them come before the
    // copy at the end, so a refused call leaves the buffer as it was.
    if (cmdbuf == nullptr || size < stage.run) {
        return Failed;
    }
    if (regs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "{}", stage.texts.null_block);
        return Failed;
    }
    // For example, 0x01000000 passes for the vertex stage but is refused for compute, and 0x400 is
    // refused by every stage that has a modifier.
    if (stage.modifier != Modifier::None &&
        (argument & ~AllowedModifierBits(stage.modifier)) != 0) {
        LOG_ERROR(Lib_GnmDriver, "{}", stage.texts.modifier);
        return Failed;
    }
    // Word [1] is the high half of the program address. The packets write a literal 0 in its
    // place, so any other value would be lost and the GPU would be pointed at another address.
    if (regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "{}", stage.texts.address);
        return Failed;
    }
    // The run is assembled aside and copied once, so the register block has been read completely
    // before the command buffer changes.
    std::vector<u32> run;
    run.reserve(stage.run);
    for (const Packet& packet : stage.packets) {
        // An update still sets the shader registers for real; only context packets are patched.
        const bool patch = packet.context && update;
        const u32 opcode = patch ? 0x10 : packet.context ? 0x69 : 0x76;
        // Offset and values make count + 1 body dwords, so the header's count field is simply
        // count: Sh(0x207) with three values gives 0xC0037600.
        run.push_back(0xC0000000u | (u32{packet.count} << 16) | (opcode << 8));
        // A patched packet keeps its length and values. In an update, Ctx(0x1C4) becomes
        // 0xC0021000, 0xC01E01C4 and the same two values, so everything after it stays at the same
        // place as in the set form.
        run.push_back(patch ? 0xC01E0000u + packet.offset : packet.offset);
        for (u32 i = 0; i < packet.count; ++i) {
            const u16 source = packet.values[i];
            switch (source) {
            case Zero:
                run.push_back(0);
                break;
            case Resource1:
                run.push_back(ModifiedResource(stage.modifier, regs[2], argument));
                break;
            case Argument:
                run.push_back(argument);
                break;
            default:
                run.push_back(regs[source]);
                break;
            }
        }
    }
    run.push_back(TrailingNop);
    // Zeroes the NOP's 11 body dwords. If a packet is added without raising the stage's run, this
    // cuts the NOP short and its header then swallows dwords that follow the run.
    run.resize(stage.run, 0);
    std::memcpy(cmdbuf, run.data(), run.size() * sizeof(u32));
    return 0;
}

// The pixel stage with no program: the program address 0 and the depth-shader control cleared;
// the 350 forms also set the colour-shader mask.
s32 WriteNullPixel(u32* cmdbuf, bool v350, bool update) {
    // Writes 40 dwords without checking the buffer; SetPixel has already done so. The first packet
    // is the same shader register write as the first one of PixelStage, with address 0.
    std::vector<u32> run{0xC0027600, 0x08, 0, 0};
    if (update) {
        // The same patched form as in WriteStage: a NOP of equal length whose first body dword is
        // 0xC01E0000 plus the offset.
        run.insert(run.end(), {0xC0011000, 0xC01E0203, 0});
    } else {
        run.insert(run.end(), {0xC0016900, 0x203, 0});
    }
    if (v350) {
        run.insert(run.end(), {0xC0016900, 0x8F, 0xF});
    }
    // The closing NOP fills whatever is left of the 40 dwords. After 7 dwords the body is 32 and
    // the header 0xC01F1000; the 350 forms have 10 dwords, which gives 29 and 0xC01C1000.
    const u32 body = 40 - static_cast<u32>(run.size()) - 1;
    run.push_back(0xC0001000u | ((body - 1) << 16));
    run.resize(40, 0);
    std::memcpy(cmdbuf, run.data(), run.size() * sizeof(u32));
    return 0;
}

s32 SetPixel(u32* cmdbuf, u32 size, const u32* ps_regs, bool v350, bool update) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // WriteStage repeats this check, but the null-program path does not go through it.
    if (cmdbuf == nullptr || size < PixelStage.run) {
        return Failed;
    }
    if (ps_regs == nullptr) {
        return WriteNullPixel(cmdbuf, v350, update);
    }
    // The 350 flag has no effect here: with a program given, both forms write the same run.
    return WriteStage(PixelStage, cmdbuf, size, ps_regs, 0, update);
}

// The embedded programs, as the library holds them, and a footer after each.
constexpr std::array<u32, 8> Ps0Code{0xBEEB03FF, 0x00000003, 0x7E000280, 0x5E000100,
                                     0xBF800000, 0xF8001C0F, 0x00000000, 0xBF810000};
constexpr std::array<u32, 6> Ps1Code{0xBEEB03FF, 0x00000003, 0x7E040280,
                                     0xF8001803, 0x02020202, 0xBF810000};
// 0x360000C2 is v_and_b32 v0, -2, v0 (0xC2 is the inline constant -2): for vertices 0 to 3 it
// gives the same quad as an AND with 2.
constexpr std::array<u32, 16> VsCode{0xBEEB03FF, 0x00000007, 0x36020081, 0x34020281,
                                     0x360000C2, 0x4A0202C1, 0x4A0000C1, 0x7E020B01,
                                     0x7E000B00, 0x7E040280, 0x7E0602F2, 0xF80008CF,
                                     0x03020001, 0xF800020F, 0x03030303, 0xBF810000};

// The 32-byte header the shader tools place after a program's code.
struct Footer {
    char signature[7];
    u8 version;
    u32 type_and_length; // bits 8-31: the code length in bytes
    u8 chunk_usage_base_offset_in_dw;
    u8 num_input_usage_slots;
    u8 flags;
    u8 reserved;
    u64 shader_hash;
    u32 crc32;
    u32 reserved2;
};
// The fields add up to 7 + 1 + 4 + 4 + 8 + 4 + 4 = 32 without padding, so the struct can be copied
// byte for byte behind the code.
static_assert(sizeof(Footer) == 32);

// Takes each word's bytes from the lowest up, which is their order in little-endian memory.
u64 HashCode(std::span<const u32> code) {
    u64 hash = 0xCBF29CE484222325ull; // FNV-1a over the code bytes
    for (const u32 word : code) {
        for (u32 i = 0; i < 4; ++i) {
            hash = (hash ^ ((word >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
        }
    }
    return hash;
}

// 256-byte slots of one block that the host maps in its low range, below 2^40, where a shader
// fetch can read them and the program-register address (address / 256, high word 0) holds them.
struct EmbeddedBlock {
    // A slot must hold the code and its footer; the largest program, VsCode, needs 64 + 32 = 96
    // bytes. Slots must also start on 256-byte boundaries, since Address drops the low 8 bits.
    static constexpr u32 SlotBytes = 256;
    // Never unmapped: the block is a process-wide static, and command buffers may refer to the
    // programs at any time.
    u8* base = nullptr;
    std::array<u32, 13> ps0_regs{};
    std::array<u32, 13> ps1_regs{};
    std::array<u32, 8> vs_regs{};

    EmbeddedBlock() {
        base = static_cast<u8*>(runtime_low_map(4 * SlotBytes, kProtCpuRead | kProtCpuWrite |
                                                                   kProtGpuRead));
        ASSERT_MSG(base != nullptr, "no host memory below the guest range for embedded shaders");
        Place(0, Ps0Code);
        Place(1, Ps1Code);
        Place(2, VsCode);
        // The positions are the indices the stage tables read: [0] and [1] are the address, [2]
        // and [3] the resource words, and for the pixel programs [11] goes to context register
        // 0x8F, 0xF for Ps0 and 3 for Ps1.
        ps0_regs = {Address(0), 0, 0x000C0000, 4, 0, 4, 2, 2, 0, 0, 0x10, 0xF, 0xC};
        ps1_regs = {Address(1), 0, 0x00002000, 0, 0, 2, 2, 2, 0, 0, 0x10, 3, 0xC};
        vs_regs = {Address(2), 0, 0x000C0000, 4, 0, 4, 0, 7};
    }

    // Copies the code to the start of the slot and puts the footer directly behind its last word.
    // Footer fields not set here stay 0.
    template <std::size_t N>
    void Place(u32 slot, const std::array<u32, N>& code) {
        u8* at = base + slot * SlotBytes;
        std::memcpy(at, code.data(), N * sizeof(u32));
        Footer footer{};
        std::memcpy(footer.signature, "OrbShdr", 7);
        footer.version = 7;
        // Ps0Code has 8 words, or 32 bytes, which gives 0x2000; the low byte remains 0.
        footer.type_and_length = static_cast<u32>(N * sizeof(u32)) << 8;
        footer.shader_hash = HashCode(code);
        std::memcpy(at + N * sizeof(u32), &footer, sizeof(footer));
    }

    // The register form of a slot's address, in units of 256 bytes. With the base at 0x10000000,
    // slot 2 gives 0x100002. Below 2^40 the result fits 32 bits, so word [1] can be 0 and passes
    // the check in WriteStage.
    u32 Address(u32 slot) const {
        return static_cast<u32>(reinterpret_cast<uintptr_t>(base + slot * SlotBytes) >> 8);
    }
};

const EmbeddedBlock& Embedded() {
    // Built on first use, once even when several threads arrive together, and at a fixed address
    // from then on.
    static const EmbeddedBlock block;
    return block;
}

} // namespace

std::span<const u32> EmbeddedCode(EmbeddedProgram program) {
    const auto& block = Embedded();
    // Offsets below count dwords: 64 is one 256-byte slot, 128 is two. They must follow SlotBytes
    // and the slot numbers given to Place.
    const auto* at = reinterpret_cast<const u32*>(block.base);
    switch (program) {
    case EmbeddedProgram::Ps0:
        return {at, Ps0Code.size()};
    case EmbeddedProgram::Ps1:
        return {at + 64, Ps1Code.size()};
    case EmbeddedProgram::Vs:
        return {at + 128, VsCode.size()};
    }
    return {};
}

s32 PS4_SYSV_ABI sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    // Modifier 0 passes the mask check and leaves word [2] as the game supplied it.
    return WriteStage(ComputeStage, cmdbuf, size, cs_regs, 0, false);
}

s32 PS4_SYSV_ABI sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs,
                                               u32 modifier) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteStage(ComputeStage, cmdbuf, size, cs_regs, modifier, false);
}

s32 PS4_SYSV_ABI sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs) noexcept {
    return SetPixel(cmdbuf, size, ps_regs, false, false);
}

s32 PS4_SYSV_ABI sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) noexcept {
    return SetPixel(cmdbuf, size, ps_regs, true, false);
}

s32 PS4_SYSV_ABI sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs) noexcept {
    return SetPixel(cmdbuf, size, ps_regs, false, true);
}

s32 PS4_SYSV_ABI sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) noexcept {
    return SetPixel(cmdbuf, size, ps_regs, true, true);
}

s32 PS4_SYSV_ABI sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs,
                                   u32 shader_modifier) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteStage(VertexStage, cmdbuf, size, vs_regs, shader_modifier, false);
}

s32 PS4_SYSV_ABI sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs,
                                      u32 shader_modifier) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteStage(VertexStage, cmdbuf, size, vs_regs, shader_modifier, true);
}

s32 PS4_SYSV_ABI sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteStage(GeometryStage, cmdbuf, size, gs_regs, 0, false);
}

s32 PS4_SYSV_ABI sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteStage(GeometryStage, cmdbuf, size, gs_regs, 0, true);
}

s32 PS4_SYSV_ABI sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs,
                                   u32 shader_modifier) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteStage(ExportStage, cmdbuf, size, es_regs, shader_modifier, false);
}

s32 PS4_SYSV_ABI sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs,
                                   u32 ls_hs_config) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteStage(HullStage, cmdbuf, size, hs_regs, ls_hs_config, false);
}

s32 PS4_SYSV_ABI sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs,
                                      u32 ls_hs_config) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteStage(HullStage, cmdbuf, size, hs_regs, ls_hs_config, true);
}

s32 PS4_SYSV_ABI sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs,
                                   u32 shader_modifier) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteStage(LocalStage, cmdbuf, size, ls_regs, shader_modifier, false);
}

s32 PS4_SYSV_ABI sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id,
                                           u32 shader_modifier) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    (void)shader_modifier;
    // Tested before the id, so a short buffer gives Failed even when the id is unknown too. The
    // block is not mapped until both checks have passed.
    if (cmdbuf == nullptr || size < PixelStage.run) {
        return Failed;
    }
    if (shader_id > 1) {
        LOG_ERROR(Lib_GnmDriver, "Unknown shader id {}", shader_id);
        return UnknownShader;
    }
    const auto& block = Embedded();
    const u32* regs = shader_id == 0 ? block.ps0_regs.data() : block.ps1_regs.data();
    return WriteStage(PixelStage, cmdbuf, size, regs, 0, false);
}

s32 PS4_SYSV_ABI sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id,
                                           u32 shader_modifier) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    (void)shader_modifier;
    if (cmdbuf == nullptr || size < VertexStage.run) {
        return Failed;
    }
    if (shader_id != 0) {
        LOG_ERROR(Lib_GnmDriver, "Unknown shader id {}", shader_id);
        return UnknownShader;
    }
    // The embedded registers take the ordinary path, with modifier 0 so that word [2] goes out
    // unchanged.
    return WriteStage(VertexStage, cmdbuf, size, Embedded().vs_regs.data(), 0, false);
}

} // namespace Libraries::GnmDriver
