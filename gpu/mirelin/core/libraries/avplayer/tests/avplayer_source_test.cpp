// The movie source's opening, stream discovery and description, its file streamer over the
// game's file callbacks, the library threads and the source-type rule. Movies are made by ffmpeg
// at test time; ffprobe's JSON report is the oracle of what the source describes. Host functions
// stand in for the game's callbacks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "file/file.h"
#include "game_side.h"
#include "media.h"
#include "shim/core/libraries/kernel/threads.h"
#include "thread/thread.h"

namespace avplayer_source_test {
namespace {

using namespace Libraries::AvPlayer;
using namespace game_side;
namespace fs = std::filesystem;

// The source's Info lines are part of what these tests check; the log threshold is read once,
// at the first line, so it is set before anything logs.
[[maybe_unused]] const int info_log = setenv("VARDENNE_GPU_LOG", "info", 1);

// ---- fixtures ----

// Zeroes the duration in the first media header ("mdhd", version 0) of an MP4 file.
bool ClearFirstTrackDuration(const fs::path& movie) {
    std::vector<uint8_t> bytes = media::load(movie.string());
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The search hits the box's type, four bytes past the start of the box, so the offsets below
    // count from the type and not from the box's size field. It takes the first hit in the file,
    // which for these movies is meant to be the video track's header.
    const size_t box = text.find("mdhd");
    // type, version and flags, creation and modification times, time scale, then the duration
    const size_t duration = box + 4 + 4 + 8 + 4;
    // Version 1 headers hold 64-bit times, which would move the duration, so any version but 0 is
    // turned down. The npos test has to stand first: it keeps the version byte from being looked
    // up at a position that was not found.
    if (box == std::string_view::npos || bytes[box + 4] != 0 || duration + 4 > bytes.size()) return false;
    // Overwriting in place keeps the file's length, so the chunk offsets stored in the movie box
    // still point at the right samples.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(duration), 4, 0);
    // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
    // before anything opens the movie again.
    std::ofstream(movie, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return true;
}

// The movies of these tests, made once per run in a scratch folder that is mounted as "/app0".
struct Movies {
    fs::path app0;     // mounted
    fs::path outside;  // beside it, not mounted
    // True only when each fixture below was made. The test fixture's SetUp asserts it, so one
    // failed ffmpeg run stops the tests that need movies instead of giving odd results later.
    bool made = false;
};

// A function-local static initialised by a lambda: the first call makes all the files and mounts
// the folder, and later calls return the same object. A test that names a "/app0" path depends on
// this having run, which AvPlayerSourceTest sees to.
const Movies& TestMovies() {
    static const Movies movies = [] {
        Movies m;
        m.app0 = fs::path(media::scratch("app0"));
        m.outside = fs::path(media::scratch("outside"));
        fs::create_directories(m.app0);
        fs::create_directories(m.outside);
        const std::string app0 = m.app0.string() + "/";
        {
            // The inner block closes the stream, so the caption is flushed to disk before ffmpeg
            // reads it as its first input.
            std::ofstream srt(app0 + "caption.srt");
            srt << "1\n00:00:00,000 --> 00:00:00,300\nhello\n";
        }
        // (subtitle, H.264, AAC): the subtitle takes container index 0.
        const bool mp4 = media::ffmpeg(
            "-i " + app0 + "caption.srt -f lavfi -i testsrc2=size=1918x1080:rate=10:duration=0.4 "
            "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.7 -map 0 -map 1 -map 2 "
            "-c:s mov_text -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -ac 2 "
            "-metadata:s:v:0 language=fra -metadata:s:a:0 language=eng " + app0 + "movie.mp4");
        // Two languages on one transport-stream stream read back as the seven letters "fra,eng";
        // the video stream has none.
        const bool ts = media::ffmpeg(
            "-f lavfi -i testsrc2=size=320x240:rate=10:duration=0.5 -f lavfi "
            "-i sine=frequency=440:sample_rate=44100:duration=0.8 -c:v libx264 -preset ultrafast "
            "-pix_fmt yuv420p -c:a aac -ac 1 -metadata:s:a:0 language=fra,eng " + app0 + "movie.ts");
        // A single video track with no sound, so the source has to accept a movie with one stream.
        // The x265 parameter only quiets the encoder's own output.
        const bool hevc = media::ffmpeg(
            "-f lavfi -i testsrc2=size=320x240:rate=10:duration=0.3 -c:v libx265 -preset ultrafast "
            "-x265-params log-level=error -pix_fmt yuv420p " + app0 + "hevc.mp4");
        // The same with the video track's own duration (its media header's) cleared.
        const bool untimed = media::ffmpeg(
            "-f lavfi -i testsrc2=size=320x240:rate=10:duration=0.5 -f lavfi -i sine=sample_rate=48000:duration=0.9 "
            "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac " + app0 + "untimed.mp4") &&
                             ClearFirstTrackDuration(m.app0 / "untimed.mp4");
        // Made under a plain name and renamed further down, because ffmpeg would take "%03d" in an
        // output name as a numbering pattern and write a different file.
        const bool png = media::ffmpeg("-f lavfi -i testsrc2=size=64x64 -frames:v 1 -f image2 -c:v png " +
                                       app0 + "frame.png");
        // Tracks in codecs the player does not play: MPEG-4 part 2 pictures beside AAC, MP3 beside
        // H.264, and a transport stream of MPEG-2 pictures and MP2 sound, nothing of it playable.
        const std::string clip = "-f lavfi -i testsrc2=size=64x64:rate=10:duration=0.3 -f lavfi "
                                 "-i sine=sample_rate=48000:duration=0.3 ";
        // The chain stops at the first failure and its order matters: timecode.mp4 is copied out
        // of the timecoded.mov made one step before it, with "-map 0:d" taking the data track
        // alone. tagged.mp4 is the raw material for the unknown-tag movie below.
        const bool unplayable =
            media::ffmpeg(clip + "-c:v mpeg4 -c:a aac " + app0 + "part2.mp4") &&
            media::ffmpeg(clip + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a libmp3lame " + app0 +
                          "mp3.mp4") &&
            media::ffmpeg(clip + "-c:v mpeg2video -c:a mp2 " + app0 + "mpeg2.ts") &&
            // A timecode track alone (a QuickTime movie named as an MP4).
            media::ffmpeg("-f lavfi -i testsrc2=size=64x64:rate=10:duration=0.3 -timecode 01:00:00:00 -c:v libx264 "
                          "-preset ultrafast -f mov " + app0 + "timecoded.mov") &&
            media::ffmpeg("-i " + app0 + "timecoded.mov -map 0:d -c copy -f mov " + app0 + "timecode.mp4") &&
            media::ffmpeg(clip + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac " + app0 + "tagged.mp4");
        // Pictures whose sample entry has a tag no decoder knows, beside AAC.
        bool unknown_tag = false;
        if (unplayable) {
            std::vector<u8> bytes = media::load(app0 + "tagged.mp4");
            // One stsd box is found for each track, in file order, so entry 0 belongs to the
            // video. Offset 20 from the start of the box is 8 bytes of box header, 4 of version
            // and flags, 4 of entry count and 4 of the entry's size.
            const std::vector<Box> entries = FindBoxes(bytes, "moov/trak/mdia/minf/stbl/stsd");
            // The first entry's type follows the version, flags, entry count and its own size.
            if (!entries.empty() && std::string_view(reinterpret_cast<const char*>(&bytes[entries[0].at + 20]), 4) ==
                                        "avc1") {
                // The new tag is as long as the old one, so no box changes size and no offset
                // moves. The "avc1" test above shows that the right four bytes are replaced; if it
                // fails, unknown_tag stays false and the fixtures count as not made.
                std::copy_n("zzzz", 4, bytes.begin() + static_cast<std::ptrdiff_t>(entries[0].at + 20));
                unknown_tag = WriteFile(m.app0 / "unknown_tag.mp4", bytes);
            }
        }
        // The files outside the mount are real, playable movies. A refusal to open them therefore
        // comes from where they lie and not from what they hold. Overwriting lets the copy succeed
        // when the folder already has one.
        fs::copy_file(m.app0 / "movie.mp4", m.outside / "secret.mp4", fs::copy_options::overwrite_existing);
        fs::copy_file(m.app0 / "movie.ts", m.outside / "secret.ts", fs::copy_options::overwrite_existing);
        // create_symlink throws if the name is already taken, so a link left in the folder goes
        // first. remove does nothing when there is none, and takes away the link itself, not its
        // target.
        fs::remove(m.app0 / "escape.mp4");
        fs::create_symlink(m.outside / "secret.mp4", m.app0 / "escape.mp4");
        // Files named like movies that would make FFmpeg open what they name.
        {
            // The script names movie.mp4, which exists beside it, so FFmpeg's concat demuxer would
            // have something to open if it were allowed to run. The playlist below names an
            // existing file outside the mount in the same way.
            std::ofstream concat(app0 + "concat.mp4");
            concat << "ffconcat version 1.0\nfile movie.mp4\n";
            std::ofstream playlist(app0 + "playlist-file.mp4");
            playlist << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" << (m.outside / "secret.ts").string()
                     << "\n#EXT-X-ENDLIST\n";
        }
        // The name now ends in .mp4 and also holds a sequence pattern, while the content stays a
        // PNG picture. No file named frame000.mp4 or the like is made, so only this one can be
        // opened.
        fs::rename(m.app0 / "frame.png", m.app0 / "frame%03d.mp4");
        // Damaged headers: the video track's chunk and time-to-sample counts far past their box,
        // and the movie box cut in its middle.
        bool damaged = false;
        if (mp4) {
            const std::vector<u8> bytes = media::load(app0 + "movie.mp4");
            const std::vector<Box> moov = FindBoxes(bytes, "moov");
            const std::vector<Box> stco = FindBoxes(bytes, "moov/trak/mdia/minf/stbl/stco");
            const std::vector<Box> stts = FindBoxes(bytes, "moov/trak/mdia/minf/stbl/stts");
            // Three tracks give three boxes of each kind, in the order subtitle, video, sound;
            // index 1 is thus the video's. Any other count means the layout is not the expected
            // one, and damaged stays false.
            if (moov.size() == 1 && stco.size() == 3 && stts.size() == 3) {
                std::vector<u8> chunks = bytes, times = bytes;
                // Offset 12 skips the 8-byte box header and the 4 bytes of version and flags, and
                // lands on the entry count. 0x10000000 is 268,435,456 entries; at 4 bytes for a
                // chunk offset that claims 1 GiB, and at 8 bytes for a time-to-sample entry 2 GiB.
                PutBigEndian32(chunks, stco[1].at + 12, 0x10000000);
                PutBigEndian32(times, stts[1].at + 12, 0x10000000);
                // Keeps everything before the movie box and the first half of it. A box at 1000
                // with a size of 600 leaves a file of 1300 bytes, while the box's size field still
                // says 600.
                const std::vector<u8> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(
                                                                            moov[0].at + moov[0].size / 2));
                damaged = WriteFile(m.app0 / "chunks_past_box.mp4", chunks) &&
                          WriteFile(m.app0 / "times_past_box.mp4", times) && WriteFile(m.app0 / "moov_cut.mp4", cut);
            }
        }
        m.made = mp4 && ts && hevc && untimed && png && damaged && unplayable && unknown_tag;
        // The folder is mounted even if a fixture failed; the made flag, not the mount, tells the
        // tests whether they can go on.
        runtime_file_mount("/app0", m.app0.c_str());
        return m;
    }();
    return movies;
}

// The run's scratch folder goes when the run ends.
[[maybe_unused]] testing::Environment* const scratch_cleanup =
    testing::AddGlobalTestEnvironment(new ScratchCleanup);

// A listener on the loopback interface that only notes whether anything connected.
class LoopbackListener {
public:
    // The kernel picks a free port because the zeroed address asks for port 0, and getsockname
    // reads back which one it chose. The port member is filled in only if every step succeeded, so
    // 0 means that nothing is listening.
    LoopbackListener() {
        // Close-on-exec keeps the socket out of child processes such as the ffprobe run started
        // through popen.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            // The address holds the port in network byte order; it is turned round here because
            // the test prints it as a decimal number into a playlist.
            port = ntohs(address.sin_port);
        }
    }
    ~LoopbackListener() {
        if (fd >= 0) ::close(fd);
    }
    // Whether a connection is waiting to be accepted.
    bool Connected() const {
        // A zero timeout makes this a look without a wait. The kernel completes connections into
        // the listen backlog without an accept call, so one made during an earlier Init still
        // shows here.
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // -1 when no socket could be made; the destructor then has nothing to close.
    int fd = -1;
    u16 port = 0;
};

// ---- the oracle ----

struct Probed {
    // The index in the container, which counts every track, unlike the source's stream ids, which
    // count only the tracks it admits.
    u32 index;
    std::string type, codec, language;
    // -1 stands for a value ffprobe did not report. The checks below must turn it into something
    // else before casting to an unsigned type.
    long width = -1, height = -1, channels = -1, sample_rate = -1, duration_ms = -1;
};

// What one run of Probe read. An empty stream list means that the command could not be run or
// printed no stream, and the callers assert against it so that a broken oracle cannot pass as
// agreement.
struct ProbeReport {
    std::vector<Probed> streams;
    long container_ms = -1;
};

// The script prints "-" for a missing value. Any other text must start with a number: std::stol
// throws on an empty or non-numeric string, so a line with too few columns ends the test with an
// exception.
long Field(const std::string& text) {
    return text == "-" ? -1 : std::stol(text);
}

// Runs the helper script over ffprobe and reads its text output. A line that starts with "format"
// carries the container's duration; each other line is a stream, with a leading word that is
// dropped and nine columns in a fixed order.
ProbeReport Probe(const fs::path& movie) {
    ProbeReport report;
    // The single quotes keep a path with spaces together as one shell argument.
    const std::string command = std::string(PYTHON) + " " + PROBE_STREAMS_SCRIPT + " " + FFPROBE + " '" +
                                movie.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return report;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "format") {
            std::string ms;
            in >> ms;
            report.container_ms = Field(ms);
            continue;
        }
        Probed s;
        std::string w, h, c, r, d;
        in >> s.index >> s.type >> s.codec >> w >> h >> c >> r >> s.language >> d;
        s.width = Field(w), s.height = Field(h), s.channels = Field(c), s.sample_rate = Field(r);
        s.duration_ms = Field(d);
        // Code() gives an empty string for a stream without a language, so the marker becomes an
        // empty string too and the two can be compared directly.
        if (s.language == "-") s.language.clear();
        report.streams.push_back(s);
    }
    ::pclose(pipe);
    return report;
}

// Taking the array by reference keeps its size of 4 in the type. strnlen stops after four bytes,
// so the string is bounded even when the zero check has just failed, since EXPECT_EQ does not end
// the function.
std::string Code(const u8 (&code)[4]) {
    EXPECT_EQ(code[3], 0) << "the fourth byte of a language code stays zero";
    return std::string(reinterpret_cast<const char*>(code), strnlen(reinterpret_cast<const char*>(code), 4));
}

// Checks every admitted stream's description against ffprobe's report of the same movie.
void ExpectDescribedAsProbed(AvPlayerSource& source, const fs::path& movie) {
    // Must run after FindStreams and before any EnableStream, because the last check relies on no
    // stream being enabled. The ASSERTs return from this helper only; the calling test carries on
    // with its next line.
    const ProbeReport probe = Probe(movie);
    ASSERT_FALSE(probe.streams.empty()) << "ffprobe reported nothing for " << movie;
    // The source numbers only the tracks it admits, in container order, so an index into this list
    // is a stream id. In movie.mp4 the subtitle is left out, and id 0 is the video at container
    // index 1.
    std::vector<Probed> admitted;
    long longest = 0;
    for (const Probed& s : probe.streams) {
        if (s.codec == "h264" || s.codec == "hevc" || s.codec == "aac") admitted.push_back(s);
        // Tracks that were not admitted count as well, and one without a duration of its own
        // counts with the container's. With streams of 400 and 700 ms and a track without one in a
        // 720 ms container, the longest is 720.
        longest = std::max(longest, s.duration_ms > 0 ? s.duration_ms : probe.container_ms);
    }
    // Fatal, because the loop below asks for each id up to the expected count and would only
    // repeat the same mismatch.
    ASSERT_EQ(source.GetStreamCount(), static_cast<s32>(admitted.size()));
    for (u32 id = 0; id < admitted.size(); ++id) {
        SCOPED_TRACE("stream id " + std::to_string(id));
        const Probed& expected = admitted[id];
        AvPlayerStreamInfo info{};
        ASSERT_TRUE(source.GetStreamInfo(id, info));
        // A missing duration on both levels is -1; the maximum with 0 keeps it from turning into
        // an enormous unsigned number in the comparison.
        const long duration = expected.duration_ms > 0 ? expected.duration_ms : std::max(probe.container_ms, 0L);
        EXPECT_EQ(info.duration, static_cast<u64>(duration));
        EXPECT_EQ(info.start_time, 0u);
        // A code has room for three letters and the closing zero, so "fra,eng" is expected as
        // "fra". An empty language stays empty, as substr(0, 3) of an empty string is valid.
        const std::string language = expected.language.substr(0, 3);
        if (expected.type == "video") {
            EXPECT_EQ(info.type, AvPlayerStreamType::Video);
            // The size is rounded up to a multiple of 16: (1918 + 15) / 16 is 120, which gives
            // 1920, and (1080 + 15) / 16 is 68, which gives 1088. A size that already fits, such
            // as 320, stays the same.
            EXPECT_EQ(info.details.video.width, static_cast<u32>((expected.width + 15) / 16 * 16));
            EXPECT_EQ(info.details.video.height, static_cast<u32>((expected.height + 15) / 16 * 16));
            // The ratio comes from the picture's size before rounding. For 1918x1080 the rounded
            // size would give 1920/1088, a different value. Both sides divide the same two floats,
            // so an exact comparison holds.
            EXPECT_EQ(info.details.video.aspect_ratio,
                      static_cast<float>(expected.width) / static_cast<float>(expected.height));
            EXPECT_EQ(Code(info.details.video.language_code), language);
        } else {
            ASSERT_EQ(expected.type, "audio");
            EXPECT_EQ(info.type, AvPlayerStreamType::Audio);
            EXPECT_EQ(info.details.audio.channel_count, expected.channels);
            EXPECT_EQ(info.details.audio.sample_rate, static_cast<u32>(expected.sample_rate));
            EXPECT_EQ(info.details.audio.size, 0u);
            EXPECT_EQ(Code(info.details.audio.language_code), language);
        }
    }
    EXPECT_EQ(source.DurationMillis(), static_cast<u64>(longest)) << "no stream enabled: the longest of all";
}

class AvPlayerSourceTest : public testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test works on missing
    // movies.
    void SetUp() override { ASSERT_TRUE(TestMovies().made) << "ffmpeg could not make the test movies"; }
    // Initialised when the fixture object is constructed, before SetUp, so the first test to use
    // this fixture makes the movies. Later tests get a reference to the same object.
    const Movies& movies = TestMovies();
};

