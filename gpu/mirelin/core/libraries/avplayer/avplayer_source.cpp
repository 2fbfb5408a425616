#include "core/libraries/avplayer/avplayer_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <string>
#include <thread>

#include "common/assert.h"
#include "common/log.h"
#include "common/thread.h"
#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "core/libraries/videodec/videodec.h"
#include "ffmpeg/ffmpeg_load.h"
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
// The longest a demuxer that has its read-ahead waits before it looks again (a decoder that takes
// a packet wakes it at once): whether the game has left a stream is a matter of time.
constexpr auto kDemuxerPause = std::chrono::milliseconds(5);
constexpr u32 kVideoBufferAlignment = 256;
constexpr u32 kAudioBufferAlignment = 16;
constexpr u64 kAudioBufferSize = 0x8000;
constexpr u16 kTimedTextSize = 12;
constexpr AVRational kContainerBase{1, AV_TIME_BASE};
constexpr AVRational kMicrosecondBase{1, 1'000'000};
// How far opening a movie reads on, on the game's thread, for the tables of a transport stream
// (which may come late, after padding: its streams are then found from their packets); and how
// much of a movie its streams are looked for in.
constexpr s64 kOpenProbeBytes = s64{1} << 20;
constexpr u64 kProbeBytes = u64{16} << 20;

// A movie is a game file, and FFmpeg follows what a file names: playlists, concatenation
// scripts, image sequences and other protocols. Only the console's movie containers are read,
// and nothing a movie names is ever opened.
constexpr const char* kFormatWhitelist = "mov,mp4,m4a,3gp,3g2,mj2,mpegts";

