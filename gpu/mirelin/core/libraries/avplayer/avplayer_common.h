// The movie player library's shared vocabulary: result codes, enumerations, the game's callback
// types and the records it passes in and reads back (an ABI: every offset and size is fixed), the
// queue that carries events, packets, buffers and frames between the player's threads, and the
// interface through which the media source reports to the state machine.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/types.h"

namespace Libraries::AvPlayer {

// The handle is a plain pointer to the player, so a declaration of the class is enough here.
class AvPlayer;
using AvPlayerHandle = AvPlayer*;

// The codes have their top bit set, so as s32 they are negative: 0x806A0001 becomes -2140536831.
// The cast is written out because the literal does not fit an s32.
inline constexpr s32 ORBIS_AVPLAYER_ERROR_INVALID_PARAMS = static_cast<s32>(0x806A0001);
inline constexpr s32 ORBIS_AVPLAYER_ERROR_OPERATION_FAILED = static_cast<s32>(0x806A0002);
inline constexpr s32 ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED = static_cast<s32>(0x806A0004);
inline constexpr s32 ORBIS_AVPLAYER_ERROR_WAR_LOOPING_BACK = static_cast<s32>(0x806A00A1);

enum class AvPlayerUriType : u32 {
    Source = 0,
};

// GetSourceType yields just these three. The values lie in AvPlayerSourceDetails as they are, so
// they must keep their numbers.
enum class AvPlayerSourceType : u32 {
    Unknown = 0,
    FileMp4 = 1,
    Hls = 8,
};

enum class AvPlayerStreamType : u32 {
    Video = 0,
    Audio = 1,
    TimedText = 2,
    Unknown = 3,
};

enum class AvPlayerEvents : u32 {
    StateStop = 1,
    StateReady = 2,
    StatePlay = 3,
    StatePause = 4,
    StateBuffering = 5,
    TimedTextDelivery = 0x10,
    WarningId = 0x20,
    Encryption = 0x30,
    DrmError = 0x40,
};

enum class AvPlayerDebuglevels : u32 {
    None = 0,
    Info = 1,
    Warnings = 2,
    All = 3,
};

// Four bytes wide, like the audio decoder type: both share the union at the start of
// AvPlayerDecoderInit, and another width would move the parameters after it.
enum class AvPlayerVideoDecoderType : u32 {
    Default = 0,
    Reserved1 = 1,
    Software = 2,
    Software2 = 3,
};

enum class AvPlayerAudioDecoderType : u32 {
    Default = 0,
    Reserved1 = 1,
    Reserved2 = 2,
};

// Default makes HandOut hold a frame until the playback clock reaches its limit; None lets it hand
// out the next queued frame at once.
enum class AvPlayerAvSyncMode : u32 {
    Default = 0,
    None = 1,
};

// The game's callbacks; the first argument is the object pointer of the record that carried them.
using AvPlayerAllocate = void*(PS4_SYSV_ABI*)(void* object, u32 alignment, u32 size);
using AvPlayerDeallocate = void(PS4_SYSV_ABI*)(void* object, void* memory);
using AvPlayerAllocateTexture = void*(PS4_SYSV_ABI*)(void* object, u32 alignment, u32 size);
using AvPlayerDeallocateTexture = void(PS4_SYSV_ABI*)(void* object, void* memory);
using AvPlayerOpenFile = s32(PS4_SYSV_ABI*)(void* object, const char* file_name);
using AvPlayerCloseFile = s32(PS4_SYSV_ABI*)(void* object);
using AvPlayerReadOffsetFile = s32(PS4_SYSV_ABI*)(void* object, u8* buffer, u64 position, u32 length);
using AvPlayerSizeFile = u64(PS4_SYSV_ABI*)(void* object);
using AvPlayerEventCallback = void(PS4_SYSV_ABI*)(void* object, AvPlayerEvents event_id, s32 source_id,
                                                  void* event_data);
using AvPlayerLogCallback = s32(PS4_SYSV_ABI*)(const char* format, void* arguments);

// Five pointers of eight bytes make the 40 bytes asserted below. The records that embed this one
// count on that size for the offsets of what follows.
struct AvPlayerMemAllocator {
    void* object_ptr;
    AvPlayerAllocate allocate;
    AvPlayerDeallocate deallocate;
    AvPlayerAllocateTexture allocate_texture;
    AvPlayerDeallocateTexture deallocate_texture;
};

struct AvPlayerFileReplacement {
    void* object_ptr;
    AvPlayerOpenFile open;
    AvPlayerCloseFile close;
    AvPlayerReadOffsetFile read_offset;
    AvPlayerSizeFile size;
};

struct AvPlayerEventReplacement {
    void* object_ptr;
    AvPlayerEventCallback event_callback;
};

// The three callback records fill 40 + 40 + 16 = 96 bytes, which puts debug_level at 96. The flag
// at 108 and its three reserved bytes bring the language pointer to 112, a multiple of eight,
// without hidden padding.
struct AvPlayerInitData {
    AvPlayerMemAllocator memory_replacement;
    AvPlayerFileReplacement file_replacement;
    AvPlayerEventReplacement event_replacement;
    AvPlayerDebuglevels debug_level;
    u32 base_priority;
    s32 num_output_video_framebuffers;
    bool auto_start;
    u8 reserved[3];
    const char* default_language;
};

// Not an extension of AvPlayerInitData: the leading size moves the callbacks on by 8 bytes and the
// language pointer comes before the 32-bit fields, so the two cannot be read through one another.
// The members end at 172, and the alignment of the pointers rounds the size up to 176.
struct AvPlayerInitDataEx {
    u64 this_size;
    AvPlayerMemAllocator memory_replacement;
    AvPlayerFileReplacement file_replacement;
    AvPlayerEventReplacement event_replacement;
    const char* default_language;
    AvPlayerDebuglevels debug_level;
    u32 audio_decoder_priority;
    u32 audio_decoder_affinity;
    u32 video_decoder_priority;
    u32 video_decoder_affinity;
    u32 demuxer_priority;
    u32 demuxer_affinity;
    u32 controller_priority;
    u32 controller_affinity;
    u32 http_streaming_priority;
    u32 http_streaming_affinity;
    u32 file_streaming_priority;
    u32 file_streaming_affinity;
    s32 num_output_video_framebuffers;
    bool auto_start;
    u8 reserved[3];
};

// Four bytes of type and 28 of parameters make 32. Nothing inside needs more than 4-byte
// alignment, so no padding comes between them.
struct AvPlayerDecoderInit {
    union {
        AvPlayerVideoDecoderType video_type;
        AvPlayerAudioDecoderType audio_type;
        u8 reserved[4];
    } decoder_type;
    // Each arm fills the same 28 bytes: avc_sw2 with 4 + 4 + 4 single bytes + 16 reserved, aac
    // with 1 + 27. A field added to an arm has to come out of its reserved bytes.
    union {
        struct {
            s32 cpu_affinity_mask;
            s32 cpu_thread_priority;
            u8 decode_pipeline_depth;
            u8 compute_pipe_id;
            u8 compute_queue_id;
            u8 enable_interlaced;
            u8 reserved[16];
        } avc_sw2;
        struct {
            u8 audio_channel_order;
            u8 reserved[27];
        } aac;
        u8 reserved[28];
    } decoder_params;
};

struct AvPlayerHTTPCtx {
    u32 http_context_id;
    u32 ssl_context_id;
};

// 4 + 32 + 32 + 8 + 56 = 132 bytes. With no pointer or 64-bit field in it the record is aligned to
// 4, so the size is not rounded up to 136.
struct AvPlayerPostInitData {
    u32 demux_video_buffer_size;
    AvPlayerDecoderInit video_decoder_init;
    AvPlayerDecoderInit audio_decoder_init;
    AvPlayerHTTPCtx http_context;
    u8 reserved[56];
};

// Eight bytes of pointer and four of length, padded to 16 by the pointer's alignment.
// AvPlayerSourceDetails relies on that padding for its reserved1 at 16.
struct AvPlayerUri {
    const char* name;
    u32 length;
};

struct AvPlayerSourceDetails {
    AvPlayerUri uri;
    u8 reserved1[64];
    AvPlayerSourceType source_type;
    u8 reserved2[44];
};

// `size` counts bytes, not samples: for the 16-bit audio handed out it is samples times channels
// times 2.
struct AvPlayerAudio {
    u16 channel_count;
    u8 reserved1[2];
    u32 sample_rate;
    u32 size;
    u8 language_code[4];
};

struct AvPlayerVideo {
    u32 width;
    u32 height;
    f32 aspect_ratio;
    u8 language_code[4];
};

struct AvPlayerTextPosition {
    u16 top;
    u16 left;
    u16 bottom;
    u16 right;
};

struct AvPlayerTimedText {
    u8 language_code[4];
    u16 text_size;
    u16 font_size;
    AvPlayerTextPosition position;
};

// Each view is exactly 16 bytes. Which one holds is not recorded here: in AvPlayerStreamInfo the
// `type` beside it tells, for a frame the call that returned it.
union AvPlayerStreamDetails {
    u8 reserved[16];
    AvPlayerAudio audio;
    AvPlayerVideo video;
    AvPlayerTimedText subs;
};

struct AvPlayerStreamInfo {
    AvPlayerStreamType type;
    u8 reserved[4];
    AvPlayerStreamDetails details;
    u64 duration;
    u64 start_time;
};

// After the pointer and the four reserved bytes the compiler adds four more, so that the 64-bit
// timestamp lies at 16. The getters that fill this record clear the 32 bytes behind the pointer,
// that padding included.
struct AvPlayerFrameInfo {
    u8* p_data;
    u8 reserved[4];
    u64 timestamp;
    AvPlayerStreamDetails details;
};

struct AvPlayerAudioEx {
    u16 channel_count;
    u8 reserved[2];
    u32 sample_rate;
    u32 size;
    u8 language_code[4];
    u8 reserved1[64];
};

// Ten 32-bit fields end at 40 and three single bytes at 43, so 37 reserved bytes fill the record
// to 80. Width and height are those of the padded picture; the crop offsets lead back to the
// visible part.
struct AvPlayerVideoEx {
    u32 width;
    u32 height;
    f32 aspect_ratio;
    u8 language_code[4];
    u32 framerate;
    u32 crop_left_offset;
    u32 crop_right_offset;
    u32 crop_top_offset;
    u32 crop_bottom_offset;
    u32 pitch;
    u8 luma_bit_depth;
    u8 chroma_bit_depth;
    bool video_full_range_flag;
    u8 reserved1[37];
};

struct AvPlayerTimedTextEx {
    u8 language_code[4];
    u8 reserved[12];
    u8 reserved1[64];
};

// The views are 80 bytes each, so the extended frame record is 24 + 80 = 104 bytes whichever kind
// of frame it carries.
union AvPlayerStreamDetailsEx {
    AvPlayerAudioEx audio;
    AvPlayerVideoEx video;
    AvPlayerTimedTextEx subs;
    u8 reserved1[80];
};

// Same head as AvPlayerFrameInfo, with the timestamp at 16 and the details at 24; only the details
// are longer. A frame is kept in this form and cut down for callers that pass the shorter record.
struct AvPlayerFrameInfoEx {
    u8* p_data;
    u8 reserved[4];
    u64 timestamp;
    AvPlayerStreamDetailsEx details;
};

// The two checks stop the build when a record's size or a field's offset moves. They expect 8-byte
// pointers, and both macros are undefined again after the last check so that they do not leak to
// includers.
#define AVPLAYER_RECORD(type, bytes) static_assert(sizeof(type) == (bytes), #type " is " #bytes " bytes")
#define AVPLAYER_FIELD(type, field, at) static_assert(offsetof(type, field) == (at), #type "." #field)
AVPLAYER_RECORD(AvPlayerMemAllocator, 40);
AVPLAYER_FIELD(AvPlayerMemAllocator, deallocate_texture, 32);
AVPLAYER_RECORD(AvPlayerFileReplacement, 40);
AVPLAYER_FIELD(AvPlayerFileReplacement, read_offset, 24);
AVPLAYER_FIELD(AvPlayerFileReplacement, size, 32);
AVPLAYER_RECORD(AvPlayerEventReplacement, 16);
AVPLAYER_FIELD(AvPlayerEventReplacement, event_callback, 8);
AVPLAYER_RECORD(AvPlayerInitData, 120);
AVPLAYER_FIELD(AvPlayerInitData, file_replacement, 40);
AVPLAYER_FIELD(AvPlayerInitData, event_replacement, 80);
AVPLAYER_FIELD(AvPlayerInitData, debug_level, 96);
AVPLAYER_FIELD(AvPlayerInitData, base_priority, 100);
AVPLAYER_FIELD(AvPlayerInitData, num_output_video_framebuffers, 104);
AVPLAYER_FIELD(AvPlayerInitData, auto_start, 108);
AVPLAYER_FIELD(AvPlayerInitData, reserved, 109);
AVPLAYER_FIELD(AvPlayerInitData, default_language, 112);
AVPLAYER_RECORD(AvPlayerInitDataEx, 176);
AVPLAYER_FIELD(AvPlayerInitDataEx, memory_replacement, 8);
AVPLAYER_FIELD(AvPlayerInitDataEx, file_replacement, 48);
AVPLAYER_FIELD(AvPlayerInitDataEx, event_replacement, 88);
AVPLAYER_FIELD(AvPlayerInitDataEx, default_language, 104);
AVPLAYER_FIELD(AvPlayerInitDataEx, debug_level, 112);
AVPLAYER_FIELD(AvPlayerInitDataEx, audio_decoder_priority, 116);
AVPLAYER_FIELD(AvPlayerInitDataEx, controller_priority, 140);
AVPLAYER_FIELD(AvPlayerInitDataEx, file_streaming_affinity, 160);
AVPLAYER_FIELD(AvPlayerInitDataEx, num_output_video_framebuffers, 164);
AVPLAYER_FIELD(AvPlayerInitDataEx, auto_start, 168);
AVPLAYER_FIELD(AvPlayerInitDataEx, reserved, 169);
AVPLAYER_RECORD(AvPlayerDecoderInit, 32);
AVPLAYER_FIELD(AvPlayerDecoderInit, decoder_params, 4);
// Offsets of nested fields count from the start of the outer record: 4 for the type, then two
// 32-bit fields, gives 12.
AVPLAYER_FIELD(AvPlayerDecoderInit, decoder_params.avc_sw2.decode_pipeline_depth, 12);
AVPLAYER_FIELD(AvPlayerDecoderInit, decoder_params.avc_sw2.enable_interlaced, 15);
AVPLAYER_FIELD(AvPlayerDecoderInit, decoder_params.avc_sw2.reserved, 16);
AVPLAYER_FIELD(AvPlayerDecoderInit, decoder_params.aac.reserved, 5);
AVPLAYER_RECORD(AvPlayerHTTPCtx, 8);
AVPLAYER_RECORD(AvPlayerPostInitData, 132);
AVPLAYER_FIELD(AvPlayerPostInitData, video_decoder_init, 4);
AVPLAYER_FIELD(AvPlayerPostInitData, audio_decoder_init, 36);
AVPLAYER_FIELD(AvPlayerPostInitData, http_context, 68);
AVPLAYER_FIELD(AvPlayerPostInitData, reserved, 76);
AVPLAYER_RECORD(AvPlayerUri, 16);
AVPLAYER_FIELD(AvPlayerUri, length, 8);
AVPLAYER_RECORD(AvPlayerSourceDetails, 128);
AVPLAYER_FIELD(AvPlayerSourceDetails, reserved1, 16);
AVPLAYER_FIELD(AvPlayerSourceDetails, source_type, 80);
AVPLAYER_FIELD(AvPlayerSourceDetails, reserved2, 84);
AVPLAYER_RECORD(AvPlayerAudio, 16);
AVPLAYER_FIELD(AvPlayerAudio, sample_rate, 4);
AVPLAYER_FIELD(AvPlayerAudio, size, 8);
AVPLAYER_FIELD(AvPlayerAudio, language_code, 12);
AVPLAYER_RECORD(AvPlayerVideo, 16);
AVPLAYER_FIELD(AvPlayerVideo, aspect_ratio, 8);
AVPLAYER_FIELD(AvPlayerVideo, language_code, 12);
AVPLAYER_RECORD(AvPlayerTimedText, 16);
AVPLAYER_FIELD(AvPlayerTimedText, text_size, 4);
AVPLAYER_FIELD(AvPlayerTimedText, font_size, 6);
AVPLAYER_FIELD(AvPlayerTimedText, position, 8);
AVPLAYER_FIELD(AvPlayerTimedText, position.right, 14);
AVPLAYER_RECORD(AvPlayerStreamDetails, 16);
AVPLAYER_RECORD(AvPlayerStreamInfo, 40);
AVPLAYER_FIELD(AvPlayerStreamInfo, details, 8);
AVPLAYER_FIELD(AvPlayerStreamInfo, duration, 24);
AVPLAYER_FIELD(AvPlayerStreamInfo, start_time, 32);
AVPLAYER_RECORD(AvPlayerFrameInfo, 40);
AVPLAYER_FIELD(AvPlayerFrameInfo, reserved, 8);
AVPLAYER_FIELD(AvPlayerFrameInfo, timestamp, 16);
AVPLAYER_FIELD(AvPlayerFrameInfo, details, 24);
AVPLAYER_RECORD(AvPlayerAudioEx, 80);
AVPLAYER_FIELD(AvPlayerAudioEx, language_code, 12);
AVPLAYER_FIELD(AvPlayerAudioEx, reserved1, 16);
AVPLAYER_RECORD(AvPlayerVideoEx, 80);
AVPLAYER_FIELD(AvPlayerVideoEx, framerate, 16);
AVPLAYER_FIELD(AvPlayerVideoEx, crop_bottom_offset, 32);
AVPLAYER_FIELD(AvPlayerVideoEx, pitch, 36);
AVPLAYER_FIELD(AvPlayerVideoEx, luma_bit_depth, 40);
AVPLAYER_FIELD(AvPlayerVideoEx, video_full_range_flag, 42);
AVPLAYER_FIELD(AvPlayerVideoEx, reserved1, 43);
AVPLAYER_RECORD(AvPlayerTimedTextEx, 80);
AVPLAYER_FIELD(AvPlayerTimedTextEx, reserved1, 16);
AVPLAYER_RECORD(AvPlayerStreamDetailsEx, 80);
AVPLAYER_RECORD(AvPlayerFrameInfoEx, 104);
AVPLAYER_FIELD(AvPlayerFrameInfoEx, timestamp, 16);
AVPLAYER_FIELD(AvPlayerFrameInfoEx, details, 24);
#undef AVPLAYER_FIELD
#undef AVPLAYER_RECORD

// A first-in first-out queue guarded by its own lock; every operation takes it.
template <typename T>
class AvPlayerQueue {
public:
    // The answer may be outdated as soon as the lock is released, so a caller that goes on to pop
    // must still handle an empty result, as the decoder threads do.
    std::size_t Size() {
        std::lock_guard guard{m_mutex};
        return m_queue.size();
    }

