// Stage specializations built from real descriptors: buffers, images and samplers whose V#, T#
// and S# come from immediates, user data and the flat buffer, fetch shaders assembled by LLVM in
// guest memory; the reuse rules as one table; no heap use for a typical stage; program
// permutations and placeholders.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assembled_cases.h"
#include "fault/fault.h"
#include "memory/handlers.h"
#include "shader_recompiler/specialization.h"
#include "tests/test_util.h"
#include "translate_fixture.h"
#include "video_core/renderer_vulkan/vk_program.h"

namespace {
// While this flag is true, the replaced operator new below adds one to `allocations` for each
// request. A test raises it just around the code it measures and lowers it before its assertions,
// whose own heap use would otherwise be counted.
std::atomic<bool> counting{false};
std::atomic<u64> allocations{0};
} // namespace

// Kept out of line: inlined into their callers, GCC 12 takes the malloc and free inside for a
// mismatched pair (-Wmismatched-new-delete).
[[gnu::noinline]] void* operator new(std::size_t size) {
    // Relaxed order is enough for a test that allocates and reads the count on one thread. The
    // flag is global, so an allocation made by another thread while it is set would be counted
    // too.
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    // malloc(0) may return null, which the code below would take for a failed allocation, so an
    // empty request asks for one byte and still gets a pointer of its own.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc{};
}
// Memory from the replaced operator new comes from malloc, so it has to go back through free. The
// default array forms forward to these scalar ones, which keeps arrays matched and counted as
// well.
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form is picked where the size is known at the call. It has to be replaced together
// with the unsized one, or such calls would not be sure to end in free.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace Shader {
namespace {

constexpr VAddr Mapped = 0x2000000000ULL; // image bases, fetch shaders, descriptor tables
// The descriptor table starts 0x1000 bytes into the mapping, past the fetch shader that a test
// copies to offset 0x800.
constexpr VAddr Table = Mapped + 0x1000;

using Dwords4 = std::array<u32, 4>;
using Dwords8 = std::array<u32, 8>;

// The stride sits in the upper half of dword 1, above the high base address bits, which stay zero
// here. The default dword 3 equals 0x7FAC | (4 << 15), so a case that writes 0x7FAC | (10 << 15)
// changes the data format and nothing else.
Dwords4 BufferDesc(u32 base, u32 stride, u32 num_records, u32 dw3 = 0x00027FAC) {
    return {base, stride << 16, num_records, dw3};
}

// A 2D image at `base` (256-byte aligned, in the mapped range).
Dwords8 ImageDesc(VAddr base, u32 data_format = 10, u32 num_format = 0, u32 dst_sel = 0xFAC,
                  u32 levels = 1) {
    // The address is stored in units of 256 bytes: Mapped + 0x100 becomes 0x20000001. Lower bits
    // are lost in the shift, so two bases closer than 256 bytes could give the same descriptor.
    const u64 address = base >> 8;
    // Dword 1 shares its bits between the top of the address, the data format from bit 20 and the
    // number format from bit 26. Dword 3 stores the last level, not the count, so four levels are
    // written as 3.
    return {static_cast<u32>(address),
            static_cast<u32>(address >> 32) | (data_format << 20) | (num_format << 26),
            63 | (63u << 14),
            dst_sel | ((levels - 1) << 16) | (9u << 28),
            0,
            0,
            0,
            0};
}

// Puts the descriptor into the fetch itself. A load mask of zero says that no dword is loaded, so
// the offsets of an earlier setup no longer matter and the immediates supply the whole value.
template <typename T>
void Immediate(SharpFetch<T>& fetch, const std::array<u32, SharpFetch<T>::NumDwords>& dwords) {
    fetch.immediates = dwords;
    fetch.load_mask = 0;
}

// One stage with two buffers (the first in user data s[4:7], the second in the flat buffer after
// the user data), a sampled image (flat buffer) and a storage image, and a sampler.
struct Stage {
    // The arrays stand before `info` because members are initialized in order of declaration and
    // `info` is constructed from them. Tests edit `ud` after construction, and the next Build()
    // picks the edits up.
    std::array<u32, 16> ud{};
    std::array<u32, 4> code{};
    Info info;
    RuntimeInfo runtime;
    Backend::Bindings start{0, 0, 0};

