// The movie source's decoding half: the video and audio decoder threads, the conversions to NV12
// and to interleaved signed 16-bit samples, the copies into the game's buffers, the hand-out of
// frames to the game and the playback clock.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/thread.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "core/libraries/videodec/videodec.h"
#include "shim/memory_manager.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace Libraries::AvPlayer {

namespace {

// swr_convert_frame joins the two codes with a bitwise or when both sides changed, and the joined
// value equals neither one, so it is tested for on its own.
bool SettingsChanged(int result) {
    return result == AVERROR_INPUT_CHANGED || result == AVERROR_OUTPUT_CHANGED ||
           result == (AVERROR_INPUT_CHANGED | AVERROR_OUTPUT_CHANGED);
}

// The timestamps a conversion keeps: an absent (or negative) decoding timestamp becomes 0.
void CopyTimestamps(AVFrame& to, const AVFrame& from) {
    to.best_effort_timestamp = from.best_effort_timestamp;
    to.pts = from.pts;
    to.pkt_dts = from.pkt_dts < 0 ? 0 : from.pkt_dts;
}

} // namespace

// av_strerror writes a generic text even for a code it does not know, so the result can be logged
// without checking its return value.
std::string FfmpegErrorText(int code) {
    char text[64] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

// Counts the samples of a frame that play before the track's end, both times in units of
// `time_base`. With a base of 1/1000, an end 10 units after the frame's start and 48000 Hz, 480 of
// 1024 samples count. Without a timestamp, a known end or a usable rate or base, the whole frame
// counts.
u32 PlayedSamples(const AVFrame& frame, AVRational time_base, s64 end) {
    const u32 samples = static_cast<u32>(std::max(frame.nb_samples, 0));
    s64 at = frame.best_effort_timestamp;
    if (at == AV_NOPTS_VALUE) {
        at = frame.pts;
    }
    if (at == AV_NOPTS_VALUE || end == AV_NOPTS_VALUE || end <= at || frame.sample_rate <= 0 || time_base.num <= 0 ||
        time_base.den <= 0) {
        return samples;
    }
    // To the nearest sample.
    const s64 before_end = av_rescale_q(end - at, time_base, AVRational{1, frame.sample_rate});
    return before_end > 0 && before_end < samples ? static_cast<u32>(before_end) : samples;
}

// Copies samples from `first_sample` on, as many as the buffer holds, and returns the frame with
// the index to go on from. The samples must be interleaved 16-bit in data[0]. 2048 stereo samples
// at 48000 Hz and a 4096-byte buffer: 1024 fit, so the first call returns 1024 and the second
// 2048, its timestamp 1024 * 1000 / 48000 = 21 ms later. An unchanged index means that nothing was
// copied.
std::pair<Frame, u32> PrepareAudioFrame(GuestBuffer buffer, const AVFrame& frame, u32 first_sample, u32 end_sample,
                                        u64 timestamp) {
    const u32 channels = static_cast<u32>(std::max(frame.ch_layout.nb_channels, 0));
    const u32 samples = std::min(static_cast<u32>(std::max(frame.nb_samples, 0)), end_sample);
    const u64 instant_bytes = u64{channels} * 2;
    // No channels means zero bytes per instant; answering 0 avoids a division by zero, and nothing
    // is copied.
    const u64 fit = instant_bytes == 0 ? 0 : buffer.Size() / instant_bytes;
    // The inner minimum keeps the unsigned subtraction from wrapping when `first_sample` lies past
    // the last sample.
    const u32 count = static_cast<u32>(std::min<u64>(samples - std::min(first_sample, samples), fit));
    const u64 bytes = count * instant_bytes;
    if (bytes != 0) {
        std::memcpy(buffer.GetBuffer(), frame.data[0] + first_sample * instant_bytes, bytes);
    }
    // `buffer` is moved from here on, so the data pointer below is read from the frame that now
    // owns the memory.
    Frame out{std::move(buffer), {}};
    out.info.p_data = out.buffer.GetBuffer();
    out.info.timestamp =
        timestamp + (frame.sample_rate > 0 ? u64{first_sample} * 1000 / static_cast<u64>(frame.sample_rate) : 0);
    out.info.details.audio.channel_count = static_cast<u16>(channels);
    out.info.details.audio.sample_rate = static_cast<u32>(frame.sample_rate);
    out.info.details.audio.size = static_cast<u32>(bytes);
    return {std::move(out), first_sample + count};
}

// Both decoder threads run the same loop. The lane bundles what differs: the stream's packets and
// buffers with their signals, its codec, its read-ahead account, its done flag and the method that
// delivers a decoded frame.
void AvPlayerSource::VideoDecoderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Mirelin:AvVideoDecoder");
    LOG_INFO(Lib_AvPlayer, "Video Decoder Thread started");
    DecoderThread(stop, {"video", m_video_packets, m_video_packets_cv, m_video_buffers, m_video_buffers_cv,
                         m_video_codec_context, m_read_ahead.video, m_video_decoder_done,
                         &AvPlayerSource::DeliverVideo});
}

