// The one media source behind a movie player: opens the movie with FFmpeg (through the game's
// file callbacks or from a host path), finds the playable streams, describes them to the game
// and lets it enable one video and one audio stream. Playing, a demuxer thread reads packets
// into per-stream queues and two decoder threads turn them into NV12 pictures and interleaved
// 16-bit samples in buffers that the game's allocators gave; the game takes the frames in time
// with the playback clock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/libraries/avplayer/avplayer_clock.h"
#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_data_streamer.h"
#include "core/libraries/avplayer/avplayer_read_ahead.h"
#include "shim/core/libraries/kernel/threads.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVFormatContext;
struct AVCodecContext;
struct SwrContext;
struct SwsContext;
struct AVPacket;
struct AVFrame;

namespace Libraries::AvPlayer {

// Release functions of the FFmpeg objects a source owns; each does nothing for null.
void ReleaseAVFormatContext(AVFormatContext* context); // closes the input, which frees the context
void ReleaseAVCodecContext(AVCodecContext* context);
void ReleaseSWRContext(SwrContext* context);
void ReleaseSWSContext(SwsContext* context);
void ReleaseAVPacket(AVPacket* packet);
void ReleaseAVFrame(AVFrame* frame);

template <auto Release>
struct FFmpegRelease {
    template <typename T>
    void operator()(T* object) const {
        Release(object);
    }
};
using AVFormatContextPtr = std::unique_ptr<AVFormatContext, FFmpegRelease<&ReleaseAVFormatContext>>;
using AVCodecContextPtr = std::unique_ptr<AVCodecContext, FFmpegRelease<&ReleaseAVCodecContext>>;
using SWRContextPtr = std::unique_ptr<SwrContext, FFmpegRelease<&ReleaseSWRContext>>;
using SWSContextPtr = std::unique_ptr<SwsContext, FFmpegRelease<&ReleaseSWSContext>>;
using AVPacketPtr = std::unique_ptr<AVPacket, FFmpegRelease<&ReleaseAVPacket>>;
using AVFramePtr = std::unique_ptr<AVFrame, FFmpegRelease<&ReleaseAVFrame>>;

// FFmpeg's text for one of its error codes.
std::string FfmpegErrorText(int code);

// The smallest multiple of 16 not below the value.
constexpr u32 AlignUp16(u32 value) {
    return (value + 15u) & ~15u;
}

inline constexpr AVRational kMillisecondBase{1, 1000};

// The size of the video buffer pool for the game's `num_output_video_framebuffers`: 2 to 16.
constexpr u32 VideoFramebufferCount(s32 requested) {
    return requested < 3 ? 2u : requested > 16 ? 16u : static_cast<u32>(requested);
}

// One allocation from the game, given back through the matching deallocator when destroyed.
class GuestBuffer {
public:
    GuestBuffer(const AvPlayerMemAllocator& memory_replacement, u32 alignment, u32 size, bool is_texture);
    ~GuestBuffer();

    GuestBuffer(GuestBuffer&& other) noexcept;
    GuestBuffer& operator=(GuestBuffer&& other) noexcept;
    GuestBuffer(const GuestBuffer&) = delete;
    GuestBuffer& operator=(const GuestBuffer&) = delete;

    u8* GetBuffer() const {
        return m_data;
    }
    u64 Size() const {
        return m_size;
    }

private:
    void* Allocate(u32 alignment, u32 size);
    void Deallocate(void* memory);
    void* AllocateTexture(u32 alignment, u32 size);
    void DeallocateTexture(void* memory);
    void Release();

    const AvPlayerMemAllocator* m_memory_replacement;
    u8* m_data = nullptr;
    u64 m_size = 0;
    bool m_is_texture = false;
};

// A decoded frame in a guest buffer and what the game is told about it. `due` is when it plays
// on the run's clock: its timestamp plus the passes a looping movie played before it. `late`:
// it was queued only once the clock had reached that time.
struct Frame {
    GuestBuffer buffer;
    AvPlayerFrameInfoEx info;
    u64 due = 0;
    bool late = false;
};

// A demuxed packet for a decoder with its time on the run's clock (milliseconds); without a
// packet, the end of a pass of a looping movie: the frames after it play `next_pass` later than
// the movie's own timestamps say.
struct QueuedPacket {
    AVPacketPtr packet;
    s64 time = 0;
    u64 next_pass = 0;
};

// Copies the samples of a packed signed 16-bit frame from `first_sample` up to `end_sample` (at
// most the frame's count) that fit the buffer, whole sample instants only. The frame tells the
// game where they are, their byte count and when they play: `timestamp` (the frame's, in
// milliseconds) plus the samples before them. Returns it with the next sample still to copy,
// `end_sample` once all are out.
std::pair<Frame, u32> PrepareAudioFrame(GuestBuffer buffer, const AVFrame& frame, u32 first_sample, u32 end_sample,
                                        u64 timestamp);

// How many samples of a decoded audio frame play: those before `end`, where its track ends (in
// `time_base`, the packets'); the encoder fills the last frame of an AAC track up with padding.
// All of them for a frame that has no time, or begins at or after the end.
u32 PlayedSamples(const AVFrame& frame, AVRational time_base, s64 end);

// A wake-up signal whose waits also end when a stop is requested.
class EventCV {
public:
    template <typename Predicate>
    bool Wait(std::stop_token stop, Predicate predicate) {
        std::unique_lock lock{m_mutex};
        return m_cv.wait(lock, std::move(stop), std::move(predicate));
    }

