// ATRAC9 superframes decoded by FFmpeg's "atrac9" decoder, behind the codec-information and
// superframe interface the jobs use. The decoder is opened with the 4 configuration bytes; one
// packet is one superframe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ajm::at9 {

struct CodecInfo {
    int channels;
    int channelConfigIndex;
    int samplingRate;
    int superframeSize;
    int framesInSuperframe;
    int frameSamples;
    int wlength;
    uint8_t configData[4];
};

// What the configuration word describes: false when it is not a valid configuration.
bool parse_config(const uint8_t config[4], CodecInfo* info);

struct Decoder;
// A decoder for the configuration, or null (the FFmpeg error code in `error`).
Decoder* open(const uint8_t config[4], int* error);
void close(Decoder* decoder);
// Decodes one superframe into frames x frame samples x channels 16-bit samples, interleaved
// (x 32768, rounded, clamped): 0, or an FFmpeg error code.
int decode(Decoder* decoder, const uint8_t* data, size_t size, int16_t* out, size_t out_samples);

// A decoder of the test's own in place of FFmpeg's, for superframe layouts no encoder here can
// write (null: FFmpeg's again). `decode` fills the frames of one superframe.
using FakeDecode = int (*)(const uint8_t* data, size_t size, int16_t* out, size_t out_samples);
void set_fake_for_tests(FakeDecode decode);

}  // namespace ajm::at9
