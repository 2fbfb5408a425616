// The pipeline cache's shader records: blob layouts against the byte offsets of the format, every
// record written and read back, the store's registration, and a table of damaged blobs, each of
// which must be rejected whole, without a crash and without touching the caller's records.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/path_util.h"
#include "shader_recompiler/srt/walker_assembler.h"
#include "shader_recompiler/srt/walker_code.h"
#include "shim/elf_info.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/vk_cache_records.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"
#include "empty_compute_shader.h"
#include "records_support.h"

namespace {

using records_test::At;
using records_test::Put;
using records_test::RejectedLine;
using records_test::SmallModule;

namespace fs = std::filesystem;
using Shader::HwStage;
using Shader::SwStage;
using Vulkan::Detail::BuildShaderMeta;

// Serializes one richly filled vertex stage to a metadata blob and checks its bytes, the values
// read back and the refusals. Stage makes the input, MetaLayout works out from the same Stage
// where each field must lie, and Loaded reads a blob into records preset to other values, so that
// a refused load shows by their staying unchanged. The damage tests alter the Stage before the
// blob is built, the bytes after it, or both. The CacheRecordsStore tests go through the disk
// instead: open the store, register, close and reopen, then load.
constexpr u64 ProgramHash = 0x0123'4567'89ab'cdefULL;
constexpr u64 PermIndex = 3;
// Blob() and Loaded::From both default to this, so their versions agree unless a test passes
// another. The store tests go by CurrentShaderBinaryVersion() instead.
constexpr u32 BinaryVersion = 16;
constexpr u64 ModuleHash = 0xFEED'0000'BEEF'0001ULL;
constexpr u32 WalkerValue = 0xABC;

// The two arrays are static, so they outlive the returned record, and all records made here share
// the same zeroed user data and code. They differ just in stages and hash.
Shader::Info MakeInfo(HwStage hw, SwStage sw, u64 hash) {
    static const std::array<u32, Shader::NumShaderUserData> user_data{};
    static const std::array<u32, 4> code{};
    return Shader::Info{hw, sw, Shader::ShaderParams{user_data, code, hash}};
}

// Walker code that writes WalkerValue into flat dword 16.
std::vector<u8> WalkerBytes() {
    Shader::Srt::WalkerAssembler assembler;
    assembler.SetValue(WalkerValue);
    // Index 16 is the last of the 17 dwords that Stage gives its flat buffer, so code that runs
    // this walker needs a buffer of at least 17.
    assembler.StoreFlat(16);
    assembler.Return();
    const auto code = assembler.Code();
    // Copies the bytes out, because the assembler that produced them ends with this function.
    return {code.begin(), code.end()};
}

// One vertex stage permutation with every kind of record in it: two buffers, an image, an fmask
// and a sampler, fetch-shader data with two attributes, user-data and flat-buffer state, a walker.
struct Stage {
    Shader::Info base = MakeInfo(HwStage::Vertex, SwStage::Vertex, ProgramHash);
    Shader::Info effective = MakeInfo(HwStage::Vertex, SwStage::Vertex, ProgramHash);
    Shader::StageSpecialization spec;
    u64 index = PermIndex;
    // Derived from the program hash and the index, and the loader refuses a blob where they
    // disagree. A test that changes index must compute this again.
    u64 hash = Vulkan::PermutationHash(ProgramHash, PermIndex);
    u64 module_hash = ModuleHash;
    std::vector<u8> walker = WalkerBytes();

    // Fills the records with values that are mostly different from zero and from each other, so
    // that a field written to the wrong place shows up in the offset checks. The lists of base and
    // spec have matching lengths, which the loader demands.
    Stage() {
        Shader::BufferResource buffer{};
        buffer.sharp_fetch.load_mask = 0x3;
        buffer.sharp_fetch.offsets = {2, 3, 0xFFFF, 0xFFFF};
        buffer.sharp_fetch.immediates = {0, 0, 64, 0x1234};
        buffer.is_formatted = true;
        base.buffers.push_back(buffer);
        // The same local is changed and added again, so the second buffer keeps the offsets and
        // immediates of the first but is written and has an empty load mask.
        buffer.is_written = true;
        buffer.sharp_fetch.load_mask = 0;
        base.buffers.push_back(buffer);
        Shader::ImageResource image{};
        image.is_written = true;
        image.declared_binding_count = 2;
        base.images.push_back(image);
        base.fmasks.push_back(Shader::FMaskResource{image});
        base.samplers.push_back(Shader::SamplerResource{});
        base.ud_mask.mask = 0b1011;
        base.fetch_shader_sgpr_base = 6;
        base.has_fetch_shader = true;
        base.flattened_ud_buf.assign(17, 0);
        // One marked dword among zeros; the layout test looks for it at byte 8 + 5 * 4 of the
        // flat-buffer list, after the 8-byte count.
        base.flattened_ud_buf[5] = 0x55;
        // The code must be installed to get an entry address. That address belongs to this
        // process, which is why the layout test only asks that the stored value is not zero.
        base.srt_info.walker_func = Shader::InstallWalkerCode(walker);
        base.srt_info.walker_func_size = walker.size();
        // Must cover both the 17 dwords of flattened_ud_buf and the walker's write to index 16;
        // the damage table shows that 16 and 15 are refused.
        base.srt_info.flattened_bufsize_dw = 17;

        // Copied only after the walker is in place, so both records carry the same entry and code.
        // The fields set next make the two differ, so a mix-up of base and effective cannot pass.
        effective = base;
        effective.has_bitwise_xor = true;
        effective.uses_dma = true;
        effective.mrt_mask = 0x3;

        spec.start = {7, 2, 3};
        spec.runtime_info = Shader::RuntimeInfo{SwStage::Vertex, HwStage::Vertex};
        spec.runtime_info.props.num_user_data = 4;
        spec.runtime_info.sw.vs.step_rate_0 = 2;
        spec.runtime_info.sw.vs.tess_emulated_primitive = true;
        spec.runtime_info.hw.vs.num_outputs = 1;
        spec.runtime_info.hw.vs.outputs[0] = {Shader::Output::ClipDist0, Shader::Output::None,
                                              Shader::Output::PointSize, Shader::Output::ClipDist7};
        spec.runtime_info.hw.vs.clip_disable = true;
        // Bits 0, 2 and 3 are set and bit 1 is left clear, so the text, highest bit first, ends in
        // 1101. A reversed order would end in zeros.
        spec.bitset.set(0);
        spec.bitset.set(2);
        spec.bitset.set(3);

        Shader::Gcn::FetchShaderData fetch;
        fetch.size = 48;
        fetch.vertex_offset_sgpr = 4;
        fetch.instance_offset_sgpr = -1;
        // The first attribute uses the FetchSharpInUserData marker where the second has the plain
        // value 2, so both forms are covered. Each attribute takes nine bytes in the blob.
        fetch.attributes.push_back({0, 4, 3, Shader::Gcn::FetchSharpInUserData, 8, 0, 0, 0, 0});
        fetch.attributes.push_back({1, 8, 4, 2, 12, 3, 16, 10, 7});
        spec.fetch_shader_data = fetch;
        spec.vs_attribs.push_back({0, AmdGpu::NumberClass::Float,
                                   {AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                                    AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::One}});
        spec.vs_attribs.push_back({2, AmdGpu::NumberClass::Uint, {}});

        Shader::BufferSpecialization formatted{};
        // All 14 bits of the stride are ones, so the neighbouring is_formatted bit at position 14
        // is checked right against a full field. The packed word comes to 0x01EA7FFF.
        formatted.stride = 0x3FFF;
        formatted.is_formatted = 1;
        formatted.data_format = 0x2A;
        formatted.num_format = 7;
        formatted.dst_select = {AmdGpu::CompSwizzle::Alpha, AmdGpu::CompSwizzle::Red,
                                AmdGpu::CompSwizzle::Zero, AmdGpu::CompSwizzle::One};
        formatted.num_conversion = AmdGpu::NumberConversion::SrgbToNorm;
        spec.buffers.push_back(formatted);
        // Covers the bits the first entry leaves at zero: 16, bit 15, 3 << 26 and 2 << 28 pack to
        // 0x2C008010.
        Shader::BufferSpecialization swizzled{};
        swizzled.stride = 16;
        swizzled.swizzle_enable = 1;
        swizzled.index_stride = 3;
        swizzled.element_size = 2;
        spec.buffers.push_back(swizzled);

        Shader::ImageSpecialization image_spec{};
        image_spec.type = AmdGpu::ImageType::Color2DArray;
        image_spec.is_storage = true;
        image_spec.is_integer = true;
        image_spec.num_class = AmdGpu::NumberClass::Sint;
        // The same number as declared_binding_count of the image in the base record.
        image_spec.num_bindings = 2;
        image_spec.storage_format = (10 << 8) | 4;
        image_spec.num_conversion = AmdGpu::NumberConversion::UintToUscaled;
        spec.images.push_back(image_spec);
        Shader::FMaskSpecialization fmask_spec{};
        fmask_spec.width = 639;
        fmask_spec.height = 359;
        fmask_spec.translation.is_fmask = true;
        fmask_spec.mapping = {AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Red,
                              AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Red};
        spec.fmasks.push_back(fmask_spec);
        Shader::SamplerSpecialization sampler_spec{};
        sampler_spec.force_degamma = 1;
        spec.samplers.push_back(sampler_spec);
    }

