// The pipeline key blob: its layout against the byte offsets of the format (16 bytes for a compute
// key, 1,600 for a graphics key without tessellation code), the key and rebuild data read back,
// registration, and a table of damaged blobs that must each be rejected whole.
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "empty_compute_shader.h"
#include "records_support.h"

#include "common/path_util.h"
#include "shim/elf_info.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/vk_cache_records.h"
#include "video_core/renderer_vulkan/vk_pipeline_records.h"

namespace {

using records_test::At;
using records_test::Put;
using records_test::RejectedLine;
using records_test::SmallModule;

namespace fs = std::filesystem;
using Vulkan::ComputePipelineKey;
using Vulkan::GraphicsPipelineKey;
using Support = Vulkan::GraphicsPipelineSerializationSupport;

// Clear() runs before the key is used because the blob carries the key's 352 bytes as they lie in
// memory. The reader refuses set bytes in places such as key offsets 330 and 348, so a field left
// unset could get a good key rejected.
GraphicsPipelineKey ClearedKey() {
    GraphicsPipelineKey key;
    key.Clear();
    return key;
}

// A key as a refresh of a simple textured draw makes it.
GraphicsPipelineKey MakeKey() {
    GraphicsPipelineKey key = ClearedKey();
    // The hashes are arbitrary non-zero values. The slot a hash sits in matters: a graphics key
    // with a hash in slot 5, the compute stage, is refused.
    key.stage_hashes[static_cast<std::size_t>(Shader::SwStage::Fragment)] = 0x1111;
    key.stage_hashes[static_cast<std::size_t>(Shader::SwStage::Vertex)] = 0x3333;
    key.vertex_buffer_formats[0] = vk::Format::eR32G32B32A32Sfloat;
    key.vertex_buffer_formats[1] = vk::Format::eR8G8B8A8Unorm;
    key.num_color_attachments = 1;
    auto& cb = key.color_buffers[0];
    cb.data_format = AmdGpu::DataFormat::Format8_8_8_8;
    cb.num_format = AmdGpu::NumberFormat::Srgb;
    cb.export_format = AmdGpu::ShaderExportFormat::ABGR_FP16;
    cb.swizzle = {AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green, AmdGpu::CompSwizzle::Blue,
                  AmdGpu::CompSwizzle::Alpha};
    // Alpha blending; the alpha fields are not separate, so what they hold is never read.
    key.blend_controls[0].raw = 4u | (5u << 8) | (31u << 16) | (1u << 30);
    // 0xF sets the four low bits, one per colour component. A further bit, 0x10, is refused by the
    // reader, as the damage table shows.
    key.write_masks[0] = vk::ColorComponentFlags{0xF};
    // The 4 samples here, for depth and for colour buffer 0, agree with rasterizationSamples in
    // MakeSupport(). The reader refuses 0 or 6 in these fields.
    key.num_samples = 4;
    key.depth_samples = 4;
    key.color_samples[0] = 4;
    key.mrt_mask = 1;
    key.logic_op = static_cast<AmdGpu::ColorControl::LogicOp>(0xCC);
    key.depth.z_format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
    key.depth.stencil_format = AmdGpu::DepthBuffer::StencilFormat::Stencil8;
    key.raster.prim_type = AmdGpu::PrimitiveType::TriangleList;
    key.raster.polygon_mode = AmdGpu::PolygonMode::Fill;
    key.raster.depth_clip_enable = 1;
    return key;
}

// Builds the rebuild data that goes with MakeKey(), with the same two vertex formats and sample
// count. Entries at index 1 hold values that differ from those at index 0, so the layout test can
// tell whether it reads the right entry. The three shader word lists stay empty and both
// multisample pointers stay null.
Support MakeSupport() {
    Support data;
    data.vertex_attributes.push_back({0, 0, vk::Format::eR32G32B32A32Sfloat, 0});
    data.vertex_attributes.push_back({1, 1, vk::Format::eR8G8B8A8Unorm, 16});
    data.vertex_bindings.push_back({0, 16, vk::VertexInputRate::eVertex});
    data.vertex_bindings.push_back({1, 4, vk::VertexInputRate::eInstance});
    data.divisors.push_back({1, 2});
    data.multisampling.rasterizationSamples = vk::SampleCountFlagBits::e4;
    data.multisampling.sampleShadingEnable = VK_TRUE;
    data.multisampling.minSampleShading = 0.5f;
    return data;
}

// Reads a pipeline key blob as the loaders do: header, key, rebuild data.
struct ReadBack {
    // 99 is neither the graphics kind (0) nor the compute kind (1), so a test can see that the
    // header reader returned without storing a kind.
    u32 kind = 99;
    GraphicsPipelineKey key = ClearedKey();
    Support data;
    ComputePipelineKey compute{0};

