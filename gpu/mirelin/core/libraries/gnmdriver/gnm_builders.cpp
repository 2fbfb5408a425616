// Packet builders: the driver functions that fill a run the game reserved in its command buffer
// with one packet and a trailing NOP. Each builder is a row: the exact run size, its checks and
// the words of the run, some of which are left as they were. One writer checks the run first and
// writes only then; a failed check writes nothing and returns -1.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/gnmdriver/gnm_internal.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/video_out_calls.h"
#include "shim/kernel_service.h"
#include "video_core/amdgpu/bridge_calls.h"

namespace Libraries::GnmDriver {

namespace {

// Every packet builder fails with this value; only sceGnmSetupMipStatsReport has error codes of
// its own.
constexpr s32 Failed = -1;

// Null until Internal::SetModelQuery installs a query; while it is null IsNeo asks the kernel
// service. Atomic, because it can be replaced while builders run on other threads.
std::atomic<s32 (*)()> model_query{nullptr};

bool IsNeo() {
    // Loaded once, so that the null test and the call see the same pointer even if the query is
    // replaced in between.
    auto* query = model_query.load();
    return (query != nullptr ? query() : Libraries::Kernel::sceKernelIsNeoMode()) != 0;
}

// A run: its words, and which of them the builder leaves as they were.
struct Run {
    // The longest run here fills this exactly: CountMultiDraw ends with a NOP header at dword 13
    // and zeros at 14 and 15. The index into words is not checked, so a longer run needs a larger
    // bound, and past 32 dwords a wider kept mask as well.
    static constexpr u32 MaxWords = 16;
    u32 size = 0;
    std::array<u32, MaxWords> words{};
    u32 kept = 0; // bit i: dword i is left as it was

