/*
 * Reads MPEG audio frame headers together with the gapless data of a stream's first frame, and
 * decodes MP3 frames to interleaved floats through FFmpeg. Parsing keeps no state: parse fills the
 * record from the four header bytes and, if asked, parse_tags steps over the side information and
 * audio data to look for a tag or trailer. Decoding keeps its state in an Mp3Decoder, which is
 * opened, fed frame by frame, reset when the stream jumps, and closed. Both halves report failure
 * as -1, and opening reports it as null.
 */
#include "mp3/mp3.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <new>

#include "ffmpeg/ffmpeg_load.h"

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

// Bits [offset, offset + count) of a byte string, most significant bit first.
uint32_t bits_at(const uint8_t* data, size_t offset, int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
        const size_t bit = offset + static_cast<size_t>(i);
        // Bit 9 is taken from byte 1 with a shift of 6, which is the second bit from the top.
        v = v << 1 | ((data[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return v;
}

constexpr uint32_t kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
// Bit rates in kbit/s, indexed by the header's four-bit field. A 0 marks an index that parse
// refuses.
constexpr uint32_t kMpeg1Layer3[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr uint32_t kMpeg2Layer3[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
constexpr uint32_t kMpeg25[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 0, 0, 0, 0, 0, 0, 0};

// Declared early because parse and parse_tags call each other; depth limits this to one nested
// call.
int parse(const uint8_t* data, size_t size, bool parse_ofl, bool layer3_only, Mp3Frame* frame, int depth);

// The gapless information of the frame at `data` (header already parsed into `frame`).
void parse_tags(const uint8_t* data, size_t size, uint32_t header, Mp3Frame* frame, int depth) {
    const size_t frame_end = static_cast<size_t>(frame->frame_size) < size ? static_cast<size_t>(frame->frame_size)
                                                                           : size;
    if (frame_end <= 4) return;
    const bool mpeg1 = ((header >> 19) & 3) == 3;
    const bool mono = ((header >> 6) & 3) == 3;
    // Bit position, counted from the end of the header, of the first 12-bit length in the side
    // information. It depends on the version and on mono or stereo.
    size_t start = mpeg1 ? (mono ? 18 : 20) : (mono ? 9 : 10);
    if (((header >> 16) & 1) == 0) start += 16;  // CRC present
    const int entries = (mpeg1 ? 2 : 1) * (mono ? 1 : 2);
    const size_t step = mpeg1 ? 59 : 63;
    // The end of the side information. For MPEG-1 stereo without CRC this is 20 + 4 * 59 = 256
    // bits, or 32 bytes.
    size_t bits = start + static_cast<size_t>(entries) * step;
    // The side information must lie inside the frame for its lengths to be read.
    if (4 + (start + (entries - 1) * step + 12 + 7) / 8 > frame_end) return;
    // Each granule and channel entry begins with the bit length of its audio data. Adding them all
    // leads to the first byte after the audio; when all are zero, as in a silent MPEG-1 stereo tag
    // frame, that is 4 + 32 = 36.
    for (int e = 0; e < entries; ++e) bits += bits_at(data + 4, start + static_cast<size_t>(e) * step, 12);
    size_t tag = 4 + (bits + 7) / 8;
    // The lengths come from the stream and can point past the frame. Clamping makes left 0 instead
    // of letting the subtraction below wrap.
    if (tag > frame_end) tag = frame_end;
    const uint8_t* t = data + tag;
    const size_t left = frame_end - tag;

    if (left >= 8 && (std::memcmp(t, "Xing", 4) == 0 || std::memcmp(t, "Info", 4) == 0)) {
        const uint8_t flags = t[7];
        size_t at = 8;
        bool have_frames = false;
        if ((flags & 1) && at + 4 <= left) {
            // Optional fields follow in a fixed order and each one moves at. With all four flags
            // set, the LAME part starts at 8 + 4 + 4 + 100 + 4 = 120.
            frame->num_frames = be32(t + at);
            have_frames = true;
            at += 4;
        }
        if (flags & 2) at += 4;
        if (flags & 4) at += 100;
        if (flags & 8) at += 4;
        if (at + 24 <= left && std::memcmp(t + at, "LAME", 4) == 0) {
            const uint8_t* lame = t + at;
            // Delay and padding are 12 bits each, packed into three bytes: 0x24 0x04 0x51 gives a
            // delay of 576 and a padding of 1105.
            const uint32_t delay = uint32_t{lame[21]} * 16 + (lame[22] >> 4);
            const uint32_t padding = static_cast<uint32_t>(lame[22] & 15) * 256 + lame[23];
            if (have_frames)
                frame->total_samples = frame->num_frames * frame->samples_per_channel - padding - delay;
            // For an MPEG-1 frame with a delay of 576 this gives 1152 + 576 + 529 = 2257.
            frame->encoder_delay = frame->samples_per_channel + delay + 529;
            frame->ofl_type = 1;
        }
        // A Xing or Info tag without the LAME part leaves ofl_type at 0, and no trailer is
        // searched for.
        return;
    }
    if (left >= 26 && std::memcmp(t, "VBRI", 4) == 0) {
        frame->encoder_delay = be16(t + 6);
        frame->ofl_type = 2;
        const size_t next = static_cast<size_t>(frame->frame_size);
        Mp3Frame following{};
        // A VBRI frame may be completed by a trailer in the frame after it. The test of next
        // against size keeps the subtraction from wrapping, and depth 1 stops the nested call from
        // looking further ahead.
        if (depth == 0 && next < size && parse(data + next, size - next, true, false, &following, 1) == 0 &&
            following.ofl_type == 3) {
            frame->encoder_delay += following.encoder_delay;
            frame->total_samples = following.total_samples;
            frame->ofl_type = 4;
        }
        return;
    }
    // Only the first marker byte with room for a trailer is examined.
    for (size_t at = tag; at + 10 <= frame_end; ++at) {
        if (data[at] != 0xB4) continue;
        // The check byte is the tenth and covers the nine before it, marker included: two bytes of
        // delay, four of total samples and two more.
        if (mp3::trailer_crc(data + at, 9) == data[at + 9]) {
            frame->encoder_delay = be16(data + at + 1);
            frame->total_samples = be32(data + at + 3);
            frame->ofl_type = 3;
        }
        break;
    }
}

int parse(const uint8_t* data, size_t size, bool parse_ofl, bool layer3_only, Mp3Frame* frame, int depth) {
    if (frame == nullptr) return -1;
    // Cleared before any other check, so a refused header leaves a zeroed record and absent tags
    // read as 0.
    std::memset(frame, 0, sizeof(*frame));
    if (data == nullptr || size < 4) return -1;
    const uint32_t header = be32(data);
    if ((header >> 21) != 0x7FF) return -1;
    if (layer3_only && ((header >> 17) & 3) != 1) return -1;
    const uint32_t version = (header >> 19) & 3;
    const uint32_t rate_index = (header >> 10) & 3;
    const uint32_t bitrate_index = (header >> 12) & 15;
    uint32_t rate = 0, kbps = 0;
    // Version 1 and rate index 3 are reserved values. Skipping the lookup leaves rate at 0, which
    // is refused below and also keeps the division from seeing a zero.
    if (version != 1 && rate_index != 3) {
        const int row = version == 3 ? 0 : version == 2 ? 1 : 2;
        rate = kRates[row][rate_index];
        kbps = (version == 3 ? kMpeg1Layer3 : version == 2 ? kMpeg2Layer3 : kMpeg25)[bitrate_index];
    }
    if (rate == 0 || kbps == 0) return -1;
    const bool mpeg1 = version == 3;
    frame->num_channels = ((header >> 6) & 3) == 3 ? 1 : 2;
    frame->samples_per_channel = mpeg1 ? 1152 : 576;
    frame->bitrate = kbps * 1000;
    frame->sample_rate = rate;
    // At 128 kbit/s and 44100 Hz, 128000 * 144 / 44100 truncates to 417, and the padding bit makes
    // it 418.
    frame->frame_size = uint64_t{frame->bitrate} * (mpeg1 ? 144 : 72) / rate + ((header >> 9) & 1);
    if (parse_ofl) parse_tags(data, size, header, frame, depth);
    return 0;
}

}  // namespace

namespace mp3 {
uint8_t trailer_crc(const uint8_t* data, size_t size) {
    uint8_t crc = 0xFF;
    for (size_t i = 0; i < size; ++i) {
        for (int b = 7; b >= 0; --b) {
            const int bit = (data[i] >> b) & 1;
            const int top = crc >> 7;
            crc = static_cast<uint8_t>(crc << 1);
            // The xor is applied when the input bit equals the outgoing top bit, where a common
            // CRC applies it when they differ. For the first bit of 0xB4, a 1 against the top bit
            // of 0xFF, the register becomes 0xFE ^ 0x45 = 0xBB.
            if (bit == top) crc ^= 0x45;
        }
    }
    return crc;
}
}  // namespace mp3

// Owns its three FFmpeg objects, which runtime_mp3_close frees.
struct Mp3Decoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
};

extern "C" int runtime_mp3_parse(const uint8_t* data, size_t size, int parse_ofl, int layer3_only, Mp3Frame* frame) {
    return parse(data, size, parse_ofl != 0, layer3_only != 0, frame, 0);
}

extern "C" Mp3Decoder* runtime_mp3_open(void) {
    if (!ffmpeg_load::ready(ffmpeg_load::avutil | ffmpeg_load::avcodec)) return nullptr;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    if (codec == nullptr) return nullptr;
    auto* d = new (std::nothrow) Mp3Decoder;
    if (d == nullptr) return nullptr;
    d->context = avcodec_alloc_context3(codec);
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    // Any of these may be missing here; runtime_mp3_close copes with that because the FFmpeg free
    // functions accept null members.
    if (d->context == nullptr || d->packet == nullptr || d->frame == nullptr ||
        avcodec_open2(d->context, codec, nullptr) < 0) {
        runtime_mp3_close(d);
        return nullptr;
    }
    return d;
}

extern "C" void runtime_mp3_close(Mp3Decoder* d) {
    if (d == nullptr) return;
    avcodec_free_context(&d->context);
    av_packet_free(&d->packet);
    av_frame_free(&d->frame);
    delete d;
}

extern "C" void runtime_mp3_reset(Mp3Decoder* d) {
    // Drops what the decoder carries over from earlier frames, so that it does not leak into the
    // audio after a seek.
    if (d != nullptr && d->context != nullptr) avcodec_flush_buffers(d->context);
}

extern "C" int runtime_mp3_decode(Mp3Decoder* d, const uint8_t* data, size_t size, float* out, int max_samples,
                                  int* channels) {
    if (d == nullptr || data == nullptr || size == 0 || size > INT32_MAX || out == nullptr) return -1;
    av_packet_unref(d->packet);
    // The packet only borrows the caller's bytes and has no buffer of its own, so FFmpeg copies
    // them when it needs to keep them. The fields are cleared right after sending so that no
    // pointer to them stays behind.
    d->packet->data = const_cast<uint8_t*>(data);
    d->packet->size = static_cast<int>(size);
    const int sent = avcodec_send_packet(d->context, d->packet);
    d->packet->data = nullptr;
    d->packet->size = 0;
    if (sent < 0) return -1;
    int written = 0;
    // One packet may yield no frame yet, for which the result is 0 and *channels is left
    // unwritten, or several, which are appended one after another.
    for (;;) {
        const int r = avcodec_receive_frame(d->context, d->frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) return -1;
        const AVFrame* f = d->frame;
        const int ch = f->ch_layout.nb_channels;
        const auto format = static_cast<AVSampleFormat>(f->format);
        // The room is counted in samples per channel, so out must hold max_samples times the
        // channel count.
        if (ch < 1 || ch > 2 || f->nb_samples > max_samples - written) {
            av_frame_unref(d->frame);
            return -1;
        }
        const bool planar = av_sample_fmt_is_planar(format);
        const AVSampleFormat packed = av_get_packed_sample_fmt(format);
        if (packed != AV_SAMPLE_FMT_FLT && packed != AV_SAMPLE_FMT_S16) {
            av_frame_unref(d->frame);
            return -1;
        }
        for (int s = 0; s < f->nb_samples; ++s)
            for (int c = 0; c < ch; ++c) {
                // Planar data has one plane per channel, packed data has a single interleaved one.
                // Sample 5 of the right channel is index 5 of plane 1, or index 11 of plane 0.
                const uint8_t* plane = f->extended_data[planar ? c : 0];
                const int index = planar ? s : s * ch + c;
                float v;
                if (packed == AV_SAMPLE_FMT_FLT) {
                    std::memcpy(&v, plane + index * 4, 4);
                } else {
                    int16_t i16;
                    std::memcpy(&i16, plane + index * 2, 2);
                    // Maps -32768 to -1.0 and 32767 to just under 1.0.
                    v = static_cast<float>(i16) / 32768.0f;
                }
                out[(written + s) * ch + c] = v;
            }
        written += f->nb_samples;
        *channels = ch;
        av_frame_unref(d->frame);
    }
    return written;
}
