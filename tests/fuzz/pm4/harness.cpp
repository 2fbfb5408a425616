// The graphics ring walker over a draw and a constant command buffer, with the recording
// rasterizer and video-out port of the command-processor tests, run on the harness's own thread.
//
// The input is a flag byte (bit 0: a rasterizer is bound; bit 1: its draw pipe is on; bit 2: its
// host markers are on), the lengths in dwords of the draw and the constant command buffer (16 bits
// each, little-endian), then words: the draw buffer, the constant buffer and whatever follows.
// The words lie at the start of a region of memory at a fixed address, so packets can name them
// and the memory after them: the bridge calls that the command processor checks and writes guest memory
// with are supplied here over that region. A refusal of the input (an assertion of the walker:
// "Unsupported ring input", nesting, a missing hint) ends the walk by an exception through the
// replaceable last step of the assertion path; a walk that still waits after a bounded number of
// resumptions is given up.
#include <sys/mman.h>

#include <cstring>

#include "fuzz_target.h"
#include "quiet_log.h"
#include "tests/command_processor/recording_rasterizer.h"
#include "tests/command_processor/recording_video_out.h"
#include "video_core/amdgpu/bridge_calls.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

// Above the sanitizer's shadow, below the top of the user address space.
constexpr VAddr kRegionBase = 0x5a5a00000000ull;
constexpr u64 kRegionSize = u64{1} << 20;
constexpr int kMaxResumes = 64;

struct Refused {};

[[noreturn]] void Refuse() {
    throw Refused{};
}

u8* Region() {
    static u8* const region = [] {
        void* at = mmap(reinterpret_cast<void*>(kRegionBase), kRegionSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        FUZZ_CHECK(at == reinterpret_cast<void*>(kRegionBase));
        SetAssertStop(Refuse);
        return static_cast<u8*>(at);
    }();
    return region;
}

// What a walk reads and leaves behind: the register file, the dispatch states, the extents, the
// counters, the notes of pending writes, the nesting depth and the constant RAM.
void Reset(AmdGpu::Liverpool& lp) {
    lp.regs = {};
    lp.last_cb_extent = {};
    lp.last_db_extent = {};
    lp.pipe_dirty = {};
    lp.gfx_reg_checksum = 0;
    lp.indirect_args_addr = 0;
    lp.pixel_counter = 0;
    lp.cblock.Reset();
    lp.pending_fences.clear();
    for (auto& queue : lp.mapped_queues) queue.cs_state = {};
    AmdGpu::g_dcb_depth = 0;
    AmdGpu::g_wait_stalled = false;
    AmdGpu::Liverpool::ConstantEngine::constants_heap.fill(0);
}

}  // namespace

namespace AmdGpu {

// Reaches the walker of one submission, as the command processor's tests do.
class LiverpoolTestAccess {
public:
    static Liverpool::Task Walk(Liverpool& lp, std::span<const u32> dcb, std::span<const u32> ccb) {
        return lp.ProcessGraphics(dcb, ccb, Liverpool::NoSeq);
    }
};

// The bridge calls, over the region.
namespace Bridge {

u64 ClampRangeSize(VAddr address, u64 size) {
    if (address < kRegionBase || address - kRegionBase >= kRegionSize) return 0;
    return std::min(size, kRegionSize - (address - kRegionBase));
}

bool TryWriteBacking(VAddr address, const void* data, u64 size) {
    if (size == 0) return true;
    if (ClampRangeSize(address, size) != size) return false;
    // The runtime's write is a plain copy through another view of the same memory: the data
    // must not lie where it is written.
    const auto from = reinterpret_cast<VAddr>(data);
    FUZZ_CHECK(from + size <= address || address + size <= from);
    std::memcpy(reinterpret_cast<void*>(address), data, size);
    return true;
}

s32 IsNeoMode() { return 0; }
u64 ReadTsc() { return 123456789; }
u64 TscFrequency() { return 1000000000; }
void AfterCopies(Common::UniqueFunction<void> callback) { callback(); }
void ClearInheritedGsBase() {}
void ThreadCpuTimes(u64& user_us, u64& sys_us) { user_us = sys_us = 0; }
void NoteWrite(VAddr, const void*, u64, WriteSource) {}
void NoteWriteIntent(VAddr, const void*, u64, WriteSource) {}
void RecordWrites(bool) {}
std::vector<LoggedWrite> TakeLoggedWrites() { return {}; }

}  // namespace Bridge
}  // namespace AmdGpu

FUZZ_HARNESS(pm4) {
    fuzz::Input in(data, size);
    const uint8_t flags = in.byte();
    const size_t dcb_words = in.byte() | size_t{in.byte()} << 8;
    const size_t ccb_words = in.byte() | size_t{in.byte()} << 8;
    const std::string_view words = in.rest();
    const size_t total = std::min<size_t>(words.size() / 4, kRegionSize / 4);
    u8* region = Region();
    std::memset(region, 0, kRegionSize);
    std::memcpy(region, words.data(), total * 4);
    const std::span<const u32> all{reinterpret_cast<const u32*>(region), total};
    const std::span<const u32> dcb = all.first(std::min(dcb_words, total));
    const std::span<const u32> ccb = all.subspan(dcb.size()).first(std::min(ccb_words, total - dcb.size()));

    // One processor for the run (its thread only waits); each input starts from a fresh state.
    static AmdGpu::Liverpool lp;
    Reset(lp);
    Testing::RecordingVideoOut port;
    Testing::RecordingRasterizer rasterizer(lp);
    if ((flags & 1) != 0) {
        rasterizer.EnablePipe((flags & 2) != 0);
        rasterizer.SetHostMarkers((flags & 4) != 0);
    }
    lp.BindRasterizer((flags & 1) != 0 ? &rasterizer : nullptr);
    lp.SetVoPort(&port);
    bool refused = false;
    {
        AmdGpu::Liverpool::Task walk = AmdGpu::LiverpoolTestAccess::Walk(lp, dcb, ccb);
        try {
            for (int i = 0; i < kMaxResumes && !walk.Done(); ++i) walk.Resume();
        } catch (const Refused&) {
            refused = true;
        }
        FUZZ_CHECK(!refused || walk.Done());
    }
    // Whatever the input, and also when it was refused inside an indirect buffer, the walk leaves
    // the nesting depth where it found it.
    FUZZ_CHECK(AmdGpu::g_dcb_depth == 0);
    lp.BindRasterizer(nullptr);
    lp.SetVoPort(nullptr);
    return 0;
}