    // The highest index touched fixes the size the game must have reserved. A dword below it that
    // is neither set nor kept is written as 0, because words starts zeroed.
    Run& Set(u32 index, u32 value) {
        words[index] = value;
        size = std::max(size, index + 1);
        return *this;
    }
    // Grows the run like Set but marks the dword for Write to skip. The mark is never cleared, so
    // a later Set of the same index would not reach the command buffer.
    Run& Keep(u32 index) {
        kept |= 1u << index;
        size = std::max(size, index + 1);
        return *this;
    }
    // The trailing NOP at index at: its header, then zero dwords, then dwords left as they were,
    // up to the end of the run.
    Run& Filler(u32 at, u32 header, u32 zeros, u32 left = 0) {
        // The zeros and the kept dwords together must match what the header covers: 3 for Nop4, 2
        // for Nop3. Filler(4, Nop4, 1, 2) puts the header at 4, a zero at 5, keeps 6 and 7 and
        // makes the run 8 dwords long.
        Set(at, header);
        for (u32 i = 0; i < zeros; ++i) {
            Set(at + 1 + i, 0);
        }
        for (u32 i = 0; i < left; ++i) {
            Keep(at + 1 + zeros + i);
        }
        return *this;
    }
};

// The count sits from bit 16 up and a count of n covers n + 2 dwords, header included, as in
// WriteMarker: 2 gives 4 dwords here and 1 gives 3 below.
constexpr u32 Nop4 = 0xC0021000; // NOP covering 4 dwords
constexpr u32 Nop3 = 0xC0011000; // NOP covering 3 dwords

// The one writer: checks the run against the reserved size, then writes it.
s32 Write(u32* cmdbuf, u32 size, bool checks_hold, const Run& run) {
    // The size must match exactly; a run reserved too large fails like one too small, since its
    // remaining dwords would not be covered by any packet. Builders may therefore assemble a run
    // from bad arguments first and let this test discard it.
    if (cmdbuf == nullptr || !checks_hold || size != run.size) {
        return Failed;
    }
    for (u32 i = 0; i < run.size; ++i) {
        // Kept dwords hold whatever the game's memory had there; they lie inside a NOP.
        if ((run.kept & (1u << i)) == 0) {
            cmdbuf[i] = run.words[i];
        }
    }
    return 0;
}

// Unscoped, so that the stage number the game passes compares directly with these values. Max is
// the exclusive bound, and equals the length of the offset table below.
enum ShaderStages : u32 { Cs = 0, Ps = 1, Vs = 2, Gs = 3, Es = 4, Hs = 5, Ls = 6, Max = 7 };
// Indexed by stage. Only Vs, Es and Ls have a base, the same three that IndexedStage accepts; for
// the others a slot stands for itself.
constexpr std::array<u32, 7> IndirectSgprOffsets{0, 0, 0x4C, 0, 0xCC, 0, 0x14C};

// The register location of a user-data slot of a stage.
u32 SlotLocation(u32 stage, u32 slot) {
    // Slot 0 yields 0 and not the base of the stage: for Vs, slot 2 gives 0x4C + 2 = 0x4E, while
    // slot 0 gives 0. The stage is not checked here, so callers must have tested it against the
    // table's bound before they get this far.
    return slot == 0 ? 0 : IndirectSgprOffsets[stage] + slot;
}

// Only the top three bits of the flags survive, and only on Neo: 0x20000001 gives 0x20000000 there
// and 0 otherwise. The low bits are always clear, so the auto-index draws can add 2 without a
// carry.
u32 DrawInitiator(u32 flags) {
    return IsNeo() ? flags & 0xE0000000u : 0;
}

// Keeps bits 3 and 4 of the flags and always sets bit 0, so flags of 0 give 1 and 0x18 gives 0x19.
// Bit 0 of the flags themselves goes into the packet header instead.
u32 DispatchInitiator(u32 flags) {
    return (flags & 0x18) | 1;
}

// Because 16 is a power of two, the OR is below it exactly when both offsets are: 9 | 6 = 15
// passes, 16 | 0 fails.
bool SlotsFit(u32 vertex_sgpr_offset, u32 instance_sgpr_offset) {
    return (vertex_sgpr_offset | instance_sgpr_offset) < 16;
}

// The stricter stage test of the two indexed multi draws; the other indirect draws take any stage
// below Max.
bool IndexedStage(u32 stage) {
    return stage == Vs || stage == Es || stage == Ls;
}

// The indirect draws: header, argument words, and the rest per variant.
Run IndirectDraw(u32 header, u32 flags, u32 data_offset, u32 stage, u32 v, u32 i) {
    // Fills dwords 0 to 3 only; the caller appends its own words from 4 on and the trailing NOP.
    // The stage must already be checked, because SlotLocation indexes a table with it.
    Run run;
    run.Set(0, header | (flags & 1))
        .Set(1, data_offset)
        .Set(2, SlotLocation(stage, v))
        .Set(3, SlotLocation(stage, i));
    return run;
}

// Builds a full sixteen-dword run: a three-dword NOP whose last dword is kept, the ten-dword
// packet at 3 to 12, and a closing three-dword NOP. The indexed and the plain variant differ in
// header, stride and initiator.
Run CountMultiDraw(u32 header, u32 flags, u32 data_offset, u32 max_count, u64 count_addr,
                   u32 stage, u32 v, u32 i, u32 stride, u32 initiator) {
    Run run;
    run.Set(0, Nop3).Set(1, 0).Keep(2);
    // Dword 7 carries its flag only when a count address is given; with address 0, dwords 7, 9 and
    // 10 are all zero and max_count stands alone.
    run.Set(3, header | (flags & 1))
        .Set(4, data_offset)
        .Set(5, SlotLocation(stage, v))
        .Set(6, SlotLocation(stage, i))
        .Set(7, count_addr != 0 ? 0x40000000u : 0)
        .Set(8, max_count)
        .Set(9, static_cast<u32>(count_addr))
        .Set(10, static_cast<u32>(count_addr >> 32))
        .Set(11, stride)
        .Set(12, initiator);
    run.Filler(13, Nop3, 2);
    return run;
}

// Bytes of a marker text, looked for within the bound only.
u32 TextLength(const char* marker, u32 bound) {
    // Yields the bound itself when there is no terminator within it.
    return static_cast<u32>(strnlen(marker, bound));
}

// A text marker: the NOP header of count n, the payload word, the text with its terminator from
// byte 8 and zeros to the end of the run; a colour, when given, at byte 8 + 2 n.
s32 WriteMarker(u32* cmdbuf, u32 size, const char* marker, u32 payload, const u32* color) {
    // Tested before the text is measured, since TextLength reads through the pointer.
    if (cmdbuf == nullptr || marker == nullptr) {
        return Failed;
    }
    // A text that fills four bytes per dword of the run cannot fit it: look no further.
    const u32 length = TextLength(marker, 4 * size);
    // Integer division throughout. For "abc" (length 3) without a colour, 11 / 4 + 2 * (15 / 8) =
    // 4, so the run must be 6 dwords; with a colour, 15 / 4 + 2 * (19 / 8) = 7, so 9 dwords. A
    // text that reached the bound gives n of at least size + 2 and so fails the test below, which
    // means the copy only ever sees a text whose terminator was found.
    const u32 n = color == nullptr ? (length + 8) / 4 + 2 * ((length + 12) / 8)
                                   : (length + 12) / 4 + 2 * ((length + 16) / 8);
    if (n + 2 != size) {
        return Failed;
    }
    cmdbuf[0] = 0xC0001000u | (n << 16);
    cmdbuf[1] = payload;
    auto* bytes = reinterpret_cast<u8*>(cmdbuf);
    const u32 run_bytes = 4 * size;
    // The extra byte is the terminator.
    std::memcpy(bytes + 8, marker, length + 1);
    // Starts right behind the terminator: for "abc" in a 6-dword run it clears bytes 12 to 23.
    std::memset(bytes + 9 + length, 0, run_bytes - (9 + length));
    // The colour lies inside the tail just cleared, so it has to be written after the zeros. Its
    // offset need not be a multiple of four (n = 7 puts it at byte 22), hence a byte copy and not
    // a dword store.
    if (color != nullptr) {
        // Where the command processor reads it: after the terminator for every length.
        std::memcpy(bytes + 8 + 2 * n, color, 4);
    }
    return 0;
}

// Holds only if ClampRangeSize hands back the full size; a range it shortens is refused as a
// whole.
bool InGuestMemory(const void* address, u64 size) {
    return AmdGpu::Bridge::ClampRangeSize(reinterpret_cast<VAddr>(address), size) == size;
}

} // namespace

namespace Internal {
// Passing null returns IsNeo to the kernel's answer.
void SetModelQuery(s32 (*query)()) {
    model_query = query;
}
} // namespace Internal

s32 PS4_SYSV_ABI sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr,
                                 u32 flags, u32 type) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    (void)type;
    // The index address must be non-null and even. The mask covers bits 1 to 28, which leaves bit
    // 0 and bits 29 to 31 as the flags a caller may set; the upper three are those DrawInitiator
    // keeps.
    const bool ok = index_addr != 0 && index_addr % 2 == 0 && (flags & 0x1FFFFFFE) == 0;
    Run run;
    // Six packet dwords and a four-dword NOP: the run is 10 dwords, and the index count appears
    // twice in it.
    run.Set(0, 0xC0042700)
        .Set(1, index_count)
        .Set(2, static_cast<u32>(index_addr))
        .Set(3, static_cast<u32>(index_addr >> 32))
        .Set(4, index_count)
        .Set(5, DrawInitiator(flags))
        .Filler(6, Nop4, 3);
    return Write(cmdbuf, size, ok, run);
}