    // The count of notifications so far, for a pause that a later one ends.
    u64 Notified() {
        std::lock_guard lock{m_mutex};
        return m_notified;
    }

    // Waits `duration`, until a stop is requested, or until a notification after the `seen`-th.
    template <typename Rep, typename Period>
    void Pause(std::stop_token stop, std::chrono::duration<Rep, Period> duration, u64 seen) {
        std::unique_lock lock{m_mutex};
        m_cv.wait_for(lock, std::move(stop), duration, [&] { return m_notified != seen; });
    }

    void Notify() {
        std::lock_guard lock{m_mutex};
        ++m_notified;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    u64 m_notified = 0;
};

class AvPlayerSource {
public:
    explicit AvPlayerSource(AvPlayerStateCallback& state);
    // Stops playback, then releases the FFmpeg objects, the threads, the frames, the queues
    // (every buffer goes back to the game) and the data streamer, in that sequence.
    ~AvPlayerSource();

    AvPlayerSource(const AvPlayerSource&) = delete;
    AvPlayerSource& operator=(const AvPlayerSource&) = delete;

    // Opens the movie; only MP4-family and MPEG-TS containers are accepted.
    bool Init(const AvPlayerInitData& init_data, std::string_view path);
    // Probes the container and admits its H.264, HEVC and AAC streams; true when any was. A stop
    // requested meanwhile ends the probe.
    bool FindStreams(std::stop_token stop = {});
    s32 GetStreamCount();
    bool GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info);
    bool EnableStream(u32 stream_index);
    void SetLooping(bool is_looping);
    // True when every played stream has more than `num_frames` packets waiting (or its read-ahead,
    // or it is idle), or the demuxer finished.
    std::optional<bool> HasFrames(u32 num_frames);
    // Opens the enabled streams' decoders, fills the buffer pools and starts the demuxer and both
    // decoder threads. Start and Stop run the game's allocators and file callbacks: the owner
    // calls them one at a time and holds none of its locks.
    bool Start();
    // Joins every thread started since the last stop and returns the source to its condition
    // before playback started; every buffer goes back to the game, after the source has let go
    // of its own locks.
    bool Stop();
    // Freeze and release the playback clock.
    void Pause();
    void Resume();
    // False only once the demuxer and both decoders finished and every packet and frame queue
    // is empty.
    bool IsActive();
    bool HasRunningThreads() const;
    // The demuxed packets that wait for each decoder, what they cost together, and how far the
    // demuxer has read each stream (the time of its last packet on the run's timeline).
    struct PacketCounts {
        std::size_t video;
        std::size_t audio;
        s64 bytes;
        s64 video_read;
        s64 audio_read;
    };
    PacketCounts QueuedPackets();
    // The longer of the enabled streams' durations, or the longest stream's when none is.
    u64 DurationMillis() const;
    AvPlayerStreamInfo CreateStreamInfo(u32 index);

    // Hand the next due frame to the game; its buffer stays the game's until the next successful
    // call of the same kind. False when there is none (nothing is changed then).
    bool GetVideoData(AvPlayerFrameInfoEx& video_info);
    bool GetVideoData(AvPlayerFrameInfo& video_info);
    bool GetAudioData(AvPlayerFrameInfo& audio_info);
    // The playback position in milliseconds: within the pass a looping movie plays. At the end,
    // the duration (or where a damaged movie ended).
    u64 CurrentTime();

    // The time source of the clock, steady_clock::now unless replaced (before `Start`).
    void SetClock(PlaybackClock::Now now);

private:
    // The streams one run plays and where its timeline begins, fixed by Start for the threads of
    // that run: a stream enabled while they run plays from the next start.
    struct Playing {
        std::optional<s32> video;
        std::optional<s32> audio;
        AVRational video_time_base{};
        AVRational audio_time_base{};
        // The earliest start time of the two streams in milliseconds, when positive: frame times
        // count from it (a transport stream's clock does not start at 0). The same in
        // microseconds, for the length of a looping movie's passes.
        u64 start_millis = 0;
        s64 start_micros = 0;
        // The audio stream begins where the pictures do, or before them.
        bool audio_first = false;
        // Where the audio stream begins on that timeline, when the container tells.
        std::optional<u64> audio_start;
        // The container states where each track ends (an MP4 does; a transport stream's lengths
        // are estimates), and so where the audio ends within its last frame; and its index names
        // where each sample lies in the file, and so whether the file holds it.
        bool ends_stated = false;
    };

