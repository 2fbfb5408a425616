/*
 * Brings the real display driver into a known state for each test and hands out the flips queued
 * on it.
 */
#include "tests/command_processor/video_out_fixture.h"

#include <array>

#include "core/libraries/videoout/video_out.h"

namespace Testing {

VideoOutFixture& VideoOutFixture::Get() {
    static VideoOutFixture instance;
    // The initializer runs Reset once, on the first Get, so later calls leave queued flips alone.
    static const bool ready = (instance.Reset(), true);
    (void)ready;
    return instance;
}

Libraries::VideoOut::VideoOutPort& VideoOutFixture::Port() {
    return *Libraries::VideoOut::Driver()->GetPort(Handle);
}

std::vector<FlipRecord> VideoOutFixture::Flips() {
    std::vector<FlipRecord> flips;
    // Taking a request removes it, so Reset also calls this just to discard leftovers.
    while (const auto request = Libraries::VideoOut::Driver()->TakeRequest()) {
        flips.push_back({static_cast<u32>(request.index), request.flip_arg});
    }
    return flips;
}

void VideoOutFixture::Reset() {
    using namespace Libraries::VideoOut;
    if (Driver() == nullptr) {
        ResetDriver(1920, 1080, {.clock = nullptr, .start_pacing_thread = false});
    } else {
        // The same port (its labels keep their address): closed, emptied and opened again.
        sceVideoOutClose(Handle);
        Flips();
    }
    sceVideoOutOpen(0, 0, 0, nullptr);
    std::array<void*, 16> buffers{};
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        // Distinct made-up addresses 16 MiB apart: buffer 0 at 0x10000000, buffer 15 at
        // 0x1F000000.
        buffers[i] = reinterpret_cast<void*>(0x10000000ull + i * 0x1000000);
    }
    BufferAttribute attribute{};
    sceVideoOutSetBufferAttribute(&attribute, PixelFormat::A8R8G8B8Srgb, 1, 0, 64, 64, 64);
    sceVideoOutRegisterBuffers(Handle, 0, buffers.data(), 16, &attribute);
}

} // namespace Testing
