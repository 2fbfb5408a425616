#include "core/libraries/avplayer/avplayer_state.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "common/assert.h"
#include "common/log.h"
#include "common/thread.h"
#include "core/libraries/avplayer/avplayer_source.h"

namespace Libraries::AvPlayer {

namespace {

constexpr auto kControllerIdle = std::chrono::milliseconds(5);
// Buffered video packets that end buffering, and that keep playing.
constexpr u32 kBufferingEnd = 10;
constexpr u32 kPlayingFloor = 0;

constexpr std::array<std::string_view, 15> kStateNames{
    "Unknown", "Initial", "AddingSource", "Ready",     "Play",      "Stop",     "EndOfFile", "Pause",
    "C0x08",   "Jump",    "TrickMode",    "C0x0B",     "Buffering", "Starting", "Error"};

} // namespace

std::string_view AvStateName(AvState state) {
    const auto index = static_cast<u32>(state);
    return index < kStateNames.size() ? kStateNames[index] : std::string_view{};
}

std::string_view AvPlayerEventName(AvPlayerEvents event) {
    switch (event) {
    case AvPlayerEvents::StateStop:
        return "StateStop";
    case AvPlayerEvents::StateReady:
        return "StateReady";
    case AvPlayerEvents::StatePlay:
        return "StatePlay";
    case AvPlayerEvents::StatePause:
        return "StatePause";
    case AvPlayerEvents::StateBuffering:
        return "StateBuffering";
    case AvPlayerEvents::TimedTextDelivery:
        return "TimedTextDelivery";
    case AvPlayerEvents::WarningId:
        return "WarningId";
    case AvPlayerEvents::Encryption:
        return "Encryption";
    case AvPlayerEvents::DrmError:
        return "DrmError";
    }
    return {};
}

thread_local const GameCallScope* GameCallScope::t_innermost = nullptr;

bool GameCallScope::Inside(const void* player) {
    for (const GameCallScope* scope = t_innermost; scope != nullptr; scope = scope->m_outer) {
        if (scope->m_player == player) {
            return true;
        }
    }
    return false;
}

// ---- events to the game ----

void AvPlayerState::Outgoing::Add(AvPlayerEvents event, std::optional<u32> warning) {
    ASSERT_MSG(m_count < m_items.size(), "too many events for one operation");
    m_items[m_count++] = {event, warning.value_or(0), warning.has_value()};
}

void AvPlayerState::Outgoing::SendFrom(AvPlayerState& state) {
    // Inside one of the player's event callbacks the game's next callback would nest in it (and
    // a callback that restarts the movie on StateStop would recurse without end): the controller
    // sends these events once the game's callback has returned.
    const bool defer = GameCallScope::Inside(&state);
    for (std::size_t i = 0; i < m_count; ++i) {
        Item& item = m_items[i];
        if (defer && !item.has_warning) {
            state.QueueGameEvent(item.event);
        } else {
            state.EmitEvent(item.event, item.has_warning ? &item.warning : nullptr);
        }
    }
    m_count = 0;
}

void AvPlayerState::QueueGameEvent(AvPlayerEvents event) {
    PostEvent(AvPlayerEvent{AvEventType::GameEvent, {.game_event = event}});
}

void AvPlayerState::PostEvent(AvPlayerEvent event) {
    m_event_queue.Push(std::move(event));
    // Under the controller's mutex: it cannot be between its look at the queue and its wait.
    std::lock_guard guard{m_controller_mutex};
    m_controller_wake.notify_all();
}

void AvPlayerState::EmitEvent(AvPlayerEvents event_id, void* event_data) {
    LOG_INFO(Lib_AvPlayer, "Sending event to the game: id = {}", AvPlayerEventName(event_id));
    const AvPlayerEventCallback callback = m_init_data.event_replacement.event_callback;
    if (callback != nullptr) {
        callback(this, event_id, 0, event_data);
    }
}

void AvPlayerState::PassToGame(AvPlayerEvents event_id, void* event_data) {
    if (m_event_replacement.event_callback != nullptr) {
        GameCallScope scope{this};
        m_event_replacement.event_callback(m_event_replacement.object_ptr, event_id, 0, event_data);
    }
}

void PS4_SYSV_ABI AvPlayerState::DefaultEventCallback(void* handle, AvPlayerEvents event_id, s32 /*source_id*/,
                                                      void* event_data) {
    static_cast<AvPlayerState*>(handle)->PassToGame(event_id, event_data);
}

void PS4_SYSV_ABI AvPlayerState::AutoPlayEventCallback(void* handle, AvPlayerEvents event_id, s32 /*source_id*/,
                                                       void* event_data) {
    auto* self = static_cast<AvPlayerState*>(handle);
    if (event_id == AvPlayerEvents::StateReady) {
        self->AutoPlay();
    } else {
        self->PassToGame(event_id, event_data);
    }
}

void AvPlayerState::AutoPlay() {
    const s32 count = GetStreamCount();
    if (count <= 0) {
        Stop();
        return;
    }
    // The first stream of each type, or the last one in the default language.
    const std::string_view language{m_default_language.data(), strnlen(m_default_language.data(), 4)};
    std::array<std::optional<u32>, 3> chosen{}; // video, audio, timed text
    for (u32 id = 0; id < static_cast<u32>(count); ++id) {
        AvPlayerStreamInfo info{};
        if (!GetStreamInfo(id, info)) {
            Stop();
            return;
        }
        const u8* code = nullptr;
        switch (info.type) {
        case AvPlayerStreamType::Video:
            code = info.details.video.language_code;
            break;
        case AvPlayerStreamType::Audio:
            code = info.details.audio.language_code;
            break;
        case AvPlayerStreamType::TimedText:
            code = info.details.subs.language_code;
            break;
        default:
            continue;
        }
        const auto* text = reinterpret_cast<const char*>(code);
        const std::string_view stream_language{text, strnlen(text, 4)};
        std::optional<u32>& choice = chosen[static_cast<u32>(info.type)];
        if (!choice.has_value() || (!language.empty() && stream_language == language)) {
            choice = id;
        }
    }
    for (const std::optional<u32>& id : chosen) {
        if (id.has_value()) {
            EnableStream(*id);
        }
    }
    Start();
}

std::optional<AvPlayerEvents> AvPlayerState::StateEvent(AvState state) {
    switch (state) {
    case AvState::Ready:
        return AvPlayerEvents::StateReady;
    case AvState::Play:
        return AvPlayerEvents::StatePlay;
    case AvState::Stop:
        return AvPlayerEvents::StateStop;
    case AvState::Pause:
        return AvPlayerEvents::StatePause;
    case AvState::Buffering:
        return AvPlayerEvents::StateBuffering;
    default:
        return std::nullopt;
    }
}

// ---- construction and destruction ----

AvPlayerState::AvPlayerState(const AvPlayerInitData& init_data)
    : m_init_data{init_data}, m_event_replacement{init_data.event_replacement} {
    m_auto_start = m_event_replacement.event_callback == nullptr || init_data.auto_start;
    m_init_data.event_replacement = {this, m_auto_start ? &AutoPlayEventCallback : &DefaultEventCallback};
    if (init_data.default_language != nullptr) {
        for (std::size_t i = 0; i < m_default_language.size(); ++i) {
            m_default_language[i] = init_data.default_language[i];
            if (m_default_language[i] == '\0') {
                break;
            }
        }
    }
    SetStateDirect(AvState::Initial);
    StartControllerThread();
}

AvPlayerState::~AvPlayerState() {
    // The controller first: an event it is processing may still start or stop the source (a
    // probe it is running ends at the stop).
    m_controller_thread.Stop();
    StreamsFound();
    // The close waits for a change that runs.
    std::unique_lock change{m_change};
    std::unique_ptr<AvPlayerSource> source;
    {
        std::unique_lock lock{m_source_mutex};
        source = std::move(m_up_source);
    }
    // Its threads stop, every buffer goes back to the game and the game's file is closed, with no
    // lock of the player held.
    source.reset();
    change.unlock();
    m_event_queue.Clear();
}

void AvPlayerState::PostInit(const AvPlayerPostInitData& post_init_data) {
    m_post_init_data = post_init_data;
}

bool AvPlayerState::IsOwnThread() const {
    return std::this_thread::get_id() == m_controller_thread_id.load() || GameCallScope::Inside(this);
}

// ---- state changes ----

bool AvPlayerState::IsStateTransitionValid(AvState current, AvState next) {
    switch (next) {
    case AvState::Play:
        return current != AvState::Stop && current != AvState::EndOfFile && current != AvState::Error;
    case AvState::Pause:
        return current != AvState::Stop && current != AvState::EndOfFile && current != AvState::Starting &&
               current != AvState::Error && current != AvState::Pause;
    case AvState::Jump:
        return current != AvState::Stop && current != AvState::EndOfFile && current != AvState::TrickMode &&
               current != AvState::Starting && current != AvState::Error;
    case AvState::TrickMode:
        return current != AvState::Stop && current != AvState::EndOfFile && current != AvState::Jump &&
               current != AvState::Starting && current != AvState::Error;
    case AvState::Buffering:
        return current != AvState::Stop && current != AvState::EndOfFile && current != AvState::Pause &&
               current != AvState::Starting && current != AvState::Error;
    default:
        return true;
    }
}

void AvPlayerState::SetStateDirect(AvState state) {
    std::lock_guard guard{m_state_machine_mutex};
    m_previous_state.store(m_current_state.load());
    m_current_state.store(state);
}

bool AvPlayerState::SetStateLocked(AvState state) {
    const AvState current = m_current_state.load();
    if (!IsStateTransitionValid(current, state)) {
        LOG_ERROR(Lib_AvPlayer, "Invalid state transition: {} -> {}", AvStateName(current), AvStateName(state));
        return false;
    }
    m_previous_state.store(current);
    m_current_state.store(state);
    return true;
}

bool AvPlayerState::SetState(AvState state) {
    std::lock_guard guard{m_state_machine_mutex};
    return SetStateLocked(state);
}

bool AvPlayerState::SetStateFrom(AvState expected, AvState state) {
    std::lock_guard guard{m_state_machine_mutex};
    return m_current_state.load() == expected && SetStateLocked(state);
}

// ---- changes of the source ----

void ChangeLock::lock() {
    std::unique_lock guard{m_mutex};
    m_released.wait(guard, [this] { return !m_held; });
    m_held = true;
}

bool ChangeLock::try_lock() {
    std::lock_guard guard{m_mutex};
    return !std::exchange(m_held, true);
}

void ChangeLock::unlock() {
    {
        std::lock_guard guard{m_mutex};
        m_held = false;
    }
    m_released.notify_one();
}

std::unique_lock<ChangeLock> AvPlayerState::ClaimChange(std::string_view operation) {
    if (std::this_thread::get_id() == m_controller_thread_id.load()) {
        return std::unique_lock{m_change};
    }
    std::unique_lock change{m_change, std::try_to_lock};
    if (!change.owns_lock()) {
        LOG_ERROR(Lib_AvPlayer, "Could not {}: another change of the source is in progress.", operation);
    }
    return change;
}

void AvPlayerState::WaitForStreams() {
    if (std::this_thread::get_id() == m_controller_thread_id.load()) {
        return;
    }
    std::unique_lock guard{m_streams_mutex};
    m_streams_found.wait(guard, [this] { return !m_finding_streams; });
}

void AvPlayerState::StreamsFound() {
    {
        std::lock_guard guard{m_streams_mutex};
        m_finding_streams = false;
    }
    m_streams_found.notify_all();
}

AvPlayerSource* AvPlayerState::CurrentSource() {
    std::shared_lock lock{m_source_mutex};
    return m_up_source.get();
}

// ---- the game's operations ----

bool AvPlayerState::AddSource(std::string_view path, AvPlayerSourceType /*source_type*/) {
    if (path.empty()) {
        LOG_ERROR(Lib_AvPlayer, "File path is empty.");
        return false;
    }
    // A player that has its source says so, whatever change of it runs (the controller may be
    // finding its streams); without one, adding it is the change.
    const auto has_source = [this] {
        if (CurrentSource() == nullptr) {
            return false;
        }
        LOG_ERROR(Lib_AvPlayer, "Only one source is supported.");
        return true;
    };
    if (has_source()) {
        return false;
    }
    const std::unique_lock change = ClaimChange("add a source");
    if (!change.owns_lock() || has_source()) {
        return false;
    }
    // Opening reads the movie through the game's file callbacks; the source is published once
    // it is open. A source that fails to open closes the game's file as it goes.
    auto source = std::make_unique<AvPlayerSource>(*this);
    if (!source->Init(m_init_data, path)) {
        SetStateDirect(AvState::Error);
        return false;
    }
    {
        std::unique_lock lock{m_source_mutex};
        m_up_source = std::move(source);
    }
    SetStateDirect(AvState::AddingSource);
    {
        std::lock_guard guard{m_streams_mutex};
        m_finding_streams = true;
    }
    PostEvent(AvPlayerEvent{AvEventType::AddSource, {.num_frames = 0}});
    return true;
}

s32 AvPlayerState::GetStreamCount() {
    WaitForStreams();
    std::shared_lock lock{m_source_mutex};
    if (m_up_source == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "Could not get stream count. No source.");
        return -1;
    }
    return m_up_source->GetStreamCount();
}

