// Jobs written by the library's own builder calls and run through batches, over MP3 files from
// LAME and ATRAC9 superframes, with ffmpeg's decodes of the same files as the oracle.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ajm/ajm.h"
#include "ajm/atrac9.h"
#include "media.h"

namespace ajm_test {
namespace {

using namespace ajm;

constexpr uint64_t kFormatFloat = 2ull << 7;
constexpr uint64_t kFormatS16 = 0ull << 7;

struct Sideband {
    SidebandResult result;
    SidebandStream stream;
    SidebandFormat format;
    SidebandGapless gapless;
    uint32_t frames[2];
    uint8_t info[16];
};
static_assert(sizeof(Sideband) == 8 + 16 + 24 + 8 + 8 + 16);

// The records a job wrote, in their fixed sequence, each present only with its flag.
Sideband parse(const uint8_t* raw, uint64_t flags) {
    Sideband sb;
    std::memset(&sb, 0xEE, sizeof(sb));
    size_t at = 0;
    auto take = [&](void* field, size_t size) {
        std::memcpy(field, raw + at, size);
        at += size;
    };
    take(&sb.result, sizeof(sb.result));
    if (flags & kFlagStream) take(&sb.stream, sizeof(sb.stream));
    if (flags & kFlagFormat) take(&sb.format, sizeof(sb.format));
    if (flags & kFlagGapless) take(&sb.gapless, sizeof(sb.gapless));
    if (flags & kFlagMultipleFrames) take(sb.frames, sizeof(sb.frames));
    if (flags & kFlagCodecInfo) take(sb.info, sizeof(sb.info));
    return sb;
}

class Ajm : public ::testing::Test {
protected:
    void SetUp() override {
        reset_for_tests();
        ASSERT_EQ(ajm_initialize(0, &context), 0);
    }
    void TearDown() override { reset_for_tests(); }