void AvPlayerSource::AudioDecoderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Mirelin:AvAudioDecoder");
    LOG_INFO(Lib_AvPlayer, "Audio Decoder Thread started");
    DecoderThread(stop, {"audio", m_audio_packets, m_audio_packets_cv, m_audio_buffers, m_audio_buffers_cv,
                         m_audio_codec_context, m_read_ahead.audio, m_audio_decoder_done,
                         &AvPlayerSource::DeliverAudio});
}

// The flag lies in the lane, which is made anew with each thread, so one run logs the first
// refusal of a stream and stays quiet about the rest. Sending and receiving share the flag.
void AvPlayerSource::ReportRefusal(DecoderLane& lane, std::string_view what, int error) {
    if (!std::exchange(lane.refusal_reported, true)) {
        LOG_ERROR(Lib_AvPlayer, "Could not {} the {} codec. Error = {}. Skipping what it refuses.", what, lane.name,
                  FfmpegErrorText(error));
    }
}

// Has a flag of its own, so an earlier codec refusal does not hide the first frame lost to a
// conversion or a small buffer.
void AvPlayerSource::ReportSkip(DecoderLane& lane, std::string_view why) {
    if (!std::exchange(lane.skip_reported, true)) {
        LOG_ERROR(Lib_AvPlayer, "{}. Skipping the {} frames that cannot be handed out.", why, lane.name);
    }
}

// Takes packets until the demuxer has reached the end and the queue is empty, sends each to the
// codec and delivers all it gives back before taking the next. A queued entry without a packet
// marks the end of a looping movie's pass.
void AvPlayerSource::DecoderThread(std::stop_token stop, DecoderLane lane) {
    // However the body ends, the demuxer waiting for the decoders hears of it.
    struct Done {
        DecoderLane& lane;
        EventCV& signal;
        // The flag is stored before the signal, so a demuxer woken by it finds the lane done.
        ~Done() {
            lane.done.store(true);
            signal.Notify();
        }
    } done{lane, m_demuxer_wait};
    const std::string_view title = lane.name == "video" ? "Video" : "Audio";
    // The end of the file alone does not end the loop: packets queued before it still have to be
    // decoded.
    while (!m_is_eof.load() || lane.packets.Size() != 0) {
        if (stop.stop_requested()) {
            break;
        }
        if (lane.packets.Size() == 0) {
            // The end of the file has to wake the wait too, or a decoder with an empty queue would
            // sleep on after the last packet. When nothing came, the loop's own conditions decide
            // whether to go on.
            lane.packets_cv.Wait(stop, [&] { return lane.packets.Size() != 0 || m_is_eof.load(); });
            if (lane.packets.Size() == 0) {
                continue;
            }
        }
        std::optional<QueuedPacket> queued = lane.packets.Pop();
        // The queue may have been emptied between the size check and the pop.
        if (!queued.has_value()) {
            continue;
        }
        if (queued->packet == nullptr) {
            // A looping movie's pass ends: the codec gives up the pictures it holds back for
            // reordering (they belong to this pass) and starts afresh for the next one.
            if (lane.codec != nullptr && avcodec_send_packet(lane.codec.get(), nullptr) >= 0 &&
                ReceiveFrames(stop, lane) == Decoded::Stopped) {
                break;
            }
            // Once sent the null packet a codec takes no more input until it is flushed, so
            // without this the next pass would be refused.
            if (lane.codec != nullptr) {
                avcodec_flush_buffers(lane.codec.get());
            }
            // Changed only after the held-back pictures were delivered, since delivery adds the
            // pass to their time. With a next pass of 60000, a last picture at 59960 stays due at
            // 59960 and the new pass's picture at 0 becomes due at 60000.
            lane.pass = queued->next_pass;
            continue;
        }
        // The read-ahead account is told first and the demuxer woken after, so that it decides on
        // the new figures. Both come before the decoding, which may wait a long time for a free
        // buffer.
        ReadAhead::Taken(lane.flow, *queued);
        m_demuxer_wait.Notify();
        const int sent = avcodec_send_packet(lane.codec.get(), queued->packet.get());
        if (sent == AVERROR(EAGAIN)) {
            continue;
        }
        if (sent < 0) {
            // A damaged packet costs its own frames, not the rest of the movie.
            ReportRefusal(lane, "send packet to", sent);
            continue;
        }
        // Everything the packet yields is fetched before the next one is sent, because a codec
        // with unread output may refuse input.
        if (ReceiveFrames(stop, lane) == Decoded::Stopped) {
            break;
        }
    }
    // At the end of the file the codec gives up the pictures it still holds back for reordering,
    // until it answers with its own end of stream.
    if (!stop.stop_requested() && lane.codec != nullptr && avcodec_send_packet(lane.codec.get(), nullptr) >= 0 &&
        ReceiveFrames(stop, lane) == Decoded::Drained) {
        LOG_INFO(Lib_AvPlayer, "EOF reached in {} decoder", lane.name);
        return;
    }
    LOG_INFO(Lib_AvPlayer, "{} Decoder Thread exited normally", title);
}

