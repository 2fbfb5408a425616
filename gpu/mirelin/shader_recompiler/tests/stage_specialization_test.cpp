// Stage specializations built from Infos whose descriptors lie in their flattened user-data
// buffers: the reuse rule as one table, the image description, and no heap allocation for a
// typical stage.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "assembled_cases.h"
#include "memory/handlers.h"
#include "memory/memory.h"
#include "memory/memory_internal.h"
#include "shader_recompiler/specialization.h"

// Counts the calling thread's heap allocations while a test looks.
namespace {
// Builds stage specializations for pairs of draws and checks when one may be reused for the other.
// Stage and VertexStage hold the inputs of a draw; a test edits them and then calls Specialize,
// which constructs the specialization from the Info and the runtime state. Images, fetch shader
// code and the vertex descriptor table lie in one block of guest memory that is mapped before the
// first test runs. The replaced operator new counts allocations while this per-thread flag is set,
// which lets one test prove that building and comparing does not touch the heap.
thread_local bool g_counting = false;
// Per thread like the flag, so allocations made by other threads do not disturb the count. It is
// not reset automatically; a test sets it to zero before it starts counting.
thread_local int g_allocations = 0;
} // namespace

// Replaces the global operator for the whole program. The default array form forwards here too, so
// array allocations are counted as well.
void* operator new(std::size_t size) {
    if (g_counting) {
        ++g_allocations;
    }
    // A zero size is raised to one because malloc(0) may return null, which would be taken for a
    // failure here.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc{};
}
// Memory now comes from malloc, so both delete forms must be replaced to hand it back to free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace Shader {
namespace {

using AmdGpu::CompSwizzle;

// Image descriptors must name mapped guest memory: 64 KiB of it, mapped once.
constexpr u64 kGuestImages = 0x2000000000ull;
class GuestImages : public ::testing::Environment {
public:
    // The address space is reserved first, then physical memory is allocated and mapped. Both
    // calls are asserted because the descriptors and fetch shaders below point into this block.
    void SetUp() override {
        runtime_memory_reserve();
        int64_t phys = -1;
        ASSERT_EQ(guest_memory::direct_allocate(0, static_cast<int64_t>(memory_direct_size()), 0x10000, 0,
                                                0, &phys),
                  kOk);
        // Passed by pointer as the wanted address; the fixed flag asks for exactly this place,
        // which the constants below rely on.
        void* at = reinterpret_cast<void*>(kGuestImages);
        ASSERT_EQ(guest_memory::direct_map(&at, 0x10000, kProtCpuRead | kProtCpuWrite, kMapFixed, phys, 0),
                  kOk);
    }
};
// Registering during static initialization gets the environment in place before the tests start.
// GoogleTest takes ownership of the object, and the variable exists just to run the call.
[[maybe_unused]] ::testing::Environment* const g_guest_images =
    ::testing::AddGlobalTestEnvironment(new GuestImages);

// Flat-buffer positions of each descriptor: buffers 0, 4; images 8, 16; sampler 24; guard 28.
constexpr u16 kBuffer[2] = {0, 4};
// An image takes eight dwords and a buffer or sampler four, so the positions leave no gaps and do
// not overlap: the images fill 8 to 23, the sampler 24 to 27, and the guard count is the single
// dword at 28.
constexpr u16 kImage[2] = {8, 16};
constexpr u16 kSampler = 24;
constexpr u16 kGuard = 28;

// Loads all N dwords from consecutive positions. For the sampler that is mask 15 with offsets 24
// to 27; for an image the mask is 255, the most an eight-bit mask can hold, so N must not exceed
// 8. N cannot be deduced, so callers name both template arguments.
template <typename T, size_t N>
void Load(SharpFetch<T>& fetch, u16 offset) {
    fetch.load_mask = static_cast<u8>((1u << N) - 1);
    for (u16 i = 0; i < N; ++i) {
        fetch.offsets[i] = static_cast<u16>(offset + i);
    }
}

// One stage of one draw: an Info over its own user data, two buffers, two images (the second
// guarded), one sampler, with the descriptors written into the flat buffer.
struct Stage {
    // Info is built over a span of this array, so the array has to live as long as info does.
    std::array<u32, 16> user_data{};
    std::vector<u32> code{0};
    std::unique_ptr<Info> info;
    RuntimeInfo runtime;
    Backend::Bindings start{};
    // These are the editable copies of the descriptors. Changing them has no effect until
    // Specialize writes them into the flat buffer.
    AmdGpu::Buffer buffers[2]{};
    AmdGpu::Image images[2]{};
    AmdGpu::Sampler sampler{};
    // Above the guard's threshold of 0, so the second image is active by default; a test sets 0 to
    // make it inactive.
    u32 guard_count = 5;

