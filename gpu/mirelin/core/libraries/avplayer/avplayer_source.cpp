#include "core/libraries/avplayer/avplayer_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>

#include "common/assert.h"
#include "common/log.h"
#include "common/thread.h"
#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "core/libraries/videodec/videodec.h"
#include "file/file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace Libraries::AvPlayer {

namespace {

constexpr std::size_t kHostPathSize = 1024;
constexpr auto kDemuxerPause = std::chrono::milliseconds(5);
constexpr auto kDecoderPoll = std::chrono::milliseconds(1);
constexpr u32 kVideoBufferAlignment = 256;
constexpr u32 kAudioBufferAlignment = 16;
constexpr u64 kAudioBufferSize = 0x8000;
constexpr u16 kTimedTextSize = 12;
constexpr AVRational kMillisecondBase{1, 1000};
constexpr AVRational kContainerBase{1, AV_TIME_BASE};

// A movie is a game file, and FFmpeg follows what a file names: playlists, concatenation
// scripts, image sequences and other protocols. Only the console's movie containers are read,
// and nothing a movie names is ever opened.
constexpr const char* kFormatWhitelist = "mov,mp4,m4a,3gp,3g2,mj2,mpegts";
constexpr const char* kProtocolWhitelist = "file";

int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// FFmpeg's enumerator name of a media type; empty outside the enumeration.
std::string_view MediaTypeName(AVMediaType type) {
    switch (type) {
    case AVMEDIA_TYPE_UNKNOWN:
        return "AVMEDIA_TYPE_UNKNOWN";
    case AVMEDIA_TYPE_VIDEO:
        return "AVMEDIA_TYPE_VIDEO";
    case AVMEDIA_TYPE_AUDIO:
        return "AVMEDIA_TYPE_AUDIO";
    case AVMEDIA_TYPE_DATA:
        return "AVMEDIA_TYPE_DATA";
    case AVMEDIA_TYPE_SUBTITLE:
        return "AVMEDIA_TYPE_SUBTITLE";
    case AVMEDIA_TYPE_ATTACHMENT:
        return "AVMEDIA_TYPE_ATTACHMENT";
    case AVMEDIA_TYPE_NB:
        return "AVMEDIA_TYPE_NB";
    }
    return "";
}

AvPlayerStreamType CodecTypeToStreamType(AVMediaType type) {
    switch (type) {
    case AVMEDIA_TYPE_VIDEO:
        return AvPlayerStreamType::Video;
    case AVMEDIA_TYPE_AUDIO:
        return AvPlayerStreamType::Audio;
    case AVMEDIA_TYPE_SUBTITLE:
        return AvPlayerStreamType::TimedText;
    default:
        LOG_ERROR(Lib_AvPlayer, "Unexpected AVMediaType {}", MediaTypeName(type));
        return AvPlayerStreamType::Unknown;
    }
}

bool IsStreamSupported(AVCodecID codec_id) {
    return codec_id == AV_CODEC_ID_H264 || codec_id == AV_CODEC_ID_AAC || codec_id == AV_CODEC_ID_HEVC;
}

u32 AlignUp16(u32 value) {
    return (value + 15u) & ~15u;
}

u64 StreamDurationMillis(const AVFormatContext& context, const AVStream& stream) {
    if (stream.duration > 0 && stream.time_base.num > 0 && stream.time_base.den > 0) {
        const s64 millis = av_rescale_q(stream.duration, stream.time_base, kMillisecondBase);
        if (millis > 0) {
            return static_cast<u64>(millis);
        }
    }
    if (context.duration > 0) {
        const s64 millis = av_rescale_q(context.duration, kContainerBase, kMillisecondBase);
        return millis > 0 ? static_cast<u64>(millis) : 0;
    }
    return 0;
}

// The duration of the stream at a container index; 0 for a missing or out-of-range index.
u64 IndexedStreamDurationMillis(const AVFormatContext& context, const std::optional<s32>& index) {
    if (!index.has_value() || *index < 0 || static_cast<u32>(*index) >= context.nb_streams) {
        return 0;
    }
    return StreamDurationMillis(context, *context.streams[*index]);
}

// At most three characters of a language; the code's other bytes stay zero.
void CopyLanguageCode(u8* code, const char* language) {
    const std::string_view text{language};
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 3), code);
}

} // namespace

void ReleaseAVFormatContext(AVFormatContext* context) {
    if (context != nullptr) {
        avformat_close_input(&context);
    }
}

