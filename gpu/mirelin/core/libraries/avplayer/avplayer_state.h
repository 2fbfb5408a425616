// The playback state machine of one movie player: it owns the media source, admits or refuses
// every state change through one transition table, turns source and state changes into events
// for the game and runs the player's controller thread, which processes the internal event queue
// and watches buffering and the end of the movie.
//
// Events reach the game on the thread whose operation caused them, but only after that
// operation has released every lock of the player: a game callback may call back into its own
// player (ask for stream information, take a frame, start, stop). The events of a call that an
// event callback makes go to the controller thread instead, so that the callbacks never nest.
//
// The game's allocators and file callbacks run during the changes of the source (adding it,
// finding its streams, starting, stopping, closing) with no lock of the player held either, so
// that they may wait for the game's other threads while those take frames or ask whether the
// movie plays. One change runs at a time: a second one that the game asks for meanwhile is
// refused.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "core/libraries/avplayer/avplayer_common.h"
#include "shim/core/libraries/kernel/threads.h"

namespace Libraries::AvPlayer {

class AvPlayerSource;

enum class AvState : u32 {
    Unknown = 0,
    Initial = 1,
    AddingSource = 2,
    Ready = 3,
    Play = 4,
    Stop = 5,
    EndOfFile = 6,
    Pause = 7,
    C0x08 = 8,
    Jump = 9,
    TrickMode = 10,
    C0x0B = 11,
    Buffering = 12,
    Starting = 13,
    Error = 14,
};

// The enumerator's name; empty for a value without one.
std::string_view AvStateName(AvState state);
std::string_view AvPlayerEventName(AvPlayerEvents event);

// Internal events of the controller.
enum class AvEventType : u32 {
    ChangeFlowState = 21,
    WarningId = 22,
    RevertState = 30,
    AddSource = 40,
    // An event for the game that a call made from an event callback caused.
    GameEvent = 50,
    Error = 255,
};

union AvPlayerEventData {
    u32 num_frames;
    AvState state;
    s32 error;
    u32 attempt;
    AvPlayerEvents game_event;
};
static_assert(sizeof(AvPlayerEventData) == 4);

struct AvPlayerEvent {
    AvEventType event;
    AvPlayerEventData payload;
};

// Marks the calling thread as running game code on behalf of a player (an event, allocator or
// file callback) for as long as the scope lives; scopes nest, also across players.
class GameCallScope {
public:
    explicit GameCallScope(const void* player) : m_player{player}, m_outer{t_innermost} {
        t_innermost = this;
    }
    ~GameCallScope() {
        t_innermost = m_outer;
    }
    GameCallScope(const GameCallScope&) = delete;
    GameCallScope& operator=(const GameCallScope&) = delete;

    // True when the calling thread is inside a callback of `player`.
    static bool Inside(const void* player);

private:
    static thread_local const GameCallScope* t_innermost;
    const void* m_player;
    const GameCallScope* m_outer;
};

// The one change of a player's source that runs at a time: adding it, finding its streams,
// enabling a stream, starting, stopping, closing. Each may run the game's callbacks for as long
// as they take, so no lock of the player is held meanwhile; this one only keeps the changes apart.
// A game's call that finds another change running is refused (`try_lock`, which never fails
// while the lock is free); the controller and the close wait for it (`lock`). Held and released
// on one thread, through the standard guards.
class ChangeLock {
public:
    void lock();
    bool try_lock();
    void unlock();

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
};

class AvPlayerState : public AvPlayerStateCallback {
public:
    // Takes the player's init data (trampolines in place) and starts the controller thread.
    explicit AvPlayerState(const AvPlayerInitData& init_data);
    // Stops and joins the controller thread, then destroys the source. Must not run on the
    // player's own threads.
    ~AvPlayerState() override;

    AvPlayerState(const AvPlayerState&) = delete;
    AvPlayerState& operator=(const AvPlayerState&) = delete;

    void PostInit(const AvPlayerPostInitData& post_init_data);
    // Opens the movie; its streams are found later, on the controller thread.
    bool AddSource(std::string_view path, AvPlayerSourceType source_type);
    // -1 without a source.
    s32 GetStreamCount();
    bool GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info);
    bool EnableStream(u32 stream_index);
    bool Start();
    bool Stop();
    bool Pause();
    bool Resume();
    void SetAvSyncMode(AvPlayerAvSyncMode sync_mode);
    bool GetAudioData(AvPlayerFrameInfo& audio_info);
    bool GetVideoData(AvPlayerFrameInfo& video_info);
    bool GetVideoData(AvPlayerFrameInfoEx& video_info);
    bool IsActive();
    u64 CurrentTime();
    bool SetLooping(bool is_looping);