    // Every stage starts with the same contents, so two untouched stages describe the same draw
    // and a table row has to state just its difference.
    explicit Stage(HwStage hw = HwStage::Fragment, SwStage sw = SwStage::Fragment)
        : runtime{sw, hw} {
        info = std::make_unique<Info>(hw, sw,
                                      ShaderParams{std::span<const u32, 16>{user_data}, code, 0x1234});
        for (int i = 0; i < 2; ++i) {
            BufferResource buffer{};
            Load<AmdGpu::Buffer, 4>(buffer.sharp_fetch, kBuffer[i]);
            // Only the second buffer is formatted, so a change of format can be tried both where
            // it matters and where it does not.
            buffer.is_formatted = i == 1;
            info->buffers.push_back(buffer);
            buffers[i].base_address = 0x100000 + i * 0x1000;
            buffers[i].num_records = 64;
            buffers[i].stride = 16;
            buffers[i].data_format = AmdGpu::DataFormat::Format32_32_32_32;
            buffers[i].num_format = AmdGpu::NumberFormat::Float;
            buffers[i].dst_sel_x = CompSwizzle::Red;
            buffers[i].dst_sel_y = CompSwizzle::Green;
            buffers[i].dst_sel_z = CompSwizzle::Blue;
            buffers[i].dst_sel_w = CompSwizzle::Alpha;

            ImageResource image{};
            Load<AmdGpu::Image, 8>(image.sharp_fetch, kImage[i]);
            if (i == 1) {
                image.uniform_guard.enabled = true;
                image.uniform_guard.proven_uses = 1;
                image.uniform_guard.threshold = 0;
                Load<u32, 1>(image.uniform_guard.count, kGuard);
            }
            info->images.push_back(image);
            // The descriptor holds the address in units of 256 bytes, hence the shift. The second
            // image lies 256 bytes after the first, inside the mapped block.
            images[i].base_address = (kGuestImages >> 8) + static_cast<u64>(i);
            images[i].data_format = AmdGpu::DataFormat::Format8_8_8_8;
            images[i].num_format = AmdGpu::NumberFormat::Unorm;
            images[i].type = AmdGpu::ImageType::Color2D;
            images[i].dst_sel_x = CompSwizzle::Red;
            images[i].dst_sel_y = CompSwizzle::Green;
            images[i].dst_sel_z = CompSwizzle::Blue;
            images[i].dst_sel_w = CompSwizzle::Alpha;
        }
        SamplerResource sampler_resource{};
        Load<AmdGpu::Sampler, 4>(sampler_resource.sharp_fetch, kSampler);
        info->samplers.push_back(sampler_resource);
        sampler.force_unnormalized = 1;
        // A nonzero mask says that the stage reads user data, which makes the user-data start
        // counter part of the comparison.
        info->ud_mask.mask = 0x3;
        // 32 dwords cover every position used, the highest being the guard at 28, so the copies in
        // Specialize stay in bounds.
        info->flattened_ud_buf.assign(32, 0);
    }