void ReleaseAVCodecContext(AVCodecContext* context) {
    if (context != nullptr) {
        avcodec_free_context(&context);
    }
}

void ReleaseSWRContext(SwrContext* context) {
    if (context != nullptr) {
        swr_free(&context);
    }
}

void ReleaseSWSContext(SwsContext* context) {
    if (context != nullptr) {
        sws_freeContext(context);
    }
}

void ReleaseAVPacket(AVPacket* packet) {
    if (packet != nullptr) {
        av_packet_free(&packet);
    }
}

void ReleaseAVFrame(AVFrame* frame) {
    if (frame != nullptr) {
        av_frame_free(&frame);
    }
}

GuestBuffer::GuestBuffer(const AvPlayerMemAllocator& memory_replacement, u32 alignment, u32 size,
                         bool is_texture)
    : m_memory_replacement{&memory_replacement}, m_size{size}, m_is_texture{is_texture} {
    m_data = static_cast<u8*>(is_texture ? AllocateTexture(alignment, size) : Allocate(alignment, size));
}

GuestBuffer::~GuestBuffer() {
    Release();
}

GuestBuffer::GuestBuffer(GuestBuffer&& other) noexcept
    : m_memory_replacement{other.m_memory_replacement}, m_data{std::exchange(other.m_data, nullptr)},
      m_size{std::exchange(other.m_size, 0)}, m_is_texture{std::exchange(other.m_is_texture, false)} {}

GuestBuffer& GuestBuffer::operator=(GuestBuffer&& other) noexcept {
    if (this != &other) {
        Release();
        m_memory_replacement = other.m_memory_replacement;
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_is_texture = std::exchange(other.m_is_texture, false);
    }
    return *this;
}

void GuestBuffer::Release() {
    if (m_data == nullptr) {
        return;
    }
    if (m_is_texture) {
        DeallocateTexture(m_data);
    } else {
        Deallocate(m_data);
    }
    m_data = nullptr;
}

void* GuestBuffer::Allocate(u32 alignment, u32 size) {
    return m_memory_replacement->allocate(m_memory_replacement->object_ptr, alignment, size);
}

void GuestBuffer::Deallocate(void* memory) {
    m_memory_replacement->deallocate(m_memory_replacement->object_ptr, memory);
}

void* GuestBuffer::AllocateTexture(u32 alignment, u32 size) {
    return m_memory_replacement->allocate_texture(m_memory_replacement->object_ptr, alignment, size);
}

void GuestBuffer::DeallocateTexture(void* memory) {
    m_memory_replacement->deallocate_texture(m_memory_replacement->object_ptr, memory);
}

AvPlayerSource::AvPlayerSource(AvPlayerStateCallback& state) : m_state{state} {}

AvPlayerSource::~AvPlayerSource() {
    // A source that never played (or was stopped) has nothing to stop: no warning about it.
    if (HasRunningThreads()) {
        Stop();
    }
    // The members go in the reverse of their declaration: the FFmpeg objects (the demuxer
    // context before the streamer that feeds it), the threads, the signals, the current frames,
    // the queues, the streamer, the streams.
}

bool AvPlayerSource::Init(const AvPlayerInitData& init_data, std::string_view path) {
    m_memory_replacement = init_data.memory_replacement;
    m_max_num_video_framebuffers = VideoFramebufferCount(init_data.num_output_video_framebuffers);

    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "Could not allocate AVFormatContext for {}", path);
        return false;
    }
    context->format_whitelist = av_strdup(kFormatWhitelist);

    int opened = 0;
    if (init_data.file_replacement.open != nullptr) {
        LOG_INFO(Lib_AvPlayer, "Opening {} through the game-provided file replacement", path);
        m_up_data_streamer = std::make_unique<AvPlayerFileStreamer>(init_data.file_replacement);
        if (!m_up_data_streamer->Init(path)) {
            avformat_free_context(context);
            return false;
        }
        context->pb = m_up_data_streamer->GetContext();
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
        context->io_open = &RefuseNestedOpen;
        opened = avformat_open_input(&context, nullptr, nullptr, nullptr);
    } else {
        const std::string guest_path{path};
        char host_path[kHostPathSize];
        if (runtime_file_translate(guest_path.c_str(), host_path, sizeof(host_path)) != 0) {
            LOG_ERROR(Lib_AvPlayer, "Cannot translate guest path {}", path);
            avformat_free_context(context);
            return false;
        }
        LOG_INFO(Lib_AvPlayer, "Opening {} from host path {}", path, host_path);
        context->protocol_whitelist = av_strdup(kProtocolWhitelist);
        // The protocol prefix keeps a host path from being read as another protocol's URL.
        const std::string url = std::string{"file:"} + host_path;
        opened = avformat_open_input(&context, url.c_str(), nullptr, nullptr);
    }
    if (opened < 0) {
        // FFmpeg has freed the context. A container it does not know or that is not on the
        // whitelist ends here; a file that cannot be read says nothing more.
        if (opened == AVERROR(EINVAL) || opened == AVERROR_INVALIDDATA) {
            LOG_ERROR(Lib_AvPlayer, "Movie {} is not an MP4 or MPEG-TS file", path);
        }
        return false;
    }
    m_avformat_context.reset(context);
    return true;
}