bool AvPlayerState::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    WaitForStreams();
    std::shared_lock lock{m_source_mutex};
    if (m_up_source == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "Could not get stream {} info. No source.", stream_index);
        return false;
    }
    return m_up_source->GetStreamInfo(stream_index, info);
}

bool AvPlayerState::EnableStream(u32 stream_index) {
    WaitForStreams();
    // A start reads the enabled streams.
    const std::unique_lock change = ClaimChange("enable a stream");
    if (!change.owns_lock()) {
        return false;
    }
    AvPlayerSource* source = CurrentSource();
    return source != nullptr && source->EnableStream(stream_index);
}

bool AvPlayerState::StopClaimed(Outgoing& out) {
    AvPlayerSource* source = CurrentSource();
    if (source == nullptr || m_current_state.load() == AvState::Stop) {
        return false;
    }
    if (source->HasRunningThreads()) {
        // Stopped from here on: a pause is refused, and the end of the file that the demuxer may
        // report while it stops changes nothing.
        SetStateDirect(AvState::Stop);
    }
    if (!source->Stop()) {
        return false;
    }
    // A movie that came to its end has had its StateStop.
    if (!m_eof_stop_event_sent.exchange(true)) {
        out.Add(AvPlayerEvents::StateStop);
    }
    return true;
}