// ---- opening and describing ----

TEST_F(AvPlayerSourceTest, Mp4ThroughGameCallbacksIsDescribedAsFfprobeReportsIt) {
    // Declared outside the block that holds the source, so that it outlives it: the source calls
    // back into it while being destroyed, and the close count is read afterwards.
    GameFiles files{movies.app0};
    {
        RecordingOwner owner;
        AvPlayerSource source(owner);
        ASSERT_TRUE(source.Init(InitData(&files), "/app0/movie.mp4"));
        ASSERT_TRUE(source.FindStreams());
        // Comes before the EnableStream calls below, since DurationMillis follows a different rule
        // once streams are enabled.
        ExpectDescribedAsProbed(source, movies.app0 / "movie.mp4");

        // (subtitle, H.264, AAC): two streams; id 0 is the video at container index 1.
        AvPlayerStreamInfo video{};
        ASSERT_TRUE(source.GetStreamInfo(0, video));
        EXPECT_EQ(video.details.video.width, 1920u);
        EXPECT_EQ(video.details.video.height, 1088u);
        EXPECT_EQ(video.details.video.aspect_ratio, 1918.0f / 1080.0f);
        EXPECT_EQ(Code(video.details.video.language_code), "fra");
        testing::internal::CaptureStderr();
        EXPECT_TRUE(source.EnableStream(0));
        EXPECT_TRUE(source.EnableStream(1));
        const std::string log = testing::internal::GetCapturedStderr();
        // The log speaks of container indices, 1 and 2, while the calls took stream ids 0 and 1.
        // The subtitle at index 0 makes the two differ.
        EXPECT_NE(log.find("Video stream 1 enabled"), std::string::npos) << log;
        EXPECT_NE(log.find("Audio stream 2 enabled"), std::string::npos) << log;

        testing::internal::CaptureStderr();
        AvPlayerStreamInfo untouched{};
        // A marker value: a failed GetStreamInfo must leave the caller's structure as it was.
        untouched.duration = 77;
        // Id 2 is one past the last stream, yet container index 2 exists and is the sound. Code
        // that took an id for an index would succeed here.
        EXPECT_FALSE(source.GetStreamInfo(2, untouched));
        EXPECT_FALSE(source.EnableStream(2));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not get stream 2 info."), std::string::npos);
        EXPECT_EQ(untouched.duration, 77u);

        // With both enabled, the longer of the two.
        AvPlayerStreamInfo audio{};
        ASSERT_TRUE(source.GetStreamInfo(1, audio));
        // The subtitle track and the container no longer count once streams are enabled, unlike in
        // the check made by ExpectDescribedAsProbed.
        EXPECT_EQ(source.DurationMillis(), std::max(video.duration, audio.duration));
        // Opening the movie, finding its streams and describing them share one open file.
        EXPECT_EQ(files.opens, 1);
        EXPECT_EQ(files.opened, std::vector<std::string>{"/app0/movie.mp4"});
        EXPECT_EQ(files.closes, 0);
    }
    EXPECT_EQ(files.closes, 1) << "destroying the source closes the game's file";
}

