/*
 * Stands between the game and the AvPlayerState that plays its movie. The game's calls go down
 * through the operations, which turn what m_state answers into a result code, a bool or a time.
 * Requests for memory and file data come back up through the static trampolines, which find the
 * player from the handle and call the game's function with the game's own object pointer. Two
 * copies of the init data keep these directions apart: m_init_data names the trampolines,
 * m_init_data_original the game's functions. Each trampoline holds a GameCallScope, by which most
 * operations notice a call from inside a callback and refuse it.
 */
#include "core/libraries/avplayer/avplayer_impl.h"

#include "common/log.h"
#include "core/libraries/avplayer/avplayer_state.h"

namespace Libraries::AvPlayer {

namespace {

// The handle is the `this` that the constructor stored as object pointer, so a player must stay at
// its address as long as its callbacks are in use.
AvPlayer& Player(void* handle) {
    return *static_cast<AvPlayer*>(handle);
}

} // namespace

AvPlayer::AvPlayer(const AvPlayerInitData& data) : m_init_data{data}, m_init_data_original{data} {
    m_init_data.memory_replacement = {this, &Allocate, &Deallocate, &AllocateTexture, &DeallocateTexture};
    const AvPlayerFileReplacement& files = data.file_replacement;
    // All four or none: a game that gives open, close and read_offset but no size has none of them
    // called.
    if (files.open != nullptr && files.close != nullptr && files.read_offset != nullptr && files.size != nullptr) {
        m_init_data.file_replacement = {this, &OpenFile, &CloseFile, &ReadOffsetFile, &SizeFile};
    } else {
        // Without all four the movie is opened by its path through the runtime's file system.
        m_init_data.file_replacement = {};
    }
    // Comes last because the state is built from the replaced callbacks; given the original data,
    // it would call the game without a GameCallScope or the file mutex.
    m_state = std::make_unique<AvPlayerState>(m_init_data);
}

// A streamer still open when m_state goes closes its file through CloseFile, which uses
// m_init_data_original and m_file_io_mutex: both must outlive m_state.
AvPlayer::~AvPlayer() = default;

bool AvPlayer::IsOwnThread() const {
    // m_state is still null while the constructor builds the state, and a callback may already run
    // then.
    return GameCallScope::Inside(this) || (m_state != nullptr && m_state->IsOwnThread());
}

// ---- trampolines ----

void* PS4_SYSV_ABI AvPlayer::Allocate(void* handle, u32 alignment, u32 size) {
    AvPlayer& self = Player(handle);
    // Marks the player as inside a game callback until the game's function returns. The allocator
    // trampolines take no lock, so they may overlap each other and a file callback.
    GameCallScope scope{&self};
    const AvPlayerMemAllocator& memory = self.m_init_data_original.memory_replacement;
    return memory.allocate(memory.object_ptr, alignment, size);
}

void PS4_SYSV_ABI AvPlayer::Deallocate(void* handle, void* block) {
    AvPlayer& self = Player(handle);
    GameCallScope scope{&self};
    const AvPlayerMemAllocator& memory = self.m_init_data_original.memory_replacement;
    memory.deallocate(memory.object_ptr, block);
}

void* PS4_SYSV_ABI AvPlayer::AllocateTexture(void* handle, u32 alignment, u32 size) {
    AvPlayer& self = Player(handle);
    GameCallScope scope{&self};
    const AvPlayerMemAllocator& memory = self.m_init_data_original.memory_replacement;
    return memory.allocate_texture(memory.object_ptr, alignment, size);
}

void PS4_SYSV_ABI AvPlayer::DeallocateTexture(void* handle, void* block) {
    AvPlayer& self = Player(handle);
    GameCallScope scope{&self};
    const AvPlayerMemAllocator& memory = self.m_init_data_original.memory_replacement;
    memory.deallocate_texture(memory.object_ptr, block);
}

s32 PS4_SYSV_ABI AvPlayer::OpenFile(void* handle, const char* file_name) {
    AvPlayer& self = Player(handle);
    // The four file trampolines share this mutex, so the game sees one file call at a time for a
    // player. It is taken before the scope: a thread waiting here does not yet count as inside the
    // callback.
    std::lock_guard guard{self.m_file_io_mutex};
    GameCallScope scope{&self};
    const AvPlayerFileReplacement& files = self.m_init_data_original.file_replacement;
    return files.open(files.object_ptr, file_name);
}

s32 PS4_SYSV_ABI AvPlayer::CloseFile(void* handle) {
    AvPlayer& self = Player(handle);
    std::lock_guard guard{self.m_file_io_mutex};
    GameCallScope scope{&self};
    const AvPlayerFileReplacement& files = self.m_init_data_original.file_replacement;
    return files.close(files.object_ptr);
}

s32 PS4_SYSV_ABI AvPlayer::ReadOffsetFile(void* handle, u8* buffer, u64 position, u32 length) {
    AvPlayer& self = Player(handle);
    std::lock_guard guard{self.m_file_io_mutex};
    GameCallScope scope{&self};
    const AvPlayerFileReplacement& files = self.m_init_data_original.file_replacement;
    // The game's count goes back unchanged for AvPlayerFileStreamer::ReadFromGame to judge: 0 ends
    // the file, a negative or too large count is an error. In a large file read from its start,
    // the first request is at most 4096 bytes at 0, and the next, at 4096, at most 8192.
    return files.read_offset(files.object_ptr, buffer, position, length);
}

u64 PS4_SYSV_ABI AvPlayer::SizeFile(void* handle) {
    AvPlayer& self = Player(handle);
    std::lock_guard guard{self.m_file_io_mutex};
    GameCallScope scope{&self};
    const AvPlayerFileReplacement& files = self.m_init_data_original.file_replacement;
    return files.size(files.object_ptr);
}

// ---- operations ----

namespace {

s32 Answer(bool done) {
    return done ? 0 : ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;
}

} // namespace

// True means the caller must give up; the refusal is then already logged, with `operation`
// completing "Could not ...".
bool AvPlayer::InsideFileOrAllocatorCallback(std::string_view operation) const {
    // These callbacks run in the middle of a change of the source (a movie opening, playback
    // starting or stopping), or on a thread that such a change may be joining (the demuxer's
    // reads): the player is not in a state to answer there, and a start or stop would join the
    // thread it runs on.
    if (!GameCallScope::Inside(this)) {
        return false;
    }
    LOG_ERROR(Lib_AvPlayer, "Could not {}: called from the game's file or allocator callback", operation);
    return true;
}

s32 AvPlayer::PostInit(const AvPlayerPostInitData& data) {
    if (m_state == nullptr) {
        return ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;
    }
    m_state->PostInit(data);
    return 0;
}

s32 AvPlayer::AddSource(std::string_view path) {
    return AddSourceEx(path, AvPlayerSourceType::Unknown);
}

s32 AvPlayer::AddSourceEx(std::string_view path, AvPlayerSourceType source_type) {
    if (source_type == AvPlayerSourceType::Unknown) {
        // Resolved before the HLS test, so that a path recognised as HLS is refused just like an
        // explicit Hls type.
        source_type = GetSourceType(path);
    }
    if (source_type == AvPlayerSourceType::Hls) {
        LOG_ERROR(Lib_AvPlayer, "HTTP Live Streaming is not implemented");
        return ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED;
    }
    if (InsideFileOrAllocatorCallback("add a source")) {
        return ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;
    }
    return Answer(m_state != nullptr && m_state->AddSource(path, source_type));
}

s32 AvPlayer::GetStreamCount() {
    // With no state the error is returned before the callback test, so nothing is logged. A count
    // of 0 is a valid answer; only a negative one becomes the error code.
    if (m_state == nullptr || InsideFileOrAllocatorCallback("get the stream count")) {
        return ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;
    }
    const s32 count = m_state->GetStreamCount();
    return count < 0 ? ORBIS_AVPLAYER_ERROR_OPERATION_FAILED : count;
}

s32 AvPlayer::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    return Answer(!InsideFileOrAllocatorCallback("get stream information") && m_state != nullptr &&
                  m_state->GetStreamInfo(stream_index, info));
}