// Fetches pictures or sound until the codec has no more. Next means that it wants another packet,
// Drained that it gave up everything after a null packet, Stopped that the thread is to end.
AvPlayerSource::Decoded AvPlayerSource::ReceiveFrames(std::stop_token stop, DecoderLane& lane) {
    for (;;) {
        // A free buffer is awaited before the codec is asked, so a decoded frame has somewhere to
        // go. This also holds the decoder back when the game takes frames slowly: buffers return
        // only as it moves on to later ones.
        if (lane.buffers.Size() == 0 && !lane.buffers_cv.Wait(stop, [&] { return lane.buffers.Size() != 0; })) {
            return Decoded::Stopped;
        }
        AVFramePtr frame{av_frame_alloc()};
        const int received = avcodec_receive_frame(lane.codec.get(), frame.get());
        if (received == AVERROR(EAGAIN)) {
            return Decoded::Next;
        }
        // The codec answers this only after it was sent a null packet, at the end of a pass or of
        // the file.
        if (received == AVERROR_EOF) {
            return Decoded::Drained;
        }
        if (received < 0) {
            // The picture is lost; the codec takes the next packet.
            ReportRefusal(lane, "receive frame from", received);
            return Decoded::Next;
        }
        // Calls DeliverVideo or DeliverAudio, whichever the lane names. A frame that was skipped
        // also answers Next, so one bad frame does not end the loop.
        const Decoded delivered = (this->*lane.deliver)(stop, lane, *frame);
        if (delivered != Decoded::Next) {
            return delivered;
        }
    }
}

// Converts the picture if needed, copies it into a game buffer and queues it. The paths that skip
// a picture push the buffer back, or the pool would shrink with each one; they signal nobody,
// since the thread that waits for these buffers is this one.
AvPlayerSource::Decoded AvPlayerSource::DeliverVideo(std::stop_token, DecoderLane& lane, const AVFrame& decoded) {
    std::optional<GuestBuffer> buffer = m_video_buffers.Pop();
    if (!buffer.has_value()) {
        return Decoded::Stopped;
    }
    AVFramePtr converted;
    if (int result = 0; decoded.format != AV_PIX_FMT_NV12) {
        converted = ConvertVideoFrame(decoded, result);
        if (converted == nullptr) {
            ReportSkip(lane, fmt::format("Could not convert to NV12: {}", FfmpegErrorText(result)));
            m_video_buffers.Push(std::move(*buffer));
            return Decoded::Next;
        }
    }
    // Exactly one of the two results is set: the frame, which then owns the buffer, or the buffer
    // given back because the picture did not fit.
    auto [frame, unused] = PrepareVideoFrame(std::move(*buffer), converted ? *converted : decoded);
    if (!frame.has_value()) {
        ReportSkip(lane, fmt::format("Video frame {}x{} does not fit the {}-byte buffer", decoded.width,
                                     decoded.height, unused->Size()));
        m_video_buffers.Push(std::move(*unused));
        return Decoded::Next;
    }
    // `due` counts over all passes of a loop while the timestamp the game sees stays within its
    // pass. HandOut subtracts the two to get the pass back.
    frame->due = frame->info.timestamp + lane.pass;
    m_video_frames.Push(std::move(*frame));
    m_video_frames_cv.Notify();
    return Decoded::Next;
}