s32 PS4_SYSV_ABI sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    const bool ok = (flags & 0x1FFFFFFE) == 0;
    Run run;
    // The 2 added to the initiator marks the auto-index draws, those without an index buffer. The
    // run is 7 dwords.
    run.Set(0, 0xC0012D00).Set(1, index_count).Set(2, DrawInitiator(flags) + 2).Filler(3, Nop4, 3);
    return Write(cmdbuf, size, ok, run);
}

s32 PS4_SYSV_ABI sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count,
                                       u32 flags) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    // Flags are not checked here: bit 0 goes to the header, the top three bits matter on Neo, and
    // the rest are dropped without failing. The run is 9 dwords.
    Run run;
    run.Set(0, 0xC0033500 | (flags & 1))
        .Set(1, index_count)
        .Set(2, index_offset)
        .Set(3, index_count)
        .Set(4, DrawInitiator(flags))
        .Filler(5, Nop4, 3);
    return Write(cmdbuf, size, true, run);
}

s32 PS4_SYSV_ABI sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                                    u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                                    u32 flags) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    const bool ok = shader_stage < Max && SlotsFit(vertex_sgpr_offset, instance_sgpr_offset);
    // Must return before the run is built: SlotLocation would index its seven-entry table with an
    // unchecked stage, and Write's own check comes too late for that.
    if (!ok) {
        return Failed;
    }
    Run run = IndirectDraw(0xC0032400, flags, data_offset, shader_stage, vertex_sgpr_offset,
                           instance_sgpr_offset);
    // Completes the shared four words to a 5-dword packet, 9 dwords with the NOP.
    run.Set(4, DrawInitiator(flags) + 2).Filler(5, Nop4, 3);
    return Write(cmdbuf, size, ok, run);
}

