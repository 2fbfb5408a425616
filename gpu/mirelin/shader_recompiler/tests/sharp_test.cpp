// Descriptor rebuilds: buffers, images and samplers from immediates and the flat buffer, with
// their post-ops, placeholders and null images.
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"

namespace Shader {
namespace sharp_test {
namespace {

// Rebuilds GPU descriptors through GetSharp and compares them as raw dwords, so that a wrong bit
// in any field shows up. A FlatStage supplies the flat buffer: sixteen user-data dwords, then the
// extra dwords a test passes. Each resource describes, through its sharp_fetch, which dwords are
// loaded from that buffer and which come from immediates, and post-ops, type checks and null
// replacements then shape the result. Sources that cannot be resolved end the process with exit
// code 23, which is why those cases are death tests run in a child process.
template <typename T>
auto Dwords(const T& value) {
    // The array takes whole dwords while the copy takes sizeof(T) bytes, so T must have a size
    // that is a multiple of four.
    std::array<u32, sizeof(T) / 4> dwords;
    std::memcpy(dwords.data(), static_cast<const void*>(&value), sizeof(T));
    return dwords;
}

// A stage whose flat buffer holds the user data followed by `extra` dwords.
struct FlatStage {
    // The arrays are declared before info because members are built in declaration order and info
    // is constructed from them. They are filled after that, yet their values reach the flat
    // buffer, so info looks at these arrays and a copied FlatStage would still refer to the
    // original's.
    std::array<u32, 16> ud{};
    std::array<u32, 4> code{};
    Info info{HwStage::Fragment, SwStage::Fragment, ShaderParams{ud, code, 0xFEED}};