bool AvPlayerState::Start() {
    Outgoing out;
    bool started = false;
    WaitForStreams();
    {
        const std::unique_lock change = ClaimChange("start playback");
        if (!change.owns_lock()) {
            return false;
        }
        AvPlayerSource* source = CurrentSource();
        const AvState current = m_current_state.load();
        // What still runs (or ended by itself and awaits its stop) is stopped first; a source
        // that never started, or whose start failed, has nothing to stop.
        const bool stop_first = current != AvState::Ready && current != AvState::Stop && source != nullptr &&
                                source->HasRunningThreads();
        if (source == nullptr || (stop_first && !StopClaimed(out))) {
            LOG_ERROR(Lib_AvPlayer, "Could not start playback.");
        } else {
            m_eof_stop_event_sent.store(false);
            {
                std::lock_guard guard{m_state_machine_mutex};
                m_eof_while_starting = false;
            }
            SetStateDirect(AvState::Starting);
            // The source's start runs the game's allocators and reads the movie.
            if (source->Start()) {
                std::lock_guard guard{m_state_machine_mutex};
                if (SetStateLocked(AvState::Play)) {
                    out.Add(AvPlayerEvents::StatePlay);
                }
                if (m_eof_while_starting) {
                    // A movie short enough to end before its start returned.
                    m_previous_state.store(AvState::Play);
                    m_current_state.store(AvState::EndOfFile);
                }
                started = true;
            } else {
                LOG_ERROR(Lib_AvPlayer, "Could not start playback.");
                SetStateDirect(AvState::Error);
            }
        }
    }
    out.SendFrom(*this);
    return started;
}

