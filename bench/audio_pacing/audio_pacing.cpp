// Plays 20 s of 512-frame stereo buffers through an audio port into SDL's disk driver (writing to
// /dev/null at the device rate), first with the queue correction switched off as the baseline,
// then with it on. Every 5 s it prints the achieved sample rate against 48000 and the range of
// buffers queued in the device.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "audio/audio.h"
#include "compat/compat.h"

namespace {

constexpr uint32_t kFrames = 512;
constexpr uint32_t kBufferBytes = kFrames * 2 * 2;
constexpr uint64_t kWindowNs = 5000000000ull;
constexpr int kWindows = 4;

// SDL's device, with the queue level seen at each buffer recorded.
uint32_t last_queued = 0;
uint32_t queued_bytes(uint32_t stream) { return last_queued = audio::sdl_device().queued_bytes(stream); }

void run(bool correction) {
    audio::reset_for_tests();
    audio::set_queue_correction(correction);
    (void)audio::audio_init();
    const int32_t port = audio::audio_open(1, 0, 0, kFrames, 48000, 1);
    if (port < 0) {
        std::printf("open failed: 0x%08x\n", static_cast<unsigned>(port));
        return;
    }
    std::vector<int16_t> buffer(kFrames * 2, 64);
    std::printf("queue correction %s\n", correction ? "on" : "off (baseline)");
    for (int w = 0; w < kWindows; ++w) {
        const uint64_t start = compat_monotonic_ns();
        uint64_t frames = 0;
        uint32_t low = UINT32_MAX, high = 0;
        while (compat_monotonic_ns() - start < kWindowNs) {
            (void)audio::audio_output(port, buffer.data());
            frames += kFrames;
            low = std::min(low, last_queued);
            high = std::max(high, last_queued);
        }
        const double seconds = static_cast<double>(compat_monotonic_ns() - start) / 1e9;
        std::printf("  window %d: %.1f samples/s (%.3f%% of 48000), queued %.2f to %.2f buffers\n", w + 1,
                    static_cast<double>(frames) / seconds, static_cast<double>(frames) / seconds / 480.0,
                    static_cast<double>(low) / kBufferBytes, static_cast<double>(high) / kBufferBytes);
    }
    (void)audio::audio_close(port);
}

}  // namespace

int main() {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    static const audio::Device device = [] {
        audio::Device d = audio::sdl_device();
        d.queued_bytes = queued_bytes;
        return d;
    }();
    audio::set_device(&device);
    run(false);
    run(true);
    audio::reset_for_tests();
    return 0;
}