    uint32_t create(uint32_t codec, uint64_t flags) {
        (void)ajm_module_register(context, codec, 0);
        uint32_t instance = 0;
        EXPECT_EQ(ajm_instance_create(context, codec, flags, &instance), 0);
        return instance;
    }
    // One run job over the input runs and one output buffer; the batch is started and waited for.
    Sideband run(uint32_t instance, uint64_t flags, const std::vector<AjmBuffer>& inputs, void* out, uint64_t size) {
        uint8_t sb[sizeof(Sideband)];
        std::memset(sb, 0xEE, sizeof(sb));
        alignas(8) uint8_t batch[1024];
        const AjmBuffer output{out, size};
        auto* end = static_cast<uint8_t*>(job_run_split(batch, instance, flags, inputs.data(), inputs.size(), &output,
                                                        1, sb, sizeof(sb), nullptr));
        uint32_t id = 0;
        EXPECT_EQ(ajm_batch_start(context, batch, static_cast<uint32_t>(end - batch), 0, nullptr, &id), 0);
        EXPECT_EQ(ajm_batch_wait(context, id, 0, nullptr), 0);
        return parse(sb, flags);
    }
    uint32_t context = 0;
};

// The input split into runs at the given offsets, so that frames cross from one run into the next.
std::vector<AjmBuffer> split(const std::vector<uint8_t>& data, std::vector<size_t> cuts) {
    std::vector<AjmBuffer> runs;
    size_t at = 0;
    cuts.push_back(data.size());
    for (size_t cut : cuts) {
        runs.push_back({data.data() + at, cut - at});
        at = cut;
    }
    return runs;
}

TEST_F(Ajm, Mp3GaplessDecodeMatchesFfmpeg) {
    const struct {
        int rate, channels;
        const char* bitrate;
    } cases[] = {{44100, 2, "128k"}, {24000, 1, "48k"}, {11025, 1, "24k"}};
    for (const auto& c : cases) {
        const std::string path = media::lame_mp3("ajm" + std::to_string(c.rate) + ".mp3", c.rate, c.channels, 0.6,
                                                 c.bitrate);
        const std::vector<uint8_t> file = media::load(path);
        const std::vector<uint8_t> expected = media::decode(path, "f32le");
        ASSERT_FALSE(expected.empty());
        const uint32_t instance = create(kCodecMp3, 1 | kFormatFloat);
        std::vector<float> out(200000, 7.0f);
        const Sideband sb = run(instance, kFlagMultipleFrames | kFlagStream | kFlagGapless | kFlagFormat,
                                split(file, {1000, 1001, file.size() / 2 + 3}), out.data(), out.size() * 4);
        // Every frame decoded; the job ends when the input runs out.
        EXPECT_EQ(sb.result.result, kResultInput) << c.rate;
        EXPECT_EQ(sb.stream.input_consumed, file.size());
        const size_t samples = expected.size() / 4;
        ASSERT_EQ(sb.stream.output_written, samples * 4) << c.rate;
        EXPECT_EQ(sb.stream.total_decoded_samples, samples / c.channels);
        EXPECT_EQ(sb.format.channels, static_cast<uint32_t>(c.channels));
        EXPECT_EQ(sb.format.channel_mask, c.channels == 2 ? 0x3u : 0x4u);
        EXPECT_EQ(sb.format.sample_rate, static_cast<uint32_t>(c.rate));
        EXPECT_EQ(sb.format.encoding, 2u);
        EXPECT_EQ(sb.gapless.total_samples, 0u);  // the window is used up
        for (size_t i = 0; i < samples; ++i) {
            float e;
            std::memcpy(&e, expected.data() + i * 4, 4);
            ASSERT_FLOAT_EQ(out[i], e) << c.rate << " sample " << i;
        }
        EXPECT_EQ(out[samples], 7.0f);  // nothing written past the window
        EXPECT_EQ(ajm_instance_destroy(context, instance), 0);
    }
}

TEST_F(Ajm, Mp3FrameByFrameAndItsRecords) {
    const std::string path = media::lame_mp3("frames.mp3", 44100, 2, 0.3, "128k");
    const std::vector<uint8_t> file = media::load(path);
    const uint32_t instance = create(kCodecMp3, 1 | kFormatS16);
    EXPECT_EQ(ajm_instance_codec(instance), kCodecMp3);
    std::vector<int16_t> out(1152 * 2);
    // Without bit 12 exactly one frame: the info frame, all of it skipped as delay.
    Sideband sb = run(instance, kFlagStream | kFlagCodecInfo, {{file.data(), file.size()}},
                      out.data(), out.size() * 2);
    EXPECT_EQ(sb.result.result, 0u);
    Mp3Frame first;
    ASSERT_EQ(ajm_mp3_parse_frame(file.data(), file.size(), 1, &first), 0);
    EXPECT_EQ(sb.stream.input_consumed, first.frame_size);
    EXPECT_EQ(sb.stream.output_written, 0u);
    uint32_t header;
    std::memcpy(&header, sb.info, 4);
    EXPECT_EQ(header >> 21, 0x7FFu);                     // the frame's header, as a number
    EXPECT_EQ((header >> 12) & 15, 9u);                  // 128 kbit/s
    EXPECT_EQ(sb.info[4], 0);                            // no CRC
    EXPECT_EQ(sb.info[5], (header >> 6) & 3);            // channel mode

    // An output buffer smaller than one frame: 0x10 and nothing written. The delay still pending
    // is 1105 samples, so the next frame has 47 to give: 188 bytes do not fit in 100.
    std::vector<uint8_t> small(100, 0xAB);
    const uint8_t* next = file.data() + first.frame_size;
    sb = run(instance, kFlagStream, {{next, file.size() - first.frame_size}}, small.data(), small.size());
    EXPECT_EQ(sb.result.result, kResultOutput);
    EXPECT_EQ(sb.stream.input_consumed, 0u);
    for (uint8_t b : small) EXPECT_EQ(b, 0xAB);
    // Not enough input for a header.
    sb = run(instance, kFlagStream, {{next, 3}}, out.data(), out.size() * 2);
    EXPECT_EQ(sb.result.result, kResultInput);
    // Not a frame.
    const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    sb = run(instance, 0, {{junk, sizeof(junk)}}, out.data(), out.size() * 2);
    EXPECT_EQ(sb.result.result, kResultDecode);
    EXPECT_EQ(sb.result.internal_result, -1);
}

TEST_F(Ajm, Atrac9RiffStreamMatchesFfmpeg) {
    for (const bool fact : {false, true}) {
        const std::string path = media::scratch(fact ? "fact.at9" : "plain.at9");
        const std::string command = std::string(VARDENNE_PYTHON) + " -B " + AT9_WRITER + " \"" + path + "\"" +
                                    (fact ? " --fact 5000 300" : "");
        ASSERT_EQ(std::system(command.c_str()), 0);
        const std::vector<uint8_t> file = media::load(path);
        // The oracle ignores the fact chunk: the window is applied to its decode here. Its packets
        // are one superframe each, as the jobs decode them.
        const std::vector<uint8_t> pcm =
            media::decode(fact ? media::scratch("plain.at9") : path, "s16le", "-max_size 1024");
        ASSERT_EQ(pcm.size(), 24u * 256 * 2);
        const size_t skip = fact ? 300 : 0, count = fact ? 5000 : pcm.size() / 2;

        const uint32_t instance = create(kCodecAtrac9, 1 | kFormatS16 | (1ull << 32));  // RIFF input allowed
        std::vector<int16_t> out(20000, 0x5555);
        const Sideband sb = run(instance, kFlagMultipleFrames | kFlagStream | kFlagFormat | kFlagCodecInfo,
                                split(file, {100, 1000, 1001, 5000}), out.data(), out.size() * 2);
        EXPECT_EQ(sb.result.result, kResultInput) << fact;
        EXPECT_EQ(sb.result.internal_result, 0);
        ASSERT_EQ(sb.stream.output_written, count * 2) << fact;
        EXPECT_EQ(sb.stream.input_consumed, file.size());
        EXPECT_EQ(sb.frames[0], 24u);
        EXPECT_EQ(sb.format.channels, 1u);
        EXPECT_EQ(sb.format.sample_rate, 48000u);
        EXPECT_EQ(sb.format.bitrate, 1024u * 48000 * 8 / 256);
        uint32_t at9[4];
        std::memcpy(at9, sb.info, sizeof(at9));
        EXPECT_EQ(at9[0], 1024u);  // superframe bytes
        EXPECT_EQ(at9[1], 1u);     // frames per superframe
        EXPECT_EQ(at9[2], 1024u);  // the next superframe is whole
        EXPECT_EQ(at9[3], 256u);  // samples per frame
        for (size_t i = 0; i < count; ++i) {
            int16_t e;
            std::memcpy(&e, pcm.data() + (skip + i) * 2, 2);
            ASSERT_EQ(out[i], e) << fact << " sample " << i;
        }
        EXPECT_EQ(out[count], 0x5555);
        EXPECT_EQ(ajm_instance_destroy(context, instance), 0);
    }
}

TEST_F(Ajm, Atrac9ConfigurationThroughAControlJob) {
    const uint32_t instance = create(kCodecAtrac9, 1 | kFormatS16);
    const std::vector<uint8_t> file = [] {
        const std::string path = media::scratch("control.at9");
        const std::string command = std::string(VARDENNE_PYTHON) + " -B " + AT9_WRITER + " \"" + path + "\"";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return media::load(path);
    }();
    ASSERT_GT(file.size(), 24u * 1024);
    const uint8_t* data = file.data() + file.size() - 24 * 1024;  // the superframes after the header
    std::vector<int16_t> out(4096);
    // Before a configuration the instance is not initialised.
    Sideband sb = run(instance, 0, {{data, 1024}}, out.data(), out.size() * 2);
    EXPECT_EQ(sb.result.result, kResultNotInitialized);
    const uint8_t control[8] = {0xFE, 0x70, 0x7F, 0xE0, 0, 0, 0, 0};
    alignas(8) uint8_t batch[256];
    Sideband csb;
    auto* end = static_cast<uint8_t*>(
        job_control(batch, instance, kFlagSetConfig | kFlagReset, control, sizeof(control), &csb, sizeof(csb), nullptr));
    uint32_t id = 0;
    ASSERT_EQ(ajm_batch_start(context, batch, static_cast<uint32_t>(end - batch), 0, nullptr, &id), 0);
    EXPECT_EQ(csb.result.result, 0u);
    // Mono at 256 samples per frame, one frame per job.
    sb = run(instance, kFlagStream, {{data, 24 * 1024}}, out.data(), out.size() * 2);
    EXPECT_EQ(sb.result.result, 0u);
    EXPECT_EQ(sb.stream.output_written, 512u);
    EXPECT_EQ(sb.stream.input_consumed, 1024u);
}

TEST_F(Ajm, GaplessBlocksMoveBothWindows) {
    const uint32_t instance = create(kCodecMp3, 1);
    auto control = [&](uint32_t total, uint16_t skip, uint64_t extra_flags = 0) {
        uint8_t block[8] = {};
        std::memcpy(block, &total, 4);
        std::memcpy(block + 4, &skip, 2);
        alignas(8) uint8_t batch[256];
        Sideband sb;
        std::memset(&sb, 0, sizeof(sb));
        auto* end = static_cast<uint8_t*>(job_control(batch, instance, kFlagGapless | extra_flags, block,
                                                      sizeof(block), &sb, sizeof(sb), nullptr));
        uint32_t id = 0;
        EXPECT_EQ(ajm_batch_start(context, batch, static_cast<uint32_t>(end - batch), 0, nullptr, &id), 0);
        EXPECT_EQ(ajm_batch_wait(context, id, 0, nullptr), 0);
        return sb;
    };
    Sideband sb = control(1000, 100);
    EXPECT_EQ(sb.result.result, 0u);
    // The record after the result: total, skip, skipped.
    SidebandGapless g;
    std::memcpy(&g, &sb.stream, sizeof(g));
    EXPECT_EQ(g.total_samples, 1000u);
    EXPECT_EQ(g.skip_samples, 100u);
    // A total with skip 0 changes only the total; a skip with total 0 only the skip.
    sb = control(1500, 0);
    std::memcpy(&g, &sb.stream, sizeof(g));
    EXPECT_EQ(g.total_samples, 1500u);
    EXPECT_EQ(g.skip_samples, 100u);
    sb = control(0, 40);
    std::memcpy(&g, &sb.stream, sizeof(g));
    EXPECT_EQ(g.total_samples, 1500u);
    EXPECT_EQ(g.skip_samples, 40u);
}

TEST_F(Ajm, BatchesAreCheckedBeforeAndWhileTheyRun) {
    alignas(8) uint8_t batch[512] = {};
    uint32_t id = 0;
    EXPECT_EQ(ajm_batch_start(context, batch, 12, 0, nullptr, &id), kErrorMalformedBatch);
    EXPECT_EQ(ajm_batch_start(context + 1, batch, 16, 0, nullptr, &id), kErrorContext);

    // A good job, then a job with an inner chunk of an unknown kind: the first has run.
    const uint32_t instance = create(kCodecMp3, 1);
    Sideband first;
    std::memset(&first, 0xEE, sizeof(first));
    uint8_t* p = static_cast<uint8_t*>(job_control(batch, 0x80000, 0, nullptr, 0, &first, sizeof(first), nullptr));
    p = static_cast<uint8_t*>(job_inline(p, "inline", 6, nullptr));
    uint8_t* bad = p;
    Sideband second;
    p = static_cast<uint8_t*>(job_control(p, instance, 0, nullptr, 0, &second, sizeof(second), nullptr));
    bad[8] = 5;  // the input control chunk becomes kind 5
    BatchError error{};
    EXPECT_EQ(ajm_batch_start(context, batch, static_cast<uint32_t>(p - batch), 0, &error, &id), kErrorMalformedBatch);
    EXPECT_EQ(error.error_code, kErrorMalformedBatch);
    EXPECT_EQ(error.job_address, bad);
    EXPECT_EQ(error.command_offset, static_cast<uint32_t>(bad - batch));
    for (size_t i = 0; i < sizeof(first); ++i) EXPECT_EQ(reinterpret_cast<uint8_t*>(&first)[i], 0) << i;

    // A job for a destroyed instance reports it in its sideband; the batch succeeds.
    ASSERT_EQ(ajm_instance_destroy(context, instance), 0);
    EXPECT_EQ(ajm_instance_destroy(context, instance), kErrorInstance);
    Sideband gone;
    p = static_cast<uint8_t*>(job_control(batch, instance, 0, nullptr, 0, &gone, sizeof(gone), nullptr));
    ASSERT_EQ(ajm_batch_start(context, batch, static_cast<uint32_t>(p - batch), 0, nullptr, &id), 0);
    EXPECT_EQ(gone.result.result, kResultInvalidInstance);
    EXPECT_EQ(ajm_batch_cancel(context, id), 0);
    EXPECT_EQ(ajm_batch_wait(context, id, 0, nullptr), 0);
    EXPECT_EQ(ajm_batch_wait(context, id, 0, nullptr), kErrorBatch);
    EXPECT_EQ(ajm_batch_cancel(context, 257), kErrorBatch);

    // A job without a flags chunk, one reaching past the buffer, an empty one.
    const uint32_t no_flags[8] = {0 | (instance << 6), 24, 1, 0, 0, 0, 18, 0};
    std::memcpy(batch, no_flags, sizeof(no_flags));
    EXPECT_EQ(ajm_batch_start(context, batch, 32, 0, nullptr, &id), kErrorMalformedBatch);
    const uint32_t too_long[4] = {0 | (instance << 6), 64, 3, 0};
    std::memcpy(batch, too_long, sizeof(too_long));
    EXPECT_EQ(ajm_batch_start(context, batch, 16, 0, nullptr, &id), kErrorMalformedBatch);
    const uint32_t empty[2] = {0 | (instance << 6), 0};
    std::memcpy(batch, empty, sizeof(empty));
    EXPECT_EQ(ajm_batch_start(context, batch, 8, 0, nullptr, &id), kErrorMalformedBatch);
}

TEST_F(Ajm, ContextsModulesAndInstances) {
    uint32_t ids[8];
    ids[0] = context;
    for (int i = 1; i < 8; ++i) ASSERT_EQ(ajm_initialize(0, &ids[i]), 0);
    uint32_t extra = 0;
    EXPECT_EQ(ajm_initialize(0, &extra), kErrorOutOfResources);
    EXPECT_EQ(ajm_initialize(1, &extra), kErrorParameter);
    EXPECT_EQ(ajm_initialize(0, nullptr), kErrorParameter);
    EXPECT_EQ(ajm_finalize(ids[7]), 0);
    EXPECT_EQ(ajm_finalize(ids[7]), kErrorContext);
    EXPECT_EQ(ajm_finalize(9), kErrorContext);

    EXPECT_EQ(ajm_module_register(context, 24, 0), kErrorParameter);
    EXPECT_EQ(ajm_module_register(context, 0, 1), kErrorParameter);
    EXPECT_EQ(ajm_module_register(context, 1, 0), 0);
    EXPECT_EQ(ajm_module_register(context, 1, 0), kErrorRegistered);
    EXPECT_EQ(ajm_module_unregister(context, 0), kErrorNotRegistered);
    EXPECT_EQ(ajm_module_unregister(context, 24), kErrorParameter);

    uint32_t instance = 0;
    EXPECT_EQ(ajm_instance_create(context, 0, 1, &instance), kErrorNotRegistered);
    EXPECT_EQ(ajm_instance_create(context, 1, 0x78, &instance), kErrorFlags);  // bits 0 to 2 clear
    EXPECT_EQ(ajm_instance_create(context, 1, 1 | (3ull << 7), &instance), kErrorParameter);  // format 3
    EXPECT_EQ(ajm_instance_create(context, 1, 1, nullptr), kErrorParameter);
    EXPECT_EQ(ajm_instance_create(99, 1, 1, &instance), kErrorContext);
    ASSERT_EQ(ajm_instance_create(context, 1, 1, &instance), 0);
    EXPECT_EQ(instance, (1u << 14) + 1);
    EXPECT_EQ(ajm_instance_codec(instance), 1u);
    EXPECT_EQ(ajm_instance_destroy(context, 1u << 14), kErrorInstance);  // slot 0
    EXPECT_EQ(ajm_memory_register(context, nullptr, 1), 0);
    EXPECT_EQ(ajm_memory_register(0, nullptr, 1), kErrorContext);
    const uint8_t layer2[4] = {0xFF, 0xFD, 0x90, 0x64};
    Mp3Frame frame;
    EXPECT_EQ(ajm_mp3_parse_frame(layer2, 4, 0, &frame), kErrorParameter);
}

TEST_F(Ajm, UnimplementedCodecStops) {
    uint32_t instance = 0;
    EXPECT_EXIT(ajm_instance_create(context, 2, 1, &instance), ::testing::ExitedWithCode(21),
                "STOP: Ajm codec 2 \\(2=AAC\\) is not implemented");
}

}  // namespace
} // namespace ajm_test

