#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media.h"
#include "mp3/mp3.h"

namespace {

// A Layer III frame header and empty side information, with a tag written after it.
std::vector<uint8_t> frame(uint32_t header, size_t size) {
    std::vector<uint8_t> f(size, 0);
    f[0] = static_cast<uint8_t>(header >> 24);
    f[1] = static_cast<uint8_t>(header >> 16);
    f[2] = static_cast<uint8_t>(header >> 8);
    f[3] = static_cast<uint8_t>(header);
    return f;
}

constexpr uint32_t kMpeg1Stereo128 = 0xFFFB9064;  // 44100 Hz, 128 kbit/s, no CRC, joint stereo

TEST(Mp3Header, FieldsByVersionAndIndex) {
    const struct {
        uint32_t header;
        int result;
        uint64_t size;
        uint32_t rate, bitrate, channels, samples;
    } cases[] = {
        {kMpeg1Stereo128, 0, 417, 44100, 128000, 2, 1152},
        {0xFFFB9264, 0, 418, 44100, 128000, 2, 1152},  // padding
        {0xFFFBE4C0, 0, 960, 48000, 320000, 1, 1152},  // 320 kbit/s, 48 kHz, mono
        {0xFFF380C0, 0, 208, 22050, 64000, 1, 576},    // MPEG-2
        {0xFFE388C0, 0, 576, 8000, 64000, 1, 576},     // MPEG-2.5, bitrate index 8
        {0xFFE398C0, -1, 0, 0, 0, 0, 0},               // MPEG-2.5, bitrate index 9
        {0xFFFB0064, -1, 0, 0, 0, 0, 0},               // bitrate index 0
        {0xFFFBF064, -1, 0, 0, 0, 0, 0},               // bitrate index 15
        {0xFFFB9C64, -1, 0, 0, 0, 0, 0},               // rate index 3
        {0xFFEB9064, -1, 0, 0, 0, 0, 0},               // reserved version
        {0xFFFD9064, -1, 0, 0, 0, 0, 0},               // Layer II, refused for Layer III only
        {0x7FFB9064, -1, 0, 0, 0, 0, 0},               // no frame sync
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> f = frame(c.header, 4);
        Mp3Frame out;
        std::memset(&out, 0x55, sizeof(out));
        ASSERT_EQ(runtime_mp3_parse(f.data(), f.size(), 0, 1, &out), c.result) << std::hex << c.header;
        if (c.result != 0) continue;
        EXPECT_EQ(out.frame_size, c.size) << std::hex << c.header;
        EXPECT_EQ(out.bitrate, c.bitrate);
        EXPECT_EQ(out.sample_rate, c.rate);
        EXPECT_EQ(out.num_channels, c.channels);
        EXPECT_EQ(out.samples_per_channel, c.samples);
        EXPECT_EQ(out.ofl_type, 0u);
    }
}

TEST(Mp3Header, LayerTwoPassesWithoutTheLayerCheck) {
    const std::vector<uint8_t> f = frame(0xFFFD9064, 4);
    Mp3Frame out;
    EXPECT_EQ(runtime_mp3_parse(f.data(), f.size(), 0, 0, &out), 0);
    EXPECT_EQ(runtime_mp3_parse(f.data(), 3, 0, 0, &out), -1);
    EXPECT_EQ(runtime_mp3_parse(nullptr, 4, 0, 0, &out), -1);
}

// Tags written by hand after a frame with empty side information (tag at byte 36).
TEST(Mp3Tags, XingWithoutFrameCountVbriAndTrailers) {
    std::vector<uint8_t> xing = frame(kMpeg1Stereo128, 417);
    std::memcpy(xing.data() + 36, "Xing\0\0\0\x0e", 8);  // byte count, table, quality; no frame count
    size_t lame = 36 + 8 + 4 + 100 + 4;
    std::memcpy(xing.data() + lame, "LAME3.100", 9);
    xing[lame + 21] = 0x24, xing[lame + 22] = 0x05, xing[lame + 23] = 0x7C;  // delay 576, padding 1404
    Mp3Frame out;
    ASSERT_EQ(runtime_mp3_parse(xing.data(), xing.size(), 1, 1, &out), 0);
    EXPECT_EQ(out.ofl_type, 1u);
    EXPECT_EQ(out.encoder_delay, 1152u + 576 + 529);
    EXPECT_EQ(out.total_samples, 0u);
    EXPECT_EQ(out.num_frames, 0u);
    // Without tag parsing the record stops at the header.
    ASSERT_EQ(runtime_mp3_parse(xing.data(), xing.size(), 0, 1, &out), 0);
    EXPECT_EQ(out.ofl_type, 0u);

    // A trailer: 0xB4, delay 0x0123, total 0x00045678, CRC-8 over the nine bytes.
    auto trailer = [](uint8_t* at, bool good) {
        const uint8_t bytes[9] = {0xB4, 0x01, 0x23, 0x00, 0x04, 0x56, 0x78, 0x00, 0x00};
        std::memcpy(at, bytes, 9);
        at[9] = static_cast<uint8_t>(mp3::trailer_crc(bytes, 9) ^ (good ? 0 : 1));
    };
    std::vector<uint8_t> marked = frame(kMpeg1Stereo128, 417);
    trailer(marked.data() + 100, true);
    ASSERT_EQ(runtime_mp3_parse(marked.data(), marked.size(), 1, 1, &out), 0);
    EXPECT_EQ(out.ofl_type, 3u);
    EXPECT_EQ(out.encoder_delay, 0x123u);
    EXPECT_EQ(out.total_samples, 0x45678u);
    // A bad CRC: nothing, and the later good trailer is not looked at.
    trailer(marked.data() + 50, false);
    ASSERT_EQ(runtime_mp3_parse(marked.data(), marked.size(), 1, 1, &out), 0);
    EXPECT_EQ(out.ofl_type, 0u);
    // A marker too close to the frame's end is not a trailer.
    std::vector<uint8_t> late = frame(kMpeg1Stereo128, 417);
    late[410] = 0xB4;
    ASSERT_EQ(runtime_mp3_parse(late.data(), late.size(), 1, 1, &out), 0);
    EXPECT_EQ(out.ofl_type, 0u);

    // VBRI, then a next frame with a trailer: the delays add up and the total comes from it.
    std::vector<uint8_t> vbri = frame(kMpeg1Stereo128, 417);
    std::memcpy(vbri.data() + 36, "VBRI\0\x01\x02\x40", 8);  // delay 0x0240 at byte 6
    ASSERT_EQ(runtime_mp3_parse(vbri.data(), vbri.size(), 1, 1, &out), 0);
    EXPECT_EQ(out.ofl_type, 2u);
    EXPECT_EQ(out.encoder_delay, 0x240u);
    std::vector<uint8_t> next = frame(kMpeg1Stereo128, 417);
    trailer(next.data() + 200, true);
    vbri.insert(vbri.end(), next.begin(), next.end());
    ASSERT_EQ(runtime_mp3_parse(vbri.data(), vbri.size(), 1, 1, &out), 0);
    EXPECT_EQ(out.ofl_type, 4u);
    EXPECT_EQ(out.encoder_delay, 0x240u + 0x123u);
    EXPECT_EQ(out.total_samples, 0x45678u);
}

TEST(Mp3Tags, SideInformationLengthsMoveTheTag) {
    // MPEG-1 stereo with CRC: side information from bit 16 + 20; a part2_3_length of 80 bits in
    // the first entry moves the tag ten bytes on.
    std::vector<uint8_t> f = frame(0xFFFA9064, 417);
    const size_t bit = 4 * 8 + 16 + 20;  // first length field
    for (int i = 0; i < 12; ++i)
        if ((80 >> (11 - i)) & 1) f[(bit + i) / 8] |= static_cast<uint8_t>(0x80 >> ((bit + i) % 8));
    const size_t tag = 4 + (16 + 20 + 4 * 59 + 80 + 7) / 8;
    std::memcpy(f.data() + tag, "Info\0\0\0\x01\0\0\0\x0a", 12);
    std::memcpy(f.data() + tag + 12, "LAME", 4);
    f[tag + 12 + 22] = 0x10;  // delay 1, padding 0
    Mp3Frame out;
    ASSERT_EQ(runtime_mp3_parse(f.data(), f.size(), 1, 1, &out), 0);
    EXPECT_EQ(out.ofl_type, 1u);
    EXPECT_EQ(out.num_frames, 10u);
    EXPECT_EQ(out.total_samples, 10u * 1152 - 1);
}

// Files from LAME through ffmpeg at MPEG-1, -2 and -2.5 rates: the tag's total is the number of
// samples ffmpeg's own gapless decode gives.
TEST(Mp3Tags, LameFilesAgreeWithFfmpeg) {
    const struct {
        int rate, channels;
        const char* bitrate;
        uint32_t samples_per_frame;
    } cases[] = {{44100, 2, "128k", 1152}, {24000, 1, "64k", 576}, {11025, 1, "32k", 576}};
    for (const auto& c : cases) {
        const std::string path = media::lame_mp3("tone" + std::to_string(c.rate) + ".mp3", c.rate, c.channels, 0.7,
                                                 c.bitrate);
        ASSERT_FALSE(path.empty());
        const std::vector<uint8_t> file = media::load(path);
        const std::vector<uint8_t> pcm = media::decode(path, "f32le");
        ASSERT_FALSE(pcm.empty());
        Mp3Frame out;
        ASSERT_EQ(runtime_mp3_parse(file.data(), file.size(), 1, 1, &out), 0) << c.rate;
        EXPECT_EQ(out.sample_rate, static_cast<uint32_t>(c.rate));
        EXPECT_EQ(out.samples_per_channel, c.samples_per_frame);
        EXPECT_EQ(out.ofl_type, 1u) << c.rate;
        EXPECT_EQ(out.total_samples, pcm.size() / 4 / c.channels) << c.rate;
        EXPECT_GT(out.encoder_delay, c.samples_per_frame + 529);
    }
}

TEST(Mp3Decoder, FramesDecodeLikeFfmpeg) {
    const std::string path = media::lame_mp3("decode.mp3", 44100, 2, 0.5, "128k");
    const std::vector<uint8_t> file = media::load(path);
    Mp3Decoder* d = runtime_mp3_open();
    ASSERT_NE(d, nullptr);
    std::vector<float> all;
    size_t at = 0;
    while (at + 4 <= file.size()) {
        Mp3Frame f;
        ASSERT_EQ(runtime_mp3_parse(file.data() + at, file.size() - at, 0, 1, &f), 0) << at;
        ASSERT_LE(at + f.frame_size, file.size());
        float out[1152 * 2];
        int channels = 0;
        const int n = runtime_mp3_decode(d, file.data() + at, f.frame_size, out, 1152, &channels);
        ASSERT_EQ(n, 1152);
        ASSERT_EQ(channels, 2);
        all.insert(all.end(), out, out + n * 2);
        at += f.frame_size;
    }
    // ffmpeg's decode is the same samples after the info frame, the delay and the decoder's 529.
    Mp3Frame first;
    ASSERT_EQ(runtime_mp3_parse(file.data(), file.size(), 1, 1, &first), 0);
    const std::vector<uint8_t> pcm = media::decode(path, "f32le");
    const size_t count = pcm.size() / 4;
    ASSERT_EQ(count, size_t{first.total_samples} * 2);
    ASSERT_GE(all.size(), first.encoder_delay * 2 + count);
    for (size_t i = 0; i < count; ++i) {
        float expected;
        std::memcpy(&expected, pcm.data() + i * 4, 4);
        ASSERT_FLOAT_EQ(all[first.encoder_delay * 2 + i], expected) << i;
    }
    float small[16];
    int channels = 0;
    EXPECT_EQ(runtime_mp3_decode(d, file.data() + 417, 417, small, 4, &channels), -1);  // no room
    runtime_mp3_reset(d);
    runtime_mp3_reset(nullptr);
    runtime_mp3_close(d);
    runtime_mp3_close(nullptr);
}

}  // namespace
