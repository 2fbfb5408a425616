// The movie player library through its guest functions: the transition table, the events a
// game receives (auto start, end of file, stop, start while playing, pause and resume while
// buffering), callbacks that call back into their player, closing, the answers to bad
// arguments, and several players at once. Movies are made by ffmpeg at test time; host
// functions stand in for the game's callbacks.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_state.h"
#include "file/file.h"
#include "game_side.h"
#include "media.h"
#include "shim/hle_symbols.h"

namespace Libraries::AvPlayer {
// Event names in failure messages.
void PrintTo(AvPlayerEvents event, std::ostream* os) {
    *os << AvPlayerEventName(event);
}
} // namespace Libraries::AvPlayer

namespace avplayer_library_test {
namespace {

using namespace Libraries::AvPlayer;
using namespace game_side;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Events = std::vector<AvPlayerEvents>;

constexpr auto kDeadline = std::chrono::seconds(30);
constexpr s32 kFailed = ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;
constexpr s32 kInvalid = ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;

// ---- movies ----

struct Movies {
    fs::path app0;
    bool made = false;
};

// Where ffprobe finds the `nth` packet of a stream: its byte offset and size.
std::optional<std::pair<size_t, size_t>> PacketAt(const fs::path& movie, int stream, int nth) {
    const std::string command = std::string(FFPROBE) + " -v error -select_streams " + std::to_string(stream) +
                                " -show_entries packet=pos,size -of compact=p=0 \"" + movie.string() + "\"";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::optional<std::pair<size_t, size_t>> found;
    char line[256];
    for (int at = 0; std::fgets(line, sizeof(line), pipe) != nullptr; ++at) {
        const std::string text = line;
        const size_t pos = text.find("pos="), size = text.find("size=");
        if (at == nth && pos != std::string::npos && size != std::string::npos) {
            found.emplace(std::stoull(text.substr(pos + 4)), std::stoull(text.substr(size + 5)));
        }
    }
    ::pclose(pipe);
    return found;
}

// The clip with one AAC frame garbled, with one H.264 packet whose NAL length runs past its
// end, and (its index moved to the front) without the last byte of its last frame; and a
// transport stream whose pictures grow midway.
bool MakeDamagedMovies(const fs::path& app0) {
    const std::string at = app0.string() + "/";
    const std::vector<u8> clip = media::load(at + "clip.mp4");
    const auto audio = PacketAt(app0 / "clip.mp4", 1, 5);
    const auto video = PacketAt(app0 / "clip.mp4", 0, 3);
    if (clip.empty() || !audio || !video ||
        !media::ffmpeg("-i " + at + "clip.mp4 -c copy -movflags +faststart " + at + "index_first.mp4")) {
        return false;
    }
    std::vector<u8> bad_aac = clip;
    for (size_t i = audio->first; i < audio->first + audio->second; ++i) bad_aac[i] = static_cast<u8>(i * 37 + 11);
    std::vector<u8> bad_slice = clip;
    std::fill_n(bad_slice.begin() + static_cast<std::ptrdiff_t>(video->first), 4, 0xFF);
    std::vector<u8> cut = media::load(at + "index_first.mp4");
    cut.pop_back();
    const std::string x264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p ";
    bool made = WriteFile(app0 / "bad_aac.mp4", bad_aac) && WriteFile(app0 / "bad_slice.mp4", bad_slice) &&
                WriteFile(app0 / "cut.mp4", cut);
    made &= media::ffmpeg("-f lavfi -i testsrc2=size=64x64:rate=25:duration=0.4 " + x264 + at + "small.ts");
    made &= media::ffmpeg("-f lavfi -i testsrc2=size=128x128:rate=25:duration=0.4 " + x264 + at + "large.ts");
    std::vector<u8> growing = media::load(at + "small.ts");
    const std::vector<u8> large = media::load(at + "large.ts");
    growing.insert(growing.end(), large.begin(), large.end());
    made &= !large.empty() && WriteFile(app0 / "growing.ts", growing);
    // The clip as a transport stream behind padding (null packets): 8 MiB of it, and 24 MiB, more
    // than the player looks for streams in.
    const std::vector<u8> clip_ts = media::load(at + "clip.ts");
    for (const auto& [name, mebibytes] : {std::pair{"padded.ts", 8}, std::pair{"padded_far.ts", 24}}) {
        std::vector<u8> padded;
        const size_t packets = (size_t{1} << 20) * static_cast<size_t>(mebibytes) / 188;
        padded.reserve(packets * 188 + clip_ts.size());
        for (size_t n = 0; n < packets; ++n) {
            padded.insert(padded.end(), {0x47, 0x1F, 0xFF, 0x10});
            padded.insert(padded.end(), 184, 0xFF);
        }
        padded.insert(padded.end(), clip_ts.begin(), clip_ts.end());
        made &= !clip_ts.empty() && WriteFile(app0 / name, padded);
    }
    return made;
}

const Movies& TestMovies() {
    static const Movies movies = [] {
        Movies m;
        m.app0 = fs::path(media::scratch("app0"));
        fs::create_directories(m.app0);
        const std::string at = m.app0.string() + "/";
        const std::string video = "-f lavfi -i testsrc2=size=64x64:rate=25:duration=0.4 ";
        const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.4 ";
        const std::string x264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p ";
        std::vector<std::string> commands{video + tone + x264 + "-c:a aac -ac 2 " + at + "clip.mp4",
                                          video + tone + x264 + "-c:a aac -ac 2 " + at + "clip.ts"};
        // Lossless pictures and a tone, 1.4 MB: read in several of the game's reads, so that the
        // demuxer can be starved by them, and the probe reads on after AddSource.
        commands.push_back("-f lavfi -i testsrc2=size=640x480:rate=25:duration=2.4 " + tone + x264 + "-qp 0 " +
                           "-c:a aac -ac 2 " + at + "large.mp4");
        // The same with all its sound stored after all its pictures (in one fragment): the probe
        // reads past the blocks that opening read, at the end of the file.
        commands.push_back("-f lavfi -i testsrc2=size=640x480:rate=25:duration=2.4 " + tone + x264 + "-qp 0 " +
                           "-c:a aac -ac 2 -movflags +empty_moov+frag_custom " + at + "stacked.mp4");
        // Three audio streams in fra, eng, eng, told apart by their sample rates.
        std::string languages;
        const char* codes[] = {"fra", "eng", "eng"};
        const int rates[] = {44100, 32000, 48000};
        for (int i = 0; i < 3; ++i) {
            languages += "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rates[i]) + ":duration=0.3 ";
        }
        for (int i = 0; i < 3; ++i) {
            languages += "-map " + std::to_string(i) + ":a ";
        }
        for (int i = 0; i < 3; ++i) {
            languages += std::string("-metadata:s:a:") + std::to_string(i) + " language=" + codes[i] + " ";
        }
        commands.push_back(languages + "-c:a aac -ac 2 " + at + "languages.mp4");
        commands.push_back(tone + "-c:a aac -ac 2 " + at + "tone.mp4");
        // Audio that begins 0.978 s after the pictures, a key frame every 15 pictures.
        commands.push_back("-f lavfi -i testsrc2=size=64x64:rate=30:duration=1.5 -itsoffset 0.978 " + tone +
                           "-map 0:v -map 1:a -g 15 " + x264 + "-c:a aac -ac 2 " + at + "late_audio.mp4");
        // Made side by side; the damaged ones from the clip.
        bool made = MakeMovies(commands);
        made &= MakeDamagedMovies(m.app0);
        m.made = made;
        runtime_file_mount("/app0", m.app0.c_str());
        return m;
    }();
    return movies;
}

// Pictures in the clip, as ffprobe counts them.
long ClipFrames() {
    static const long count = media::probe_frame_count((TestMovies().app0 / "clip.mp4").string());
    return count;
}

[[maybe_unused]] testing::Environment* const scratch_cleanup =
    testing::AddGlobalTestEnvironment(new ScratchCleanup);

// ---- the game's side ----

template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    while (!predicate()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What the game's event callback saw; `react` runs inside the callback.
struct Recorder {
    std::mutex lock;
    Events events;
    std::vector<std::thread::id> threads; // where each event came
    std::vector<u32> warnings;
    int bad_arguments = 0; // a state event with data or a source id other than 0
    std::atomic<int> deepest{0}; // callbacks of the game nested on one thread
    std::function<void(AvPlayerEvents)> react; // under the lock: events come on several threads

    void SetReact(std::function<void(AvPlayerEvents)> body) {
        std::lock_guard guard{lock};
        react = std::move(body);
    }

    Events Seen() {
        std::lock_guard guard{lock};
        return events;
    }
    // The events sent on one thread: those its calls caused, in order.
    Events SeenOn(std::thread::id thread) {
        std::lock_guard guard{lock};
        Events on;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (threads[i] == thread) on.push_back(events[i]);
        }
        return on;
    }
    int Count(AvPlayerEvents event) {
        const Events seen = Seen();
        return static_cast<int>(std::count(seen.begin(), seen.end(), event));
    }
    bool WaitForCount(AvPlayerEvents event, int count) {
        return WaitFor([&] { return Count(event) >= count; });
    }
};

thread_local int t_callback_depth = 0;

PS4_SYSV_ABI void RecordEvent(void* object, AvPlayerEvents event, s32 source_id, void* data) {
    auto* recorder = static_cast<Recorder*>(object);
    ++t_callback_depth;
    for (int deepest = recorder->deepest; t_callback_depth > deepest;) {
        recorder->deepest.compare_exchange_weak(deepest, t_callback_depth);
    }
    std::function<void(AvPlayerEvents)> react;
    {
        std::lock_guard guard{recorder->lock};
        react = recorder->react;
        recorder->events.push_back(event);
        recorder->threads.push_back(std::this_thread::get_id());
        if (event == AvPlayerEvents::WarningId) {
            recorder->warnings.push_back(*static_cast<const u32*>(data));
        } else if (data != nullptr || source_id != 0) {
            ++recorder->bad_arguments;
        }
    }
    if (react) react(event);
    --t_callback_depth;
}

// One game with its player.
struct Game {
    explicit Game(bool event_callback = true, bool file_callbacks = true) {
        files.root = TestMovies().app0;
        init = InitData(file_callbacks ? &files : nullptr, 4, &memory);
        if (event_callback) init.event_replacement = {&recorder, RecordEvent};
    }
    ~Game() {
        if (handle != nullptr) {
            EXPECT_EQ(sceAvPlayerClose(handle), 0);
        }
    }