int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// FFmpeg's interrupt callback over a stop token: a probe ends when the player closes.
int InterruptOnStop(void* stop) {
    return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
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

// What kind of track a stream is, for a line: "video", "audio" or "subtitle" for a track meant
// to play; otherwise (`all`) "data", "attachment", "cover picture" or "unknown", and empty
// without `all`.
std::string_view TrackKind(const AVStream& stream, bool all) {
    switch (stream.codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        return (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0 ? "video" : all ? "cover picture" : "";
    case AVMEDIA_TYPE_AUDIO:
        return "audio";
    case AVMEDIA_TYPE_SUBTITLE:
        return "subtitle";
    case AVMEDIA_TYPE_DATA:
        return all ? "data" : "";
    case AVMEDIA_TYPE_ATTACHMENT:
        return all ? "attachment" : "";
    default:
        return all ? "unknown" : "";
    }
}

// A track for a line: "stream 1 (audio, mp3)"; one whose codec FFmpeg does not know, by the tag
// the file gives it: "stream 0 (data, tag 'tmcd')".
std::string TrackName(const AVStream& stream, std::string_view kind) {
    const AVCodecParameters& codec = *stream.codecpar;
    std::string name;
    if (codec.codec_id != AV_CODEC_ID_NONE) {
        name = avcodec_get_name(codec.codec_id);
    } else if (codec.codec_tag == 0) {
        name = "no codec";
    } else {
        name = "tag '";
        for (u32 tag = codec.codec_tag, i = 0; i < 4; ++i, tag >>= 8) {
            const char c = static_cast<char>(tag & 0xFF);
            const bool printable = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                   c == ' ' || c == '.' || c == '-' || c == '_';
            name += printable ? std::string(1, c) : fmt::format("[{}]", tag & 0xFF);
        }
        name += "'";
    }
    return fmt::format("stream {} ({}, {})", stream.index, kind, name);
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

// Whether a sample of the movie's index (of any track) begins at a place in the file.
bool SampleBeginsAt(const AVFormatContext& context, u64 place) {
    for (u32 index = 0; index < context.nb_streams; ++index) {
        AVStream* stream = context.streams[index];
        for (int i = 0, count = avformat_index_get_entries_count(stream); i < count; ++i) {
            const AVIndexEntry* sample = avformat_index_get_entry(stream, i);
            if (sample->pos >= 0 && static_cast<u64>(sample->pos) == place && sample->size > 0) {
                return true;
            }
        }
    }
    return false;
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
    m_path = path;
    m_memory_replacement = init_data.memory_replacement;
    m_max_num_video_framebuffers = VideoFramebufferCount(init_data.num_output_video_framebuffers);

    // Without FFmpeg (its line names the library that failed) the game gets no movie.
    if (!ffmpeg_load::ready(ffmpeg_load::avutil | ffmpeg_load::swresample | ffmpeg_load::swscale |
                            ffmpeg_load::avcodec | ffmpeg_load::avformat)) {
        LOG_ERROR(Lib_AvPlayer, "Could not open movie {}: FFmpeg is not available", path);
        return false;
    }
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "Could not allocate AVFormatContext for {}", path);
        return false;
    }
    context->format_whitelist = av_strdup(kFormatWhitelist);

    const s64 probe_size = context->probesize;
    context->probesize = kOpenProbeBytes;
    // A fragmented MP4 is read a fragment at a time as it plays: opening it reads its header and
    // its first fragment, not the headers of every fragment in the file (one read of the game's
    // each), which only a seek into the middle of the movie would need.
    context->flags |= AVFMT_FLAG_IGNIDX;
    // The movie is read through the game's callbacks, or from its file in the guest file system,
    // in the same kept blocks: FFmpeg's own file reads would go back and forth between the
    // tracks of a movie stored track after track, reading it dozens of times.
    if (init_data.file_replacement.open != nullptr) {
        LOG_INFO(Lib_AvPlayer, "Opening {} through the game-provided file replacement", path);
        m_up_data_streamer = std::make_unique<AvPlayerFileStreamer>(init_data.file_replacement);
    } else {
        const std::string guest_path{path};
        char host_path[kHostPathSize];
        if (runtime_file_translate(guest_path.c_str(), host_path, sizeof(host_path)) != 0) {
            LOG_ERROR(Lib_AvPlayer, "Cannot translate guest path {}", path);
            avformat_free_context(context);
            return false;
        }
        LOG_INFO(Lib_AvPlayer, "Opening {} from host path {}", path, host_path);
        m_up_data_streamer = std::make_unique<AvPlayerFileStreamer>();
    }
    if (!m_up_data_streamer->Init(path)) {
        avformat_free_context(context);
        return false;
    }
    context->pb = m_up_data_streamer->GetContext();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->io_open = &RefuseNestedOpen;
    const int opened = avformat_open_input(&context, nullptr, nullptr, nullptr);
    if (opened < 0) {
        // FFmpeg has freed the context. A container that is not on the whitelist ends here, and
        // so does one whose header FFmpeg cannot read (damaged, cut, or counts past their box).
        if (opened == AVERROR(EINVAL)) {
            LOG_ERROR(Lib_AvPlayer, "Movie {} is not an MP4 or MPEG-TS file", path);
        } else {
            LOG_ERROR(Lib_AvPlayer, "Could not open movie {}: {}", path, FfmpegErrorText(opened));
        }
        return false;
    }
    context->probesize = probe_size;
    // The demuxer reads each track where its next sample is, and a fragmented movie's next
    // fragment header where it begins.
    m_up_data_streamer->ReadPlaces(std::size_t{context->nb_streams} + 1);
    m_avformat_context.reset(context);
    return true;
}

bool AvPlayerSource::FindStreams(std::stop_token stop) {
    if (m_avformat_context == nullptr) {
        return false;
    }
    // Probing reads the movie (through the game's callbacks, perhaps): the game may ask for the
    // streams meanwhile, and sees them once they are all known.
    AVFormatContext& context = *m_avformat_context;
    std::vector<Stream> streams;
    context.interrupt_callback = {&InterruptOnStop, &stop};
    // What is read, through the game's callbacks each read perhaps slow, is bounded: padding or a
    // stream that never shows what it holds does not keep the game waiting for the streams.
    if (m_up_data_streamer != nullptr) {
        m_up_data_streamer->LimitReads(kProbeBytes);
    }
    const int probed = avformat_find_stream_info(&context, nullptr);
    bool limit_met = false;
    if (m_up_data_streamer != nullptr) {
        limit_met = m_up_data_streamer->LimitMet();
        m_up_data_streamer->LimitReads(std::nullopt);
    }
    context.interrupt_callback = {};
    // The tracks left out are named in one line, so that a movie that plays without its sound or
    // pictures, or not at all, says why: the pictures, sound and text it plays without; every
    // track when nothing plays, data and attachments too.
    std::string unplayed;
    std::string all_left_out;
    if (probed >= 0) {
        streams.reserve(context.nb_streams);
        for (u32 index = 0; index < context.nb_streams; ++index) {
            const AVStream& stream = *context.streams[index];
            if (IsStreamSupported(stream.codecpar->codec_id)) {
                streams.push_back(Stream{index, CreateStreamInfo(index)});
                continue;
            }
            all_left_out += (all_left_out.empty() ? "" : ", ") + TrackName(stream, TrackKind(stream, true));
            if (const std::string_view kind = TrackKind(stream, false); !kind.empty()) {
                unplayed += (unplayed.empty() ? "" : ", ") + TrackName(stream, kind);
            }
        }
    } else if (!stop.stop_requested()) {
        LOG_ERROR(Lib_AvPlayer, "Could not find the streams of movie {}: {}", m_path, FfmpegErrorText(probed));
    }
    if (streams.empty() && !all_left_out.empty()) {
        LOG_ERROR(Lib_AvPlayer, "Movie {} cannot be played: {}; only H.264, HEVC and AAC tracks play", m_path,
                  all_left_out);
    } else if (streams.empty() && limit_met) {
        LOG_ERROR(Lib_AvPlayer, "No playable stream found in {} MiB of the movie", kProbeBytes >> 20);
    } else if (streams.empty() && probed >= 0) {
        LOG_ERROR(Lib_AvPlayer, "Movie {} cannot be played: it has no tracks", m_path);
    } else if (!unplayed.empty()) {
        LOG_WARNING(Lib_AvPlayer, "Movie {} plays without {}: only H.264, HEVC and AAC tracks play", m_path, unplayed);
    }
    m_duration.store(DurationMillis());
    std::lock_guard guard{m_streams_mutex};
    if (!streams.empty()) {
        m_streams = std::move(streams);
    }
    return !m_streams.empty();
}

s32 AvPlayerSource::GetStreamCount() {
    std::lock_guard guard{m_streams_mutex};
    LOG_INFO(Lib_AvPlayer, "Stream Count: {}", m_streams.size());
    return static_cast<s32>(m_streams.size());
}

bool AvPlayerSource::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    std::lock_guard guard{m_streams_mutex};
    if (stream_index >= m_streams.size()) {
        LOG_ERROR(Lib_AvPlayer, "Could not get stream {} info.", stream_index);
        return false;
    }
    info = m_streams[stream_index].info;
    return true;
}