    // Info takes the hardware stage first and RuntimeInfo the software stage first; the two
    // argument lists are not interchangeable.
    Stage(HwStage hw, SwStage sw) : info{hw, sw, ShaderParams{ud, code, 0xC0DE}}, runtime{sw, hw} {
        // Bits 4 to 7 mark s[4:7], the registers that hold the first buffer's descriptor, as the
        // user data this shader reads.
        info.ud_mask.mask = 0xF0;
        const Dwords4 buffer0 = BufferDesc(0x1000, 16, 64);
        std::copy(buffer0.begin(), buffer0.end(), ud.begin() + 4);
        BufferResource in_ud{};
        // Four mask bits load four dwords. Offsets below 16 land in the user data at the front of
        // the flat buffer, so 4 to 7 name ud[4] to ud[7].
        in_ud.sharp_fetch.load_mask = 0xF;
        in_ud.sharp_fetch.offsets = {4, 5, 6, 7};
        info.buffers.push_back(in_ud);
        BufferResource in_flat{};
        in_flat.sharp_fetch.load_mask = 0xF;
        // Offsets from 16 on lie behind the user data and map to `flat_extra` less 16. Offset 19,
        // the format dword of this buffer, is therefore flat_extra[3].
        in_flat.sharp_fetch.offsets = {16, 17, 18, 19};
        in_flat.is_formatted = true;
        info.buffers.push_back(in_flat);

        ImageResource sampled{};
        sampled.sharp_fetch.load_mask = 0xFF;
        // Offsets 20 to 27 map to flat_extra[4] to flat_extra[11], just behind the second buffer's
        // four dwords.
        sampled.sharp_fetch.offsets = {20, 21, 22, 23, 24, 25, 26, 27};
        info.images.push_back(sampled);
        ImageResource storage{};
        Immediate(storage.sharp_fetch, ImageDesc(Mapped + 0x200));
        storage.is_written = true;
        info.images.push_back(storage);

        SamplerResource sampler{};
        Immediate(sampler.sharp_fetch, {1u << 15, 0, 0, 0});
        info.samplers.push_back(sampler);

        // Twelve dwords: four for the second buffer and eight for the sampled image.
        flat_extra.resize(12);
        const Dwords4 buffer1 = BufferDesc(0x2000, 32, 128);
        std::copy(buffer1.begin(), buffer1.end(), flat_extra.begin());
        const Dwords8 image = ImageDesc(Mapped + 0x100);
        std::copy(image.begin(), image.end(), flat_extra.begin() + 4);
    }

    // Can be called again after any edit to the stage, since each call rebuilds the flat buffer
    // from the current user data and `flat_extra` before it specializes.
    StageSpecialization Build(const Profile& profile = {}) {
        // The size has to be set before the refresh, so that the buffer has room for the copy that
        // follows: 16 dwords of user data plus 12 more make 28.
        info.srt_info.flattened_bufsize_dw = 16 + static_cast<u32>(flat_extra.size());
        info.RefreshFlatBuf();
        std::copy(flat_extra.begin(), flat_extra.end(), info.flattened_ud_buf.begin() + 16);
        return StageSpecialization{info, runtime, profile, start};
    }