    AvState GetState() const {
        return m_current_state.load();
    }
    // True on the controller thread and inside any of this player's callbacks into the game.
    bool IsOwnThread() const;

    // The transition table: false when `next` may not follow `current`. Pausing a pause is
    // refused, so that the state a pause interrupted is never lost. (A pause at the end of the
    // file is admitted by Pause itself: the last frames wait too.)
    static bool IsStateTransitionValid(AvState current, AvState next);

    // Reports of the source, from its threads.
    AvPlayerAvSyncMode GetSyncMode() override;
    void OnWarning(u32 id) override;
    void OnError() override;
    void OnEOF() override;

private:
    // Events an operation sends to the game once it has released its locks, in order.
    class Outgoing {
    public:
        void Add(AvPlayerEvents event, std::optional<u32> warning = std::nullopt);
        void SendFrom(AvPlayerState& state);

    private:
        struct Item {
            AvPlayerEvents event;
            u32 warning;
            bool has_warning;
        };
        std::array<Item, 4> m_items{};
        std::size_t m_count = 0;
    };

    static void PS4_SYSV_ABI DefaultEventCallback(void* handle, AvPlayerEvents event_id, s32 source_id,
                                                  void* event_data);
    static void PS4_SYSV_ABI AutoPlayEventCallback(void* handle, AvPlayerEvents event_id, s32 source_id,
                                                   void* event_data);
    void EmitEvent(AvPlayerEvents event_id, void* event_data = nullptr);
    void PassToGame(AvPlayerEvents event_id, void* event_data);
    void AutoPlay();

    // The event of entering `state` (none for states without one).
    static std::optional<AvPlayerEvents> StateEvent(AvState state);

    void SetStateDirect(AvState state);
    // A checked change; refused ones write an Error line and change nothing.
    bool SetState(AvState state);
    // A checked change that happens only while the state is still `expected` (silently false
    // otherwise): the controller's changes, which race with the game's operations.
    bool SetStateFrom(AvState expected, AvState state);
    bool SetStateLocked(AvState state);

    // The change of the source that a game's call makes: refused, with an Error line naming
    // `operation`, while another runs (the guard then owns nothing). On the controller thread
    // (auto start) it waits for the running one instead.
    std::unique_lock<ChangeLock> ClaimChange(std::string_view operation);
    // The source; during a change only that change replaces it.
    AvPlayerSource* CurrentSource();
    // The game's calls that need the streams (their count and information, enabling one,
    // starting) wait while the controller finds them: a game may call them at once after adding
    // the source, without waiting for StateReady. Not on the controller thread, which finds them.
    void WaitForStreams();
    void StreamsFound();
    // Queues an event for the controller and wakes it.
    void PostEvent(AvPlayerEvent event);

    // Stop's steps during a claimed change; adds StateStop to `out` on success unless it was
    // sent for this run already (at its end).
    bool StopClaimed(Outgoing& out);
    void QueueGameEvent(AvPlayerEvents event);

    void StartControllerThread();
    void AvControllerThread(std::stop_token stop);
    void ProcessEvent(std::stop_token stop);
    void UpdateBufferingState();
    void UpdateEndOfFileState();
    // The source's HasFrames under the shared lock; nothing without a source.
    std::optional<bool> OnBufferingCheckEvent(u32 num_frames);

    std::unique_ptr<AvPlayerSource> m_up_source;
    AvPlayerInitData m_init_data{};
    AvPlayerPostInitData m_post_init_data{};
    AvPlayerEventReplacement m_event_replacement{};
    bool m_auto_start = false;
    std::array<char, 4> m_default_language{};
    std::atomic<AvPlayerAvSyncMode> m_sync_mode{AvPlayerAvSyncMode::Default};

    std::atomic<AvState> m_current_state{AvState::Unknown};
    std::atomic<AvState> m_previous_state{AvState::Unknown};
    std::atomic<bool> m_eof_stop_event_sent{false};
    // The source reported the end of the file while it started (under the state-machine mutex).
    bool m_eof_while_starting = false;
    ChangeLock m_change;
    std::mutex m_streams_mutex;
    std::condition_variable m_streams_found;
    bool m_finding_streams = false;

    std::shared_mutex m_source_mutex;
    std::mutex m_state_machine_mutex;
    std::mutex m_event_handler_mutex;
    std::atomic<std::thread::id> m_controller_thread_id{};
    // The controller waits on this between its buffering checks; a queued event or a stop wakes it.
    std::mutex m_controller_mutex;
    std::condition_variable_any m_controller_wake;
    Kernel::Thread m_controller_thread;
    AvPlayerQueue<AvPlayerEvent> m_event_queue;
};

} // namespace Libraries::AvPlayer