    // Builds the blob from the current members at each call, so a test can change the Stage first
    // and then ask for the bytes.
    std::vector<u8> Blob(u32 binary_version = BinaryVersion) const {
        return BuildShaderMeta(base, effective, spec, hash, index, module_hash, binary_version);
    }
};

// Byte offsets of a metadata blob's fields, written from the format's tables.
struct MetaLayout {
    // The fixed offsets add up from the front: 32 + 3 * 4 = 44, plus 280 bytes of run-time info =
    // 324, plus an 8-byte count = 332, plus 168 characters = 500, plus the 8-byte presence word =
    // 508, plus 14 bytes of fetch header = 522. They hold only for bitset text of 168 characters
    // and a stage with fetch data.
    std::size_t runtime_info = 44;
    std::size_t bitset_count = 324;
    std::size_t bitset_text = 332;
    std::size_t presence = 500;
    std::size_t fetch = 508;
    std::size_t fetch_attributes = 522;
    std::size_t vs_attribs, buffers, images, fmasks, samplers;
    std::size_t base, base_flat, base_srt, base_code;
    std::size_t effective, effective_flat, effective_srt, effective_code;
    std::size_t end;        // after the last record
    std::vector<std::size_t> boundaries; // every field and item start, and the end

    // Walks the variable part in the order it is written, with a running offset. The stage must
    // have fetch data, since the optional is dereferenced without a test; the layout test without
    // fetch data therefore counts its offsets by hand.
    explicit MetaLayout(const Stage& s) {
        boundaries = {0, 4, 8, 16, 24, 32, runtime_info, bitset_count, bitset_text, presence, fetch,
                      512, 513, 514};
        std::size_t at = fetch_attributes;
        // Notes the start of each item and moves the shared offset past it; a count of zero does
        // neither.
        const auto items = [&](std::size_t count, std::size_t size) {
            for (std::size_t i = 0; i < count; ++i) {
                boundaries.push_back(at);
                at += size;
            }
        };
        // A list is an 8-byte count followed by its items. The returned offset is that of the
        // count, which is why the tests add 8 to reach the first item.
        const auto list = [&](std::size_t count, std::size_t size) {
            const std::size_t start = at;
            boundaries.push_back(at);
            at += 8;
            items(count, size);
            return start;
        };
        // For an unmodified Stage, two attributes of 9 bytes move the offset from 522 to 540. The
        // lists then start at 540, 572, 604, 644 and 700, and the base record at 709.
        items(s.spec.fetch_shader_data->attributes.size(), 9);
        vs_attribs = list(s.spec.vs_attribs.size(), 12);
        buffers = list(s.spec.buffers.size(), 12);
        images = list(s.spec.images.size(), 32);
        fmasks = list(s.spec.fmasks.size(), 48);
        samplers = list(s.spec.samplers.size(), 1);
        // One stage record is a fixed part of 13168 bytes, the flat-buffer list, a 24-byte walker
        // header and the walker's code. For the base record at 709 that gives 13877 for the flat
        // list, 13953 for the header and 13977 for the code.
        const auto record = [&](const Shader::Info& info, std::size_t& start, std::size_t& flat,
                                std::size_t& srt, std::size_t& code) {
            start = at;
            boundaries.push_back(at);
            at += 13168;
            flat = list(info.flattened_ud_buf.size(), 4);
            srt = at;
            // Inside the header the entry is at 0, the code size at 8 and the flat size in dwords
            // at 16; 20 is where its last four bytes begin.
            boundaries.insert(boundaries.end(), {at, at + 8, at + 16, at + 20});
            at += 24;
            code = at;
            boundaries.push_back(at);
            at += info.srt_info.walker_func_size;
        };
        record(s.base, base, base_flat, base_srt, base_code);
        record(s.effective, effective, effective_flat, effective_srt, effective_code);
        // Marks the end of the last record. A blob with fetch data is one byte longer than this.
        end = at;
    }
};

// The targets of a load, preset to values that Stage does not use: a fragment stage, hash 0x5EED,
// index 77 and module hash 78. After a successful load spec.info points at this object's own base,
// so the object must stay in place while spec is in use.
struct Loaded {
    Shader::Info base = MakeInfo(HwStage::Fragment, SwStage::Fragment, 0x5EED);
    Shader::Info effective = MakeInfo(HwStage::Fragment, SwStage::Fragment, 0x5EED);
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    Shader::StageSpecialization spec;
    u64 index = 77;
    u64 module_hash = 78;