bool AvPlayerSource::FindStreams() {
    if (m_avformat_context == nullptr) {
        return false;
    }
    AVFormatContext& context = *m_avformat_context;
    if (avformat_find_stream_info(&context, nullptr) >= 0) {
        m_streams.reserve(context.nb_streams);
        for (u32 index = 0; index < context.nb_streams; ++index) {
            if (IsStreamSupported(context.streams[index]->codecpar->codec_id)) {
                m_streams.push_back(Stream{index, CreateStreamInfo(index)});
            }
        }
    }
    m_duration = DurationMillis();
    return !m_streams.empty();
}

s32 AvPlayerSource::GetStreamCount() {
    LOG_INFO(Lib_AvPlayer, "Stream Count: {}", m_streams.size());
    return static_cast<s32>(m_streams.size());
}

bool AvPlayerSource::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    if (stream_index >= m_streams.size()) {
        LOG_ERROR(Lib_AvPlayer, "Could not get stream {} info.", stream_index);
        return false;
    }
    info = m_streams[stream_index].info;
    return true;
}

bool AvPlayerSource::EnableStream(u32 stream_index) {
    if (m_avformat_context == nullptr || stream_index >= m_streams.size()) {
        return false;
    }
    const std::size_t index = m_streams[stream_index].ffmpeg_index;
    const AVMediaType type = m_avformat_context->streams[index]->codecpar->codec_type;
    switch (type) {
    case AVMEDIA_TYPE_VIDEO:
        m_video_stream_index = static_cast<s32>(index);
        LOG_INFO(Lib_AvPlayer, "Video stream {} enabled", index);
        break;
    case AVMEDIA_TYPE_AUDIO:
        m_audio_stream_index = static_cast<s32>(index);
        LOG_INFO(Lib_AvPlayer, "Audio stream {} enabled", index);
        break;
    default:
        LOG_WARNING(Lib_AvPlayer, "Unknown stream type {} for stream {}", MediaTypeName(type), index);
        break;
    }
    return true;
}

void AvPlayerSource::SetLooping(bool is_looping) {
    m_is_looping.store(is_looping);
}

std::optional<bool> AvPlayerSource::HasFrames(u32 num_frames) {
    return m_video_packets.Size() > num_frames || m_is_eof.load();
}

bool AvPlayerSource::OpenDecoder(const std::optional<s32>& stream_index, AVCodecContextPtr& codec,
                                 std::string_view kind) {
    const AVStream& stream = *m_avformat_context->streams[*stream_index];
    const AVCodec* decoder = avcodec_find_decoder(stream.codecpar->codec_id);
    if (decoder == nullptr) {
        return false;
    }
    codec.reset(avcodec_alloc_context3(decoder));
    if (codec == nullptr) {
        return false;
    }
    if (avcodec_parameters_to_context(codec.get(), stream.codecpar) < 0) {
        LOG_ERROR(Lib_AvPlayer, "Could not copy stream {} avcodec parameters to context.", *stream_index);
        return false;
    }
    // The decoder then keeps the timestamps of what it trims (encoder delay, padding) right.
    codec->pkt_timebase = stream.time_base;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) {
        LOG_ERROR(Lib_AvPlayer, "Could not open avcodec for {} stream {}.", kind, *stream_index);
        return false;
    }
    return true;
}

bool AvPlayerSource::FillPool(AvPlayerQueue<GuestBuffer>& pool, u32 count, u32 alignment, u64 size, bool is_texture) {
    for (u32 i = 0; i < count; ++i) {
        if (size > std::numeric_limits<u32>::max()) {
            LOG_ERROR(Lib_AvPlayer, "Could not allocate a {}-byte frame buffer", size);
            return false;
        }
        GuestBuffer buffer(m_memory_replacement, alignment, static_cast<u32>(size), is_texture);
        if (buffer.GetBuffer() == nullptr) {
            LOG_ERROR(Lib_AvPlayer, "Could not allocate a {}-byte frame buffer", size);
            return false;
        }
        pool.Push(std::move(buffer));
    }
    return true;
}

