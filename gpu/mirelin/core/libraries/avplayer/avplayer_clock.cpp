#include "core/libraries/avplayer/avplayer_clock.h"

#include <algorithm>

namespace Libraries::AvPlayer {

void PlaybackClock::SetNow(Now now) {
    std::lock_guard guard{m_mutex};
    m_now = now;
}

PlaybackClock::TimePoint PlaybackClock::Read() {
    std::lock_guard guard{m_mutex};
    return m_now();
}

s64 PlaybackClock::ReadNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Read().time_since_epoch()).count();
}

void PlaybackClock::Start() {
    std::lock_guard guard{m_mutex};
    m_start_time = m_now();
    m_audio_absent = false;
    m_shown_pass = 0;
    m_audio_end_ns = 0;
}

void PlaybackClock::Stop() {
    std::lock_guard guard{m_mutex};
    m_last_audio_ns.reset();
    m_last_data_time.reset();
    m_start_time.reset();
    m_pause_time = {};
    m_pause_duration = {};
    m_audio_end_ns = 0;
    m_paused.store(false);
}

bool PlaybackClock::Started() {
    std::lock_guard guard{m_mutex};
    return m_start_time.has_value();
}

void PlaybackClock::Pause() {
    std::lock_guard guard{m_mutex};
    m_pause_time = m_now();
    m_paused.store(true);
}

void PlaybackClock::Resume() {
    std::lock_guard guard{m_mutex};
    m_pause_duration += m_now() - m_pause_time;
    m_paused.store(false);
}

u64 PlaybackClock::NanosLocked(TimePoint now, const Audio& audio) {
    if (!m_start_time.has_value()) {
        return 0;
    }
    const TimePoint at = m_paused.load() ? m_pause_time : now;
    TimePoint since = *m_start_time;
    u64 base = 0;
    std::optional<u64> hold;
    if (m_last_data_time.has_value()) {
        since = *m_last_data_time;
        base = m_last_audio_ns.value_or(0);
    } else if (audio.played && !m_audio_absent) {
        // Until the game takes audio the clock waits for it where it begins, unless the audio
        // stream has nothing to give (no samples, or none for a while): then it runs from the
        // start.
        if (audio.idle || audio.drained) {
            m_audio_absent = true;
        } else {
            hold = audio.first_due.value_or(0) * kNanosPerMilli;
        }
    }
    const s64 elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(at - since - m_pause_duration).count();
    const u64 run = base + (elapsed > 0 ? static_cast<u64>(elapsed) : 0);
    return hold.has_value() ? std::min(run, *hold) : run;
}

u64 PlaybackClock::Millis(const Audio& audio) {
    std::lock_guard guard{m_mutex};
    return MillisLocked(m_now(), audio);
}

u64 PlaybackClock::HandOutLimit(bool video, const Audio& audio) {
    std::lock_guard guard{m_mutex};
    const u64 clock = NanosLocked(m_now(), audio);
    // Audio may be taken up to the bound ahead while the audio handed out before still plays;
    // the first of a run, and the first after a gap, wait for their time.
    const bool flowing = !video && m_last_data_time.has_value() && clock <= m_audio_end_ns;
    return clock / kNanosPerMilli + (flowing ? kAudioLeadMillis : 0);
}

void PlaybackClock::VideoHandedOut(u64 pass) {
    std::lock_guard guard{m_mutex};
    if (!m_last_data_time.has_value()) {
        m_shown_pass = pass;
    }
}

void PlaybackClock::AudioHandedOut(u64 due, u64 length, u64 pass, bool late, const Audio& audio) {
    std::lock_guard guard{m_mutex};
    const TimePoint now = m_now();
    const u64 clock = NanosLocked(now, audio);
    const u64 due_ns = due * kNanosPerMilli;
    // The clock goes back to when an audio frame is due when the game takes it late: the
    // pictures wait for the audio. Audio the game takes ahead (into a buffer of its own, or as
    // fast as it is given) plays only later, and leaves the clock where it is, to the nanosecond:
    // it is set again at every frame handed out. Audio that the source itself had only after its
    // time (a transport stream gives its last audio at the end of the file), or that comes after
    // the clock ran without audio, leaves it too.
    u64 anchor = std::min(due_ns, clock);
    if ((m_last_data_time.has_value() || m_audio_absent) && due_ns < clock &&
        (late || !m_last_data_time.has_value())) {
        anchor = clock;
    }
    // What the game holds of the audio plays out when the last frame it took has played.
    m_audio_end_ns = std::max(anchor, due_ns) + length * kNanosPerMilli;
    m_last_audio_ns = anchor;
    m_last_data_time = now;
    m_pause_duration = {};
    if (m_paused.load()) {
        m_pause_time = now;
    }
    m_shown_pass = pass;
}

u64 PlaybackClock::Position(bool active, u64 duration, std::optional<u64> ended_at, const Audio& audio) {
    std::lock_guard guard{m_mutex};
    if (!m_start_time.has_value()) {
        return 0;
    }
    if (!active) {
        return ended_at.has_value() && (duration == 0 || *ended_at < duration) ? *ended_at : duration;
    }
    const u64 run = MillisLocked(m_now(), audio);
    const u64 position = run > m_shown_pass ? run - m_shown_pass : 0;
    // Following the audio handed out, the clock may run past the duration; from the start it
    // stops there.
    return m_last_data_time.has_value() || duration == 0 ? position : std::min(position, duration);
}

} // namespace Libraries::AvPlayer
