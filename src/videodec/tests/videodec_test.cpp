// H.264 streams made by libx264 through ffmpeg, split at access-unit delimiters and decoded
// through the handlers into frame buffers; ffmpeg's own NV12 output is the oracle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media.h"
#include "videodec/videodec.h"

namespace {

using namespace videodec;

// One encoded stream as the decoder is fed it, next to the pictures expected back. `units` stays
// empty when ffmpeg fails, which the tests catch by asserting the unit count first.
struct Stream {
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> nv12;  // ffmpeg's decode, frame after frame
};

// A test-pattern stream with access-unit delimiters, and ffmpeg's NV12 decode of it.
Stream make(const std::string& name, int width, int height, int frames, const std::string& options,
            const std::string& x264 = "", const std::string& filter = "") {
    Stream s;
    const std::string path = media::scratch(name + ".264");
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (!media::ffmpeg("-f lavfi -i testsrc2=size=" + size + ":rate=25" + filter + " -frames:v " + std::to_string(frames) +
                       " -c:v libx264 " + options + " -x264-params aud=1" + x264 + " -f h264 \"" + path + "\""))
        return s;
    const std::vector<uint8_t> bytes = media::load(path);
    std::vector<size_t> starts;
    // A start code 00 00 01 followed by a byte whose low five bits are 9 is an access-unit
    // delimiter, and a new unit begins there. A zero just before it belongs to the four-byte start
    // code, so the cut moves back by one and 00 00 00 01 09 stays whole.
    for (size_t i = 0; i + 4 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == 9)
            starts.push_back(i > 0 && bytes[i - 1] == 0 ? i - 1 : i);
    // The end of the file serves as the last cut: three delimiters give four cuts and so three
    // units.
    starts.push_back(bytes.size());
    for (size_t k = 0; k + 1 < starts.size(); ++k)
        s.units.emplace_back(bytes.begin() + starts[k], bytes.begin() + starts[k + 1]);
    // The conversion from other formats uses swscale's fast bilinear filter; so does the oracle.
    s.nv12 = media::decode(path, "rawvideo -sws_flags fast_bilinear -pix_fmt nv12");
    return s;
}

// Gives each test a decoder of its own, opened with level 42 and no picture size, so the query
// falls back to its 1920 x 1080 default.
class Videodec : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigInfo config{sizeof(ConfigInfo), 0, 0, 42, 0, 0, 0, 0};
        ResourceInfo resource{};
        resource.this_size = sizeof(ResourceInfo);
        ASSERT_EQ(videodec_query(&config, &resource), 0);
        ASSERT_EQ(videodec_create(&config, &resource, &ctrl), 0);
    }
    // The result is ignored because a test may have deleted the decoder itself, in which case this
    // call is refused.
    void TearDown() override { (void)videodec_delete(&ctrl); }

    // Decodes every unit and then flushes; the pictures in output sequence.
    std::vector<std::pair<PictureInfo, std::vector<uint8_t>>> run(const Stream& s, size_t buffer_size) {
        std::vector<std::pair<PictureInfo, std::vector<uint8_t>>> pictures;
        // Filled with 0xCD so that bytes the decoder does not write can be recognised in compare.
        std::vector<uint8_t> buffer(buffer_size, 0xCD);
        FrameBuffer fb{sizeof(FrameBuffer), buffer.data(), buffer.size()};
        auto keep = [&](const PictureInfo& p) {
            // The buffer is copied for each picture, then filled afresh, so nothing from one
            // picture can pass for output of the next.
            if (p.is_valid) pictures.emplace_back(p, buffer);
            std::fill(buffer.begin(), buffer.end(), 0xCD);
        };
        for (size_t k = 0; k < s.units.size(); ++k) {
            // Timestamp and attached data both follow from the unit number: unit 2 carries 2000
            // and 102. compare uses this to check that the two stay together when pictures are
            // reordered.
            const InputData in{sizeof(InputData), s.units[k].data(), s.units[k].size(), 1000 * k, 1000 * k, 100 + k};
            PictureInfo p{};
            p.this_size = sizeof(PictureInfo);
            EXPECT_EQ(videodec_decode(&ctrl, &in, &fb, &p), 0) << k;
            keep(p);
        }
        // Each flush returns at most one picture, so it is repeated until none is valid. A failing
        // flush also ends the loop, since `p` starts out with is_valid 0.
        for (;;) {
            PictureInfo p{};
            p.this_size = sizeof(PictureInfo);
            EXPECT_EQ(videodec_flush(&ctrl, &fb, &p), 0);
            if (!p.is_valid) break;
            keep(p);
        }
        return pictures;
    }
    Ctrl ctrl{};
};