    // Takes the blob by value and gives it to a new archive, so the read position and error state
    // of one call cannot affect the next.
    bool From(std::vector<u8> blob, u32 binary_version = BinaryVersion) {
        Serialization::Archive archive{std::move(blob)};
        return Vulkan::Detail::LoadShaderMeta(archive, base, effective, fetch, spec, index,
                                              module_hash, binary_version);
    }
    // Nothing read from a rejected blob reaches the records.
    void ExpectUntouched() const {
        EXPECT_EQ(base.pgm_hash, 0x5EEDu);
        EXPECT_EQ(effective.pgm_hash, 0x5EEDu);
        EXPECT_EQ(base.buffers.size(), 0u);
        EXPECT_EQ(base.srt_info.walker_func, nullptr);
        EXPECT_FALSE(fetch.has_value());
        EXPECT_EQ(spec.info, nullptr);
        EXPECT_TRUE(spec.buffers.empty());
        EXPECT_EQ(index, 77u);
        EXPECT_EQ(module_hash, 78u);
    }
};

// Passed to ranges::equal for the buffer list, while the other lists use their own operator==. A
// field added to BufferSpecialization has to be added here as well, or a difference in it goes
// unnoticed.
bool SameBuffer(const Shader::BufferSpecialization& a, const Shader::BufferSpecialization& b) {
    return a.stride == b.stride && a.is_formatted == b.is_formatted &&
           a.swizzle_enable == b.swizzle_enable && a.data_format == b.data_format &&
           a.num_format == b.num_format && a.index_stride == b.index_stride &&
           a.element_size == b.element_size && a.dst_select == b.dst_select &&
           a.num_conversion == b.num_conversion;
}

void ExpectSameFetch(const Shader::Gcn::FetchShaderData& a, const Shader::Gcn::FetchShaderData& b) {
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.vertex_offset_sgpr, b.vertex_offset_sgpr);
    EXPECT_EQ(a.instance_offset_sgpr, b.instance_offset_sgpr);
    // Must be an ASSERT: the memcmp below takes its length from a alone and would read past the
    // end of a shorter b.
    ASSERT_EQ(a.attributes.size(), b.attributes.size());
    // Compares raw bytes at nine per attribute, which relies on the attributes lying in memory
    // without gaps.
    EXPECT_EQ(std::memcmp(a.attributes.data(), b.attributes.data(), a.attributes.size() * 9), 0);
}

void ExpectSameSpec(const Shader::StageSpecialization& a, const Shader::StageSpecialization& b) {
    EXPECT_EQ(a.start, b.start);
    // Compares the whole object, padding included. That does not suit a geometry stage, whose
    // vs_copy view is dropped on loading; that test uses operator== instead.
    EXPECT_EQ(std::memcmp(&a.runtime_info, &b.runtime_info, sizeof(Shader::RuntimeInfo)), 0);
    EXPECT_EQ(a.bitset, b.bitset);
    // Stops here when only one side has fetch data, since both optionals are dereferenced below.
    ASSERT_EQ(a.fetch_shader_data.has_value(), b.fetch_shader_data.has_value());
    if (a.fetch_shader_data) {
        ExpectSameFetch(*a.fetch_shader_data, *b.fetch_shader_data);
    }
    EXPECT_TRUE(std::ranges::equal(a.vs_attribs, b.vs_attribs));
    EXPECT_TRUE(std::ranges::equal(a.buffers, b.buffers, SameBuffer));
    EXPECT_TRUE(std::ranges::equal(a.images, b.images));
    EXPECT_TRUE(std::ranges::equal(a.fmasks, b.fmasks));
    EXPECT_TRUE(std::ranges::equal(a.samplers, b.samplers));
}

// Leaves out walker_func itself, because the loader takes the entry from registration and not from
// the blob. The tests that care about the entry compare it themselves.
void ExpectSamePersistent(const Shader::Info& a, const Shader::Info& b) {
    // Every entry of the lists and every scalar field.
    EXPECT_TRUE(std::ranges::equal(a.buffers, b.buffers));
    EXPECT_TRUE(std::ranges::equal(a.images, b.images));
    EXPECT_TRUE(std::ranges::equal(a.samplers, b.samplers));
    EXPECT_TRUE(std::ranges::equal(a.fmasks, b.fmasks));
    EXPECT_EQ(a.ud_mask.mask, b.ud_mask.mask);
    EXPECT_EQ(a.fetch_shader_sgpr_base, b.fetch_shader_sgpr_base);
    EXPECT_EQ(a.shared_memory_scratch_size, b.shared_memory_scratch_size);
    EXPECT_EQ(a.pgm_hash, b.pgm_hash);
    EXPECT_EQ(a.tess_consts_dword_offset, b.tess_consts_dword_offset);
    EXPECT_EQ(a.tess_consts_ptr_base, b.tess_consts_ptr_base);
    EXPECT_EQ(a.hw_stage, b.hw_stage);
    EXPECT_EQ(a.sw_stage, b.sw_stage);
    EXPECT_EQ(a.mrt_mask, b.mrt_mask);
    EXPECT_EQ(a.has_fetch_shader, b.has_fetch_shader);
    EXPECT_EQ(a.has_bitwise_xor, b.has_bitwise_xor);
    EXPECT_EQ(a.uses_dma, b.uses_dma);
    EXPECT_EQ(a.flattened_ud_buf, b.flattened_ud_buf);
    EXPECT_EQ(a.srt_info.walker_func_size, b.srt_info.walker_func_size);
    EXPECT_EQ(a.srt_info.flattened_bufsize_dw, b.srt_info.flattened_bufsize_dw);
}