    bool Open(const std::string& movie, AvPlayerAvSyncMode sync = AvPlayerAvSyncMode::None) {
        handle = sceAvPlayerInit(&init);
        if (handle == nullptr) return false;
        sceAvPlayerSetAvSyncMode(handle, sync);
        return sceAvPlayerAddSource(handle, ("/app0/" + movie).c_str()) == 0;
    }

    // Opens the movie, waits for StateReady and starts its first stream, looping.
    bool PlayLooping(const std::string& movie) {
        return Open(movie) && recorder.WaitForCount(AvPlayerEvents::StateReady, 1) &&
               sceAvPlayerSetLooping(handle, true) == 0 && sceAvPlayerEnableStream(handle, 0) == 0 &&
               sceAvPlayerStart(handle) == 0;
    }

    // Opens the movie, waits for StateReady, enables every stream and starts.
    bool Play(const std::string& movie, AvPlayerAvSyncMode sync = AvPlayerAvSyncMode::None) {
        if (!Open(movie, sync) || !recorder.WaitForCount(AvPlayerEvents::StateReady, 1)) return false;
        const s32 count = sceAvPlayerStreamCount(handle);
        for (s32 id = 0; id < count; ++id) sceAvPlayerEnableStream(handle, static_cast<u32>(id));
        return count > 0 && sceAvPlayerStart(handle) == 0;
    }

    // Takes every frame until the player is no longer active; the number of pictures.
    int Drain() {
        int pictures = 0;
        const auto deadline = Clock::now() + kDeadline;
        while (sceAvPlayerIsActive(handle) && Clock::now() < deadline) {
            AvPlayerFrameInfoEx video{};
            AvPlayerFrameInfo audio{};
            const bool took_video = sceAvPlayerGetVideoDataEx(handle, &video);
            const bool took_audio = sceAvPlayerGetAudioData(handle, &audio);
            pictures += took_video ? 1 : 0;
            if (!took_video && !took_audio) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        EXPECT_LT(Clock::now(), deadline) << "playback did not end";
        return pictures;
    }

    GameFiles files;
    GameMemory memory;
    Recorder recorder;
    AvPlayerInitData init{};
    AvPlayerHandle handle = nullptr;
};

// Runs `body` on another thread and fails (and ends the run) when it does not return in time:
// a deadlock must not hang the suite.
void Bounded(const std::function<void()>& body) {
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(kDeadline) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: the call did not return\n");
        std::abort();
    }
    done.get();
}

class AvPlayerLibrary : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TestMovies().made) << "ffmpeg could not make the test movies";
    }
};

// ---- the transition table ----

TEST(AvPlayerStateTable, RefusesExactlyTheListedTransitions) {
    using S = AvState;
    const struct {
        S requested;
        std::vector<S> refused_from;
    } table[] = {
        {S::Play, {S::Stop, S::EndOfFile, S::Error}},
        {S::Pause, {S::Stop, S::EndOfFile, S::Starting, S::Error, S::Pause}}, // a pause keeps what it paused
        {S::Jump, {S::Stop, S::EndOfFile, S::TrickMode, S::Starting, S::Error}},
        {S::TrickMode, {S::Stop, S::EndOfFile, S::Jump, S::Starting, S::Error}},
        {S::Buffering, {S::Stop, S::EndOfFile, S::Pause, S::Starting, S::Error}},
    };
    for (u32 next = 0; next <= 14; ++next) {
        for (u32 current = 0; current <= 14; ++current) {
            const S n = static_cast<S>(next), c = static_cast<S>(current);
            bool refused = false;
            for (const auto& row : table) {
                if (row.requested == n) {
                    refused = std::find(row.refused_from.begin(), row.refused_from.end(), c) != row.refused_from.end();
                }
            }
            EXPECT_EQ(AvPlayerState::IsStateTransitionValid(c, n), !refused)
                << AvStateName(c) << " -> " << AvStateName(n);
        }
    }
}

// ---- auto start ----

