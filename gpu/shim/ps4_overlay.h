// The runtime's on-screen layer: hotkeys, notices, loading screens, the text-entry box that
// mirrors the window's text entry, and the choice list of the save-data dialog.
#pragma once

#include <string_view>

struct SDL_Window;
union SDL_Event;

namespace Ps4Overlay {

// Offered every event the window's pump did not keep; true when the overlay consumed it.
bool HandleEvent(const SDL_Event& event);
// Starts or stops SDL text input as the overlay's UI needs it (window thread, no entry running).
void UpdateTextInput(SDL_Window* window);
// The window's text entry changed.
void SetTextEntry(bool active, std::string_view prompt, std::string_view text);
// True while the menu, a text entry or a choice list holds the input.
bool CapturesInput();

} // namespace Ps4Overlay