    // Takes the blob by value because the archive takes it over; a caller that needs its bytes
    // again passes a copy. With an empty supported function the device check drops out, while the
    // reader's own format rules still apply.
    bool From(std::vector<u8> blob, const std::function<bool(vk::Format)>& supported = {}) {
        Serialization::Archive archive{std::move(blob)};
        if (!Vulkan::ReadPipelineKeyHeader(archive, kind)) {
            return false;
        }
        // Compute rebuild data takes no bytes: the 16 bytes of the blob are the 8 of the header
        // and the 8 of the key. It is still read, so both kinds go through the same sequence of
        // steps.
        if (kind == Vulkan::PipelineKindCompute) {
            Vulkan::ComputePipelineSerializationSupport unused;
            return Serialization::Deserialize(archive, compute) &&
                   Serialization::Deserialize(archive, unused);
        }
        // The archive is read front to back, so the key has to come first. If the key is refused,
        // && stops there and data stays empty.
        return Serialization::Deserialize(archive, key) &&
               Serialization::Deserialize(archive, data, supported);
    }
};

TEST(PipelineRecordsLayout, ComputeKeyBlobIs16Bytes) {
    const ComputePipelineKey key{0x0123'4567'89ab'cdefULL};
    const std::vector<u8> blob = Vulkan::Detail::BuildPipelineKeyBlob(key, {});
    ASSERT_EQ(blob.size(), 16u);
    // The header is two 32-bit words: the format version, 8, then the kind, 1 for compute. The key
    // value follows at byte 8.
    EXPECT_EQ(At<u32>(blob, 0), 8u);
    EXPECT_EQ(At<u32>(blob, 4), 1u);
    EXPECT_EQ(At<u64>(blob, 8), key.value);
    EXPECT_EQ(Vulkan::ComputePipelineKeyName(key), "c_0x0123456789abcdef");
    // Its metadata blob carries the same value in its name.
    EXPECT_EQ(Vulkan::ShaderMetaName(key.value), "0x0123456789abcdef");

    ReadBack out;
    ASSERT_TRUE(out.From(blob));
    EXPECT_EQ(out.kind, Vulkan::PipelineKindCompute);
    EXPECT_EQ(out.compute, key);
}

TEST(PipelineRecordsLayout, GraphicsKeyBlobWithoutTessellationCodeIs1600Bytes) {
    const GraphicsPipelineKey key = MakeKey();
    Support data = MakeSupport();
    // Real addresses make both pointers non-null, so the zeros checked at 1536 + 8 and 1536 + 32
    // show that the builder clears them. With null pointers those checks would pass without
    // proving anything.
    static const u32 sample_mask = 0xF;
    static const int chained = 0;
    data.multisampling.pSampleMask = &sample_mask;
    data.multisampling.pNext = &chained;
    const std::vector<u8> blob = Vulkan::Detail::BuildPipelineKeyBlob(key, data);
    // The terms are the header, the key, three fixed-size lists, the multisample state and two
    // word counts. Each list keeps room for 32 entries plus a 64-bit count, for example 32 * 16 +
    // 8 = 520 for the attributes. Running sums give the offsets used below: 360, 880, 1272, 1536,
    // 1584 and 1592.
    ASSERT_EQ(blob.size(), 8u + 352 + 520 + 392 + 264 + 48 + 8 + 8);
    EXPECT_EQ(At<u32>(blob, 0), 8u);
    EXPECT_EQ(At<u32>(blob, 4), 0u);
    // Compares raw memory rather than fields, so padding and reserved bytes must match as well.
    EXPECT_EQ(std::memcmp(&blob[8], &key, 352), 0);
    // Vertex attributes at 360: 32 entries of 16 bytes, then the count.
    EXPECT_EQ(At<u32>(blob, 360 + 16 + 0), 1u);  // location of the second
    EXPECT_EQ(At<u32>(blob, 360 + 16 + 8), static_cast<u32>(vk::Format::eR8G8B8A8Unorm));
    EXPECT_EQ(At<u32>(blob, 360 + 16 + 12), 16u); // its offset
    EXPECT_EQ(At<u64>(blob, 360 + 512), 2u);
    // Vertex bindings at 880: 32 entries of 12 bytes, then the count.
    EXPECT_EQ(At<u32>(blob, 880 + 12 + 4), 4u); // stride of the second
    EXPECT_EQ(At<u32>(blob, 880 + 12 + 8), 1u); // instance rate
    EXPECT_EQ(At<u64>(blob, 880 + 384), 2u);
    // Divisors at 1272: 32 entries of 8 bytes, then the count.
    EXPECT_EQ(At<u32>(blob, 1272 + 4), 2u);
    EXPECT_EQ(At<u64>(blob, 1272 + 256), 1u);
    // The multisample state at 1536, its pointers written as zero.
    EXPECT_EQ(At<u32>(blob, 1536), 24u);
    // pNext lies at 8 rather than 4 because a 64-bit pointer is aligned to 8 bytes after the
    // 4-byte structure type.
    EXPECT_EQ(At<u64>(blob, 1536 + 8), 0u);
    EXPECT_EQ(At<u32>(blob, 1536 + 20), 4u);
    EXPECT_EQ(At<u32>(blob, 1536 + 24), 1u);
    EXPECT_EQ(At<float>(blob, 1536 + 28), 0.5f);
    EXPECT_EQ(At<u64>(blob, 1536 + 32), 0u);
    // Two empty word lists end the blob.
    EXPECT_EQ(At<u64>(blob, 1584), 0u);
    EXPECT_EQ(At<u64>(blob, 1592), 0u);
    EXPECT_EQ(Vulkan::GraphicsPipelineKeyName(0xabcULL), "g_0x0000000000000abc");
}

TEST(PipelineRecords, GraphicsKeyAndRebuildDataReadBackEqual) {
    const GraphicsPipelineKey key = MakeKey();
    Support data = MakeSupport();
    data.tcs = SmallModule();
    // The two tessellation modules must differ, or a reader that swapped the lists would still
    // pass.
    data.tes = SmallModule();
    data.tes[18] = 2; // another local size: another module
    ReadBack out;
    ASSERT_TRUE(out.From(Vulkan::Detail::BuildPipelineKeyBlob(key, data)));
    EXPECT_EQ(out.kind, Vulkan::PipelineKindGraphics);
    EXPECT_EQ(out.key, key);
    // The hash is compared too because the stored blob is named after it: a key that read back
    // with another hash would no longer match its own name.
    EXPECT_EQ(out.key.Hash(), key.Hash());
    EXPECT_TRUE(std::ranges::equal(out.data.vertex_attributes, data.vertex_attributes));
    EXPECT_TRUE(std::ranges::equal(out.data.vertex_bindings, data.vertex_bindings));
    EXPECT_TRUE(std::ranges::equal(out.data.divisors, data.divisors));
    // This equality includes pNext and pSampleMask. It holds because MakeSupport() leaves both
    // null and the blob stores them as zero.
    EXPECT_EQ(out.data.multisampling, data.multisampling);
    EXPECT_EQ(out.data.tcs, data.tcs);
    EXPECT_EQ(out.data.tes, data.tes);
    EXPECT_TRUE(out.data.fragment.empty());
}

TEST(PipelineRecords, VersionsOtherThan8AreSkippedWithoutAMessage) {
    // One version on each side of 8, so both older and newer blobs are covered.
    for (const u32 version : {7u, 9u}) {
        std::vector<u8> blob = Vulkan::Detail::BuildPipelineKeyBlob(MakeKey(), MakeSupport());
        Put<u32>(blob, 0, version);
        ReadBack out;
        // Only one stderr capture can be open at a time, and GetCapturedStderr() closes it, so the
        // two calls must stay paired within each pass.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(out.From(std::move(blob)));
        EXPECT_EQ(testing::internal::GetCapturedStderr().find(RejectedLine), std::string::npos);
        // The kind keeps its starting value, which shows that the version is checked before the
        // kind is handed out.
        EXPECT_EQ(out.kind, 99u);
    }
}

// One row of the damage table. The records hook changes the key or rebuild data before the blob is
// built; the bytes hook patches the finished blob. The second is needed where the builder would
// hide the damage: a pNext set in the records would be written as zero. Either hook may be empty
// and is then skipped.
struct KeyDamage {
    const char* what;
    std::function<void(GraphicsPipelineKey&, Support&)> records;
    std::function<void(std::vector<u8>&)> bytes;
};

TEST(PipelineRecordsDamaged, EachRuleRejectsTheWholeBlob) {
    using Bytes = std::vector<u8>;
    using Key = GraphicsPipelineKey;
    // Start of the multisample state in the blob. Offsets written as 8 + n in the table are byte n
    // of the key, after the 8-byte header. Bits count from the low byte: 0x04 in byte 345 is bit
    // 10 of the raster word at 344.
    constexpr std::size_t Ms = 1536;
    static const u32 mask = 1;
    const std::vector<KeyDamage> table{
        {"unknown kind", {}, [](Bytes& b) { Put<u32>(b, 4, 2); }},
        {"a pNext", {}, [](Bytes& b) { Put<u64>(b, Ms + 8, 0x7FFF'0000'1000ULL); }},
        {"a sample mask pointer", {}, [](Bytes& b) { Put<u64>(b, Ms + 32, 0x1000ULL); }},
        {"another structure type", {}, [](Bytes& b) { Put<u32>(b, Ms, 25); }},
        {"3 rasterization samples", {}, [](Bytes& b) { Put<u32>(b, Ms + 20, 3); }},
        {"alpha-to-one 2", {}, [](Bytes& b) { Put<u32>(b, Ms + 44, 2); }},
        {"sample shading above 1", {}, [](Bytes& b) { Put<float>(b, Ms + 28, 2.0f); }},
        {"33 vertex attributes", {}, [](Bytes& b) { Put<u64>(b, 360 + 512, 33); }},
        {"33 vertex bindings", {}, [](Bytes& b) { Put<u64>(b, 880 + 384, 33); }},
        {"33 divisors", {}, [](Bytes& b) { Put<u64>(b, 1272 + 256, 33); }},
        {"vertex attribute format that no guest format makes",
         [](Key&, Support& d) { d.vertex_attributes[1].format = vk::Format::eD16Unorm; }, {}},
        {"vertex attribute at location 32",
         [](Key&, Support& d) { d.vertex_attributes[0].location = 32; }, {}},
        {"vertex binding rate 2", {}, [](Bytes& b) { Put<u32>(b, 880 + 8, 2); }},
        {"tessellation code with a bad magic",
         [](Key&, Support& d) {
             d.tcs = SmallModule();
             // One more than the SPIR-V magic number, 0x07230203, with the rest of the module left
             // intact.
             d.tcs[0] = 0x07230204;
         },
         {}},
        {"tessellation code cut inside an instruction",
         [](Key&, Support& d) {
             d.tes = SmallModule();
             // The high half of a SPIR-V instruction word gives its length in words. This one
             // announces 3 words but is the last in the list, so the instruction runs 2 words past
             // the end.
             d.tes.push_back((3u << 16) | 17);
         },
         {}},
        {"word count beyond the blob", {}, [](Bytes& b) { Put<u64>(b, 1584, 1ULL << 60); }},
        {"compute stage hash", [](Key& k, Support&) { k.stage_hashes[5] = 1; }, {}},
        {"unknown vertex buffer format",
         [](Key& k, Support&) { k.vertex_buffer_formats[3] = vk::Format::eD32Sfloat; }, {}},
        {"9 colour attachments", [](Key& k, Support&) { k.num_color_attachments = 9; }, {}},
        {"colour buffer format without a row",
         [](Key& k, Support&) {
             // MakeKey() uses one colour attachment, so slot 2 is unused; the reader checks it all
             // the same. The rows for write mask 1 and colour sample 1 rely on this too.
             k.color_buffers[2].data_format = AmdGpu::DataFormat::Format8_8_8_8;
             k.color_buffers[2].num_format = static_cast<AmdGpu::NumberFormat>(15);
         },
         {}},
        {"colour buffer bit 18", {}, [](Bytes& b) { b[8 + 184 + 2] |= 0x04; }},
        {"colour buffer swizzle 2", {}, [](Bytes& b) { b[8 + 184 + 5] = 2; }},
        {"write mask bit 4", {}, [](Bytes& b) { Put<u32>(b, 8 + 280 + 4, 0x10); }},
        {"3 colour samples", [](Key& k, Support&) { k.color_samples[1] = 3; }, {}},
        // One byte of a blend register: a factor, a function, a separate alpha factor that the
        // guest does not define.
        {"blend source factor 11", {}, [](Bytes& b) { b[8 + 248] = 11; }},
        {"blend function 5", {}, [](Bytes& b) { b[8 + 248 + 4] = 5 << 5; }},
        {"separate alpha destination factor 21", {},
         [](Bytes& b) { Put<u32>(b, 8 + 248 + 8, (1u << 29) | (21u << 24)); }},
        {"logic op 0x12", {}, [](Bytes& b) { b[8 + 316] = 0x12; }},
        {"33 patch control points", [](Key& k, Support&) { k.patch_control_points = 33; }, {}},
        {"0 rasterization samples", [](Key& k, Support&) { k.num_samples = 0; }, {}},
        {"6 depth samples", [](Key& k, Support&) { k.depth_samples = 6; }, {}},
        {"zero byte 330 set", {}, [](Bytes& b) { b[8 + 330] = 1; }},
        {"zero word 348 set", {}, [](Bytes& b) { b[8 + 348] = 1; }},
        {"motion vectors", {}, [](Bytes& b) { Put<u32>(b, 8 + 336, 1); }},
        {"z format 2", {}, [](Bytes& b) { Put<u32>(b, 8 + 340, 2); }},
        {"depth word bit 4", {}, [](Bytes& b) { Put<u32>(b, 8 + 340, 0x13); }},
        {"raster word bit 10", {}, [](Bytes& b) { b[8 + 345] |= 0x04; }},
        {"line loops", {},
         [](Bytes& b) { Put<u32>(b, 8 + 344, (At<u32>(b, 8 + 344) & ~0x1Fu) | 18); }},
        {"polygon mode 3", {}, [](Bytes& b) { Put<u32>(b, 8 + 344, At<u32>(b, 8 + 344) | 0x60); }},
        {"cut inside the multisample state", {}, [](Bytes& b) { b.resize(Ms + 20); }},
        {"cut before the tessellation evaluation count", {}, [](Bytes& b) { b.resize(1592); }},
    };
    {
        // The fixture itself is sound; a sample mask in memory is simply not written.
        Support data = MakeSupport();
        // This control case comes first because, if the fixture were refused by itself, the rows
        // below would pass whatever their damage did.
        data.multisampling.pSampleMask = &mask;
        ReadBack out;
        ASSERT_TRUE(out.From(Vulkan::Detail::BuildPipelineKeyBlob(MakeKey(), data)));
        EXPECT_EQ(out.data.multisampling.pSampleMask, nullptr);
    }
    for (const KeyDamage& damage : table) {
        // Key and data are made afresh for each row, so damage from one row can't cause the
        // rejection in the next.
        GraphicsPipelineKey key = MakeKey();
        Support data = MakeSupport();
        if (damage.records) {
            damage.records(key, data);
        }
        std::vector<u8> blob = Vulkan::Detail::BuildPipelineKeyBlob(key, data);
        if (damage.bytes) {
            damage.bytes(blob);
        }
        ReadBack out;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(out.From(std::move(blob))) << damage.what;
        const std::string log = testing::internal::GetCapturedStderr();
        // The message sets damage apart from a blob of another version, which is refused in
        // silence.
        EXPECT_NE(log.find(RejectedLine), std::string::npos) << damage.what;
        // Nothing read before the fault may reach the caller. With the cut at 1592 the vertex
        // lists are complete and sound, yet they must still come back empty.
        EXPECT_TRUE(out.data.vertex_attributes.empty()) << damage.what;
        EXPECT_TRUE(out.data.tcs.empty() && out.data.tes.empty()) << damage.what;
    }
}

TEST(PipelineRecordsDamaged, ACutAtEveryFieldBoundaryIsRejected) {
    Support data = MakeSupport();
    data.tcs = SmallModule();
    const std::vector<u8> blob = Vulkan::Detail::BuildPipelineKeyBlob(MakeKey(), data);
    // A size in bytes, despite the name: each SPIR-V word takes 4. The module starts at 1592,
    // after its count at 1584, and pushes the second count to 1592 + words.
    const std::size_t words = data.tcs.size() * 4;
    ASSERT_EQ(blob.size(), 1600u + words);
    // Header, key fields, the three vertex lists and their counts, the multisample state's
    // fields, the two word lists and a word inside the first.
    const std::vector<std::size_t> cuts{0,         4,    8,          8 + 48,    8 + 176,  8 + 320,
                                        8 + 344,   360,  360 + 512,  880,       880 + 384, 1272,
                                        1272 + 256, 1536, 1536 + 8,  1536 + 20, 1536 + 32, 1536 + 44,
                                        1584,      1592, 1596,       1592 + words};
    for (const std::size_t cut : cuts) {
        ReadBack out;
        testing::internal::CaptureStderr();
        // The braces build a vector from the first cut bytes. Cut 0 gives an empty blob, which
        // must be refused with the message too; cut 1592 + words loses just the last count.
        EXPECT_FALSE(out.From({blob.begin(), blob.begin() + cut})) << cut;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(RejectedLine), std::string::npos)
            << cut;
    }
    // The uncut blob must be accepted, so the rejections above come from the cuts and not from the
    // blob.
    ReadBack whole;
    EXPECT_TRUE(whole.From(blob));
}

TEST(PipelineRecordsDamaged, VertexFormatsTheDeviceLacksAreRejected) {
    const std::vector<u8> blob = Vulkan::Detail::BuildPipelineKeyBlob(MakeKey(), MakeSupport());
    ReadBack accepted;
    EXPECT_TRUE(accepted.From(blob, [](vk::Format) { return true; }));
    ReadBack refused;
    // The blob uses two vertex formats and this device lacks one of them, which is enough to
    // refuse the whole blob.
    EXPECT_FALSE(refused.From(blob, [](vk::Format format) {
        return format != vk::Format::eR8G8B8A8Unorm;
    }));
}

class PipelineRecordsStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::is_directory("/dev/shm") ? std::string{"/dev/shm/"}
                                                            : std::string{"/tmp/"}) +
                              "vardenne_pipeline_records_XXXXXX";
        // mkdtemp replaces the six X characters inside pattern, creates that directory and returns
        // a pointer into the same buffer. The assignment copies the name into root before pattern
        // goes out of scope.
        root = mkdtemp(pattern.data());
        fs::create_directories(root / "cache");
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root / "cache");
        // ElfInfo is shared by the whole process, so the serial set here outlasts the test. It and
        // the cache path are set before Open() is called.
        auto& info = Common::ElfInfo::Instance();
        info.initialized = true;
        info.game_serial = "CUSA00002";
        folder = root / "cache" / "CUSA00002";
        Storage::DataBase::Instance().Open();
    }
    void TearDown() override {
        // The store is closed before its directory is removed, so it is not left open on deleted
        // files.
        Storage::DataBase::Instance().Close();
        fs::remove_all(root);
    }

    fs::path root;
    fs::path folder;
};