namespace ajm_test {
namespace {

// Four 64-byte frames of 256 mono samples per superframe, decoded by a stand-in that writes
// sample = superframe tag (its first byte) * 1024 + position in the superframe.
int fake_superframe(const uint8_t* data, size_t size, int16_t* out, size_t out_samples) {
    if (size != 256 || out_samples < 1024) return -1;
    for (int i = 0; i < 1024; ++i) out[i] = static_cast<int16_t>(data[0] * 1024 + i);
    return 0;
}

class AjmSuperframes : public Ajm {
protected:
    void SetUp() override {
        Ajm::SetUp();
        ajm::at9::set_fake_for_tests(fake_superframe);
        instance = create(kCodecAtrac9, 1 | kFormatS16);
        const uint8_t control[8] = {0xFE, 0x70, 0x07, 0xF0, 0, 0, 0, 0};  // 64-byte frames, 4 per superframe
        alignas(8) uint8_t batch[256];
        uint8_t sb[8];
        auto* end = static_cast<uint8_t*>(
            job_control(batch, instance, kFlagSetConfig, control, sizeof(control), sb, sizeof(sb), nullptr));
        uint32_t id = 0;
        ASSERT_EQ(ajm_batch_start(context, batch, static_cast<uint32_t>(end - batch), 0, nullptr, &id), 0);
        for (int s = 0; s < 3; ++s) stream[s * 256] = static_cast<uint8_t>(s + 1);
    }
    void TearDown() override {
        ajm::at9::set_fake_for_tests(nullptr);
        Ajm::TearDown();
    }
    uint32_t instance = 0;
    uint8_t stream[3 * 256] = {};
};

TEST_F(AjmSuperframes, FramesAreHandedOutOneByOneInEqualSteps) {
    std::vector<int16_t> out(4096, -1);
    // One frame per job: a quarter of the superframe's bytes each, the rest counted down.
    const uint32_t left[4] = {192, 128, 64, 256};
    for (int f = 0; f < 4; ++f) {
        const Sideband sb = run(instance, kFlagStream | kFlagCodecInfo, {{stream + f * 64, 768 - f * 64u}},
                                out.data() + f * 256, 512);
        ASSERT_EQ(sb.result.result, 0u) << f;
        EXPECT_EQ(sb.stream.input_consumed, 64u);
        uint32_t info[4];
        std::memcpy(info, sb.info, sizeof(info));
        EXPECT_EQ(info[2], left[f]) << f;  // bytes left of the current superframe
    }
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(out[i], 1024 + i) << i;
    // The rest in one job: superframes two and three, then the input runs out.
    const Sideband sb = run(instance, kFlagMultipleFrames | kFlagStream, {{stream + 256, 512}}, out.data(), 8192);
    EXPECT_EQ(sb.result.result, kResultInput);
    EXPECT_EQ(sb.frames[0], 8u);
    EXPECT_EQ(sb.stream.input_consumed, 512u);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(out[i], 2048 + i) << i;
}

TEST_F(AjmSuperframes, WindowEndingInsideASuperframeSkipsItsRest) {
    // Skip 100 samples, keep 300: the window ends in the second frame of the first superframe.
    uint8_t block[8] = {};
    const uint32_t total = 300;
    const uint16_t skip = 100;
    std::memcpy(block, &total, 4);
    std::memcpy(block + 4, &skip, 2);
    alignas(8) uint8_t batch[256];
    uint8_t csb[8];
    auto* end = static_cast<uint8_t*>(
        job_control(batch, instance, kFlagGapless, block, sizeof(block), csb, sizeof(csb), nullptr));
    uint32_t id = 0;
    ASSERT_EQ(ajm_batch_start(context, batch, static_cast<uint32_t>(end - batch), 0, nullptr, &id), 0);

    std::vector<int16_t> out(4096, -1);
    const Sideband sb =
        run(instance, kFlagMultipleFrames | kFlagStream | kFlagGapless, {{stream, 768}}, out.data(), 8192);
    EXPECT_EQ(sb.stream.output_written, 600u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(out[i], 1024 + 100 + i) << i;
    EXPECT_EQ(out[300], -1);
    EXPECT_EQ(sb.gapless.total_samples, 0u);
    EXPECT_EQ(sb.gapless.skipped_samples, 100u);
    // The second frame ended the window: the rest of the first superframe is skipped, and the
    // spent window lets the remaining superframes run through without output.
    EXPECT_EQ(sb.stream.input_consumed, 768u);
    EXPECT_EQ(sb.frames[0], 2u + 8u);
}

}  // namespace
} // namespace ajm_test