TEST_F(AvPlayerSourceTest, TransportStreamThroughMountHasLanguagesAndDurations) {
    RecordingOwner owner;
    AvPlayerSource source(owner);
    testing::internal::CaptureStderr();
    // A relative path is taken under /app0.
    ASSERT_TRUE(source.Init(InitData(nullptr), "movie.ts"));
    ASSERT_TRUE(source.FindStreams());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Opening movie.ts from host path " + (movies.app0 / "movie.ts").string()), std::string::npos)
        << log;
    // Nothing is left out of this movie, so container indices and stream ids agree: 0 is the video
    // without a language, 1 the sound.
    EXPECT_NE(log.find("Stream 0 language is unknown"), std::string::npos) << log;
    EXPECT_NE(log.find("Stream 1 language = fra,eng"), std::string::npos) << log;
    ExpectDescribedAsProbed(source, movies.app0 / "movie.ts");
    AvPlayerStreamInfo audio{};
    ASSERT_TRUE(source.GetStreamInfo(1, audio));
    EXPECT_EQ(Code(audio.details.audio.language_code), "fra") << "seven letters give their first three";
}

TEST_F(AvPlayerSourceTest, HevcIsAdmitted) {
    RecordingOwner owner;
    AvPlayerSource source(owner);
    ASSERT_TRUE(source.Init(InitData(nullptr), "/app0/hevc.mp4"));
    ASSERT_TRUE(source.FindStreams());
    ExpectDescribedAsProbed(source, movies.app0 / "hevc.mp4");
}

