/*
 * Forms the boundary between the game and the movie player: each entry point checks its arguments,
 * then forwards to the AvPlayer object whose address the game holds as its handle. The init
 * functions create that object and sceAvPlayerClose deletes it, so other calls on a handle belong
 * between the two. Calls into the player run inside Guarded, which turns exceptions into the
 * failure value of that entry point. Several functions are stubs that log and report success
 * without acting. RegisterLib publishes the entry points by joining a symbol table with the
 * handlers listed here.
 */
#include "core/libraries/avplayer/avplayer.h"

#include <cstring>
#include <exception>
#include <string_view>
#include <unordered_map>

#include "avplayer_table.h"
#include "common/log.h"
#include "core/libraries/avplayer/avplayer_impl.h"
#include "core/libraries/kernel/guest_pointer.h"
#include "shim/hle_symbols.h"

namespace Libraries::AvPlayer {

namespace {

// The longest movie name a game may pass with its length.
constexpr u32 kMaxUriLength = 1023;

constexpr std::string_view kAllocatorsRequired = "All allocators are required for AvPlayer Initialisation.";

// All four callbacks must be present. The file and event replacements are not looked at here, so a
// game may leave them out as far as this check goes.
bool HasAllocators(const AvPlayerMemAllocator& memory) {
    return memory.allocate != nullptr && memory.deallocate != nullptr && memory.allocate_texture != nullptr &&
           memory.deallocate_texture != nullptr;
}

// An exception of the library's own code never unwinds into the game's frames (a game callback
// may have called the function): it is logged and answered as a failure.
template <typename Result, typename Body>
Result Guarded(std::string_view operation, Result failed, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        LOG_ERROR(Lib_AvPlayer, "{} failed: {}", operation, e.what());
    } catch (...) {
        LOG_ERROR(Lib_AvPlayer, "{} failed", operation);
    }
    return failed;
}

// Typed as s32 so that Guarded returns s32 wherever this is passed.
constexpr s32 kFailed = ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;

} // namespace

// Null arguments are turned away before Guarded, here and in the functions below, so the bodies
// can use the handle without testing it again.
s32 PS4_SYSV_ABI sceAvPlayerAddSource(AvPlayerHandle handle, const char* filename) {
    LOG_TRACE(Lib_AvPlayer, "filename = {}", filename != nullptr ? filename : "(null)");
    if (handle == nullptr || filename == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return Guarded("AddSource", kFailed, [&] { return handle->AddSource(filename); });
}

s32 PS4_SYSV_ABI sceAvPlayerAddSourceEx(AvPlayerHandle handle, AvPlayerUriType uri_type,
                                        AvPlayerSourceDetails* source_details) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr || uri_type != AvPlayerUriType::Source || source_details == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // The name is read only where the game's memory holds all of it.
    const AvPlayerUri& uri = source_details->uri;
    // The order matters: the length is known to be between 1 and 1023 before the range check uses
    // it, and the name is touched only after that check has passed.
    if (uri.name == nullptr || uri.length == 0 || uri.length > kMaxUriLength ||
        !Kernel::GuestRangeReadable(uri.name, uri.length)) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // A name shorter than its length ends at its terminator.
    const std::string_view path{uri.name, strnlen(uri.name, uri.length)};
    // The path is a view into the game's memory and need not be followed by a terminator, so its
    // length must be respected. A length of 20 over "movie.mp4" and zeros gives a path of 9
    // characters.
    return Guarded("AddSourceEx", kFailed, [&] { return handle->AddSourceEx(path, source_details->source_type); });
}

// Takes no handle, so there is nothing to check; the game is told the change succeeded though no
// stream changes.
s32 PS4_SYSV_ABI sceAvPlayerChangeStream() {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return 0;
}

