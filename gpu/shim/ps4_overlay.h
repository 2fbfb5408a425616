// The runtime's on-screen layer: hotkeys (F9 performance text, F11 frame capture, F12 screenshot,
// Insert or R3+L2 for the settings menu), timed notices, the loading screens, the text-entry box
// that mirrors the window's text entry, and the choice list of the save-data dialog. Drawing and
// the Vulkan side are in shim/ps4_overlay_render.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

struct SDL_Window;
union SDL_Event;

namespace Ps4Png {
struct Image;
}

namespace Ps4Overlay {

// Offered every event the window's pump did not keep; true when the overlay consumed it.
// Nothing is consumed before Init succeeded.
bool HandleEvent(const SDL_Event& event);
// Starts or stops SDL text input as the menu's UI needs it (window thread, no entry running).
void UpdateTextInput(SDL_Window* window);
// The window's text entry changed.
void SetTextEntry(bool active, std::string_view prompt, std::string_view text);
// True while the menu, a text entry or a choice list holds the input.
bool CapturesInput();
// Whether Init succeeded: only then is anything drawn, and a dialog can be answered on screen.
bool Initialized();
// Opens or closes the settings menu; opening is refused while the menu is disabled.
void SetOpen(bool open);
bool MenuOpen();

// Opens the choice list with one picture slot per item (empty pictures allowed) and the highlight
// on `focus` (item 0 when out of range).
void BeginChoice(std::string title, std::vector<std::string> items,
                 std::vector<Ps4Png::Image> pictures, int focus);
// -1 while pending, -2 cancelled, else the chosen index; kept until the next BeginChoice.
int PollChoice();

void ShowNotice(std::string text, u32 milliseconds);
void SetLoading(bool active, u32 done, u32 total);
void SetBackgroundLoading(u32 done, u32 total);

} // namespace Ps4Overlay
