// The player object behind a movie player handle: the game's init data with its allocator and
// file callbacks replaced by trampolines (so that the player's own code calls every callback the
// same way, with the player as the object), and the state machine it hands the game's calls to.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "core/libraries/avplayer/avplayer_common.h"

namespace Libraries::AvPlayer {

class AvPlayerState;

class AvPlayer {
public:
    explicit AvPlayer(const AvPlayerInitData& data);
    ~AvPlayer();

    AvPlayer(const AvPlayer&) = delete;
    AvPlayer& operator=(const AvPlayer&) = delete;

    // Each answers a guest result code (0, or an ORBIS_AVPLAYER_ERROR_* value) or the state
    // machine's own answer.
    s32 PostInit(const AvPlayerPostInitData& data);
    s32 AddSource(std::string_view path);
    s32 AddSourceEx(std::string_view path, AvPlayerSourceType source_type);
    s32 GetStreamCount();
    s32 GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info);
    s32 EnableStream(u32 stream_index);
    s32 Start();
    s32 Pause();
    s32 Resume();
    s32 Stop();
    s32 SetAvSyncMode(AvPlayerAvSyncMode sync_mode);
    bool GetAudioData(AvPlayerFrameInfo& audio_info);
    bool GetVideoData(AvPlayerFrameInfo& video_info);
    bool GetVideoData(AvPlayerFrameInfoEx& video_info);
    bool IsActive();
    u64 CurrentTime();
    bool SetLooping(bool is_looping);

    // True on the player's controller thread and inside any of its callbacks into the game:
    // there the player cannot be closed.
    bool IsOwnThread() const;

private:
    // True, with an Error line, when the calling thread runs one of this player's file or
    // allocator callbacks: every call that reaches the player's state is refused there.
    bool InsideFileOrAllocatorCallback(std::string_view operation) const;

    static void* PS4_SYSV_ABI Allocate(void* handle, u32 alignment, u32 size);
    static void PS4_SYSV_ABI Deallocate(void* handle, void* memory);
    static void* PS4_SYSV_ABI AllocateTexture(void* handle, u32 alignment, u32 size);
    static void PS4_SYSV_ABI DeallocateTexture(void* handle, void* memory);
    static s32 PS4_SYSV_ABI OpenFile(void* handle, const char* file_name);
    static s32 PS4_SYSV_ABI CloseFile(void* handle);
    static s32 PS4_SYSV_ABI ReadOffsetFile(void* handle, u8* buffer, u64 position, u32 length);
    static u64 PS4_SYSV_ABI SizeFile(void* handle);

    AvPlayerInitData m_init_data{};
    AvPlayerInitData m_init_data_original{};
    std::mutex m_file_io_mutex;
    std::unique_ptr<AvPlayerState> m_state;
};

} // namespace Libraries::AvPlayer
