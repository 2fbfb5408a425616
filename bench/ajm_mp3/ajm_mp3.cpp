// Decodes the same MP3 file (made with ffmpeg and LAME, 60 s of stereo at 44.1 kHz) three ways
// in one run and prints frames per second: through Ajm batches of 32 one-frame jobs, through
// one multi-frame job, and through FFmpeg's MP3 decoder called directly, frame by frame.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ajm/ajm.h"

namespace {

using Clock = std::chrono::steady_clock;

// Walks the file header by header, each frame size giving the next start, and stops at the first
// bytes that don't parse or at a frame cut off by the end of the file. The result always holds one
// entry more than there are frames, so frame k spans offsets[k] to offsets[k + 1], and size() - 1
// is 0, not a wrapped value, when nothing parses.
std::vector<size_t> frame_offsets(const std::vector<uint8_t>& file) {
    std::vector<size_t> offsets;
    size_t at = 0;
    Mp3Frame f;
    while (at + 4 <= file.size() && runtime_mp3_parse(file.data() + at, file.size() - at, 0, 1, &f) == 0 &&
           at + f.frame_size <= file.size()) {
        offsets.push_back(at);
        at += f.frame_size;
    }
    // End of the last whole frame; it closes that frame's span and is also the input length of the
    // multi-frame job.
    offsets.push_back(at);
    return offsets;
}

// Both modes share the setup, and the clock covers only building, starting and waiting for
// batches. The rate divides the frames submitted by that time.
double batches_of_single_frames(const std::vector<uint8_t>& file, const std::vector<size_t>& offsets, bool one_job) {
    uint32_t context = 0, instance = 0;
    ajm::ajm_initialize(0, &context);
    ajm::ajm_module_register(context, ajm::kCodecMp3, 0);
    ajm::ajm_instance_create(context, ajm::kCodecMp3, 1 | (2ull << 7), &instance);
    static float out[32][1152 * 2];
    // Room for 4000 stereo frames of 1152 samples; 60 s at 44.1 kHz is about 2300. Being static,
    // it is allocated and zeroed once, before the clock starts.
    static std::vector<float> all(size_t{1152} * 2 * 4000);
    // Averages 128 bytes for each of 32 jobs; a larger batch needs this, out and sideband to grow
    // together.
    alignas(8) static uint8_t batch[32 * 128];
    uint8_t sideband[32][16];
    const size_t frames = offsets.size() - 1;
    const auto start = Clock::now();
    if (one_job) {
        auto* end = static_cast<uint8_t*>(ajm::job_run(batch, instance, ajm::kFlagMultipleFrames, file.data(),
                                                       offsets.back(), all.data(), all.size() * 4, sideband[0], 16,
                                                       nullptr));
        uint32_t id = 0;
        ajm::ajm_batch_start(context, batch, static_cast<uint32_t>(end - batch), 0, nullptr, &id);
        ajm::ajm_batch_wait(context, id, 0, nullptr);
    } else {
        // The last batch may be short: 2300 frames make 71 full batches and one of 28.
        for (size_t first = 0; first < frames; first += 32) {
            uint8_t* p = batch;
            for (size_t k = first; k < std::min(frames, first + 32); ++k)
                p = static_cast<uint8_t*>(ajm::job_run(p, instance, 0, file.data() + offsets[k],
                                                       offsets[k + 1] - offsets[k], out[k - first],
                                                       sizeof(out[0]), sideband[k - first], 16, nullptr));
            uint32_t id = 0;
            ajm::ajm_batch_start(context, batch, static_cast<uint32_t>(p - batch), 0, nullptr, &id);
            // The next pass reuses batch, out and sideband, so this one has to finish first.
            ajm::ajm_batch_wait(context, id, 0, nullptr);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ajm::ajm_finalize(context);
    return static_cast<double>(frames) / seconds;
}

double ffmpeg_direct(const std::vector<uint8_t>& file, const std::vector<size_t>& offsets) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const size_t frames = offsets.size() - 1;
    const auto start = Clock::now();
    for (size_t k = 0; k < frames; ++k) {
        // The packet only borrows the file's bytes: it has no buffer reference, so freeing it
        // leaves them alone, and FFmpeg's own copy of each packet counts in the time.
        packet->data = const_cast<uint8_t*>(file.data() + offsets[k]);
        packet->size = static_cast<int>(offsets[k + 1] - offsets[k]);
        avcodec_send_packet(context, packet);
        while (avcodec_receive_frame(context, frame) == 0) av_frame_unref(frame);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return static_cast<double>(frames) / seconds;
}

}  // namespace

int main() {
    const std::string path = "/tmp/vardenne-bench-ajm.mp3";
    // Leaving out the ID3v2 tag puts a frame header at byte 0, where frame_offsets starts.
    const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i \"sine=frequency=440:sample_rate=44100:duration=60\" "
                             "-ac 2 -c:a libmp3lame -b:a 192k -id3v2_version 0 " + path;
    if (std::system(make.c_str()) != 0) {
        std::printf("ffmpeg with libmp3lame is needed\n");
        return 1;
    }
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(f), {}};
    const std::vector<size_t> offsets = frame_offsets(file);
    std::printf("%zu frames\n", offsets.size() - 1);
    for (int round = 0; round < 3; ++round) {
        std::printf("round %d: Ajm batches of one-frame jobs %.0f frames/s, one multi-frame job %.0f frames/s, "
                    "FFmpeg directly %.0f frames/s\n",
                    round + 1, batches_of_single_frames(file, offsets, false),
                    batches_of_single_frames(file, offsets, true), ffmpeg_direct(file, offsets));
    }
    std::remove(path.c_str());
    return 0;
}