bool AvPlayerState::Stop() {
    Outgoing out;
    bool stopped = false;
    {
        const std::unique_lock change = ClaimChange("stop playback");
        if (!change.owns_lock()) {
            return false;
        }
        stopped = StopClaimed(out);
    }
    out.SendFrom(*this);
    return stopped;
}

bool AvPlayerState::Pause() {
    Outgoing out;
    {
        std::shared_lock lock{m_source_mutex};
        // The test and the change are one step, with the source's clock frozen in it: of two
        // pauses at once exactly one succeeds.
        std::lock_guard guard{m_state_machine_mutex};
        const AvState current = m_current_state.load();
        if (m_up_source == nullptr || current == AvState::Pause || current == AvState::Ready ||
            current == AvState::Initial || current == AvState::Unknown || current == AvState::AddingSource) {
            LOG_ERROR(Lib_AvPlayer, "Could not pause playback.");
            return false;
        }
        if (current == AvState::EndOfFile) {
            // The frames still queued at the end wait as well; the resume returns to the end.
            m_previous_state.store(current);
            m_current_state.store(AvState::Pause);
        } else if (!SetStateLocked(AvState::Pause)) {
            // The table first: a refused pause leaves the clock running, so that a later start
            // plays.
            return false;
        }
        m_up_source->Pause();
        out.Add(AvPlayerEvents::StatePause);
    }
    out.SendFrom(*this);
    return true;
}