    // Writes the descriptors into the flat buffer and builds the specialization.
    StageSpecialization Specialize() {
        // The flat buffer is rewritten on every call, so edits made between two calls are picked
        // up. The Info's own resources, such as a written flag, are read as they stand.
        auto& flat = info->flattened_ud_buf;
        for (int i = 0; i < 2; ++i) {
            std::memcpy(flat.data() + kBuffer[i], &buffers[i], sizeof(buffers[i]));
            std::memcpy(flat.data() + kImage[i], &images[i], sizeof(images[i]));
        }
        std::memcpy(flat.data() + kSampler, &sampler, sizeof(sampler));
        flat[kGuard] = guard_count;
        return StageSpecialization{*info, runtime, Profile{}, start};
    }
};

TEST(StageSpecialization, ReuseRuleAsOneTable) {
    struct Case {
        const char* name;
        std::function<void(Stage&)> stored; // changes to the stored draw
        // Either change may be left empty, meaning that side keeps the default draw.
        std::function<void(Stage&)> current; // changes to the current draw
        bool equal;
    };
    // Unbinds both buffers by giving them no records and both images by giving them a zero
    // address. What remains is a stage whose binding numbers matter to no descriptor.
    const auto no_descriptors = [](Stage& s) {
        for (auto& b : s.buffers) b.num_records = 0;
        for (auto& i : s.images) i.base_address = 0;
    };
    // A buffer unbound now matches whatever was stored, but the reverse holds only if the bound
    // buffer happens to equal a default element, as with stride 0 and no format. Swizzles count
    // for storage images, so that row marks the image as written on both sides and lets only the
    // swizzle differ. Without bound descriptors the unified and buffer starts are ignored, while
    // the user-data start still counts if the stage reads user data.
    const Case cases[] = {
        {"same draw", {}, {}, true},
        {"buffer base address and size", {}, [](Stage& s) { s.buffers[0].base_address = 0x900000; s.buffers[0].num_records = 7; }, true},
        {"buffer stride", {}, [](Stage& s) { s.buffers[0].stride = 32; }, false},
        {"formatted buffer's format", {}, [](Stage& s) { s.buffers[1].data_format = AmdGpu::DataFormat::Format32; }, false},
        {"unformatted buffer's format", {}, [](Stage& s) { s.buffers[0].data_format = AmdGpu::DataFormat::Format32; }, true},
        {"buffer unbound now, bound when stored", {}, [](Stage& s) { s.buffers[0].num_records = 0; }, true},
        {"buffer bound now, unbound when stored", [](Stage& s) { s.buffers[0].num_records = 0; }, {}, false},
        {"bound now equals the default element", [](Stage& s) { s.buffers[0].num_records = 0; },
         [](Stage& s) { s.buffers[0].stride = 0; }, true},
        {"sampled image swizzle", {}, [](Stage& s) { s.images[0].dst_sel_x = CompSwizzle::Blue; }, true},
        {"storage image swizzle",
         [](Stage& s) { s.info->images[0].is_written = true; },
         [](Stage& s) { s.info->images[0].is_written = true; s.images[0].dst_sel_x = CompSwizzle::Blue; }, false},
        {"image becomes inactive", {}, [](Stage& s) { s.guard_count = 0; }, false},
        {"inactive in both", [](Stage& s) { s.guard_count = 0; }, [](Stage& s) { s.guard_count = 0; }, true},
        {"image number format class", {}, [](Stage& s) { s.images[0].num_format = AmdGpu::NumberFormat::Uint; }, false},
        {"sampler degamma", {}, [](Stage& s) { s.sampler.force_degamma = 1; }, false},
        {"sampler address and filter", {}, [](Stage& s) { s.sampler.force_unnormalized = 1; }, true},
        {"start counters with descriptors", {}, [](Stage& s) { s.start.unified = 3; }, false},
        {"no descriptors, other unified start", no_descriptors,
         [&](Stage& s) { no_descriptors(s); s.start.unified = 3; s.start.buffer = 2; }, true},
        {"no descriptors, other user-data start", no_descriptors,
         [&](Stage& s) { no_descriptors(s); s.start.user_data = 1; }, false},
        {"no descriptors, no user data read", [&](Stage& s) { no_descriptors(s); s.info->ud_mask.mask = 0; },
         [&](Stage& s) { no_descriptors(s); s.start.user_data = 1; }, true},
        {"fragment runtime: samples", {}, [](Stage& s) { s.runtime.hw.fs.num_samples = 4; }, false},
    };
    for (const Case& c : cases) {
        Stage left;
        Stage right;
        // Calling an empty std::function throws, so rows without a change must be skipped here.
        if (c.stored) c.stored(left);
        if (c.current) c.current(right);
        const StageSpecialization a = left.Specialize();
        const StageSpecialization b = right.Specialize();
        // The order of operands matters: the stored specialization is on the left and the current
        // one on the right. Swapping them would turn the bound and unbound rows around.
        EXPECT_EQ(a == b, c.equal) << c.name;
    }
}

TEST(StageSpecialization, RuntimeFieldsByStage) {
    struct Case {
        const char* name;
        HwStage hw;
        SwStage sw;
        // Applied to the current side alone, so the named field is the only difference between the
        // two stages.
        std::function<void(RuntimeInfo&)> change;
        bool equal;
    };
    // Shared memory size is the one field here that does not prevent reuse; workgroup size,
    // invocation count and step rate each do.
    const Case cases[] = {
        {"geometry invocations", HwStage::Geometry, SwStage::Geometry, [](RuntimeInfo& r) { r.hw.gs.num_invocations = 2; }, false},
        {"compute shared memory", HwStage::Compute, SwStage::Compute, [](RuntimeInfo& r) { r.hw.cs.shared_memory_size = 1024; }, true},
        {"compute workgroup", HwStage::Compute, SwStage::Compute, [](RuntimeInfo& r) { r.hw.cs.workgroup_size[0] = 64; }, false},
        {"vertex step rate", HwStage::Vertex, SwStage::Vertex, [](RuntimeInfo& r) { r.sw.vs.step_rate_0 = 2; }, false},
    };
    for (const Case& c : cases) {
        Stage left{c.hw, c.sw};
        Stage right{c.hw, c.sw};
        c.change(right.runtime);
        const StageSpecialization a = left.Specialize();
        const StageSpecialization b = right.Specialize();
        EXPECT_EQ(a == b, c.equal) << c.name;
        EXPECT_TRUE(b.vs_attribs.empty()) << "no fetch shader, no attribute elements";
    }
}

TEST(StageSpecialization, ElementsAndBits) {
    Stage stage;
    // Drops the count to the guard's threshold, which makes the second image inactive while the
    // first stays bound.
    stage.guard_count = 0;
    stage.info->images[0].is_written = true;
    stage.images[0].type = AmdGpu::ImageType::Cube;
    const StageSpecialization spec = stage.Specialize();
    ASSERT_EQ(spec.buffers.size(), 2u);
    ASSERT_EQ(spec.images.size(), 2u);
    // Bits follow the order of the resources: 0 and 1 are the buffers, 2 and 3 the images.
    EXPECT_TRUE(spec.bitset.test(0) && spec.bitset.test(1) && spec.bitset.test(2));
    EXPECT_FALSE(spec.bitset.test(3)) << "the inactive image fetches with a zero base";
    EXPECT_TRUE(spec.images[1].is_inactive);
    // An inactive image still takes one binding, so the count does not fall to zero with it.
    EXPECT_EQ(spec.images[1].num_bindings, 1u);
    const ImageSpecialization& storage = spec.images[0];
    EXPECT_TRUE(storage.is_storage);
    EXPECT_TRUE(storage.is_cube);
    // A cube written as storage is described as a 2D array, and the separate cube flag keeps the
    // original type known.
    EXPECT_EQ(storage.type, AmdGpu::ImageType::Color2DArray);
    EXPECT_EQ(storage.dst_select.r, CompSwizzle::Red);
    EXPECT_FALSE(storage.is_srgb);
    EXPECT_EQ(spec.buffers[1].num_format, static_cast<u32>(AmdGpu::NumberFormat::Float));
    // The descriptor does carry a format, but this buffer is not formatted, so the field stays
    // zero and cannot affect a comparison.
    EXPECT_EQ(spec.buffers[0].data_format, 0u) << "unformatted: no format";
    // A placeholder equals nothing, itself included.
    const StageSpecialization placeholder;
    EXPECT_FALSE(placeholder == spec);
    // Equality is therefore not reflexive: code that searches for an equal entry will not find a
    // placeholder, not even by comparing it with itself.
    EXPECT_FALSE(placeholder == placeholder);
}

TEST(StageSpecialization, BuildingAndComparingATypicalStageAllocatesNothing) {
    Stage left;
    Stage right;
    // A different address keeps the two draws equal but makes their descriptors differ, so the
    // comparison is not between identical inputs.
    right.buffers[0].base_address = 0x700000;
    // Warm up whatever is made once (logging state, statics).
    (void)(left.Specialize() == right.Specialize());
    g_allocations = 0;
    g_counting = true;
    // Carries the result out of the counted region, so that the expectations, which may allocate
    // themselves, run after counting has stopped.
    bool equal = false;
    {
        // Both constructions and the comparison happen while counting is on, so an allocation in
        // any of them would be seen.
        const StageSpecialization a = left.Specialize();
        const StageSpecialization b = right.Specialize();
        equal = a == b;
    }
    g_counting = false;
    EXPECT_TRUE(equal);
    EXPECT_EQ(g_allocations, 0);
    // The counter sees allocations at all.
    g_counting = true;
    // Calls the operator directly because a compiler may remove a new-expression whose memory is
    // not used, and the count would then stay at zero.
    void* probe = ::operator new(16);
    g_counting = false;
    ::operator delete(probe);
    // The counter was not reset after the measured region, so 1 also relies on the 0 expected
    // above.
    EXPECT_EQ(g_allocations, 1);
}

// Vertex stages whose fetch shaders (assembled by LLVM) and descriptor table lie in guest memory.
constexpr VAddr kFetchCode[2] = {kGuestImages + 0x8000, kGuestImages + 0x8400};
// All of this fits in the mapped 64 KiB: fetch shaders at 0x8000 and 0x8400, the table at 0x9000.
// The first shader must stay within 0x400 bytes, or copying the second would overwrite its end.
constexpr VAddr kTable = kGuestImages + 0x9000;

struct VertexStage {
    // As in Stage, info is built over this array, so it must outlive info.
    std::array<u32, 16> user_data{};
    std::vector<u32> code{0};
    std::unique_ptr<Info> info;
    RuntimeInfo runtime{SwStage::Vertex, HwStage::Vertex};