    // Where the played streams of one pass of the movie end, in microseconds from where they begin:
    // the end of the last picture and where it begins, and the end of the sound (where the
    // container says the audio track ends, when it says so).
    struct PassEnds {
        s64 pictures_end = 0;
        s64 last_picture = std::numeric_limits<s64>::min();
        s64 sound_end = 0;
        // The length of the pass: to where the played streams end; but a sound that begins with
        // the pass (`sound_first`) and lasts into its last picture ends it, so that it goes on
        // without a gap into the next pass as an audio port plays it (the picture stays until
        // the next pass's first), and the pictures do not fall behind the sound by that gap every
        // pass.
        s64 Length(bool sound_first) const;
    };
    // Counts a packet of the played video or audio stream into its pass.
    void AddToPass(PassEnds& ends, bool video, const AVPacket& packet) const;

    // A movie cut short, as the demuxer reads one pass of it: its index names samples past where
    // the file's bytes end. A played track whose next sample lies past the end gives way (it is
    // read no further this pass) and the other plays on; a sample only partly in the file is not
    // played. The movie then ends where the samples it played end, with a warning.
    struct CutShort {
        // The decoding time of the last packet read of each played stream (video, audio; INT64_MIN,
        // FFmpeg's "no time", before the first).
        std::array<s64, 2> last_read{INT64_MIN, INT64_MIN};
        std::array<bool, 2> given_way{false, false};
        bool cut = false;
        // The stream and time the demuxer was last sought on to.
        std::pair<int, s64> resumed{-1, INT64_MIN};
    };
    void GiveWay(CutShort& cut_short, const ReadAhead::Lanes& lanes, std::size_t lane);
    // After a read that failed: whether the movie goes on. In a cut movie, each played track whose
    // next sample lies past the end gives way, and a track whose next sample the file holds is
    // sought to it (the demuxer may have stopped at a sample of a track that gave way, earlier in
    // time than it).
    bool GoesOnAfterFailedRead(CutShort& cut_short, const ReadAhead::Lanes& lanes);
    // Whether a packet read is only part of its sample, the file having ended inside it: its
    // sample in the index names more bytes than it holds; or, where the demuxer cut the sample
    // down to the file (as it does in a fragmented movie), it ends where the file's bytes end with
    // nothing of it left, or while its track goes on past the end and no sample begins where it
    // ends.
    bool IsPartial(const AVPacket& packet) const;

    // What a decoder thread does after handing a picture or samples on; `Drained` when the
    // codec gave up everything it held.
    enum class Decoded { Next, Drained, Stopped };

    // The queues, signals and codec of one decoder thread, and what hands its frames on.
    struct DecoderLane {
        std::string_view name; // "video" or "audio"
        AvPlayerQueue<QueuedPacket>& packets;
        EventCV& packets_cv;
        AvPlayerQueue<GuestBuffer>& buffers;
        EventCV& buffers_cv;
        AVCodecContextPtr& codec;
        ReadAhead::Flow& flow;
        // Set when the thread's body ends.
        std::atomic<bool>& done;
        Decoded (AvPlayerSource::*deliver)(std::stop_token stop, DecoderLane& lane, const AVFrame& decoded);
        // Added to the frames' timestamps: the passes of a looping movie played before.
        u64 pass = 0;
        bool refusal_reported = false;
        bool skip_reported = false;
    };

    bool OpenDecoder(const std::optional<s32>& stream_index, AVCodecContextPtr& codec, std::string_view kind);
    Playing PlayingStreams() const;
    Playing PlayingNow();
    bool FillPool(AvPlayerQueue<GuestBuffer>& pool, u32 count, u32 alignment, u64 size, bool is_texture);
    // Puts the demuxer back before the first packet of the enabled streams.
    void SeekToStart();
    bool DecodersFinished() const;
    // A fragmented movie tells its length only as far as its fragments have been read: on the
    // demuxer's thread, which reads them, a longer length of the played streams is taken on, for
    // the position and for the streams' descriptions, and where the audio track ends.
    void FollowStreamEnds();
    ReadAhead::Lanes Lanes();
    // What the clock is told of the audio stream now.
    PlaybackClock::Audio AudioView();