TEST_F(PipelineRecordsStore, PipelinesWithADiscardFragmentShaderAreNotStored) {
    const GraphicsPipelineKey key = MakeKey();
    Support with_discard = MakeSupport();
    with_discard.fragment = SmallModule();
    GraphicsPipelineKey other = key;
    // Clearing the fragment hash gives this key another hash and so another blob name. With equal
    // keys, the lookup of the refused pipeline below would find the accepted one.
    other.stage_hashes[static_cast<std::size_t>(Shader::SwStage::Fragment)] = 0;
    Vulkan::RegisterPipelineData(other, other.Hash(), with_discard);
    Vulkan::RegisterPipelineData(key, key.Hash(), MakeSupport());
    Vulkan::RegisterPipelineData(ComputePipelineKey{0x77}, {});
    auto& store = Storage::DataBase::Instance();
    // Closing and reopening makes the checks below look at what the store kept past the close, not
    // at state held while it was open.
    store.Close();
    store.Open();

    // Three pipelines were registered; the one with a fragment module is left out, which leaves
    // one graphics and one compute key.
    EXPECT_EQ(store.CountBlobs(Storage::BlobType::PipelineKey), 2u);
    std::vector<u8> graphics;
    store.Load(Storage::BlobType::PipelineKey, Vulkan::GraphicsPipelineKeyName(key.Hash()),
               graphics);
    EXPECT_EQ(graphics.size(), 1600u);
    std::vector<u8> discard;
    store.Load(Storage::BlobType::PipelineKey, Vulkan::GraphicsPipelineKeyName(other.Hash()),
               discard);
    // A vector that stays empty is the sign that nothing is stored under that name.
    EXPECT_TRUE(discard.empty());
    std::vector<u8> compute;
    // The name is spelled out instead of built, which also checks that 0x77 is padded to 16 hex
    // digits.
    store.Load(Storage::BlobType::PipelineKey, "c_0x0000000000000077", compute);
    EXPECT_EQ(compute.size(), 16u);
}

} // namespace