bool AvPlayerState::Resume() {
    Outgoing out;
    {
        std::shared_lock lock{m_source_mutex};
        // One step, as Pause: of two resumes at once exactly one returns to the interrupted
        // state; the other finds it no longer paused.
        std::lock_guard guard{m_state_machine_mutex};
        if (m_up_source == nullptr || m_current_state.load() != AvState::Pause) {
            LOG_ERROR(Lib_AvPlayer, "Could not resume playback.");
            return false;
        }
        m_up_source->Resume();
        const AvState interrupted = m_previous_state.load();
        bool returned = false;
        if (interrupted == AvState::Buffering) {
            // The table refuses Pause -> Buffering; a pause that began while buffering goes back
            // to it, and the controller ends the buffering as usual.
            m_previous_state.store(AvState::Pause);
            m_current_state.store(AvState::Buffering);
            returned = true;
        } else {
            returned = SetStateLocked(interrupted);
        }
        if (const auto event = StateEvent(interrupted); returned && event.has_value()) {
            out.Add(*event);
        }
    }
    out.SendFrom(*this);
    return true;
}

void AvPlayerState::SetAvSyncMode(AvPlayerAvSyncMode sync_mode) {
    m_sync_mode.store(sync_mode);
}

bool AvPlayerState::GetAudioData(AvPlayerFrameInfo& audio_info) {
    std::shared_lock lock{m_source_mutex};
    return m_up_source != nullptr && m_up_source->GetAudioData(audio_info);
}

bool AvPlayerState::GetVideoData(AvPlayerFrameInfo& video_info) {
    std::shared_lock lock{m_source_mutex};
    return m_up_source != nullptr && m_up_source->GetVideoData(video_info);
}

bool AvPlayerState::GetVideoData(AvPlayerFrameInfoEx& video_info) {
    std::shared_lock lock{m_source_mutex};
    return m_up_source != nullptr && m_up_source->GetVideoData(video_info);
}

bool AvPlayerState::IsActive() {
    std::shared_lock lock{m_source_mutex};
    const AvState current = m_current_state.load();
    if (m_up_source == nullptr || current == AvState::Stop || current == AvState::Error) {
        return false;
    }
    return m_up_source->IsActive();
}

u64 AvPlayerState::CurrentTime() {
    std::shared_lock lock{m_source_mutex};
    if (m_up_source == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "Could not get current time. No source.");
        return 0;
    }
    return m_up_source->CurrentTime();
}

bool AvPlayerState::SetLooping(bool is_looping) {
    std::shared_lock lock{m_source_mutex};
    if (m_up_source == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "Could not set loop flag. No source.");
        return false;
    }
    m_up_source->SetLooping(is_looping);
    return true;
}

// ---- reports of the source ----

AvPlayerAvSyncMode AvPlayerState::GetSyncMode() {
    return m_sync_mode.load();
}

void AvPlayerState::OnWarning(u32 id) {
    PostEvent(AvPlayerEvent{AvEventType::WarningId, {.num_frames = id}});
}

void AvPlayerState::OnError() {
    SetStateDirect(AvState::Error);
    // The game hears of it, as of an error event: the controller sends the code as a warning.
    OnWarning(static_cast<u32>(ORBIS_AVPLAYER_ERROR_OPERATION_FAILED));
}

void AvPlayerState::OnEOF() {
    std::lock_guard guard{m_state_machine_mutex};
    switch (m_current_state.load()) {
    case AvState::Play:
    case AvState::Buffering:
        m_previous_state.store(m_current_state.load());
        m_current_state.store(AvState::EndOfFile);
        break;
    case AvState::Pause:
        // The pause stays; its resume returns to the end of the file.
        m_previous_state.store(AvState::EndOfFile);
        break;
    case AvState::Starting:
        m_eof_while_starting = true;
        break;
    default:
        // A stopped or failed run does not end as if it had played.
        break;
    }
}