// A track the player leaves out is named with its codec, in one line for the movie: a warning
// when the rest plays, an error when nothing does.
TEST_F(AvPlayerSourceTest, TracksThatCannotPlayAreNamedInOneLine) {
    // Each line is matched as a beginning, so a row may stop early, as those that end in "only
    // H.264" do. The last row is the counterexample: a movie that plays in full must give no such
    // line.
    const struct {
        const char* movie;
        s32 playable;
        std::string line;
    } table[] = {
        {"part2.mp4", 1, "Movie /app0/part2.mp4 plays without stream 0 (video, mpeg4): only H.264, HEVC and AAC"},
        {"mp3.mp4", 1, "Movie /app0/mp3.mp4 plays without stream 1 (audio, mp3): only H.264, HEVC and AAC"},
        {"mpeg2.ts", 0,
         "Movie /app0/mpeg2.ts cannot be played: stream 0 (video, mpeg2video), stream 1 (audio, mp2); only H.264, "
         "HEVC and AAC"},
        // Nothing to play but data: the track is named all the same, by its tag.
        {"timecode.mp4", 0, "Movie /app0/timecode.mp4 cannot be played: stream 0 (data, tag 'tmcd'); only H.264"},
        {"unknown_tag.mp4", 1, "Movie /app0/unknown_tag.mp4 plays without stream 0 (video, tag 'zzzz'): only H.264"},
        {"movie.ts", 2, ""},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.movie);
        // A fresh set of game files for each row, declared before the source so that it is
        // destroyed after it.
        GameFiles files{movies.app0};
        RecordingOwner owner;
        AvPlayerSource source(owner);
        // Init succeeds even for the movies with nothing to play: their containers are readable,
        // and it is FindStreams that turns them down. The capture starts after it, so only lines
        // from FindStreams are searched.
        ASSERT_TRUE(source.Init(InitData(&files), std::string("/app0/") + c.movie));
        testing::internal::CaptureStderr();
        EXPECT_EQ(source.FindStreams(), c.playable > 0);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(source.GetStreamCount(), c.playable);
        const size_t at = log.find("Movie /app0/");
        if (c.line.empty()) {
            EXPECT_EQ(at, std::string::npos) << log;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << log;
        // Comparing with the position found above demands that the expected text starts exactly at
        // the first "Movie /app0/" in the log, not somewhere after another such line.
        EXPECT_EQ(log.find(c.line), at) << log;
        EXPECT_EQ(log.find("Movie /app0/", at + 1), std::string::npos) << "one line: " << log;
    }
}

TEST_F(AvPlayerSourceTest, StreamWithoutItsOwnDurationHasTheContainers) {
    RecordingOwner owner;
    AvPlayerSource source(owner);
    ASSERT_TRUE(source.Init(InitData(nullptr), "/app0/untimed.mp4"));
    ASSERT_TRUE(source.FindStreams());
    ExpectDescribedAsProbed(source, movies.app0 / "untimed.mp4");
    const ProbeReport probe = Probe(movies.app0 / "untimed.mp4");
    ASSERT_EQ(probe.streams.size(), 2u);
    // Guards the fixture: if the duration had not really been cleared, the description would come
    // from the track itself and the fallback to the container would go untested.
    ASSERT_EQ(probe.streams[0].duration_ms, -1) << "the fixture's video track still has a duration";
    AvPlayerStreamInfo video{};
    ASSERT_TRUE(source.GetStreamInfo(0, video));
    EXPECT_EQ(video.duration, static_cast<u64>(probe.container_ms));
}

TEST_F(AvPlayerSourceTest, PathsOutOfTheMountAreRefused) {
    // Three ways to miss the mount: a path that climbs out of it, a symbolic link inside it that
    // points outside, and a path under no mount. The first two lead to a movie that exists and
    // would play.
    for (const char* path : {"/app0/../outside/secret.mp4", "/app0/escape.mp4", "/nowhere/movie.mp4"}) {
        SCOPED_TRACE(path);
        RecordingOwner owner;
        AvPlayerSource source(owner);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(source.Init(InitData(nullptr), path));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string("Cannot translate guest path ") + path), std::string::npos) << log;
        // After a failed Init the other calls must still be callable and answer with false or 0.
        EXPECT_FALSE(source.FindStreams());
        EXPECT_FALSE(source.EnableStream(0));
        EXPECT_EQ(source.DurationMillis(), 0u);
    }
    // A missing file is no container question: no word on its format.
    RecordingOwner owner;
    AvPlayerSource source(owner);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(source.Init(InitData(nullptr), "/app0/missing.mp4"));
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("is not an MP4"), std::string::npos);
}

TEST_F(AvPlayerSourceTest, FilesThatNameOtherFilesAreRefused) {
    LoopbackListener listener;
    ASSERT_NE(listener.port, 0);
    {
        // Written here and not with the other fixtures because the listener's port is known only
        // now. The block closes the file before a source opens it.
        std::ofstream playlist(movies.app0 / "playlist-http.mp4");
        playlist << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nhttp://127.0.0.1:" << listener.port
                 << "/segment.ts\n#EXT-X-ENDLIST\n";
    }
    for (const char* name :
         {"/app0/playlist-http.mp4", "/app0/playlist-file.mp4", "/app0/concat.mp4", "/app0/frame%03d.mp4"}) {
        // Both ways of reading are tried: through the game's callbacks the source hands FFmpeg its
        // own reader, while through the mount there is a host path, so the refusal has to hold for
        // each.
        for (const bool through_game : {true, false}) {
            SCOPED_TRACE(std::string(name) + (through_game ? " through the game's callbacks" : " through the mount"));
            GameFiles files{movies.app0};
            {
                RecordingOwner owner;
                AvPlayerSource source(owner);
                testing::internal::CaptureStderr();
                EXPECT_FALSE(source.Init(InitData(through_game ? &files : nullptr), name));
                const std::string log = testing::internal::GetCapturedStderr();
                EXPECT_NE(log.find(std::string("Movie ") + name + " is not an MP4 or MPEG-TS file"), std::string::npos)
                    << log;
            }
            // Through the callbacks, a second open would mean that a file named inside the movie
            // was followed. Through the mount the callbacks must not be used at all.
            EXPECT_EQ(files.opens, through_game ? 1 : 0) << "only the movie itself is opened";
            // Checked after the inner block, because the source gives the file back when it is
            // destroyed.
            EXPECT_EQ(files.closes, files.opens);
            // The listener lives through the whole loop and accepts nothing, so a connection made
            // by an earlier round would show up in the later ones as well.
            EXPECT_FALSE(listener.Connected()) << "the playlist's segment was fetched";
        }
    }
}