TEST(CacheRecordsLayout, MetadataBlobFieldsSitAtTheFormatsOffsets) {
    const Stage s;
    const std::vector<u8> blob = s.Blob();
    const MetaLayout at{s};

    // The blob opens with two version words: the format version, 11, and then the binary version
    // passed to Blob(). The loader skips a blob when either differs from what it expects.
    EXPECT_EQ(At<u32>(blob, 0), 11u);
    EXPECT_EQ(At<u32>(blob, 4), 16u);
    EXPECT_EQ(At<u64>(blob, 8), s.hash);
    EXPECT_EQ(At<u64>(blob, 16), PermIndex);
    EXPECT_EQ(At<u64>(blob, 24), ModuleHash);
    EXPECT_EQ(At<u32>(blob, 32), 7u);
    EXPECT_EQ(At<u32>(blob, 36), 2u);
    EXPECT_EQ(At<u32>(blob, 40), 3u);
    EXPECT_EQ(std::memcmp(&blob[at.runtime_info], &s.spec.runtime_info, 280), 0);
    // The two stage numbers come first in the run-time info: software at 0, hardware at 4. The
    // software part starts at 36 and the hardware part at 64.
    EXPECT_EQ(At<u32>(blob, at.runtime_info + 4), 1u); // hw_stage Vertex
    EXPECT_EQ(At<u32>(blob, at.runtime_info + 36), 2u); // sw.vs.step_rate_0

    // The bitset text: 168 characters, the highest bit first.
    EXPECT_EQ(At<u64>(blob, at.bitset_count), 168u);
    const std::string text(reinterpret_cast<const char*>(&blob[at.bitset_text]), 168);
    // The character at position p holds bit 167 - p, so the first 1 at position 164 is bit 3, the
    // highest one set.
    EXPECT_EQ(text.find_first_not_of('0'), 164u);
    EXPECT_EQ(text.substr(164), "1101");

    // Any fetch data makes this word nonzero; a stage without it stores 0 here and its vertex
    // attribute list follows at once.
    EXPECT_EQ(At<u64>(blob, at.presence), 40u);
    EXPECT_EQ(At<u32>(blob, at.fetch), 48u);
    EXPECT_EQ(At<s8>(blob, at.fetch + 4), 4);
    EXPECT_EQ(At<s8>(blob, at.fetch + 5), -1);
    EXPECT_EQ(At<u64>(blob, at.fetch + 6), 2u);
    const std::vector<u8> second_attribute{1, 8, 4, 2, 12, 3, 16, 10, 7};
    EXPECT_TRUE(std::equal(second_attribute.begin(), second_attribute.end(),
                           &blob[at.fetch_attributes + 9]));

    // The lists follow the fetch data without a gap.
    EXPECT_EQ(At<u64>(blob, at.vs_attribs), 2u);
    // Skips the 8-byte count and the first 12-byte entry.
    EXPECT_EQ(At<u32>(blob, at.vs_attribs + 8 + 12), 2u); // divisor of the second
    EXPECT_EQ(blob[at.vs_attribs + 8 + 12 + 4], 2);       // its number class, Uint
    // Starts at 13 because the count takes 8 bytes, the divisor 4 and the number class 1. Red,
    // Green, Blue and One are stored as 4, 5, 6 and 1, and three zero bytes fill the entry up to
    // 12.
    const std::vector<u8> first_swizzle{4, 5, 6, 1, 0, 0, 0};
    EXPECT_TRUE(std::equal(first_swizzle.begin(), first_swizzle.end(), &blob[at.vs_attribs + 13]));

    EXPECT_EQ(At<u64>(blob, at.buffers), 2u);
    // Stride in bits 0 to 13, is_formatted in bit 14, the data format from bit 16 and the number
    // format from bit 22.
    EXPECT_EQ(At<u32>(blob, at.buffers + 8), 0x3FFFu | (1u << 14) | (0x2Au << 16) | (7u << 22));
    // Read as a little-endian word, so the lowest byte, 07, is the first selector, Alpha; then
    // come Red (04), Zero (00) and One (01).
    EXPECT_EQ(At<u32>(blob, at.buffers + 12), 0x01'00'04'07u); // dst_select a, r, 0, 1
    EXPECT_EQ(At<u32>(blob, at.buffers + 16), 7u);             // SrgbToNorm
    EXPECT_EQ(At<u32>(blob, at.buffers + 20), 16u | (1u << 15) | (3u << 26) | (2u << 28));

    EXPECT_EQ(At<u64>(blob, at.images), 1u);
    const std::size_t image = at.images + 8;
    // The image type takes eight bytes here, and the flag bytes follow from offset 8 of the entry.
    EXPECT_EQ(At<u64>(blob, image), 13u); // Color2DArray
    const std::vector<u8> image_flags{1, 1, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(image_flags.begin(), image_flags.end(), &blob[image + 8]));
    EXPECT_EQ(blob[image + 18], 1);           // number class, Sint
    EXPECT_EQ(At<u32>(blob, image + 20), 1u); // UintToUscaled
    EXPECT_EQ(At<u32>(blob, image + 24), 2u); // num_bindings

    EXPECT_EQ(At<u64>(blob, at.fmasks), 1u);
    EXPECT_EQ(At<u32>(blob, at.fmasks + 8), 639u);
    EXPECT_EQ(At<u32>(blob, at.fmasks + 12), 359u);
    // Steps over the 8-byte count, over width and height (another 8), and 12 bytes into the
    // translation.
    EXPECT_EQ(blob[at.fmasks + 8 + 8 + 12], 1);             // translation.is_fmask
    EXPECT_EQ(At<u32>(blob, at.fmasks + 8 + 40), 0x04040404u); // mapping
    EXPECT_EQ(At<u64>(blob, at.samplers), 1u);
    // Bit 1 is force_degamma. A blob with bit 2 set in this byte is refused, as the damage table
    // checks.
    EXPECT_EQ(blob[at.samplers + 8], 0b10); // force_degamma

    // The base record: persistent part, flat buffer, walker header and code.
    // Each used slot holds its resource's bytes as they are in memory.
    for (std::size_t i = 0; i < s.base.buffers.size(); ++i) {
        // The slots start at offset 0 of the record and lie one after the other. The number in use
        // is stored apart from them, at 1760.
        EXPECT_EQ(std::memcmp(&blob[at.base + i * sizeof(Shader::BufferResource)],
                              &s.base.buffers[i], sizeof(Shader::BufferResource)),
                  0)
            << "buffer " << i;
    }
    EXPECT_EQ(At<u64>(blob, at.base + 1760), 2u);  // buffer count
    EXPECT_EQ(At<u64>(blob, at.base + 13136), ProgramHash);
    EXPECT_EQ(At<u64>(blob, at.base_flat), 17u);
    EXPECT_EQ(At<u32>(blob, at.base_flat + 8 + 5 * 4), 0x55u);
    EXPECT_NE(At<u64>(blob, at.base_srt), 0u);
    // The size recorded here tells the loader how many bytes of code follow the 24-byte header.
    EXPECT_EQ(At<u64>(blob, at.base_srt + 8), s.walker.size());
    EXPECT_EQ(At<u32>(blob, at.base_srt + 16), 17u);
    EXPECT_TRUE(std::equal(s.walker.begin(), s.walker.end(), &blob[at.base_code]));
    EXPECT_EQ(blob[at.effective + 13161], 1); // has_fetch_shader of the effective record
    EXPECT_EQ(blob[at.effective + 13162], 1); // has_bitwise_xor

    // The fetch record's reserve leaves one zero byte after the last record.
    ASSERT_EQ(blob.size(), at.end + 1);
    EXPECT_EQ(blob.back(), 0);
}

TEST(CacheRecordsLayout, StageWithoutFetchDataEndsAtItsLastRecord) {
    Stage s;
    s.spec.fetch_shader_data.reset();
    s.spec.vs_attribs.clear();
    const std::vector<u8> blob = s.Blob();
    EXPECT_EQ(At<u64>(blob, 500), 0u);
    EXPECT_EQ(At<u64>(blob, 508), 0u); // vs_attribs count right after the presence word
    // Written out by hand: the vertex attribute count, then count plus entries for two buffers,
    // one image, one fmask and one sampler, then two equal-sized stage records. Unlike a blob with
    // fetch data, it has no extra byte at the end.
    EXPECT_EQ(blob.size(), 508 + 8 + (8 + 24) + (8 + 32) + (8 + 48) + (8 + 1) +
                               2 * (13168 + 8 + 17 * 4 + 24 + s.walker.size()));
}

TEST(CacheRecordsLayout, StageRecordsTailPaddingIsWrittenAsZeros) {
    // Stage records made over memory full of ones: their padding is not theirs to write.
    const Stage s;
    // The alignas is needed for the placement new below; a plain byte array need not be aligned
    // for an Info.
    alignas(Shader::Info) std::array<u8, sizeof(Shader::Info)> storage;
    storage.fill(0xFF);
    // Copy construction need not write padding, so those bytes can still hold 0xFF when the record
    // is serialized. A serializer that copied the whole object would carry them into the blob.
    const auto* base = new (storage.data()) Shader::Info(s.base);
    const std::vector<u8> blob =
        BuildShaderMeta(*base, s.effective, s.spec, s.hash, s.index, s.module_hash, BinaryVersion);
    // An object made with placement new needs an explicit destructor call, since the array beneath
    // it knows nothing of it.
    base->~Info();
    // The padding starts right after uses_dma, the last field of the stored layout, and runs to
    // the layout's size.
    const std::size_t tail = MetaLayout{s}.base + Shader::StoredInfoLayout::uses_dma + 1;
    for (std::size_t at = tail; at < MetaLayout{s}.base + Shader::StoredInfoLayout::size; ++at) {
        EXPECT_EQ(blob[at], 0) << "byte " << at;
    }
    // The same record in ordinary memory must give the same bytes, so a blob depends on its
    // contents and not on what the memory held before.
    EXPECT_EQ(BuildShaderMeta(s.base, s.effective, s.spec, s.hash, s.index, s.module_hash,
                              BinaryVersion),
              blob);
}

TEST(CacheRecords, MetadataReadsBackEqual) {
    const Stage s;
    Loaded out;
    ASSERT_TRUE(out.From(s.Blob()));
    EXPECT_EQ(out.index, PermIndex);
    EXPECT_EQ(out.module_hash, ModuleHash);
    ExpectSameSpec(out.spec, s.spec);
    // The restored specialization must point at the base record loaded with it, not at an address
    // from the blob.
    EXPECT_EQ(out.spec.info, &out.base);
    ExpectSamePersistent(out.base, s.base);
    ExpectSamePersistent(out.effective, s.effective);
    ASSERT_TRUE(out.fetch.has_value());
    ExpectSameFetch(*out.fetch, *s.spec.fetch_shader_data);

    // The restored specialization finds the live one equal, as the permutation search does.
    Shader::StageSpecialization live = s.spec;
    // The Stage constructor never sets spec.info, so the live copy gets its own record before the
    // two are compared.
    live.info = &s.base;
    EXPECT_TRUE(out.spec == live);

    // The walker comes back executable and does what it did.
    ASSERT_NE(out.base.srt_info.walker_func, nullptr);
    EXPECT_TRUE(std::ranges::equal(
        Shader::InstalledWalkerBytes(out.base.srt_info.walker_func, s.walker.size()), s.walker));
    // The buffer that was read back has 0 at index 16. Clearing and refreshing it means that 0xABC
    // can only come from the restored walker having run.
    out.base.flattened_ud_buf.clear();
    out.base.RefreshFlatBuf();
    ASSERT_EQ(out.base.flattened_ud_buf.size(), 17u);
    EXPECT_EQ(out.base.flattened_ud_buf[16], WalkerValue);
}

TEST(CacheRecords, WalkerEntryComesFromRegistrationNotFromTheFile) {
    const Stage s;
    std::vector<u8> blob = s.Blob();
    const MetaLayout at{s};
    // Both entries are replaced by addresses that belong to no walker. The load must still
    // succeed, which shows that the stored number is never used as a pointer.
    Put<u64>(blob, at.base_srt, 0x7FFF'DEAD'B000ULL);
    Put<u64>(blob, at.effective_srt, 0x1ULL);
    Loaded out;
    ASSERT_TRUE(out.From(std::move(blob)));
    // Registering the same bytes with the same flat size again gives back the entry the loader
    // received, so one walker shared by both records has one address.
    const Shader::PFN_SrtWalker registered = Shader::RegisterWalkerCode(
        s.walker.data(), s.walker.size(), 17);
    EXPECT_EQ(out.base.srt_info.walker_func, registered);
    EXPECT_EQ(out.effective.srt_info.walker_func, registered);
}

TEST(CacheRecords, StageWithoutWalkerOrFetchDataKeepsZeroEntryAndCallersFetchData) {
    Stage s;
    // Both records have to lose the walker. The flat buffer shrinks to 16 dwords because the
    // seventeenth was there for the walker's result.
    for (Shader::Info* info : {&s.base, &s.effective}) {
        info->srt_info = {};
        info->flattened_ud_buf.assign(16, 0);
    }
    s.spec.fetch_shader_data.reset();
    s.spec.vs_attribs.clear();
    Loaded out;
    out.fetch = Shader::Gcn::FetchShaderData{};
    // A marker: the loader must leave the caller's fetch data alone when the blob has none, while
    // the specialization's own optional ends up empty.
    out.fetch->size = 99;
    ASSERT_TRUE(out.From(s.Blob()));
    EXPECT_EQ(out.base.srt_info.walker_func, nullptr);
    EXPECT_EQ(out.base.srt_info.walker_func_size, 0u);
    EXPECT_EQ(out.base.srt_info.flattened_bufsize_dw, 16u);
    EXPECT_FALSE(out.spec.fetch_shader_data.has_value());
    ASSERT_TRUE(out.fetch.has_value());
    EXPECT_EQ(out.fetch->size, 99u);
}

TEST(CacheRecords, GeometryStageLosesItsCopyShaderView) {
    Stage s;
    static const std::array<u32, 2> copy_code{1, 2};
    s.spec.runtime_info = Shader::RuntimeInfo{SwStage::Geometry, HwStage::Geometry};
    s.spec.runtime_info.hw.gs.num_outputs = 2;
    s.spec.runtime_info.hw.gs.vs_copy = copy_code;
    s.spec.runtime_info.hw.gs.vs_copy_hash = 0xC0FFEE;
    Loaded out;
    ASSERT_TRUE(out.From(s.Blob()));
    // vs_copy refers to code in this process's memory, which a blob cannot restore, so it comes
    // back empty and vs_copy_hash is what identifies the copy shader.
    EXPECT_TRUE(out.spec.runtime_info.hw.gs.vs_copy.empty());
    EXPECT_EQ(out.spec.runtime_info.hw.gs.vs_copy_hash, 0xC0FFEEu);
    // Holds although one vs_copy is empty and the other is not, so operator== does not take the
    // view into account.
    EXPECT_TRUE(out.spec.runtime_info == s.spec.runtime_info);
}

TEST(CacheRecords, BitsetTextOfAnyLengthGivesItsFirst168Characters) {
    for (const std::size_t length : {168u, 3u, 200u}) {
        Stage s;
        // Leaves 168 zeros in the built blob, which are then cut out and replaced by the text made
        // below.
        s.spec.bitset.reset();
        std::vector<u8> blob = s.Blob();
        const std::size_t used = std::min<std::size_t>(length, 168);
        std::string text(length, '0');
        // Bit 0 is the last character that counts. For length 3 the text is 101; for 200 the ones
        // are at 167 and 165, and the one at 199 must have no effect.
        text[used - 1] = '1'; // bit 0
        text[used - 3] = '1'; // bit 2
        if (length > used) {
            text[length - 1] = '1'; // past the bits: ignored
        }
        blob.erase(blob.begin() + 332, blob.begin() + 332 + 168);
        blob.insert(blob.begin() + 332, text.begin(), text.end());
        // The stored count has to follow the new text, or the loader would look for the presence
        // word in the wrong place.
        Put<u64>(blob, 324, length);
        Loaded out;
        ASSERT_TRUE(out.From(std::move(blob))) << length;
        EXPECT_EQ(out.spec.bitset.count(), 2u) << length;
        EXPECT_EQ(out.spec.bitset.to_ulong(), 0b101u) << length;
    }
}

TEST(CacheRecords, FullResourceListsGiveBackEvery168Bits) {
    Stage s;
    s.base.buffers.resize(Shader::BufferResourceList::capacity);
    s.base.images.resize(Shader::ImageResourceList::capacity);
    s.base.fmasks.resize(Shader::FMaskResourceList::capacity);
    // The specialization lists must be as long as those of the base record, or the blob would be
    // refused for that reason. The effective record keeps its short lists.
    s.spec.buffers.resize(s.base.buffers.size());
    s.spec.images.resize(s.base.images.size());
    s.spec.fmasks.resize(s.base.fmasks.size());
    s.spec.bitset.set();
    // One bit is cleared in the middle, so a loader that simply set everything would fail; 168 - 1
    // leaves the 167 expected below.
    s.spec.bitset.reset(100);
    Loaded out;
    ASSERT_TRUE(out.From(s.Blob()));
    EXPECT_EQ(out.spec.bitset.count(), 167u);
    EXPECT_FALSE(out.spec.bitset.test(100));
    EXPECT_EQ(out.spec.images.size(), 64u);
}

TEST(CacheRecords, MotionVectorVertexStageIsNotRestored) {
    Stage s;
    s.spec.runtime_info.hw.vs.motion_vectors = true;
    Loaded out;
    testing::internal::CaptureStderr();
    // The blob is well formed but is declined all the same, and without the damage message, in the
    // way a version mismatch is.
    EXPECT_FALSE(out.From(s.Blob()));
    EXPECT_EQ(testing::internal::GetCapturedStderr().find(RejectedLine), std::string::npos);
    out.ExpectUntouched();
}

TEST(CacheRecords, VersionsOtherThanTheCurrentAreSkippedWithoutAMessage) {
    const Stage s;
    struct Case {
        u32 format;
        u32 stored_binary;
        u32 current_binary;
    };
    // The first two rows have a format version one below and one above the current 11. The last
    // two have the right format but binary versions that differ, once with the higher number
    // stored and once with the lower.
    for (const Case c : {Case{10, 16, 16}, Case{12, 16, 16}, Case{11, 48, 16}, Case{11, 16, 48}}) {
        std::vector<u8> blob = s.Blob(c.stored_binary);
        Put<u32>(blob, 0, c.format);
        Loaded out;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(out.From(std::move(blob), c.current_binary)) << c.format << " " << c.stored_binary;
        EXPECT_EQ(testing::internal::GetCapturedStderr().find(RejectedLine), std::string::npos);
        out.ExpectUntouched();
    }
    Loaded out;
    // With 48 on both sides the blob is accepted, so it is the mismatch that causes a skip and not
    // the number.
    EXPECT_TRUE(out.From(s.Blob(48), 48));
}

// ---- Damaged blobs ----

struct Damage {
    const char* what;
    std::function<void(Stage&)> records;                          // before building, or
    std::function<void(std::vector<u8>&, const MetaLayout&)> bytes; // after building
};

const std::vector<Damage>& DamageTable() {
    using Bytes = std::vector<u8>;
    using L = MetaLayout;
    // 44 is where the run-time info starts and 64 where its hardware part begins, so the flags
    // patched below are counted from byte 108.
    constexpr std::size_t vs_hw = 44 + 64; // the vertex run-time record's hardware part
    static const std::vector<Damage> table{
        {"41 buffers in the stage record", {},
         [](Bytes& b, const L& l) {
             // Changes the count alone; the slots and the length of the blob stay as they were, so
             // the count has to be checked against the list's limit.
             Put<u64>(b, l.base + Shader::StoredInfoLayout::buffers_count, 41);
         }},
        {"41 buffers in the specialization",
         [](Stage& s) { s.spec.buffers.resize(41); }, {}},
        {"specialization lists differ from the stage record's",
         [](Stage& s) { s.spec.images.push_back({}); }, {}},
        {"bitset text with a 2", {}, [](Bytes& b, const L& l) { b[l.bitset_text + 100] = '2'; }},
        {"bitset bit past the lists", [](Stage& s) { s.spec.bitset.set(5); }, {}},
        {"walker code with a syscall", {},
         [](Bytes& b, const L& l) {
             // 0F 05 is the x86-64 syscall instruction, written over the first two bytes of the
             // base record's walker. The loader must refuse such code rather than install it.
             b[l.base_code] = 0x0F;
             b[l.base_code + 1] = 0x05;
         }},
        {"stale walker entry with size 0",
         [](Stage& s) {
             // Clears the entry and the code size together; the flat size is put back so that it
             // still fits the 17 stored dwords. What remains wrong is the nonzero entry written
             // into the blob afterwards.
             s.effective.srt_info = {};
             s.effective.srt_info.flattened_bufsize_dw = 17;
         },
         [](Bytes& b, const L& l) { Put<u64>(b, l.effective_srt, 0x7FFF'1234'5678ULL); }},
        {"walker code past the end", {},
         [](Bytes& b, const L& l) { Put<u64>(b, l.effective_srt + 8, b.size()); }},
        {"flat size outside the user data", {},
         [](Bytes& b, const L& l) { Put<u32>(b, l.base_srt + 16, 15); }},
        {"flat size beyond the walker's", {},
         [](Bytes& b, const L& l) { Put<u32>(b, l.base_srt + 16, 16); }},
        {"33 fetch attributes",
         [](Stage& s) {
             auto& attributes = s.spec.fetch_shader_data->attributes;
             // Copied by value, because resize may move the elements and leave a reference to the
             // first one dangling.
             const Shader::Gcn::VertexAttribute first = attributes[0];
             attributes.resize(33, first);
         },
         {}},
        {"fetch attribute table outside the user data",
         [](Stage& s) { s.spec.fetch_shader_data->attributes[1].sgpr_base = 15; }, {}},
        {"fetch attribute with 5 elements",
         [](Stage& s) { s.spec.fetch_shader_data->attributes[0].num_elements = 5; }, {}},
        {"33 vertex attributes", [](Stage& s) { s.spec.vs_attribs.resize(33); }, {}},
        {"permutation index 2^40",
         [](Stage& s) {
             s.index = 1ULL << 40;
             // The hash is computed again for the new index, so the blob is refused for the size
             // of the index and not for a hash that does not fit it.
             s.hash = Vulkan::PermutationHash(ProgramHash, s.index);
         },
         {}},
        {"permutation hash of another index", [](Stage& s) { s.hash ^= 1; }, {}},
        {"unknown software stage", {},
         [](Bytes& b, const L& l) { Put<u32>(b, l.runtime_info, 6); }},
        {"unknown hardware stage", {},
         [](Bytes& b, const L& l) { Put<u32>(b, l.runtime_info + 4, 7); }},
        {"33 fragment inputs",
         [](Stage& s) {
             s.spec.runtime_info = Shader::RuntimeInfo{SwStage::Fragment, HwStage::Fragment};
             s.spec.runtime_info.hw.fs.num_inputs = 33;
         },
         {}},
        {"fragment input flag 2",
         [](Stage& s) {
             s.spec.runtime_info = Shader::RuntimeInfo{SwStage::Fragment, HwStage::Fragment};
             // Two inputs are declared so that the damaged flag, which belongs to the second one,
             // lies in a part that is in use.
             s.spec.runtime_info.hw.fs.num_inputs = 2;
         },
         [](Bytes& b, const L&) {
             using Fs = Shader::HwFragmentRuntimeInfo;
             // Counts from the hardware part: the start of the inputs, one whole PsInput to reach
             // the second, then its is_flat byte. A flag byte may hold only 0 or 1.
             b[vs_hw + offsetof(Fs, inputs) + sizeof(Fs::PsInput) +
               offsetof(Fs::PsInput, is_flat)] = 2;
         }},
        {"4 vertex output rows",
         [](Stage& s) { s.spec.runtime_info.hw.vs.num_outputs = 4; }, {}},
        {"geometry output value 23",
         [](Stage& s) {
             s.spec.runtime_info = Shader::RuntimeInfo{SwStage::Geometry, HwStage::Geometry};
             // The cast makes a value the enumeration has no name for, placed in the last column
             // of the third row to check that rows after the first are looked at too.
             s.spec.runtime_info.hw.gs.outputs[2][3] = static_cast<Shader::Output>(23);
         },
         {}},
        {"vertex flag 2", {},
         [](Bytes& b, const L&) {
             b[vs_hw + offsetof(Shader::HwVertexRuntimeInfo, clip_disable)] = 2;
         }},
        {"vertex software flag 2", {},
         [](Bytes& b, const L&) {
             // 44 + 36 = 80 is the start of the software part, so this flag lies outside the
             // hardware part that the neighbouring entries damage.
             b[44 + 36 + offsetof(Shader::SwVertexRuntimeInfo, tess_emulated_primitive)] = 2;
         }},
        {"compute workgroup id flag 2",
         [](Stage& s) {
             s.spec.runtime_info = Shader::RuntimeInfo{SwStage::Compute, HwStage::Compute};
         },
         [](Bytes& b, const L&) {
             // Damages the third byte of tgid_enable, so a check of the first one alone would not
             // find it.
             b[vs_hw + offsetof(Shader::HwComputeRuntimeInfo, tgid_enable) + 2] = 2;
         }},
        {"image specialization flag 2", {},
         [](Bytes& b, const L& l) { b[l.images + 8 + 13] = 2; }},
        {"image specialization number class 3", {},
         [](Bytes& b, const L& l) { b[l.images + 8 + 18] = 3; }},
        {"fmask translation flag 2", {},
         [](Bytes& b, const L& l) { b[l.fmasks + 8 + 8 + 9] = 2; }},
        {"buffer specialization with bit 31", {},
         [](Bytes& b, const L& l) { b[l.buffers + 8 + 3] |= 0x80; }},
        {"sampler specialization with bit 2", {},
         [](Bytes& b, const L& l) { b[l.samplers + 8] |= 0x4; }},
        {"stage record flag 2", {},
         [](Bytes& b, const L& l) { b[l.effective + 13163] = 2; }},
        {"stage record with an unknown hardware stage", {},
         [](Bytes& b, const L& l) { Put<u32>(b, l.base + 13152, 9); }},
        {"flat buffer count beyond the blob", {},
         [](Bytes& b, const L& l) { Put<u64>(b, l.base_flat, 1ULL << 61); }},
        {"bitset text longer than the blob", {},
         [](Bytes& b, const L& l) { Put<u64>(b, l.bitset_count, ~0ULL); }},
        {"vertex attribute count 2^40", {},
         [](Bytes& b, const L& l) { Put<u64>(b, l.vs_attribs, 1ULL << 40); }},
    };
    return table;
}

// Runs each row on a new Stage and a new Loaded, so no damage carries over. A row passes only if
// the load fails, the rejection line is logged and the records keep their preset values.
TEST(CacheRecordsDamaged, EachRuleRejectsTheWholeBlob) {
    for (const Damage& damage : DamageTable()) {
        Stage s;
        if (damage.records) {
            damage.records(s);
        }
        std::vector<u8> blob = s.Blob();
        if (damage.bytes) {
            // The layout is made from the Stage after its change, so the offsets stay right when a
            // row has altered a list or removed a walker.
            damage.bytes(blob, MetaLayout{s});
        }
        Loaded out;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(out.From(std::move(blob))) << damage.what;
        const std::string log = testing::internal::GetCapturedStderr();
        // This line separates damage from a version mismatch, which is refused in silence.
        EXPECT_NE(log.find(RejectedLine), std::string::npos) << damage.what;
        out.ExpectUntouched();
    }
}

TEST(CacheRecordsDamaged, ACutAtEveryFieldBoundaryIsRejected) {
    const Stage s;
    const std::vector<u8> blob = s.Blob();
    const MetaLayout layout{s};
    for (const std::size_t cut : layout.boundaries) {
        // A cut at the end itself would leave a complete blob, which the loader accepts, so such
        // an offset must not be in this list.
        ASSERT_LT(cut, layout.end);
        Loaded out;
        testing::internal::CaptureStderr();
        // The first cut is 0, so an empty archive is covered as well.
        EXPECT_FALSE(out.From({blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(cut)}))
            << cut;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(RejectedLine), std::string::npos)
            << cut;
        out.ExpectUntouched();
    }
    // Also one byte into a field, and one byte before the end of the last record.
    for (const std::size_t cut : {std::size_t{2}, std::size_t{400}, layout.end - 1}) {
        Loaded out;
        EXPECT_FALSE(out.From({blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(cut)}));
    }
    // Whatever follows the last record is ignored.
    Loaded out;
    // Drops the one extra byte after the last record; the blob still loads without it.
    EXPECT_TRUE(out.From({blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(layout.end)}));
}