s32 PS4_SYSV_ABI sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset,
                                         u32 shader_stage, u32 vertex_sgpr_offset,
                                         u32 instance_sgpr_offset, u32 flags) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    const bool ok = shader_stage < Max && SlotsFit(vertex_sgpr_offset, instance_sgpr_offset);
    if (!ok) {
        return Failed;
    }
    Run run = IndirectDraw(0xC0032500, flags, data_offset, shader_stage, vertex_sgpr_offset,
                           instance_sgpr_offset);
    // Same 9-dword layout as sceGnmDrawIndirect, but without the 2 in the initiator, since the
    // indices come from an index buffer.
    run.Set(4, DrawInitiator(flags)).Filler(5, Nop4, 3);
    return Write(cmdbuf, size, ok, run);
}

s32 PS4_SYSV_ABI sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                         u32 shader_stage, u32 vertex_sgpr_offset,
                                         u32 instance_sgpr_offset, u32 flags) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    const bool ok = shader_stage < Max && SlotsFit(vertex_sgpr_offset, instance_sgpr_offset);
    if (!ok) {
        return Failed;
    }
    Run run = IndirectDraw(0xC0052C00, flags, data_offset, shader_stage, vertex_sgpr_offset,
                           instance_sgpr_offset);
    // The 16 is the stride in bytes between argument records, four dwords for a draw without
    // indices. The run is 11 dwords.
    run.Set(4, max_count).Set(5, 16).Set(6, DrawInitiator(flags) + 2).Filler(7, Nop4, 3);
    return Write(cmdbuf, size, ok, run);
}

s32 PS4_SYSV_ABI sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset,
                                              u32 max_count, u32 shader_stage,
                                              u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                                              u32 flags) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    // Only Vs, Es and Ls pass, unlike in the single indexed draw, which takes any stage below Max.
    const bool ok =
        IndexedStage(shader_stage) && SlotsFit(vertex_sgpr_offset, instance_sgpr_offset);
    if (!ok) {
        return Failed;
    }
    Run run = IndirectDraw(0xC0053800, flags, data_offset, shader_stage, vertex_sgpr_offset,
                           instance_sgpr_offset);
    // An indexed argument record has five dwords, so the stride is 20 where the plain multi draw
    // has 16.
    run.Set(4, max_count).Set(5, 20).Set(6, DrawInitiator(flags)).Filler(7, Nop4, 3);
    return Write(cmdbuf, size, ok, run);
}