AvPlayerSource::Playing AvPlayerSource::PlayingStreams() const {
    Playing playing{m_video_stream_index, m_audio_stream_index, 0};
    std::optional<s64> earliest;
    for (const std::optional<s32>& index : {playing.video, playing.audio}) {
        if (!index.has_value()) {
            continue;
        }
        const AVStream& stream = *m_avformat_context->streams[*index];
        if (stream.start_time == AV_NOPTS_VALUE || stream.time_base.den <= 0) {
            continue;
        }
        const s64 millis = av_rescale_q(stream.start_time, stream.time_base, kMillisecondBase);
        earliest = std::min(earliest.value_or(millis), millis);
    }
    playing.start_millis = earliest.value_or(0) > 0 ? static_cast<u64>(*earliest) : 0;
    return playing;
}

void AvPlayerSource::SeekToStart() {
    AVFormatContext* context = m_avformat_context.get();
    // Where the container allows it, back to its first byte: a transport stream has no index,
    // and its timestamps may jump (where two recordings were joined), so no time leads there.
    if ((context->iformat->flags & AVFMT_NO_BYTE_SEEK) == 0 &&
        avformat_seek_file(context, -1, std::numeric_limits<s64>::min(), 0, std::numeric_limits<s64>::max(),
                           AVSEEK_FLAG_BYTE) >= 0) {
        return;
    }
    // Otherwise each enabled stream back to its first packet, which may lie before time 0 (the
    // encoder delay of AAC, trimmed again by the decoder).
    for (const std::optional<s32>& index : {m_playing.video, m_playing.audio}) {
        if (!index.has_value()) {
            continue;
        }
        AVStream* stream = context->streams[*index];
        const AVIndexEntry* first = avformat_index_get_entry(stream, 0);
        const s64 target = first != nullptr ? std::min<s64>(first->timestamp, 0) : 0;
        const s64 latest = stream->duration > 0 ? stream->duration : std::numeric_limits<s64>::max();
        avformat_seek_file(context, *index, std::numeric_limits<s64>::min(), target, latest, 0);
    }
}

bool AvPlayerSource::Start() {
    std::lock_guard guard{m_state_mutex};
    // A start that fails gives back the buffers it took, so that the next one starts afresh.
    const auto fail = [this] {
        m_video_buffers.Clear();
        m_audio_buffers.Clear();
        return false;
    };
    {
        // No thread of this source runs: nothing else reads it.
        std::lock_guard clock{m_clock_mutex};
        m_playing = PlayingStreams();
    }
    if (m_playing.video.has_value() || m_playing.audio.has_value()) {
        SeekToStart();
    }
    if (m_playing.video.has_value()) {
        if (!OpenDecoder(m_playing.video, m_video_codec_context, "video")) {
            return fail();
        }
        const Videodec::NV12Layout layout = Videodec::GetNV12Layout(
            static_cast<u32>(std::max(m_video_codec_context->width, 0)),
            static_cast<u32>(std::max(m_video_codec_context->height, 0)));
        if (!FillPool(m_video_buffers, m_max_num_video_framebuffers, kVideoBufferAlignment, layout.size, true)) {
            return fail();
        }
    }
    if (m_playing.audio.has_value()) {
        if (!OpenDecoder(m_playing.audio, m_audio_codec_context, "audio") ||
            !FillPool(m_audio_buffers, 2 * m_max_num_video_framebuffers, kAudioBufferAlignment, kAudioBufferSize,
                      false)) {
            return fail();
        }
    }
    if (!m_playing.video.has_value() && !m_playing.audio.has_value()) {
        LOG_ERROR(Lib_AvPlayer, "Could not start playback. No streams.");
        return false;
    }
    // The decoders first: the demuxer's end waits on the decoders of this run, not of the last.
    m_video_decoder_thread.Run([this](std::stop_token stop) { VideoDecoderThread(stop); });
    m_audio_decoder_thread.Run([this](std::stop_token stop) { AudioDecoderThread(stop); });
    m_demuxer_thread.Run([this](std::stop_token stop) { DemuxerThread(stop); });
    std::lock_guard clock{m_clock_mutex};
    m_start_time = m_now();
    return true;
}