// ---- Single records ----

TEST(CacheRecords, ProfileReadsBackAndRefusesAFlagByteOf2) {
    Shader::Profile profile{};
    profile.max_viewport_width = 16384;
    profile.supported_spirv = 0x10600;
    profile.subgroup_size = 32;
    profile.sparse_page_shift = 16;
    profile.support_int64 = true;
    profile.supports_shader_stencil_export = true;
    Serialization::Archive written;
    Serialization::Serialize(written, profile);
    ASSERT_EQ(written.container.size(), 64u);
    EXPECT_EQ(At<u32>(written.container, 20), 16u);
    // Bytes 26 and 62 belong to the two flags set above; they lie well apart, so a shift in the
    // row of flags between them would show.
    EXPECT_EQ(written.container[26], 1);
    EXPECT_EQ(written.container[62], 1);

    // Reads from a copy, because the written bytes are used again below to make the damaged blob.
    Serialization::Archive archive{std::vector<u8>{written.container}};
    Shader::Profile read{};
    ASSERT_TRUE(Serialization::Deserialize(archive, read));
    EXPECT_EQ(read, profile);

    std::vector<u8> damaged = written.container;
    damaged[40] = 2;
    Serialization::Archive bad{std::move(damaged)};
    Shader::Profile untouched{};
    EXPECT_FALSE(Serialization::Deserialize(bad, untouched));
    EXPECT_EQ(untouched, Shader::Profile{});
    // One byte short of the 64 a profile takes. All its bytes are zero, so no flag value is at
    // fault and the length alone must cause the refusal.
    Serialization::Archive cut{std::vector<u8>(63, 0)};
    EXPECT_FALSE(Serialization::Deserialize(cut, untouched));
}

