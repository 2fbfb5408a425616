// MPEG audio frames: the frame header, the gapless information encoders keep in the first frame
// (Xing/Info with a LAME extension, VBRI, or a trailer marked by 0xB4 with a CRC-8), and
// single-frame decoding with FFmpeg's MP3 decoder.
#pragma once

#include <cstddef>
#include <cstdint>

// Guest-visible frame record.
struct Mp3Frame {
    uint64_t frame_size;
    uint32_t num_channels;
    uint32_t samples_per_channel;
    uint32_t bitrate;
    uint32_t sample_rate;
    uint32_t encoder_delay;
    uint32_t num_frames;
    uint32_t total_samples;
    uint32_t ofl_type;  // 0 none, 1 Xing/Info with LAME, 2 VBRI, 3 marker trailer, 4 VBRI and trailer
};
static_assert(sizeof(Mp3Frame) == 40);

struct Mp3Decoder;

extern "C" {

// 0, or -1 when the bytes do not begin with a usable frame header.
int runtime_mp3_parse(const uint8_t* data, size_t size, int parse_ofl, int layer3_only, Mp3Frame* frame);
Mp3Decoder* runtime_mp3_open(void);
void runtime_mp3_close(Mp3Decoder* decoder);
void runtime_mp3_reset(Mp3Decoder* decoder);
// Decodes one frame's bytes into interleaved floats after `out`; samples per channel, or -1.
int runtime_mp3_decode(Mp3Decoder* decoder, const uint8_t* data, size_t size, float* out,
                       int max_samples_per_channel, int* channels);

}  // extern "C"

namespace mp3 {
// CRC-8 of the 0xB4 trailer: register 0xFF, polynomial 0x45, most significant bit first.
uint8_t trailer_crc(const uint8_t* data, size_t size);
}  // namespace mp3
