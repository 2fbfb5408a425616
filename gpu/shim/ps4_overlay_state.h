// The overlay's module state, shared by its input side (ps4_overlay.cpp) and its Vulkan side
// (ps4_overlay_render.cpp). Not for use outside the overlay.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"
#include "shim/ps4_png.h"

namespace Ps4Overlay::Detail {

// Indices of the keys the UI gets, in its key-state array. The UI library's key map points its
// named keys here; E and Q have no name of their own and are passed as these raw indices.
enum UiKey : int {
    KeyTab,
    KeyLeft,
    KeyRight,
    KeyUp,
    KeyDown,
    KeyPageUp,
    KeyPageDown,
    KeyHome,
    KeyEnd,
    KeyDelete,
    KeyBackspace,
    KeySpace,
    KeyEnter,
    KeyEscape,
    KeyKeypadEnter,
    KeyLeftCtrl,
    KeyRightCtrl,
    KeyLeftShift,
    KeyRightShift,
    KeyLeftAlt,
    KeyRightAlt,
    KeyE,
    KeyQ,
    KeyCount,
};

// Gamepad navigation inputs of the UI library (its NavInput order) that buttons hold.
inline constexpr int kNavInputs = 16;

struct State {
    std::mutex imgui_mutex;
    bool initialized = false;
    const void* overlay_instance = nullptr; // the Vulkan::Instance given to Init
    std::atomic<bool> menu_open{false};
    bool r3_down = false;
    bool l2_down = false;

    std::mutex notice_mutex;
    std::string notice_text;
    std::atomic<s64> notice_until{0}; // steady clock, milliseconds

    std::atomic<bool> text_entry_active{false};
    std::string text_entry_prompt;
    std::string text_entry_text;

    std::atomic<bool> choice_active{false};
    std::string choice_title;
    std::vector<std::string> choice_items;
    int choice_index = 0;
    std::atomic<int> choice_result{-1};
    std::vector<Ps4Png::Image> choice_pictures; // not yet textures
    std::vector<void*> choice_textures;         // UI textures, one slot per item, may be null
    std::vector<void*> choice_retired;          // waiting for the GPU to let go of them
    std::atomic<bool> choice_retiring{false};

    std::atomic<bool> loading{false};
    std::atomic<u32> loading_done{0};
    std::atomic<u32> loading_total{0};
    std::atomic<u32> background_done{0};
    std::atomic<u32> background_total{0};

    // Gamepad buttons held for the UI; re-applied every frame (the UI clears its copy).
    std::array<float, kNavInputs> nav_held{};

    float base_scale = 1.0f;
};

State& Get();

// Steady clock in milliseconds.
s64 NowMs();

// With imgui_mutex held: moves every texture of the list to the retired ones.
void RetireChoiceTexturesLocked(State& state);

} // namespace Ps4Overlay::Detail
