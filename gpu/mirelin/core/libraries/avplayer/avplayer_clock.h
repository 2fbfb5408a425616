// The playback clock of a movie source: the time on the run's timeline at which frames are
// due. With audio it follows the audio the game takes: an audio frame handed out sets it to when
// that frame is due, and it runs on from there; but never forward, since audio the game takes
// ahead plays only later (a game gets it at most kAudioLeadMillis ahead). Until the game has
// taken audio it runs from the start up to where the audio begins and waits there for the game
// to take it (at 0 for a movie whose audio begins with it), unless the audio stream has nothing
// to give. Without audio it runs from the start. Pauses freeze it. Written by the source's start, stop, pause, resume
// and hand-outs, read on any thread: everything is under the clock's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "core/libraries/avplayer/avplayer_common.h"

namespace Libraries::AvPlayer {

class PlaybackClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Now = TimePoint (*)();

    // The furthest ahead of the clock the game may take audio while the audio it took before has
    // not played out (as an audio port fills its buffer); the clock stays where it is, so that
    // pictures are never handed out before their time. Audio after a gap in the stream, or the
    // first of a run, is handed out only once due.
    static constexpr u64 kAudioLeadMillis = 500;

    // What the source tells the clock of the audio stream, read before each use.
    struct Audio {
        bool played = false;
        // No packet of it came while the demuxer read on (it has ended, is sparse or has none).
        bool idle = false;
        // The demuxer finished and none of it waits for the game.
        bool drained = false;
        // When the run's first audio frame is due: once decoded, that frame's time; before, where
        // the stream begins.
        std::optional<u64> first_due;
    };

    // The time source, steady_clock::now unless replaced (before a start).
    void SetNow(Now now);
    TimePoint Read();
    s64 ReadNanoseconds();

    void Start();
    void Stop();
    bool Started();
    void Pause();
    void Resume();
    bool Paused() const {
        return m_paused.load();
    }

    // The run's clock in milliseconds, the passes of a looping movie included.
    u64 Millis(const Audio& audio);
    // The latest due time a video or audio frame may have to be handed out now.
    u64 HandOutLimit(bool video, const Audio& audio);
    // A frame due at `due` (its pass `pass`, its own timestamp `due - pass`) went to the game; an
    // audio frame plays for `length`, and was `late` when it came only once the clock had passed
    // its time.
    void VideoHandedOut(u64 pass);
    void AudioHandedOut(u64 due, u64 length, u64 pass, bool late, const Audio& audio);
    // The playback position in milliseconds: within the pass of what the game was last handed.
    // At the end (`active` false) the end of what was played: `ended_at` when the movie ended
    // before its duration, else the duration.
    u64 Position(bool active, u64 duration, std::optional<u64> ended_at, const Audio& audio);

private:
    // The run's clock in nanoseconds: kept exact, since the audio hand-outs set it again dozens of
    // times a second and any rounding there would add up.
    u64 NanosLocked(TimePoint now, const Audio& audio);
    u64 MillisLocked(TimePoint now, const Audio& audio) {
        return NanosLocked(now, audio) / kNanosPerMilli;
    }

    static constexpr u64 kNanosPerMilli = 1'000'000;

    std::mutex m_mutex;
    Now m_now = &std::chrono::steady_clock::now;
    std::atomic<bool> m_paused{false};
    // Set by the audio handed out: the clock was at `m_last_audio_ns` when it was handed out at
    // `m_last_data_time`, and runs from there. `m_audio_end_ns` is when it has played out.
    std::optional<u64> m_last_audio_ns;
    std::optional<TimePoint> m_last_data_time;
    u64 m_audio_end_ns = 0;
    std::optional<TimePoint> m_start_time;
    TimePoint m_pause_time{};
    // The paused time since the clock was last set.
    std::chrono::steady_clock::duration m_pause_duration{};
    // The audio stream had nothing to give before the game took any: the clock ran from the start.
    bool m_audio_absent = false;
    // The pass of what the game was last handed, which the position leaves out.
    u64 m_shown_pass = 0;
};

} // namespace Libraries::AvPlayer