// ---- the controller thread ----

void AvPlayerState::StartControllerThread() {
    m_controller_thread.Run([this](std::stop_token stop) { AvControllerThread(stop); });
}

void AvPlayerState::AvControllerThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Mirelin:AvController");
    m_controller_thread_id.store(std::this_thread::get_id());
    // Events wait while a jump is in progress.
    const auto has_event = [this] {
        return m_event_queue.Size() != 0 && m_current_state.load() != AvState::Jump;
    };
    while (!stop.stop_requested()) {
        if (has_event()) {
            ProcessEvent(stop);
            continue;
        }
        {
            std::unique_lock guard{m_controller_mutex};
            m_controller_wake.wait_for(guard, stop, kControllerIdle, has_event);
        }
        if (!stop.stop_requested()) {
            UpdateBufferingState();
        }
    }
}

void AvPlayerState::ProcessEvent(std::stop_token stop) {
    Outgoing out;
    {
        std::optional<AvPlayerEvent> event;
        {
            std::lock_guard handler{m_event_handler_mutex};
            event = m_event_queue.Pop();
        }
        if (!event.has_value()) {
            return;
        }
        switch (event->event) {
        case AvEventType::WarningId:
            out.Add(AvPlayerEvents::WarningId, event->payload.num_frames);
            break;
        case AvEventType::GameEvent:
            out.Add(event->payload.game_event);
            break;
        case AvEventType::AddSource: {
            bool found = false;
            {
                // Probing reads the movie through the game's file callbacks, with no lock held; it
                // waits for a change that the game began, and ends when the player closes.
                const std::unique_lock change{m_change};
                AvPlayerSource* source = CurrentSource();
                found = source != nullptr && source->FindStreams(stop);
            }
            if (stop.stop_requested()) {
                return;
            }
            if (found) {
                if (SetState(AvState::Ready)) {
                    out.Add(AvPlayerEvents::StateReady);
                }
            } else {
                OnWarning(static_cast<u32>(ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED));
                SetStateDirect(AvState::Error);
            }
            // The game's calls that waited for the streams go on (their events may come before
            // StateReady, which the game did not wait for).
            StreamsFound();
            break;
        }
        case AvEventType::RevertState:
            SetState(m_previous_state.load());
            break;
        case AvEventType::Error:
            OnWarning(static_cast<u32>(event->payload.error));
            SetStateDirect(AvState::Error);
            break;
        case AvEventType::ChangeFlowState:
        default:
            break;
        }
    }
    out.SendFrom(*this);
}

std::optional<bool> AvPlayerState::OnBufferingCheckEvent(u32 num_frames) {
    std::shared_lock lock{m_source_mutex};
    if (m_up_source == nullptr) {
        return std::nullopt;
    }
    return m_up_source->HasFrames(num_frames);
}

void AvPlayerState::UpdateBufferingState() {
    Outgoing out;
    switch (m_current_state.load()) {
    case AvState::EndOfFile:
        UpdateEndOfFileState();
        return;
    case AvState::Buffering:
        if (OnBufferingCheckEvent(kBufferingEnd).value_or(false)) {
            const AvState interrupted = m_previous_state.load();
            const AvState next = interrupted <= AvState::TrickMode ? AvState::Play : interrupted;
            if (SetStateFrom(AvState::Buffering, next)) {
                if (const auto event = StateEvent(next); event.has_value()) {
                    out.Add(*event);
                }
            }
        }
        break;
    case AvState::Play:
        if (!OnBufferingCheckEvent(kPlayingFloor).value_or(true)) {
            if (SetStateFrom(AvState::Play, AvState::Buffering)) {
                out.Add(AvPlayerEvents::StateBuffering);
            }
        }
        break;
    default:
        break;
    }
    out.SendFrom(*this);
}

void AvPlayerState::UpdateEndOfFileState() {
    bool send = false;
    {
        std::shared_lock lock{m_source_mutex};
        if (m_up_source != nullptr && !m_up_source->IsActive()) {
            send = !m_eof_stop_event_sent.exchange(true);
        }
    }
    if (send) {
        EmitEvent(AvPlayerEvents::StateStop);
    }
}

} // namespace Libraries::AvPlayer
