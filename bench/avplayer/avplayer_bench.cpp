// Plays one movie (made with ffmpeg: 1280×720 H.264, 150 pictures with B-frames) through the
// movie source with sync mode None, asking for a picture every 100 µs while none is queued,
// and decodes the same file with a plain libavformat and libavcodec loop in the same run;
// prints pictures per second of both and their ratio. Then copies 1920×1080 and 1918×1080 NV12
// pictures into frame buffers and prints the rate against memcpy of the same number of bytes.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/libraries/avplayer/avplayer_source.h"
#include "core/libraries/videodec/videodec.h"
#include "file/file.h"

namespace {

using namespace Libraries::AvPlayer;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

PS4_SYSV_ABI void* Allocate(void*, u32 alignment, u32 size) {
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

PS4_SYSV_ABI void Deallocate(void*, void* memory) {
    std::free(memory);
}

class Owner : public AvPlayerStateCallback {
public:
    AvPlayerAvSyncMode GetSyncMode() override { return AvPlayerAvSyncMode::None; }
    void OnWarning(u32) override {}
    void OnError() override { failed = true; }
    void OnEOF() override {}
    std::atomic<bool> failed{false};
};

// Pictures handed out per second through the source; 0 on failure.
double SourceRate(const std::string& name, long& pictures) {
    Owner owner;
    AvPlayerSource source(owner);
    AvPlayerInitData init{};
    init.memory_replacement = {nullptr, Allocate, Deallocate, Allocate, Deallocate};
    init.num_output_video_framebuffers = 4;
    if (!source.Init(init, "/app0/" + name) || !source.FindStreams() || !source.EnableStream(0)) return 0;
    const auto start = Clock::now();
    if (!source.Start()) return 0;
    pictures = 0;
    AvPlayerFrameInfoEx info{};
    while (source.IsActive() && !owner.failed) {
        if (source.GetVideoData(info)) {
            ++pictures;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    const double seconds = Seconds(start);
    source.Stop();
    return owner.failed ? 0 : pictures / seconds;
}

// Pictures per second of a plain demux and decode loop on one thread.
double PlainRate(const std::string& path, long& pictures) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return 0;
    const auto start = Clock::now();
    avformat_find_stream_info(format, nullptr);
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* decoder = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
    AVCodecContext* codec = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(codec, format->streams[stream]->codecpar);
    avcodec_open2(codec, decoder, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    pictures = 0;
    const auto drain = [&] {
        while (avcodec_receive_frame(codec, frame) >= 0) ++pictures;
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream && avcodec_send_packet(codec, packet) >= 0) drain();
        av_packet_unref(packet);
    }
    avcodec_send_packet(codec, nullptr);
    drain();
    const double seconds = Seconds(start);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return pictures / seconds;
}

void CopyRates(int width, int height) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_NV12;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    std::memset(frame->data[0], 0x40, static_cast<size_t>(frame->linesize[0]) * height);
    std::memset(frame->data[1], 0x80, static_cast<size_t>(frame->linesize[1]) * ((height + 1) / 2));
    const auto layout = Libraries::Videodec::GetNV12Layout(static_cast<u32>(width), static_cast<u32>(height));
    std::vector<u8> destination(layout.size);
    std::vector<u8> source(layout.size, 0x40);
    constexpr int kRounds = 400;
    auto start = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        Libraries::Videodec::CopyNV12Data(destination.data(), destination.size(), *frame);
    }
    const double copy = kRounds / Seconds(start);
    start = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        std::memcpy(destination.data(), source.data(), source.size());
        asm volatile("" : : "r"(destination.data()) : "memory");
    }
    const double plain = kRounds / Seconds(start);
    std::printf("CopyNV12Data %dx%d (%llu bytes, pitch %llu): %.0f pictures/s, memcpy %.0f/s, ratio %.2f\n", width,
                height, static_cast<unsigned long long>(layout.size), static_cast<unsigned long long>(layout.pitch),
                copy, plain, copy / plain);
    av_frame_free(&frame);
}

} // namespace

int main() {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("vardenne-bench-avplayer-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string movie = (folder / "movie.mp4").string();
    const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v 150 "
                             "-c:v libx264 -preset veryfast -bf 2 -pix_fmt yuv420p '" + movie + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the movie\n");
        return 1;
    }
    runtime_file_mount("/app0", folder.c_str());
    long plain_pictures = 0, source_pictures = 0;
    // A first pass of each warms the caches; the second counts.
    PlainRate(movie, plain_pictures);
    SourceRate("movie.mp4", source_pictures);
    const double plain = PlainRate(movie, plain_pictures);
    const double played = SourceRate("movie.mp4", source_pictures);
    std::printf("1280x720 H.264, %ld pictures: source %.1f pictures/s (NV12 into the game's buffers, sync None), "
                "plain libavcodec %.1f pictures/s (%ld), ratio %.2f\n",
                source_pictures, played, plain, plain_pictures, plain > 0 ? played / plain : 0.0);
    CopyRates(1920, 1080);
    CopyRates(1918, 1080);
    std::filesystem::remove_all(folder);
    return played > 0 && plain > 0 ? 0 : 1;
}
