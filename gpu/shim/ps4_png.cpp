/*
 * Decodes one PNG, from memory or from a file, into tightly packed RGBA bytes. LoadRgba reads the
 * file and hands its bytes to DecodeRgba, which wraps Decode so that a failure at any step leaves
 * an empty image. Decode checks size and header before it asks for the FFmpeg libraries, then
 * decodes a single frame and converts its pixel format.
 */
#include "shim/ps4_png.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "ffmpeg/ffmpeg_load.h"
#include "user_files.h"

namespace Ps4Png {

namespace {

constexpr u8 kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

u32 BigEndian32(const u8* p) {
    return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}

// The header chunk comes first in every PNG: a picture larger than allowed is refused here,
// before the decoder allocates a frame for it.
bool HeaderWithinLimits(const u8* data, u64 size) {
    // The 29 bytes reach to the end of the header chunk's data: signature 8, chunk length and type
    // 8, data 13. The type sits at offset 12, the width at 16 and the height at 20.
    if (size < 8 + 8 + 13 || std::memcmp(data, kSignature, 8) != 0 ||
        std::memcmp(data + 12, "IHDR", 4) != 0) {
        return false;
    }
    const u32 width = BigEndian32(data + 16);
    const u32 height = BigEndian32(data + 20);
    return width >= 1 && width <= kMaxSide && height >= 1 && height <= kMaxSide;
}

struct Decoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scaler = nullptr;
    // Runs on each early return of Decode once the object exists; the four free functions accept
    // null, so a partly filled Decoder can be destroyed.
    ~Decoder() {
        sws_freeContext(scaler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

bool Decode(const u8* data, u64 size, Image& image) {
    if (data == nullptr || size == 0 || size > kMaxFileBytes || !HeaderWithinLimits(data, size)) {
        return false;
    }
    if (!ffmpeg_load::ready(ffmpeg_load::avutil | ffmpeg_load::swscale | ffmpeg_load::avcodec)) {
        return false;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    if (codec == nullptr) {
        return false;
    }
    Decoder d;
    d.context = avcodec_alloc_context3(codec);
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    if (d.context == nullptr || d.packet == nullptr || d.frame == nullptr) {
        return false;
    }
    d.context->max_pixels = static_cast<int64_t>(kMaxSide) * kMaxSide;
    if (avcodec_open2(d.context, codec, nullptr) < 0 ||
        av_new_packet(d.packet, static_cast<int>(size)) < 0) {
        return false;
    }
    // The data is copied because FFmpeg decoders may read past its end, and av_new_packet
    // allocates the padding for that.
    std::memcpy(d.packet->data, data, size);
    if (avcodec_send_packet(d.context, d.packet) < 0) {
        return false;
    }
    // The null packet starts draining, so the decoder gives out a frame it might otherwise hold
    // back for more input.
    avcodec_send_packet(d.context, nullptr);
    if (avcodec_receive_frame(d.context, d.frame) < 0) {
        return false;
    }
    const int width = d.frame->width;
    const int height = d.frame->height;
    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) {
        return false;
    }
    // Source and target sizes are equal, so only the pixel format changes. A 128 by 64 picture
    // takes 32,768 bytes in rows of 512.
    d.scaler = sws_getContext(width, height, static_cast<AVPixelFormat>(d.frame->format), width,
                              height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
    if (d.scaler == nullptr) {
        return false;
    }
    image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    u8* planes[4] = {image.rgba.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {width * 4, 0, 0, 0};
    const int rows = sws_scale(d.scaler, d.frame->data, d.frame->linesize, 0, height, planes, strides);
    if (rows != height) {
        return false;
    }
    image.width = width;
    image.height = height;
    return true;
}

} // namespace

bool DecodeRgba(const u8* data, u64 size, Image& image) {
    // The input must not point into image.rgba, which is released here before decoding.
    image = Image{};
    if (!Decode(data, size, image)) {
        image = Image{};
        return false;
    }
    return true;
}

bool LoadRgba(const char* path, Image& image) {
    image = Image{};
    if (path == nullptr) {
        return false;
    }
    // A picture of the user folder (a save's icon): only a regular file is read, and nothing
    // waits on a named pipe in its place.
    UserFiles::File file;
    std::string text;
    // Each call reports failure by a result that tests true. The order matters: the file type is
    // checked before reading, and kMaxFileBytes bounds the read.
    if (UserFiles::OpenNamed(path, UserFiles::Access::Read, &file) || file.StatRegular() ||
        file.ReadAll(&text, kMaxFileBytes)) {
        return false;
    }
    std::vector<u8> bytes(text.begin(), text.end());
    return DecodeRgba(bytes.data(), bytes.size(), image);
}

} // namespace Ps4Png