// Converts the sound to 16-bit samples, leaves out what lies past the track's end and spreads the
// rest over as many buffers as it takes, each piece queued as a frame of its own.
AvPlayerSource::Decoded AvPlayerSource::DeliverAudio(std::stop_token stop, DecoderLane& lane, const AVFrame& decoded) {
    AVFramePtr converted;
    if (int result = 0; decoded.format != AV_SAMPLE_FMT_S16) {
        converted = ConvertAudioFrame(decoded, result);
        if (converted == nullptr) {
            ReportSkip(lane, fmt::format("Could not convert audio to 16-bit samples: {}", FfmpegErrorText(result)));
            return Decoded::Next;
        }
    }
    const AVFrame& samples = converted ? *converted : decoded;
    const u64 timestamp = FrameTimestampMillis(samples, m_playing.audio_time_base);
    // The padding after the track's end is not handed out: a looping movie's passes would each
    // be that much longer than the movie, and its pictures and sound fall behind pass after pass.
    const u32 count = PlayedSamples(decoded, m_playing.audio_time_base, m_audio_end.load());
    // A frame longer than a buffer (2048 samples of HE-AAC, or many channels) takes several.
    for (u32 next = 0; next < count;) {
        // ReceiveFrames made sure of one buffer only; each further piece of a long frame has to
        // wait for its own.
        if (m_audio_buffers.Size() == 0 &&
            !m_audio_buffers_cv.Wait(stop, [&] { return m_audio_buffers.Size() != 0; })) {
            return Decoded::Stopped;
        }
        std::optional<GuestBuffer> buffer = m_audio_buffers.Pop();
        if (!buffer.has_value()) {
            return Decoded::Stopped;
        }
        // Read now for the message below, since the buffer is moved away in the next statement.
        const u64 buffer_size = buffer->Size();
        auto [frame, after] = PrepareAudioFrame(std::move(*buffer), samples, next, count, timestamp);
        // Samples are left but not one instant of all channels fits the buffer. Without this exit
        // the loop would try the same piece forever.
        if (after == next) {
            ReportSkip(lane, fmt::format("Audio frame of {} channels does not fit the {}-byte buffer",
                                         samples.ch_layout.nb_channels, buffer_size));
            m_audio_buffers.Push(std::move(frame.buffer));
            return Decoded::Next;
        }
        frame.due = frame.info.timestamp + lane.pass;
        // Compared as the frame is queued, not when the game takes it: it tells sound that was
        // decoded too late from sound that the game fetched late. A frame due at this very
        // millisecond counts as late.
        frame.late = m_clock.Millis(AudioView()) >= frame.due;
        s64 unset = -1;
        // Takes effect only while the value is still -1, so the first frame queued sets it and
        // later ones leave it alone.
        m_first_audio_due.compare_exchange_strong(unset, static_cast<s64>(frame.due));
        m_audio_frames.Push(std::move(frame));
        m_audio_frames_cv.Notify();
        next = after;
    }
    return Decoded::Next;
}

