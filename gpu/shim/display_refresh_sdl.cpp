// Refresh rate of the primary display, through SDL once the window thread has set SDL's video
// subsystem up, and the frame limit that may follow it.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <SDL.h>

#include "shim/ps4_settings.h"

namespace EmulatorSettingsImpl::Detail {

u32 DisplayRefreshHz(double rate_hz) {
    u32 hz = 60;
    if (rate_hz > 0.0) {
        hz = static_cast<u32>(std::lround(rate_hz));
    }
    std::printf("GPU: vblank follows the display refresh rate, %u Hz\n", hz);
    std::fflush(stdout);
    return hz < 60 ? 60 : hz;
}

} // namespace EmulatorSettingsImpl::Detail

u32 Ps4DisplayRefreshHz() {
    static const u32 hz = [] {
        double rate = 0.0;
        SDL_DisplayMode mode{};
        if (SDL_WasInit(SDL_INIT_VIDEO) != 0 && SDL_GetCurrentDisplayMode(0, &mode) == 0) {
            rate = mode.refresh_rate;
        }
        return EmulatorSettingsImpl::Detail::DisplayRefreshHz(rate);
    }();
    return hz;
}

namespace EmulatorSettingsImpl {

u32 GetFrameLimit() {
    static const u32 limit =
        Detail::FrameLimit(std::getenv("VARDENNE_FPS_LIMIT"), std::getenv("VARDENNE_VBLANK_HZ"), Ps4DisplayRefreshHz);
    return limit;
}

} // namespace EmulatorSettingsImpl