TEST(CacheRecords, ArchiveErrorStateStopsEveryLaterRead) {
    // Six bytes hold one whole u32 and half of another, so the second Read fails with two bytes
    // left.
    Serialization::Archive archive{std::vector<u8>{1, 0, 0, 0, 2, 0}};
    Serialization::Reader reader{archive};
    u32 a = 0;
    u32 b = 0;
    EXPECT_TRUE(reader.Read(a));
    EXPECT_EQ(a, 1u);
    EXPECT_FALSE(reader.Read(b));
    EXPECT_TRUE(reader.Failed());
    u8 c = 0;
    EXPECT_FALSE(reader.Read(c)); // two bytes are left, but the archive is in its error state
    EXPECT_EQ(c, 0);
    // The failure is kept in the archive and not just in the reader, so moving by a single byte is
    // refused too.
    EXPECT_FALSE(archive.Advance(1));
}

// ---- Registration with the blob store and the SPIR-V blob ----

class CacheRecordsStore : public ::testing::Test {
protected:
    // Gives each test a cache folder of its own and sets the game serial, which names the folder
    // the store uses below it. This has to happen before the store is opened.
    void SetUp() override {
        std::string pattern = (fs::is_directory("/dev/shm") ? std::string{"/dev/shm/"}
                                                            : std::string{"/tmp/"}) +
                              "vardenne_cache_records_XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer, and the result is a new folder at each run.
        root = mkdtemp(pattern.data());
        fs::create_directories(root / "cache");
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root / "cache");
        auto& info = Common::ElfInfo::Instance();
        info.initialized = true;
        info.game_serial = "CUSA00001";
        folder = root / "cache" / "CUSA00001";
    }
    void TearDown() override {
        // The store is closed before its folder is deleted, so nothing queued is written into a
        // folder that is already gone.
        Storage::DataBase::Instance().Close();
        fs::remove_all(root);
    }
    // Writes what is queued and opens the store again, as a next run would.
    void Reopen() {
        auto& store = Storage::DataBase::Instance();
        store.Close();
        store.Open();
    }

    fs::path root;
    fs::path folder;
};