bool AvPlayerSource::EnableStream(u32 stream_index) {
    std::size_t index = 0;
    AvPlayerStreamType type{};
    {
        std::lock_guard guard{m_streams_mutex};
        if (m_avformat_context == nullptr || stream_index >= m_streams.size()) {
            return false;
        }
        // Told by the stream's information: the demuxer may be adding streams to the container.
        index = m_streams[stream_index].ffmpeg_index;
        type = m_streams[stream_index].info.type;
    }
    switch (type) {
    case AvPlayerStreamType::Video:
        m_video_stream_index = static_cast<s32>(index);
        LOG_INFO(Lib_AvPlayer, "Video stream {} enabled", index);
        break;
    case AvPlayerStreamType::Audio:
        m_audio_stream_index = static_cast<s32>(index);
        LOG_INFO(Lib_AvPlayer, "Audio stream {} enabled", index);
        break;
    default:
        LOG_WARNING(Lib_AvPlayer, "Unknown stream type {} for stream {}",
                    MediaTypeName(m_avformat_context->streams[index]->codecpar->codec_type), index);
        return true;
    }
    if (HasRunningThreads()) {
        LOG_WARNING(Lib_AvPlayer, "Stream {} plays from the next start: playback is running", index);
    }
    return true;
}

void AvPlayerSource::SetLooping(bool is_looping) {
    m_is_looping.store(is_looping);
}

