/*
 * Decodes H.264 with libavcodec and hands each picture to the game as NV12 in a buffer the game
 * supplies. Create opens a decoder and files it in a registry under a number; decode, flush and
 * reset look it up by that number, and delete removes it. Decode sends one access unit and flush
 * sends the end of the stream, and both then pass through `receive`, which returns at most one
 * picture per call. After the last unit the game therefore calls flush until no valid picture
 * comes back.
 */
#include "videodec/videodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "common/import_table.h"
#include "ffmpeg/ffmpeg_load.h"
#include "core/libraries/videodec/videodec.h"
#include "runtime/binding.h"

namespace videodec {
namespace {

// Owns the libav objects of one stream. The pointers start as null and the libav free functions
// accept null, so a decoder that was only partly set up can be destroyed too.
struct Decoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // Holds the converted picture when the decoder's own output is not NV12.
    AVFrame* nv12 = nullptr;
    SwsContext* scaler = nullptr;

    ~Decoder() {
        sws_freeContext(scaler);
        av_frame_free(&nv12);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

// Handles the game holds are registry identifiers: counted up from an arbitrary start, never
// reused, so a deleted or made-up handle is simply not found.
std::mutex registry_lock;
// The mutex covers the map alone and is not held while decoding.
std::map<uint64_t, std::shared_ptr<Decoder>> registry;
uint64_t next_handle = 0x5644000000000001ull;

// Returns shared ownership, so a decoder deleted during a call lives until that call ends.
std::shared_ptr<Decoder> find(uint64_t handle) {
    std::lock_guard<std::mutex> held(registry_lock);
    const auto it = registry.find(handle);
    return it == registry.end() ? nullptr : it->second;
}

// Rounds up to a multiple of `unit`: align(322, 16) is 336.
constexpr uint32_t align(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }

// Receives one picture into the game's frame buffer; 0 with is_valid 0 when none is ready.
int32_t receive(Decoder& d, FrameBuffer& fb, PictureInfo& picture) {
    const int r = avcodec_receive_frame(d.context, d.frame);
    // Not errors: the decoder wants more input, or is fully drained. is_valid stays at the 0 that
    // `check` wrote.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
    if (r < 0) return kErrorDecoder;
    AVFrame* source = d.frame;
    const int width = d.frame->width, height = d.frame->height;
    if (d.frame->format != AV_PIX_FMT_NV12) {
        // Reuses the scaler while size and format stay the same and replaces it when the stream
        // changes them.
        d.scaler = sws_getCachedContext(d.scaler, width, height, static_cast<AVPixelFormat>(d.frame->format), width,
                                        height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        // Releases the previous picture's buffer. This has to come before the fields are set,
        // because it resets them and av_frame_get_buffer needs them to size the new buffer.
        av_frame_unref(d.nv12);
        d.nv12->format = AV_PIX_FMT_NV12;
        d.nv12->width = width;
        d.nv12->height = height;
        if (d.scaler == nullptr || av_frame_get_buffer(d.nv12, 0) < 0 ||
            sws_scale(d.scaler, d.frame->data, d.frame->linesize, 0, height, d.nv12->data, d.nv12->linesize) !=
                height) {
            av_frame_unref(d.frame);
            return kErrorDecoder;
        }
        source = d.nv12;
    }
    const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    const Libraries::Videodec::NV12Layout layout = Libraries::Videodec::GetNV12Layout(w, h);
    // When the copy is refused the picture is dropped, not kept for another try with a larger
    // buffer.
    if (!Libraries::Videodec::CopyNV12Data(static_cast<uint8_t*>(fb.frame_buffer), fb.frame_buffer_size, *source)) {
        av_frame_unref(d.frame);
        return kErrorFrameBufferSize;
    }
    const uint32_t pitch = static_cast<uint32_t>(layout.pitch);
    const uint32_t aligned_height = static_cast<uint32_t>(layout.aligned_height);
    picture.is_valid = 1;
    picture.codec_type = 0;
    picture.frame_width = align(w, 16);
    picture.frame_pitch = pitch;
    picture.frame_height = aligned_height;
    picture.is_error_pic = 0;
    // Read from the decoded frame, not from `source`: the converted frame was given only a format
    // and a size.
    picture.pts_data = static_cast<uint64_t>(d.frame->pts);
    picture.attached_data = static_cast<uint64_t>(d.frame->reordered_opaque);
    std::memset(&picture.avc, 0, sizeof(picture.avc));
    picture.avc.colour_primaries = static_cast<uint8_t>(d.frame->color_primaries);
    // The padding right of and below the picture. 322 x 241 in a pitch of 384 and 256 rows gives
    // 62 and 15, while frame_width is 336.
    picture.avc.crop_right = pitch - w;
    picture.avc.crop_bottom = aligned_height - h;
    // Comes last, because `source` may be this very frame and the fields above are read from it.
    av_frame_unref(d.frame);
    return 0;
}

// The checks every call with a control record and a frame buffer shares.
int32_t check(Ctrl* ctrl, FrameBuffer* fb, PictureInfo* picture, std::shared_ptr<Decoder>* decoder) {
    // The order decides which code a call with several faults gets: null pointers, record sizes,
    // handle, then frame buffer. `picture` is written only once they have all passed.
    if (ctrl == nullptr || fb == nullptr || picture == nullptr) return kErrorArgument;
    if (ctrl->this_size != sizeof(Ctrl) || fb->this_size != sizeof(FrameBuffer) ||
        picture->this_size != sizeof(PictureInfo))
        return kErrorStructSize;
    *decoder = find(ctrl->handle);
    if (!*decoder) return kErrorHandle;
    if (fb->frame_buffer == nullptr) return kErrorFrameBuffer;
    picture->is_valid = 0;
    return 0;
}

}  // namespace

PS4_SYSV_ABI int32_t videodec_query(const ConfigInfo* config, ResourceInfo* resource) noexcept {
    if (config == nullptr || resource == nullptr) return kErrorArgument;
    if (config->this_size != sizeof(ConfigInfo) || resource->this_size != sizeof(ResourceInfo)) return kErrorStructSize;
    // Worked in 64 bits, so that rounding up and multiplying large sizes does not wrap at 32.
    int64_t width = config->max_frame_width, height = config->max_frame_height;
    // One missing dimension replaces both: -5 x 720 at level 150 becomes 3840 x 2160.
    if (width <= 0 || height <= 0) {
        const bool uhd = config->max_level >= 150;
        width = uhd ? 3840 : 1920;
        height = uhd ? 2160 : 1080;
    }
    // Width goes up to a multiple of 256 and height to one of 16: 1000 x 500 is counted as 1024 x
    // 512, which gives 786432 + 16384 bytes.
    const uint64_t frame = static_cast<uint64_t>((width + 255) / 256 * 256) *
                               static_cast<uint64_t>((height + 15) / 16 * 16) * 3 / 2 +
                           16384;
    // A given count gets two extra buffers, so 4 becomes 6; zero or less gives 10.
    const uint64_t buffers =
        config->max_dpb_frame_count > 0 ? static_cast<uint64_t>(config->max_dpb_frame_count) + 2 : 10;
    resource->cpu_memory_size = 16777216;
    resource->cpu_memory = nullptr;
    resource->cpu_gpu_memory_size = buffers * frame + 8388608;
    resource->cpu_gpu_memory = nullptr;
    resource->max_frame_buffer_size = frame;
    resource->frame_buffer_alignment = 256;
    return 0;
}

PS4_SYSV_ABI int32_t videodec_create(const ConfigInfo* config, const ResourceInfo* resource, Ctrl* ctrl) noexcept {
    if (config == nullptr || resource == nullptr || ctrl == nullptr) return kErrorArgument;
    // Beyond these size checks neither record is read: libavcodec allocates its own memory and
    // takes the picture size from the stream.
    if (config->this_size != sizeof(ConfigInfo) || resource->this_size != sizeof(ResourceInfo)) return kErrorStructSize;
    // Must precede the first call into the three libraries.
    if (!ffmpeg_load::ready(ffmpeg_load::avutil | ffmpeg_load::swscale | ffmpeg_load::avcodec)) return kErrorDecoder;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return kErrorDecoder;
    // The function is noexcept, so a throwing allocation would end the process instead of
    // returning an error.
    std::shared_ptr<Decoder> d(new (std::nothrow) Decoder);
    if (!d) return kErrorDecoder;
    d->context = avcodec_alloc_context3(codec);
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    d->nv12 = av_frame_alloc();
    if (d->context == nullptr || d->packet == nullptr || d->frame == nullptr || d->nv12 == nullptr ||
        avcodec_open2(d->context, codec, nullptr) < 0)
        return kErrorDecoder;
    // Registered only after the codec has opened, so a failed create leaves both the registry and
    // `*ctrl` unchanged.
    std::lock_guard<std::mutex> held(registry_lock);
    const uint64_t handle = next_handle++;
    registry.emplace(handle, std::move(d));
    *ctrl = Ctrl{sizeof(Ctrl), handle, 1};
    return 0;
}

PS4_SYSV_ABI int32_t videodec_decode(Ctrl* ctrl, const InputData* input, FrameBuffer* fb,
                                     PictureInfo* picture) noexcept {
    if (input == nullptr) return kErrorArgument;
    std::shared_ptr<Decoder> d;
    if (const int32_t r = check(ctrl, fb, picture, &d)) return r;
    if (input->au_data == nullptr) return kErrorAuData;
    // av_new_packet takes an int, so a larger size would not survive the cast below.
    if (input->au_size < 1 || input->au_size > 2147483647) return kErrorAuSize;
    av_packet_unref(d->packet);
    if (av_new_packet(d->packet, static_cast<int>(input->au_size)) < 0) return kErrorDecoder;
    // Copied because the packet needs padding after its data, which av_new_packet provides and the
    // game's buffer need not have.
    std::memcpy(d->packet->data, input->au_data, input->au_size);
    d->packet->pts = static_cast<int64_t>(input->pts_data);
    d->packet->dts = static_cast<int64_t>(input->dts_data);
    // The attached data travels with the picture made from this access unit.
    d->context->reordered_opaque = static_cast<int64_t>(input->attached_data);
    int r = avcodec_send_packet(d->context, d->packet);
    // After a flush the decoder is draining and refuses input with this code. Resetting its
    // buffers lets decoding start again, and the unit is then sent a second time.
    if (r == AVERROR_EOF) {
        avcodec_flush_buffers(d->context);
        r = avcodec_send_packet(d->context, d->packet);
    }
    av_packet_unref(d->packet);
    if (r < 0 && r != AVERROR(EAGAIN)) return kErrorDecoder;
    return receive(*d, *fb, *picture);
}

PS4_SYSV_ABI int32_t videodec_flush(Ctrl* ctrl, FrameBuffer* fb, PictureInfo* picture) noexcept {
    std::shared_ptr<Decoder> d;
    if (const int32_t r = check(ctrl, fb, picture, &d)) return r;
    const int r = avcodec_send_packet(d->context, nullptr);
    // The first null packet starts draining. Later flushes get AVERROR_EOF here, which is
    // expected, and go on to fetch the next picture.
    if (r < 0 && r != AVERROR_EOF) return kErrorDecoder;
    return receive(*d, *fb, *picture);
}

PS4_SYSV_ABI int32_t videodec_reset(Ctrl* ctrl) noexcept {
    if (ctrl == nullptr) return kErrorArgument;
    const std::shared_ptr<Decoder> d = find(ctrl->handle);
    if (!d) return kErrorHandle;
    // Discards held pictures and reference frames and also ends draining; the handle stays valid.
    avcodec_flush_buffers(d->context);
    return 0;
}

PS4_SYSV_ABI int32_t videodec_delete(Ctrl* ctrl) noexcept {
    if (ctrl == nullptr) return kErrorArgument;
    {
        std::lock_guard<std::mutex> held(registry_lock);
        // Drops the registry's share of the decoder, which is freed once no running call holds it.
        // A second delete of the same number finds nothing and is refused.
        if (registry.erase(ctrl->handle) == 0) return kErrorHandle;
    }
    // The counter starts above 0, so a cleared record matches no decoder.
    ctrl->handle = 0;
    return 0;
}

}  // namespace videodec

namespace {

using namespace videodec;

// Connects the names a game imports to the handlers above; a handler without a row here cannot be
// resolved by name.
const RuntimeExport exports[] = {
    {"sceVideodecQueryResourceInfo", HandlerAddress(videodec_query)},
    {"sceVideodecCreateDecoder", HandlerAddress(videodec_create)},
    {"sceVideodecDecode", HandlerAddress(videodec_decode)},
    {"sceVideodecFlush", HandlerAddress(videodec_flush)},
    {"sceVideodecReset", HandlerAddress(videodec_reset)},
    {"sceVideodecDeleteDecoder", HandlerAddress(videodec_delete)},
};

}  // namespace

extern "C" void* runtime_videodec_resolve(const char* import_name) {
    // The count is taken from the array itself, so a new row needs no change here.
    return runtime_lookup(exports, sizeof(exports) / sizeof(exports[0]), import_name);
}
