/*
 * Turns the four ATRAC9 configuration bytes into stream parameters and decodes superframes to
 * interleaved 16-bit samples through FFmpeg. Opening parses the configuration first and hands the
 * resulting size, rate and channel count to the codec context; a decode then sends one packet and
 * takes back one frame. A file-wide replacement function, when set, bypasses FFmpeg in both steps,
 * so it must stay the same from open until the last decode of that decoder.
 */
#include "ajm/atrac9.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cmath>
#include <cstring>
#include <new>

#include "ffmpeg/ffmpeg_load.h"

namespace ajm::at9 {
namespace {

constexpr int kRates[16] = {11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000,
                            44100, 48000, 64000, 88200, 96000, 128000, 176400, 192000};
constexpr int kFrameLog2[16] = {6, 6, 7, 7, 7, 8, 8, 8, 6, 6, 7, 7, 7, 8, 8, 8};
constexpr int kChannels[6] = {1, 2, 2, 6, 8, 4};

FakeDecode fake = nullptr;

}  // namespace

void set_fake_for_tests(FakeDecode decode) { fake = decode; }

struct Decoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
};

// Checks the fields before touching info, so a refused word leaves it unchanged. FE 70 7F E0 gives
// rate index 7 (48000 Hz), mono, (127 << 3 | 7) + 1 = 1024 bytes per frame and one frame per
// superframe; FE 70 07 F0 gives 64-byte frames, four to a superframe.
bool parse_config(const uint8_t config[4], CodecInfo* info) {
    if (config[0] != 0xFE) return false;
    const int rate_index = config[1] >> 4;
    const int channel_index = (config[1] >> 1) & 7;
    if ((config[1] & 1) != 0 || channel_index >= 6) return false;
    const int frame_bytes = ((config[2] << 3) | (config[3] >> 5)) + 1;
    const int superframe_index = (config[3] >> 3) & 3;
    if (superframe_index & 1) return false;
    std::memset(info, 0, sizeof(*info));
    info->channels = kChannels[channel_index];
    info->channelConfigIndex = channel_index;
    info->samplingRate = kRates[rate_index];
    info->framesInSuperframe = 1 << superframe_index;
    info->superframeSize = frame_bytes * info->framesInSuperframe;
    info->frameSamples = 1 << kFrameLog2[rate_index];
    info->wlength = kFrameLog2[rate_index];
    std::memcpy(info->configData, config, 4);
    return true;
}

// Judge success by the pointer: with a replacement set, error still holds EINVAL beside a valid
// decoder.
Decoder* open(const uint8_t config[4], int* error) {
    *error = AVERROR(EINVAL);
    CodecInfo info;
    if (!parse_config(config, &info)) return nullptr;
    if (fake != nullptr) return new (std::nothrow) Decoder;
    if (!ffmpeg_load::ready(ffmpeg_load::avutil | ffmpeg_load::avcodec)) return nullptr;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
    if (codec == nullptr) return nullptr;
    auto* d = new (std::nothrow) Decoder;
    if (d == nullptr) return nullptr;
    d->context = avcodec_alloc_context3(codec);
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (d->context == nullptr || d->packet == nullptr || d->frame == nullptr) {
        close(d);
        return nullptr;
    }
    // Extradata: version 2, the configuration word, 4 zero bytes.
    auto* extra = static_cast<uint8_t*>(av_mallocz(12 + AV_INPUT_BUFFER_PADDING_SIZE));
    if (extra == nullptr) {
        close(d);
        return nullptr;
    }
    extra[0] = 2;
    std::memcpy(extra + 4, config, 4);
    // From here the context owns the buffer and avcodec_free_context releases it, so it has to
    // come from FFmpeg's allocator.
    d->context->extradata = extra;
    d->context->extradata_size = 12;
    d->context->block_align = info.superframeSize;
    d->context->sample_rate = info.samplingRate;
    av_channel_layout_default(&d->context->ch_layout, info.channels);
    *error = avcodec_open2(d->context, codec, nullptr);
    if (*error < 0) {
        close(d);
        return nullptr;
    }
    return d;
}

// Also takes a half-built decoder from open, since the FFmpeg free calls accept null members.
void close(Decoder* d) {
    if (d == nullptr) return;
    avcodec_free_context(&d->context);
    av_packet_free(&d->packet);
    av_frame_free(&d->frame);
    delete d;
}

int decode(Decoder* d, const uint8_t* data, size_t size, int16_t* out, size_t out_samples) {
    if (fake != nullptr) return fake(data, size, out, out_samples);
    // The decoder reads past the end of a packet in whole words: pad a copy.
    uint8_t padded[8192 + AV_INPUT_BUFFER_PADDING_SIZE] = {};
    // The largest frame field gives 2048 bytes and four frames make 8192, so a superframe of any
    // size parse_config accepts fits.
    if (size > 8192) return AVERROR(EINVAL);
    std::memcpy(padded, data, size);
    av_packet_unref(d->packet);
    d->packet->data = padded;
    d->packet->size = static_cast<int>(size);
    int r = avcodec_send_packet(d->context, d->packet);
    // The packet only borrowed the stack copy; clearing it keeps that address from outliving this
    // call.
    d->packet->data = nullptr;
    d->packet->size = 0;
    if (r < 0) return r;
    r = avcodec_receive_frame(d->context, d->frame);
    if (r < 0) return r;
    const AVFrame* f = d->frame;
    const int channels = f->ch_layout.nb_channels;
    const auto format = static_cast<AVSampleFormat>(f->format);
    // out_samples counts values over all channels: 1024 stereo samples need room for 2048.
    if (format != AV_SAMPLE_FMT_FLTP || static_cast<size_t>(f->nb_samples) * channels > out_samples) {
        av_frame_unref(d->frame);
        return AVERROR(EINVAL);
    }
    for (int s = 0; s < f->nb_samples; ++s)
        for (int c = 0; c < channels; ++c) {
            float v;
            std::memcpy(&v, f->extended_data[c] + s * 4, 4);
            // Full scale 1.0 becomes 32768, one too many for 16 bits, and is clamped to 32767;
            // -1.0 fits exactly.
            const long scaled = std::lrintf(v * 32768.0f);
            out[s * channels + c] = static_cast<int16_t>(scaled > 32767 ? 32767 : scaled < -32768 ? -32768 : scaled);
        }
    av_frame_unref(d->frame);
    return 0;
}

}  // namespace ajm::at9
