/*
 * Connects the guest runtime's plain C calls to the GPU half: start-up, log file, window, dialogs,
 * input and the end of the run. ps4gpu_init loads the settings, prepares the user folder and the
 * log, then starts a detached window thread and waits until that thread has published g_window
 * before it registers the graphics and video libraries. The text and choice helpers test that
 * pointer and give a fixed answer while it is null. When event polling stops, the window thread
 * ends the whole run.
 */
#include "shim/ps4gpu.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include <utility>
#include <mutex>
#include <thread>

#include <SDL.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/path_util.h"
#include "common/string_util.h"
#include "common/thread.h"
#include "runtime/exit.h"
#include "shim/elf_info.h"
#include "shim/hle_symbols.h"
#include "shim/kernel_service.h"
#include "shim/library_entries.h"
#include "shim/ps4_overlay.h"
#include "shim/ps4_png.h"
#include "shim/ps4_settings.h"
#include "shim/window.h"

// The runtime declares this struct separately, so a changed layout has to stop the build: three
// 8-byte pointers put sdk_version at 24, and the 4-byte fields after it put height at 36 and the
// end at 40.
static_assert(sizeof(Ps4GpuConfig) == 40 && offsetof(Ps4GpuConfig, sdk_version) == 24 &&
              offsetof(Ps4GpuConfig, height) == 36);

// Set once by the window thread and not freed or reset here, so a caller that has seen it non-null
// can keep using it.
Frontend::WindowSDL* g_window = nullptr;

namespace {

constexpr const char* kDlssNote =
    "DLSS is not an inherited engine upscaler here: NVIDIA DLAA runs through vardenne_dlss.dll in "
    "place of the game's temporal resolve when the launcher selects it (#11); the Upscaler log "
    "lines say whether it loaded.";

std::mutex g_window_mutex;
std::condition_variable g_window_cv;
bool g_window_ready = false;

// Takes the title by value, because the thread is detached and outlives the call that started it.
void WindowThread(std::string title, s32 width, s32 height) {
    Common::ClearInheritedThreadPointer();
    Common::SetCurrentThreadName("ps4:window");
    // Created on this thread and not in ps4gpu_init, since SDL expects events to be pumped on the
    // thread that set up video.
    auto* window = new Frontend::WindowSDL(width, height, title);
    {
        std::lock_guard lock{g_window_mutex};
        // Pointer and flag change under one lock, so a waiter that sees the flag also sees the
        // window.
        g_window = window;
        g_window_ready = true;
    }
    g_window_cv.notify_all();
    while (window->PollEvents()) {
        window->WaitForEvents();
    }
    // EndRun does not return, so closing the window ends the process and not just this thread.
    Ps4Gpu::EndRun(stdout, "Window: closed by user (close button, Alt+F4 or a system quit request)",
                   0);
}

} // namespace

namespace Core::Emulator {

void FillElfInfo(const Ps4GpuConfig& config) {
    auto& info = Common::ElfInfo::Instance();
    info.initialized = true;
    info.game_serial = config.serial != nullptr ? config.serial : "UNKNOWN";
    info.title = config.title != nullptr ? config.title : "";
    info.sdk_ver = config.sdk_version;
    info.psf_attributes.raw = config.psf_attributes;
}

} // namespace Core::Emulator

namespace Ps4Gpu {

void AddCloseHook(void (*hook)()) {
    // Called outside the macro, so the hook is registered whatever ASSERT_MSG expands to.
    const bool added = runtime_add_close_hook(hook);
    ASSERT_MSG(added, "Too many close hooks");
}

void RunCloseHooks() {
    runtime_run_close_hooks();
}

void EndRun(std::FILE* stream, const char* line, int code) {
    runtime_end_run(stream, line, code);
}

void DisplayClosed() {
    // The mark has to come first, because EndRun does not return; the close hooks then run with
    // the display already marked gone.
    Frontend::MarkDisplayGone();
    EndRun(stderr, "ERROR: the display closed", 1);
}

} // namespace Ps4Gpu

extern "C" void ps4gpu_register_kernel(void) {
    Core::Loader::SymbolsResolver resolver;
    Libraries::Kernel::StartKernelService();
    // The entry is tested before the call because a library can be left out of the build, and its
    // pointer is then null.
    if (Libraries::Kernel::RegisterEventQueue) {
        Libraries::Kernel::RegisterEventQueue(&resolver);
    }
    if (Libraries::AvPlayer::RegisterLib) {
        Libraries::AvPlayer::RegisterLib(&resolver);
    }
}