s32 PS4_SYSV_ABI sceGnmDrawIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset,
                                              u32 max_count, u64 count_addr, u32 shader_stage,
                                              u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                                              u32 flags) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    const bool ok = shader_stage < Max && SlotsFit(vertex_sgpr_offset, instance_sgpr_offset);
    // Write's arguments are evaluated before it checks anything, so a bad stage must be turned
    // away here, before CountMultiDraw looks it up.
    if (!ok) {
        return Failed;
    }
    // The processor does not read the initiator of this packet; it is the auto-index one.
    return Write(cmdbuf, size, ok,
                 CountMultiDraw(0xC0089C00, flags, data_offset, max_count, count_addr,
                                shader_stage, vertex_sgpr_offset, instance_sgpr_offset, 16,
                                DrawInitiator(flags) + 2));
}

s32 PS4_SYSV_ABI sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset,
                                                   u32 max_count, u64 count_addr,
                                                   u32 shader_stage, u32 vertex_sgpr_offset,
                                                   u32 instance_sgpr_offset, u32 flags) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    const bool ok =
        IndexedStage(shader_stage) && SlotsFit(vertex_sgpr_offset, instance_sgpr_offset);
    if (!ok) {
        return Failed;
    }
    // Differs from the plain count draw in the header, the 20-byte stride and the initiator
    // without the added 2; the run is again 16 dwords.
    return Write(cmdbuf, size, ok,
                 CountMultiDraw(0xC0089D00, flags, data_offset, max_count, count_addr,
                                shader_stage, vertex_sgpr_offset, instance_sgpr_offset, 20,
                                DrawInitiator(flags)));
}

s32 PS4_SYSV_ABI sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y,
                                      u32 threads_z, u32 flags) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    // The OR tests the top bit of all three counts at once. A count of 0 is accepted.
    const bool ok = ((threads_x | threads_y | threads_z) & 0x80000000u) == 0;
    Run run;
    // Bit 0 of the flags goes into the header and bits 3 and 4 into the initiator; the run is 9
    // dwords.
    run.Set(0, 0xC0031502 | (flags & 1))
        .Set(1, threads_x)
        .Set(2, threads_y)
        .Set(3, threads_z)
        .Set(4, DispatchInitiator(flags))
        .Filler(5, Nop4, 3);
    return Write(cmdbuf, size, ok, run);
}

s32 PS4_SYSV_ABI sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset,
                                        u32 flags) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    // The offset is written as given and no argument is checked; only the buffer pointer and the
    // size of 7 dwords can make this fail.
    Run run;
    run.Set(0, 0xC0011602 | (flags & 1))
        .Set(1, data_offset)
        .Set(2, DispatchInitiator(flags))
        .Filler(3, Nop4, 3);
    return Write(cmdbuf, size, true, run);
}

s32 PS4_SYSV_ABI sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args,
                                             u32 modifier) noexcept {
    // Takes a full address where sceGnmDispatchIndirect takes an offset, so it must be non-null
    // and dword aligned.
    const bool ok = args != 0 && args % 4 == 0;
    Run run;
    // An 8-dword run whose NOP clears only its first body dword; dwords 6 and 7 keep their old
    // contents. The initiator comes out the same as from DispatchInitiator.
    run.Set(0, 0xC0021602 | (modifier & 1))
        .Set(1, static_cast<u32>(args))
        .Set(2, static_cast<u32>(args >> 32))
        .Set(3, (modifier & 0x18) + 1)
        .Filler(4, Nop4, 1, 2);
    return Write(cmdbuf, size, ok, run);
}

s32 PS4_SYSV_ABI sceGnmDrawIndexMultiInstanced() noexcept {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    UNREACHABLE();
}

s32 PS4_SYSV_ABI sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* marker) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    // The null colour selects the shorter size formula in WriteMarker.
    return WriteMarker(cmdbuf, size, marker, 0x68750001, nullptr);
}

s32 PS4_SYSV_ABI sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* marker) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    return WriteMarker(cmdbuf, size, marker, 0x68750003, nullptr);
}

s32 PS4_SYSV_ABI sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* marker,
                                             u32 color) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    // Passed by address so that a colour of 0 still counts as given; the text then needs a larger
    // run than the same text without a colour.
    return WriteMarker(cmdbuf, size, marker, 0x6875000E, &color);
}

