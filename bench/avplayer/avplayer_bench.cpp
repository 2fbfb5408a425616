// Plays one movie (made with ffmpeg: 1280×720 H.264, 150 pictures with B-frames) through the
// movie source with sync mode None, asking for a picture every 100 µs while none is queued,
// and decodes the same file with a plain libavformat and libavcodec loop in the same run;
// prints pictures per second of both and their ratio. Then copies 1920×1080 and 1918×1080 NV12
// pictures into frame buffers and prints the rate against memcpy of the same number of bytes.
//
// `bench_avplayer clock` instead plays a 40-second movie (320×240 pictures at 25 a second, 48 kHz
// stereo AAC) in real time through the game's file callbacks, with the pictures and audio synced:
// a game that keeps its audio port 64 ms ahead of what plays and asks for a picture every half
// millisecond. Prints how late the pictures came against the time since the start (worst, and
// at each 10 s), the audio frames taken a second, and how long the port ran dry.
//
// `bench_avplayer reads` instead plays 20-second movies (640×360 pictures at 25 a second, 48 kHz
// AAC) stored track after track, with 1, 7, 39 and 79 languages of sound (2 to 80 tracks), each
// through the game's file callbacks and from the host file, as fast as they decode, and prints
// what adding the movie read (until it is ready to play), when the first picture came, and what
// the whole play read against the played tracks; then adds a fragmented 60-second movie (a
// fragment a second) through callbacks that take 5 ms a read, and prints what adding it read and
// how long it took.
//
// `bench_avplayer memory` instead prints the peak memory (resident set) of two plays, each in a
// process of its own: a 10-second audio-only movie looped 30 times, and a 10-minute movie
// (64×64 pictures at 30 a second, AAC) with both streams enabled of which only the audio is
// taken; the audio of both taken as fast as it decodes.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
    explicit Owner(AvPlayerAvSyncMode mode = AvPlayerAvSyncMode::None) : sync_mode{mode} {}
    AvPlayerAvSyncMode GetSyncMode() override { return sync_mode; }
    const AvPlayerAvSyncMode sync_mode;
    void OnWarning(u32) override { ++warnings; }
    void OnError() override { failed = true; }
    void OnEOF() override {}
    std::atomic<bool> failed{false};
    std::atomic<int> warnings{0};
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

// Plays `name` with every stream enabled and takes its audio until `passes` passes of it
// (looping when more than one) came or it ended; the number of audio bytes taken.
u64 TakeAudio(const std::string& name, int passes) {
    Owner owner;
    AvPlayerSource source(owner);
    AvPlayerInitData init{};
    init.memory_replacement = {nullptr, Allocate, Deallocate, Allocate, Deallocate};
    init.num_output_video_framebuffers = 4;
    if (!source.Init(init, "/app0/" + name) || !source.FindStreams()) return 0;
    for (s32 id = 0; id < source.GetStreamCount(); ++id) source.EnableStream(static_cast<u32>(id));
    source.SetLooping(passes > 1);
    if (!source.Start()) return 0;
    // Pictures that are not taken keep the movie active: the audio ends when none came for a
    // second.
    u64 bytes = 0;
    AvPlayerFrameInfo audio{};
    auto last = Clock::now();
    while (source.IsActive() && owner.warnings < passes && Clock::now() - last < std::chrono::seconds(1)) {
        if (source.GetAudioData(audio)) {
            bytes += audio.details.audio.size;
            last = Clock::now();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    source.Stop();
    return bytes;
}

// Runs one play in a child process: its peak resident set in MiB, and the audio bytes it took.
void MeasureMemory(const char* what, const std::string& name, int passes) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const u64 bytes = TakeAudio(name, passes);
        if (write(pipe_ends[1], &bytes, sizeof(bytes)) != sizeof(bytes)) _exit(1);
        _exit(0);
    }
    u64 bytes = 0;
    if (read(pipe_ends[0], &bytes, sizeof(bytes)) != sizeof(bytes)) bytes = 0;
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    std::printf("%s: peak resident set %.1f MiB, %.1f s of stereo 48 kHz audio taken\n", what,
                usage.ru_maxrss / 1024.0, bytes / (48000.0 * 4));
    std::fflush(stdout);
}