bool AvPlayerSource::Stop() {
    std::lock_guard guard{m_state_mutex};
    if (!HasRunningThreads()) {
        LOG_WARNING(Lib_AvPlayer, "Could not stop playback: already stopped.");
        return false;
    }
    // Only this owner joins: threads that ended by themselves are joined here as well.
    for (Kernel::Thread* thread : {&m_video_decoder_thread, &m_audio_decoder_thread, &m_demuxer_thread}) {
        thread->Stop();
    }
    // With no read running, the streamer and FFmpeg go back to the file's start together.
    if (m_up_data_streamer != nullptr) {
        m_up_data_streamer->Reset();
    }
    {
        // A hand-out running beside this would otherwise give the game a buffer that goes back
        // here, or give one back twice.
        std::scoped_lock handouts{m_video_handout_mutex, m_audio_handout_mutex};
        m_current_audio_frame.reset();
        m_current_video_frame.reset();
        m_video_buffers.Clear();
        m_audio_buffers.Clear();
        m_audio_packets.Clear();
        m_video_packets.Clear();
        m_audio_frames.Clear();
        m_video_frames.Clear();
    }
    {
        std::lock_guard clock{m_clock_mutex};
        m_last_audio_ts.reset();
        m_last_data_time.reset();
        m_start_time.reset();
        m_pause_time = {};
        m_pause_duration = {};
    }
    m_is_paused.store(false);
    m_is_eof.store(false);
    return true;
}

void AvPlayerSource::Pause() {
    std::lock_guard clock{m_clock_mutex};
    m_pause_time = m_now();
    m_is_paused.store(true);
}

void AvPlayerSource::Resume() {
    std::lock_guard clock{m_clock_mutex};
    m_pause_duration += m_now() - m_pause_time;
    m_is_paused.store(false);
}

void AvPlayerSource::DemuxerThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Mirelin:AvDemuxer");
    if (!m_playing.video.has_value() && !m_playing.audio.has_value()) {
        LOG_WARNING(Lib_AvPlayer, "Could not start DEMUXER thread. No streams enabled.");
        return;
    }
    LOG_INFO(Lib_AvPlayer, "Demuxer Thread started");
    AVFormatContext* context = m_avformat_context.get();
    bool dropping_video = false;
    bool dropping_audio = false;
    // A packet of the stream goes to its queue unless that is at its limit: then the game does not
    // take the stream's frames while the other stream needs reading, and the packet is dropped.
    const auto queue = [](AvPlayerQueue<AVPacketPtr>& packets, EventCV& signal, AVPacketPtr packet,
                          std::size_t limit, bool& dropping, std::string_view kind) {
        if (packets.Size() >= limit) {
            if (!std::exchange(dropping, true)) {
                LOG_WARNING(Lib_AvPlayer, "The game does not take the {} frames: dropping {} packets beyond {}", kind,
                            kind, limit);
            }
            return;
        }
        packets.Push(std::move(packet));
        signal.Notify();
    };
    while (!stop.stop_requested()) {
        // A stream that is not played counts as full: the other alone decides.
        const bool video_full = !m_playing.video.has_value() || m_video_packets.Size() >= kVideoPacketMark;
        const bool audio_full = !m_playing.audio.has_value() || m_audio_packets.Size() >= kAudioPacketMark;
        if (video_full && audio_full) {
            std::this_thread::sleep_for(kDemuxerPause);
            continue;
        }
        AVPacketPtr packet{av_packet_alloc()};
        const int read = av_read_frame(context, packet.get());
        if (read == AVERROR_EOF && m_is_looping.load()) {
            LOG_INFO(Lib_AvPlayer, "EOF reached in demuxer. Looping the source...");
            m_state.OnWarning(static_cast<u32>(ORBIS_AVPLAYER_ERROR_WAR_LOOPING_BACK));
            avio_seek(context->pb, 0, SEEK_SET);
            SeekToStart();
            continue;
        }
        if (read == AVERROR_EOF) {
            LOG_INFO(Lib_AvPlayer, "EOF reached in demuxer. Exiting.");
            break;
        }
        if (read < 0) {
            // A damaged or cut file: what was read plays, and the movie ends there.
            LOG_ERROR(Lib_AvPlayer, "Could not read AV frame: error = {}", read);
            break;
        }
        if (packet->stream_index == m_playing.video) {
            queue(m_video_packets, m_video_packets_cv, std::move(packet), kVideoPacketLimit, dropping_video, "video");
        } else if (packet->stream_index == m_playing.audio) {
            queue(m_audio_packets, m_audio_packets_cv, std::move(packet), kAudioPacketLimit, dropping_audio, "audio");
        }
    }

    m_is_eof.store(true);
    for (EventCV* signal : {&m_video_packets_cv, &m_audio_packets_cv, &m_video_frames_cv, &m_audio_frames_cv,
                            &m_video_buffers_cv, &m_audio_buffers_cv}) {
        signal->Notify();
    }
    // The decoders drain what is queued and end by themselves (or on the stop that `Stop` gives
    // them before it stops this thread); their owner joins them.
    while (!DecodersFinished() && !stop.stop_requested()) {
        std::this_thread::sleep_for(kDecoderPoll);
    }
    m_state.OnEOF();
    LOG_INFO(Lib_AvPlayer, "Demuxer Thread exited normally");
}