// Returns the picture as NV12, or null with the FFmpeg error in `result`. Aspect ratio, cropping
// and timestamps are carried over because PrepareVideoFrame reads them from the converted picture,
// not from the decoded one.
AVFramePtr AvPlayerSource::ConvertVideoFrame(const AVFrame& frame, int& result) {
    AVFramePtr nv12{av_frame_alloc()};
    if (nv12 == nullptr) {
        result = AVERROR(ENOMEM);
        return nullptr;
    }
    CopyTimestamps(*nv12, frame);
    nv12->format = AV_PIX_FMT_NV12;
    nv12->width = frame.width;
    nv12->height = frame.height;
    nv12->sample_aspect_ratio = frame.sample_aspect_ratio;
    nv12->crop_left = frame.crop_left;
    nv12->crop_right = frame.crop_right;
    nv12->crop_top = frame.crop_top;
    nv12->crop_bottom = frame.crop_bottom;
    // Needs the format and size set above, from which it works out the planes; an alignment of 0
    // leaves the choice to FFmpeg.
    result = av_frame_get_buffer(nv12.get(), 0);
    // The old context is released before the call because sws_getCachedContext either returns that
    // same one or frees it. Still owned here, it could be freed twice.
    if (result >= 0) {
        // Remade when a picture's size or format differs from the last one's.
        m_sws_context.reset(sws_getCachedContext(m_sws_context.release(), frame.width, frame.height,
                                                 static_cast<AVPixelFormat>(frame.format), nv12->width,
                                                 nv12->height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr, nullptr,
                                                 nullptr));
        result = m_sws_context == nullptr
                     ? AVERROR(EINVAL)
                     : sws_scale(m_sws_context.get(), frame.data, frame.linesize, 0, frame.height, nv12->data,
                                 nv12->linesize);
    }
    return result < 0 ? nullptr : std::move(nv12);
}

AVFramePtr AvPlayerSource::ConvertAudioFrame(const AVFrame& frame, int& result) {
    AVFramePtr s16{av_frame_alloc()};
    // Made once and kept for later frames, which spares them a new set-up as long as the audio's
    // settings stay the same.
    if (m_swr_context == nullptr) {
        m_swr_context.reset(swr_alloc());
    }
    result = s16 == nullptr || m_swr_context == nullptr ? AVERROR(ENOMEM) : 0;
    // Each step runs only if those before it succeeded, so `result` ends up holding the first
    // error. The output frame gets its settings but no sample memory: swr_convert_frame allocates
    // that.
    if (result >= 0) {
        CopyTimestamps(*s16, frame);
        s16->format = AV_SAMPLE_FMT_S16;
        s16->sample_rate = frame.sample_rate;
        result = av_channel_layout_copy(&s16->ch_layout, &frame.ch_layout);
    }
    if (result >= 0) {
        // The resampler is set up from the first frame and again whenever the layout, format or
        // rate of the decoded audio changes; only the sample format is ever converted.
        result = swr_is_initialized(m_swr_context.get()) ? swr_convert_frame(m_swr_context.get(), s16.get(), &frame)
                                                         : AVERROR_INPUT_CHANGED;
        // A context not yet set up was given the same code above, so the first frame and a later
        // change of settings take one path: configure from the two frames, initialise, convert
        // again.
        if (SettingsChanged(result)) {
            result = swr_config_frame(m_swr_context.get(), s16.get(), &frame);
            if (result >= 0) {
                result = swr_init(m_swr_context.get());
            }
            if (result >= 0) {
                result = swr_convert_frame(m_swr_context.get(), s16.get(), &frame);
            }
        }
    }
    return result < 0 ? nullptr : std::move(s16);
}