s32 PS4_SYSV_ABI sceAvPlayerClose(AvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // Closing joins the player's threads and frees what its callbacks are running on.
    if (handle->IsOwnThread()) {
        // The player stays alive and the handle remains usable after this refusal, so the game can
        // close it later from another thread.
        LOG_ERROR(Lib_AvPlayer, "Could not close the player from its own thread or callback.");
        return ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;
    }
    // The handle is the object's own address, so once this has run no call may use it again,
    // including calls still under way on other threads.
    return Guarded("Close", kFailed, [&] {
        delete handle;
        return 0;
    });
}

// Returns a time and has no separate channel for errors. A null handle gives the error code in the
// time's place, while an exception gives 0.
u64 PS4_SYSV_ABI sceAvPlayerCurrentTime(AvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        // Widening through s64 first carries the sign of a negative code into the upper 32 bits,
        // so a caller that reads the result as signed sees the same number.
        return static_cast<u64>(static_cast<s64>(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS));
    }
    return Guarded("CurrentTime", u64{0}, [&] { return handle->CurrentTime(); });
}

// The stream stays as it was. Only a null handle is reported as an error; otherwise the game sees
// success.
s32 PS4_SYSV_ABI sceAvPlayerDisableStream(AvPlayerHandle handle, u32 /*stream_id*/) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return handle == nullptr ? ORBIS_AVPLAYER_ERROR_INVALID_PARAMS : 0;
}

s32 PS4_SYSV_ABI sceAvPlayerEnableStream(AvPlayerHandle handle, u32 stream_id) {
    LOG_TRACE(Lib_AvPlayer, "stream_id = {}", stream_id);
    if (handle == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return Guarded("EnableStream", kFailed, [&] { return handle->EnableStream(stream_id); });
}

// A null argument, an exception and a player that returns false all look the same to the game:
// false, with no error code.
bool PS4_SYSV_ABI sceAvPlayerGetAudioData(AvPlayerHandle handle, AvPlayerFrameInfo* audio_info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return handle != nullptr && audio_info != nullptr &&
           Guarded("GetAudioData", false, [&] { return handle->GetAudioData(*audio_info); });
}

// The record is filled in by the player through a reference, so its address must be checked for
// null before the dereference.
s32 PS4_SYSV_ABI sceAvPlayerGetStreamInfo(AvPlayerHandle handle, u32 stream_id, AvPlayerStreamInfo* stream_info) {
    LOG_TRACE(Lib_AvPlayer, "stream_id = {}", stream_id);
    if (handle == nullptr || stream_info == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return Guarded("GetStreamInfo", kFailed, [&] { return handle->GetStreamInfo(stream_id, *stream_info); });
}

bool PS4_SYSV_ABI sceAvPlayerGetVideoData(AvPlayerHandle handle, AvPlayerFrameInfo* video_info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return handle != nullptr && video_info != nullptr &&
           Guarded("GetVideoData", false, [&] { return handle->GetVideoData(*video_info); });
}

// Calls the same method name as sceAvPlayerGetVideoData; the type of the record selects the
// overload for extended frame information.
bool PS4_SYSV_ABI sceAvPlayerGetVideoDataEx(AvPlayerHandle handle, AvPlayerFrameInfoEx* video_info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return handle != nullptr && video_info != nullptr &&
           Guarded("GetVideoDataEx", false, [&] { return handle->GetVideoData(*video_info); });
}

// Every failure comes back as a null handle, with the reason only in the log. On success the game
// owns the player until it passes the handle to sceAvPlayerClose.
AvPlayerHandle PS4_SYSV_ABI sceAvPlayerInit(AvPlayerInitData* init_data) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (init_data == nullptr) {
        return nullptr;
    }
    if (!HasAllocators(init_data->memory_replacement)) {
        LOG_ERROR(Lib_AvPlayer, "{}", kAllocatorsRequired);
        return nullptr;
    }
    return Guarded("Init", AvPlayerHandle{nullptr}, [&] { return new AvPlayer(*init_data); });
}

// Unlike sceAvPlayerInit, this returns an error code and hands the player out through `handle`.
s32 PS4_SYSV_ABI sceAvPlayerInitEx(const AvPlayerInitDataEx* init_data, AvPlayerHandle* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (init_data == nullptr || handle == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    if (!HasAllocators(init_data->memory_replacement)) {
        LOG_ERROR(Lib_AvPlayer, "{}", kAllocatorsRequired);
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // The extended record's size, debug level, priorities and affinities have no effect here.
    AvPlayerInitData data{};
    // The fields are copied into the basic record so that both init functions use the same
    // AvPlayer constructor. Fields not set here keep the values from the empty initialiser.
    data.memory_replacement = init_data->memory_replacement;
    data.file_replacement = init_data->file_replacement;
    data.event_replacement = init_data->event_replacement;
    data.default_language = init_data->default_language;
    data.num_output_video_framebuffers = init_data->num_output_video_framebuffers;
    data.auto_start = init_data->auto_start;
    data.debug_level = AvPlayerDebuglevels::None;
    // The pointer is stored only after construction has finished, so a constructor that throws
    // leaves the game's handle variable unchanged.
    return Guarded("InitEx", kFailed, [&] {
        *handle = new AvPlayer(data);
        return 0;
    });
}

bool PS4_SYSV_ABI sceAvPlayerIsActive(AvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return handle != nullptr && Guarded("IsActive", false, [&] { return handle->IsActive(); });
}

// The playback position does not move, although a non-null handle gets a success code; the
// requested time is only logged.
s32 PS4_SYSV_ABI sceAvPlayerJumpToTime(AvPlayerHandle handle, u64 time) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called, time (msec) = {}", time);
    return handle == nullptr ? ORBIS_AVPLAYER_ERROR_INVALID_PARAMS : 0;
}

s32 PS4_SYSV_ABI sceAvPlayerPause(AvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return handle == nullptr ? ORBIS_AVPLAYER_ERROR_INVALID_PARAMS
                             : Guarded("Pause", kFailed, [&] { return handle->Pause(); });
}

s32 PS4_SYSV_ABI sceAvPlayerPostInit(AvPlayerHandle handle, AvPlayerPostInitData* data) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr || data == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return Guarded("PostInit", kFailed, [&] { return handle->PostInit(*data); });
}

s32 PS4_SYSV_ABI sceAvPlayerPrintf(const char* /*format*/, ...) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return 0;
}