int Memory(const std::filesystem::path& folder) {
    const std::string at = folder.string() + "/";
    const std::string aac = "-c:a aac -ac 2 ";
    const std::string make = "ffmpeg -nostdin -v error -y ";
    if (std::system((make + "-f lavfi -i sine=sample_rate=48000:duration=10 " + aac + "'" + at + "tone.mp4'").c_str()) !=
            0 ||
        std::system((make + "-f lavfi -i testsrc2=size=64x64:rate=30:duration=600 -f lavfi "
                            "-i sine=sample_rate=48000:duration=600 -c:v libx264 -preset ultrafast -pix_fmt yuv420p " +
                     aac + "'" + at + "minutes.mp4'")
                        .c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the movies\n");
        return 1;
    }
    runtime_file_mount("/app0", folder.c_str());
    MeasureMemory("10 s of audio alone, looped 30 times", "tone.mp4", 30);
    MeasureMemory("10 minutes of 64x64 pictures and audio, only the audio taken", "minutes.mp4", 1);
    return 0;
}

// The game's file callbacks over one host file: what they read, and how long a read takes.
struct GameFile {
    std::string path;
    int fd = -1;
    std::atomic<u64> bytes{0};
    std::atomic<u64> reads{0};
    std::chrono::milliseconds delay{0};
};

PS4_SYSV_ABI s32 GameOpen(void* object, const char*) {
    auto* file = static_cast<GameFile*>(object);
    file->fd = open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
    return file->fd < 0 ? -1 : 0;
}

PS4_SYSV_ABI s32 GameClose(void* object) {
    auto* file = static_cast<GameFile*>(object);
    close(file->fd);
    file->fd = -1;
    return 0;
}

PS4_SYSV_ABI s32 GameRead(void* object, u8* buffer, u64 position, u32 length) {
    auto* file = static_cast<GameFile*>(object);
    if (file->delay.count() > 0) std::this_thread::sleep_for(file->delay);
    const ssize_t read = pread(file->fd, buffer, length, static_cast<off_t>(position));
    file->bytes += read > 0 ? static_cast<u64>(read) : 0;
    ++file->reads;
    return static_cast<s32>(read);
}

PS4_SYSV_ABI u64 GameSize(void* object) {
    const off_t end = lseek(static_cast<GameFile*>(object)->fd, 0, SEEK_END);
    return end < 0 ? 0 : static_cast<u64>(end);
}

int ClockRun(const std::filesystem::path& folder) {
    GameFile file{(folder / "clock.mp4").string()};
    const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=40 "
                             "-f lavfi -i sine=sample_rate=48000:duration=40 -c:v libx264 -preset ultrafast "
                             "-pix_fmt yuv420p -c:a aac -ac 2 '" + file.path + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the movie\n");
        return 1;
    }
    Owner owner(AvPlayerAvSyncMode::Default);
    AvPlayerSource source(owner);
    AvPlayerInitData init{};
    init.memory_replacement = {nullptr, Allocate, Deallocate, Allocate, Deallocate};
    init.file_replacement = {&file, GameOpen, GameClose, GameRead, GameSize};
    init.num_output_video_framebuffers = 4;
    if (!source.Init(init, "/app0/clock.mp4") || !source.FindStreams()) return 1;
    for (s32 id = 0; id < source.GetStreamCount(); ++id) source.EnableStream(static_cast<u32>(id));
    constexpr auto kPortAhead = std::chrono::milliseconds(64);
    const auto start = Clock::now();
    if (!source.Start()) return 1;
    Clock::time_point port_end = start;
    Clock::duration dry{};
    long audio_frames = 0;
    long pictures = 0;
    double worst = -1e9;
    double earliest = 1e9;
    int next_mark = 10;
    AvPlayerFrameInfo audio{};
    AvPlayerFrameInfoEx video{};
    while (source.IsActive() && !owner.failed) {
        auto now = Clock::now();
        while (port_end - now < kPortAhead && source.GetAudioData(audio)) {
            if (audio_frames++ > 0 && now > port_end) dry += now - port_end;
            const u64 samples = audio.details.audio.size / (2 * std::max<u16>(audio.details.audio.channel_count, 1));
            port_end = std::max(port_end, now) +
                       std::chrono::nanoseconds(samples * 1'000'000'000 / std::max<u32>(audio.details.audio.sample_rate, 1));
            now = Clock::now();
        }
        if (source.GetVideoData(video)) {
            ++pictures;
            const double late = Seconds(start) * 1000 - static_cast<double>(video.timestamp);
            worst = std::max(worst, late);
            earliest = std::min(earliest, late);
            if (video.timestamp >= static_cast<u64>(next_mark) * 1000) {
                std::printf("  picture at %2d s: %.1f ms late\n", next_mark, late);
                next_mark += 10;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double seconds = Seconds(start);
    source.Stop();
    std::printf("40 s movie, 48 kHz AAC, synced to the audio taken 64 ms ahead, through the game's file callbacks: "
                "%ld pictures, late by %.1f ms at worst (%.1f at best), %ld audio frames in %.2f s (%.3f a second; "
                "46.875 play a second), the port dry for %.1f ms\n",
                pictures, worst, earliest, audio_frames, seconds, audio_frames / seconds,
                std::chrono::duration<double, std::milli>(dry).count());
    return owner.failed ? 1 : 0;
}

AvPlayerInitData GameInitData(GameFile& file) {
    AvPlayerInitData init{};
    init.memory_replacement = {nullptr, Allocate, Deallocate, Allocate, Deallocate};
    init.file_replacement = {&file, GameOpen, GameClose, GameRead, GameSize};
    init.num_output_video_framebuffers = 4;
    return init;
}

// What the movie's reads cost so far: through the game's callbacks, its count; from the host
// file, this process's own (every read it made, by the kernel's count).
struct ReadCount {
    u64 bytes = 0;
    u64 reads = 0;
};

ReadCount CountReads(const GameFile* file) {
    if (file != nullptr) return {file->bytes.load(), file->reads.load()};
    ReadCount count;
    std::FILE* io = std::fopen("/proc/self/io", "r");
    if (io == nullptr) return count;
    char key[32];
    unsigned long long value = 0;
    while (std::fscanf(io, "%31s %llu", key, &value) == 2) {
        if (std::strcmp(key, "rchar:") == 0) count.bytes = value;
        if (std::strcmp(key, "syscr:") == 0) count.reads = value;
    }
    std::fclose(io);
    return count;
}

// The bytes of a movie's first video track and last audio track (the ones that play when every
// stream is enabled), by a plain demux of the file, and of its index (what lies before its first
// sample, in these movies).
struct TrackBytes {
    u64 played = 0;
    u64 index = 0;
};

TrackBytes PlayedTrackBytes(const std::string& path) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return {};
    int video = -1, audio = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVMediaType type = format->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && video < 0) video = static_cast<int>(i);
        if (type == AVMEDIA_TYPE_AUDIO) audio = static_cast<int>(i);
    }
    AVPacket* packet = av_packet_alloc();
    TrackBytes bytes{0, UINT64_MAX};
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == video || packet->stream_index == audio) bytes.played += static_cast<u64>(packet->size);
        if (packet->pos >= 0) bytes.index = std::min(bytes.index, static_cast<u64>(packet->pos));
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    if (bytes.index == UINT64_MAX) bytes.index = 0;
    return bytes;
}