// Copies an NV12 picture into the game's buffer and describes it. On failure the buffer comes back
// in the second result, so that the caller can return it to the pool.
std::pair<std::optional<Frame>, std::optional<GuestBuffer>> AvPlayerSource::PrepareVideoFrame(GuestBuffer buffer,
                                                                                               const AVFrame& frame) {
    const u32 width = static_cast<u32>(std::max(frame.width, 0));
    const u32 height = static_cast<u32>(std::max(frame.height, 0));
    if (!Videodec::CopyNV12Data(buffer.GetBuffer(), buffer.Size(), frame)) {
        return {std::nullopt, std::move(buffer)};
    }
    const Videodec::NV12Layout layout = Videodec::GetNV12Layout(width, height);
    // Done after the copy, once the new bytes are in place, and only for the bytes that the layout
    // covers, not for the whole buffer.
    Core::MemoryManager::Instance()->InvalidateMemory(reinterpret_cast<VAddr>(buffer.GetBuffer()), layout.size);

    Frame out{std::move(buffer), {}};
    AvPlayerFrameInfoEx& info = out.info;
    info.p_data = out.buffer.GetBuffer();
    info.timestamp = FrameTimestampMillis(frame, m_playing.video_time_base);
    AvPlayerVideoEx& video = info.details.video;
    // The game is told the padded size and finds the visible picture through the crop offsets:
    // 1080 lines are given as 1088, and with an aligned height of 1088 the bottom crop is 8 plus
    // the picture's own.
    video.width = AlignUp16(width);
    video.height = AlignUp16(height);
    video.aspect_ratio = static_cast<f32>(av_q2d(frame.sample_aspect_ratio));
    video.crop_left_offset = static_cast<u32>(frame.crop_left);
    // Counted from the pitch, not from the aligned width, so it covers all the padding at the end
    // of a row: a pitch of 1280 and a width of 1270 give 10, plus the picture's own crop.
    video.crop_right_offset = static_cast<u32>(layout.pitch - width + frame.crop_right);
    video.crop_top_offset = static_cast<u32>(frame.crop_top);
    video.crop_bottom_offset = static_cast<u32>(layout.aligned_height - height + frame.crop_bottom);
    video.pitch = static_cast<u32>(layout.pitch);
    // NV12 holds 8 bits per sample, whatever depth the picture had before its conversion.
    video.luma_bit_depth = 8;
    video.chroma_bit_depth = 8;
    video.video_full_range_flag = false;
    return {std::move(out), std::nullopt};
}

// Takes the best timestamp there is: FFmpeg's estimate, then the presentation time, then the
// decoding time. 90000 in a base of 1/90000 is 1000 ms, and 800 when the run's streams begin at
// 200.
u64 AvPlayerSource::FrameTimestampMillis(const AVFrame& frame, AVRational time_base) const {
    s64 timestamp = frame.best_effort_timestamp;
    if (timestamp == AV_NOPTS_VALUE) {
        timestamp = frame.pts;
    }
    if (timestamp == AV_NOPTS_VALUE) {
        timestamp = frame.pkt_dts;
    }
    // Also catches a frame without any timestamp, as AV_NOPTS_VALUE is the most negative s64. Such
    // a frame is timed at 0.
    if (timestamp < 0 || time_base.den <= 0) {
        return 0;
    }
    // Counted from where the run's streams begin, like the clock it is compared with.
    const s64 millis = av_rescale_q(timestamp, time_base, kMillisecondBase) - static_cast<s64>(m_playing.start_millis);
    // A frame from before the start counts as 0; cast as it is, a negative value would become a
    // huge time and the frame would not come due.
    return millis > 0 ? static_cast<u64>(millis) : 0;
}

