// The start-up gamepad check: tells the player before the game runs whether a gamepad will work,
// by asking SDL's controller list, XInput and the HID devices of the host.
#include <SDL.h>
#include <dirent.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/sdl_subsystems.h"
#include "pad/pad.h"

namespace pad {
namespace {

// The host's HID devices, one folder entry each, named bus:VVVV:PPPP.N.
constexpr const char* kHidFolder = "/sys/bus/hid/devices";

// XInput is a Windows library; this host has none, which counts as no pad seen by it.
VardenneXinputGetState host_xinput() { return nullptr; }

int sdl_gamepads() {
    int count = 0;
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
        if (SDL_IsGameController(i)) ++count;
    return count;
}

}  // namespace

void check_gamepads(const char* hid_folder, VardenneXinputGetState xinput) {
    int sdl_count = 0;
    const bool sdl = sdl_subsystems::start(SDL_INIT_GAMECONTROLLER) == 0;
    if (sdl) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            SDL_PumpEvents();
            SDL_GameControllerUpdate();
            sdl_count = sdl_gamepads();
            if (sdl_count != 0) break;
            SDL_Delay(10);
        }
    }

    int slots[4];
    int slot_count = 0;
    if (xinput != nullptr) {
        for (uint32_t slot = 0; slot < 4; ++slot) {
            VardenneXinputState state{};
            if (xinput(slot, &state) == 0) slots[slot_count++] = static_cast<int>(slot);
        }
    }

    bool vendor_045e = false, vendor_054c = false;
    if (DIR* dir = hid_folder != nullptr ? opendir(hid_folder) : nullptr) {
        while (const dirent* entry = readdir(dir)) {
            const char* name = entry->d_name;
            const char* colon = std::strchr(name, ':');
            if (colon == nullptr) continue;
            std::string vendor(colon + 1, strnlen(colon + 1, 4));
            for (char& c : vendor) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (colon[1 + vendor.size()] != ':') continue;
            vendor_045e |= vendor == "045e";
            vendor_054c |= vendor == "054c";
        }
        closedir(dir);
    }

    if (sdl_count > 0) {
        std::printf("Vardenne: pad check: %d gamepad(s) ready", sdl_count);
        if (slot_count > 0) {
            std::printf(", XInput slot(s):");
            for (int i = 0; i < slot_count; ++i) std::printf(" %d", slots[i]);
        }
        std::printf("\n");
    } else if (slot_count == 0 && !vendor_045e && !vendor_054c) {
        // Only the sources this host has are named, and the Xbox button only where XInput is.
        std::printf("Vardenne: pad check: no gamepad seen by %s; keyboard (space/cross) still plays. %s\n",
                    xinput != nullptr ? "XInput, HID or SDL" : "HID or SDL",
                    xinput != nullptr ? "Connect a pad and press its Xbox/guide button." : "Connect a pad to play with it.");
    } else {
        std::printf("Vardenne: pad check: a pad is connected but the runtime cannot open it. If Steam is running "
                    "it may own the controller: quit Steam while playing, or disable Steam Input for that "
                    "controller family in Settings > Controllers.\n");
    }
    std::fflush(stdout);
    if (sdl) sdl_subsystems::stop(SDL_INIT_GAMECONTROLLER);
}

}  // namespace pad

extern "C" void vardenne_pad_check_windows(void) {
    const char* diag = std::getenv("VARDENNE_PAD_DIAG");
    if (diag != nullptr && std::strcmp(diag, "0") == 0) return;
    pad::check_gamepads(pad::kHidFolder, pad::host_xinput());
}