    explicit FlatStage(std::vector<u32> extra = {}) {
        for (u32 i = 0; i < 16; ++i) {
            ud[i] = 0x1000 + i;
        }
        // The size must be set before the refresh. The refresh sizes the buffer from it, and the
        // copy below writes from position 16 onwards without growing anything.
        info.srt_info.flattened_bufsize_dw = 16 + static_cast<u32>(extra.size());
        info.RefreshFlatBuf();
        std::copy(extra.begin(), extra.end(), info.flattened_ud_buf.begin() + 16);
    }
};

// T is deduced from the fetch alone, so callers can pass a plain braced list of dwords. The
// cleared mask means no dword is looked up in the flat buffer, whatever the offsets hold.
template <typename T>
void Immediate(SharpFetch<T>& fetch, const std::array<u32, SharpFetch<T>::NumDwords>& dwords) {
    fetch.immediates = dwords;
    fetch.load_mask = 0;
}

TEST(BufferSharp, RebuildsFromImmediatesAndTheFlatBuffer) {
    FlatStage empty;
    // Any read from the flat buffer would now be out of range, so success shows that a zero load
    // mask skips the buffer entirely.
    empty.info.flattened_ud_buf.clear();
    BufferResource buffer{};
    Immediate(buffer.sharp_fetch, {0x1000, 0x00100000, 64, 0x00027FAC});
    EXPECT_EQ(Dwords(buffer.GetSharp(empty.info)),
              (std::array<u32, 4>{0x1000, 0x00100000, 64, 0x00027FAC}))
        << "immediates alone need no flat buffer";

    FlatStage stage({0xAAAA0000, 0xBBBB});
    // Set mask bits pick dwords 0 and 2. Dword 0 comes from position 16, the first extra dword,
    // and dword 2 from position 3, which is user data 0x1000 + 3. Dwords 1 and 3 keep their
    // immediates, and their unknown offsets do no harm because their bits are clear.
    buffer.sharp_fetch.load_mask = 0b0101;
    buffer.sharp_fetch.offsets = {16, UnknownSharpLocation, 3, UnknownSharpLocation};
    EXPECT_EQ(Dwords(buffer.GetSharp(stage.info)),
              (std::array<u32, 4>{0xAAAA0000, 0x00100000, 0x1003, 0x00027FAC}));
}

TEST(BufferSharp, PostOpsAndPlaceholder) {
    struct Case {
        const char* what;
        std::array<u32, 4> in;
        SharpFetchPostOp post_op;
        // Used by the row that ORs an immediate into dword 1; the other rows leave it at zero.
        u32 dw1_mask;
        VAddr program_base;
        std::array<u32, 4> want;
    };
    using enum SharpFetchPostOp;
    // The program base is added to the address held in dword 0 and the low byte of dword 1.
    // 0xFFFFFF00 + 0x100 gives 0 with a carry, turning 0x00020001 into 0x00020002, while a low
    // byte of 0xFF wraps to 0 and leaves the stride bits above it alone. The last three rows cover
    // the top two bits of dword 3: unless both are zero the result is the placeholder {1, 0, 0,
    // 0}.
    const Case cases[] = {
        {"or into dword 1", {1, 0x00020000, 8, 0}, BitwiseOrDw1WithImm, 0x80000000, 0,
         {1, 0x80020000, 8, 0}},
        {"program base with carry", {0xFFFFFF00, 0x00020001, 4, 0}, OffsetByProgramBase, 0, 0x100,
         {0x00000000, 0x00020002, 4, 0}},
        {"program base carry wraps in the low byte", {0xFFFFFF00, 0x000200FF, 4, 0},
         OffsetByProgramBase, 0, 0x100, {0x00000000, 0x00020000, 4, 0}},
        {"program base above 4 GiB", {0x10, 0x7F000000, 4, 0}, OffsetByProgramBase, 0,
         0x12'0000'0020, {0x30, 0x7F000012, 4, 0}},
        {"not a buffer: placeholder", {5, 6, 7, 0x80000000}, None, 0, 0, {1, 0, 0, 0}},
        {"type bits 01: placeholder", {5, 6, 7, 0x40000000}, None, 0, 0, {1, 0, 0, 0}},
        {"just below the type bits", {5, 6, 7, 0x3FFFFFFF}, None, 0, 0, {5, 6, 7, 0x3FFFFFFF}},
    };
    for (const Case& c : cases) {
        FlatStage stage;
        // The base is read when the descriptor is rebuilt, so setting it after the stage is
        // constructed is early enough.
        stage.info.pgm_base = c.program_base;
        BufferResource buffer{};
        Immediate(buffer.sharp_fetch, c.in);
        buffer.post_op = c.post_op;
        buffer.post_op_dw1_mask = c.dw1_mask;
        EXPECT_EQ(Dwords(buffer.GetSharp(stage.info)), c.want) << c.what;
    }
}

TEST(BufferSharp, ReadConstPointers) {
    FlatStage stage({0x12345000, 0xFF});
    BufferResource buffer{};
    // A ReadConst buffer loads just a two-dword pointer; dword 2 of the result is the byte size
    // set here and dword 3 is zero.
    buffer.buffer_type = BufferType::ReadConst;
    buffer.readconst_size_bytes = 256;
    buffer.sharp_fetch.load_mask = 0b11;
    // Positions 16 and 17 form the address 0xFF12345000, which lies just below the 2^40 limit and
    // is therefore accepted.
    buffer.sharp_fetch.offsets = {16, 17, UnknownSharpLocation, UnknownSharpLocation};
    buffer.sharp_fetch.immediates = {0, 0, 0xDEAD, 0xBEEF}; // dwords 2 and 3 are not used
    EXPECT_EQ(Dwords(buffer.GetSharp(stage.info)), (std::array<u32, 4>{0x12345000, 0xFF, 256, 0}));

    // At or above 2^40: all zero, with two Error lines for the first 16 failures only. This is
    // the only test of the process that makes such failures.
    stage.info.flattened_ud_buf[17] = 0x100;
    // With 0x100 in the high dword the address becomes 0x10012345000, past the limit. The
    // seventeenth round goes one beyond the logging quota: the log must stay empty while the
    // returned descriptor stays the same.
    for (int i = 1; i <= 17; ++i) {
        testing::internal::CaptureStderr();
        const AmdGpu::Buffer sharp = buffer.GetSharp(stage.info);
        const std::string log = testing::internal::GetCapturedStderr();
        // A bad pointer gives all zeros, not the {1, 0, 0, 0} placeholder that a wrong buffer type
        // gives.
        EXPECT_EQ(Dwords(sharp), (std::array<u32, 4>{}));
        if (i <= 16) {
            EXPECT_NE(log.find("Invalid ReadConst pointer: shader=0x000000000000feed stage=fs"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("address=0x0000010012345000"), std::string::npos) << log;
            EXPECT_NE(log.find("ReadConst source snapshot:"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "") << "failure " << i;
        }
    }
}

TEST(BufferSharpDeathTest, UnresolvedSourcesStop) {
    // Two extra dwords make the flat size 18, so valid positions run from 0 to 17.
    FlatStage stage({1, 2});
    BufferResource buffer{};
    buffer.sharp_fetch.load_mask = 0b1000;
    buffer.sharp_fetch.offsets[3] = 18; // one past the flat buffer
    // The pattern spans two log messages, and (.|\n)* lets it cross the line break between them.
    EXPECT_EXIT((void)buffer.GetSharp(stage.info), testing::ExitedWithCode(23),
                "Unresolved buffer descriptor: shader=0x000000000000feed stage=fs dword=3 "
                "location=18 flat_size=18(.|\n)*Cannot bind buffer descriptor: dword 3 has an "
                "unknown or out-of-range SRT source \\(location 18, flat size 18\\)");
    // The unknown marker is reported as 65535, the largest 16-bit value, and fails in the same way
    // as a real position that is out of range.
    buffer.sharp_fetch.offsets[3] = UnknownSharpLocation;
    EXPECT_EXIT((void)buffer.GetSharp(stage.info), testing::ExitedWithCode(23),
                "Cannot bind buffer descriptor: dword 3 .*location 65535");

    BufferResource readconst{};
    readconst.buffer_type = BufferType::ReadConst;
    // Bit 1 selects the high half of the pointer, and position 40 lies far outside the 18 dwords.
    // The message names the ReadConst kind, so the two sorts of buffer can be told apart in a log.
    readconst.sharp_fetch.load_mask = 0b10;
    readconst.sharp_fetch.offsets[1] = 40;
    EXPECT_EXIT((void)readconst.GetSharp(stage.info), testing::ExitedWithCode(23),
                "Cannot bind ReadConst pointer descriptor: dword 1");
}

// An image descriptor with the given dwords 0 to 3 and zero above.
std::array<u32, 8> ImageDwords(u32 dw0, u32 dw1, u32 dw2, u32 dw3, u32 dw4 = 0) {
    return {dw0, dw1, dw2, dw3, dw4, 0, 0, 0};
}

// The two null images differ only in dword 1, the format: one for colour use, one for depth use.
// Dword 3 is 0x90d00fac, which no input below uses, so a replaced image cannot be mistaken for a
// fetched one.
const std::array<u32, 8> NullImage = ImageDwords(0, 0x00a00000, 0, 0x90d00fac);
const std::array<u32, 8> DepthNullImage = ImageDwords(0, 0x1c400000, 0, 0x90d00fac);

TEST(ImageSharp, RebuildsAndFallsBackToNullImages) {
    // The image type sits in the top four bits of dword 3, so these constants can be ORed with the
    // lower bits of that dword.
    constexpr u32 Color2D = 0x90000000;
    constexpr u32 Cube = 0xB0000000;
    constexpr u32 Format32Float = 0x1c400000;   // Format32, Float
    constexpr u32 Format32x3Float = 0x1cd00000; // data format 13
    struct Case {
        const char* what;
        std::array<u32, 8> in;
        // Decides which of the two null images stands in when the descriptor is rejected, and adds
        // a format check that colour images do not have.
        bool is_depth;
        SharpFetchPostOp post_op;
        std::array<u32, 8> want;
    };
    using enum SharpFetchPostOp;
    const std::array<u32, 8> plain = ImageDwords(0, 0x00a00000, 0x003FC0FF, Color2D | 0xFAC);
    // A zero address counts as a real image, so the first row comes back unchanged. The cube rows
    // turn a last index n into n * 6 + 5: 1 becomes 11, and 0x1FFF gives 49151, which masked to 13
    // bits is 0x1FFF again. The address is stored in units of 256 bytes, so 0x100000 means
    // 0x10000000, and bit 0 of dword 1 stands for 2^40.
    const Case cases[] = {
        {"an image at address 0", plain, false, None, plain},
        {"cube to 2D array", ImageDwords(0, 0x00a00000, 0x3FF, Cube | 0xFAC, 1), false,
         ConvertCubeTo2DArray, ImageDwords(0, 0x00a00000, 0x3FF, 0xD0000FAC, 11)},
        {"cube depth wraps to 13 bits", ImageDwords(0, 0, 0, Cube, 0x1FFF), false,
         ConvertCubeTo2DArray, ImageDwords(0, 0, 0, 0xD0000000, (0x1FFF * 6 + 5) & 0x1FFF)},
        {"type field not an image", ImageDwords(0, 0x00a00000, 0, 0x70000FAC), false, None,
         NullImage},
        {"depth: type field not an image", ImageDwords(0, Format32Float, 0, 0), true, None,
         DepthNullImage},
        {"depth of Format32", ImageDwords(0, Format32Float, 0, Color2D), true, None,
         ImageDwords(0, Format32Float, 0, Color2D)},
        {"depth of data format 13", ImageDwords(0, Format32x3Float, 0, Color2D), true, None,
         DepthNullImage},
        {"unmapped base address", ImageDwords(0x100000, 0x00a00000, 0, Color2D), false, None,
         NullImage},
        {"base address at 2^40", ImageDwords(0, 0x00a00001, 0, Color2D), true, None,
         DepthNullImage},
    };
    for (const Case& c : cases) {
        FlatStage stage;
        ImageResource image{};
        Immediate(image.sharp_fetch, c.in);
        image.is_depth = c.is_depth;
        image.post_op = c.post_op;
        EXPECT_EQ(Dwords(image.GetSharp(stage.info)), c.want) << c.what;
    }
}

TEST(ImageSharp, ShortDescriptorTakesItsPitchFromTheWidth) {
    FlatStage stage({0x3FFF'1234});
    ImageResource image{};
    image.is_r128 = true;
    // Only dword 2 is loaded, so the width that the pitch is derived from has to be the fetched
    // value and not the zero immediate.
    image.sharp_fetch.load_mask = 0b0100;
    image.sharp_fetch.offsets[2] = 16;
    // The last four immediates are deliberately nonzero: if a short descriptor copied them, the
    // comparison below would fail.
    image.sharp_fetch.immediates = {0, 0x00a00000, 0, 0x90000FAC, 0x11, 0x22, 0x33, 0x44};
    // The width is the low 14 bits of dword 2, here 0x1234, and it is placed at bit 13 of dword 4.
    // The height bits above it must not leak into the pitch.
    const AmdGpu::Image sharp = image.GetSharp(stage.info);
    EXPECT_EQ(Dwords(sharp), ImageDwords(0, 0x00a00000, 0x3FFF'1234, 0x90000FAC, 0x1234 << 13))
        << "dwords 4 to 7 come from nowhere but the pitch";
    EXPECT_EQ(sharp.pitch.Value(), sharp.width.Value());
}

TEST(ImageSharp, ProvenGuardBelowItsThresholdGivesTheNullImage) {
    // Position 16 holds 0 and position 17 holds 1, so moving the guard's offset switches the count
    // without rebuilding the stage.
    FlatStage stage({0, 1});
    ImageResource image{};
    Immediate(image.sharp_fetch, ImageDwords(0, 0x00a00000, 0x00070007, 0x90000FAC));
    image.uniform_guard.enabled = true;
    // The guard takes effect only with at least one proven use; the last step of this test sets it
    // back to zero.
    image.uniform_guard.proven_uses = 2;
    image.uniform_guard.count.load_mask = 1;
    image.uniform_guard.count.offsets[0] = 16; // holds 0
    // This stage has no extra dwords, so position 16 is out of range and the guard's count cannot
    // be read. The result is the image as fetched, kept as the reference for the cases further
    // down.
    const auto fetched = Dwords(image.GetSharp(FlatStage{}.info));

    EXPECT_EQ(Dwords(image.GetSharp(stage.info)), NullImage) << "count 0, threshold 0";
    EXPECT_EQ(image.InactiveGuardCount(stage.info), 0U);
    image.uniform_guard.count.offsets[0] = 17; // holds 1
    EXPECT_EQ(Dwords(image.GetSharp(stage.info)), ImageDwords(0, 0x00a00000, 0x00070007, 0x90000FAC));
    // A count equal to the threshold is still inactive: 1 against 0 fetched the image above, while
    // 1 against 1 gives the null image.
    image.uniform_guard.threshold = 1;
    EXPECT_EQ(Dwords(image.GetSharp(stage.info)), NullImage);

    // A count that cannot be read, a guard without proven uses or a written image: fetched.
    image.uniform_guard.count.offsets[0] = 18;
    // An unreadable guard count yields no value instead of stopping the process, unlike an
    // unreadable descriptor dword.
    EXPECT_EQ(image.InactiveGuardCount(stage.info), std::nullopt);
    EXPECT_EQ(Dwords(image.GetSharp(stage.info)), fetched);
    // Back to a count of 0 under a threshold of 1, which alone would give the null image. Only the
    // written flag, and after it the missing proven uses, keeps the image fetched.
    image.uniform_guard.count.offsets[0] = 16;
    image.is_written = true;
    EXPECT_EQ(Dwords(image.GetSharp(stage.info)), fetched);
    image.is_written = false;
    image.uniform_guard.proven_uses = 0;
    EXPECT_EQ(Dwords(image.GetSharp(stage.info)), fetched);
}

TEST(ImageSharpDeathTest, UnresolvedSourcesStop) {
    FlatStage stage;
    ImageResource image{};
    // Bit 7 asks for the last dword of a full descriptor, and position 16 is one past a flat
    // buffer that holds nothing but user data.
    image.sharp_fetch.load_mask = 0x80;
    image.sharp_fetch.offsets[7] = 16;
    EXPECT_EXIT((void)image.GetSharp(stage.info), testing::ExitedWithCode(23),
                "Cannot bind image descriptor: dword 7");
    image.is_r128 = true; // dwords 4 to 7 are not looked at
    // Nothing is loaded and the immediates are zero, so the type field names no image and the null
    // image is returned without an exit.
    EXPECT_EQ(Dwords(image.GetSharp(stage.info)), NullImage);
    // Dword 3 belongs to the short form as well, so an unknown source there still stops, under the
    // r128 name.
    image.sharp_fetch.load_mask = 0x08;
    image.sharp_fetch.offsets[3] = UnknownSharpLocation;
    EXPECT_EXIT((void)image.GetSharp(stage.info), testing::ExitedWithCode(23),
                "Cannot bind image-r128 descriptor: dword 3");
}

TEST(SamplerSharp, PostOps) {
    // clamp x/y/z = 7, max_aniso = 4, depth compare 5, aniso threshold 7, filter bits.
    constexpr u32 Dw0 = 0x1FF | (4U << 9) | (5U << 12) | (7U << 16) | (1U << 29);
    struct Case {
        const char* what;
        SharpFetchPostOp post_op;
        u32 image_dw3;
        u32 want_dw0;
    };
    using enum SharpFetchPostOp;
    // Anisotropy is dropped when the image's base level (bits 12 to 15 of dword 3) and last level
    // (bits 16 to 19) are both zero, and a 1 in either keeps it. Each clamp takes three bits, so
    // 0x12 sets x and y to 2 and leaves z at 0.
    const Case cases[] = {
        {"none", None, 0, Dw0},
        {"single level: no anisotropy", DisableAnisoIfSingleLod, 0x90000FAC, Dw0 & ~(7U << 9)},
        {"base level 1 keeps it", DisableAnisoIfSingleLod, 0x90001FAC, Dw0},
        {"last level 1 keeps it", DisableAnisoIfSingleLod, 0x90010FAC, Dw0},
        {"repeat", ForceRepeatXyzClamp, 0, Dw0 & ~0x1FFU},
        {"last texel x and y", ForceLastTexelXyClamp, 0, (Dw0 & ~0x1FFU) | 0x12},
        {"clear ratio and threshold", ClearAnisoRatioAndThreshold, 0, Dw0 & ~((7U << 9) | (7U << 16))},
    };
    for (const Case& c : cases) {
        // Position 16 feeds the sampler's dword 1 and position 17 holds the image dword that the
        // single-level rule looks at.
        FlatStage stage({0xABCD, c.image_dw3});
        SamplerResource sampler{};
        sampler.sharp_fetch.load_mask = 0b0010;
        sampler.sharp_fetch.offsets[1] = 16;
        sampler.sharp_fetch.immediates = {Dw0, 0, 0x12345678, 0x9ABCDEF0};
        sampler.post_op = c.post_op;
        sampler.post_op_tsharp_dw3_off = 17;
        // All four dwords are compared, which also shows that the post-ops change nothing outside
        // dword 0.
        EXPECT_EQ(Dwords(sampler.GetSharp(stage.info)),
                  (std::array<u32, 4>{c.want_dw0, 0xABCD, 0x12345678, 0x9ABCDEF0}))
            << c.what;
    }
}

TEST(SamplerSharpDeathTest, UnresolvedLodDependencyStops) {
    FlatStage stage;
    SamplerResource sampler{};
    sampler.post_op = SharpFetchPostOp::DisableAnisoIfSingleLod;
    // The sampler itself loads nothing; what cannot be resolved is the image dword needed by the
    // post-op, at position 16 of a 16-dword buffer. Without it the number of levels is unknown, so
    // the process stops.
    sampler.post_op_tsharp_dw3_off = 16;
    EXPECT_EXIT((void)sampler.GetSharp(stage.info), testing::ExitedWithCode(23),
                "Cannot bind sampler LOD dependency descriptor: dword 0 .*location 16, flat size 16");
}

} // namespace
} // namespace sharp_test
} // namespace Shader