    void DemuxerThread(std::stop_token stop);
    void VideoDecoderThread(std::stop_token stop);
    void AudioDecoderThread(std::stop_token stop);
    void DecoderThread(std::stop_token stop, DecoderLane lane);
    // Takes the decoded frames until the codec needs the next packet; a frame the codec fails to
    // give is skipped.
    Decoded ReceiveFrames(std::stop_token stop, DecoderLane& lane);
    // The first packet or frame of a run that the codec refuses is reported; it is skipped.
    static void ReportRefusal(DecoderLane& lane, std::string_view what, int error);
    Decoded DeliverVideo(std::stop_token stop, DecoderLane& lane, const AVFrame& decoded);
    Decoded DeliverAudio(std::stop_token stop, DecoderLane& lane, const AVFrame& decoded);
    // A picture or samples that cannot be handed out are skipped; the first of a run is logged.
    static void ReportSkip(DecoderLane& lane, std::string_view why);
    // None, with FFmpeg's error code in `result`, when the conversion fails.
    AVFramePtr ConvertVideoFrame(const AVFrame& frame, int& result);
    AVFramePtr ConvertAudioFrame(const AVFrame& frame, int& result);
    // Copies the picture into the buffer; gives the buffer back (as the second) when it does not fit.
    std::pair<std::optional<Frame>, std::optional<GuestBuffer>> PrepareVideoFrame(GuestBuffer buffer,
                                                                                   const AVFrame& frame);
    // The frame's time in milliseconds from the start of the movie's timeline.
    u64 FrameTimestampMillis(const AVFrame& frame, AVRational time_base) const;
    // Hands the next due video or audio frame to the game; its information record.
    std::optional<AvPlayerFrameInfoEx> HandOut(bool video);

    struct Stream {
        std::size_t ffmpeg_index;
        AvPlayerStreamInfo info;
    };

    AvPlayerStateCallback& m_state;
    // The movie's path as the game named it, for the log.
    std::string m_path;
    // The streams are published whole by FindStreams, which reads the movie with no lock held.
    std::mutex m_streams_mutex;
    std::vector<Stream> m_streams;
    std::atomic<u64> m_duration{0};
    AvPlayerMemAllocator m_memory_replacement{};
    u32 m_max_num_video_framebuffers = 0;

    std::atomic<bool> m_is_looping{false};
    std::atomic<bool> m_is_eof{false};
    // Where a movie that the demuxer could not read to its end ended (-1: it did not).
    std::atomic<s64> m_ended_at{-1};

    std::unique_ptr<IDataStreamer> m_up_data_streamer;

    AvPlayerQueue<GuestBuffer> m_audio_buffers;
    AvPlayerQueue<GuestBuffer> m_video_buffers;
    AvPlayerQueue<QueuedPacket> m_audio_packets;
    AvPlayerQueue<QueuedPacket> m_video_packets;
    AvPlayerQueue<Frame> m_audio_frames;
    AvPlayerQueue<Frame> m_video_frames;

    std::optional<Frame> m_current_video_frame;
    std::optional<Frame> m_current_audio_frame;

    // The enabled streams; `m_playing` the ones the running threads play (set by Start before
    // they run; the game's threads read it through PlayingNow).
    std::optional<s32> m_video_stream_index;
    std::optional<s32> m_audio_stream_index;
    std::mutex m_playing_mutex;
    Playing m_playing;
    // When the first audio frame of the run is due, once decoded (-1 before).
    std::atomic<s64> m_first_audio_due{-1};
    // Where the played audio track ends, in its time base, where the container states it
    // (INT64_MIN, FFmpeg's "no time", otherwise): written by Start and the demuxer, read by the
    // audio decoder.
    std::atomic<s64> m_audio_end{INT64_MIN};

    EventCV m_audio_packets_cv;
    EventCV m_audio_frames_cv;
    EventCV m_audio_buffers_cv;
    EventCV m_video_packets_cv;
    EventCV m_video_frames_cv;
    EventCV m_video_buffers_cv;
    // The demuxer's pauses and its wait for the decoders' end: a decoder that takes a packet or
    // ends wakes it, and a stop cuts them short.
    EventCV m_demuxer_wait;
    std::atomic<bool> m_video_decoder_done{false};
    std::atomic<bool> m_audio_decoder_done{false};

    Kernel::Thread m_demuxer_thread;
    Kernel::Thread m_video_decoder_thread;
    Kernel::Thread m_audio_decoder_thread;

    AVFormatContextPtr m_avformat_context;
    AVCodecContextPtr m_video_codec_context;
    AVCodecContextPtr m_audio_codec_context;
    SWRContextPtr m_swr_context;
    SWSContextPtr m_sws_context;

    PlaybackClock m_clock;
    ReadAhead m_read_ahead{m_clock};

    // One game thread at a time hands out frames of a kind, and Stop takes back the frames under
    // both (and gives their buffers back to the game after it let go of them).
    std::mutex m_video_handout_mutex;
    std::mutex m_audio_handout_mutex;
};

} // namespace Libraries::AvPlayer
