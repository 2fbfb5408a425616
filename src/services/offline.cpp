/*
 * Answers a game's network, HTTP, online-account, voice, audio-input, mouse and chunk-install
 * calls without opening a connection. kRows ties import names to small handlers; many names share
 * a handler with one fixed result, and the others work out a short answer of their own. HTTP
 * objects can be created, with identifiers from the counter in services.cpp, and the failure comes
 * when a request is sent, while sockets fail at creation. Only the PlayGo handlers keep state
 * here: initialize reads the chunk count, open sets the handle that later calls check, and close
 * or terminate drops it.
 */
#include "services/offline.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "common/import_table.h"
#include "compat/compat.h"
#include "file/file.h"
#include "services/services.h"

namespace services::offline {
namespace {

// A literal such as 0x80410133 does not fit a signed 32-bit integer, so it is unsigned; the cast
// keeps its bits and makes the result negative, apart from 0 for success.
constexpr int32_t kNetUnreachable = static_cast<int32_t>(0x80410133);
constexpr int32_t kNetAddressFamily = static_cast<int32_t>(0x80410116);
constexpr int32_t kNetCtlArgument = static_cast<int32_t>(0x80412107);
constexpr int32_t kNetCtlNoInfo = static_cast<int32_t>(0x80412108);
constexpr int32_t kHttpFailure = static_cast<int32_t>(0x80431063);
constexpr int32_t kHttpArgument = static_cast<int32_t>(0x80431077);
constexpr int32_t kNpArgument = static_cast<int32_t>(0x80550003);
constexpr int32_t kNpSignedOut = static_cast<int32_t>(0x80550006);
constexpr int32_t kNpDifferent = static_cast<int32_t>(0x80550609);
constexpr int32_t kVoiceArgument = static_cast<int32_t>(0x8029000B);
constexpr int32_t kNoAudioInput = static_cast<int32_t>(0x80260109);
constexpr int32_t kPlayGoHandle = static_cast<int32_t>(0x80B20009);
constexpr int32_t kPlayGoArgument = static_cast<int32_t>(0x80B2000A);
constexpr int32_t kPlayGoCount = static_cast<int32_t>(0x80B2000B);
constexpr int32_t kPlayGoChunk = static_cast<int32_t>(0x80B2000C);
constexpr int32_t kMouseArgument = static_cast<int32_t>(0x80DF0001);
constexpr int32_t kDiscMap = static_cast<int32_t>(0x81100004);
// These two are FreeBSD errno numbers. The host's constants cannot stand in for them: on Linux
// EAFNOSUPPORT is 97 and ENETUNREACH is 101.
constexpr int32_t kEAFNOSUPPORT = 47;
constexpr int32_t kENETUNREACH = 51;

// Also the bound on chunk ids: with 5 chunks, ids 0 to 4 are accepted.
uint32_t playgo_chunks = 1;
// 0 while nothing is open, 1 after playgo_open; no other value is stored.
int32_t playgo_handle = 0;

// Bound to imports that do take arguments. They go unread, which the SysV convention allows
// because the caller cleans up its own arguments. No output is written either, so an import that
// must fill something on success needs its own handler.
PS4_SYSV_ABI int32_t ok_void() noexcept { return 0; }
// Output buffers stay as the caller left them, so the return value is the only sign of the
// failure.
PS4_SYSV_ABI int32_t np_signed_out() noexcept { return kNpSignedOut; }
// Reports the failure both in the errno cell and in the return value; sceNetErrnoLoc hands out the
// same cell.
PS4_SYSV_ABI int32_t net_unreachable() noexcept {
    *net_errno() = kENETUNREACH;
    return kNetUnreachable;
}
// The counter is shared by all kinds of object, so a resolver and a mouse handle get different
// numbers. It starts at 1, which keeps early identifiers apart from 0 and the negative errors.
PS4_SYSV_ABI int32_t new_id() noexcept { return next_id(); }
PS4_SYSV_ABI int32_t http_fail() noexcept { return kHttpFailure; }
// The handle goes out through the pointer and the return value only tells success. Identifier 7
// becomes handle 263. Nothing is recorded about it.
PS4_SYSV_ABI int32_t http_epoll(int32_t context, uint64_t* handle) noexcept {
    if (handle == nullptr) return kHttpArgument;
    *handle = static_cast<uint64_t>(next_id()) + 256;
    return 0;
}
// The factor of 1000 turns microseconds into nanoseconds: a timeout of 5000 sleeps for 5 ms.
// Sleeping the whole time keeps a game that polls in a loop from spinning. The result 0 means no
// events, and the events array is not written; a zero or negative timeout returns at once.
PS4_SYSV_ABI int32_t http_wait(uint64_t epoll, void* events, int32_t max_events, int64_t timeout) noexcept {
    if (timeout > 0) compat_sleep_ns(static_cast<uint64_t>(timeout) * 1000);
    return 0;
}
PS4_SYSV_ABI int32_t* net_errno_loc() noexcept { return net_errno(); }
// The shift is done in int, so the cast has to cut off the high bits: 0x1234 gives 0x123412, cut
// to 0x3412. Swapping twice restores the value, so one handler serves both directions.
PS4_SYSV_ABI uint16_t net_swap16(uint16_t value) noexcept { return static_cast<uint16_t>(value << 8 | value >> 8); }
PS4_SYSV_ABI uint32_t net_swap32(uint32_t value) noexcept { return __builtin_bswap32(value); }
// Family 2 is the guest's number for IPv4, while the host call gets its own AF_INET. A parsed
// address returns 1 and puts four bytes in network order in out; malformed text returns 0, as do
// null pointers.
PS4_SYSV_ABI int32_t net_pton(int32_t family, const char* text, void* out) noexcept {
    if (family != 2) {
        *net_errno() = kEAFNOSUPPORT;
        return kNetAddressFamily;
    }
    if (text == nullptr || out == nullptr) return 0;
    return inet_pton(AF_INET, text, out);
}
PS4_SYSV_ABI const char* net_ntop(int32_t family, const void* address, char* out, uint32_t size) noexcept {
    if (family != 2) {
        *net_errno() = kEAFNOSUPPORT;
        return nullptr;
    }
    if (address == nullptr || out == nullptr) return nullptr;
    return inet_ntop(AF_INET, address, out, size);
}
PS4_SYSV_ABI int32_t netctl_state(int32_t* state) noexcept {
    if (state == nullptr) return kNetCtlArgument;
    *state = 0;
    return 0;
}
PS4_SYSV_ABI int32_t netctl_info() noexcept { return kNetCtlNoInfo; }
// The callback is not kept, so it is never called from here. The identifier only gives the game
// something to pass when it unregisters.
PS4_SYSV_ABI int32_t netctl_register(void* callback, void* argument, int32_t* id) noexcept {
    if (id == nullptr) return kNetCtlArgument;
    *id = next_id();
    return 0;
}
// Fills bytes 4 to 15 and leaves the first four as they were, so info needs room for 16 bytes.
PS4_SYSV_ABI int32_t netctl_nat(uint8_t* info) noexcept {
    if (info == nullptr) return kNetCtlArgument;
    const uint32_t values[3] = {0, 3, 0};
    std::memcpy(info + 4, values, sizeof(values));
    return 0;
}
// Succeeds for any user and gives the answer through state, whereas the SIGNED_OUT imports fail by
// their return value.
PS4_SYSV_ABI int32_t np_state(int32_t user, int32_t* state) noexcept {
    if (state == nullptr) return kNpArgument;
    *state = 1;
    return 0;
}
PS4_SYSV_ABI void np_register_void() noexcept {}
// Keeps two results apart: the returned 0 says that the poll itself worked, while result carries
// the request's own failure. A null result is accepted.
PS4_SYSV_ABI int32_t np_poll(int32_t request, int32_t* result) noexcept {
    if (result != nullptr) *result = kNpSignedOut;
    return 0;
}
// Compares 16 raw bytes, so both pointers need that many readable, and bytes behind a terminator
// count too. There is no ordering: any difference gives the same code.
PS4_SYSV_ABI int32_t np_compare(const void* a, const void* b) noexcept {
    if (a == nullptr || b == nullptr) return kNpArgument;
    return std::memcmp(a, b, 16) == 0 ? 0 : kNpDifferent;
}
// No record of the port is kept, so voice_info and voice_read answer alike for every port number.
PS4_SYSV_ABI int32_t voice_port(uint32_t* port, const void* param) noexcept {
    if (port == nullptr) return kVoiceArgument;
    *port = static_cast<uint32_t>(next_id());
    return 0;
}
PS4_SYSV_ABI int32_t voice_info(uint32_t port, void* info) noexcept {
    if (info == nullptr) return kVoiceArgument;
    std::memset(info, 0, 40);
    return 0;
}
// A size of 0 tells the game that no voice data is waiting; data itself is not written.
PS4_SYSV_ABI int32_t voice_read(uint32_t port, void* data, uint32_t* size) noexcept {
    if (size != nullptr) *size = 0;
    return 0;
}
// Also bound to the input and close imports, so all three report the missing input.
PS4_SYSV_ABI int32_t audio_in_open() noexcept { return kNoAudioInput; }
// Clears one 40-byte record and returns 1 even when more are asked for; with a count of 8, the
// space for the other seven is not written.
PS4_SYSV_ABI int32_t mouse_read(int32_t handle, void* data, int32_t count) noexcept {
    if (data == nullptr || count <= 0) return kMouseArgument;
    std::memset(data, 0, 40);
    return 1;
}
PS4_SYSV_ABI int32_t disc_map() noexcept { return kDiscMap; }

// PlayGo: every chunk installed and local.
PS4_SYSV_ABI int32_t playgo_initialize(const void* param) noexcept {
    // Set before the file is tried, so that a missing or short file means one chunk and a repeated
    // initialize does not keep an earlier count.
    playgo_chunks = 1;
    const int64_t fd = runtime_file_open("/app0/sce_sys/playgo-chunk.dat", 0, 0);
    if (fd >= 0) {
        // The count is a little-endian 16-bit number in bytes 10 and 11, so 12 bytes are enough:
        // 0x05 and 0x01 give 5 + 256 = 261.
        uint8_t header[12];
        if (runtime_file_read(static_cast<int32_t>(fd), header, sizeof(header)) == sizeof(header))
            playgo_chunks = uint32_t{header[10]} | uint32_t{header[11]} << 8;
        (void)runtime_file_close(static_cast<int32_t>(fd));
    }
    std::printf("Runtime: PlayGo initialized; %d chunks, all installed locally\n", static_cast<int>(playgo_chunks));
    return 0;
}
// There is one handle, 1. Opening again returns the same number and no opens are counted, so a
// single close ends it for every holder.
PS4_SYSV_ABI int32_t playgo_open(int32_t* handle, const void* param) noexcept {
    if (handle == nullptr) return kPlayGoArgument;
    playgo_handle = 1;
    *handle = 1;
    return 0;
}
// 0 needs its own test because playgo_handle is also 0 while nothing is open; without it, a caller
// passing 0 would match the closed state.
bool bad_handle(int32_t handle) { return handle == 0 || handle != playgo_handle; }
// Null ids asks for the total; an array asks for the ids themselves. With 5 chunks and room for 3,
// ids 0, 1 and 2 are written and count is 3, not 5. The handle is checked first, then pointers,
// then capacity, which settles the error when several are wrong.
PS4_SYSV_ABI int32_t playgo_chunk_ids(int32_t handle, uint16_t* ids, uint32_t capacity, uint32_t* count) noexcept {
    if (bad_handle(handle)) return kPlayGoHandle;
    if (count == nullptr) return kPlayGoArgument;
    if (ids != nullptr && capacity == 0) return kPlayGoCount;
    if (ids == nullptr) {
        *count = playgo_chunks;
        return 0;
    }
    const uint32_t n = capacity < playgo_chunks ? capacity : playgo_chunks;
    for (uint32_t i = 0; i < n; ++i) ids[i] = static_cast<uint16_t>(i);
    *count = n;
    return 0;
}
// Ids are checked while loci is being filled. With 5 chunks and ids 0 and 7, loci[0] is already 3
// when kPlayGoChunk is returned, so the array means nothing after a failure.
PS4_SYSV_ABI int32_t playgo_locus(int32_t handle, const uint16_t* ids, uint32_t count, uint8_t* loci) noexcept {
    if (bad_handle(handle)) return kPlayGoHandle;
    if (ids == nullptr || loci == nullptr) return kPlayGoArgument;
    if (count == 0) return kPlayGoCount;
    for (uint32_t i = 0; i < count; ++i) {
        if (ids[i] >= playgo_chunks) return kPlayGoChunk;
        loci[i] = 3;
    }
    return 0;
}
// Stores no speed, so playgo_get_speed answers 2 whatever was asked for.
PS4_SYSV_ABI int32_t playgo_set_speed(int32_t handle) noexcept { return bad_handle(handle) ? kPlayGoHandle : 0; }
PS4_SYSV_ABI int32_t playgo_get_speed(int32_t handle, int32_t* speed) noexcept {
    if (bad_handle(handle)) return kPlayGoHandle;
    if (speed == nullptr) return kPlayGoArgument;
    *speed = 2;
    return 0;
}
PS4_SYSV_ABI int32_t playgo_progress(int32_t handle, const uint16_t* ids, uint32_t count, uint64_t* progress) noexcept {
    if (bad_handle(handle)) return kPlayGoHandle;
    if (ids == nullptr || progress == nullptr) return kPlayGoArgument;
    if (count == 0) return kPlayGoCount;
    // All ids are checked before anything is written, so a refused id leaves progress untouched.
    for (uint32_t i = 0; i < count; ++i)
        if (ids[i] >= playgo_chunks) return kPlayGoChunk;
    // One pair answers for the whole list, however long it is.
    progress[0] = 1;
    progress[1] = 1;
    return 0;
}
// The entries are not read, so chunk ids in the list are not range-checked; with every chunk
// reported local there is nothing to schedule.
PS4_SYSV_ABI int32_t playgo_todo(int32_t handle, const void* list, uint32_t count) noexcept {
    if (bad_handle(handle)) return kPlayGoHandle;
    if (list == nullptr) return kPlayGoArgument;
    if (count == 0) return kPlayGoCount;
    return 0;
}
// A second close fails, since the first has set the handle to 0. The chunk count stays, so the
// game can open again without another initialize.
PS4_SYSV_ABI int32_t playgo_close(int32_t handle) noexcept {
    if (bad_handle(handle)) return kPlayGoHandle;
    playgo_handle = 0;
    return 0;
}
// Needs no handle and succeeds with nothing open. A handle the game still holds is refused until
// the next open.
PS4_SYSV_ABI int32_t playgo_terminate() noexcept {
    playgo_handle = 0;
    return 0;
}


}  // namespace

// The argument becomes the row's import name as a string and needs no declaration, so a misspelt
// name still compiles and just never matches its import.
#define OK(name) {#name, HandlerAddress(ok_void)}
#define SIGNED_OUT(name) {#name, HandlerAddress(np_signed_out)}
#define UNREACHABLE(name) {#name, HandlerAddress(net_unreachable)}
#define NEW_ID(name) {#name, HandlerAddress(new_id)}

// The group a name stands in decides what the game sees. Delete and abort calls succeed, so
// cleaning up works even after the operation itself has failed.
const RuntimeExport kRows[] = {
    // Nothing to do.
    OK(sceSslTerm), OK(sceHttpTerm), OK(sceHttpDeleteTemplate), OK(sceHttpSetNonblock), OK(sceHttpSetConnectTimeOut),
    OK(sceHttpsEnableOption), OK(sceHttpsDisableOption), OK(sceHttpAddRequestHeader),
    OK(sceHttpSetRequestContentLength), OK(sceHttpDeleteConnection), OK(sceHttpDeleteRequest),
    OK(sceHttpAbortWaitRequest), OK(sceHttpDestroyEpoll), OK(sceHttpSetEpoll), OK(sceHttpUnsetEpoll),
    OK(sceNpUnregisterStateCallback), OK(sceNpUnregisterPlusEventCallback), OK(sceNpCheckCallback),
    OK(sceNpSetNpTitleId), OK(sceNpNotifyPlusFeature), OK(sceNpSetContentRestriction), OK(sceNpDeleteRequest),
    OK(sceNpAbortRequest), OK(sceNpAuthDeleteRequest), OK(sceNpLookupDeleteTitleCtx), OK(sceNpLookupDeleteRequest),
    OK(sceNpLookupAbortRequest), OK(sceNpScoreDeleteNpTitleCtx), OK(sceNpScoreDeleteRequest),
    OK(sceNpScoreAbortRequest), OK(sceNpWebApiTerminate), OK(sceNpWebApiDeleteRequest), OK(sceNpWebApiAbortRequest),
    OK(sceNpWebApiDeleteContext), OK(sceNpWebApiDeletePushEventFilter), OK(sceNpWebApiUnregisterPushEventCallback),
    OK(sceNpMatching2ContextStop), OK(sceNpMatching2DestroyContext), OK(sceNpMatching2RegisterContextCallback),
    OK(sceNpMatching2RegisterLobbyEventCallback), OK(sceNpMatching2RegisterRoomEventCallback),
    OK(sceNpMatching2RegisterSignalingCallback), OK(sceNpMatching2SetDefaultRequestOptParam),
    OK(sceNpSignalingDeleteContext), OK(sceNpSignalingDeactivateConnection), OK(sceNpScoreSetPlayerCharacterId),
    OK(sceVoiceDeletePort), OK(sceVoiceConnectIPortToOPort), OK(sceVoiceDisconnectIPortFromOPort), OK(sceVoiceStart),
    OK(sceVoiceStop), OK(sceNpMatching2Initialize), OK(sceNpMatching2Terminate), OK(sceNpSignalingInitialize),
    OK(sceNpSignalingTerminate), OK(sceMouseInit), OK(sceVoiceInit), OK(sceVoiceEnd),
    // No account is signed in.
    SIGNED_OUT(sceNpGetOnlineId), SIGNED_OUT(sceNpGetNpId), SIGNED_OUT(sceNpCheckNpAvailability),
    SIGNED_OUT(sceNpGetParentalControlInfo), SIGNED_OUT(sceNpCheckPlus), SIGNED_OUT(sceNpGetGamePresenceStatus),
    SIGNED_OUT(sceNpAuthGetAuthorizationCode), SIGNED_OUT(sceNpLookupNpId), SIGNED_OUT(sceNpWebApiCreateContext),
    SIGNED_OUT(sceNpWebApiCreateRequest), SIGNED_OUT(sceNpWebApiSendRequest), SIGNED_OUT(sceNpWebApiReadData),
    SIGNED_OUT(sceNpWebApiGetHttpStatusCode), SIGNED_OUT(sceNpWebApiGetHttpResponseHeaderValue),
    SIGNED_OUT(sceNpWebApiGetHttpResponseHeaderValueLength), SIGNED_OUT(sceNpWebApiCreatePushEventFilter),
    SIGNED_OUT(sceNpWebApiRegisterPushEventCallback), SIGNED_OUT(sceNpWebApiUtilityParseNpId),
    SIGNED_OUT(sceNpMatching2ContextStart), SIGNED_OUT(sceNpMatching2CreateJoinRoom),
    SIGNED_OUT(sceNpMatching2JoinRoom), SIGNED_OUT(sceNpMatching2LeaveRoom), SIGNED_OUT(sceNpMatching2SearchRoom),
    SIGNED_OUT(sceNpMatching2GetServerId), SIGNED_OUT(sceNpMatching2GetWorldInfoList),
    SIGNED_OUT(sceNpMatching2GetLobbyInfoList), SIGNED_OUT(sceNpMatching2JoinLobby),
    SIGNED_OUT(sceNpMatching2LeaveLobby), SIGNED_OUT(sceNpMatching2GrantRoomOwner),
    SIGNED_OUT(sceNpMatching2KickoutRoomMember), SIGNED_OUT(sceNpMatching2SetRoomDataExternal),
    SIGNED_OUT(sceNpMatching2SetRoomDataInternal), SIGNED_OUT(sceNpMatching2SetRoomMemberDataInternal),
    SIGNED_OUT(sceNpMatching2SignalingGetConnectionStatus), SIGNED_OUT(sceNpMatching2SignalingGetPingInfo),
    SIGNED_OUT(sceNpSignalingActivateConnection), SIGNED_OUT(sceNpSignalingGetConnectionStatus),
    SIGNED_OUT(sceNpScoreCensorComment), SIGNED_OUT(sceNpScoreSanitizeComment), SIGNED_OUT(sceNpScoreGetBoardInfo),
    SIGNED_OUT(sceNpScoreGetGameData), SIGNED_OUT(sceNpScoreGetRankingByNpIdPcId),
    SIGNED_OUT(sceNpScoreGetRankingByRange), SIGNED_OUT(sceNpScoreRecordGameData), SIGNED_OUT(sceNpScoreRecordScore),
    SIGNED_OUT(sceNpMatching2CreateContext), SIGNED_OUT(sceNpSignalingCreateContext),
    // The network is unreachable.
    UNREACHABLE(sceNetSocket), UNREACHABLE(sceNetConnect), UNREACHABLE(sceNetBind), UNREACHABLE(sceNetListen),
    UNREACHABLE(sceNetAccept), UNREACHABLE(sceNetSend), UNREACHABLE(sceNetSendto), UNREACHABLE(sceNetRecv),
    UNREACHABLE(sceNetRecvfrom), UNREACHABLE(sceNetSetsockopt), UNREACHABLE(sceNetGetsockopt),
    UNREACHABLE(sceNetGetsockname), UNREACHABLE(sceNetShutdown), UNREACHABLE(sceNetSocketClose),
    UNREACHABLE(sceNetSocketAbort), UNREACHABLE(sceNetEpollControl), UNREACHABLE(sceNetEpollWait),
    UNREACHABLE(sceNetEpollAbort), UNREACHABLE(sceNetResolverStartNtoa), UNREACHABLE(sceNetResolverStartAton),
    // Identifiers for libraries, HTTP objects, pools, requests, callbacks and ports.
    NEW_ID(sceSslInit), NEW_ID(sceHttpInit), NEW_ID(sceNpWebApiInitialize), NEW_ID(sceHttpCreateTemplate),
    NEW_ID(sceHttpCreateConnectionWithURL), NEW_ID(sceHttpCreateRequestWithURL), NEW_ID(sceNetPoolCreate),
    NEW_ID(sceNetEpollCreate), NEW_ID(sceNetResolverCreate), NEW_ID(sceNpRegisterStateCallback),
    NEW_ID(sceNpRegisterPlusEventCallback), NEW_ID(sceNpCreateAsyncRequest), NEW_ID(sceNpAuthCreateAsyncRequest),
    NEW_ID(sceNpLookupCreateTitleCtx), NEW_ID(sceNpScoreCreateRequest), NEW_ID(sceNpLookupCreateAsyncRequest),
    NEW_ID(sceNpScoreCreateNpTitleCtx), NEW_ID(sceMouseOpen),
    // HTTP.
    {"sceHttpSendRequest", HandlerAddress(http_fail)}, {"sceHttpGetStatusCode", HandlerAddress(http_fail)},
    {"sceHttpGetResponseContentLength", HandlerAddress(http_fail)}, {"sceHttpReadData", HandlerAddress(http_fail)},
    {"sceHttpCreateEpoll", HandlerAddress(http_epoll)}, {"sceHttpWaitRequest", HandlerAddress(http_wait)},
    // Network.
    {"sceNetInit", HandlerAddress(ok_void)}, {"sceNetTerm", HandlerAddress(ok_void)},
    {"sceNetErrnoLoc", HandlerAddress(net_errno_loc)}, {"sceNetPoolDestroy", HandlerAddress(ok_void)},
    {"sceNetEpollDestroy", HandlerAddress(ok_void)}, {"sceNetResolverDestroy", HandlerAddress(ok_void)},
    {"sceNetHtons", HandlerAddress(net_swap16)}, {"sceNetNtohs", HandlerAddress(net_swap16)},
    {"sceNetHtonl", HandlerAddress(net_swap32)}, {"sceNetNtohl", HandlerAddress(net_swap32)},
    {"sceNetInetPton", HandlerAddress(net_pton)}, {"sceNetInetNtop", HandlerAddress(net_ntop)},
    {"sceNetCtlGetState", HandlerAddress(netctl_state)}, {"sceNetCtlGetInfo", HandlerAddress(netctl_info)},
    {"sceNetCtlRegisterCallback", HandlerAddress(netctl_register)},
    {"sceNetCtlCheckCallback", HandlerAddress(ok_void)}, {"sceNetCtlUnregisterCallback", HandlerAddress(ok_void)},
    {"sceNetCtlGetNatInfo", HandlerAddress(netctl_nat)},
    // Online services.
    {"sceNpGetState", HandlerAddress(np_state)}, {"sceNpRegisterGamePresenceCallback", HandlerAddress(np_register_void)},
    {"sceNpPollAsync", HandlerAddress(np_poll)}, {"sceNpAuthPollAsync", HandlerAddress(np_poll)},
    {"sceNpLookupPollAsync", HandlerAddress(np_poll)}, {"sceNpCmpNpId", HandlerAddress(np_compare)},
    {"sceNpCmpOnlineId", HandlerAddress(np_compare)},
    // Voice, audio input, mouse, disc map.
    {"sceVoiceCreatePort", HandlerAddress(voice_port)}, {"sceVoiceGetPortInfo", HandlerAddress(voice_info)},
    {"sceVoiceReadFromOPort", HandlerAddress(voice_read)}, {"sceVoiceWriteToIPort", HandlerAddress(ok_void)},
    {"sceAudioInOpen", HandlerAddress(audio_in_open)}, {"sceAudioInInput", HandlerAddress(audio_in_open)},
    {"sceAudioInClose", HandlerAddress(audio_in_open)}, {"sceMouseRead", HandlerAddress(mouse_read)},
    {"sceMouseClose", HandlerAddress(ok_void)}, {"sceDiscMapIsRequestOnHDD", HandlerAddress(disc_map)},
    {"Func_8A828CAEE7EDD5E9", HandlerAddress(disc_map)},
    // PlayGo.
    {"scePlayGoInitialize", HandlerAddress(playgo_initialize)}, {"scePlayGoOpen", HandlerAddress(playgo_open)},
    {"scePlayGoGetChunkId", HandlerAddress(playgo_chunk_ids)}, {"scePlayGoGetLocus", HandlerAddress(playgo_locus)},
    {"scePlayGoSetInstallSpeed", HandlerAddress(playgo_set_speed)},
    {"scePlayGoGetInstallSpeed", HandlerAddress(playgo_get_speed)},
    {"scePlayGoGetProgress", HandlerAddress(playgo_progress)}, {"scePlayGoSetToDoList", HandlerAddress(playgo_todo)},
    {"scePlayGoClose", HandlerAddress(playgo_close)}, {"scePlayGoTerminate", HandlerAddress(playgo_terminate)},
};
// Counted from the array, so a new row needs no other change. The header's extern declaration
// gives it external linkage, which a namespace-scope const otherwise lacks.
const size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

// Covers PlayGo only; identifiers and the network errno are put back by services::reset_for_tests.
void reset_for_tests() {
    playgo_chunks = 1;
    playgo_handle = 0;
}

}  // namespace services::offline