TEST_F(AvPlayerSourceTest, GameFileFailures) {
    struct Case {
        const char* what;
        // Empty in two rows: the one where opening fails, and the one with the size of 0. In the
        // others it replaces the answer to each read.
        std::function<s32(u8*, u64, u32)> read;
        std::string line; // what the log says of the game's answer
        bool empty = false; // the size callback answers 0
    };
    // The first read asks for the first block of a place, or for the whole of a smaller file.
    const u64 first = std::min<u64>(AvPlayerFileStreamer::kFirstBlockSize, fs::file_size(movies.app0 / "movie.mp4"));
    // The first two rows with a read override stop before the length, as their outcome does not
    // depend on it. INT32_MIN is there because it has no positive counterpart: code that negated
    // it would overflow.
    const Case cases[] = {
        {"open fails", nullptr, "Could not open /app0/movie.mp4: the game's open callback answered -1"},
        {"reads fail", [](u8*, u64, u32) { return -5; }, "The game's read callback answered -5 to a read of "},
        {"reads fail badly", [](u8*, u64, u32) { return INT32_MIN; },
         "The game's read callback answered -2147483648 to a read of "},
        {"reads answer more than asked", [](u8*, u64, u32 length) { return static_cast<s32>(length) + 1; },
         "The game's read callback answered " + std::to_string(first + 1) + " to a read of " +
             std::to_string(first) + " bytes at 0"},
        {"the size is 0", nullptr, "Could not open /app0/movie.mp4: the game's size callback answered 0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A row with neither a read override nor an empty size is the one where opening should
        // fail; its files are looked for in a folder that does not exist.
        const bool opens = c.read || c.empty;
        GameFiles files{opens ? movies.app0 : movies.outside / "missing"};
        files.read_override = c.read;
        if (c.empty) files.size_override = [] { return u64{0}; };
        {
            RecordingOwner owner;
            AvPlayerSource source(owner);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(source.Init(InitData(&files), "/app0/movie.mp4"));
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
            // A failed Init must leave nothing behind that FindStreams could work on.
            EXPECT_FALSE(source.FindStreams());
        }
        // An open that fails is not tried again, and the later failures do not open the file a
        // second time.
        EXPECT_EQ(files.opens, 1);
        EXPECT_EQ(files.closes, opens ? 1 : 0) << "a file that did not open is not closed";
    }
}

// A movie whose header FFmpeg cannot read is refused with FFmpeg's reason.
TEST_F(AvPlayerSourceTest, DamagedHeadersAreRefusedWithTheirReason) {
    // An empty reason matches any text, since a search for an empty string finds it at position 0.
    // For the cut movie the test therefore asks only that some reason is given.
    const struct {
        const char* movie;
        const char* reason; // where it does not depend on how the movie is read
    } table[] = {
        {"chunks_past_box.mp4", "Cannot allocate memory"},
        {"times_past_box.mp4", "Cannot allocate memory"},
        {"moov_cut.mp4", ""},
    };
    for (const auto& c : table) {
        for (const bool through_game : {false, true}) {
            SCOPED_TRACE(std::string(c.movie) + (through_game ? " through the game" : " by its path"));
            GameFiles files{movies.app0};
            {
                RecordingOwner owner;
                AvPlayerSource source(owner);
                testing::internal::CaptureStderr();
                EXPECT_FALSE(
                    source.Init(InitData(through_game ? &files : nullptr), std::string("/app0/") + c.movie));
                const std::string log = testing::internal::GetCapturedStderr();
                const std::string line = std::string("Could not open movie /app0/") + c.movie + ": ";
                const size_t at = log.find(line);
                ASSERT_NE(at, std::string::npos) << log;
                // Takes the text between the known beginning and the end of that log line. With
                // the line at 10, a beginning of 40 characters and the newline at 75, it starts at
                // 50 and is 75 - 10 - 40 = 25 characters long.
                const std::string reason = log.substr(at + line.size(), log.find('\n', at) - at - line.size());
                EXPECT_FALSE(reason.empty());
                EXPECT_EQ(reason.find(c.reason), 0u) << reason;
            }
            EXPECT_EQ(files.closes, files.opens);
        }
    }
}

TEST_F(AvPlayerSourceTest, StatusBeforePlayback) {
    RecordingOwner owner;
    AvPlayerSource source(owner);
    ASSERT_TRUE(source.Init(InitData(nullptr), "/app0/movie.ts"));
    ASSERT_TRUE(source.FindStreams());
    // An optional with two separate answers: it has a value because the movie's streams were
    // found, and the value is false because nothing has been played yet.
    const std::optional<bool> frames = source.HasFrames(0);
    ASSERT_TRUE(frames.has_value());
    EXPECT_FALSE(*frames);
    // A source counts as active before playback, although it has no threads running.
    EXPECT_TRUE(source.IsActive());
    EXPECT_FALSE(source.HasRunningThreads());
    source.SetLooping(true);
    // Two rounds, because a refused Stop must not change the state: the second has to fail with
    // the same message as the first.
    for (int round = 0; round < 2; ++round) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(source.Stop());
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not stop playback: already stopped."),
                  std::string::npos);
    }
    // A refused Stop is reported by its result and the log alone; the owner hears of no warning,
    // error or end of file.
    EXPECT_TRUE(owner.Warnings().empty());
    EXPECT_EQ(owner.errors + owner.eofs, 0);
}

TEST(AvPlayerSource, VideoBufferCount) {
    // The request is held within 2 to 16. Both edges have a neighbour on each side, 1, 2, 3 and
    // 16, 17, so a limit that is off by one shows up.
    const std::pair<s32, u32> table[] = {{-5, 2}, {0, 2}, {1, 2}, {2, 2}, {3, 3}, {9, 9}, {16, 16}, {17, 16}, {1000, 16}};
    for (const auto& [requested, count] : table) {
        EXPECT_EQ(VideoFramebufferCount(requested), count) << requested;
    }
}

TEST(AvPlayerSource, GuestBufferGoesBackThroughItsOwnDeallocator) {
    // Counts the calls to each callback and keeps the two numbers passed to the allocators, in
    // order. It reaches the callbacks through the object pointer, as lambdas that become plain
    // function pointers cannot capture.
    struct Calls {
        int allocate = 0, deallocate = 0, allocate_texture = 0, deallocate_texture = 0;
        std::vector<std::pair<u32, u32>> requests;
    } calls;
    // Static for the same reason: the callbacks can name it without a capture. It serves only as
    // two distinct addresses, row 0 for plain memory and row 1 for textures. A row has 64 bytes
    // while 0x8000 are asked for, so nothing here may write through the buffers.
    static u8 memory[2][64];
    const AvPlayerMemAllocator allocator{
        &calls,
        [](void* o, u32 a, u32 s) -> void* {
            auto* c = static_cast<Calls*>(o);
            ++c->allocate;
            c->requests.emplace_back(a, s);
            return memory[0];
        },
        [](void* o, void* m) {
            ++static_cast<Calls*>(o)->deallocate;
            EXPECT_EQ(m, memory[0]);
        },
        [](void* o, u32 a, u32 s) -> void* {
            auto* c = static_cast<Calls*>(o);
            ++c->allocate_texture;
            c->requests.emplace_back(a, s);
            return memory[1];
        },
        [](void* o, void* m) {
            ++static_cast<Calls*>(o)->deallocate_texture;
            EXPECT_EQ(m, memory[1]);
        },
    };
    {
        // The second and third arguments reach the allocator in this order, 16 and then 0x8000, as
        // the recorded requests show. The last one selects the texture pair of callbacks.
        GuestBuffer audio(allocator, 16, 0x8000, false);
        GuestBuffer texture(allocator, 256, 48, true);
        EXPECT_EQ(texture.GetBuffer(), memory[1]);
        EXPECT_EQ(texture.Size(), 48u);
        AvPlayerQueue<GuestBuffer> pool;
        // A move, because a buffer owns its memory: two owners would give the same texture back
        // twice. The count of 1 at the end covers each moved-from object that dies along the way.
        pool.Push(std::move(texture));
        EXPECT_EQ(texture.GetBuffer(), nullptr) << "a moved-from buffer is empty";
        std::optional<GuestBuffer> back = pool.Pop();
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->GetBuffer(), memory[1]);
        EXPECT_FALSE(pool.Pop().has_value());
        // The optional still holds a value after this, but an emptied one, so its destruction has
        // nothing to give back.
        pool.Push(std::move(*back));
        pool.Clear();
        EXPECT_EQ(calls.deallocate_texture, 1) << "clearing the pool gives the buffer back";
        // The pool is empty by now, so a second Clear must not call the deallocator again.
        pool.Clear();
    }
    // Read after the block, when the audio buffer's destructor has run. It was not moved, so its
    // own destruction makes the single plain deallocation.
    EXPECT_EQ(calls.allocate, 1);
    EXPECT_EQ(calls.deallocate, 1);
    EXPECT_EQ(calls.allocate_texture, 1);
    EXPECT_EQ(calls.deallocate_texture, 1);
    EXPECT_EQ(calls.requests, (std::vector<std::pair<u32, u32>>{{16, 0x8000}, {256, 48}}));
}