// Gives the game the next frame of one kind, or nothing when playback is inactive or paused, no
// frame is queued or the first one is not due yet. The frame stays in the `current` slot, which
// keeps its buffer from the decoder while the game uses it.
std::optional<AvPlayerFrameInfoEx> AvPlayerSource::HandOut(bool video) {
    AvPlayerQueue<Frame>& frames = video ? m_video_frames : m_audio_frames;
    if (!IsActive() || m_clock.Paused() || frames.Size() == 0) {
        return std::nullopt;
    }
    // One lock for each kind: two threads asking for the same kind cannot both replace the current
    // frame, and video does not wait for audio.
    std::lock_guard handout{video ? m_video_handout_mutex : m_audio_handout_mutex};
    // A frame waits for the clock unless the game asked for no synchronisation.
    std::optional<Frame> next;
    const PlaybackClock::Audio audio = AudioView();
    if (m_state.GetSyncMode() == AvPlayerAvSyncMode::Default) {
        const u64 limit = m_clock.HandOutLimit(video, audio);
        // Looks at the first frame only. Test and removal happen under one hold of the queue's
        // lock, so the frame removed is the one that was tested.
        next = frames.PopIf([limit](const Frame& frame) { return frame.due <= limit; });
    } else {
        next = frames.Pop();
    }
    // Leaves before the current frame is touched: as long as no new frame is handed out, the data
    // the game got last stays valid.
    if (!next.has_value()) {
        return std::nullopt;
    }
    // The buffer of the frame handed out last goes back to its pool, for a decoder that waits.
    std::optional<Frame>& current = video ? m_current_video_frame : m_current_audio_frame;
    // From here on a decoder may overwrite what the game got from the previous call of this kind,
    // so a frame's data holds only until the next successful call. The push comes before the
    // signal so that a woken decoder finds the buffer.
    if (current.has_value()) {
        (video ? m_video_buffers : m_audio_buffers).Push(std::move(current->buffer));
        current.reset();
        (video ? m_video_buffers_cv : m_audio_buffers_cv).Notify();
    }
    current = std::move(next);
    (video ? m_read_ahead.video : m_read_ahead.audio).handed_out.store(m_clock.ReadNanoseconds());
    // What `due` has beyond the frame's own timestamp is the pass that was added when it was
    // queued; the clock needs it to give a position within the movie.
    const u64 pass = current->due - current->info.timestamp;
    if (video) {
        m_clock.VideoHandedOut(pass);
    } else {
        const AvPlayerAudioEx& details = current->info.details.audio;
        // Two bytes for each sample of each channel: 4096 bytes of stereo are 1024 samples, which
        // at 48000 Hz last 21.3 ms and are rounded up to 22 below. Zero channels or a zero rate
        // give a length of 0 instead of a division by zero.
        const u64 samples = details.channel_count == 0 ? 0 : details.size / (2 * u64{details.channel_count});
        // Rounded up: the next frame of a stream that goes on is due by then.
        const u64 length = details.sample_rate == 0 ? 0 : (samples * 1000 + details.sample_rate - 1) / details.sample_rate;
        // Passes the view of the audio stream read before the pop, the same one that the hand-out
        // limit was worked out from.
        m_clock.AudioHandedOut(current->due, length, pass, current->late, audio);
    }
    return current->info;
}

// The caller's record is written only on success; otherwise it keeps what it held.
bool AvPlayerSource::GetVideoData(AvPlayerFrameInfoEx& video_info) {
    const std::optional<AvPlayerFrameInfoEx> info = HandOut(true);
    if (info.has_value()) {
        video_info = *info;
    }
    return info.has_value();
}

bool AvPlayerSource::GetVideoData(AvPlayerFrameInfo& video_info) {
    const std::optional<AvPlayerFrameInfoEx> info = HandOut(true);
    if (!info.has_value()) {
        return false;
    }
    // Clears everything behind the 8-byte data pointer, 32 of the record's 40 bytes, so that
    // reserved bytes, padding and language code do not keep old contents. The short record has no
    // room for the crop offsets or the pitch.
    std::memset(reinterpret_cast<u8*>(&video_info) + 8, 0, 32);
    video_info.p_data = info->p_data;
    video_info.timestamp = info->timestamp;
    video_info.details.video.width = info->details.video.width;
    video_info.details.video.height = info->details.video.height;
    video_info.details.video.aspect_ratio = info->details.video.aspect_ratio;
    return true;
}

bool AvPlayerSource::GetAudioData(AvPlayerFrameInfo& audio_info) {
    const std::optional<AvPlayerFrameInfoEx> info = HandOut(false);
    if (!info.has_value()) {
        return false;
    }
    // Clears the same 32 bytes as for video; the language code is not filled in afterwards and
    // stays zero.
    std::memset(reinterpret_cast<u8*>(&audio_info) + 8, 0, 32);
    audio_info.p_data = info->p_data;
    audio_info.timestamp = info->timestamp;
    audio_info.details.audio.channel_count = info->details.audio.channel_count;
    audio_info.details.audio.sample_rate = info->details.audio.sample_rate;
    audio_info.details.audio.size = info->details.audio.size;
    return true;
}

// Works out nothing itself: the clock picks the position. A negative m_ended_at means that no
// early end was recorded, and is passed on as an absent value so that the duration is used
// instead.
u64 AvPlayerSource::CurrentTime() {
    const bool active = IsActive();
    const s64 ended_at = m_ended_at.load();
    return m_clock.Position(active, m_duration.load(),
                            ended_at >= 0 ? std::optional<u64>{static_cast<u64>(ended_at)} : std::nullopt,
                            AudioView());
}

void AvPlayerSource::SetClock(PlaybackClock::Now now) {
    m_clock.SetNow(now);
}

} // namespace Libraries::AvPlayer