s32 PS4_SYSV_ABI sceAvPlayerResume(AvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return handle == nullptr ? ORBIS_AVPLAYER_ERROR_INVALID_PARAMS
                             : Guarded("Resume", kFailed, [&] { return handle->Resume(); });
}

s32 PS4_SYSV_ABI sceAvPlayerSetAvSyncMode(AvPlayerHandle handle, AvPlayerAvSyncMode sync_type) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return handle == nullptr ? ORBIS_AVPLAYER_ERROR_INVALID_PARAMS
                             : Guarded("SetAvSyncMode", kFailed, [&] { return handle->SetAvSyncMode(sync_type); });
}

// The callback is not stored, so the game's log function is never called from here.
s32 PS4_SYSV_ABI sceAvPlayerSetLogCallback(AvPlayerLogCallback /*log_cb*/, void* /*user_data*/) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return 0;
}

s32 PS4_SYSV_ABI sceAvPlayerSetLooping(AvPlayerHandle handle, bool loop_flag) {
    LOG_TRACE(Lib_AvPlayer, "called, looping = {}", loop_flag);
    if (handle == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // The player answers with a bool, unlike its neighbours, so it is translated: true becomes 0,
    // while false or an exception becomes kFailed.
    return Guarded("SetLooping", false, [&] { return handle->SetLooping(loop_flag); }) ? 0 : kFailed;
}

// The speed is logged and otherwise ignored, so playback goes on at its current rate.
s32 PS4_SYSV_ABI sceAvPlayerSetTrickSpeed(AvPlayerHandle handle, s32 trick_speed) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called speed = {}", trick_speed);
    return handle == nullptr ? ORBIS_AVPLAYER_ERROR_INVALID_PARAMS : 0;
}