TEST_F(AvPlayerLibrary, AutoStartPlaysWithoutCallbackAndWithholdsReadyFromTheGame) {
    // No event callback: the player starts on its own and nothing is sent anywhere.
    {
        Game game{false};
        ASSERT_TRUE(game.Open("clip.mp4"));
        ASSERT_TRUE(WaitFor([&] { return sceAvPlayerIsActive(game.handle); }));
        EXPECT_EQ(game.Drain(), ClipFrames());
    }
    // An event callback with auto start: StatePlay arrives, StateReady does not.
    {
        Game game;
        game.init.auto_start = true;
        ASSERT_TRUE(game.Open("clip.mp4"));
        ASSERT_TRUE(game.recorder.WaitForCount(AvPlayerEvents::StatePlay, 1));
        game.Drain();
        EXPECT_EQ(game.recorder.Count(AvPlayerEvents::StateReady), 0);
        EXPECT_EQ(game.recorder.bad_arguments, 0);
    }
    // Without auto start nothing plays until the game starts.
    {
        Game game;
        ASSERT_TRUE(game.Open("clip.mp4"));
        ASSERT_TRUE(game.recorder.WaitForCount(AvPlayerEvents::StateReady, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(game.recorder.Seen(), Events{AvPlayerEvents::StateReady});
        AvPlayerFrameInfoEx video{};
        EXPECT_FALSE(sceAvPlayerGetVideoDataEx(game.handle, &video));
    }
}

TEST_F(AvPlayerLibrary, AutoStartPrefersTheLastStreamInTheDefaultLanguage) {
    const struct {
        const char* language;
        u32 sample_rate;
    } table[] = {
        {"eng", 48000}, // fra, eng, eng: the third stream (id 2)
        {"deu", 44100}, // no match: the first audio stream
        {"en", 44100},  // a prefix is no match
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.language);
        Game game{false};
        game.init.default_language = c.language;
        ASSERT_TRUE(game.Open("languages.mp4"));
        AvPlayerFrameInfo audio{};
        ASSERT_TRUE(WaitFor([&] { return sceAvPlayerGetAudioData(game.handle, &audio); }));
        EXPECT_EQ(audio.details.audio.sample_rate, c.sample_rate);
    }
}

// ---- the road of one movie ----

TEST_F(AvPlayerLibrary, EveryPictureAndExactlyOneStopAfterTheEndOfTheFile) {
    Game game;
    ASSERT_TRUE(game.Play("clip.mp4", AvPlayerAvSyncMode::Default));
    EXPECT_EQ(game.Drain(), ClipFrames());
    ASSERT_TRUE(game.recorder.WaitForCount(AvPlayerEvents::StateStop, 1));
    // Many controller rounds later there is still only the one.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const Events seen = game.recorder.Seen();
    EXPECT_EQ(game.recorder.Count(AvPlayerEvents::StateStop), 1);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), AvPlayerEvents::StateReady);
    EXPECT_EQ(seen.back(), AvPlayerEvents::StateStop);
    EXPECT_EQ(game.recorder.SeenOn(std::this_thread::get_id()), Events{AvPlayerEvents::StatePlay});
    EXPECT_EQ(game.recorder.bad_arguments, 0);
    EXPECT_FALSE(sceAvPlayerIsActive(game.handle));
}

// A game that adds its movie and at once counts its streams, enables them and starts, without
// waiting for StateReady, plays it whole: the calls wait for the controller to find the streams.
// The game's reads hold the probe until the game has begun to ask, so that its calls come first.
// A pause before the start is refused and changes nothing.
TEST_F(AvPlayerLibrary, AGameThatStartsWithoutWaitingForReadyPlaysTheWholeMovie) {
    for (const bool pause_first : {false, true}) {
        SCOPED_TRACE(pause_first ? "a pause before the start" : "no pause");
        const fs::path movie = TestMovies().app0 / "late_audio.mp4";
        Game game;
        std::atomic<bool> added{false};
        std::atomic<bool> asked{false};
        game.files.read_override = [&](u8* buffer, u64 position, u32 length) -> s32 {
            while (added && !asked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return static_cast<s32>(::pread(game.files.fd, buffer, length, static_cast<off_t>(position)));
        };
        ASSERT_TRUE(game.Open("late_audio.mp4", AvPlayerAvSyncMode::None));
        added = true;
        Bounded([&] {
            asked = true;
            ASSERT_EQ(sceAvPlayerStreamCount(game.handle), 2);
            AvPlayerStreamInfo info{};
            ASSERT_EQ(sceAvPlayerGetStreamInfo(game.handle, 1, &info), 0);
            EXPECT_EQ(info.type, AvPlayerStreamType::Audio);
            for (u32 id = 0; id < 2; ++id) EXPECT_EQ(sceAvPlayerEnableStream(game.handle, id), 0);
            if (pause_first) {
                EXPECT_EQ(sceAvPlayerPause(game.handle), kFailed);
            }
            EXPECT_EQ(sceAvPlayerStart(game.handle), 0);
        });
        EXPECT_EQ(game.Drain(), media::probe_frame_count(movie.string()));
        ASSERT_TRUE(game.recorder.WaitForCount(AvPlayerEvents::StateStop, 1));
        EXPECT_EQ(game.recorder.Count(AvPlayerEvents::StateReady), 1);
        EXPECT_GE(game.recorder.Count(AvPlayerEvents::StatePlay), 1); // again after any buffering
        EXPECT_EQ(game.recorder.Count(AvPlayerEvents::StatePause), 0);
        EXPECT_EQ(game.recorder.bad_arguments, 0);
    }
}

TEST_F(AvPlayerLibrary, ARestartFromTheStopEventNeitherNestsNorStopsTwice) {
    Game game;
    std::atomic<int> restarts{0};
    game.recorder.SetReact([&](AvPlayerEvents event) {
        if (event == AvPlayerEvents::StateStop && restarts < 2) {
            ++restarts;
            EXPECT_EQ(sceAvPlayerStart(game.handle), 0);
        }
    });
    ASSERT_TRUE(game.Play("clip.mp4"));
    int pictures = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            AvPlayerFrameInfoEx video{};
            AvPlayerFrameInfo audio{};
            pictures += sceAvPlayerGetVideoDataEx(game.handle, &video) ? 1 : 0;
            sceAvPlayerGetAudioData(game.handle, &audio);
            return game.recorder.Count(AvPlayerEvents::StateStop) >= 3;
        },
        kDeadline));
    // The events of the restarts came after the callbacks that caused them had returned.
    EXPECT_EQ(game.recorder.deepest.load(), 1);
    EXPECT_EQ(restarts.load(), 2);
    EXPECT_EQ(pictures, 3 * ClipFrames());
    // One StateStop per end, and none for a restart of a movie that had ended.
    game.recorder.SetReact(nullptr);
    const size_t before = game.recorder.SeenOn(std::this_thread::get_id()).size();
    ASSERT_EQ(sceAvPlayerStart(game.handle), 0);
    const Events mine = game.recorder.SeenOn(std::this_thread::get_id());
    EXPECT_EQ(Events(mine.begin() + static_cast<std::ptrdiff_t>(before), mine.end()),
              Events{AvPlayerEvents::StatePlay});
    EXPECT_EQ(game.recorder.Count(AvPlayerEvents::StateStop), 3);
}

TEST_F(AvPlayerLibrary, StopStartAndPauseAnswerAsTheirStatesAllow) {
    Game game;
    ASSERT_TRUE(game.Play("clip.mp4"));
    const auto here = std::this_thread::get_id();
    // A stream enabled while the movie plays plays from the next start, and the log says so.
    testing::internal::CaptureStderr();
    EXPECT_EQ(sceAvPlayerEnableStream(game.handle, 1), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Stream 1 plays from the next start: playback is running"),
              std::string::npos);
    // A start while playing stops, then starts again.
    ASSERT_EQ(sceAvPlayerStart(game.handle), 0);
    EXPECT_EQ(game.recorder.SeenOn(here),
              (Events{AvPlayerEvents::StatePlay, AvPlayerEvents::StateStop, AvPlayerEvents::StatePlay}));

    // The second stop fails without a word.
    EXPECT_EQ(sceAvPlayerStop(game.handle), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sceAvPlayerStop(game.handle), kFailed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A pause in Stop is refused by the table, and leaves the clock running for the next start.
    testing::internal::CaptureStderr();
    EXPECT_EQ(sceAvPlayerPause(game.handle), kFailed);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid state transition: Stop -> Pause"),
              std::string::npos);
    ASSERT_EQ(sceAvPlayerStart(game.handle), 0);
    AvPlayerFrameInfoEx video{};
    EXPECT_TRUE(WaitFor([&] { return sceAvPlayerGetVideoDataEx(game.handle, &video); }));

    // Pause and resume: back to playing (or to buffering, when the pause came then).
    ASSERT_EQ(sceAvPlayerPause(game.handle), 0);
    EXPECT_EQ(sceAvPlayerPause(game.handle), kFailed);
    ASSERT_EQ(sceAvPlayerResume(game.handle), 0);
    EXPECT_EQ(sceAvPlayerResume(game.handle), kFailed);
    const Events seen = game.recorder.SeenOn(here);
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[5], AvPlayerEvents::StatePause);
    EXPECT_TRUE(seen[6] == AvPlayerEvents::StatePlay || seen[6] == AvPlayerEvents::StateBuffering);
}