// Checks the planes of every picture against the oracle: luma rows exact and repeated below
// the picture; chroma within `tolerance`.
void compare(const Stream& s, const std::vector<std::pair<PictureInfo, std::vector<uint8_t>>>& pictures, uint32_t w,
             uint32_t h, int tolerance) {
    // Used for luma with the same tolerance as chroma; only a tolerance of 0 demands equal bytes.
    auto near = [tolerance](const uint8_t* a, const uint8_t* b, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (std::abs(int{a[i]} - int{b[i]}) > tolerance) return false;
        return true;
    };
    // For 322 x 241 this gives a pitch of 384, 256 aligned rows and 121 chroma rows.
    const uint32_t pitch = (w + 63) / 64 * 64, aligned = (h + 15) / 16 * 16, chroma_rows = (h + 1) / 2;
    // The oracle is packed without padding. A chroma row holds two bytes for every two pixels, so
    // an odd width is rounded up to even; 322 x 241 takes 322 * 241 + 322 * 121 = 116564 bytes.
    const size_t frame_bytes = size_t{w} * h + size_t{(w + 1) / 2 * 2} * chroma_rows;
    // Ties the number of pictures to ffmpeg's own count and keeps the reads below inside the
    // oracle.
    ASSERT_EQ(s.nv12.size(), frame_bytes * pictures.size());
    for (size_t n = 0; n < pictures.size(); ++n) {
        const PictureInfo& p = pictures[n].first;
        const std::vector<uint8_t>& out = pictures[n].second;
        EXPECT_EQ(p.frame_pitch, pitch);
        EXPECT_EQ(p.frame_height, aligned);
        EXPECT_EQ(p.frame_width, (w + 15) / 16 * 16);
        EXPECT_EQ(p.avc.crop_right, pitch - w);
        EXPECT_EQ(p.avc.crop_bottom, aligned - h);
        EXPECT_EQ(p.attached_data, 100 + p.pts_data / 1000);  // the attached data travels with its unit
        const uint8_t* oracle = s.nv12.data() + n * frame_bytes;
        for (uint32_t row = 0; row < aligned; ++row) {
            // Rows below the picture must repeat its last row: at height 1080, rows 1080 to 1087
            // are compared with row 1079.
            const uint32_t source = std::min(row, h - 1);
            ASSERT_TRUE(near(out.data() + size_t{row} * pitch, oracle + size_t{source} * w, w))
                << "picture " << n << " luma row " << row;
            if (pitch > w) {
                ASSERT_EQ(out[size_t{row} * pitch + w], 0xCD);  // past the width: untouched
            }
        }
        // The chroma plane starts after the aligned luma rows, not after the visible ones.
        const uint8_t* chroma = out.data() + size_t{aligned} * pitch;
        const uint8_t* oracle_chroma = oracle + size_t{w} * h;
        const size_t chroma_width = (w + 1) / 2 * 2;
        for (uint32_t row = 0; row < aligned / 2; ++row) {
            // The same repetition at half height: for 1080 lines, chroma rows 540 to 543 repeat
            // row 539.
            const uint32_t source = std::min(row, chroma_rows - 1);
            for (uint32_t x = 0; x < w; ++x) {
                const int got = chroma[size_t{row} * pitch + x];
                const int want = oracle_chroma[size_t{source} * chroma_width + x];
                ASSERT_LE(std::abs(got - want), tolerance) << "picture " << n << " chroma row " << row << " x " << x;
            }
        }
    }
}

TEST_F(Videodec, FullHdPicturesAndTheRowsBelowThem) {
    const Stream s = make("hd", 1920, 1080, 3, "-bf 0");
    ASSERT_EQ(s.units.size(), 3u);
    // 1080 rounds up to 1088 rows, and 1920 is already a multiple of 64, so this is exactly the
    // space one picture needs.
    const auto pictures = run(s, 1920 * 1088 * 3 / 2);
    ASSERT_EQ(pictures.size(), 3u);
    compare(s, pictures, 1920, 1080, 0);
    EXPECT_EQ(pictures[0].first.avc.crop_bottom, 8u);
}