s32 PS4_SYSV_ABI sceAvPlayerStart(AvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return handle == nullptr ? ORBIS_AVPLAYER_ERROR_INVALID_PARAMS
                             : Guarded("Start", kFailed, [&] { return handle->Start(); });
}

s32 PS4_SYSV_ABI sceAvPlayerStop(AvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (handle == nullptr) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return Guarded("Stop", kFailed, [&] { return handle->Stop(); });
}

// The count and the error codes share the return value, so a caller must rule out an error before
// using it as a count.
s32 PS4_SYSV_ABI sceAvPlayerStreamCount(AvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return handle == nullptr ? ORBIS_AVPLAYER_ERROR_INVALID_PARAMS
                             : Guarded("StreamCount", kFailed, [&] { return handle->GetStreamCount(); });
}

s32 PS4_SYSV_ABI sceAvPlayerVprintf(const char* /*format*/, void* /*arguments*/) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return 0;
}

// Joins two lists by function name: the table supplies the identifier and library of each symbol,
// and the map below supplies the address of its handler.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
// Makes the key and the address from one token, so a name cannot be paired with another function's
// address.
#define AVPLAYER_HANDLER(function) {#function, reinterpret_cast<u64>(&function)}
    // Built on the first call and kept. The keys are views of string literals, which live as long
    // as the program.
    static const std::unordered_map<std::string_view, u64> handlers{
        AVPLAYER_HANDLER(sceAvPlayerAddSource),     AVPLAYER_HANDLER(sceAvPlayerAddSourceEx),
        AVPLAYER_HANDLER(sceAvPlayerChangeStream),  AVPLAYER_HANDLER(sceAvPlayerClose),
        AVPLAYER_HANDLER(sceAvPlayerCurrentTime),   AVPLAYER_HANDLER(sceAvPlayerDisableStream),
        AVPLAYER_HANDLER(sceAvPlayerEnableStream),  AVPLAYER_HANDLER(sceAvPlayerGetAudioData),
        AVPLAYER_HANDLER(sceAvPlayerGetStreamInfo), AVPLAYER_HANDLER(sceAvPlayerGetVideoData),
        AVPLAYER_HANDLER(sceAvPlayerGetVideoDataEx), AVPLAYER_HANDLER(sceAvPlayerInit),
        AVPLAYER_HANDLER(sceAvPlayerInitEx),        AVPLAYER_HANDLER(sceAvPlayerIsActive),
        AVPLAYER_HANDLER(sceAvPlayerJumpToTime),    AVPLAYER_HANDLER(sceAvPlayerPause),
        AVPLAYER_HANDLER(sceAvPlayerPostInit),      AVPLAYER_HANDLER(sceAvPlayerResume),
        AVPLAYER_HANDLER(sceAvPlayerSetAvSyncMode), AVPLAYER_HANDLER(sceAvPlayerSetLogCallback),
        AVPLAYER_HANDLER(sceAvPlayerSetLooping),    AVPLAYER_HANDLER(sceAvPlayerSetTrickSpeed),
        AVPLAYER_HANDLER(sceAvPlayerStart),         AVPLAYER_HANDLER(sceAvPlayerStop),
        AVPLAYER_HANDLER(sceAvPlayerStreamCount),   AVPLAYER_HANDLER(sceAvPlayerVprintf),
    };
#undef AVPLAYER_HANDLER
    // The at() lookup throws std::out_of_range for a row whose function is not in the map, so a
    // new table row needs its handler added above first.
    for (const auto& row : vardenne::nid::avplayer_table::rows) {
        sym->AddSymbol(row.nid.data(), row.library.data(), "libSceAvPlayer", Core::Loader::SymbolType::Function,
                       handlers.at(row.symbol));
    }
}

} // namespace Libraries::AvPlayer