std::optional<bool> AvPlayerSource::HasFrames(u32 num_frames) {
    if (m_is_eof.load() || m_read_ahead.QueuedBytes() >= ReadAhead::kReadAheadBytes) {
        return true;
    }
    // Every played stream has enough to go on with (and something plays).
    bool playing = false;
    const ReadAhead::Lanes lanes = Lanes();
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (!lanes[i].index.has_value()) {
            continue;
        }
        playing = true;
        if (lanes[i].packets.Size() <= num_frames && !m_read_ahead.HasReadAhead(lanes[i], lanes[1 - i])) {
            return false;
        }
    }
    return playing;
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
    Playing playing{m_video_stream_index, m_audio_stream_index};
    playing.ends_stated = std::string_view{m_avformat_context->iformat->name}.starts_with("mov");
    std::optional<s64> earliest;
    // The same to the microsecond, and which stream begins first.
    std::optional<s64> video_micros, audio_micros;
    for (const std::optional<s32>& index : {playing.video, playing.audio}) {
        if (!index.has_value()) {
            continue;
        }
        const AVStream& stream = *m_avformat_context->streams[*index];
        (index == playing.video ? playing.video_time_base : playing.audio_time_base) = stream.time_base;
        if (stream.start_time == AV_NOPTS_VALUE || stream.time_base.den <= 0) {
            continue;
        }
        const s64 millis = av_rescale_q(stream.start_time, stream.time_base, kMillisecondBase);
        earliest = std::min(earliest.value_or(millis), millis);
        (index == playing.video ? video_micros : audio_micros) =
            av_rescale_q(stream.start_time, stream.time_base, kMicrosecondBase);
        if (index == playing.audio) {
            playing.audio_start = static_cast<u64>(std::max<s64>(millis, 0));
        }
    }
    playing.start_millis = earliest.value_or(0) > 0 ? static_cast<u64>(*earliest) : 0;
    if (playing.audio_start.has_value()) {
        *playing.audio_start -= std::min(*playing.audio_start, playing.start_millis);
    }
    const s64 earliest_micros = std::min(video_micros.value_or(INT64_MAX), audio_micros.value_or(INT64_MAX));
    playing.start_micros = earliest_micros != INT64_MAX && earliest_micros > 0 ? earliest_micros : 0;
    playing.audio_first = audio_micros.has_value() && *audio_micros <= video_micros.value_or(*audio_micros);
    return playing;
}

AvPlayerSource::Playing AvPlayerSource::PlayingNow() {
    std::lock_guard guard{m_playing_mutex};
    return m_playing;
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
    // Otherwise each played stream back to its first packet, which may lie before time 0 (the
    // encoder delay of AAC, trimmed again by the decoder). Each seek puts the other streams at the
    // same time too, and a seek to a stream that begins later puts them at the key frame before
    // its first packet: the stream that begins first is sought last, so that every stream ends at
    // its own first packet.
    struct Target {
        AVStream* stream;
        s64 timestamp;
    };
    std::vector<Target> targets;
    for (const std::optional<s32>& index : {m_playing.video, m_playing.audio}) {
        if (!index.has_value()) {
            continue;
        }
        AVStream* stream = context->streams[*index];
        const AVIndexEntry* first = avformat_index_get_entry(stream, 0);
        if (first == nullptr) {
            // A track without samples: FFmpeg would search the whole file for one of its packets
            // and leave the demuxer at the end, with nothing played.
            continue;
        }
        targets.push_back({stream, first->timestamp});
    }
    std::sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) {
        return av_compare_ts(a.timestamp, a.stream->time_base, b.timestamp, b.stream->time_base) > 0;
    });
    // No bound after the target: a movie cut from a longer file, or given a start offset, begins
    // later than its own length.
    for (const Target& target : targets) {
        avformat_seek_file(context, target.stream->index, std::numeric_limits<s64>::min(), target.timestamp,
                           std::numeric_limits<s64>::max(), 0);
    }
}