bool AvPlayerSource::DecodersFinished() const {
    return m_video_decoder_thread.Finished() && m_audio_decoder_thread.Finished();
}

bool AvPlayerSource::IsActive() {
    // A decoder may still be turning its last packets (or what the codec held back) into frames
    // after the demuxer finished.
    return !m_is_eof.load() || !DecodersFinished() || m_audio_packets.Size() != 0 ||
           m_video_packets.Size() != 0 || m_audio_frames.Size() != 0 || m_video_frames.Size() != 0;
}

bool AvPlayerSource::HasRunningThreads() const {
    return m_demuxer_thread.Joinable() || m_video_decoder_thread.Joinable() || m_audio_decoder_thread.Joinable();
}

AvPlayerSource::PacketCounts AvPlayerSource::QueuedPackets() {
    return {m_video_packets.Size(), m_audio_packets.Size()};
}

u64 AvPlayerSource::DurationMillis() const {
    if (m_avformat_context == nullptr) {
        return 0;
    }
    const AVFormatContext& context = *m_avformat_context;
    const u64 enabled = std::max(IndexedStreamDurationMillis(context, m_video_stream_index),
                                 IndexedStreamDurationMillis(context, m_audio_stream_index));
    if (enabled != 0) {
        return enabled;
    }
    u64 longest = 0;
    for (u32 index = 0; index < context.nb_streams; ++index) {
        longest = std::max(longest, StreamDurationMillis(context, *context.streams[index]));
    }
    return longest;
}

AvPlayerStreamInfo AvPlayerSource::CreateStreamInfo(u32 index) {
    AvPlayerStreamInfo info{};
    const AVStream& stream = *m_avformat_context->streams[index];
    const AVCodecParameters& codec = *stream.codecpar;
    info.type = CodecTypeToStreamType(codec.codec_type);
    info.start_time = 0;
    info.duration = StreamDurationMillis(*m_avformat_context, stream);

    const AVDictionaryEntry* language = av_dict_get(stream.metadata, "language", nullptr, 0);
    if (language != nullptr) {
        LOG_INFO(Lib_AvPlayer, "Stream {} language = {}", index, language->value);
    } else {
        LOG_WARNING(Lib_AvPlayer, "Stream {} language is unknown", index);
    }

    u8* language_code = nullptr;
    switch (info.type) {
    case AvPlayerStreamType::Video:
        LOG_INFO(Lib_AvPlayer, "Stream {} is a video stream.", index);
        info.details.video.aspect_ratio = static_cast<f32>(codec.width) / static_cast<f32>(codec.height);
        info.details.video.width = AlignUp16(static_cast<u32>(codec.width));
        info.details.video.height = AlignUp16(static_cast<u32>(codec.height));
        language_code = info.details.video.language_code;
        break;
    case AvPlayerStreamType::Audio:
        LOG_INFO(Lib_AvPlayer, "Stream {} is an audio stream.", index);
        info.details.audio.channel_count = static_cast<u16>(codec.ch_layout.nb_channels);
        info.details.audio.sample_rate = static_cast<u32>(codec.sample_rate);
        info.details.audio.size = 0;
        language_code = info.details.audio.language_code;
        break;
    case AvPlayerStreamType::TimedText:
        info.details.subs.text_size = kTimedTextSize;
        info.details.subs.font_size = kTimedTextSize;
        language_code = info.details.subs.language_code;
        break;
    case AvPlayerStreamType::Unknown:
        UNREACHABLE();
    }
    if (language != nullptr) {
        CopyLanguageCode(language_code, language->value);
    }
    return info;
}

} // namespace Libraries::AvPlayer