TEST_F(CacheRecordsStore, RegisteredBlobsAreRestoredUnderTheirNames) {
    const Stage s;
    auto& store = Storage::DataBase::Instance();
    // Opening and closing at once puts the store in a known closed state for the registrations
    // that follow.
    store.Open();
    store.Close();
    // The hash is returned even though the store is closed and keeps nothing, so a caller can use
    // it whether or not caching is on.
    const u64 module_hash = Vulkan::RegisterShaderBinary(SmallModule(), ProgramHash, s.index);
    EXPECT_EQ(module_hash, Vulkan::ShaderBinaryHash(SmallModule()));
    Vulkan::RegisterShaderMeta(s.base, s.effective, std::nullopt, s.spec, s.hash, s.index, ModuleHash);
    store.Open();
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder)) << "nothing is written while the store is not opened";

    // The same two registrations again, now with the store open, so this time they must reach the
    // disk.
    Vulkan::RegisterShaderMeta(s.base, s.effective, std::nullopt, s.spec, s.hash, s.index, ModuleHash);
    Vulkan::RegisterShaderBinary(SmallModule(), ProgramHash, s.index);
    Reopen();

    // The width of 18 counts the 0x prefix, which leaves 16 hexadecimal digits padded with zeros.
    const std::string meta_name = fmt::format("{:#018x}", s.hash);
    EXPECT_EQ(Vulkan::ShaderMetaName(s.hash), meta_name);
    EXPECT_EQ(Vulkan::ShaderBinaryName(ProgramHash, 3), "0x0123456789abcdef_3");
    EXPECT_TRUE(fs::exists(folder / (meta_name + "." +
                                     std::string{Storage::GetBlobFileExtension(
                                         Storage::BlobType::ShaderMeta)})));

    std::vector<u8> bytes;
    Storage::DataBase::Instance().Load(Storage::BlobType::ShaderMeta, meta_name, bytes);
    // Registration got no separate fetch data, yet the stored bytes match a blob built from spec
    // alone, so the fetch record comes from the specialization. The version must be the current
    // one here, not the BinaryVersion constant.
    EXPECT_EQ(bytes, s.Blob(Vulkan::CurrentShaderBinaryVersion()));
    Serialization::Archive archive{std::move(bytes)};
    Loaded out;
    ASSERT_TRUE(Vulkan::LoadShaderMeta(archive, out.base, out.effective, out.fetch, out.spec,
                                       out.index, out.module_hash));
    ExpectSameSpec(out.spec, s.spec);
    EXPECT_EQ(out.module_hash, ModuleHash);
    EXPECT_EQ(Vulkan::LoadShaderBinary(ProgramHash, s.index, module_hash), SmallModule());
}