bool AvPlayerSource::Start() {
    // A start that fails gives back the buffers it took, so that the next one starts afresh.
    const auto fail = [this] {
        const std::deque<GuestBuffer> video = m_video_buffers.TakeAll();
        const std::deque<GuestBuffer> audio = m_audio_buffers.TakeAll();
        return false;
    };
    {
        // No thread of this source runs: only the game's queries read it.
        std::lock_guard guard{m_playing_mutex};
        m_playing = PlayingStreams();
    }
    // The tracks that do not play are not read at all: in a movie whose tracks are stored apart,
    // the other languages' sound lies elsewhere in the file.
    for (u32 index = 0; index < m_avformat_context->nb_streams; ++index) {
        const bool played = static_cast<s32>(index) == m_playing.video || static_cast<s32>(index) == m_playing.audio;
        m_avformat_context->streams[index]->discard = played ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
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
    m_read_ahead.Reset();
    m_first_audio_due.store(-1);
    m_audio_end.store(AV_NOPTS_VALUE);
    FollowStreamEnds();
    m_ended_at.store(-1);
    m_video_decoder_done.store(false);
    m_audio_decoder_done.store(false);
    m_clock.Start();
    // The decoders first: the demuxer's end waits on the decoders of this run, not of the last.
    m_video_decoder_thread.Run([this](std::stop_token stop) { VideoDecoderThread(stop); });
    m_audio_decoder_thread.Run([this](std::stop_token stop) { AudioDecoderThread(stop); });
    m_demuxer_thread.Run([this](std::stop_token stop) { DemuxerThread(stop); });
    return true;
}

bool AvPlayerSource::Stop() {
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
    // Whatever holds a buffer of the game is taken out under the hand-out locks, so that a
    // hand-out running beside this neither gives the game a buffer that goes back here nor gives
    // one back twice; the buffers go back to the game when these go, with no lock held.
    std::optional<Frame> current_audio;
    std::optional<Frame> current_video;
    std::deque<GuestBuffer> video_buffers;
    std::deque<GuestBuffer> audio_buffers;
    std::deque<QueuedPacket> audio_packets;
    std::deque<QueuedPacket> video_packets;
    std::deque<Frame> audio_frames;
    std::deque<Frame> video_frames;
    {
        std::scoped_lock handouts{m_video_handout_mutex, m_audio_handout_mutex};
        current_audio = std::exchange(m_current_audio_frame, std::nullopt);
        current_video = std::exchange(m_current_video_frame, std::nullopt);
        video_buffers = m_video_buffers.TakeAll();
        audio_buffers = m_audio_buffers.TakeAll();
        audio_packets = m_audio_packets.TakeAll();
        video_packets = m_video_packets.TakeAll();
        audio_frames = m_audio_frames.TakeAll();
        video_frames = m_video_frames.TakeAll();
        m_read_ahead.video.bytes.store(0);
        m_read_ahead.audio.bytes.store(0);
    }
    m_clock.Stop();
    m_is_eof.store(false);
    return true;
}

void AvPlayerSource::Pause() {
    m_clock.Pause();
}

void AvPlayerSource::Resume() {
    m_clock.Resume();
}

namespace {

// Where a packet begins and ends on the movie's timeline, in milliseconds from where the played
// streams begin; nothing for a packet without a time.
std::optional<std::pair<s64, s64>> PacketMillis(const AVPacket& packet, AVRational time_base, u64 start) {
    const s64 at = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    if (at == AV_NOPTS_VALUE || time_base.num <= 0 || time_base.den <= 0) {
        return std::nullopt;
    }
    const s64 begin = av_rescale_q(at, time_base, kMillisecondBase) - static_cast<s64>(start);
    const s64 length = packet.duration > 0 ? av_rescale_q(packet.duration, time_base, kMillisecondBase) : 0;
    return std::pair{begin, begin + length};
}

} // namespace

ReadAhead::Lanes AvPlayerSource::Lanes() {
    // Start sets what plays while the game may ask about buffering.
    const Playing playing = PlayingNow();
    return {ReadAhead::Lane{"video", playing.video, m_read_ahead.video, m_video_packets, m_video_packets_cv,
                            m_video_buffers, m_video_frames},
            ReadAhead::Lane{"audio", playing.audio, m_read_ahead.audio, m_audio_packets, m_audio_packets_cv,
                            m_audio_buffers, m_audio_frames}};
}

PlaybackClock::Audio AvPlayerSource::AudioView() {
    const Playing playing = PlayingNow();
    PlaybackClock::Audio audio;
    audio.played = playing.audio.has_value();
    audio.idle = ReadAhead::Idle(m_read_ahead.audio, m_read_ahead.video, playing.video.has_value());
    audio.drained = m_is_eof.load() && m_audio_packets.Size() == 0 && m_audio_frames.Size() == 0;
    const s64 first = m_first_audio_due.load();
    audio.first_due = first >= 0 ? std::optional<u64>{static_cast<u64>(first)} : playing.audio_start;
    return audio;
}

void AvPlayerSource::DemuxerThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Mirelin:AvDemuxer");
    if (!m_playing.video.has_value() && !m_playing.audio.has_value()) {
        LOG_WARNING(Lib_AvPlayer, "Could not start DEMUXER thread. No streams enabled.");
        return;
    }
    LOG_INFO(Lib_AvPlayer, "Demuxer Thread started");
    AVFormatContext* context = m_avformat_context.get();
    const ReadAhead::Lanes lanes = Lanes();
    const std::array<AVRational, 2> time_bases{m_playing.video_time_base, m_playing.audio_time_base};
    // A movie cut short (see CutShort); the warning once a run, however often it loops.
    CutShort cut_short;
    bool cut_reported = false;
    // A looping movie's passes follow each other on the run's clock: the frames of a pass are
    // due `pass` after their own timestamps, where the passes before ended (counted to the
    // microsecond, so that no rounding adds up pass after pass).
    s64 pass_micros = 0;
    PassEnds ends;
    bool pass_read = false;
    bool left_reported = false;
    const auto pass_millis = [&pass_micros] { return static_cast<u64>((pass_micros + 500) / 1000); };
    while (!stop.stop_requested()) {
        // Read before the look at the queues: a packet that a decoder takes after the look ends
        // the pause at once, so the read-ahead never lags the decoders.
        const u64 seen = m_demuxer_wait.Notified();
        if (!m_read_ahead.ShouldRead(lanes, left_reported)) {
            m_demuxer_wait.Pause(stop, kDemuxerPause, seen);
            continue;
        }
        AVPacketPtr packet{av_packet_alloc()};
        const int read = av_read_frame(context, packet.get());
        if (read < 0 && GoesOnAfterFailedRead(cut_short, lanes)) {
            continue;
        }
        const bool cut = cut_short.cut;
        if (read < 0 && cut && !cut_reported) {
            const s64 ended = std::max<s64>(std::max(ends.pictures_end, ends.sound_end), 0) / 1000;
            LOG_WARNING(Lib_AvPlayer, "Movie {} is cut short: it ends at {} ms", m_path, ended);
            cut_reported = true;
        }
        if ((read == AVERROR_EOF || (read < 0 && cut)) && m_is_looping.load()) {
            if (!pass_read) {
                // Not one packet of the played streams in a whole pass: looping would only spin.
                LOG_WARNING(Lib_AvPlayer, "EOF reached in demuxer after a pass with nothing to play. Exiting.");
                break;
            }
            LOG_INFO(Lib_AvPlayer, "EOF reached in demuxer. Looping the source...");
            m_state.OnWarning(static_cast<u32>(ORBIS_AVPLAYER_ERROR_WAR_LOOPING_BACK));
            // Where the container states where the sound ends.
            const s64 length = ends.Length(m_playing.audio_first && m_playing.ends_stated);
            pass_micros += length > 0 ? length : static_cast<s64>(m_duration.load()) * 1000;
            for (const ReadAhead::Lane& lane : lanes) {
                if (lane.index.has_value()) {
                    ReadAhead::Enqueue(lane, QueuedPacket{nullptr, 0, pass_millis()});
                }
            }
            // The tracks that gave way play again in the next pass, as far as the file holds them.
            for (std::size_t i = 0; i < lanes.size(); ++i) {
                if (cut_short.given_way[i]) {
                    context->streams[*lanes[i].index]->discard = AVDISCARD_DEFAULT;
                }
            }
            avio_seek(context->pb, 0, SEEK_SET);
            SeekToStart();
            ends = {};
            pass_read = false;
            cut_short = {};
            continue;
        }
        if (read == AVERROR_EOF || (read < 0 && cut)) {
            LOG_INFO(Lib_AvPlayer, "EOF reached in demuxer. Exiting.");
            if (cut) {
                m_ended_at.store(std::max<s64>(std::max(ends.pictures_end, ends.sound_end), 0) / 1000);
            }
            break;
        }
        if (read < 0) {
            // A damaged or cut file: what was read plays, and the movie ends there.
            LOG_ERROR(Lib_AvPlayer, "Could not read AV frame: error = {}", read);
            m_ended_at.store(std::max<s64>(std::max(ends.pictures_end, ends.sound_end), 0) / 1000);
            break;
        }
        FollowStreamEnds();
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            const ReadAhead::Lane& lane = lanes[i];
            const ReadAhead::Lane& other = lanes[1 - i];
            if (packet->stream_index != lane.index) {
                continue;
            }
            if (IsPartial(*packet)) {
                GiveWay(cut_short, lanes, i);
                break; // the packet is dropped
            }
            if (packet->dts != AV_NOPTS_VALUE) {
                cut_short.last_read[i] = packet->dts;
            }
            pass_read = true;
            AddToPass(ends, i == 0, *packet);
            s64 at = lane.flow.read.load();
            if (const auto millis = PacketMillis(*packet, time_bases[i], m_playing.start_millis)) {
                at = millis->first + static_cast<s64>(pass_millis());
            }
            lane.flow.read.store(at);
            if (m_read_ahead.QueuedBytes() >= ReadAhead::kReadAheadBytes &&
                m_read_ahead.GameLeft(lane, other, left_reported)) {
                break; // the packet is dropped
            }
            ReadAhead::Enqueue(lane, QueuedPacket{std::move(packet), at, 0});
            break;
        }
    }

    m_is_eof.store(true);
    for (EventCV* signal : {&m_video_packets_cv, &m_audio_packets_cv, &m_video_frames_cv, &m_audio_frames_cv,
                            &m_video_buffers_cv, &m_audio_buffers_cv}) {
        signal->Notify();
    }
    // The decoders drain what is queued and end by themselves (or on the stop that `Stop` gives
    // them before it stops this thread); their owner joins them.
    m_demuxer_wait.Wait(stop, [this] { return DecodersFinished(); });
    m_state.OnEOF();
    LOG_INFO(Lib_AvPlayer, "Demuxer Thread exited normally");
}