    // Wakes nobody: when another thread may be waiting for the element, the caller signals its own
    // condition after the push. The queue sets no limit on its length either.
    void Push(T&& value) {
        std::lock_guard guard{m_mutex};
        m_queue.push_back(std::move(value));
    }

    // Removes the first element and returns it when `take` holds for it; nothing otherwise. The
    // element is looked at only under the queue's lock: another thread may pop or clear the queue
    // at any moment after.
    template <typename Predicate>
    std::optional<T> PopIf(Predicate take) {
        // `take` runs with the lock held, so it must not call into this queue: the mutex is not
        // recursive. It should be short too, since every other user waits for it.
        std::lock_guard guard{m_mutex};
        if (m_queue.empty() || !take(std::as_const(m_queue.front()))) {
            return std::nullopt;
        }
        // Moved out before pop_front destroys the emptied element. This is what lets the queue
        // carry types that can be moved but not copied.
        std::optional<T> value{std::move(m_queue.front())};
        m_queue.pop_front();
        return value;
    }

    // Does not wait: an empty queue answers nothing at once, and waiting is left to the caller.
    std::optional<T> Pop() {
        std::lock_guard guard{m_mutex};
        if (m_queue.empty()) {
            return std::nullopt;
        }
        std::optional<T> value{std::move(m_queue.front())};
        m_queue.pop_front();
        return value;
    }

