// SDL's subsystems are started on whichever thread first needs one (the window thread, the first
// pad read, the first audio port of a guest thread), and SDL does not guard its start and stop:
// every start and stop of the runtime goes through this one lock.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <mutex>

namespace sdl_subsystems {

inline std::mutex& lock() {
    static std::mutex m;
    return m;
}

// SDL_InitSubSystem under the lock: 0 on success.
inline int start(uint32_t flags) {
    std::lock_guard<std::mutex> held(lock());
    return SDL_InitSubSystem(flags);
}

// Starts the subsystems unless they run already: 0 when they run.
inline int start_once(uint32_t flags) {
    std::lock_guard<std::mutex> held(lock());
    return SDL_WasInit(flags) == flags ? 0 : SDL_InitSubSystem(flags);
}

inline void stop(uint32_t flags) {
    std::lock_guard<std::mutex> held(lock());
    SDL_QuitSubSystem(flags);
}

}  // namespace sdl_subsystems