    explicit VertexStage(int which) {
        // Each guest address is split into a low and a high dword. For the first shader,
        // 0x2000008000 becomes 0x8000 and 0x20; the table address follows in dwords 2 and 3.
        user_data[0] = static_cast<u32>(kFetchCode[which]);
        user_data[1] = static_cast<u32>(kFetchCode[which] >> 32);
        user_data[2] = static_cast<u32>(kTable);
        user_data[3] = static_cast<u32>(kTable >> 32);
        info = std::make_unique<Info>(HwStage::Vertex, SwStage::Vertex,
                                      ShaderParams{std::span<const u32, 16>{user_data}, code, 0x55});
        info->has_fetch_shader = true;
        // The pointer to the fetch shader starts at user data 0, matching the two dwords written
        // above.
        info->fetch_shader_sgpr_base = 0;
    }
    StageSpecialization Specialize() {
        return StageSpecialization{*info, runtime, Profile{}, {}};
    }
};

AmdGpu::Buffer VertexBuffer(AmdGpu::NumberFormat format, CompSwizzle x) {
    AmdGpu::Buffer buffer{};
    buffer.base_address = 0x300000;
    buffer.num_records = 100;
    // Twelve bytes are three 32-bit components, in line with the format. There is no fourth
    // component in memory, so w selects the constant one.
    buffer.stride = 12;
    buffer.data_format = AmdGpu::DataFormat::Format32_32_32;
    buffer.num_format = format;
    buffer.dst_sel_x = x;
    buffer.dst_sel_y = CompSwizzle::Green;
    buffer.dst_sel_z = CompSwizzle::Blue;
    buffer.dst_sel_w = CompSwizzle::One;
    return buffer;
}

// The position counts dwords, so 4 means byte 16. A descriptor is four dwords long, and positions
// must therefore be multiples of four to avoid overlap.
void PutDescriptor(u32 dword, const AmdGpu::Buffer& buffer) {
    std::memcpy(reinterpret_cast<void*>(kTable + dword * 4), &buffer, sizeof(buffer));
}

TEST(StageSpecialization, VertexAttributesFromAssembledFetchShaders) {
    const GcnTest::AssembledCases cases{"fetch"};
    for (int i = 0; i < 2; ++i) {
        const auto words = cases.Words(i == 0 ? "case_two_attributes" : "case_typed");
        // The code has to be in guest memory before a VertexStage is specialized, because the
        // fetch shader is read from there through the user-data pointer.
        std::memcpy(reinterpret_cast<void*>(kFetchCode[i]), words.data(), words.size_bytes());
    }
    // The first descriptor stays the same in every row, while positions 4 and 8 both receive the
    // varied one. All three are rewritten each time, so nothing is left over from the row before.
    const auto table = [](AmdGpu::NumberFormat format, CompSwizzle x) {
        PutDescriptor(0, VertexBuffer(AmdGpu::NumberFormat::Float, CompSwizzle::Red));
        PutDescriptor(4, VertexBuffer(format, x));
        PutDescriptor(8, VertexBuffer(format, x));
    };
    // Must come before the stored stage is specialized, since the attribute elements are taken
    // from the table at that moment.
    table(AmdGpu::NumberFormat::Float, CompSwizzle::Red);
    VertexStage stored{0};
    const StageSpecialization base = stored.Specialize();
    // The checks below index the attributes, so the test stops here if the fetch shader was not
    // decoded.
    ASSERT_TRUE(base.fetch_shader_data.has_value());
    ASSERT_EQ(base.vs_attribs.size(), 2u);
    EXPECT_EQ(base.vs_attribs[1].num_class, AmdGpu::NumberClass::Float);
    EXPECT_EQ(base.vs_attribs[1].dst_select.a, CompSwizzle::One);

    struct Case {
        const char* name;
        // Index into kFetchCode: 0 is the shader the stored stage uses, 1 the other one.
        int fetch;
        AmdGpu::NumberFormat format;
        CompSwizzle x;
        bool equal;
    };
    const Case rows[] = {
        {"same fetch shader and descriptors", 0, AmdGpu::NumberFormat::Float, CompSwizzle::Red, true},
        {"attribute number class", 0, AmdGpu::NumberFormat::Uint, CompSwizzle::Red, false},
        {"attribute swizzle", 0, AmdGpu::NumberFormat::Float, CompSwizzle::Blue, false},
        {"another fetch shader", 1, AmdGpu::NumberFormat::Float, CompSwizzle::Red, false},
    };
    for (const Case& row : rows) {
        // This overwrites the table that base was built from. The format and swizzle rows still
        // compare unequal, so base holds what it read earlier and does not look at the table
        // again.
        table(row.format, row.x);
        VertexStage current{row.fetch};
        const StageSpecialization spec = current.Specialize();
        EXPECT_EQ(base == spec, row.equal) << row.name;
    }
    // A vertex stage without a fetch shader has no attribute elements.
    VertexStage bare{0};
    // The user data still points to valid code, so the flag alone decides whether a fetch shader
    // is read.
    bare.info->has_fetch_shader = false;
    EXPECT_TRUE(bare.Specialize().vs_attribs.empty());
}

} // namespace
} // namespace Shader