    // Removes every element and gives the queue's storage back.
    void Clear() {
        // The temporary that takes over the elements dies at the end of the swap statement, while
        // the lock is still held. Element destructors therefore must not use this queue; TakeAll
        // is the way for those.
        std::lock_guard guard{m_mutex};
        std::deque<T>{}.swap(m_queue);
    }

    // Removes every element and returns them: they are destroyed outside the queue's lock.
    std::deque<T> TakeAll() {
        std::lock_guard guard{m_mutex};
        return std::exchange(m_queue, {});
    }

private:
    // Guards m_queue alone. Steps that span two queues, or a queue and a flag, need an order or a
    // lock of the caller's.
    std::mutex m_mutex;
    std::deque<T> m_queue;
};

// What the media source reports to its owner, the player's state machine.
class AvPlayerStateCallback {
public:
    virtual ~AvPlayerStateCallback() = default;
    // Asked again at each hand-out that finds a frame queued, so a changed mode acts on the next
    // frame.
    virtual AvPlayerAvSyncMode GetSyncMode() = 0;
    // Forwarded to the game as a WarningId event.
    virtual void OnWarning(u32 id) = 0;
    virtual void OnError() = 0;
    virtual void OnEOF() = 0;
};

// True when both texts have the same length and match with ASCII letters compared caselessly.
bool iequals(std::string_view a, std::string_view b);

// The kind of a movie path or URL, by its extension: FileMp4 for .mp4, .m4v, .m3d, .m4a and
// .mov, Hls for .m3u8 (any case); a URL's query and fragment do not count.
AvPlayerSourceType GetSourceType(std::string_view path);

} // namespace Libraries::AvPlayer