// Adds a movie (the player's source is ready to play then), plays it with every stream enabled
// (the last sound of several plays), taking its frames as fast as they come, and prints what was
// read: through the game's callbacks (`file`), or from the host file; nothing when `what` is empty.
bool PlayRead(const std::string& what, const std::string& path, GameFile* file) {
    Owner owner;
    AvPlayerSource source(owner);
    AvPlayerInitData init{};
    if (file != nullptr) {
        init = GameInitData(*file);
    } else {
        init.memory_replacement = {nullptr, Allocate, Deallocate, Allocate, Deallocate};
        init.num_output_video_framebuffers = 4;
    }
    const ReadCount before = CountReads(file);
    const auto start = Clock::now();
    if (!source.Init(init, "/app0/" + std::filesystem::path(path).filename().string()) || !source.FindStreams()) {
        return false;
    }
    const ReadCount ready = CountReads(file);
    for (s32 id = 0; id < source.GetStreamCount(); ++id) source.EnableStream(static_cast<u32>(id));
    if (!source.Start()) return false;
    AvPlayerFrameInfoEx video{};
    AvPlayerFrameInfo audio{};
    double first_picture = -1;
    while (source.IsActive() && !owner.failed) {
        const bool took = source.GetVideoData(video);
        if (took && first_picture < 0) first_picture = Seconds(start);
        if (!source.GetAudioData(audio) && !took) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const double seconds = Seconds(start);
    source.Stop();
    const ReadCount after = CountReads(file);
    if (what.empty()) return !owner.failed;
    const auto size = static_cast<double>(std::filesystem::file_size(path));
    const TrackBytes tracks = PlayedTrackBytes(path);
    const auto played = static_cast<double>(tracks.played), index = static_cast<double>(tracks.index);
    const auto whole = static_cast<double>(after.bytes - before.bytes);
    std::printf("%s (%.1f MB, its index %.2f MB): %.2f MB read before it is ready (%llu reads), first picture at "
                "%.3f s; the whole play read %.2f MB in %llu reads, %.3f times the played tracks' %.2f MB (%.3f "
                "times with the index), %.1f s\n",
                what.c_str(), size / 1e6, index / 1e6, static_cast<double>(ready.bytes - before.bytes) / 1e6,
                static_cast<unsigned long long>(ready.reads - before.reads), first_picture, whole / 1e6,
                static_cast<unsigned long long>(after.reads - before.reads), whole / std::max(played, 1.0),
                played / 1e6, whole / std::max(played + index, 1.0), seconds);
    std::fflush(stdout);
    return !owner.failed;
}

int Reads(const std::filesystem::path& folder) {
    const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=20 "
                             "-f lavfi -i sine=sample_rate=48000:duration=20 -c:v libx264 -preset ultrafast "
                             "-pix_fmt yuv420p -c:a aac -ac 2 -movflags +empty_moov+frag_custom ";
    const std::string fragmented = (folder / "fragmented.mp4").string();
    std::vector<std::pair<int, std::string>> stacked;
    for (const int tracks : {2, 8, 40, 80}) {
        std::string maps = "-map 0:v ";
        for (int i = 1; i < tracks; ++i) maps += "-map 1:a ";
        stacked.emplace_back(tracks, (folder / ("tracks" + std::to_string(tracks) + ".mp4")).string());
        if (std::system((make + maps + "'" + stacked.back().second + "'").c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg could not make the movies\n");
            return 1;
        }
    }
    if (std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=60 -f lavfi "
                     "-i sine=sample_rate=48000:duration=60 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 "
                     "-b:v 2M -c:a aac -ac 2 -movflags +frag_keyframe+empty_moov '" + fragmented + "'")
                        .c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the movies\n");
        return 1;
    }
    runtime_file_mount("/app0", folder.c_str());
    // A first play, not printed, warms the caches and the decoders.
    GameFile warm_up{stacked.front().second};
    if (!PlayRead({}, warm_up.path, &warm_up)) return 1;
    for (const auto& [tracks, path] : stacked) {
        const std::string what = std::to_string(tracks) + " tracks stored apart (pictures, " +
                                 std::to_string(tracks - 1) + (tracks == 2 ? " sound)" : " languages of sound)");
        GameFile file{path};
        if (!PlayRead(what + ", through the game's callbacks", path, &file) ||
            !PlayRead(what + ", from the host file", path, nullptr)) {
            return 1;
        }
    }
    GameFile slow{fragmented};
    slow.delay = std::chrono::milliseconds(5);
    Owner owner;
    AvPlayerSource source(owner);
    const auto start = Clock::now();
    if (!source.Init(GameInitData(slow), "/app0/movie.mp4")) return 1;
    const double seconds = Seconds(start);
    std::printf("fragmented 60 s movie (%.1f MB), 5 ms a read: adding it read %.1f kB (%llu of the game's reads), "
                "%.3f s\n",
                static_cast<double>(std::filesystem::file_size(fragmented)) / 1e6,
                static_cast<double>(slow.bytes) / 1e3, static_cast<unsigned long long>(slow.reads.load()), seconds);
    return 0;
}

// Pictures per second through the source against a plain decode, and the NV12 copy's rate.
int Rates(const std::filesystem::path& folder) {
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
    return played > 0 && plain > 0 ? 0 : 1;
}

// Runs one of the modes in a scratch folder of its own, removed afterwards.
int InFolder(int (*mode)(const std::filesystem::path&)) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("vardenne-bench-avplayer-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const int result = mode(folder);
    std::filesystem::remove_all(folder);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "clock") return InFolder(&ClockRun);
    if (mode == "reads") return InFolder(&Reads);
    if (mode == "memory") return InFolder(&Memory);
    if (mode.empty()) return InFolder(&Rates);
    std::printf("usage: bench_avplayer [clock | reads | memory]\n"
                "  (none)  pictures a second through the movie source against a plain decode, and the NV12 copy\n"
                "  clock   a 40 s movie in real time, its pictures synced to the audio the game takes\n"
                "  reads   what movies stored track after track cost to add and to play, with and without the\n"
                "          game's file callbacks, and what adding a fragmented movie reads\n"
                "  memory  the peak memory of a looping movie and of a long one\n");
    return mode == "--help" || mode == "-h" ? 0 : 2;
}