s32 PS4_SYSV_ABI sceGnmInsertPopMarker(u32* cmdbuf, u32 size) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    Run run;
    // No text follows the payload word, so the run has a fixed 6 dwords, which the header covers
    // with its count of 4.
    run.Set(0, 0xC0041000).Set(1, 0x68750002).Set(2, 0).Set(3, 0).Set(4, 0).Set(5, 0);
    return Write(cmdbuf, size, true, run);
}

s32 PS4_SYSV_ABI sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    Run run;
    // The whole run is one empty four-dword NOP.
    run.Filler(0, Nop4, 3);
    return Write(cmdbuf, size, true, run);
}

s32 PS4_SYSV_ABI sceGnmInsertSetColorMarker() noexcept {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    return 0;
}

s32 PS4_SYSV_ABI sceGnmInsertThreadTraceMarker() noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    return 0;
}

s32 PS4_SYSV_ABI sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle,
                                          u32 buf_idx) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    // Checked before the video-out call, so a wrong run fails without asking for a label.
    if (size != 7 || cmdbuf == nullptr) {
        return Failed;
    }
    uintptr_t label = 0;
    // The call is a pointer that may not be installed, hence the null test. Its result is a label
    // count, and anything but 16 is treated as failure.
    if (VideoOut::sceVideoOutGetBufferLabelAddress == nullptr ||
        VideoOut::sceVideoOutGetBufferLabelAddress(vo_handle, &label) != 16) {
        LOG_ERROR(Lib_GnmDriver, "sceVideoOutGetBufferLabelAddress call failed for handle {}",
                  vo_handle);
        return Failed;
    }
    if (buf_idx >= 16) {
        LOG_ERROR(Lib_GnmDriver, "wait for display buffer {} (16 labels)", buf_idx);
        return Failed;
    }
    // Labels are 8 bytes apart: with the first at 0x1000, buffer 3 waits on 0x1018. The index is
    // widened before multiplying, and the low two bits are cleared to keep the address dword
    // aligned.
    const u64 address = (static_cast<u64>(label) + u64{buf_idx} * 8) & ~u64{3};
    Run run;
    // Same packet as in sceGnmComputeWaitOnAddress: comparison 3 with the memory bit 0x10,
    // reference 0 and a full mask. It fills all 7 dwords, so there is no trailing NOP.
    run.Set(0, 0xC0053C00)
        .Set(1, 0x13)
        .Set(2, static_cast<u32>(address))
        .Set(3, static_cast<u32>(address >> 32))
        .Set(4, 0)
        .Set(5, 0xFFFFFFFF)
        .Set(6, 10);
    return Write(cmdbuf, size, true, run);
}

s32 PS4_SYSV_ABI sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 addr, u32 mask,
                                            u32 cmp_func, u32 ref) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    // Values below 0x10000 take the non-memory form of the wait, which keeps the low 16 bits
    // unchanged. Memory addresses are rounded down to a dword: 0x10006 becomes 0x10004.
    const bool memory = addr >= 0x10000;
    Run run;
    // The run is 14 dwords: a leading four-dword NOP with its last two dwords kept, the 7-dword
    // wait, and a three-dword NOP.
    run.Set(0, Nop4).Set(1, 0).Keep(2).Keep(3);
    run.Set(4, 0xC0053C00)
        .Set(5, (cmp_func & 7) | (memory ? 0x10u : 0u))
        .Set(6, memory ? static_cast<u32>(addr) & 0xFFFFFFFC : static_cast<u32>(addr) & 0xFFFF)
        .Set(7, static_cast<u32>(addr >> 32))
        .Set(8, ref)
        .Set(9, mask)
        .Set(10, 10)
        .Filler(11, Nop3, 2);
    return Write(cmdbuf, size, true, run);
}