// With B-frames the decoder must hold back its first picture, so a successful call may return
// none.
TEST_F(Videodec, ReorderedStreamDelaysItsFirstPicture) {
    const Stream s = make("hd720", 1280, 720, 6, "-bf 2");
    ASSERT_EQ(s.units.size(), 6u);
    std::vector<uint8_t> buffer(1280 * 720 * 3 / 2);
    FrameBuffer fb{sizeof(FrameBuffer), buffer.data(), buffer.size()};
    const InputData in{sizeof(InputData), s.units[0].data(), s.units[0].size(), 0, 0, 100};
    PictureInfo p{};
    p.this_size = sizeof(PictureInfo);
    // A value the decoder would not write itself, which shows that the call clears the field.
    p.is_valid = 7;
    EXPECT_EQ(videodec_decode(&ctrl, &in, &fb, &p), 0);
    EXPECT_EQ(p.is_valid, 0u);
    // Drops the unit already sent, so that run can feed the stream from its beginning on the same
    // decoder.
    ASSERT_EQ(videodec_reset(&ctrl), 0);
    const auto pictures = run(s, buffer.size());
    ASSERT_EQ(pictures.size(), 6u);
    compare(s, pictures, 1280, 720, 0);
}

TEST_F(Videodec, FourFourFourIsConvertedToNv12) {
    const Stream s = make("yuv444", 320, 240, 2, "-bf 0 -pix_fmt yuv444p -profile:v high444");
    ASSERT_EQ(s.units.size(), 2u);
    const auto pictures = run(s, 320 * 240 * 3 / 2);
    ASSERT_EQ(pictures.size(), 2u);
    // Chroma is scaled down from full resolution here, so small rounding differences from the
    // oracle are allowed.
    compare(s, pictures, 320, 240, 2);
}

// An odd height (possible in 4:4:4): ceil(241 / 2) = 121 chroma rows, the last of them repeated
// below the picture.
TEST_F(Videodec, OddHeightKeepsItsLastChromaRow) {
    // x264 codes even heights: a 242-row picture with one row cropped off in its parameters.
    // A red band on the last rows, so that the last chroma row differs from the one above it.
    const Stream s = make("odd", 322, 242, 1, "-bf 0 -pix_fmt yuv444p -profile:v high444", ":crop-rect=0,0,0,1",
                          ",drawbox=y=240:w=iw:h=2:color=red:t=fill");
    ASSERT_EQ(s.units.size(), 1u);
    // Width 322 is padded to a pitch of 384 and height 241 to 256 rows.
    const auto pictures = run(s, 384 * 256 * 3 / 2);
    ASSERT_EQ(pictures.size(), 1u);
    compare(s, pictures, 322, 241, 2);
    const uint8_t* chroma = pictures[0].second.data() + 256 * 384;
    // Chroma row 120 covers luma row 240, where the red band begins. If the row count were rounded
    // down to 120, this row would merely repeat row 119 and the two would be equal.
    EXPECT_NE(std::memcmp(chroma + 120 * 384, chroma + 119 * 384, 322), 0);
}