    std::vector<u32> flat_extra;
};

class StageSpecializationTest : public MemoryTest {
protected:
    static void SetUpTestSuite() {
        runtime_fault_install();
    }
    void SetUp() override {
        MemoryTest::SetUp();
        map_direct_at(Mapped, 2 * kPage, kRW | kProtGpuRead);
    }
};

// Each case edits two otherwise equal stages and states whether the earlier permutation may serve
// the current one. A record count of zero means an unbound buffer. A buffer unbound now accepts
// whatever was compiled, while one bound now against an unbound earlier one is accepted only with
// stride zero.
TEST_F(StageSpecializationTest, TheReuseRules) {
    struct Case {
        const char* what;
        std::function<void(Stage&)> stored; // the permutation compiled earlier
        std::function<void(Stage&)> current;
        bool reused;
    };
    auto nothing = [](Stage&) {};
    auto image_dw = [](Stage& s, u32 dword, u32 value) { s.flat_extra[4 + dword] = value; };
    const std::vector<Case> cases{
        {"same draw", nothing, nothing, true},
        {"buffer base address", nothing, [](Stage& s) { s.ud[4] = 0x9000; }, true},
        {"non-zero record count", nothing, [](Stage& s) { s.ud[6] = 7; }, true},
        {"buffer stride", nothing, [](Stage& s) { s.ud[5] = 8u << 16; }, false},
        {"formatted buffer's format", nothing,
         [](Stage& s) { s.flat_extra[3] = 0x00007FAC | (10u << 15); }, false},
        {"unformatted buffer's format", nothing,
         [](Stage& s) { s.ud[7] = 0x00007FAC | (10u << 15); }, true},
        {"buffer unbound now", nothing, [](Stage& s) { s.ud[6] = 0; }, true},
        {"buffer bound now, default element", [](Stage& s) { s.ud[6] = 0; },
         [](Stage& s) { s.ud[5] = 0; }, true},
        {"buffer bound now, with a stride", [](Stage& s) { s.ud[6] = 0; }, nothing, false},
        {"sampled image swizzle", nothing, [&](Stage& s) { image_dw(s, 3, 0xE8C | (9u << 28)); },
         true},
        {"sampled image base", nothing,
         [&](Stage& s) { image_dw(s, 0, static_cast<u32>((Mapped + 0x300) >> 8)); }, true},
        {"sampled image turns integer", nothing,
         [&](Stage& s) { image_dw(s, 1, (10u << 20) | (4u << 26)); }, false},
        {"storage image swizzle", nothing,
         [](Stage& s) {
             // Base and format stay as the constructor set them, so only the swizzle differs. The
             // same 0xE8C on the sampled image above still allows reuse.
             Immediate(s.info.images[1].sharp_fetch,
                       ImageDesc(Mapped + 0x200, 10, 0, 0xE8C));
         },
         false},
        {"sampler's unnormalized bit", nothing,
         [](Stage& s) { Immediate(s.info.samplers[0].sharp_fetch, {0, 0, 0, 0}); }, false},
        {"sampler's other fields", nothing,
         [](Stage& s) { Immediate(s.info.samplers[0].sharp_fetch, {(1u << 15) | 7, 9, 9, 9}); },
         true},
        {"start counters", nothing, [](Stage& s) { s.start.unified = 3; }, false},
        {"geometry invocations",
         [](Stage& s) {
             // Initialize comes before the stage's own field is set. `info` stays a fragment stage
             // on both sides, so the invocation count is the one difference.
             s.runtime.Initialize(SwStage::Geometry, HwStage::Geometry);
             s.runtime.hw.gs.num_invocations = 1;
         },
         [](Stage& s) {
             s.runtime.Initialize(SwStage::Geometry, HwStage::Geometry);
             s.runtime.hw.gs.num_invocations = 2;
         },
         false},
        {"compute shared memory size",
         [](Stage& s) {
             // Here a difference is accepted: a permutation built with 1024 still serves a stage
             // with 4096.
             s.runtime.Initialize(SwStage::Compute, HwStage::Compute);
             s.runtime.hw.cs.shared_memory_size = 1024;
         },
         [](Stage& s) {
             s.runtime.Initialize(SwStage::Compute, HwStage::Compute);
             s.runtime.hw.cs.shared_memory_size = 4096;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both stages are made anew for each case, so no edit leaks into the next one.
        Stage stored_stage{HwStage::Fragment, SwStage::Fragment};
        c.stored(stored_stage);
        const StageSpecialization stored = stored_stage.Build();
        Stage current_stage{HwStage::Fragment, SwStage::Fragment};
        c.current(current_stage);
        const StageSpecialization current = current_stage.Build();
        // The stored side must stand on the left, because the comparison is not symmetric: "buffer
        // unbound now" and "buffer bound now, with a stride" are the same pair swapped, and only
        // the first is reused.
        EXPECT_EQ(stored == current, c.reused);
        EXPECT_FALSE(StageSpecialization{} == current); // a placeholder equals nothing
    }
}

TEST_F(StageSpecializationTest, StagesWithoutValidDescriptorsAndTheStartCounters) {
    // Clears the record counts of both buffers and the base addresses of both images. The sampler
    // is left alone and has no bit in the set, which is why the bitset can still be empty.
    auto unbound = [](Stage& s) {
        s.ud[6] = 0;
        s.flat_extra[2] = 0;
        s.flat_extra[4] = 0;
        s.flat_extra[5] = 0;
        Immediate(s.info.images[1].sharp_fetch, ImageDesc(0));
    };
    Stage a{HwStage::Fragment, SwStage::Fragment};
    unbound(a);
    // With no valid resource the first two counters may differ, 1 and 2 against 7 and 8. The user
    // data counter is 3 on both sides and still has to match.
    a.start = {1, 2, 3};
    Stage b{HwStage::Fragment, SwStage::Fragment};
    unbound(b);
    b.start = {7, 8, 3};
    const auto sa = a.Build();
    ASSERT_TRUE(sa.bitset.none());
    EXPECT_TRUE(sa == b.Build());
    b.start.user_data = 4;
    EXPECT_FALSE(sa == b.Build());
    // Only the left-hand stage loses its mask. Its user data counter, 3 against 4, then no longer
    // matters.
    a.info.ud_mask.mask = 0; // the shader reads no user data
    EXPECT_TRUE(a.Build() == b.Build());
}

TEST_F(StageSpecializationTest, InactiveImagesAndMipFallbacks) {
    // The guard makes the image active only when the count exceeds the threshold: with a threshold
    // of 2, a count of 2 leaves it inactive and 3 activates it. Bit 2 belongs to the first image,
    // as the two buffers take bits 0 and 1.
    Stage guarded{HwStage::Fragment, SwStage::Fragment};
    auto& guard = guarded.info.images[0].uniform_guard;
    guard.enabled = true;
    guard.proven_uses = 1;
    guard.threshold = 2;
    Immediate(guard.count, {2});
    const auto inactive = guarded.Build();
    EXPECT_TRUE(inactive.images[0].is_inactive);
    EXPECT_FALSE(inactive.bitset.test(2));
    Immediate(guard.count, {3});
    const auto active = guarded.Build();
    EXPECT_FALSE(active.images[0].is_inactive);
    EXPECT_TRUE(active.bitset.test(2));
    EXPECT_FALSE(inactive == active);
    EXPECT_FALSE(active == inactive);

    Stage mips{HwStage::Compute, SwStage::Compute};
    // In this mode the image takes one binding per mip level, so four levels give four bindings
    // and a descriptor with three levels needs another permutation.
    mips.info.images[1].mip_fallback_mode = MipStorageFallbackMode::DynamicIndex;
    Immediate(mips.info.images[1].sharp_fetch, ImageDesc(Mapped + 0x200, 10, 0, 0xFAC, 4));
    const auto four = mips.Build();
    EXPECT_EQ(four.images[1].num_bindings, 4u);
    Immediate(mips.info.images[1].sharp_fetch, ImageDesc(Mapped + 0x200, 10, 0, 0xFAC, 3));
    EXPECT_FALSE(four == mips.Build());
}

// A written image's format is part of the key exactly when the host cannot read storage images
// without one (the module then declares it).
TEST_F(StageSpecializationTest, WrittenImageFormatsWithoutFormatlessReads) {
    Profile formatless{};
    formatless.supports_image_read_without_format = true;
    for (const bool can_read_without_format : {false, true}) {
        SCOPED_TRACE(can_read_without_format);
        const Profile profile = can_read_without_format ? formatless : Profile{};
        Stage a{HwStage::Compute, SwStage::Compute};
        Stage b{HwStage::Compute, SwStage::Compute};
        // Only the data format differs from the constructor's image, 12 instead of 10, so the
        // outcome hangs on the profile alone.
        Immediate(b.info.images[1].sharp_fetch, ImageDesc(Mapped + 0x200, 12, 0)); // RGBA16 unorm
        EXPECT_EQ(a.Build(profile) == b.Build(profile), can_read_without_format);
    }
    // Atomic images always declare their format.
    Stage a{HwStage::Compute, SwStage::Compute};
    Stage b{HwStage::Compute, SwStage::Compute};
    a.info.images[1].is_atomic = b.info.images[1].is_atomic = true;
    Immediate(a.info.images[1].sharp_fetch, ImageDesc(Mapped + 0x200, 4, 4)); // R32 uint
    Immediate(b.info.images[1].sharp_fetch, ImageDesc(Mapped + 0x200, 4, 5)); // R32 sint
    EXPECT_FALSE(a.Build(formatless) == b.Build(formatless));
}

TEST_F(StageSpecializationTest, VertexAttributesFromAnAssembledFetchShader) {
    GcnTest::AssembledCases cases{"fetch"};
    const std::span<const u32> words = cases.Words("case_typed");
    std::memcpy(reinterpret_cast<void*>(Mapped + 0x800), words.data(), words.size_bytes());
    // Places a descriptor at a dword index of the table: index 8 is byte offset 32.
    auto put = [](u32 dword, Dwords4 desc) {
        std::memcpy(reinterpret_cast<void*>(Table + dword * 4), desc.data(), sizeof(desc));
    };
    put(0, BufferDesc(0x4000, 8, 100, 0x00027FAC));
    put(8, BufferDesc(0x5000, 16, 100, 0x00027FAC));

    // Splits two 64-bit addresses into register pairs, low half first: 0x2000000800 becomes 0x800
    // in s0 and 0x20 in s1. The SGPR base of 0 points at that pair, and s[2:3] lead to the table.
    auto vertex_stage = [&](Stage& s) {
        s.ud[0] = static_cast<u32>(Mapped + 0x800);
        s.ud[1] = static_cast<u32>((Mapped + 0x800) >> 32);
        s.ud[2] = static_cast<u32>(Table);
        s.ud[3] = static_cast<u32>(Table >> 32);
        s.info.has_fetch_shader = true;
        s.info.fetch_shader_sgpr_base = 0;
        // A step rate of 3 makes a wrong choice visible, since the divisors expected below are 0
        // and 1.
        s.runtime.sw.vs.step_rate_0 = 3;
    };
    Stage a{HwStage::Vertex, SwStage::Vertex};
    vertex_stage(a);
    const auto first = a.Build();
    ASSERT_TRUE(first.fetch_shader_data.has_value());
    ASSERT_EQ(first.vs_attribs.size(), 2u);
    // Both descriptors carry the same format dword, so the Uint class here cannot have come from
    // the descriptor.
    EXPECT_EQ(first.vs_attribs[0].num_class, AmdGpu::NumberClass::Uint); // the typed load's
    EXPECT_EQ(first.vs_attribs[1].num_class, AmdGpu::NumberClass::Float);
    EXPECT_EQ(first.vs_attribs[0].divisor, 0u); // indexed by vertex
    EXPECT_EQ(first.vs_attribs[1].divisor, 1u); // indexed by instance, no step rate

    // Another base address: reused. Another swizzle: not.
    put(8, BufferDesc(0x6000, 16, 100, 0x00027FAC));
    Stage b{HwStage::Vertex, SwStage::Vertex};
    vertex_stage(b);
    EXPECT_TRUE(first == b.Build());
    // The base stays at 0x6000, which was just shown not to matter, so the mismatch comes from the
    // swizzle.
    put(8, BufferDesc(0x6000, 16, 100, 0x00027E8C));
    Stage c{HwStage::Vertex, SwStage::Vertex};
    vertex_stage(c);
    EXPECT_FALSE(first == c.Build());

    Stage plain{HwStage::Vertex, SwStage::Vertex};
    const auto without = plain.Build();
    EXPECT_FALSE(without.fetch_shader_data.has_value());
    EXPECT_TRUE(without.vs_attribs.empty());
    EXPECT_FALSE(first == without);
}

TEST_F(StageSpecializationTest, BuildingAndComparingATypicalStageAllocatesNothing) {
    Stage stage{HwStage::Fragment, SwStage::Fragment};
    // Done by hand instead of through Build(), because preparing the flat buffer may allocate and
    // has to happen before counting starts.
    stage.info.srt_info.flattened_bufsize_dw = 16 + static_cast<u32>(stage.flat_extra.size());
    stage.info.RefreshFlatBuf();
    std::copy(stage.flat_extra.begin(), stage.flat_extra.end(),
              stage.info.flattened_ud_buf.begin() + 16);
    const Profile profile{};
    const StageSpecialization stored{stage.info, stage.runtime, profile, stage.start};
    allocations = 0;
    counting = true;
    const StageSpecialization current{stage.info, stage.runtime, profile, stage.start};
    // The result is kept in a plain bool and checked after counting stops, as the test macros may
    // allocate.
    const bool equal = stored == current;
    counting = false;
    EXPECT_TRUE(equal);
    EXPECT_EQ(allocations.load(), 0u);
    // The sizes show that the resources were really specialized, so the zero count is not that of
    // an empty stage.
    EXPECT_EQ(current.buffers.size(), 2u);
    EXPECT_EQ(current.images.size(), 2u);
    EXPECT_EQ(current.samplers.size(), 1u);
}

TEST_F(StageSpecializationTest, ProgramPermutationsAndPlaceholders) {
    Stage stage{HwStage::Fragment, SwStage::Fragment};
    const auto spec = stage.Build();
    Vulkan::Program program{stage.info};
    // Each permutation takes ownership of its own Info. The check inside makes sure there is user
    // data to lose, which gives the later test of the empty template its meaning.
    auto info_with_user_data = [&] {
        auto info = std::make_unique<Info>(stage.info);
        EXPECT_FALSE(info->user_data.empty());
        return info;
    };
    // Inserting at index 2 of an empty program fills indices 0 and 1 with placeholders, hence
    // three modules.
    program.InsertPermut({}, spec, 2, info_with_user_data());
    ASSERT_EQ(program.modules.size(), 3u);
    for (std::size_t i : {0u, 1u}) {
        const auto& placeholder = program.modules[i];
        EXPECT_FALSE(static_cast<bool>(placeholder.module));
        EXPECT_EQ(placeholder.info, nullptr);
        EXPECT_FALSE(placeholder.spec == spec); // never selected
    }
    const Info* const third = program.modules[2].info.get();
    EXPECT_TRUE(program.modules[2].spec == spec);
    EXPECT_TRUE(program.modules[2].info_template->user_data.empty());
    EXPECT_FALSE(program.modules[2].info->user_data.empty());

    // Index 1 holds a placeholder, which is replaced in place: the size stays 3 and the third
    // module keeps the very same Info object.
    program.InsertPermut({}, spec, 1, info_with_user_data());
    EXPECT_EQ(program.modules.size(), 3u);
    EXPECT_TRUE(program.modules[1].spec == spec);
    EXPECT_EQ(program.modules[2].info.get(), third);
    EXPECT_FALSE(program.modules[0].spec == spec);

    // Adding appends even though an equal specialization is already there: 3 modules become 4, and
    // eight more make 12.
    program.AddPermut({}, spec, info_with_user_data());
    EXPECT_EQ(program.modules.size(), 4u);
    // The list grows past its inline capacity.
    for (int i = 0; i < 8; ++i) {
        program.AddPermut({}, spec, info_with_user_data());
    }
    EXPECT_EQ(program.modules.size(), 12u);
}

} // namespace
} // namespace Shader
