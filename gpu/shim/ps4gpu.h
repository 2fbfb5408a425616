// Entry points of the GPU half for the guest runtime, under plain names: the start of the GPU half
// and of its kernel service. Symbol lookup is in shim/hle_symbols.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Handed over by the runtime's main; fields in this sequence (the runtime declares the same).
struct Ps4GpuConfig {
    const char* title;     // param.sfo TITLE, may be null
    const char* serial;    // param.sfo TITLE_ID, may be null
    const char* user_dir;  // host user folder, may be null
    uint32_t sdk_version;
    uint32_t psf_attributes;
    int32_t width;
    int32_t height;
};

namespace Frontend {
class WindowSDL;
}

extern "C" {
// Starts the kernel service and registers the event-queue and movie-player functions.
void ps4gpu_register_kernel(void);
// Loads the settings, opens the window and registers the graphics driver and video output.
// Returns 0.
int ps4gpu_init(const Ps4GpuConfig* config);
// 1 when ps4gpu_init made a presenter that draws flipped frames, else 0.
int ps4gpu_presenter_ready(void);
// 1 when the window can be opened; else 0, with the reason in one line (at most size - 1 bytes
// of it and a terminating zero). Writes nothing to disk; for the start, before anything is.
int ps4gpu_display_ready(char* reason, uint64_t size);
// Keeps the runtime's report (its lines as one text) in the GPU log file: 1, with the file's path
// in `path` (at most size - 1 bytes and a terminating zero), when the file takes it; 0 when no
// log file is open or it keeps no more details, and the caller prints the report itself.
int ps4gpu_log_report(const char* text, char* path, uint64_t size);
// Writes the start-up detail lines `text` to the GPU log file as information lines: 1 when the
// file takes them, 0 when no log file is open or it keeps no more details.
int ps4gpu_log_detail(const char* text);

// Pad, mouse and dialog helpers of the guest runtime.
int ps4gpu_vibration_percent(void);
int ps4gpu_overlay_captures_input(void);
void ps4gpu_mouse_sample(uint8_t* axes, uint32_t* buttons);
// 0 before the window exists; else starts the window's text entry and returns 1.
int ps4gpu_text_input_begin(const char* initial, const char* prompt);
// 2 before the window exists; else the entry's state (0 running, 1 confirmed, 2 cancelled), with at
// most size - 1 bytes of its text and a terminating zero copied to out when size is not 0.
int ps4gpu_text_input_poll(char* out, uint64_t size);
// 0 when count is below 1, before the window exists or while the overlay is not initialised
// (nothing would draw the list); else opens the choice list (pictures loaded from the image
// paths, any of which may be null) and returns 1.
int ps4gpu_choice_begin(const char* title, const char** items, const char** images, int count,
                        int focus);
// -1 pending, -2 cancelled, else the chosen index.
int ps4gpu_choice_poll(void);
}

// The window, published by the window thread; null before ps4gpu_init.
extern Frontend::WindowSDL* g_window;

namespace Core::Emulator {
void FillElfInfo(const Ps4GpuConfig& config);
} // namespace Core::Emulator

namespace Ps4Gpu {
// Work that must finish before an orderly end of the run ends the process (which leaves through
// _exit, without destructors): each hook runs once, on the thread that ends the run, in
// registration order, within the end's time limit. At most 8 hooks; a hook registered twice runs
// once.
void AddCloseHook(void (*hook)());
void RunCloseHooks();
// Ends the run in order from any thread: `line` on `stream`, the close hooks, the runtime's
// report, then the process with `code` (no exit handlers, no static destructors), all within the
// end's time limit. The first caller ends it; a later one waits for that end.
[[noreturn]] void EndRun(std::FILE* stream, const char* line, int code);
// The display went away under the run (its connection broke, or the window's surface was lost):
// marks it gone (Frontend::DisplayGone) and ends the run with "ERROR: the display closed" and
// exit code 1.
[[noreturn]] void DisplayClosed();
} // namespace Ps4Gpu