TEST(AvPlayerQueue, FirstInFirstOut) {
    AvPlayerQueue<int> queue;
    EXPECT_FALSE(queue.Pop().has_value());
    // Clearing an empty queue must be harmless.
    queue.Clear();
    EXPECT_EQ(queue.Size(), 0u);
    for (int i = 1; i <= 3; ++i) queue.Push(int{i});
    // The predicate sees only the front element. 2 and 3 would satisfy it, but they wait behind
    // the 1 and are not looked at.
    EXPECT_FALSE(queue.PopIf([](int first) { return first > 1; }).has_value());
    EXPECT_EQ(queue.Size(), 3u) << "a refused PopIf leaves the element in place";
    EXPECT_EQ(queue.PopIf([](int first) { return first == 1; }), 1);
    // From here pushes and pops are mixed, so the queue stays partly filled while its front moves
    // on. It holds 2, 3, 1 after this push; then 3, 1, 2; then 1, 2, 3; and after two pops and the
    // push of 4 it holds 3, 4.
    queue.Push(1);
    EXPECT_EQ(queue.Pop(), 2);
    queue.Push(2);
    EXPECT_EQ(queue.Pop(), 3);
    queue.Push(3);
    EXPECT_EQ(queue.Pop(), 1);
    EXPECT_EQ(queue.Pop(), 2);
    queue.Push(4);
    EXPECT_EQ(queue.Pop(), 3);
    EXPECT_EQ(queue.Pop(), 4);
    EXPECT_FALSE(queue.Pop().has_value());
}

// ---- the file streamer ----

// A 10,000-byte game file in memory.
struct MemoryFile {
    std::vector<u8> bytes;
    // Each call of the read callback is noted, including those answered with 0, so a test can tell
    // what the streamer asked of the game from what it served out of its own blocks.
    std::vector<std::array<u64, 2>> reads;  // position, length
    // What the open callback answers; a negative value makes the open fail.
    s32 open_result = 0;
    int closes = 0;
    // -1 matches no position, so by default no read is cut off.
    long zero_at = -1;  // a read at this position answers 0
    std::string opened;
};

// The callbacks hold a pointer to the given object, so it must stay in place and outlive any
// streamer built from them. The tests declare the file before the streamer for this reason.
AvPlayerFileReplacement MemoryCallbacks(MemoryFile& file) {
    return {
        &file,
        [](void* o, const char* name) -> s32 {
            auto* f = static_cast<MemoryFile*>(o);
            f->opened = name;
            return f->open_result;
        },
        [](void* o) -> s32 {
            ++static_cast<MemoryFile*>(o)->closes;
            return 0;
        },
        [](void* o, u8* buffer, u64 position, u32 length) -> s32 {
            auto* f = static_cast<MemoryFile*>(o);
            // Noted before the zero answer is considered, so a read that ends the movie early
            // still appears in the list.
            f->reads.push_back({position, length});
            if (static_cast<long>(position) == f->zero_at) return 0;
            // Limits the read to what is left. At position 8192 with a length of 4096 that is
            // 10000 - 8192 = 1808 bytes. The inner minimum keeps the subtraction from wrapping
            // when the position lies past the end; the answer is then 0.
            const u64 n = std::min<u64>(length, f->bytes.size() - std::min<u64>(position, f->bytes.size()));
            std::memcpy(buffer, f->bytes.data() + position, n);
            return static_cast<s32>(n);
        },
        [](void* o) -> u64 { return static_cast<MemoryFile*>(o)->bytes.size(); },
    };
}

MemoryFile TenThousandBytes() {
    MemoryFile file;
    file.bytes.resize(10000);
    // 7 is odd, so the low byte runs through all 256 values before it repeats. Data taken from a
    // wrong place differs unless it is off by a multiple of 256, and those cases are covered by
    // the recorded reads.
    for (size_t i = 0; i < file.bytes.size(); ++i) file.bytes[i] = static_cast<u8>(i * 7);
    return file;
}

TEST(AvPlayerFileStreamer, ReadsInRequestsUntilTheEnd) {
    MemoryFile file = TenThousandBytes();
    {
        AvPlayerFileStreamer streamer(MemoryCallbacks(file));
        // There is no context to hand to FFmpeg until Init has opened the file.
        EXPECT_EQ(streamer.GetContext(), nullptr);
        // The view covers the 15 characters of "/app0/intro.mp4" in a longer literal, so no zero
        // follows it. The open callback takes a C string, and passing the view's pointer straight
        // on would hand it "trailing" too.
        ASSERT_TRUE(streamer.Init(std::string_view("/app0/intro.mp4trailing", 15)));
        EXPECT_EQ(file.opened, "/app0/intro.mp4") << "exactly the characters of the view";
        ASSERT_NE(streamer.GetContext(), nullptr);
        std::vector<u8> out(4096);
        std::vector<u8> all;
        // 4096 + 4096 + 1808 = 10000: the last packet is short because the file ends there.
        for (const s32 expected : {4096, 4096, 1808}) {
            ASSERT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, out.data(), 4096), expected);
            all.insert(all.end(), out.begin(), out.begin() + expected);
        }
        EXPECT_EQ(all, file.bytes);
        EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, out.data(), 4096), AVERROR_EOF);
        // Three entries for four packets: the end was reported without asking the game again, and
        // the last request was already cut to the 1808 bytes left.
        EXPECT_EQ(file.reads, (std::vector<std::array<u64, 2>>{{0, 4096}, {4096, 4096}, {8192, 1808}}));

        // Reset goes back to the start; FFmpeg reads the file through the context too.
        streamer.Reset();
        AVIOContext* context = streamer.GetContext();
        std::vector<u8> through_context(10000);
        // The position was at the end of the file, so without the Reset this would read nothing.
        EXPECT_EQ(avio_read(context, through_context.data(), 10000), 10000);
        EXPECT_EQ(through_context, file.bytes);
    }
    EXPECT_EQ(file.closes, 1);
}