// A module is used only as it was stored: a file cut on an instruction boundary (the header
// alone, or the first half), one with bytes appended, one whose hash the metadata does not carry,
// and one whose instruction lengths do not end at its last word even though the metadata carries
// its hash. Words whose hash matches are the stored module: the validator is not run on them a
// second time (a module it would refuse is taken). A missing file is no damage.
TEST_F(CacheRecordsStore, DamagedSpirvBlobsAreRejected) {
    Storage::DataBase::Instance().Open();
    const std::vector<u32> module = SmallModule();
    const u64 hash = Vulkan::ShaderBinaryHash(module);
    struct Case {
        const char* what;
        std::vector<u32> words;
        bool hash_of_stored; // the metadata carries the stored words' own hash
    };
    std::vector<u32> undefined_id = module;
    // Used at the end of the test, where the module must load although it is not valid SPIR-V,
    // because its hash matches.
    undefined_id[25] = 7; // OpTypeFunction returning %7, which nothing defines
    std::vector<u32> appended = module;
    // The high half of an instruction's first word is its length in words. 0x00010000 is one word
    // long, while 0x5A5A5A5A claims 23130 words and so runs far past the end.
    appended.insert(appended.end(), {0x00010000u, 0x5A5A5A5Au}); // an OpNop, then a stray word
    const std::vector<Case> cases{
        {"the header alone", {module.begin(), module.begin() + 5}, false},
        {"the first half", {module.begin(), module.begin() + 21}, false},
        {"bytes appended", appended, false},
        {"another module's hash", module, false},
        {"instruction lengths past the end, with its own hash", appended, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Registration takes the vector over, so it gets a copy; the loop below still needs the
        // words to compute their hash.
        std::vector<u32> words = cases[i].words;
        // The row number serves as the permutation index, which gives each row a blob name of its
        // own.
        Vulkan::RegisterShaderBinary(std::move(words), ProgramHash, i);
    }
    Reopen();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The first three rows expect the hash of the undamaged module. Row 3 stores the module
        // whole but expects a hash with one bit flipped, and row 4 expects the hash of its own
        // damaged words. The test for 3 depends on the order of the table, so a row added before
        // it would need this number changed.
        const u64 expected = c.hash_of_stored ? Vulkan::ShaderBinaryHash(c.words) : hash ^ (i == 3 ? 1 : 0);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(Vulkan::LoadShaderBinary(ProgramHash, i, expected).empty()) << c.what;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(RejectedLine), std::string::npos) << c.what;
    }
    testing::internal::CaptureStderr();
    // No row used this index, so the blob does not exist: the result is empty as for damage, but
    // nothing is logged.
    EXPECT_TRUE(Vulkan::LoadShaderBinary(ProgramHash, cases.size(), hash).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr().find(RejectedLine), std::string::npos);

    std::vector<u32> stored = undefined_id;
    // Uses the index after the one just looked up, so that one stays a missing file.
    Vulkan::RegisterShaderBinary(std::move(stored), ProgramHash, cases.size() + 1);
    Reopen();
    EXPECT_EQ(Vulkan::LoadShaderBinary(ProgramHash, cases.size() + 1,
                                       Vulkan::ShaderBinaryHash(undefined_id)),
              undefined_id);

    Serialization::Archive archive;
    EXPECT_TRUE(Vulkan::CheckStoredSpirv(archive, {}));
    EXPECT_TRUE(Vulkan::CheckStoredSpirv(archive, SmallModule()));
    EXPECT_FALSE(archive.failed);
    // Must come last, because the failure stays in the archive and would spoil the check of
    // archive.failed above. The cut falls between two instructions, so word lengths alone would
    // not reveal it.
    EXPECT_FALSE(Vulkan::CheckStoredSpirv(archive, {module.begin(), module.begin() + 21}));
    EXPECT_TRUE(archive.failed);
}

} // namespace