void AvPlayerSource::AddToPass(PassEnds& ends, bool video, const AVPacket& packet) const {
    const AVRational time_base = video ? m_playing.video_time_base : m_playing.audio_time_base;
    const s64 at = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    if (at == AV_NOPTS_VALUE || time_base.num <= 0 || time_base.den <= 0) {
        return;
    }
    s64 end = at + std::max<s64>(packet.duration, 0);
    const s64 stated_end = m_audio_end.load();
    if (!video && stated_end != AV_NOPTS_VALUE) {
        // The padding of the last AAC frame past the track's end is not played.
        end = std::min(end, stated_end);
    }
    const auto micros = [&](s64 value) { return av_rescale_q(value, time_base, kMicrosecondBase) - m_playing.start_micros; };
    if (video) {
        ends.pictures_end = std::max(ends.pictures_end, micros(end));
        ends.last_picture = std::max(ends.last_picture, micros(at));
    } else {
        ends.sound_end = std::max(ends.sound_end, micros(end));
    }
}

void AvPlayerSource::GiveWay(CutShort& cut_short, const ReadAhead::Lanes& lanes, std::size_t lane) {
    m_avformat_context->streams[*lanes[lane].index]->discard = AVDISCARD_ALL;
    cut_short.given_way[lane] = true;
    cut_short.cut = true;
}