TEST(AvPlayerFileStreamer, SeekTable) {
    MemoryFile file = TenThousandBytes();
    AvPlayerFileStreamer streamer(MemoryCallbacks(file));
    ASSERT_TRUE(streamer.Init("/app0/intro.mp4"));
    struct Case {
        s64 offset;
        int whence;
        s64 result;
        s64 position_after;
    };
    // The rows run in order on one streamer, each starting where the last one ended: 1234 + 100 is
    // 1334, and -20000 from 9990 is held at 0. A target outside the file is moved to its nearest
    // end. INT64_MAX from the end would overflow if it were simply added to 10000.
    const Case table[] = {
        {1234, SEEK_SET, 1234, 1234},
        {0, AVSEEK_SIZE, 10000, 1234},  // the size query leaves the position
        {100, SEEK_CUR, 1334, 1334},
        {-5, SEEK_SET, 0, 0},
        {1000000, SEEK_END, 10000, 10000},
        {-10, SEEK_END, 9990, 9990},
        {-20000, SEEK_CUR, 0, 0},
        {INT64_MAX, SEEK_END, 10000, 10000},
        {INT64_MIN, SEEK_END, 0, 0},
        {5, 3, -1, 0},  // unknown whence: the position stays
    };
    for (const Case& c : table) {
        SCOPED_TRACE(std::to_string(c.offset) + " whence " + std::to_string(c.whence));
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, c.offset, c.whence), c.result);
        // Moving by 0 from the current position is a way to ask for it; it changes nothing for the
        // next row.
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, 0, SEEK_CUR), c.position_after);
    }
}

TEST(AvPlayerFileStreamer, ShortAndFailedReads) {
    {
        // A zero answer in the middle of the file ends the movie there.
        MemoryFile file = TenThousandBytes();
        // The second packet starts at 4096, so the first one succeeds and the next meets the zero
        // answer although 5904 bytes remain.
        file.zero_at = 4096;
        AvPlayerFileStreamer streamer(MemoryCallbacks(file));
        ASSERT_TRUE(streamer.Init("m"));
        u8 out[4096];
        EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, out, 4096), 4096);
        EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, out, 4096), AVERROR_EOF);
    }
    {
        // An answer larger than the request is an I/O error and moves nothing.
        MemoryFile file = TenThousandBytes();
        AvPlayerFileReplacement callbacks = MemoryCallbacks(file);
        // Claims 100 bytes more than were asked for and writes none. If the streamer believed it,
        // the position would run ahead of the data.
        callbacks.read_offset = [](void*, u8*, u64, u32 length) -> s32 { return static_cast<s32>(length) + 100; };
        AvPlayerFileStreamer streamer(callbacks);
        ASSERT_TRUE(streamer.Init("m"));
        u8 out[4096 + 100];
        EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&streamer, out, 4096), AVERROR(EIO));
        // Still 0, so a failed read can be tried again from the same place.
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, 0, SEEK_CUR), 0);
        // A negative answer reaches FFmpeg unchanged.
        callbacks.read_offset = [](void*, u8*, u64, u32) -> s32 { return -1234; };
        AvPlayerFileStreamer failing(callbacks);
        ASSERT_TRUE(failing.Init("m"));
        EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&failing, out, 4096), -1234);
    }
    {
        MemoryFile file = TenThousandBytes();
        file.open_result = -1;
        {
            AvPlayerFileStreamer streamer(MemoryCallbacks(file));
            EXPECT_FALSE(streamer.Init("/app0/missing.mp4"));
            // A failed Init leaves the streamer as it was before, without a context.
            EXPECT_EQ(streamer.GetContext(), nullptr);
        }
        EXPECT_EQ(file.closes, 0) << "a file that did not open is not closed";
    }
}

// FFmpeg reads each track where its next sample is: what the game read at one place serves the
// reads that come back to it, while other places are read in between, up to the blocks kept.
TEST(AvPlayerFileStreamer, KeepsABlockForEachPlaceItReadsAt) {
    MemoryFile file = TenThousandBytes();
    AvPlayerFileStreamer streamer(MemoryCallbacks(file));
    ASSERT_TRUE(streamer.Init("m"));
    u8 out[1000];
    // Reads `length` bytes at `at`: what came, checked against the file.
    const auto read_at = [&](s64 at, s32 length) {
        // Each read begins with its own seek, so the result depends on the blocks kept and not on
        // where the last read ended.
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, at, SEEK_SET), at);
        // A packet may be shorter than asked: one that starts inside a kept block gets only the
        // rest of that block, and the caller comes back for more.
        const s32 got = AvPlayerFileStreamer::ReadPacket(&streamer, out, length);
        EXPECT_GT(got, 0);
        if (got > 0) {
            EXPECT_TRUE(std::equal(out, out + got, file.bytes.begin() + at)) << at;
            // The position moves by what was delivered, not by what was asked for.
            EXPECT_EQ(AvPlayerFileStreamer::Seek(&streamer, 0, SEEK_CUR), at + got);
        }
        return got;
    };
    using Reads = std::vector<std::array<u64, 2>>;
    // Two places in turn: each read of the game once.
    EXPECT_EQ(read_at(0, 1000), 1000);
    // The two blocks now cover 0 to 999 and 5000 to 5999. The three reads that follow start inside
    // them at 200, 5600 and 999, and get the 800, 400 and 1 bytes left there without a further
    // read of the game.
    EXPECT_EQ(read_at(5000, 1000), 1000);
    EXPECT_EQ(read_at(200, 1000), 800) << "the rest of the block";
    EXPECT_EQ(read_at(5600, 1000), 400);
    EXPECT_EQ(read_at(999, 1000), 1);
    EXPECT_EQ(file.reads, (Reads{{0, 1000}, {5000, 1000}}));
    // Past a block, the game reads on from there.
    EXPECT_EQ(read_at(1000, 1000), 1000);
    // Only the last entry is compared: the read that starts one byte past the first block has to
    // go to the game, at exactly that position.
    EXPECT_EQ(file.reads.back(), (std::array<u64, 2>{1000, 1000}));
    // A fourth place fills the last block; at a fifth the one least recently read gives way.
    file.reads.clear();
    EXPECT_EQ(read_at(2000, 1000), 1000);
    // Besides showing that the block is kept, this makes it the one most recently read. The order
    // from oldest to newest is now the blocks at 0, 1000, 2000 and 5000.
    EXPECT_EQ(read_at(5500, 1000), 500) << "still kept";
    // The fifth place. The block at 0 was last read at 999, before all the others, so it is the
    // one replaced.
    EXPECT_EQ(read_at(3000, 1000), 1000);
    EXPECT_EQ(read_at(1500, 1000), 500) << "still kept";
    // The block at 0 is gone, so the game is asked for it again. That makes the third entry below,
    // while the reads at 5500 and 1500 left none.
    EXPECT_EQ(read_at(0, 1000), 1000);
    EXPECT_EQ(file.reads, (Reads{{2000, 1000}, {3000, 1000}, {0, 1000}}));

    // Told of six places (five tracks stored apart and the index), it keeps a block for each: the
    // six read in turn are each read of the game once.
    AvPlayerFileStreamer six(MemoryCallbacks(file));
    ASSERT_TRUE(six.Init("m"));
    // Told after Init and before the first read. With four blocks, six places read in turn would
    // each push out the one needed soonest, and all eighteen packets would go to the game.
    six.ReadPlaces(6);
    file.reads.clear();
    // The first round fills a block of 1000 bytes at each place. The later rounds read 200 bytes
    // at 300 and at 600, well inside those blocks.
    for (const s64 skip : {0, 300, 600}) {
        for (const s64 place : {0, 1600, 3200, 4800, 6400, 8000}) {
            const s64 at = place + skip;
            ASSERT_EQ(AvPlayerFileStreamer::Seek(&six, at, SEEK_SET), at);
            EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&six, out, skip == 0 ? 1000 : 200), skip == 0 ? 1000 : 200);
            // Compares the 200 bytes that the long and the short reads have in common.
            EXPECT_TRUE(std::equal(out, out + 200, file.bytes.begin() + at)) << at;
        }
    }
    EXPECT_EQ(file.reads, (Reads{{0, 1000}, {1600, 1000}, {3200, 1000}, {4800, 1000}, {6400, 1000}, {8000, 1000}}));
}