s32 PS4_SYSV_ABI sceGnmComputeWaitSemaphore(u32* cmdbuf, u32 size, u64 sem_addr,
                                            u32 flags) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    Run run;
    run.Filler(0, Nop4, 3);
    // The upper address half shares its dword with the control bits, which are added to it: a half
    // of 1 gives 0xE0000001, or 0xE0100001 when flags is exactly 1. Other flag values add nothing.
    // The run is 10 dwords.
    run.Set(4, 0xC0013900)
        .Set(5, static_cast<u32>(sem_addr))
        .Set(6, static_cast<u32>(sem_addr >> 32) + 0xE0000000u + (flags == 1 ? 0x100000u : 0u))
        .Filler(7, Nop3, 2);
    return Write(cmdbuf, size, true, run);
}

s32 PS4_SYSV_ABI sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_sz_minus_one,
                                     u32 partial_vs_wave_mode,
                                     u32 wd_switch_only_on_eop_mode) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    // The OR being below 2 means that both modes are 0 or 1.
    const bool ok =
        prim_group_sz_minus_one < 256 && (partial_vs_wave_mode | wd_switch_only_on_eop_mode) < 2;
    Run run;
    if (IsNeo()) {
        // Without the switch mode the partial mode is ignored on Neo: a group size of 127 gives
        // 0x6D007F. With both modes set to 1, 127 gives 0x75007F.
        const u32 value = wd_switch_only_on_eop_mode == 0
                              ? prim_group_sz_minus_one + 0x6D0000
                              : prim_group_sz_minus_one + (partial_vs_wave_mode << 16) + 0x740000;
        run.Set(0, 0xC0017900).Set(1, 0x40000258).Set(2, value);
    } else {
        run.Set(0, 0xC0016900)
            .Set(1, 0x2AA)
            .Set(2, prim_group_sz_minus_one + (partial_vs_wave_mode << 16));
    }
    return Write(cmdbuf, size, ok, run);
}

s32 PS4_SYSV_ABI sceGnmResetVgtControl(u32* cmdbuf, u32 size) noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    Run run;
    // Writes the same packets as sceGnmSetVgtControl with fixed values: on Neo those of group size
    // 127 with both modes 0, otherwise those of 255 with the partial mode 0.
    if (IsNeo()) {
        run.Set(0, 0xC0017900).Set(1, 0x40000258).Set(2, 0x6D007F);
    } else {
        run.Set(0, 0xC0016900).Set(1, 0x2AA).Set(2, 0xFF);
    }
    return Write(cmdbuf, size, true, run);
}

s32 PS4_SYSV_ABI sceGnmSetupMipStatsReport(void* output_buffer, u32 size_in_bytes,
                                           u8 intervals_between_reports,
                                           u8 num_reports_before_reset,
                                           u32 mip_stats_reset_force) noexcept {
    LOG_DEBUG(Lib_GnmDriver,
              "output_buffer = {}, size = {:#x}, intervals = {}, reports = {}, force = {}",
              fmt::ptr(output_buffer), size_in_bytes, intervals_between_reports,
              num_reports_before_reset, mip_stats_reset_force);
    // A null buffer or one not aligned to 64 bytes gets its own code, distinct from the size error
    // below.
    if (output_buffer == nullptr || reinterpret_cast<uintptr_t>(output_buffer) % 64 != 0) {
        return static_cast<s32>(0x80000001);
    }
    // Accepted sizes are multiples of 0x800 plus 0x40, starting at 0x1040: 0x1840 passes, 0x1000
    // and 0x1800 do not.
    if (size_in_bytes < 0x1040 || size_in_bytes % 0x800 != 0x40) {
        return static_cast<s32>(0x80000002);
    }
    // The buffer is zeroed whole: it must be guest memory.
    if (!InGuestMemory(output_buffer, size_in_bytes)) {
        return static_cast<s32>(0x80000001);
    }
    // Must come before the first dword is set to 0x40, or it would wipe that value.
    std::memset(output_buffer, 0, size_in_bytes);
    *static_cast<u32*>(output_buffer) = 0x40;
    return 0;
}

} // namespace Libraries::GnmDriver
