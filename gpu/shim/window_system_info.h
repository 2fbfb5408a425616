// Description of the game window that the Vulkan core reads to create its surface. The window
// (shim/window.h) fills it when it is created.
#pragma once

#include "common/types.h"

namespace Frontend {

enum class WindowSystemType : u8 {
    Headless = 0,
    Windows = 1,
    X11 = 2,
    Wayland = 3,
    Metal = 4,
};

struct WindowSystemInfo {
    // X11: the Display*; Windows: unused.
    void* display_connection = nullptr;
    // Windows: the HWND; X11: the Window id stored in the pointer.
    void* render_surface = nullptr;
    float render_surface_scale = 1.0f;
    WindowSystemType type = WindowSystemType::Headless;
};

} // namespace Frontend