// config itself must not be null, while its title, serial and user_dir may be.
extern "C" int ps4gpu_init(const Ps4GpuConfig* config) {
    Ps4Settings::Load();
    Ps4Settings::ConfigureDlssSupport(false, kDlssNote);
    Libraries::Kernel::SetCompiledSdkVersion(config->sdk_version);
    // A game runs: its user data tree is made now, under the run's user folder unless
    // VARDENNE_GPU_USER_DIR named another.
    Common::FS::ConfigureUserRoot(config->user_dir);
    // Comes after the root is chosen and before gpu.log is opened in the log folder.
    Common::FS::MakeUserTree();
    // The run's GPU log file. When it cannot be made, the details it would keep are lost, and
    // the start-up summary names the log level that shows them on the terminal instead.
    (void)Common::Log::OpenFile(
        Common::FS::PathToUTF8String(Common::FS::GetUserPath(Common::FS::PathType::LogDir) / "gpu.log"));
    Core::Emulator::FillElfInfo(*config);

    std::thread{WindowThread, std::string{config->title != nullptr ? config->title : "Vardenne"},
                config->width, config->height}
        .detach();
    {
        // The window's creation is a wait on the display, watched as every other: a display that
        // stopped answering after the start's check ends the run from there.
        std::unique_lock lock{g_window_mutex};
        // The flag as condition covers both a window thread that notifies before this wait begins
        // and a wake-up without cause.
        g_window_cv.wait(lock, [] { return g_window_ready; });
    }

    Core::Loader::SymbolsResolver resolver;
    if (Libraries::GnmDriver::RegisterLib) {
        Libraries::GnmDriver::RegisterLib(&resolver);
    } else {
        // A missing driver does not fail the start: the function still returns 0, and the warning
        // appears once however often it is called.
        static bool warned = false;
        if (!warned) {
            warned = true;
            LOG_WARNING(Lib_GnmDriver, "the graphics driver library is not part of this build: the "
                                       "game will stop at its first graphics import");
        }
    }
    if (Libraries::VideoOut::RegisterLib) {
        Libraries::VideoOut::RegisterLib(&resolver);
    }
    return 0;
}

extern "C" int ps4gpu_display_ready(char* reason, uint64_t size) {
    std::string why;
    if (Frontend::DisplayAvailable(why)) {
        return 1;
    }
    Common::CopyToBuffer(why, reason, size);
    return 0;
}

extern "C" int ps4gpu_log_report(const char* text, char* path, uint64_t size) {
    const std::string file = Common::Log::FilePath();
    // Tested before anything is logged, so that 0 reliably means the report was not kept and the
    // caller must print it.
    if (text == nullptr || file.empty() || !Common::Log::FileTakes(spdlog::level::info)) {
        return 0;
    }
    std::string_view lines{text};
    // Trailing newlines are dropped, as the logger ends the record itself.
    while (!lines.empty() && lines.back() == '\n') {
        lines.remove_suffix(1);
    }
    LOG_INFO(Core, "The runtime's report:\n{}", lines);
    Common::CopyToBuffer(file, path, size);
    return 1;
}

extern "C" int ps4gpu_log_detail(const char* text) {
    if (text == nullptr || Common::Log::FilePath().empty() || !Common::Log::FileTakes(spdlog::level::info)) {
        return 0;
    }
    // One record for each line, where ps4gpu_log_report makes a single one. The text "a\n\nb"
    // gives three records, the middle one empty; a final newline adds none, and an empty text logs
    // nothing but still returns 1.
    for (std::string_view lines{text}; !lines.empty();) {
        const std::size_t end = lines.find('\n');
        LOG_INFO(Core, "{}", lines.substr(0, end));
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    }
    return 1;
}

extern "C" int ps4gpu_presenter_ready(void) {
    return Libraries::GnmDriver::HasPresenter && Libraries::GnmDriver::HasPresenter() ? 1 : 0;
}

extern "C" int ps4gpu_vibration_percent(void) {
    return Ps4Settings::Get().vibration.load();
}

extern "C" int ps4gpu_overlay_captures_input(void) {
    return Ps4Overlay::CapturesInput() ? 1 : 0;
}

extern "C" void ps4gpu_mouse_sample(uint8_t* axes, uint32_t* buttons) {
    // One sample serves both outputs, so axes and buttons belong to the same moment. Either
    // pointer may be null; axes needs room for two bytes.
    const Ps4Mouse::Sample sample = Ps4Mouse::input.GetSample();
    if (axes != nullptr) {
        axes[0] = sample.x;
        axes[1] = sample.y;
    }
    if (buttons != nullptr) {
        *buttons = sample.buttons;
    }
}

extern "C" int ps4gpu_text_input_begin(const char* initial, const char* prompt) {
    if (g_window == nullptr) {
        return 0;
    }
    g_window->BeginTextInput(initial != nullptr ? initial : "", prompt != nullptr ? prompt : "Text");
    return 1;
}

extern "C" int ps4gpu_text_input_poll(char* out, uint64_t size) {
    if (g_window == nullptr) {
        // The same value as a cancelled entry, so a caller that polls without a window stops
        // waiting.
        return 2;
    }
    std::string text;
    const int state = g_window->PollTextInput(text);
    Common::CopyToBuffer(text, out, size);
    return state;
}

extern "C" int ps4gpu_choice_begin(const char* title, const char** items, const char** images,
                                   int count, int focus) {
    // Only an overlay that draws can be answered: a list that nobody sees would keep the dialog
    // running for good while the pad reads neutral.
    if (count < 1 || g_window == nullptr || items == nullptr || !Ps4Overlay::Initialized()) {
        return 0;
    }
    // One picture per item from the start, so that indexes match the texts even when an item has
    // no image path. A picture that fails to load is only logged, and the list still opens.
    std::vector<Ps4Png::Image> pictures(static_cast<std::size_t>(count));
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        texts.emplace_back(items[i] != nullptr ? items[i] : "");
        if (images != nullptr && images[i] != nullptr &&
            !Ps4Png::LoadRgba(images[i], pictures[static_cast<std::size_t>(i)])) {
            LOG_WARNING(Lib_SaveDataDialog, "save list: no picture from {}", images[i]);
        }
    }
    Ps4Overlay::BeginChoice(title != nullptr ? title : "", std::move(texts), std::move(pictures),
                            focus);
    return 1;
}

extern "C" int ps4gpu_choice_poll(void) {
    return Ps4Overlay::PollChoice();
}
