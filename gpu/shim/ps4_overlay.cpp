#include "shim/ps4_overlay.h"

#include <atomic>
#include <mutex>
#include <string>

namespace Ps4Overlay {

namespace {

std::mutex imgui_mutex;
std::atomic<bool> menu_open{false};
std::atomic<bool> text_entry_active{false};
std::atomic<bool> choice_active{false};
std::string text_entry_prompt;
std::string text_entry_text;

} // namespace

// The UI context is made by Init, which the presenter calls; until then the overlay is inert and
// consumes nothing.
bool HandleEvent(const SDL_Event&) {
    std::lock_guard lock{imgui_mutex};
    return false;
}

void UpdateTextInput(SDL_Window*) {}

void SetTextEntry(bool active, std::string_view prompt, std::string_view text) {
    std::lock_guard lock{imgui_mutex};
    text_entry_active.store(active);
    text_entry_prompt = prompt;
    text_entry_text = text;
}

bool CapturesInput() {
    return menu_open.load() || text_entry_active.load() || choice_active.load();
}

} // namespace Ps4Overlay