bool AvPlayerSource::GoesOnAfterFailedRead(CutShort& cut_short, const ReadAhead::Lanes& lanes) {
    if (!m_playing.ends_stated) {
        return false;
    }
    AVFormatContext* context = m_avformat_context.get();
    std::pair<int, s64> resume{-1, AV_NOPTS_VALUE};
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (!lanes[i].index.has_value() || cut_short.given_way[i]) {
            continue;
        }
        AVStream* stream = context->streams[*lanes[i].index];
        const s64 last = cut_short.last_read[i];
        const AVIndexEntry* next = last == AV_NOPTS_VALUE
                                       ? avformat_index_get_entry(stream, 0)
                                       : avformat_index_get_entry_from_timestamp(stream, last + 1, AVSEEK_FLAG_ANY);
        if (next == nullptr) {
            continue; // read to its end
        }
        if (next->pos < 0 ||
            static_cast<u64>(next->pos) + static_cast<u64>(std::max(next->size, 0)) > m_up_data_streamer->BytesEnd()) {
            GiveWay(cut_short, lanes, i);
        } else if (resume.first < 0) {
            resume = {stream->index, next->timestamp};
        }
    }
    // Not cut; nothing left that the file holds; or sought there already, and nothing read since.
    if (!cut_short.cut || resume.first < 0 || resume == cut_short.resumed) {
        return false;
    }
    cut_short.resumed = resume;
    return avformat_seek_file(context, resume.first, resume.second, resume.second, resume.second, AVSEEK_FLAG_ANY) >=
           0;
}