// However many places a file says it has, the blocks kept hold at most kMostKeptBytes: a file
// larger than that, read through twice with a block for every place, is read of the game again
// for all but that many bytes.
TEST(AvPlayerFileStreamer, KeepsNoMoreThanItsMostBytesWhateverThePlaces) {
    MemoryFile file;
    // 8 MiB more than may be kept, so the file cannot be held whole whatever the number of blocks.
    file.bytes.resize(AvPlayerFileStreamer::kMostKeptBytes + (8 << 20));
    // Marks the start of each 4096-byte stretch with the low byte of its number and leaves the
    // rest zero, which is enough to notice data from a neighbouring stretch. The marks repeat
    // after 256 stretches, or 1 MiB.
    for (size_t i = 0; i < file.bytes.size(); i += 4096) file.bytes[i] = static_cast<u8>(i >> 12);
    AvPlayerFileStreamer streamer(MemoryCallbacks(file));
    ASSERT_TRUE(streamer.Init("m"));
    streamer.ReadPlaces(AvPlayerFileStreamer::kMostPlaces);
    std::vector<u8> out(64 * 1024);
    const auto read_through = [&] {
        ASSERT_EQ(AvPlayerFileStreamer::Seek(&streamer, 0, SEEK_SET), 0);
        std::vector<u8> all;
        // Ends at the first answer that is not positive, be it the end of the file or an error. An
        // early error shows in the comparison below, as the collected bytes are then too few.
        for (s32 got; (got = AvPlayerFileStreamer::ReadPacket(&streamer, out.data(), 64 * 1024)) > 0;) {
            all.insert(all.end(), out.begin(), out.begin() + got);
        }
        EXPECT_EQ(all, file.bytes);
    };
    // Adds up the lengths asked for, not those delivered.
    const auto asked = [&file] {
        u64 bytes = 0;
        for (const auto& [position, length] : file.reads) bytes += length;
        return bytes;
    };
    read_through();
    // Nothing is kept before the first pass, so each byte has to be asked for at least once.
    // Asking for more is allowed.
    EXPECT_GE(asked(), file.bytes.size());
    file.reads.clear();
    read_through();
    // The second pass can take at most kMostKeptBytes from the blocks, so at least the remaining 8
    // MiB must be asked for again. If less is asked for, more was kept than the limit allows.
    EXPECT_GE(asked(), file.bytes.size() - AvPlayerFileStreamer::kMostKeptBytes);
}

// ---- library threads ----

TEST(HleThread, RunsAttachedUntilAskedToStop) {
    Libraries::Kernel::Thread thread;
    EXPECT_FALSE(thread.Joinable());
    // Atomic because the body writes the flags on its own thread while this one may look at them.
    std::atomic<bool> attached{false};
    std::atomic<bool> stopped{false};
    thread.Run([&](std::stop_token stop) {
        // Set before the loop, so it is recorded even if the stop is requested before the body
        // gets to run.
        attached = std::string(runtime_thread_current()->name) == "ps4:hle";
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stopped = true;
    });
    EXPECT_TRUE(thread.Joinable());
    thread.Stop();
    EXPECT_FALSE(thread.Joinable());
    // Read only after Stop has joined the thread, so the body has surely got that far.
    EXPECT_TRUE(attached) << "the body runs as a guest thread named ps4:hle";
    EXPECT_TRUE(stopped) << "Stop returns once the body has ended";
    thread.Stop();  // nothing to stop
}

TEST(HleThread, RunAgainStopsAndJoinsTheEarlierThread) {
    Libraries::Kernel::Thread thread;
    std::atomic<int> ended{0};
    std::atomic<bool> second_started{false};
    thread.Run([&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended = 1;
    });
    // The second Run must first ask the earlier body to stop and wait for it. Had it only replaced
    // the thread, both bodies would run at once and ended could still be 0 below.
    thread.Run([&](std::stop_token stop) {
        second_started = true;
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended = 2;
    });
    EXPECT_EQ(ended.load(), 1) << "the earlier thread ended before Run returned";
    EXPECT_TRUE(thread.Joinable());
    thread.Stop();
    // Checked after Stop and not right after Run, when the new thread may not have started its
    // body yet.
    EXPECT_TRUE(second_started);
    EXPECT_EQ(ended.load(), 2);
}

TEST(HleThread, BodyJoiningOrDestroyingItsOwnThreadReturnsAtOnce) {
    // Joining from the body detaches the thread; the owner then has nothing to join.
    Libraries::Kernel::Thread thread;
    std::atomic<bool> returned{false};
    // Holds the body back until Run has returned, so that it does not join a thread object that is
    // still being set up.
    std::atomic<bool> go{false};
    thread.Run([&](std::stop_token) {
        while (!go) std::this_thread::yield();
        thread.Join();
        returned = true;
    });
    go = true;
    // Waits about five seconds at most, so a body that blocks in Join is reported by the check
    // below. The wait is also needed because the detached body still writes to this function's
    // local variables.
    for (int i = 0; i < 5000 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(returned);
    EXPECT_FALSE(thread.Joinable());

    // A body that destroys its own object.
    std::atomic<bool> destroyed{false};
    // Allocated by hand because the body deletes it; nothing else in the test may touch the
    // pointer once started is set.
    auto* owned = new Libraries::Kernel::Thread;
    std::atomic<bool> started{false};
    owned->Run([&](std::stop_token) {
        while (!started) std::this_thread::yield();
        delete owned;
        // The body goes on after its thread object is gone and still uses its captures here. The
        // running function must therefore not be stored inside the object that was deleted.
        destroyed = true;
    });
    // Set after Run has returned, so the object is not deleted while one of its own methods is
    // still running on this thread.
    started = true;
    for (int i = 0; i < 5000 && !destroyed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(destroyed);
}

// ---- source types ----

TEST(AvPlayerSourceType, ByExtension) {
    const std::pair<std::string_view, AvPlayerSourceType> table[] = {
        {"/app0/movie/intro.mp4", AvPlayerSourceType::FileMp4},
        {"/app0/movie/INTRO.MOV", AvPlayerSourceType::FileMp4},
        {"/app0/a.m4v", AvPlayerSourceType::FileMp4},
        {"/app0/a.M3D", AvPlayerSourceType::FileMp4},
        {"/app0/a.m4a", AvPlayerSourceType::FileMp4},
        {"/app0/list.M3U8", AvPlayerSourceType::Hls},
        {"/app0/movie.d/intro", AvPlayerSourceType::Unknown},
        {"scheme://server/list.m3u8?id=1", AvPlayerSourceType::Hls},
        {"scheme://server/clip.mp4#t=3", AvPlayerSourceType::FileMp4},
        {"scheme://server/list.m3u8/x", AvPlayerSourceType::Hls},
        {"?://x.mp4", AvPlayerSourceType::Unknown},
        {"/app0/intro.mp4?x", AvPlayerSourceType::Unknown},
        {"/app0/intro.bk2", AvPlayerSourceType::Unknown},
        {"/app0/intro.mp", AvPlayerSourceType::Unknown},
        {"/app0/intro.mp44", AvPlayerSourceType::Unknown},
        {".", AvPlayerSourceType::Unknown},
        {"", AvPlayerSourceType::Unknown},
        {"intro", AvPlayerSourceType::Unknown},
    };
    for (const auto& [path, type] : table) {
        EXPECT_EQ(GetSourceType(path), type) << path;
    }
    EXPECT_TRUE(iequals("Mp4", "mP4"));
    // The shorter string is a prefix of the longer one, so the lengths must be compared too.
    EXPECT_FALSE(iequals("mp4", "mp"));
    // The two bytes differ by 0x20, just as an upper-case ASCII letter differs from its lower-case
    // form, so folding by that bit alone would wrongly make them equal.
    EXPECT_FALSE(iequals("\xC4", "\xE4")) << "only ASCII letters are folded";
}

}  // namespace
} // namespace avplayer_source_test