s32 AvPlayer::EnableStream(u32 stream_index) {
    return Answer(!InsideFileOrAllocatorCallback("enable a stream") && m_state != nullptr &&
                  m_state->EnableStream(stream_index));
}

s32 AvPlayer::Start() {
    return Answer(!InsideFileOrAllocatorCallback("start playback") && m_state != nullptr && m_state->Start());
}

s32 AvPlayer::Pause() {
    return Answer(!InsideFileOrAllocatorCallback("pause playback") && m_state != nullptr && m_state->Pause());
}

s32 AvPlayer::Resume() {
    return Answer(!InsideFileOrAllocatorCallback("resume playback") && m_state != nullptr && m_state->Resume());
}

s32 AvPlayer::Stop() {
    return Answer(!InsideFileOrAllocatorCallback("stop playback") && m_state != nullptr && m_state->Stop());
}

s32 AvPlayer::SetAvSyncMode(AvPlayerAvSyncMode sync_mode) {
    if (m_state == nullptr) {
        return ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;
    }
    // Not subject to the callback test, like PostInit: both also go through from inside a game
    // callback.
    m_state->SetAvSyncMode(sync_mode);
    return 0;
}

bool AvPlayer::GetAudioData(AvPlayerFrameInfo& audio_info) {
    // False covers a refused call and a missing state as well as whatever m_state answers false
    // to; only the refusal is logged here.
    return !InsideFileOrAllocatorCallback("get audio data") && m_state != nullptr && m_state->GetAudioData(audio_info);
}

bool AvPlayer::GetVideoData(AvPlayerFrameInfo& video_info) {
    return !InsideFileOrAllocatorCallback("get video data") && m_state != nullptr && m_state->GetVideoData(video_info);
}

bool AvPlayer::GetVideoData(AvPlayerFrameInfoEx& video_info) {
    return !InsideFileOrAllocatorCallback("get video data") && m_state != nullptr && m_state->GetVideoData(video_info);
}

bool AvPlayer::IsActive() {
    return !InsideFileOrAllocatorCallback("tell whether playback is active") && m_state != nullptr &&
           m_state->IsActive();
}

u64 AvPlayer::CurrentTime() {
    // 0 is also the answer when the call is refused or there is no state, so it does not prove
    // that playback is at its beginning.
    return !InsideFileOrAllocatorCallback("get the current time") && m_state != nullptr ? m_state->CurrentTime() : 0;
}

bool AvPlayer::SetLooping(bool is_looping) {
    return !InsideFileOrAllocatorCallback("set the loop flag") && m_state != nullptr &&
           m_state->SetLooping(is_looping);
}

} // namespace Libraries::AvPlayer