// Each refusal changes one thing in an otherwise valid call, so the expected code can come from
// that thing alone.
TEST_F(Videodec, RefusalsAndHandles) {
    const Stream s = make("small", 320, 240, 1, "-bf 0");
    ASSERT_EQ(s.units.size(), 1u);
    std::vector<uint8_t> buffer(320 * 240 * 3 / 2);
    FrameBuffer fb{sizeof(FrameBuffer), buffer.data(), buffer.size()};
    InputData in{sizeof(InputData), s.units[0].data(), s.units[0].size(), 0, 0, 0};
    PictureInfo p{};
    p.this_size = sizeof(PictureInfo);
    EXPECT_EQ(videodec_decode(nullptr, &in, &fb, &p), kErrorArgument);
    EXPECT_EQ(videodec_decode(&ctrl, nullptr, &fb, &p), kErrorArgument);
    Ctrl bad = ctrl;
    bad.this_size = 16;
    EXPECT_EQ(videodec_decode(&bad, &in, &fb, &p), kErrorStructSize);
    PictureInfo wrong{};
    wrong.this_size = 104;
    EXPECT_EQ(videodec_decode(&ctrl, &in, &fb, &wrong), kErrorStructSize);
    Ctrl forged = ctrl;
    forged.handle = ctrl.handle + 1000;
    EXPECT_EQ(videodec_decode(&forged, &in, &fb, &p), kErrorHandle);
    // Handles are looked up by number and not used as pointers, so an address that really exists
    // is refused like any other unknown value.
    forged.handle = reinterpret_cast<uintptr_t>(&buffer);  // a host address is not a handle
    EXPECT_EQ(videodec_decode(&forged, &in, &fb, &p), kErrorHandle);
    EXPECT_EQ(videodec_reset(&forged), kErrorHandle);
    FrameBuffer none{sizeof(FrameBuffer), nullptr, 0};
    EXPECT_EQ(videodec_decode(&ctrl, &in, &none, &p), kErrorFrameBuffer);
    InputData empty = in;
    empty.au_data = nullptr;
    EXPECT_EQ(videodec_decode(&ctrl, &empty, &fb, &p), kErrorAuData);
    empty = in;
    empty.au_size = 0;
    EXPECT_EQ(videodec_decode(&ctrl, &empty, &fb, &p), kErrorAuSize);
    // One more than the largest size accepted, 2147483647. The buffer is far smaller, so the size
    // must be refused before the data is read.
    empty.au_size = 1ull << 31;
    EXPECT_EQ(videodec_decode(&ctrl, &empty, &fb, &p), kErrorAuSize);
    // 320 x 240 needs a pitch of 320 and 240 rows: one byte less is too small.
    FrameBuffer small{sizeof(FrameBuffer), buffer.data(), buffer.size() - 1};
    // Unlike the refusals above, this one comes after decoding: the size is tested only when a
    // picture is ready to be copied.
    EXPECT_EQ(videodec_decode(&ctrl, &in, &small, &p), kErrorFrameBufferSize);

    // Deleting clears the handle in the record passed in, so a copy is needed to try the old
    // number again.
    const Ctrl copy = ctrl;
    ASSERT_EQ(videodec_delete(&ctrl), 0);
    EXPECT_EQ(ctrl.handle, 0u);
    Ctrl stale = copy;
    EXPECT_EQ(videodec_decode(&stale, &in, &fb, &p), kErrorHandle);
    EXPECT_EQ(videodec_delete(&stale), kErrorHandle);
    EXPECT_EQ(videodec_delete(nullptr), kErrorArgument);
}

// Covers a given size, a missing size, a negative width at a high level, and a size that needs
// rounding. The first row in full: 1280 * 720 * 3 / 2 + 16384 = 1398784, and ten such buffers plus
// 8388608 make 22376448.
TEST(VideodecQuery, ResourceSizes) {
    const struct {
        int32_t width, height, dpb;
        uint32_t level;
        uint64_t frame, cpu_gpu;
    } cases[] = {
        {1280, 720, 0, 42, 1398784, 22376448},
        {0, 0, 0, 42, 2048 * 1088 * 3 / 2 + 16384, 10 * (2048ull * 1088 * 3 / 2 + 16384) + 8388608},
        {-5, 720, 4, 150, 3840 * 2160 * 3 / 2 + 16384, 6 * (3840ull * 2160 * 3 / 2 + 16384) + 8388608},
        {1000, 500, 1, 42, 1024 * 512 * 3 / 2 + 16384, 3 * (1024ull * 512 * 3 / 2 + 16384) + 8388608},
    };
    for (const auto& c : cases) {
        ConfigInfo config{sizeof(ConfigInfo), 0, 0, c.level, c.width, c.height, c.dpb, 0};
        ResourceInfo r{};
        r.this_size = sizeof(ResourceInfo);
        ASSERT_EQ(videodec_query(&config, &r), 0);
        EXPECT_EQ(r.max_frame_buffer_size, c.frame) << c.width;
        EXPECT_EQ(r.cpu_gpu_memory_size, c.cpu_gpu) << c.width;
        EXPECT_EQ(r.cpu_memory_size, 16777216u);
        EXPECT_EQ(r.frame_buffer_alignment, 256u);
    }
    ConfigInfo config{32, 0, 0, 0, 0, 0, 0, 0};
    ResourceInfo r{};
    r.this_size = sizeof(ResourceInfo);
    EXPECT_EQ(videodec_query(&config, &r), kErrorStructSize);
    EXPECT_EQ(videodec_query(nullptr, &r), kErrorArgument);
}

}  // namespace
