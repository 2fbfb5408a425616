/*
 * Fetches the native X11 display and window id behind an SDL window; outputs stay untouched on
 * failure.
 */
#include <SDL.h>
#include <SDL_syswm.h>

bool GetX11WindowInfo(SDL_Window* window, void** display, unsigned long* x11_window) {
    SDL_SysWMinfo wm{};
    SDL_VERSION(&wm.version);
    if (!SDL_GetWindowWMInfo(window, &wm) || wm.subsystem != SDL_SYSWM_X11) {
        return false;
    }
    *display = wm.info.x11.display;
    *x11_window = wm.info.x11.window;
    return true;
}
