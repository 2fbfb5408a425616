// Movie playback through the source: the decoder threads, the NV12 and 16-bit conversions, the
// copies into the game's buffers, the hand-out, the playback clock, looping, restarting and
// stopping. Movies are made by ffmpeg at test time; ffmpeg's own NV12 and s16le decodes and
// ffprobe's frame count are the oracles. Host functions stand in for the game's callbacks, and
// a recording rasterizer sees what guest memory is invalidated.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "core/libraries/videodec/videodec.h"
#include "file/file.h"
#include "game_side.h"
#include "media.h"
#include "shim/memory_manager.h"

namespace avplayer_playback_test {
namespace {

using namespace Libraries::AvPlayer;
using namespace game_side;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The source's Info and Error lines are part of what these tests check; the log threshold is
// read once, at the first line, so it is set before anything logs.
[[maybe_unused]] const int info_log = setenv("VARDENNE_GPU_LOG", "info", 1);

constexpr auto kDeadline = std::chrono::seconds(60);

// The clock of these runs: four times as fast as the steady clock, so that a movie's seconds pass
// in a quarter of the time. The game and the player both go by it.
constexpr int kPace = 4;

Clock::time_point FastNow() {
    static const Clock::time_point origin = Clock::now();
    return origin + (Clock::now() - origin) * kPace;
}

template <typename Predicate>
bool WaitUntil(Predicate predicate) {
    const auto deadline = Clock::now() + kDeadline;
    while (!predicate()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- what guest memory the source invalidates ----

struct Invalidation {
    VAddr address;
    u64 size;
    bool operator==(const Invalidation&) const = default;
};

class RecordingRasterizer final : public Core::RasterizerMemoryHooks {
public:
    void MapMemory(VAddr, u64) override {}
    void UnmapMemory(VAddr, u64) override {}
    bool InvalidateMemory(VAddr address, u64 size, bool) override {
        std::lock_guard guard{lock};
        seen.push_back({address, size});
        return true;
    }
    void NoteBackingWrite(VAddr, u64) override {}
    std::vector<Invalidation> Take() {
        std::lock_guard guard{lock};
        return std::exchange(seen, {});
    }

private:
    std::mutex lock;
    std::vector<Invalidation> seen;
};

RecordingRasterizer g_rasterizer;

// ---- fixtures ----

struct Movies {
    fs::path app0;
    bool made = false;
};

std::string Rgb(const std::string& size, int rate, const std::string& extra = "") {
    return "-f lavfi -i testsrc2=size=" + size + ":rate=" + std::to_string(rate) + extra + " ";
}

std::string Tone(int sample_rate, double seconds) {
    return "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(sample_rate) +
           ":duration=" + std::to_string(seconds) + " ";
}

const Movies& TestMovies() {
    static const Movies movies = [] {
        Movies m;
        m.app0 = fs::path(media::scratch("app0"));
        fs::create_directories(m.app0);
        const std::string at = m.app0.string() + "/";
        const std::string x264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p ";
        std::vector<std::string> commands;
        const auto make = [&](std::string command) { commands.push_back(std::move(command)); };
        // Two B-frames: the last pictures come out of the codec only when it is drained.
        make(Rgb("1920x1080", 25) + "-frames:v 5 " + x264 + "-bf 2 " + at + "hd.mp4");
        make(Rgb("720x480", 25, ":duration=0.3") + Tone(48000, 0.35) + x264 + "-c:a aac -ac 2 " +
             at + "sd.mp4");
        make(Rgb("1918x1080", 25) + "-frames:v 3 " + x264 + at + "wide.mp4");
        // x264 codes even heights: 242 rows with one cropped off in the parameters give 241 (4:4:4
        // allows it), with a red band at the bottom so that the last chroma row differs.
        make(Rgb("322x242", 25, ",drawbox=y=240:w=iw:h=2:color=red:t=fill") +
             "-frames:v 2 -c:v libx264 -preset ultrafast -pix_fmt yuv444p -profile:v high444 "
             "-x264-params crop-rect=0,0,0,1 " + at + "odd.mp4");
        make(Rgb("64x64", 10, ":duration=0.5") + Tone(48000, 0.5) + x264 + "-c:a aac -ac 2 " + at +
             "short.mp4");
        // Transport streams of two sizes (and audio layouts), joined byte-wise both ways.
        make(Rgb("640x360", 25, ":duration=0.4") + Tone(44100, 0.4) + x264 + "-c:a aac -ac 1 " + at +
             "small.ts");
        make(Rgb("1280x720", 25, ":duration=0.4") + Tone(48000, 0.4) + x264 + "-c:a aac -ac 2 " +
             at + "large.ts");
        const auto join = [&](const char* first, const char* second, const char* name) {
            std::vector<u8> bytes = media::load(at + first);
            const std::vector<u8> tail = media::load(at + second);
            bytes.insert(bytes.end(), tail.begin(), tail.end());
            FILE* out = std::fopen((at + name).c_str(), "wb");
            const bool written = out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
            return (out != nullptr && std::fclose(out) == 0) && written && !tail.empty();
        };
        // A second of audio alone; a transport stream of pictures alone, whose clock starts at
        // 1.4 s.
        make(Tone(48000, 1) + "-c:a aac -ac 2 " + at + "tone.mp4");
        make(Rgb("64x64", 25, ":duration=2") + x264 + at + "pictures.ts");
        // Ordinary movies whose streams differ in length (both ways, in both containers), with
        // a low frame rate, and a long one; one to loop with its audio, one without.
        const std::string aac = "-c:a aac -ac 2 ";
        make(Rgb("64x64", 30, ":duration=8") + Tone(48000, 2) + x264 + aac + at + "video_longer.mp4");
        make(Rgb("64x64", 30, ":duration=8") + Tone(48000, 2) + x264 + aac + at + "video_longer.ts");
        make(Rgb("64x64", 25, ":duration=1") + Tone(48000, 5) + x264 + aac + at + "audio_longer.mp4");
        make(Rgb("64x64", 10, ":duration=6") + Tone(48000, 6) + x264 + aac + at + "low_rate.mp4");
        // Audio with no packets from 2 s to 5 s.
        make(Rgb("64x64", 25, ":duration=6") + Tone(48000, 6) +
             "-af \"aselect='not(between(t,2,5))'\" " + x264 + aac + at + "sparse.mp4");
        make(Rgb("64x64", 30, ":duration=20") + Tone(48000, 20) + x264 + aac + at + "minutes.mp4");
        make(Rgb("64x64", 25, ":duration=3") + Tone(48000, 3) + x264 + aac + at + "loop.mp4");
        make(Rgb("64x64", 25, ":duration=3") + Tone(48000, 1) + x264 + aac + at + "loop_gap.ts");
        make(Rgb("64x64", 25, ":duration=2") + x264 + at + "pictures.mp4");
        make(Rgb("64x64", 25, ":duration=3") + Tone(48000, 3) + x264 + "-g 12 " + aac +
             "-movflags +frag_keyframe+empty_moov " + at + "loop_fragments.mp4");
        // Two seconds edited with a start offset past their own length: the tracks begin at 5 s.
        make(Rgb("64x64", 25, ":duration=2") + Tone(48000, 2) + x264 + aac + "-output_ts_offset 5 " + at +
             "offset.mp4");
        // Audio that begins 2.978 s after the pictures (a key frame every 15 pictures), in both
        // containers, and pictures that begin 2 s after the audio.
        const std::string late_audio = Rgb("96x64", 30, ":duration=5") + "-itsoffset 2.978 " + Tone(48000, 2) +
                                       "-map 0:v -map 1:a -g 15 " + x264 + aac;
        make(late_audio + at + "late_audio.mp4");
        make(late_audio + at + "late_audio.ts");
        // Its neighbours: audio half a second late, ten seconds late, and late beside a second
        // audio track that begins with the pictures (the late one, enabled last, plays).
        make(Rgb("96x64", 30, ":duration=2") + "-itsoffset 0.5 " + Tone(48000, 1.5) +
             "-map 0:v -map 1:a -g 15 " + x264 + aac + at + "late_audio_half.mp4");
        make(Rgb("96x64", 30, ":duration=12") + "-itsoffset 10 " + Tone(48000, 2) +
             "-map 0:v -map 1:a -g 15 " + x264 + aac + at + "late_audio_far.mp4");
        make(Rgb("96x64", 30, ":duration=5") + Tone(48000, 2) + "-itsoffset 2.978 " +
             Tone(48000, 2) + "-map 0:v -map 1:a -map 2:a -g 15 " + x264 + aac + at +
             "late_second_audio.mp4");
        make("-itsoffset 2 " + Rgb("64x64", 25, ":duration=2") + Tone(48000, 4) +
             "-map 0:v -map 1:a -fps_mode passthrough " + x264 + aac + at + "late_video.mp4");
        // Lossless noise: large pictures, 8 MB in two seconds.
        make(Rgb("320x240", 25, ":duration=6,noise=alls=100:allf=t") + Tone(48000, 6) +
             "-c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p " + aac + at + "noisy.mp4");
        // Tracks with a codec and no samples: audio beside pictures, pictures beside audio.
        make(Rgb("64x64", 25, ":duration=2") + Tone(48000, 2) + x264 + aac + at + "both.mp4");
        // Tracks stored one after the other: a single fragment, all its pictures before all its
        // sound.
        make(Rgb("320x240", 25, ":duration=4") + Tone(48000, 4) + x264 + aac +
             "-movflags +empty_moov+frag_custom " + at + "stacked.mp4");
        // And all its sound before all its pictures; and interleaved, its index first.
        make(Rgb("320x240", 25, ":duration=4") + Tone(48000, 4) + "-map 1:a -map 0:v " + x264 + aac +
             "-movflags +empty_moov+frag_custom " + at + "stacked_sound.mp4");
        make(Rgb("64x64", 30, ":duration=8") + Tone(48000, 8) + x264 + aac + "-movflags +faststart " + at +
             "interleaved.mp4");
        // Pictures and four languages of sound, as game movies carry them, each track longer than
        // a block of the game's reads (325 kB of noise).
        make(Rgb("64x64", 25, ":duration=10") + "-f lavfi -i anoisesrc=duration=10:sample_rate=48000:amplitude=0.5 " +
             "-map 0:v -map 1:a -map 1:a -map 1:a -map 1:a " + x264 + aac + "-b:a 256k " +
             "-movflags +empty_moov+frag_custom " + at + "stacked5.mp4");
        // And with 39 languages of sound, 96 kB each.
        std::string languages;
        for (int i = 0; i < 39; ++i) languages += "-map 1:a ";
        make(Rgb("64x64", 25, ":duration=3") + "-f lavfi -i anoisesrc=duration=3:sample_rate=48000:amplitude=0.5 " +
             "-map 0:v " + languages + x264 + aac + "-b:a 256k -movflags +empty_moov+frag_custom " + at +
             "stacked40.mp4");
        // Fragmented, a fragment a second, 2.3 MB: each fragment's header lies about half a block
        // past the one before.
        make(Rgb("320x240", 25, ":duration=16") + Tone(48000, 16) + x264 + "-b:v 1M -maxrate 1M -bufsize 1M -g 25 " +
             aac + "-movflags +frag_keyframe+empty_moov " + at + "fragments.mp4");
        // Made side by side; the joins and the empty tracks from what they made.
        bool made = MakeMovies(commands);
        made &= join("small.ts", "large.ts", "growing.ts");
        made &= join("large.ts", "small.ts", "shrinking.ts");
        made &= WriteWithEmptyTrack(m.app0 / "both.mp4", m.app0 / "empty_audio.mp4", 1);
        made &= WriteWithEmptyTrack(m.app0 / "both.mp4", m.app0 / "empty_video.mp4", 0);
        m.made = made;
        runtime_file_mount("/app0", m.app0.c_str());
        Core::MemoryManager::Instance()->SetRasterizer(&g_rasterizer);
        return m;
    }();
    return movies;
}

// The run's scratch folder goes when the run ends.
[[maybe_unused]] testing::Environment* const scratch_cleanup =
    testing::AddGlobalTestEnvironment(new ScratchCleanup);

// ---- oracles ----

long ProbedFrameCount(const fs::path& movie) {
    return media::probe_frame_count(movie.string());
}

// ffmpeg's NV12 decode, picture after picture of width × height luma bytes and ceil(height / 2)
// rows of chroma pairs. Other formats than 4:2:0 go through swscale's fast bilinear filter, as
// in the source.
std::vector<u8> Nv12Oracle(const fs::path& movie) {
    return media::decode(movie.string(), "rawvideo -sws_flags fast_bilinear -pix_fmt nv12");
}

// The one number that ffprobe prints with these arguments for a movie; -1 when it prints none.
double Probed(const std::string& arguments, const fs::path& movie) {
    return media::probe(arguments, movie.string());
}

// What ffprobe counts of a stream ("v:0", "a:0") of a movie: its packets, or (`decoded`) the
// frames they decode to; 0 for a stream without any.
long ProbedCount(const fs::path& movie, const std::string& stream, bool decoded = false) {
    const std::string what = decoded ? "frames" : "packets";
    const double count =
        Probed("-select_streams " + stream + " -count_" + what + " -show_entries stream=nb_read_" + what, movie);
    return std::max(static_cast<long>(count), 0l);
}

// ffmpeg's decode of an audio stream ("a:0") as signed 16-bit samples, as far as its track goes
// (below, with the other probes).
std::vector<u8> PlayedAudio(const fs::path& movie, const std::string& stream = "a:0");

// ---- playing like a game ----

struct Picture {
    AvPlayerFrameInfoEx info;
    std::vector<u8> bytes; // the whole buffer: pitch × aligned height × 3 / 2
};

struct Played {
    std::vector<Picture> pictures;
    std::vector<AvPlayerFrameInfo> audio;
    std::vector<u8> samples;
};

// A player's source with its game-side callbacks; every admitted stream is enabled.
struct Session {
    explicit Session(AvPlayerAvSyncMode mode = AvPlayerAvSyncMode::None) : owner{mode} {}

    bool Open(const std::string& name, bool through_game = false, s32 framebuffers = 4) {
        files.root = TestMovies().app0;
        if (!source.Init(InitData(through_game ? &files : nullptr, framebuffers, &memory), "/app0/" + name) ||
            !source.FindStreams()) {
            return false;
        }
        for (s32 id = 0; id < source.GetStreamCount(); ++id) {
            if (!source.EnableStream(static_cast<u32>(id))) return false;
        }
        return true;
    }

    bool Start() {
        eofs_at_start = owner.eofs;
        return source.Start();
    }

    // Takes one frame of each kind when one is handed out; true when any was.
    bool TakeFrames(Played& played) {
        bool took = false;
        AvPlayerFrameInfoEx video{};
        if (source.GetVideoData(video)) {
            const u64 size = u64{video.details.video.pitch} * video.details.video.height * 3 / 2;
            played.pictures.push_back({video, std::vector<u8>(video.p_data, video.p_data + size)});
            took = true;
        }
        AvPlayerFrameInfo audio{};
        if (source.GetAudioData(audio)) {
            played.audio.push_back(audio);
            played.samples.insert(played.samples.end(), audio.p_data, audio.p_data + audio.details.audio.size);
            took = true;
        }
        return took;
    }

    // Takes every frame as soon as it is due until the source is no longer active (or reported
    // an error), then waits for its end-of-file report.
    Played PlayToEnd() {
        Played played;
        const auto deadline = Clock::now() + kDeadline;
        while (source.IsActive() && owner.errors == 0 && Clock::now() < deadline) {
            if (!TakeFrames(played)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        while (owner.errors == 0 && owner.eofs == eofs_at_start && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_LT(Clock::now(), deadline) << "playback did not end";
        return played;
    }

    GameMemory memory;
    GameFiles files;
    RecordingOwner owner;
    int eofs_at_start = 0;
    AvPlayerSource source{owner};
};

class AvPlayerPlayback : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TestMovies().made) << "ffmpeg could not make the test movies";
        g_rasterizer.Take();
    }
    const Movies& movies = TestMovies();
};

u32 Align(u32 value, u32 unit) {
    return (value + unit - 1) / unit * unit;
}

// Checks a picture's buffer against the oracle's picture: luma exact, chroma within
// `tolerance`, rows below the picture repeating its last row, bytes right of it untouched.
void ExpectPicture(const Picture& picture, const u8* oracle, u32 width, u32 height, int tolerance) {
    const u32 pitch = Align(width, 64), aligned = Align(height, 16);
    const u32 chroma_width = Align(width, 2), chroma_rows = (height + 1) / 2;
    const AvPlayerVideoEx& video = picture.info.details.video;
    EXPECT_NE(picture.info.p_data, nullptr);
    EXPECT_EQ(video.width, Align(width, 16));
    EXPECT_EQ(video.height, aligned);
    EXPECT_EQ(video.pitch, pitch);
    EXPECT_EQ(video.crop_left_offset, 0u);
    EXPECT_EQ(video.crop_top_offset, 0u);
    EXPECT_EQ(video.crop_right_offset, pitch - width);
    EXPECT_EQ(video.crop_bottom_offset, aligned - height);
    EXPECT_EQ(video.luma_bit_depth, 8);
    EXPECT_EQ(video.chroma_bit_depth, 8);
    ASSERT_EQ(picture.bytes.size(), size_t{pitch} * aligned * 3 / 2);
    // Whole rows at a time (byte by byte only where chroma may differ): the pictures are large.
    const std::vector<u8> untouched(pitch, kUntouched);
    const u8* out = picture.bytes.data();
    for (u32 row = 0; row < aligned; ++row) {
        const u8* got = out + size_t{row} * pitch;
        ASSERT_EQ(std::memcmp(got, oracle + size_t{std::min(row, height - 1)} * width, width), 0) << "luma row " << row;
        ASSERT_EQ(std::memcmp(got + width, untouched.data(), pitch - width), 0) << "luma row " << row;
    }
    const u8* chroma = out + size_t{aligned} * pitch;
    const u8* oracle_chroma = oracle + size_t{width} * height;
    for (u32 row = 0; row < aligned / 2; ++row) {
        const u8* got = chroma + size_t{row} * pitch;
        const u8* want = oracle_chroma + size_t{std::min(row, chroma_rows - 1)} * chroma_width;
        if (std::memcmp(got, want, chroma_width) != 0) {
            for (u32 x = 0; x < chroma_width; ++x) {
                ASSERT_LE(std::abs(int{got[x]} - int{want[x]}), tolerance) << "chroma row " << row << " x " << x;
            }
        }
        ASSERT_EQ(std::memcmp(got + chroma_width, untouched.data(), pitch - chroma_width), 0) << "chroma row " << row;
    }
}

// ---- decoding, conversion and copies against ffmpeg ----

TEST_F(AvPlayerPlayback, PlanesSamplesAndCountsMatchFfmpeg) {
    const struct {
        const char* movie;
        u32 width, height;
        int chroma_tolerance; // 4:4:4 is filtered down to 4:2:0
        bool through_game;
        s32 framebuffers;
    } table[] = {
        {"hd.mp4", 1920, 1080, 0, false, 2},  // whole planes; two buffers recycled throughout
        {"sd.mp4", 720, 480, 0, true, 4},     // pitch 768, with audio
        {"wide.mp4", 1918, 1080, 0, false, 3},
        {"odd.mp4", 322, 241, 2, true, 4},    // 121 chroma rows
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.movie);
        Session session;
        ASSERT_TRUE(session.Open(c.movie, c.through_game, c.framebuffers));
        ASSERT_TRUE(session.Start());
        const Played played = session.PlayToEnd();
        EXPECT_EQ(session.owner.errors.load(), 0);
        EXPECT_EQ(session.owner.eofs.load(), 1);

        const long frames = ProbedFrameCount(movies.app0 / c.movie);
        ASSERT_GT(frames, 0);
        ASSERT_EQ(played.pictures.size(), static_cast<size_t>(frames)) << "every picture, the held-back ones too";
        const std::vector<u8> oracle = Nv12Oracle(movies.app0 / c.movie);
        const size_t picture_bytes = size_t{c.width} * c.height + size_t{Align(c.width, 2)} * ((c.height + 1) / 2);
        ASSERT_EQ(oracle.size(), picture_bytes * played.pictures.size());
        const u64 buffer_size = u64{Align(c.width, 64)} * Align(c.height, 16) * 3 / 2;
        std::vector<Invalidation> expected_notices;
        for (size_t n = 0; n < played.pictures.size(); ++n) {
            SCOPED_TRACE("picture " + std::to_string(n));
            ExpectPicture(played.pictures[n], oracle.data() + n * picture_bytes, c.width, c.height,
                          c.chroma_tolerance);
            EXPECT_EQ(played.pictures[n].info.timestamp, 40 * n) << "25 pictures a second";
            expected_notices.push_back({reinterpret_cast<VAddr>(played.pictures[n].info.p_data), buffer_size});
        }
        // Every copied picture's whole buffer is invalidated once.
        std::vector<Invalidation> notices = g_rasterizer.Take();
        const auto by_address = [](const Invalidation& a, const Invalidation& b) { return a.address < b.address; };
        std::sort(notices.begin(), notices.end(), by_address);
        std::sort(expected_notices.begin(), expected_notices.end(), by_address);
        EXPECT_EQ(notices, expected_notices);

        if (std::string(c.movie) == "sd.mp4") {
            const std::vector<u8> pcm = PlayedAudio(movies.app0 / c.movie);
            ASSERT_EQ(played.samples.size(), pcm.size());
            for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
                const int got = static_cast<s16>(played.samples[i] | played.samples[i + 1] << 8);
                const int want = static_cast<s16>(pcm[i] | pcm[i + 1] << 8);
                ASSERT_LE(std::abs(got - want), 1) << "sample " << i / 2;
            }
            ASSERT_FALSE(played.audio.empty());
            for (size_t n = 0; n < played.audio.size(); ++n) {
                const AvPlayerFrameInfo& a = played.audio[n];
                EXPECT_EQ(a.details.audio.channel_count, 2);
                EXPECT_EQ(a.details.audio.sample_rate, 48000u);
                EXPECT_EQ(a.timestamp, (n * 1024 * 1000 + 24000) / 48000) << n; // to the nearest
                if (n + 1 < played.audio.size()) {
                    EXPECT_EQ(a.details.audio.size, 4096u) << n;
                } else {
                    EXPECT_LT(a.details.audio.size, 4096u) << "the track ends inside its last frame";
                }
            }
        }

        // At the end: the duration, and nothing more to hand out.
        AvPlayerStreamInfo info{};
        u64 duration = 0;
        for (u32 id = 0; session.source.GetStreamInfo(id, info); ++id) duration = std::max(duration, info.duration);
        EXPECT_EQ(session.source.CurrentTime(), duration);
        AvPlayerFrameInfoEx video{};
        AvPlayerFrameInfo audio{};
        EXPECT_FALSE(session.source.GetVideoData(video));
        EXPECT_FALSE(session.source.GetAudioData(audio));
        // After the natural end the owner still stops it, and every buffer goes back.
        EXPECT_TRUE(session.source.Stop());
        EXPECT_EQ(session.memory.deallocations.load(), session.memory.allocations.load());
    }
}

// A movie started again after its natural end, and after a stop midway, plays again from its
// first frame; so does one whose tracks begin after their own length (a start offset).
TEST_F(AvPlayerPlayback, StartAfterTheEndOrAStopPlaysAgain) {
    for (const char* movie : {"short.mp4", "offset.mp4"}) {
        for (const bool through_game : {false, true}) {
            SCOPED_TRACE(std::string(movie) + (through_game ? " through the game's callbacks" : " from the host path"));
            Session session;
            ASSERT_TRUE(session.Open(movie, through_game));
            ASSERT_TRUE(session.Start());
            const Played first = session.PlayToEnd();
            ASSERT_TRUE(session.source.Stop());
            ASSERT_TRUE(session.Start());
            const Played second = session.PlayToEnd();
            ASSERT_TRUE(session.source.Stop());
            ASSERT_TRUE(session.Start());
            Played cut;
            ASSERT_TRUE(WaitUntil([&] { return session.TakeFrames(cut) && !cut.pictures.empty(); }));
            ASSERT_TRUE(session.source.Stop());
            ASSERT_TRUE(session.Start());
            const Played third = session.PlayToEnd();
            EXPECT_EQ(session.owner.eofs.load(), 4);
            EXPECT_EQ(session.owner.errors.load(), 0);
            ASSERT_EQ(first.pictures.size(), static_cast<size_t>(ProbedFrameCount(movies.app0 / movie)));
            EXPECT_FALSE(first.samples.empty());
            for (const Played* again : {&second, &third}) {
                ASSERT_EQ(again->pictures.size(), first.pictures.size());
                for (size_t n = 0; n < first.pictures.size(); ++n) {
                    EXPECT_EQ(again->pictures[n].info.timestamp, first.pictures[n].info.timestamp);
                    EXPECT_EQ(again->pictures[n].bytes, first.pictures[n].bytes) << n;
                }
                EXPECT_EQ(again->samples, first.samples);
            }
        }
    }
}

TEST_F(AvPlayerPlayback, LoopingWarnsOncePerRestartAndPlaysFromTheStart) {
    Session session;
    ASSERT_TRUE(session.Open("short.mp4", true));
    session.source.SetLooping(true);
    ASSERT_TRUE(session.Start());
    Played played;
    const auto deadline = Clock::now() + kDeadline;
    while (session.owner.Warnings().size() < 2 && Clock::now() < deadline) {
        if (!session.TakeFrames(played)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    session.source.SetLooping(false);
    const Played rest = session.PlayToEnd();
    played.pictures.insert(played.pictures.end(), rest.pictures.begin(), rest.pictures.end());

    const std::vector<u32> warnings = session.owner.Warnings();
    ASSERT_GE(warnings.size(), 2u);
    for (const u32 warning : warnings) EXPECT_EQ(warning, 0x806A00A1u);
    const size_t per_pass = static_cast<size_t>(ProbedFrameCount(movies.app0 / "short.mp4"));
    ASSERT_EQ(played.pictures.size(), per_pass * (warnings.size() + 1)) << "each restart plays every picture";
    for (size_t n = 0; n < played.pictures.size(); ++n) {
        EXPECT_EQ(played.pictures[n].info.timestamp, played.pictures[n % per_pass].info.timestamp) << n;
        EXPECT_EQ(played.pictures[n].bytes, played.pictures[n % per_pass].bytes) << n;
    }
    EXPECT_EQ(session.owner.eofs.load(), 1);
    EXPECT_EQ(session.owner.errors.load(), 0);
}

// The demuxer reads ahead a second of each played stream, and never more than its byte limit.
TEST_F(AvPlayerPlayback, PacketQueuesStayBoundedWhateverTheGameTakes) {
    {
        // Large pictures enabled but never taken while the audio is: once their packets fill the
        // read-ahead, the game has left them and they make room for the audio, which all comes.
        Session session;
        ASSERT_TRUE(session.Open("noisy.mp4"));
        session.source.SetClock(&FastNow);
        ASSERT_TRUE(session.Start());
        const size_t pcm_size = PlayedAudio(movies.app0 / "noisy.mp4").size();
        ASSERT_GT(pcm_size, 0u);
        size_t samples = 0;
        s64 most = 0;
        testing::internal::CaptureStderr();
        const auto deadline = Clock::now() + kDeadline;
        while (samples < pcm_size && Clock::now() < deadline) {
            most = std::max(most, session.source.QueuedPackets().bytes);
            AvPlayerFrameInfo audio{};
            if (session.source.GetAudioData(audio)) {
                samples += audio.details.audio.size;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(samples, pcm_size);
        // A picture's packet may come on top of the limit.
        EXPECT_LE(most, ReadAhead::kReadAheadBytes + (1 << 20));
        EXPECT_GE(most, ReadAhead::kReadAheadBytes * 3 / 4) << "the pictures filled the read-ahead";
        const std::string line = "The game takes no video frames while it takes the audio frames";
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "once a run";
        EXPECT_TRUE(session.source.Stop());
    }
    {
        // Audio alone, looping, taken slowly: a second of it (47 packets) is read ahead, pass
        // after pass.
        Session session;
        ASSERT_TRUE(session.Open("tone.mp4"));
        session.source.SetLooping(true);
        ASSERT_TRUE(session.Start());
        size_t most_audio = 0;
        const auto deadline = Clock::now() + kDeadline;
        while (session.owner.Warnings().size() < 3 && Clock::now() < deadline) {
            most_audio = std::max(most_audio, session.source.QueuedPackets().audio);
            AvPlayerFrameInfo audio{};
            session.source.GetAudioData(audio);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        EXPECT_GE(session.owner.Warnings().size(), 3u);
        EXPECT_LE(most_audio, 60u);
        EXPECT_TRUE(session.source.Stop());
    }
}

TEST_F(AvPlayerPlayback, PictureSizeChangesInsideATransportStream) {
    {
        // Larger pictures than the buffers made at the start hold: skipped, not copied; the
        // pictures before them and all the audio play, and the movie ends as usual.
        Session session;
        ASSERT_TRUE(session.Open("growing.ts"));
        ASSERT_TRUE(session.Start());
        testing::internal::CaptureStderr();
        const Played played = session.PlayToEnd();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(session.owner.errors.load(), 0);
        EXPECT_EQ(session.owner.eofs.load(), 1);
        const std::string line = "Video frame 1280x720 does not fit the 353280-byte buffer";
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "once a run";
        EXPECT_EQ(played.pictures.size(), static_cast<size_t>(ProbedFrameCount(movies.app0 / "small.ts")));
        for (const Picture& picture : played.pictures) EXPECT_EQ(picture.info.details.video.pitch, 640u);
        const size_t pcm = media::decode((movies.app0 / "small.ts").string(), "s16le").size() +
                           media::decode((movies.app0 / "large.ts").string(), "s16le").size();
        EXPECT_EQ(played.samples.size(), pcm);
        EXPECT_TRUE(session.source.Stop());
        EXPECT_EQ(session.memory.deallocations.load(), session.memory.allocations.load());
    }
    {
        // Smaller ones fit: the scaler and the resampler follow the new size and audio layout.
        Session session;
        ASSERT_TRUE(session.Open("shrinking.ts"));
        ASSERT_TRUE(session.Start());
        const Played played = session.PlayToEnd();
        EXPECT_EQ(session.owner.errors.load(), 0);
        const std::vector<u8> large = Nv12Oracle(movies.app0 / "large.ts");
        const std::vector<u8> small = Nv12Oracle(movies.app0 / "small.ts");
        const size_t large_bytes = 1280 * 720 * 3 / 2, small_bytes = 640 * 360 * 3 / 2;
        ASSERT_EQ(large.size() % large_bytes, 0u);
        ASSERT_EQ(small.size() % small_bytes, 0u);
        const size_t large_count = large.size() / large_bytes, small_count = small.size() / small_bytes;
        ASSERT_EQ(played.pictures.size(), large_count + small_count);
        for (size_t n = 0; n < played.pictures.size(); ++n) {
            SCOPED_TRACE("picture " + std::to_string(n));
            if (n < large_count) {
                ExpectPicture(played.pictures[n], large.data() + n * large_bytes, 1280, 720, 0);
            } else {
                ExpectPicture(played.pictures[n], small.data() + (n - large_count) * small_bytes, 640, 360, 0);
            }
        }
        ASSERT_FALSE(played.audio.empty());
        EXPECT_EQ(played.audio.front().details.audio.channel_count, 2);
        EXPECT_EQ(played.audio.front().details.audio.sample_rate, 48000u);
        EXPECT_EQ(played.audio.back().details.audio.channel_count, 1);
        EXPECT_EQ(played.audio.back().details.audio.sample_rate, 44100u);
        for (const AvPlayerFrameInfo& a : played.audio) {
            EXPECT_EQ(a.details.audio.size, 1024u * 2 * a.details.audio.channel_count);
        }
    }
}

TEST_F(AvPlayerPlayback, NullBufferFromTheGameFailsStart) {
    // sd.mp4 with four video buffers, then eight audio buffers.
    for (const int fail_at : {1, 3, 5, 12}) {
        SCOPED_TRACE("allocation " + std::to_string(fail_at));
        Session session;
        ASSERT_TRUE(session.Open("sd.mp4"));
        session.memory.fail_at = fail_at;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(session.Start());
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string size = fail_at <= 4 ? "552960" : "32768";
        EXPECT_NE(log.find("Could not allocate a " + size + "-byte frame buffer"), std::string::npos) << log;
        EXPECT_EQ(session.memory.allocations.load(), fail_at);
        EXPECT_EQ(session.memory.deallocations.load(), fail_at - 1) << "what was given is given back";
        EXPECT_FALSE(session.source.HasRunningThreads());
        // The next start begins afresh.
        session.memory.fail_at = 0;
        ASSERT_TRUE(session.Start());
        EXPECT_EQ(session.memory.allocations.load(), fail_at + 12);
        EXPECT_EQ(session.PlayToEnd().pictures.size(), static_cast<size_t>(ProbedFrameCount(movies.app0 / "sd.mp4")));
        EXPECT_TRUE(session.source.Stop());
        EXPECT_EQ(session.memory.deallocations.load(), session.memory.allocations.load() - 1);
    }
}

// ---- the playback clock ----

std::atomic<s64> g_now_ns{0};

Clock::time_point ManualNow() {
    return Clock::time_point{std::chrono::nanoseconds{g_now_ns.load()}};
}

void SetMillis(s64 millis) {
    g_now_ns = millis * 1'000'000;
}

// Opens the movie in the default sync mode with every stream enabled and starts it on the
// replaced clock, set to `at_ms`.
bool StartOnManualClock(Session& session, const std::string& movie, s64 at_ms) {
    if (!session.Open(movie)) return false;
    session.source.SetClock(&ManualNow);
    SetMillis(at_ms);
    return session.source.Start();
}

// Polls the video hand-out until pictures stamped `wanted` came, checking that none comes early.
std::vector<u64> TakeDueVideo(AvPlayerSource& source, s64 clock_ms, const std::vector<u64>& wanted) {
    std::vector<u64> got;
    const auto deadline = Clock::now() + kDeadline;
    while (got.size() < wanted.size() && Clock::now() < deadline) {
        AvPlayerFrameInfoEx video{};
        if (source.GetVideoData(video)) {
            EXPECT_LE(video.timestamp, static_cast<u64>(clock_ms)) << "handed out before it was due";
            got.push_back(video.timestamp);
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // Nothing else is due; a few more asks give nothing.
    for (int ask = 0; ask < 20; ++ask) {
        AvPlayerFrameInfoEx video{};
        if (source.GetVideoData(video)) got.push_back(video.timestamp);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
}

TEST_F(AvPlayerPlayback, VideoClockFollowsAReplacedClockAndFreezesWhilePaused) {
    // Only the video stream enabled: the clock runs from the start.
    Session video_only(AvPlayerAvSyncMode::Default);
    ASSERT_TRUE(video_only.source.Init(InitData(nullptr, 4, &video_only.memory), "/app0/short.mp4"));
    ASSERT_TRUE(video_only.source.FindStreams());
    AvPlayerStreamInfo info{};
    ASSERT_TRUE(video_only.source.GetStreamInfo(0, info));
    ASSERT_EQ(info.type, AvPlayerStreamType::Video);
    ASSERT_TRUE(video_only.source.EnableStream(0));
    AvPlayerSource& source = video_only.source;
    source.SetClock(&ManualNow);
    SetMillis(5'000'000);
    EXPECT_EQ(source.CurrentTime(), 0u) << "not started";
    ASSERT_TRUE(source.Start());
    EXPECT_EQ(source.CurrentTime(), 0u);
    EXPECT_EQ(TakeDueVideo(source, 0, {0}), std::vector<u64>{0});

    SetMillis(5'000'250);
    EXPECT_EQ(source.CurrentTime(), 250u);
    EXPECT_EQ(TakeDueVideo(source, 250, {100, 200}), (std::vector<u64>{100, 200}));

    source.Pause();
    SetMillis(5'001'250);
    EXPECT_EQ(source.CurrentTime(), 250u) << "paused";
    AvPlayerFrameInfoEx video{};
    EXPECT_FALSE(source.GetVideoData(video));
    source.Resume();
    EXPECT_EQ(source.CurrentTime(), 250u);
    SetMillis(5'001'300);
    EXPECT_EQ(source.CurrentTime(), 300u);
    EXPECT_EQ(TakeDueVideo(source, 300, {300}), std::vector<u64>{300});
    SetMillis(5'009'000);
    EXPECT_EQ(source.CurrentTime(), info.duration) << "limited to the duration";
    EXPECT_TRUE(source.Stop());
    EXPECT_EQ(source.CurrentTime(), 0u) << "stopped";
}

TEST_F(AvPlayerPlayback, ATransportStreamsPicturesCountFromItsStartAndAllPlay) {
    Session session(AvPlayerAvSyncMode::Default);
    ASSERT_TRUE(StartOnManualClock(session, "pictures.ts", 9'000'000));
    AvPlayerSource& source = session.source;
    // Takes what is due, until `count` pictures came or none came for a while.
    std::vector<u64> got;
    const auto take = [&](size_t count) {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (got.size() < count && source.IsActive() && Clock::now() < deadline) {
            AvPlayerFrameInfoEx video{};
            if (source.GetVideoData(video)) {
                got.push_back(video.timestamp);
                deadline = Clock::now() + std::chrono::seconds(10);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    };
    SetMillis(9'001'000);
    take(26);
    AvPlayerFrameInfoEx video{};
    EXPECT_FALSE(source.GetVideoData(video)) << "the picture at 1040 ms is not due at 1000 ms";
    // Past the end of the movie every picture is due, and the movie ends.
    SetMillis(9'005'000);
    const size_t frames = static_cast<size_t>(ProbedFrameCount(movies.app0 / "pictures.ts"));
    take(frames);
    ASSERT_EQ(got.size(), frames);
    for (size_t n = 0; n < got.size(); ++n) EXPECT_EQ(got[n], 40 * n) << n;
    const auto deadline = Clock::now() + kDeadline;
    while (source.IsActive() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(source.IsActive());
    EXPECT_TRUE(source.Stop());
}

TEST_F(AvPlayerPlayback, AudioClockFollowsTheAudioHandOutButNeverAhead) {
    Session session(AvPlayerAvSyncMode::Default);
    ASSERT_TRUE(StartOnManualClock(session, "short.mp4", 7'000'000));
    AvPlayerSource& source = session.source;
    // Pauses before any audio was taken leave the clock where it waits.
    for (int round = 0; round < 1000; ++round) {
        source.Pause();
        SetMillis(7'000'000 + round + 1);
        source.Resume();
    }
    EXPECT_EQ(source.CurrentTime(), 0u) << "paused time is not taken from a clock that has not run";
    // Without audio taken, the clock stays at 0 however long it runs: only the first picture.
    SetMillis(7'004'000);
    EXPECT_EQ(source.CurrentTime(), 0u);
    EXPECT_EQ(TakeDueVideo(source, 0, {0}), std::vector<u64>{0});

    AvPlayerFrameInfo audio{};
    const auto take_audio = [&] {
        const auto deadline = Clock::now() + kDeadline;
        while (!source.GetAudioData(audio)) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    ASSERT_TRUE(take_audio());
    ASSERT_EQ(audio.timestamp, 0u);
    // The next frame, taken while the first still plays, plays after it: the clock stays.
    ASSERT_TRUE(take_audio());
    EXPECT_GT(audio.timestamp, 0u);
    EXPECT_EQ(source.CurrentTime(), 0u) << "audio taken ahead does not move the clock";
    SetMillis(7'004'030);
    EXPECT_EQ(source.CurrentTime(), 30u);
    source.Pause();
    SetMillis(7'005'030);
    EXPECT_EQ(source.CurrentTime(), 30u) << "paused";
    EXPECT_FALSE(source.GetAudioData(audio));
    source.Resume();
    SetMillis(7'005'040);
    EXPECT_EQ(source.CurrentTime(), 40u);
    // Once the audio taken has played out, the game takes the next frame late: the clock goes
    // back to its time, and the pictures wait for the audio.
    SetMillis(7'005'200);
    EXPECT_EQ(source.CurrentTime(), 200u);
    ASSERT_TRUE(take_audio());
    EXPECT_LT(audio.timestamp, 200u);
    EXPECT_EQ(source.CurrentTime(), audio.timestamp) << "audio taken late sets the clock back";
    EXPECT_TRUE(source.Stop());
}

// A game that keeps its audio port 100 ms ahead of what plays takes the audio of a 48 kHz AAC
// stream (1024 samples a frame, 46.875 a second) as the port plays it, on a clock that moves a
// third of a millisecond at a time, for a minute and a half: the clock follows the audio to the
// nanosecond, so the port never runs dry and every picture comes within a step of its time (a
// clock that lost a fraction of a millisecond at each audio frame would be seconds late).
TEST(AvPlayerClock, AudioTakenAtItsRateKeepsThePicturesOnTimeOverALongRun) {
    constexpr s64 kRate = 48000;
    constexpr s64 kSamples = 1024;
    constexpr s64 kStep = 333'333;
    constexpr s64 kPortAhead = 100'000'000;
    constexpr s64 kRun = 90'000'000'000;
    constexpr s64 kFrameNanos = kSamples * 1'000'000'000 / kRate;
    PlaybackClock clock;
    clock.SetNow(&ManualNow);
    const s64 base = 4'000'000'000'000;
    g_now_ns = base;
    clock.Start();
    PlaybackClock::Audio audio;
    audio.played = true;
    audio.first_due = 0;
    s64 port_end = base; // when what the port holds has played out
    s64 frames = 0;
    s64 dry = 0; // how long the port went without audio after its first frame
    s64 pictures = 0;
    s64 earliest = std::numeric_limits<s64>::max();
    s64 latest = std::numeric_limits<s64>::min();
    for (s64 now = base; now < base + kRun; now += kStep) {
        g_now_ns = now;
        while (port_end - now < kPortAhead) {
            // Each frame's time as the source gives it: its timestamp rounded to milliseconds.
            const u64 due = static_cast<u64>((frames * kSamples * 1000 + kRate / 2) / kRate);
            if (due > clock.HandOutLimit(false, audio)) break;
            if (frames > 0) dry += std::max<s64>(now - port_end, 0);
            // Its length rounded up, as the source tells it.
            clock.AudioHandedOut(due, (kSamples * 1000 + kRate - 1) / kRate, 0, false, audio);
            port_end = std::max(port_end, now) + kFrameNanos;
            ++frames;
        }
        // Pictures at 30 a second, each handed out once the clock reaches its time.
        for (u64 due = static_cast<u64>(pictures * 1000 / 30); due <= clock.HandOutLimit(true, audio);
             due = static_cast<u64>(pictures * 1000 / 30)) {
            clock.VideoHandedOut(0);
            const s64 late = now - base - static_cast<s64>(due) * 1'000'000;
            earliest = std::min(earliest, late);
            latest = std::max(latest, late);
            ++pictures;
        }
    }
    EXPECT_EQ(dry, 0) << "the port ran dry";
    EXPECT_NEAR(static_cast<double>(frames), (kRun + kPortAhead) / static_cast<double>(kFrameNanos), 2.0);
    EXPECT_EQ(pictures, kRun / 1'000'000 * 30 / 1000);
    EXPECT_GE(earliest, 0) << "a picture came before its time";
    EXPECT_LE(latest, 3'000'000) << "pictures came late, at worst by " << latest / 1'000'000 << " ms";
}

// ---- playing at a game's pace, on the game's clock ----

// The entries ("stream", "packet", "frame") that ffprobe prints with these arguments for a
// movie, in its order: each by its keys, its section under "section".
using Entry = std::map<std::string, std::string>;
std::vector<Entry> ProbedEntries(const std::string& arguments, const fs::path& movie) {
    const std::string command =
        std::string(FFPROBE) + " -v error " + arguments + " -of compact \"" + movie.string() + "\"";
    std::vector<Entry> entries;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return entries;
    char line[1024];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        const std::string text{line};
        const size_t first = text.find('|');
        if (first == std::string::npos) continue;
        Entry entry{{"section", text.substr(0, first)}};
        for (size_t at = first + 1; at < text.size();) {
            size_t bar = text.find_first_of("|\n", at);
            if (bar == std::string::npos) bar = text.size();
            const std::string field = text.substr(at, bar - at);
            const size_t equals = field.find('=');
            if (equals != std::string::npos) entry[field.substr(0, equals)] = field.substr(equals + 1);
            at = bar + 1;
        }
        entries.push_back(entry);
    }
    ::pclose(pipe);
    return entries;
}

// An MP4 states where each track ends (its first time and its length), and the encoder fills the
// last AAC frame up with padding past that end, which ffmpeg hands on: its decode is cut at the
// end, sample by sample (an MP4's audio counts its time in samples).
std::vector<u8> PlayedAudio(const fs::path& movie, const std::string& stream) {
    std::vector<u8> pcm = media::decode(movie.string(), "s16le -map 0:" + stream);
    if (movie.extension() != ".mp4") return pcm;
    const std::vector<Entry> entries = ProbedEntries(
        "-select_streams " + stream +
            " -show_entries stream=start_pts,duration_ts,time_base,sample_rate,channels:frame=pts,nb_samples",
        movie);
    const auto track_entry = std::find_if(entries.begin(), entries.end(),
                                          [](const Entry& entry) { return entry.at("section") == "stream"; });
    if (track_entry == entries.end()) {
        ADD_FAILURE() << "no audio stream " << stream << " in " << movie;
        return {};
    }
    const Entry& track = *track_entry;
    EXPECT_EQ(track.at("time_base"), "1/" + track.at("sample_rate")) << movie;
    const s64 end = std::stoll(track.at("start_pts")) + std::stoll(track.at("duration_ts"));
    s64 samples = 0;
    for (const Entry& frame : entries) {
        if (frame.at("section") != "frame") continue;
        const s64 at = std::stoll(frame.at("pts")), count = std::stoll(frame.at("nb_samples"));
        samples += end <= at ? count : std::min(count, end - at);
    }
    pcm.resize(std::min(pcm.size(), static_cast<size_t>(samples * std::stoll(track.at("channels")) * 2)));
    return pcm;
}

// A time in a stream's time base ("1/15360") as milliseconds, rounded as FFmpeg rounds.
s64 RoundedMillis(s64 value, const std::string& time_base) {
    const s64 num = std::stoll(time_base.substr(0, time_base.find('/')));
    const s64 den = std::stoll(time_base.substr(time_base.find('/') + 1));
    const __int128 scaled = static_cast<__int128>(value) * num * 1000;
    const __int128 rounded = scaled >= 0 ? (scaled * 2 + den) / (2 * den) : -((-scaled * 2 + den) / (2 * den));
    return static_cast<s64>(rounded);
}

// A time in a stream's time base as microseconds, rounded as FFmpeg rounds.
s64 RoundedMicros(s64 value, const std::string& time_base) {
    return RoundedMillis(value * 1000, time_base);
}

// What a movie plays, as ffprobe decodes it, on the timeline the player counts from the earliest
// start of its first video and last audio stream: when each picture and audio frame is due
// (with the samples of each audio frame), and how long a pass of the looping movie is: to where
// its last picture and its sound end (an MP4's sound where the track says it ends, within its
// last frame); but a sound that begins with the pass and lasts into its last picture ends the
// pass there, and goes on into the next one without a gap.
struct Timeline {
    std::vector<s64> pictures;
    std::vector<s64> audio;
    s64 rate = 0; // of the audio
    s64 channels = 0;
    s64 pass_micros = 0;
    s64 pass = 0; // in milliseconds
    size_t video_packets = 0;
    std::string audio_stream; // the one played, as ffmpeg selects it ("a:1")
    // Where pass `k` begins, to the millisecond.
    s64 PassStart(size_t k) const { return (static_cast<s64>(k) * pass_micros + 500) / 1000; }
};

Timeline ProbeTimeline(const fs::path& movie) {
    const auto number = [](const Entry& entry, const std::string& key) {
        const auto found = entry.find(key);
        return found == entry.end() || found->second.empty() || found->second == "N/A"
                   ? std::nullopt
                   : std::optional<s64>{std::stoll(found->second)};
    };
    // One probe of the whole movie (each ffprobe run costs a process).
    const std::vector<Entry> entries = ProbedEntries(
        "-show_entries stream=index,codec_type,time_base,start_pts,duration_ts,sample_rate,channels"
        ":packet=stream_index,pts,dts,duration:frame=stream_index,best_effort_timestamp",
        movie);
    // The first video stream and the last audio stream: the session enables every stream, and of
    // several audio streams the last one plays. (A transport stream lists its streams once more,
    // under its program.)
    Timeline timeline;
    std::array<const Entry*, 2> played{}; // video, audio
    std::set<std::string> audio_streams;
    for (const Entry& entry : entries) {
        if (entry.at("section") != "stream") continue;
        const std::string type = entry.count("codec_type") ? entry.at("codec_type") : "";
        if (type == "video" && played[0] == nullptr) played[0] = &entry;
        if (type == "audio" && audio_streams.insert(entry.at("index")).second) played[1] = &entry;
    }
    timeline.audio_stream = "a:" + std::to_string(audio_streams.empty() ? 0 : audio_streams.size() - 1);
    if (played[1] != nullptr) {
        timeline.rate = number(*played[1], "sample_rate").value_or(0);
        timeline.channels = number(*played[1], "channels").value_or(0);
    }
    s64 start = std::numeric_limits<s64>::max();
    s64 start_micros = std::numeric_limits<s64>::max();
    std::array<std::optional<s64>, 2> begins; // of each played stream, in microseconds
    for (size_t kind = 0; kind < played.size(); ++kind) {
        if (played[kind] == nullptr) continue;
        if (const std::optional<s64> first = number(*played[kind], "start_pts")) {
            start = std::min(start, RoundedMillis(*first, played[kind]->at("time_base")));
            begins[kind] = RoundedMicros(*first, played[kind]->at("time_base"));
            start_micros = std::min(start_micros, *begins[kind]);
        }
    }
    start = start == std::numeric_limits<s64>::max() || start < 0 ? 0 : start;
    start_micros = start_micros == std::numeric_limits<s64>::max() || start_micros < 0 ? 0 : start_micros;
    // Where an MP4 says the played sound ends.
    const bool ends_stated = movie.extension() == ".mp4";
    std::optional<s64> sound_end;
    if (ends_stated && played[1] != nullptr && number(*played[1], "start_pts") &&
        number(*played[1], "duration_ts")) {
        sound_end = *number(*played[1], "start_pts") + *number(*played[1], "duration_ts");
    }
    s64 pictures_end = 0, last_picture = std::numeric_limits<s64>::min(), sound_ends = 0;
    for (size_t kind = 0; kind < played.size(); ++kind) {
        if (played[kind] == nullptr) continue;
        const std::string index = played[kind]->at("index");
        const std::string& time_base = played[kind]->at("time_base");
        for (const Entry& entry : entries) {
            if (!entry.count("stream_index") || entry.at("stream_index") != index) continue;
            if (entry.at("section") == "frame") {
                const std::optional<s64> at = number(entry, "best_effort_timestamp");
                if (!at.has_value()) continue;
                const s64 due = std::max<s64>(RoundedMillis(*at, time_base) - start, 0);
                (kind == 0 ? timeline.pictures : timeline.audio).push_back(due);
            } else if (entry.at("section") == "packet") {
                timeline.video_packets += kind == 0 ? 1 : 0;
                const std::optional<s64> at = number(entry, "pts").has_value() ? number(entry, "pts") : number(entry, "dts");
                if (!at.has_value()) continue;
                s64 end = *at + std::max<s64>(number(entry, "duration").value_or(0), 0);
                if (kind == 1 && sound_end.has_value()) end = std::min(end, *sound_end);
                const s64 end_micros = RoundedMicros(end, time_base) - start_micros;
                if (kind == 0) {
                    pictures_end = std::max(pictures_end, end_micros);
                    last_picture = std::max(last_picture, RoundedMicros(*at, time_base) - start_micros);
                } else {
                    sound_ends = std::max(sound_ends, end_micros);
                }
            }
        }
    }
    const bool sound_first = ends_stated && begins[1].has_value() && *begins[1] <= begins[0].value_or(*begins[1]);
    timeline.pass_micros = sound_first && last_picture < sound_ends && sound_ends < pictures_end
                               ? sound_ends
                               : std::max(pictures_end, sound_ends);
    timeline.pass = timeline.PassStart(1);
    std::sort(timeline.pictures.begin(), timeline.pictures.end());
    return timeline;
}

// What the game saw: each picture and audio frame with the game's clock when it came.
struct Watched {
    std::vector<std::pair<s64, u64>> pictures; // the clock, the picture's timestamp
    std::vector<std::pair<s64, u64>> audio;
    std::vector<s64> audio_samples; // of each audio frame
    size_t audio_bytes = 0;
    s64 ended = -1; // the clock when the game stopped
};

// How a game takes the audio: at its time (its audio port plays each frame as it takes it), as
// fast as the player gives it, or into a ring of its own that it keeps a second ahead of what
// plays.
enum class AudioTaking { AtItsTime, AtOnce, Ring };

const char* Name(AudioTaking taking) {
    return taking == AudioTaking::AtItsTime ? "at its time"
           : taking == AudioTaking::AtOnce  ? "at once"
                                            : "through a ring";
}

constexpr s64 kRingMillis = 1000;
constexpr auto kSettle = std::chrono::milliseconds(1);

// Plays a started movie as a game whose clock the test sets (through the player's replaced
// clock, from `base`): it moves the clock from one due time of the movie to the next, pass after
// pass. A game that takes its audio at its time takes at each every audio frame and picture due
// by then, waiting for the decoders when they have not made it yet (a loaded machine makes a
// frame late in real time, never on this clock), and gets every frame exactly then: a frame the
// player hands out before the clock reaches its time fails the test, and so does audio handed
// out after a gap before its time. A game that takes its audio ahead takes at each whatever it
// is given, and fails the test on a frame that comes more than the clock's bound before its
// time. It stops after `pictures` pictures (0: the whole movie, not looping).
Watched PlayOnClock(AvPlayerSource& source, const Timeline& timeline, s64 base, size_t pictures = 0,
                    AudioTaking taking = AudioTaking::AtItsTime) {
    const size_t passes = pictures == 0 ? 1 : pictures / std::max<size_t>(timeline.pictures.size(), 1) + 1;
    std::vector<s64> events;
    for (size_t p = 0; p < passes; ++p) {
        const s64 offset = timeline.PassStart(p);
        for (const s64 t : timeline.pictures) events.push_back(offset + t);
        for (const s64 t : timeline.audio) events.push_back(offset + t);
    }
    std::sort(events.begin(), events.end());
    events.erase(std::unique(events.begin(), events.end()), events.end());
    const size_t wanted = pictures == 0 ? timeline.pictures.size() : pictures;
    const size_t audio_total = timeline.audio.size() * passes;
    const auto due_of = [&](const std::vector<s64>& list, size_t n) {
        return timeline.PassStart(n / list.size()) + list[n % list.size()];
    };
    constexpr s64 bound = static_cast<s64>(PlaybackClock::kAudioLeadMillis);
    const s64 rate = timeline.rate;
    Watched watched;
    s64 audio_end = -1; // when the audio taken so far has played out
    // The pictures and audio frames that came too early: how many, and the first of them.
    struct Early {
        size_t count = 0;
        std::string first;
        void Add(const std::string& what, size_t n, s64 due, s64 clock) {
            if (count++ == 0) {
                first = what + " " + std::to_string(n) + " due at " + std::to_string(due) + " came at " +
                        std::to_string(clock);
            }
        }
    } early_pictures, early_audio;
    const auto done = [&] {
        EXPECT_EQ(early_pictures.count, 0u) << "pictures came too early, the first: " << early_pictures.first;
        EXPECT_EQ(early_audio.count, 0u) << "audio frames came too early, the first: " << early_audio.first;
        return watched;
    };
    const auto took_audio = [&](s64 clock, const AvPlayerFrameInfo& audio) {
        const size_t n = watched.audio.size();
        EXPECT_EQ(static_cast<s64>(audio.timestamp), timeline.audio[n % timeline.audio.size()]) << n;
        watched.audio.emplace_back(clock, audio.timestamp);
        watched.audio_bytes += audio.details.audio.size;
        const s64 samples = audio.details.audio.size / (2 * std::max<u16>(audio.details.audio.channel_count, 1));
        watched.audio_samples.push_back(samples);
        // A ring plays what it was given after what it holds.
        const s64 from = taking == AudioTaking::Ring ? std::max(audio_end, clock) : clock;
        audio_end = from + (rate == 0 ? 0 : (samples * 1000 + rate - 1) / rate);
    };
    // A game that takes its audio ahead takes what it is given, or fills its ring.
    const auto take_ahead = [&](s64 clock) {
        AvPlayerFrameInfo audio{};
        while (taking != AudioTaking::AtItsTime && watched.audio.size() < audio_total &&
               (taking == AudioTaking::AtOnce || audio_end - clock < kRingMillis) && source.GetAudioData(audio)) {
            const s64 due = due_of(timeline.audio, watched.audio.size());
            if (due > clock + bound) early_audio.Add("audio frame", watched.audio.size(), due, clock);
            took_audio(clock, audio);
        }
    };
    // Takes the pictures handed out at `clock`: each came early unless the game takes its audio
    // ahead and it came no more than the bound before its time.
    const auto take_pictures = [&](s64 clock) {
        AvPlayerFrameInfoEx video{};
        while (watched.pictures.size() < wanted && source.GetVideoData(video)) {
            const size_t n = watched.pictures.size();
            const s64 due = due_of(timeline.pictures, n);
            if (taking == AudioTaking::AtItsTime || due > clock + bound) early_pictures.Add("picture", n, due, clock);
            EXPECT_EQ(static_cast<s64>(video.timestamp), timeline.pictures[n % timeline.pictures.size()]) << n;
            watched.pictures.emplace_back(clock, video.timestamp);
        }
    };
    const auto deadline = Clock::now() + kDeadline;
    for (const s64 clock : events) {
        if (pictures != 0 && watched.pictures.size() >= wanted) break;
        SetMillis(base + clock);
        watched.ended = clock;
        const auto wait_for = [&](auto take) {
            while (!take()) {
                if (Clock::now() > deadline) return false;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            return true;
        };
        // Audio first: the player's clock follows it. The game's audio port takes each frame at
        // its time, waiting for it unless the demuxer has passed over the audio for now: none of
        // it queued, and the pictures read on for the idle span past its last packet (a transport
        // stream gives its last audio at the end of the file). Once the audio it took has played
        // out, it takes what comes, and what comes must be due.
        while (taking == AudioTaking::AtItsTime && watched.audio.size() < audio_total) {
            const size_t n = watched.audio.size();
            const s64 due = due_of(timeline.audio, n);
            const auto passed_over = [&] {
                const AvPlayerSource::PacketCounts read = source.QueuedPackets();
                return read.audio == 0 && read.audio_read < due &&
                       read.video_read - read.audio_read >= ReadAhead::kIdleMillis;
            };
            AvPlayerFrameInfo audio{};
            bool taken = false;
            if (due <= clock) {
                if (!wait_for([&] { return (taken = source.GetAudioData(audio)) || passed_over(); })) {
                    ADD_FAILURE() << "audio frame " << n << " did not come at " << clock;
                    return done();
                }
            }
            if (!taken && (clock <= audio_end || !source.GetAudioData(audio))) {
                break;
            }
            EXPECT_LE(due, clock) << "audio frame " << n << " came early";
            took_audio(clock, audio);
        }
        // A game that takes its audio at its time waits for each picture when it is due.
        while (taking == AudioTaking::AtItsTime && watched.pictures.size() < wanted &&
               due_of(timeline.pictures, watched.pictures.size()) <= clock) {
            const size_t n = watched.pictures.size();
            AvPlayerFrameInfoEx video{};
            if (!wait_for([&] { return source.GetVideoData(video); })) {
                ADD_FAILURE() << "picture " << n << " did not come at " << clock;
                return done();
            }
            EXPECT_EQ(static_cast<s64>(video.timestamp), timeline.pictures[n % timeline.pictures.size()]) << n;
            watched.pictures.emplace_back(clock, video.timestamp);
        }
        // Whatever else the player hands out now comes early. A game that takes its audio ahead
        // takes what it is given; it gives the decoders a moment here, as its frame would, to
        // show how far ahead the player runs.
        take_pictures(clock);
        for (const auto settled = Clock::now() + kSettle; taking != AudioTaking::AtItsTime && Clock::now() < settled;) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            take_ahead(clock);
            take_pictures(clock);
        }
    }
    // A game that takes its audio ahead plays on until every picture and all the audio came: the
    // player's clock waited where the audio begins until the game took it, so its pictures may
    // come later than the game's clock says.
    for (s64 clock = watched.ended; taking != AudioTaking::AtItsTime && Clock::now() < deadline &&
                                    (watched.pictures.size() < wanted || watched.audio.size() < audio_total);
         clock += 20) {
        SetMillis(base + clock);
        watched.ended = clock;
        take_ahead(clock);
        take_pictures(clock);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_LT(Clock::now(), deadline) << "playback did not end";
    return done();
}

// Opens the movie (every stream enabled) on the game's clock, set to `base`, and starts it.
bool StartOnGameClock(Session& session, const std::string& movie, s64 base, bool looping = false) {
    if (!session.Open(movie)) return false;
    session.source.SetClock(&ManualNow);
    session.source.SetLooping(looping);
    SetMillis(base);
    return session.Start();
}

// Plays a movie (every stream enabled) as a game takes it, and checks that it played whole and
// each frame at its time (or, with the audio taken ahead, none too early): a picture for each
// packet, all the audio, and the end at the last frame, where the position is the movie's
// duration.
void ExpectPlaysWholeOnTime(const fs::path& path, AudioTaking taking = AudioTaking::AtItsTime) {
    const Timeline timeline = ProbeTimeline(path);
    ASSERT_FALSE(timeline.pictures.empty() && timeline.audio.empty());
    Session session(AvPlayerAvSyncMode::Default);
    constexpr s64 base = 3'000'000;
    ASSERT_TRUE(StartOnGameClock(session, path.filename().string(), base));
    const Watched watched = PlayOnClock(session.source, timeline, base, 0, taking);
    EXPECT_EQ(session.owner.errors.load(), 0);
    EXPECT_EQ(watched.pictures.size(), timeline.video_packets);
    EXPECT_EQ(watched.audio.size(), timeline.audio.size());
    EXPECT_EQ(watched.audio_bytes, PlayedAudio(path, timeline.audio_stream).size());
    if (taking == AudioTaking::AtItsTime) {
        for (const auto& [clock, timestamp] : watched.pictures) EXPECT_EQ(clock, static_cast<s64>(timestamp));
    }
    if (!watched.pictures.empty()) {
        EXPECT_EQ(watched.pictures.front().second, static_cast<u64>(timeline.pictures[0]));
    }
    // Nothing is left once the last frame is out: the movie ends there, at its duration.
    ASSERT_TRUE(WaitUntil([&] { return !session.source.IsActive(); }));
    AvPlayerStreamInfo info{};
    u64 duration = 0;
    for (u32 id = 0; session.source.GetStreamInfo(id, info); ++id) duration = std::max(duration, info.duration);
    EXPECT_EQ(session.source.CurrentTime(), duration);
    ASSERT_TRUE(WaitUntil([&] { return session.owner.eofs.load() == 1; }));
    EXPECT_TRUE(session.source.Stop());
    EXPECT_EQ(session.memory.deallocations.load(), session.memory.allocations.load());
}

// Ordinary movies whose streams differ in length, in both containers, one with a low frame rate,
// one whose audio pauses for three seconds, and ones whose audio or pictures begin late.
TEST_F(AvPlayerPlayback, OrdinaryMoviesPlayWholeOnTime) {
    for (const char* movie : {"audio_longer.mp4", "video_longer.mp4", "video_longer.ts", "low_rate.mp4",
                              "sparse.mp4", "late_audio.mp4", "late_audio.ts", "late_audio_half.mp4",
                              "late_audio_far.mp4", "late_second_audio.mp4", "late_video.mp4"}) {
        SCOPED_TRACE(movie);
        ExpectPlaysWholeOnTime(movies.app0 / movie);
    }
}

// A game that takes the audio ahead of its playing gets it no further ahead than the clock's
// bound, and its pictures no earlier than that: the audio it holds has not played yet.
TEST_F(AvPlayerPlayback, AudioTakenAheadLeavesThePicturesOnTheClock) {
    const struct {
        const char* movie;
        AudioTaking taking;
    } table[] = {
        {"minutes.mp4", AudioTaking::AtOnce},
        {"video_longer.ts", AudioTaking::AtOnce},
        {"late_audio.mp4", AudioTaking::AtOnce},
        {"audio_longer.mp4", AudioTaking::Ring},
        {"sparse.mp4", AudioTaking::Ring},
        {"late_video.mp4", AudioTaking::Ring},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(std::string(c.movie) + ", audio taken " + Name(c.taking));
        ExpectPlaysWholeOnTime(movies.app0 / c.movie, c.taking);
    }
}

// A long movie taken as fast as it decodes: every frame, all the audio.
TEST_F(AvPlayerPlayback, ALongMovieTakenUnpacedLosesNothing) {
    const fs::path path = movies.app0 / "minutes.mp4";
    Session session;
    ASSERT_TRUE(session.Open("minutes.mp4"));
    ASSERT_TRUE(session.Start());
    const Played played = session.PlayToEnd();
    EXPECT_EQ(static_cast<long>(played.pictures.size()), ProbedCount(path, "v:0"));
    EXPECT_EQ(static_cast<long>(played.audio.size()), ProbedCount(path, "a:0", true));
    EXPECT_EQ(played.samples.size(), PlayedAudio(path).size());
}

// What this process has read from files so far, by the kernel's count: what the player reads of a
// movie it opens itself.
u64 ProcessBytesRead() {
    std::FILE* io = std::fopen("/proc/self/io", "r");
    char key[32];
    unsigned long long value = 0, bytes = 0;
    while (io != nullptr && std::fscanf(io, "%31s %llu", key, &value) == 2) {
        if (std::strcmp(key, "rchar:") == 0) bytes = value;
    }
    if (io != nullptr) std::fclose(io);
    return bytes;
}

// The demuxer takes the packets of a movie whose tracks are stored one after the other from as
// many places far apart, in turn (two tracks, pictures and four languages of sound, or pictures and
// 39 of them), through the game's callbacks or from the file: it is read about once, not a block
// for each packet. Finding its streams reads the index and the first samples of each track, not
// a block of every track; the tracks that do not play are not read further.
TEST_F(AvPlayerPlayback, AMovieStoredTrackAfterTrackIsReadAboutOnce) {
    for (const char* movie : {"stacked.mp4", "stacked5.mp4", "stacked40.mp4"}) {
        const fs::path path = movies.app0 / movie;
        // Where each track's packets lie: each track's after all of the one before, and the index
        // before them all; what the played tracks (the pictures and the last sound) hold.
        std::map<int, std::pair<s64, s64>> spans;
        std::map<int, u64> bytes;
        for (const Entry& packet : ProbedEntries("-show_entries packet=stream_index,pos,size", path)) {
            const s64 at = std::stoll(packet.at("pos"));
            const int stream = std::stoi(packet.at("stream_index"));
            const auto [span, added] = spans.emplace(stream, std::pair{at, at});
            span->second = {std::min(span->second.first, at), std::max(span->second.second, at)};
            bytes[stream] += std::stoull(packet.at("size"));
        }
        std::vector<std::pair<s64, s64>> stored;
        for (const auto& [stream, span] : spans) stored.push_back(span);
        std::sort(stored.begin(), stored.end());
        ASSERT_GE(stored.size(), 2u);
        for (size_t i = 1; i < stored.size(); ++i) ASSERT_GT(stored[i].first, stored[i - 1].second) << "interleaved";
        const u64 index = static_cast<u64>(stored.front().first);
        const u64 played = bytes.begin()->second + bytes.rbegin()->second;
        const long pictures = ProbedCount(path, "v:0");
        const size_t samples = PlayedAudio(path, "a:" + std::to_string(spans.size() - 2)).size();
        for (const bool through_game : {true, false}) {
            SCOPED_TRACE(std::string(movie) + (through_game ? " through the game's callbacks" : " from the file"));
            Session session;
            std::atomic<u64> read{0};
            session.files.read_override = [&](u8* buffer, u64 position, u32 length) {
                const ssize_t n = ::pread(session.files.fd, buffer, length, static_cast<off_t>(position));
                read += n > 0 ? static_cast<u64>(n) : 0;
                return static_cast<s32>(n);
            };
            const u64 before = ProcessBytesRead();
            const auto read_so_far = [&] { return through_game ? read.load() : ProcessBytesRead() - before; };
            ASSERT_TRUE(session.Open(movie, through_game));
            const u64 ready = read_so_far();
            EXPECT_LE(ready, index + (u64{1} << 20))
                << "adding it read " << ready << " bytes; its index is " << index << " bytes";
            ASSERT_TRUE(session.Start());
            const Played played_frames = session.PlayToEnd();
            EXPECT_TRUE(session.source.Stop());
            EXPECT_EQ(static_cast<long>(played_frames.pictures.size()), pictures);
            EXPECT_EQ(played_frames.samples.size(), samples);
            // The index and the played tracks about once; of each track that does not play, its
            // first samples.
            const u64 whole = read_so_far();
            const u64 unplayed = spans.size() - 2;
            EXPECT_LE(whole, (index + played) * 6 / 5 + unplayed * 8192)
                << "it read " << whole << " bytes; its index is " << index << " bytes, the played tracks " << played
                << ", and " << unplayed << " tracks do not play";
        }
    }
}

// The sound tracks that do not play in a run are not read then; one the game enables for the next
// run plays in it: here the one that begins with the pictures, then the one that begins at 2.978 s.
TEST_F(AvPlayerPlayback, ASoundTrackLeftOutOfOneRunPlaysInTheNext) {
    const fs::path path = movies.app0 / "late_second_audio.mp4";
    Session session;
    ASSERT_TRUE(session.source.Init(InitData(nullptr, 4, &session.memory), "/app0/late_second_audio.mp4"));
    ASSERT_TRUE(session.source.FindStreams());
    ASSERT_EQ(session.source.GetStreamCount(), 3);
    for (const u32 audio : {1u, 2u}) {
        SCOPED_TRACE("stream id " + std::to_string(audio));
        ASSERT_TRUE(session.source.EnableStream(0) && session.source.EnableStream(audio));
        ASSERT_TRUE(session.Start());
        const Played played = session.PlayToEnd();
        ASSERT_FALSE(played.audio.empty());
        if (audio == 1) {
            EXPECT_EQ(played.audio.front().timestamp, 0u);
        } else {
            EXPECT_GE(played.audio.front().timestamp, 2900u);
        }
        EXPECT_EQ(played.samples.size(), PlayedAudio(path, audio == 1 ? "a:0" : "a:1").size());
        EXPECT_TRUE(session.source.Stop());
    }
}

// A fragmented movie is added by reading its header and its first fragment through the game, not
// every fragment's header, which would take one of the game's reads each; the rest is read as it
// plays. Its length is known as far as it was read, and whole once it has played.
TEST_F(AvPlayerPlayback, AFragmentedMovieIsReadAsItPlays) {
    const fs::path path = movies.app0 / "fragments.mp4";
    Session session;
    std::atomic<u64> read{0};
    session.files.root = movies.app0;
    session.files.read_override = [&](u8* buffer, u64 position, u32 length) {
        const ssize_t n = ::pread(session.files.fd, buffer, length, static_cast<off_t>(position));
        read += n > 0 ? static_cast<u64>(n) : 0;
        return static_cast<s32>(n);
    };
    const u64 size = fs::file_size(path);
    ASSERT_TRUE(session.source.Init(InitData(&session.files, 4, &session.memory), "/app0/fragments.mp4"));
    ASSERT_GT(size, u64{8} * AvPlayerFileStreamer::kBlockSize) << "fragments a block apart";
    EXPECT_LE(read.load(), u64{2} * AvPlayerFileStreamer::kBlockSize)
        << "adding it read " << read.load() << " bytes of a " << size << "-byte movie";
    ASSERT_TRUE(session.source.FindStreams());
    for (u32 id = 0; id < 2; ++id) ASSERT_TRUE(session.source.EnableStream(id));
    ASSERT_TRUE(session.Start());
    const Played played = session.PlayToEnd();
    EXPECT_EQ(static_cast<long>(played.pictures.size()), ProbedCount(path, "v:0"));
    EXPECT_EQ(played.samples.size(), PlayedAudio(path).size());
    EXPECT_LE(read.load(), size * 3 / 2);
    u64 longest = 0;
    for (u32 id = 0; id < 2; ++id) {
        AvPlayerStreamInfo info{};
        ASSERT_TRUE(session.source.GetStreamInfo(id, info));
        const std::string stream = id == 0 ? "v:0" : "a:0";
        EXPECT_EQ(info.duration,
                  static_cast<u64>(std::llround(Probed("-select_streams " + stream + " -show_entries stream=duration",
                                                       path) * 1000)))
            << stream;
        longest = std::max(longest, info.duration);
    }
    EXPECT_EQ(session.source.CurrentTime(), longest);
    EXPECT_TRUE(session.source.Stop());
}

// A movie cut short (its index names samples past where its file ends) plays what it holds, then
// ends: its position at the end is where its samples ended, not its stated length, and a warning
// line says so. Stored track after track (the pictures first, or the sound first: the track whose
// samples lie past the end gives way, and the other plays on), interleaved with its index first
// (as ffmpeg writes it for streaming), or in fragments; cut where its pictures reach 1 s, at half
// its bytes, or at half while it plays (the file shrinks under the reads); through the game's
// callbacks and from its file.
TEST_F(AvPlayerPlayback, AMovieCutShortPlaysWhatItHoldsAndEndsWhereItsSamplesDo) {
    enum class Cut { at_one_second, half, half_while_playing };
    const struct {
        const char* what;
        const char* movie;
        Cut cut;
    } rows[] = {
        {"pictures first, cut where they reach 1 s", "stacked.mp4", Cut::at_one_second},
        {"pictures first, cut at half", "stacked.mp4", Cut::half},
        {"sound first, cut at half", "stacked_sound.mp4", Cut::half},
        {"interleaved, cut at half", "interleaved.mp4", Cut::half},
        {"interleaved, cut at half while it plays", "interleaved.mp4", Cut::half_while_playing},
        {"fragmented, cut at half", "fragments.mp4", Cut::half},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path whole = movies.app0 / row.movie;
        const std::vector<u8> bytes = media::load(whole.string());
        // Each packet of the played tracks, where it lies in the file and in time.
        std::map<std::string, std::string> kinds;
        struct Packet {
            bool video;
            s64 begin, end;  // bytes
            double at, until;  // seconds
        };
        std::vector<Packet> packets;
        const std::vector<Entry> entries = ProbedEntries(
            "-show_entries stream=index,codec_type,start_time,duration:packet=stream_index,pts_time,duration_time,pos,"
            "size",
            whole);
        // The sound ends where the MP4 says its track ends, within its last frame.
        double sound_end = std::numeric_limits<double>::max();
        for (const Entry& entry : entries) {
            if (entry.at("section") != "stream") continue;
            kinds[entry.at("index")] = entry.at("codec_type");
            if (entry.at("codec_type") == "audio") {
                sound_end = std::stod(entry.at("start_time")) + std::stod(entry.at("duration"));
            }
        }
        for (const Entry& entry : entries) {
            if (entry.at("section") != "packet") continue;
            const s64 pos = std::stoll(entry.at("pos"));
            const bool video = kinds.at(entry.at("stream_index")) == "video";
            const double at = std::stod(entry.at("pts_time"));
            const std::string& duration = entry.at("duration_time");
            const double until = at + (duration == "N/A" ? 0 : std::stod(duration));
            packets.push_back({video, pos, pos + std::stoll(entry.at("size")), at,
                               video ? until : std::min(until, sound_end)});
        }
        s64 cut_at = static_cast<s64>(bytes.size() / 2);
        if (row.cut == Cut::at_one_second) {
            for (const Packet& packet : packets) {
                if (packet.video && packet.at >= 1.0) {
                    cut_at = packet.begin;
                    break;
                }
            }
        }
        // What the file holds whole: the pictures, and where the last samples end.
        long pictures = 0;
        double earliest = std::numeric_limits<double>::max(), end = 0;
        for (const Packet& packet : packets) earliest = std::min(earliest, packet.at);
        // The movie's time begins at its first packet, where that is after 0.
        const double start = std::max(earliest, 0.0);
        for (const Packet& packet : packets) {
            if (packet.end > cut_at) continue;
            pictures += packet.video ? 1 : 0;
            end = std::max(end, packet.until - start);
        }
        ASSERT_GT(pictures, 0);
        ASSERT_LT(pictures, std::count_if(packets.begin(), packets.end(), [](const Packet& p) { return p.video; }));
        const u64 ended = static_cast<u64>(std::llround(end * 1e6) / 1000);
        const std::string name = std::string{"cut_"} + row.movie;
        for (const bool through_game : {true, false}) {
            SCOPED_TRACE(through_game ? "through the game's callbacks" : "from the file");
            const bool while_playing = row.cut == Cut::half_while_playing;
            const std::vector<u8> kept(bytes.begin(), bytes.begin() + (while_playing ? static_cast<s64>(bytes.size())
                                                                                       : cut_at));
            const fs::path file = movies.app0 / name;
            ASSERT_TRUE(WriteFile(file, kept));
            Session session;
            bool cut_while_playing = false;
            if (while_playing && through_game) {
                // The first read that reaches past the cut finds the file cut there: no byte past
                // it is ever read.
                session.files.read_override = [&](u8* buffer, u64 position, u32 length) {
                    if (!cut_while_playing && position + length > static_cast<u64>(cut_at)) {
                        cut_while_playing = ::truncate(file.c_str(), cut_at) == 0;
                    }
                    return static_cast<s32>(::pread(session.files.fd, buffer, length, static_cast<off_t>(position)));
                };
            }
            testing::internal::CaptureStderr();
            ASSERT_TRUE(session.Open(name, through_game));
            if (while_playing && !through_game) {
                // Added whole; its reads so far lie before the cut.
                cut_while_playing = ::truncate(file.c_str(), cut_at) == 0;
            }
            ASSERT_TRUE(session.Start());
            const Played played = session.PlayToEnd();
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(cut_while_playing, while_playing);
            EXPECT_EQ(session.owner.errors.load(), 0);
            EXPECT_EQ(static_cast<long>(played.pictures.size()), pictures);
            EXPECT_EQ(session.source.CurrentTime(), ended);
            const std::string line = "Movie /app0/" + name + " is cut short: it ends at " + std::to_string(ended) + " ms";
            EXPECT_NE(log.find(line), std::string::npos) << log;
            EXPECT_EQ(log.find("is cut short"), log.rfind("is cut short")) << "once";
            EXPECT_TRUE(session.source.Stop());
        }
    }
}

// Plays a looping movie for `passes` and a half passes on the game's clock: every picture of
// each pass comes at its time in that pass, and one warning a pass that the demuxer began (it
// reads a second ahead of the decoders, which decode a few frames ahead of the game).
void ExpectLoopsOnTime(const fs::path& path, int passes, bool audio_fills_pass = false) {
    const Timeline timeline = ProbeTimeline(path);
    const size_t per_pass = timeline.pictures.size();
    ASSERT_GT(per_pass, 0u);
    Session session(AvPlayerAvSyncMode::Default);
    constexpr s64 base = 5'000'000;
    ASSERT_TRUE(StartOnGameClock(session, path.filename().string(), base, true));
    const size_t wanted = per_pass * passes + per_pass / 2;
    const Watched watched = PlayOnClock(session.source, timeline, base, wanted);
    ASSERT_EQ(watched.pictures.size(), wanted);
    for (size_t n = 0; n < watched.pictures.size(); ++n) {
        const size_t pass = n / per_pass;
        EXPECT_EQ(watched.pictures[n].second, static_cast<u64>(timeline.pictures[n % per_pass])) << n;
        EXPECT_EQ(watched.pictures[n].first, timeline.PassStart(pass) + timeline.pictures[n % per_pass]) << n;
    }
    const size_t warnings = session.owner.Warnings().size();
    EXPECT_GE(warnings, static_cast<size_t>(passes));
    EXPECT_LE(warnings, static_cast<size_t>((watched.ended + ReadAhead::kReadAheadMillis + 1000) / timeline.pass + 1));
    if (!timeline.audio.empty()) {
        ASSERT_GE(watched.audio.size(), timeline.audio.size() * passes) << "every pass's audio";
        // Each pass hands out the audio track once, to its end and no further (an AAC track ends
        // inside its last frame); one that lasts the pass, as long as the pass.
        const std::vector<u8> track = PlayedAudio(path, timeline.audio_stream);
        const auto frames = static_cast<std::ptrdiff_t>(timeline.audio.size());
        const s64 track_samples =
            std::accumulate(watched.audio_samples.begin(), watched.audio_samples.begin() + frames, s64{0});
        EXPECT_EQ(static_cast<size_t>(track_samples * timeline.channels * 2), track.size());
        for (int p = 1; p < passes; ++p) {
            const auto first = watched.audio_samples.begin() + frames * p;
            EXPECT_EQ(std::accumulate(first, first + frames, s64{0}), track_samples) << "pass " << p;
        }
        if (audio_fills_pass) {
            EXPECT_EQ(track_samples, (timeline.pass_micros * timeline.rate + 500'000) / 1'000'000);
        }
    }
    EXPECT_TRUE(session.source.Stop());
    EXPECT_EQ(session.memory.deallocations.load(), session.memory.allocations.load());
}

// Pass after pass a looping movie plays at its own rate.
TEST_F(AvPlayerPlayback, LoopedMoviesKeepTheirPacePassAfterPass) {
    const struct {
        const char* movie;
        int passes;
        bool audio_fills_pass = false;
    } table[] = {
        // Pictures and audio; the audio track's 144,000 samples end 640 into its last frame.
        {"loop.mp4", 3, true},
        {"pictures.mp4", 4},   // pictures alone
        {"loop_gap.ts", 2},    // a transport stream whose audio ends a third into each pass
        {"small.ts", 3},       // so short that the demuxer reads passes ahead
        {"late_audio.mp4", 2}, // audio that begins late in each pass
        // Tracks that begin after their own length, the sound 22 ms before the pictures (its
        // encoder delay is not cut off) and ending 0.7 ms before them: the sound fills the pass.
        {"offset.mp4", 3, true},
        {"loop_fragments.mp4", 2}, // fragments read as the first pass plays
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.movie);
        ExpectLoopsOnTime(movies.app0 / c.movie, c.passes, c.audio_fills_pass);
    }
}

// A track with a codec but no samples has ended before it began: the other stream plays whole
// and in its time, looping does not spin on it, and played alone it ends the movie.
TEST_F(AvPlayerPlayback, ATrackWithoutSamplesCountsAsEnded) {
    for (const char* movie : {"empty_audio.mp4", "empty_video.mp4"}) {
        SCOPED_TRACE(movie);
        ExpectPlaysWholeOnTime(movies.app0 / movie);
    }
    {
        SCOPED_TRACE("looping beside an empty audio track");
        ExpectLoopsOnTime(movies.app0 / "empty_audio.mp4", 2);
    }
    {
        SCOPED_TRACE("looping the empty track alone");
        Session session;
        ASSERT_TRUE(session.source.Init(InitData(nullptr, 4, &session.memory), "/app0/empty_audio.mp4"));
        ASSERT_TRUE(session.source.FindStreams());
        ASSERT_TRUE(session.source.EnableStream(1));
        session.source.SetLooping(true);
        ASSERT_TRUE(session.Start());
        EXPECT_TRUE(session.PlayToEnd().samples.empty());
        EXPECT_EQ(session.owner.eofs.load(), 1);
        EXPECT_TRUE(session.owner.Warnings().empty()) << "no pass was played";
        EXPECT_TRUE(session.source.Stop());
    }
}

// ---- copies ----

TEST(AvPlayerAudioFrame, LongFramesAreSplitAcrossBuffersAtSampleBoundaries) {
    const struct {
        int samples, channels, rate;
        std::vector<u32> sizes; // bytes per buffer
    } table[] = {
        {1024, 2, 48000, {4096}},
        {2048, 16, 48000, {32768, 32768}},  // HE-AAC length, sixteen channels: two buffers
        {2048, 2, 44100, {8192}},
        {1024, 17, 48000, {963 * 34, 61 * 34}}, // 963 whole sample instants fit one buffer
    };
    for (const auto& c : table) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples, " + std::to_string(c.channels) + " channels");
        AVFrame* frame = av_frame_alloc();
        frame->format = AV_SAMPLE_FMT_S16;
        frame->nb_samples = c.samples;
        frame->sample_rate = c.rate;
        av_channel_layout_default(&frame->ch_layout, c.channels);
        ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
        const size_t bytes = size_t{2} * c.samples * c.channels;
        for (size_t i = 0; i < bytes; ++i) frame->data[0][i] = static_cast<u8>(i * 13 + (i >> 9));

        GameMemory memory;
        const AvPlayerMemAllocator allocator{&memory, GameAllocate, GameDeallocate, GameAllocate, GameDeallocate};
        std::vector<u8> joined;
        u32 next = 0;
        for (size_t part = 0; part < c.sizes.size(); ++part) {
            auto [out, after] = PrepareAudioFrame(GuestBuffer(allocator, 16, 0x8000, false), *frame, next, c.samples, 500);
            const AvPlayerFrameInfoEx& info = out.info;
            EXPECT_EQ(info.p_data, out.buffer.GetBuffer());
            EXPECT_EQ(info.details.audio.size, c.sizes[part]);
            EXPECT_EQ(info.details.audio.channel_count, c.channels);
            EXPECT_EQ(info.details.audio.sample_rate, static_cast<u32>(c.rate));
            EXPECT_EQ(info.timestamp, 500 + u64{next} * 1000 / c.rate) << "stamped by its first sample";
            EXPECT_EQ(after, next + c.sizes[part] / (2 * c.channels));
            joined.insert(joined.end(), info.p_data, info.p_data + info.details.audio.size);
            next = after;
        }
        EXPECT_EQ(next, static_cast<u32>(c.samples));
        EXPECT_EQ(joined, std::vector<u8>(frame->data[0], frame->data[0] + bytes));
        EXPECT_EQ(memory.deallocations.load(), memory.allocations.load());
        av_frame_free(&frame);
    }
}

TEST(Nv12Copy, RefusesABufferTooSmallAndCopiesTheLastChromaPairOfAnOddWidth) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_NV12;
    frame->width = 71;
    frame->height = 33;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    for (int plane = 0; plane < 2; ++plane) {
        const int rows = plane == 0 ? 33 : 17;
        for (int row = 0; row < rows; ++row) {
            for (int x = 0; x < frame->linesize[plane]; ++x) {
                frame->data[plane][row * frame->linesize[plane] + x] = static_cast<u8>(plane * 100 + row * 3 + x);
            }
        }
    }
    const Libraries::Videodec::NV12Layout layout = Libraries::Videodec::GetNV12Layout(71, 33);
    EXPECT_EQ(layout.pitch, 128u);
    EXPECT_EQ(layout.aligned_height, 48u);
    EXPECT_EQ(layout.size, 128u * 48 * 3 / 2);

    std::vector<u8> buffer(layout.size, kUntouched);
    EXPECT_FALSE(Libraries::Videodec::CopyNV12Data(buffer.data(), layout.size - 1, *frame));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](u8 b) { return b == kUntouched; }));

    ASSERT_TRUE(Libraries::Videodec::CopyNV12Data(buffer.data(), layout.size, *frame));
    const u8* chroma = buffer.data() + 128 * 48;
    for (u32 row = 0; row < 24; ++row) {
        const u32 source = std::min(row, 16u);
        for (u32 x = 0; x < 72; ++x) {
            ASSERT_EQ(chroma[row * 128 + x], frame->data[1][source * frame->linesize[1] + x]) << row << " " << x;
        }
        EXPECT_EQ(chroma[row * 128 + 72], kUntouched);
    }
    av_frame_free(&frame);
}

// ---- stopping ----

// The game's thread takes frames until the game stops the movie, at random moments around its
// end; the game's own lock keeps it from reading a frame that the stop gives back. Every other
// round loops, so that the stop comes around the loop point.
TEST_F(AvPlayerPlayback, StopAtRandomMomentsNearTheEnd) {
    Session session;
    ASSERT_TRUE(session.Open("short.mp4", true));
    // How long a whole run takes here sets the range of the stop moments.
    ASSERT_TRUE(session.Start());
    const auto begun = Clock::now();
    session.PlayToEnd();
    const auto whole = std::max<Clock::duration>(Clock::now() - begun, std::chrono::milliseconds(2));
    ASSERT_TRUE(session.source.Stop());

    std::shared_mutex game_lock;
    std::mt19937 random(20240611);
    int before_the_end = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        session.source.SetLooping(round % 2 == 1);
        ASSERT_TRUE(session.Start());
        std::atomic<bool> playing{true};
        std::thread game([&] {
            Played ignored;
            while (playing) {
                std::shared_lock shared{game_lock};
                if (!session.TakeFrames(ignored)) std::this_thread::yield();
                ignored.pictures.clear();
                ignored.samples.clear();
            }
        });
        const auto moment = std::chrono::duration_cast<Clock::duration>(
            whole * std::uniform_real_distribution<double>(0.2, 1.2)(random));
        std::this_thread::sleep_for(moment);
        {
            std::unique_lock exclusive{game_lock};
            before_the_end += session.source.IsActive() ? 1 : 0;
            EXPECT_TRUE(session.source.Stop());
        }
        playing = false;
        game.join();
        EXPECT_FALSE(session.source.HasRunningThreads());
        EXPECT_EQ(session.memory.deallocations.load(), session.memory.allocations.load()) << "every buffer is back";
        EXPECT_EQ(session.owner.eofs.load(), round + 2) << "one end-of-file report a run";
        ASSERT_EQ(session.owner.errors.load(), 0);
    }
    RecordProperty("stopped_before_the_end", before_the_end);
}

}  // namespace
} // namespace avplayer_playback_test
