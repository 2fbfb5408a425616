// SDL2's audio queue as the ports' playback device: one device opened per port on the default
// playback device, fed with SDL_QueueAudio.
#include <SDL.h>

#include <cstdio>

#ifdef __linux__
#include <dlfcn.h>
#endif

#include "audio/audio.h"
#include "common/sdl_subsystems.h"

namespace audio {
namespace {

#ifdef __linux__
// ALSA prints its own lines for every failed open (nine of them when there is no sound card);
// the runtime reports what matters in one line of its own.
void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}

void quiet_alsa() {
    // SDL loads the library on demand; loading it first makes the handler stick for SDL's use.
    void* library = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    if (auto set_handler = reinterpret_cast<int (*)(Handler)>(dlsym(library, "snd_lib_error_set_handler")))
        set_handler(ignore_alsa_message);
}
#endif

bool start(char* driver, size_t size) {
#ifdef __linux__
    quiet_alsa();
#endif
    if (sdl_subsystems::start(SDL_INIT_AUDIO) != 0) return false;
    const char* name = SDL_GetCurrentAudioDriver();
    std::snprintf(driver, size, "%s", name ? name : "unknown");
    return true;
}

int default_channels() {
    char* name = nullptr;
    SDL_AudioSpec spec{};
    if (SDL_GetDefaultAudioInfo(&name, &spec, 0) != 0) return -1;
    SDL_free(name);
    return spec.channels;
}

uint32_t open(bool is_float, int channels, char* error, size_t size) {
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(kRate);
    want.format = is_float ? AUDIO_F32SYS : AUDIO_S16SYS;
    want.channels = static_cast<Uint8>(channels);
    // 10 ms device periods: a whole number of milliseconds, so that drivers that wait in
    // milliseconds (SDL's disk driver among them) consume at exactly 48 kHz.
    want.samples = 480;
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (id == 0) {
        std::snprintf(error, size, "%s", SDL_GetError());
        return 0;
    }
    SDL_PauseAudioDevice(id, 0);
    return id;
}

uint32_t queued_bytes(uint32_t stream) { return SDL_GetQueuedAudioSize(stream); }

void queue(uint32_t stream, const void* data, uint32_t bytes) { (void)SDL_QueueAudio(stream, data, bytes); }

void close(uint32_t stream) { SDL_CloseAudioDevice(stream); }

constexpr Device kSdl = {start, default_channels, open, queued_bytes, queue, close};

}  // namespace

const Device& sdl_device() { return kSdl; }

}  // namespace audio