TEST_F(AvPlayerLibrary, PausesAndResumesFromSeveralThreadsTakeEffectOnce) {
    Game game;
    // Looping, the movie never reaches its end, where a pause is answered without one.
    ASSERT_TRUE(game.PlayLooping("clip.mp4"));
    constexpr int kThreads = 4, kRounds = 500;
    std::vector<std::array<int, 2>> succeeded(kRounds); // pauses, resumes
    std::mutex lock;
    std::barrier sync{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                for (int step = 0; step < 2; ++step) {
                    sync.arrive_and_wait();
                    const s32 answer = step == 0 ? sceAvPlayerPause(game.handle) : sceAvPlayerResume(game.handle);
                    std::lock_guard guard{lock};
                    succeeded[round][step] += answer == 0 ? 1 : 0;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(succeeded[round], (std::array<int, 2>{1, 1})) << "round " << round;
    }
    // Not stuck in a pause: one more pause and resume work, and only the pauses sent StatePause
    // (a resume to a lost "previous" pause would send it too).
    EXPECT_EQ(sceAvPlayerPause(game.handle), 0);
    EXPECT_EQ(sceAvPlayerResume(game.handle), 0);
    EXPECT_EQ(game.recorder.Count(AvPlayerEvents::StatePause), kRounds + 1);
}

TEST_F(AvPlayerLibrary, AFailedStartDoesNotBlockTheNext) {
    Game game;
    ASSERT_TRUE(game.Open("clip.mp4"));
    ASSERT_TRUE(game.recorder.WaitForCount(AvPlayerEvents::StateReady, 1));
    EXPECT_EQ(sceAvPlayerStart(game.handle), kFailed) << "no stream enabled";
    ASSERT_EQ(sceAvPlayerEnableStream(game.handle, 0), 0);
    ASSERT_EQ(sceAvPlayerStart(game.handle), 0);
    EXPECT_EQ(game.Drain(), ClipFrames());
}

TEST_F(AvPlayerLibrary, AResumedPauseThatBeganWhileBufferingReturnsToBuffering) {
    Game game;
    // Once playback runs, reads past the middle of the movie wait at the gate: the demuxer
    // starves after the first half.
    const u64 middle = fs::file_size(TestMovies().app0 / "large.mp4") / 2;
    std::mutex gate_lock;
    std::condition_variable gate_cv;
    bool gated = false;
    std::atomic<bool> starving{false};
    game.files.read_override = [&](u8* buffer, u64 position, u32 length) -> s32 {
        std::unique_lock lock{gate_lock};
        starving = gated && position + length > middle;
        // Bounded, so that a failed check still lets the player close.
        gate_cv.wait_for(lock, std::chrono::seconds(10), [&] { return !gated || position + length <= middle; });
        return static_cast<s32>(::pread(game.files.fd, buffer, length, static_cast<off_t>(position)));
    };
    ASSERT_TRUE(game.Open("large.mp4"));
    ASSERT_TRUE(game.recorder.WaitForCount(AvPlayerEvents::StateReady, 1));
    {
        std::lock_guard lock{gate_lock};
        gated = true;
    }
    ASSERT_EQ(sceAvPlayerEnableStream(game.handle, 0), 0);
    ASSERT_EQ(sceAvPlayerStart(game.handle), 0);
    // The game takes what was decoded until the starved player buffers, then pauses and
    // resumes. Frames read before the gate can still end the buffering between the check and
    // the pause; that pause interrupted Play and returns to it, and the game tries again.
    Events mine;
    for (int attempt = 0; attempt < 5; ++attempt) {
        ASSERT_TRUE(WaitFor([&] {
            AvPlayerFrameInfoEx video{};
            sceAvPlayerGetVideoDataEx(game.handle, &video);
            return starving && game.recorder.Seen().back() == AvPlayerEvents::StateBuffering;
        }));
        ASSERT_EQ(sceAvPlayerPause(game.handle), 0);
        ASSERT_EQ(sceAvPlayerResume(game.handle), 0);
        mine = game.recorder.SeenOn(std::this_thread::get_id());
        ASSERT_GE(mine.size(), 3u);
        ASSERT_EQ(mine[mine.size() - 2], AvPlayerEvents::StatePause);
        if (mine.back() == AvPlayerEvents::StateBuffering) {
            break;
        }
        EXPECT_EQ(mine.back(), AvPlayerEvents::StatePlay) << "a pause of Play returns to Play";
    }
    EXPECT_EQ(mine.front(), AvPlayerEvents::StatePlay);
    EXPECT_EQ(mine.back(), AvPlayerEvents::StateBuffering);
    // The reads go on: buffering ends in Play.
    const int plays = game.recorder.Count(AvPlayerEvents::StatePlay);
    {
        std::lock_guard lock{gate_lock};
        gated = false;
    }
    gate_cv.notify_all();
    ASSERT_TRUE(game.recorder.WaitForCount(AvPlayerEvents::StatePlay, plays + 1));
}

// ---- pausing at the end ----

TEST_F(AvPlayerLibrary, APauseAtTheEndOfTheFileHoldsTheLastFrames) {
    // Sixteen video buffers hold the whole clip: its decoders finish, and the end of the file
    // comes, while the game has taken nothing.
    for (const bool pause_first : {false, true}) {
        SCOPED_TRACE(pause_first ? "the end reported during the pause" : "paused at the end");
        Recorder recorder;
        GameFiles files{TestMovies().app0};
        GameMemory memory;
        AvPlayerInitData init = InitData(&files, 16, &memory);
        init.event_replacement = {&recorder, RecordEvent};
        AvPlayerState state{init};
        state.SetAvSyncMode(AvPlayerAvSyncMode::None);
        ASSERT_TRUE(state.AddSource("/app0/clip.mp4", AvPlayerSourceType::Unknown));
        ASSERT_TRUE(recorder.WaitForCount(AvPlayerEvents::StateReady, 1));
        ASSERT_TRUE(state.EnableStream(0) && state.EnableStream(1));
        ASSERT_TRUE(state.Start());
        if (pause_first) {
            ASSERT_TRUE(state.Pause());
            // The source's report, here at once (it also comes by itself once the decoders end).
            state.OnEOF();
        } else {
            ASSERT_TRUE(WaitFor([&] { return state.GetState() == AvState::EndOfFile; }));
            ASSERT_TRUE(state.Pause());
        }
        EXPECT_EQ(state.GetState(), AvState::Pause);
        AvPlayerFrameInfoEx video{};
        EXPECT_FALSE(state.GetVideoData(video)) << "paused";
        EXPECT_TRUE(state.IsActive());
        ASSERT_TRUE(state.Resume());
        EXPECT_EQ(state.GetState(), AvState::EndOfFile);
        int pictures = 0;
        ASSERT_TRUE(WaitFor([&] {
            AvPlayerFrameInfo audio{};
            pictures += state.GetVideoData(video) ? 1 : 0;
            state.GetAudioData(audio);
            return !state.IsActive();
        }));
        EXPECT_EQ(pictures, ClipFrames());
        ASSERT_TRUE(recorder.WaitForCount(AvPlayerEvents::StateStop, 1));
        EXPECT_EQ(recorder.Count(AvPlayerEvents::StatePause), 1);
    }
}

// An audio-only movie plays on: the pictures it has not are not waited for. (It may buffer at its
// start, before the demuxer has read anything, as any movie may.)
TEST_F(AvPlayerLibrary, AnAudioOnlyMovieDoesNotStayBuffering) {
    Game game;
    ASSERT_TRUE(game.PlayLooping("tone.mp4"));
    // The game takes audio as an audio port does, a tenth of a second ahead, for half a second.
    const auto start = Clock::now();
    s64 taken_us = 0;
    while (Clock::now() - start < std::chrono::milliseconds(500)) {
        const s64 elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        AvPlayerFrameInfo audio{};
        if (taken_us < elapsed_us + 100'000 && sceAvPlayerGetAudioData(game.handle, &audio)) {
            taken_us += s64{audio.details.audio.size} / 4 * 1'000'000 / audio.details.audio.sample_rate;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_GT(taken_us, 300'000);
    Events states = game.recorder.Seen();
    states.erase(std::remove(states.begin(), states.end(), AvPlayerEvents::WarningId), states.end());
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), AvPlayerEvents::StatePlay);
    EXPECT_LE(game.recorder.Count(AvPlayerEvents::StateBuffering), 1);
}

// ---- callbacks that call their own player ----

TEST_F(AvPlayerLibrary, CallbacksMayCallTheirPlayerButNotCloseIt) {
    Game game;
    s32 info_answer = -1, close_on_play = -1;
    std::atomic<s32> close_on_ready{-1}; // set on the controller thread
    std::atomic<bool> played{false};
    AvPlayerStreamInfo info{};
    game.recorder.SetReact([&](AvPlayerEvents event) {
        if (event == AvPlayerEvents::StateReady) {
            // On the controller thread.
            close_on_ready = sceAvPlayerClose(game.handle);
        } else if (event == AvPlayerEvents::StatePlay && !played.exchange(true)) {
            // The first is on the game's thread, inside sceAvPlayerStart; a later one, after the
            // player buffered on a busy machine, comes from the controller thread.
            info_answer = sceAvPlayerGetStreamInfo(game.handle, 0, &info);
            AvPlayerFrameInfoEx video{};
            sceAvPlayerGetVideoDataEx(game.handle, &video);
            close_on_play = sceAvPlayerClose(game.handle);
        }
    });
    testing::internal::CaptureStderr();
    Bounded([&] { ASSERT_TRUE(game.Play("clip.mp4")); });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(info_answer, 0);
    EXPECT_EQ(info.type, AvPlayerStreamType::Video);
    EXPECT_EQ(info.details.video.width, 64u);
    EXPECT_TRUE(WaitFor([&] { return close_on_ready.load() != -1; }));
    EXPECT_EQ(close_on_ready.load(), kFailed);
    EXPECT_EQ(close_on_play, kFailed);
    EXPECT_NE(log.find("Could not close the player from its own thread or callback."), std::string::npos);
    game.recorder.SetReact(nullptr);
    EXPECT_GT(game.Drain(), 0);
}

TEST_F(AvPlayerLibrary, FileAndAllocatorCallbacksThatCallTheirPlayerAreRefusedNotAborted) {
    // Declared before the game: its close runs the allocator's callback too.
    std::atomic<int> reads_refused{0}, stops_answered{0};
    Game game;
    game.files.read_override = [&](u8* buffer, u64 position, u32 length) -> s32 {
        AvPlayerStreamInfo info{};
        reads_refused += sceAvPlayerGetStreamInfo(game.handle, 0, &info) == kFailed ? 1 : 0;
        return static_cast<s32>(::pread(game.files.fd, buffer, length, static_cast<off_t>(position)));
    };
    game.memory.during_call = [&] {
        sceAvPlayerIsActive(game.handle);
        stops_answered += sceAvPlayerStop(game.handle) == 0 ? 1 : 0;
    };
    testing::internal::CaptureStderr();
    Bounded([&] {
        ASSERT_TRUE(game.Play("clip.mp4"));
        EXPECT_EQ(game.Drain(), ClipFrames());
    });
    const std::string log = testing::internal::GetCapturedStderr();
    // Every call is refused there: the player may hold its lock around them (a movie opening,
    // playback starting), or join the thread they run on.
    EXPECT_GT(reads_refused.load(), 0);
    EXPECT_GT(game.memory.allocations.load(), 0);
    EXPECT_EQ(stops_answered.load(), 0);
    for (const char* line : {"Could not get stream information: called from the game's file or allocator callback",
                             "Could not tell whether playback is active: called from the game's file or allocator "
                             "callback",
                             "Could not stop playback: called from the game's file or allocator callback"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

// Another thread of the game that, when asked, takes a picture and audio and asks whether the
// movie plays (and does `also`), and says when it is done.
class OtherGameThread {
public:
    explicit OtherGameThread(const AvPlayerHandle& handle) : m_thread{[this, &handle] { Run(handle); }} {}
    ~OtherGameThread() {
        {
            std::lock_guard guard{m_lock};
            m_quit = true;
        }
        m_signal.notify_all();
        m_thread.join();
    }
    // Asks it and waits for its answer, a few seconds at the most: true when it came.
    bool AskAndWait(std::function<void()> also = nullptr) {
        std::unique_lock guard{m_lock};
        m_also = std::move(also);
        m_answered = false;
        m_asked = true;
        m_signal.notify_all();
        return m_signal.wait_for(guard, std::chrono::seconds(5), [&] { return m_answered; });
    }

private:
    void Run(const AvPlayerHandle& handle) {
        std::unique_lock guard{m_lock};
        for (;;) {
            m_signal.wait(guard, [&] { return m_asked || m_quit; });
            if (m_quit) return;
            m_asked = false;
            const std::function<void()> also = m_also;
            guard.unlock();
            AvPlayerFrameInfoEx video{};
            AvPlayerFrameInfo audio{};
            sceAvPlayerGetVideoDataEx(handle, &video);
            sceAvPlayerGetAudioData(handle, &audio);
            sceAvPlayerIsActive(handle);
            if (also) also();
            guard.lock();
            m_answered = true;
            m_signal.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_signal;
    bool m_asked = false, m_answered = false, m_quit = false;
    std::function<void()> m_also;
    std::thread m_thread;
};

// The game's allocators and file callbacks may wait for its other threads while those take
// frames or ask whether the movie plays: the player holds none of its locks around them, when the
// movie is opened and probed, started, stopped and closed. A second change meanwhile is refused.
TEST_F(AvPlayerLibrary, TheGamesCallbacksRunWithNoLockOfThePlayer) {
    Game game;
    OtherGameThread other{game.handle};
    const auto here = std::this_thread::get_id();
    // The next callback on this thread (`here`) or on another (the controller's probe) asks the
    // other thread and waits for it; steps whose callback waited in vain are noted.
    std::atomic<bool> wait_here{false}, wait_elsewhere{false};
    std::atomic<int> in_vain{0};
    std::function<void()> also;
    const auto callback = [&] {
        std::atomic<bool>& armed = std::this_thread::get_id() == here ? wait_here : wait_elsewhere;
        if (armed.exchange(false) && !other.AskAndWait(also)) ++in_vain;
    };
    game.memory.during_call = callback;
    game.files.read_override = [&](u8* buffer, u64 position, u32 length) {
        callback();
        return static_cast<s32>(::pread(game.files.fd, buffer, length, static_cast<off_t>(position)));
    };
    game.handle = sceAvPlayerInit(&game.init);
    ASSERT_NE(game.handle, nullptr);

    // Opening (on this thread) and probing (on the controller's); a second source asked for
    // meanwhile is refused: while the first opens, as another change, and once it is there, as a
    // second source.
    std::vector<s32> second_source;
    also = [&] { second_source.push_back(sceAvPlayerAddSource(game.handle, "/app0/clip.mp4")); };
    wait_here = wait_elsewhere = true;
    testing::internal::CaptureStderr();
    ASSERT_EQ(sceAvPlayerAddSource(game.handle, "/app0/stacked.mp4"), 0);
    ASSERT_TRUE(game.recorder.WaitForCount(AvPlayerEvents::StateReady, 1));
    const std::string adding = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(wait_here || wait_elsewhere) << "both callbacks came";
    EXPECT_EQ(in_vain.exchange(0), 0) << "opening and probing";
    EXPECT_EQ(second_source, (std::vector<s32>{kFailed, kFailed}));
    EXPECT_NE(adding.find("Could not add a source: another change of the source is in progress."), std::string::npos);
    EXPECT_NE(adding.find("Only one source is supported."), std::string::npos) << adding;
    also = nullptr;
    ASSERT_EQ(sceAvPlayerEnableStream(game.handle, 0), 0);
    ASSERT_EQ(sceAvPlayerEnableStream(game.handle, 1), 0);

    AvPlayerFrameInfoEx video{};
    wait_here = true;
    ASSERT_EQ(sceAvPlayerStart(game.handle), 0);
    EXPECT_EQ(in_vain.exchange(0), 0) << "starting";
    EXPECT_TRUE(WaitFor([&] { return sceAvPlayerGetVideoDataEx(game.handle, &video); }));

    wait_here = true;
    EXPECT_EQ(sceAvPlayerStop(game.handle), 0);
    EXPECT_EQ(in_vain.exchange(0), 0) << "stopping";

    // A stop asked for while the start runs is refused.
    s32 stop_during_start = 0;
    also = [&] { stop_during_start = sceAvPlayerStop(game.handle); };
    wait_here = true;
    testing::internal::CaptureStderr();
    ASSERT_EQ(sceAvPlayerStart(game.handle), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(in_vain.exchange(0), 0) << "starting again";
    EXPECT_NE(log.find("Could not stop playback: another change of the source is in progress."), std::string::npos);
    EXPECT_EQ(stop_during_start, kFailed);
    also = nullptr;

    // Closed while it plays.
    ASSERT_EQ(sceAvPlayerStart(game.handle), 0);
    EXPECT_TRUE(WaitFor([&] { return sceAvPlayerGetVideoDataEx(game.handle, &video); }));
    wait_here = true;
    EXPECT_EQ(sceAvPlayerClose(game.handle), 0);
    game.handle = nullptr;
    EXPECT_FALSE(wait_here) << "the close gave buffers back";
    EXPECT_EQ(in_vain.exchange(0), 0) << "closing";
    EXPECT_EQ(game.memory.deallocations.load(), game.memory.allocations.load());
}

// ---- closing ----

TEST_F(AvPlayerLibrary, CloseRacingAutoStartLeavesNothingBehind) {
    GameMemory memory;
    std::mt19937 random{7};
    for (int round = 0; round < 200; ++round) {
        AvPlayerInitData init = InitData(nullptr, 4, &memory);
        AvPlayerHandle handle = sceAvPlayerInit(&init);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(sceAvPlayerAddSource(handle, "/app0/clip.mp4"), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        Bounded([&] { EXPECT_EQ(sceAvPlayerClose(handle), 0); });
    }
    EXPECT_EQ(memory.allocations.load(), memory.deallocations.load());
}

TEST_F(AvPlayerLibrary, ThreePlayersPlayTogether) {
    const long expected = ClipFrames();
    std::vector<int> pictures(3, -1);
    std::vector<int> stops(3, -1);
    std::vector<std::thread> players;
    for (int i = 0; i < 3; ++i) {
        players.emplace_back([&, i] {
            Game game{true, i != 1}; // one of them reads by path
            if (!game.Play("clip.mp4", AvPlayerAvSyncMode::Default)) return;
            pictures[i] = game.Drain();
            game.recorder.WaitForCount(AvPlayerEvents::StateStop, 1);
            stops[i] = game.recorder.Count(AvPlayerEvents::StateStop);
        });
    }
    for (std::thread& player : players) player.join();
    EXPECT_EQ(pictures, std::vector<int>(3, static_cast<int>(expected)));
    EXPECT_EQ(stops, std::vector<int>(3, 1));
}

// ---- stopping while the game takes frames ----

// The game asks for audio while the stop is giving the buffers back (held inside the game's
// deallocator): the hand-out waits for the stop and then finds nothing, and every buffer goes
// back once.
TEST_F(AvPlayerLibrary, AFrameAskedForDuringAStopWaitsForIt) {
    std::mutex lock;
    std::condition_variable signal;
    bool armed = false, stopping = false, asked = false;
    std::optional<bool> took;
    Game game;
    game.memory.during_call = [&] {
        std::unique_lock guard{lock};
        if (!std::exchange(armed, false)) return;
        stopping = true;
        signal.notify_all();
        // Bounded: a hand-out kept apart from the stop cannot end before the stop does.
        signal.wait_for(guard, std::chrono::milliseconds(300), [&] { return asked; });
    };
    ASSERT_TRUE(game.Play("clip.mp4"));
    AvPlayerFrameInfo audio{};
    ASSERT_TRUE(WaitFor([&] { return sceAvPlayerGetAudioData(game.handle, &audio); }));
    // Meanwhile the decoder fills the other audio buffers: frames wait in the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread taker([&] {
        std::unique_lock guard{lock};
        signal.wait(guard, [&] { return stopping; });
        guard.unlock();
        AvPlayerFrameInfo during{};
        const bool answer = sceAvPlayerGetAudioData(game.handle, &during);
        guard.lock();
        took = answer;
        asked = true;
        signal.notify_all();
    });
    {
        std::lock_guard guard{lock};
        armed = true;
    }
    EXPECT_EQ(sceAvPlayerStop(game.handle), 0);
    taker.join();
    EXPECT_EQ(took, std::optional<bool>{false});
    EXPECT_EQ(game.memory.deallocations.load(), game.memory.allocations.load());
}


// The game's heap for a race: no block is ever reused while the test runs, so a buffer that the
// player hands out after giving it back is told apart, and one given back twice is counted.
struct TrackingHeap {
    std::mutex lock;
    std::unordered_map<void*, u64> freed_at; // 0 while the game's, else the free's number
    std::atomic<u64> frees{0};
    std::atomic<int> double_frees{0};

    ~TrackingHeap() {
        for (const auto& [block, freed] : freed_at) std::free(block);
    }
    // True when `block` was given back by the free numbered `before` or earlier.
    bool GivenBackBy(const void* block, u64 before) {
        std::lock_guard guard{lock};
        const auto found = freed_at.find(const_cast<void*>(block));
        return found == freed_at.end() || (found->second != 0 && found->second <= before);
    }
    size_t Held() {
        std::lock_guard guard{lock};
        return static_cast<size_t>(
            std::count_if(freed_at.begin(), freed_at.end(), [](const auto& block) { return block.second == 0; }));
    }
};

PS4_SYSV_ABI void* TrackedAllocate(void* object, u32 alignment, u32 size) {
    auto* heap = static_cast<TrackingHeap*>(object);
    void* block = std::aligned_alloc(alignment, (size_t{size} + alignment - 1) / alignment * alignment);
    std::lock_guard guard{heap->lock};
    heap->freed_at[block] = 0;
    return block;
}

PS4_SYSV_ABI void TrackedDeallocate(void* object, void* block) {
    auto* heap = static_cast<TrackingHeap*>(object);
    std::lock_guard guard{heap->lock};
    const auto found = heap->freed_at.find(block);
    if (found == heap->freed_at.end() || found->second != 0) {
        ++heap->double_frees;
    } else {
        found->second = ++heap->frees;
    }
}

// Stop and start, again and again, while two threads take pictures and two take audio: what the
// game is handed was not given back before it asked, and nothing comes back twice. (The race
// detector's run of this test sees a hand-out that is not kept apart from the stop at once.)
TEST_F(AvPlayerLibrary, StopRacingTheFrameTakersNeverHandsOutAGivenBackBuffer) {
    TrackingHeap heap;
    {
        Game game;
        game.init.memory_replacement = {&heap, TrackedAllocate, TrackedDeallocate, TrackedAllocate,
                                        TrackedDeallocate};
        ASSERT_TRUE(game.Play("clip.mp4"));
        std::atomic<bool> running{true};
        // Each taker notes what it was handed and how many frees came before it asked; the heap
        // is consulted only at the end, so that the takers share no lock with the stops.
        std::vector<std::vector<std::pair<const u8*, u64>>> handed(4);
        const auto taker = [&](bool video, std::vector<std::pair<const u8*, u64>>& mine) {
            while (running) {
                const u64 before = heap.frees.load();
                const u8* data = nullptr;
                if (video) {
                    AvPlayerFrameInfoEx info{};
                    data = sceAvPlayerGetVideoDataEx(game.handle, &info) ? info.p_data : nullptr;
                } else {
                    AvPlayerFrameInfo info{};
                    data = sceAvPlayerGetAudioData(game.handle, &info) ? info.p_data : nullptr;
                }
                if (data == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                mine.emplace_back(data, before);
            }
        };
        std::vector<std::thread> takers;
        for (size_t t = 0; t < handed.size(); ++t) takers.emplace_back(taker, t < 2, std::ref(handed[t]));
        std::mt19937 random{11};
        int failed_cycles = 0;
        for (int cycle = 0; cycle < 40; ++cycle) {
            // While the movie plays, and (mostly) once it has ended and its last frames are out.
            std::this_thread::sleep_for(std::chrono::microseconds(cycle % 2 == 0 ? random() % 3000
                                                                                 : 30000 + random() % 30000));
            failed_cycles += sceAvPlayerStop(game.handle) == 0 && sceAvPlayerStart(game.handle) == 0 ? 0 : 1;
        }
        running = false;
        for (std::thread& thread : takers) thread.join();
        EXPECT_EQ(failed_cycles, 0);
        size_t taken = 0, stale = 0;
        for (const auto& mine : handed) {
            for (const auto& [data, before] : mine) stale += heap.GivenBackBy(data, before) ? 1 : 0;
            taken += mine.size();
        }
        EXPECT_GT(taken, 0u);
        EXPECT_EQ(stale, 0u) << "of " << taken << " frames handed out";
    }
    EXPECT_EQ(heap.double_frees.load(), 0);
    EXPECT_EQ(heap.Held(), 0u) << "every buffer went back once the player closed";
}

// ---- damaged movies ----

// Each damaged packet costs its own frames, and each picture that cannot be handed out (larger
// than the buffers made at the start) only itself: the game gets every picture that fits and
// decodes, and one StateStop at the end. Padding before the streams is read in few of the game's
// reads, which are slow here; a movie that shows no stream in as much as the player looks
// through is refused.
TEST_F(AvPlayerLibrary, DamagedMoviesPlayWhatDecodesAndEndWithAnEvent) {
    const struct {
        const char* movie;
        const char* counted; // the movie whose pictures all come; none: the movie is refused
    } table[] = {
        {"bad_aac.mp4", "bad_aac.mp4"},
        {"bad_slice.mp4", "bad_slice.mp4"},
        {"cut.mp4", "cut.mp4"},
        {"growing.ts", "small.ts"}, // then pictures larger than the buffers
        {"padded.ts", "clip.ts"},
        {"padded_far.ts", nullptr},
    };
    // Reading 4 KiB at a time, AddSource took 1221 such reads of padded.ts and finding its
    // streams 2115 more; in blocks that grow from 4 KiB to 256 KiB as the file is read on, they
    // take 10 and 38 (padded_far.ts: 10 and 70, to the 16 MiB that are looked through).
    constexpr int kMostReadsToOpen = 12;
    constexpr int kMostReadsToFindStreams = 88;
    for (const auto& c : table) {
        SCOPED_TRACE(c.movie);
        Game game;
        std::atomic<int> reads{0};
        game.files.read_override = [&](u8* buffer, u64 position, u32 length) -> s32 {
            ++reads;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return static_cast<s32>(::pread(game.files.fd, buffer, length, static_cast<off_t>(position)));
        };
        testing::internal::CaptureStderr();
        ASSERT_TRUE(game.Open(c.movie));
        EXPECT_LE(reads.load(), kMostReadsToOpen);
        const s32 streams = sceAvPlayerStreamCount(game.handle);
        EXPECT_LE(reads.load(), kMostReadsToFindStreams);
        if (c.counted == nullptr) {
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(streams, 0);
            ASSERT_TRUE(game.recorder.WaitForCount(AvPlayerEvents::WarningId, 1));
            std::lock_guard guard{game.recorder.lock};
            EXPECT_EQ(game.recorder.warnings, std::vector<u32>{static_cast<u32>(ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED)});
            EXPECT_NE(log.find("No playable stream found in 16 MiB of the movie"), std::string::npos) << log;
            continue;
        }
        ASSERT_GT(streams, 0);
        ASSERT_TRUE(game.recorder.WaitForCount(AvPlayerEvents::StateReady, 1));
        for (s32 id = 0; id < streams; ++id) sceAvPlayerEnableStream(game.handle, static_cast<u32>(id));
        ASSERT_EQ(sceAvPlayerStart(game.handle), 0);
        const int pictures = game.Drain();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pictures, media::probe_frame_count((TestMovies().app0 / c.counted).string()));
        EXPECT_TRUE(game.recorder.WaitForCount(AvPlayerEvents::StateStop, 1));
        EXPECT_EQ(game.recorder.Count(AvPlayerEvents::WarningId), 0);
        if (std::string(c.movie) == "growing.ts") {
            const std::string line = "Video frame 128x128 does not fit the 6144-byte buffer";
            const size_t at = log.find(line);
            EXPECT_NE(at, std::string::npos) << log;
            EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "once a run";
        }
    }
}

// ---- answers to the game ----

TEST_F(AvPlayerLibrary, AnswersToMissingHandlesRecordsAndCallbacks) {
    AvPlayerFrameInfo frame{};
    AvPlayerStreamInfo info{};
    AvPlayerPostInitData post{};
    AvPlayerSourceDetails details{};
    EXPECT_EQ(sceAvPlayerCurrentTime(nullptr), 0xFFFFFFFF806A0001ull);
    EXPECT_FALSE(sceAvPlayerIsActive(nullptr));
    EXPECT_FALSE(sceAvPlayerGetAudioData(nullptr, &frame));
    EXPECT_FALSE(sceAvPlayerGetVideoData(nullptr, &frame));
    for (const s32 answer :
         {sceAvPlayerAddSource(nullptr, "/app0/clip.mp4"), sceAvPlayerAddSourceEx(nullptr, AvPlayerUriType::Source, &details),
          sceAvPlayerClose(nullptr), sceAvPlayerDisableStream(nullptr, 0), sceAvPlayerEnableStream(nullptr, 0),
          sceAvPlayerGetStreamInfo(nullptr, 0, &info), sceAvPlayerJumpToTime(nullptr, 0), sceAvPlayerPause(nullptr),
          sceAvPlayerPostInit(nullptr, &post), sceAvPlayerResume(nullptr),
          sceAvPlayerSetAvSyncMode(nullptr, AvPlayerAvSyncMode::None), sceAvPlayerSetLooping(nullptr, true),
          sceAvPlayerSetTrickSpeed(nullptr, 2), sceAvPlayerStart(nullptr), sceAvPlayerStop(nullptr),
          sceAvPlayerStreamCount(nullptr), sceAvPlayerInitEx(nullptr, nullptr)}) {
        EXPECT_EQ(answer, kInvalid);
    }

    // Every allocator is required.
    AvPlayerInitData init = InitData(nullptr);
    init.memory_replacement.deallocate_texture = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sceAvPlayerInit(&init), nullptr);
    EXPECT_EQ(sceAvPlayerInit(nullptr), nullptr);
    AvPlayerInitDataEx init_ex{};
    init_ex.memory_replacement = init.memory_replacement;
    AvPlayerHandle handle = nullptr;
    EXPECT_EQ(sceAvPlayerInitEx(&init_ex, &handle), kInvalid);
    EXPECT_EQ(handle, nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("All allocators are required for AvPlayer Initialisation.", at)) != std::string::npos; ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u);
}

TEST_F(AvPlayerLibrary, AnswersOfAPlayerWithoutAndWithASource) {
    Game game;
    game.handle = sceAvPlayerInit(&game.init);
    ASSERT_NE(game.handle, nullptr);
    const AvPlayerHandle h = game.handle;
    AvPlayerStreamInfo info{};
    AvPlayerPostInitData post{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(sceAvPlayerStart(h), kFailed);
    EXPECT_EQ(sceAvPlayerSetLooping(h, true), kFailed);
    EXPECT_EQ(sceAvPlayerStreamCount(h), kFailed);
    EXPECT_EQ(sceAvPlayerGetStreamInfo(h, 0, &info), kFailed);
    EXPECT_EQ(sceAvPlayerCurrentTime(h), 0u);
    EXPECT_EQ(sceAvPlayerPostInit(h, &post), 0);
    EXPECT_EQ(sceAvPlayerJumpToTime(h, 1000), 0);
    EXPECT_EQ(sceAvPlayerSetTrickSpeed(h, 2), 0);
    EXPECT_EQ(sceAvPlayerDisableStream(h, 0), 0);
    EXPECT_EQ(sceAvPlayerChangeStream(), 0);
    EXPECT_EQ(sceAvPlayerSetLogCallback(nullptr, nullptr), 0);
    EXPECT_EQ(sceAvPlayerAddSource(h, nullptr), kInvalid);
    EXPECT_EQ(sceAvPlayerAddSource(h, "/app0/LIST.M3U8"), ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED);
    // Source descriptions: the kind of name, its length and where it lies.
    void* unmapped = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unmapped, MAP_FAILED);
    const std::string long_name(1024, 'a');
    const struct {
        AvPlayerUriType uri_type;
        const char* name;
        u32 length;
    } invalid[] = {
        {AvPlayerUriType{1}, "/app0/clip.mp4", 14},
        {AvPlayerUriType::Source, nullptr, 14},
        {AvPlayerUriType::Source, "/app0/clip.mp4", 0},
        {AvPlayerUriType::Source, long_name.c_str(), 1024},
        {AvPlayerUriType::Source, static_cast<const char*>(unmapped), 14},
    };
    for (const auto& c : invalid) {
        AvPlayerSourceDetails details{};
        details.uri = {c.name, c.length};
        EXPECT_EQ(sceAvPlayerAddSourceEx(h, c.uri_type, &details), kInvalid) << c.length;
    }
    ::munmap(unmapped, 4096);
    EXPECT_EQ(sceAvPlayerAddSourceEx(h, AvPlayerUriType::Source, nullptr), kInvalid);
    // An explicit type is not second-guessed by the extension: the open itself fails.
    AvPlayerSourceDetails hls_name{};
    hls_name.uri = {"/app0/missing.m3u8", 18};
    hls_name.source_type = AvPlayerSourceType::FileMp4;
    EXPECT_EQ(sceAvPlayerAddSourceEx(h, AvPlayerUriType::Source, &hls_name), kFailed);
    // The name ends at its terminator when the game gives a longer length.
    AvPlayerSourceDetails details{};
    char name[64] = "/app0/clip.mp4";
    details.uri = {name, sizeof(name)};
    EXPECT_EQ(sceAvPlayerAddSourceEx(h, AvPlayerUriType::Source, &details), 0);
    EXPECT_EQ(sceAvPlayerPause(h), kFailed); // still adding the source
    EXPECT_EQ(sceAvPlayerAddSource(h, "/app0/clip.mp4"), kFailed);
    const std::string log = testing::internal::GetCapturedStderr();
    for (const char* line : {"Could not start playback.", "Could not set loop flag. No source.",
                             "Could not get stream count. No source.", "Could not get stream 0 info. No source.",
                             "Could not get current time. No source.", "(STUBBED) called, time (msec) = 1000",
                             "(STUBBED) called speed = 2", "HTTP Live Streaming is not implemented",
                             "Could not pause playback.", "Only one source is supported."}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    ASSERT_TRUE(game.recorder.WaitForCount(AvPlayerEvents::StateReady, 1));
    EXPECT_EQ(sceAvPlayerStreamCount(h), 2);
    EXPECT_EQ(sceAvPlayerSetLooping(h, false), 0);
}

TEST_F(AvPlayerLibrary, ThreeOfFourFileCallbacksOpenByPath) {
    Game game;
    game.init.file_replacement.size = nullptr;
    ASSERT_TRUE(game.Play("clip.mp4"));
    EXPECT_GT(game.Drain(), 0);
    EXPECT_EQ(game.files.opens, 0);
}

TEST_F(AvPlayerLibrary, LoopingWarnsAtEachRestart) {
    Game game;
    ASSERT_TRUE(game.PlayLooping("clip.mp4"));
    const long per_pass = ClipFrames();
    int pictures = 0;
    ASSERT_TRUE(WaitFor([&] {
        AvPlayerFrameInfoEx video{};
        pictures += sceAvPlayerGetVideoDataEx(game.handle, &video) ? 1 : 0;
        return pictures > 2 * per_pass && game.recorder.Count(AvPlayerEvents::WarningId) >= 2;
    }));
    EXPECT_EQ(game.recorder.Count(AvPlayerEvents::StateStop), 0);
    std::lock_guard guard{game.recorder.lock};
    for (const u32 warning : game.recorder.warnings) {
        EXPECT_EQ(warning, static_cast<u32>(ORBIS_AVPLAYER_ERROR_WAR_LOOPING_BACK));
    }
}

// ---- registration ----

TEST(AvPlayerRegistration, TheTableHoldsTheTwentySixFunctionsUnderTheirNids) {
    const std::size_t before = Core::Loader::RegisteredSymbols().size();
    Core::Loader::SymbolsResolver resolver;
    RegisterLib(&resolver);
    const auto& symbols = Core::Loader::RegisteredSymbols();
#define ROW(nid, function) {nid, reinterpret_cast<u64>(&function)}
    const struct {
        const char* nid;
        u64 handler;
    } expected[] = {
        ROW("KMcEa+rHsIo", sceAvPlayerAddSource),     ROW("x8uvuFOPZhU", sceAvPlayerAddSourceEx),
        ROW("buMCiJftcfw", sceAvPlayerChangeStream),  ROW("NkJwDzKmIlw", sceAvPlayerClose),
        ROW("wwM99gjFf1Y", sceAvPlayerCurrentTime),   ROW("BOVKAzRmuTQ", sceAvPlayerDisableStream),
        ROW("ODJK2sn9w4A", sceAvPlayerEnableStream),  ROW("Wnp1OVcrZgk", sceAvPlayerGetAudioData),
        ROW("d8FcbzfAdQw", sceAvPlayerGetStreamInfo), ROW("o3+RWnHViSg", sceAvPlayerGetVideoData),
        ROW("JdksQu8pNdQ", sceAvPlayerGetVideoDataEx), ROW("aS66RI0gGgo", sceAvPlayerInit),
        ROW("o9eWRkSL+M4", sceAvPlayerInitEx),        ROW("UbQoYawOsfY", sceAvPlayerIsActive),
        ROW("XC9wM+xULz8", sceAvPlayerJumpToTime),    ROW("9y5v+fGN4Wk", sceAvPlayerPause),
        ROW("HD1YKVU26-M", sceAvPlayerPostInit),      ROW("w5moABNwnRY", sceAvPlayerResume),
        ROW("k-q+xOxdc3E", sceAvPlayerSetAvSyncMode), ROW("eBTreZ84JFY", sceAvPlayerSetLogCallback),
        ROW("OVths0xGfho", sceAvPlayerSetLooping),    ROW("av8Z++94rs0", sceAvPlayerSetTrickSpeed),
        ROW("ET4Gr-Uu07s", sceAvPlayerStart),         ROW("ZC17w3vB5Lo", sceAvPlayerStop),
        ROW("hdTyRzCXQeQ", sceAvPlayerStreamCount),   ROW("yN7Jhuv8g24", sceAvPlayerVprintf),
    };
#undef ROW
    ASSERT_EQ(symbols.size() - before, std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Core::Loader::Symbol& symbol = symbols[before + i];
        EXPECT_EQ(symbol.nid, expected[i].nid);
        EXPECT_EQ(symbol.library, "libSceAvPlayer");
        EXPECT_EQ(symbol.module, "libSceAvPlayer");
        EXPECT_EQ(symbol.address, expected[i].handler) << symbol.nid;
        // sceAvPlayerPrintf cannot be bound.
        EXPECT_NE(symbol.address, reinterpret_cast<u64>(&sceAvPlayerPrintf));
    }
}

} // namespace
} // namespace avplayer_library_test