bool AvPlayerSource::IsPartial(const AVPacket& packet) const {
    if (!m_playing.ends_stated || packet.dts == AV_NOPTS_VALUE || packet.pos < 0) {
        return false;
    }
    AVFormatContext& context = *m_avformat_context;
    AVStream* stream = context.streams[packet.stream_index];
    const AVIndexEntry* sample =
        avformat_index_get_entry_from_timestamp(stream, packet.dts, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD);
    if (sample == nullptr || sample->pos != packet.pos) {
        return false;
    }
    if (packet.size < sample->size) {
        return true;
    }
    const u64 until = static_cast<u64>(packet.pos) + static_cast<u64>(packet.size);
    if (until < m_up_data_streamer->BytesEnd()) {
        return false;
    }
    return packet.size == 0 ||
           (avformat_index_get_entry_from_timestamp(stream, packet.dts + 1, AVSEEK_FLAG_ANY) != nullptr &&
            !SampleBeginsAt(context, until));
}

s64 AvPlayerSource::PassEnds::Length(bool sound_first) const {
    if (sound_first && last_picture < sound_end && sound_end < pictures_end) {
        return sound_end;
    }
    return std::max(pictures_end, sound_end);
}

void AvPlayerSource::FollowStreamEnds() {
    const AVFormatContext& context = *m_avformat_context;
    if (m_playing.ends_stated && m_playing.audio.has_value()) {
        const AVStream& audio = *context.streams[*m_playing.audio];
        if (audio.start_time != AV_NOPTS_VALUE && audio.duration > 0) {
            m_audio_end.store(audio.start_time + audio.duration);
        }
    }
    const u64 played = std::max(IndexedStreamDurationMillis(context, m_playing.video),
                                IndexedStreamDurationMillis(context, m_playing.audio));
    if (played <= m_duration.load()) {
        return;
    }
    m_duration.store(played);
    std::lock_guard guard{m_streams_mutex};
    for (Stream& stream : m_streams) {
        stream.info.duration =
            std::max(stream.info.duration, StreamDurationMillis(context, *context.streams[stream.ffmpeg_index]));
    }
}

bool AvPlayerSource::DecodersFinished() const {
    return m_video_decoder_done.load() && m_audio_decoder_done.load();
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
    return {m_video_packets.Size(), m_audio_packets.Size(), m_read_ahead.QueuedBytes(), m_read_ahead.video.read.load(),
            m_read_ahead.audio.read.load()};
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
