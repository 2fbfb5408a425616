// The movie player library's guest functions (libSceAvPlayer), with the game's calling
// convention. A handle is the player's address, from sceAvPlayerInit or sceAvPlayerInitEx until
// sceAvPlayerClose.
#pragma once

#include "core/libraries/avplayer/avplayer_common.h"

namespace Core::Loader {
// Declared only, since a pointer is all this header needs; users of the class include its own
// header.
class SymbolsResolver;
}

namespace Libraries::AvPlayer {

// Functions returning s32 answer a null handle with ORBIS_AVPLAYER_ERROR_INVALID_PARAMS; those
// returning bool answer false.
s32 PS4_SYSV_ABI sceAvPlayerAddSource(AvPlayerHandle handle, const char* filename);
// Accepts only AvPlayerUriType::Source and a readable name whose stated length is 1 to 1023 bytes.
s32 PS4_SYSV_ABI sceAvPlayerAddSourceEx(AvPlayerHandle handle, AvPlayerUriType uri_type,
                                        AvPlayerSourceDetails* source_details);
s32 PS4_SYSV_ABI sceAvPlayerChangeStream();
// Must come from a thread outside the player: from the player's own thread or callback it fails
// and the player stays open.
s32 PS4_SYSV_ABI sceAvPlayerClose(AvPlayerHandle handle);
// A null handle yields the error code widened to 64 bits, not a time.
u64 PS4_SYSV_ABI sceAvPlayerCurrentTime(AvPlayerHandle handle);
s32 PS4_SYSV_ABI sceAvPlayerDisableStream(AvPlayerHandle handle, u32 stream_id);
s32 PS4_SYSV_ABI sceAvPlayerEnableStream(AvPlayerHandle handle, u32 stream_id);
bool PS4_SYSV_ABI sceAvPlayerGetAudioData(AvPlayerHandle handle, AvPlayerFrameInfo* audio_info);
s32 PS4_SYSV_ABI sceAvPlayerGetStreamInfo(AvPlayerHandle handle, u32 stream_id, AvPlayerStreamInfo* stream_info);
bool PS4_SYSV_ABI sceAvPlayerGetVideoData(AvPlayerHandle handle, AvPlayerFrameInfo* video_info);
bool PS4_SYSV_ABI sceAvPlayerGetVideoDataEx(AvPlayerHandle handle, AvPlayerFrameInfoEx* video_info);
// Returns null when the record is null, one of the four memory callbacks is absent, or
// construction fails.
AvPlayerHandle PS4_SYSV_ABI sceAvPlayerInit(AvPlayerInitData* init_data);
// Writes `handle` only on success, so test the return code before using it.
s32 PS4_SYSV_ABI sceAvPlayerInitEx(const AvPlayerInitDataEx* init_data, AvPlayerHandle* handle);
bool PS4_SYSV_ABI sceAvPlayerIsActive(AvPlayerHandle handle);
// A stub: logs the time and does not seek.
s32 PS4_SYSV_ABI sceAvPlayerJumpToTime(AvPlayerHandle handle, u64 time);
s32 PS4_SYSV_ABI sceAvPlayerPause(AvPlayerHandle handle);
s32 PS4_SYSV_ABI sceAvPlayerPostInit(AvPlayerHandle handle, AvPlayerPostInitData* data);
s32 PS4_SYSV_ABI sceAvPlayerPrintf(const char* format, ...);
s32 PS4_SYSV_ABI sceAvPlayerResume(AvPlayerHandle handle);
s32 PS4_SYSV_ABI sceAvPlayerSetAvSyncMode(AvPlayerHandle handle, AvPlayerAvSyncMode sync_type);
s32 PS4_SYSV_ABI sceAvPlayerSetLogCallback(AvPlayerLogCallback log_cb, void* user_data);
s32 PS4_SYSV_ABI sceAvPlayerSetLooping(AvPlayerHandle handle, bool loop_flag);
s32 PS4_SYSV_ABI sceAvPlayerSetTrickSpeed(AvPlayerHandle handle, s32 trick_speed);
s32 PS4_SYSV_ABI sceAvPlayerStart(AvPlayerHandle handle);
s32 PS4_SYSV_ABI sceAvPlayerStop(AvPlayerHandle handle);
// Gives the number of streams or, on failure, an error code in the same value.
s32 PS4_SYSV_ABI sceAvPlayerStreamCount(AvPlayerHandle handle);
s32 PS4_SYSV_ABI sceAvPlayerVprintf(const char* format, void* arguments);

// Adds the library's functions to the HLE symbol table.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::AvPlayer
