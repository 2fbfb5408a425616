// User-facing settings of the GPU half (vardenne.ini with environment overrides) and the single
// environment switches read through EmulatorSettingsImpl.
#pragma once

#include <array>
#include <atomic>
#include <string>
#include <string_view>

#include "common/types.h"

namespace Ps4Settings {

enum Upscaler : int {
    UpscalerOff = 0,
    UpscalerFsr3 = 1,
    UpscalerFsr4 = 2,
    UpscalerFsr411 = 3,
    UpscalerTaa = 4,
    UpscalerDlss = 5,
    UpscalerCount = 6,
};

enum Preset : int {
    NativeAA = 0,
    Quality = 1,
    Balanced = 2,
    Performance = 3,
    UltraPerformance = 4,
    PresetCount = 5,
};

enum DebugView : int {
    DebugNone = 0,
    DebugReactive = 1,
    DebugMotion = 2,
    DebugViewCount = 3,
};

// Bits of `overlay_items`.
enum OverlayItem : u32 {
    OverlayFps = 1u << 0,
    OverlayFrametime = 1u << 1,
    OverlayUpscaler = 1u << 2,
    OverlayGpu = 1u << 3,
    OverlayCpu = 1u << 4,
    OverlayRam = 1u << 5,
    OverlayVram = 1u << 6,
};

inline constexpr std::array<int, 4> OutputWidths{1280, 1920, 2560, 3840};
inline constexpr std::array<int, 4> OutputHeights{720, 1080, 1440, 2160};

// Every field may be read and written from any thread; no update of several fields is atomic as
// a whole. The startup_* copies are plain: Load writes them once before other threads start.
struct Values {
    std::atomic<int> upscaler{0};
    std::atomic<int> requested_upscaler{0};
    std::atomic<int> preset{0};
    std::atomic<bool> sharpen{false};
    std::atomic<float> sharpness{0.3f};
    std::atomic<bool> jitter{false};
    std::atomic<bool> reactive{false};
    std::atomic<bool> object_motion{false};
    std::atomic<float> reactive_scale{1.0f};
    std::atomic<float> reactive_threshold{0.2f};
    std::atomic<float> reactive_max{0.9f};
    std::atomic<int> debug_view{0};
    std::atomic<bool> show_fps{true};
    std::atomic<u32> overlay_items{0x33};
    std::atomic<int> overlay_scale{100};
    std::atomic<int> overlay_corner{1};
    std::atomic<int> overlay_opacity{50};
    std::atomic<int> overlay_layout{1};
    std::atomic<int> menu_tab{0};
    std::atomic<int> display_mode{0};
    std::atomic<bool> vsync{true};
    std::atomic<int> fps_limit{30};
    std::atomic<bool> async_shaders{true};
    std::atomic<bool> fsr1{false};
    std::atomic<bool> rcas{false};
    std::atomic<int> rcas_strength{75};
    std::atomic<bool> rcas_applied{false};
    std::atomic<int> image_width{0};
    std::atomic<int> image_height{0};
    std::atomic<int> window_width{0};
    std::atomic<int> window_height{0};
    std::atomic<int> frames_queued{1};
    std::atomic<int> vibration{100};
    std::atomic<bool> mouse_look{true};
    std::atomic<bool> mouse_invert_y{false};
    std::atomic<int> mouse_sensitivity{100};
    std::atomic<bool> deferred_readback{false};
    std::atomic<bool> stale_readback{false};
    std::atomic<int> anisotropy{0};
    int startup_anisotropy{0};
    std::atomic<bool> restart_unconfirmed{false};
    bool startup_deferred_readback{false};
    bool startup_stale_readback{false};
    std::atomic<bool> fsr4_auto_exposure{false};
    std::atomic<bool> fsr4_invert_jitter{false};
    std::atomic<int> sun_sync{1};
    std::atomic<bool> htile_expand{true};
    std::atomic<int> active_render_width{0};
    std::atomic<int> active_render_height{0};
    std::atomic<int> output_res{-1};
    std::atomic<int> live_resolution{0};
    std::atomic<const char*> fsr4_problem{nullptr};
    std::atomic<bool> fsr4_supported{false};
    std::atomic<bool> fsr411_supported{false};
    std::atomic<bool> dlss_supported{false};
    std::atomic<const char*> dlss_problem{nullptr};
    // The upscaler name read last when the runtime does not know it (the upscaler is then off);
    // empty when it knows it. Plain: only Load writes it.
    std::string unknown_upscaler;
    int startup_preset{0};
    int startup_upscaler{0};
    bool startup_object_motion{false};
    int startup_output_res{-1};
    int startup_live_resolution{0};
};

Values& Get();

// Reads the settings file, then the environment. Runs once at start, before other threads.
void Load();
// Writes the settings the menu changes back to the settings file. Lines and keys it does not
// write (comments, other settings, unknown keys) stay as they are; the file is replaced whole.
void Save();

const char* UpscalerName(int upscaler);
float PresetScale(int preset);
const char* PresetName(int preset);

bool GraphicsNeedRestart();
void ConfigureUpscalerSupport(bool fsr4, bool fsr411, const char* problem);
void ConfigureDlssSupport(bool available, const char* problem);
bool FixedRenderSession();
bool MenuEnabled();

namespace Detail {
// The settings file: VARDENNE_CONFIG when set and not empty, else "vardenne.ini".
std::string ConfigPath();
// The steps of Load, Save and the key rules, on a given record.
void Load(Values& values);
// The file's lines (the text of a settings file) applied to the record.
void ApplySettingsText(Values& values, std::string_view text);
void Set(Values& values, std::string_view key, std::string_view value);
bool Save(const Values& values);
// Text Save writes when the file held `existing` (empty when it had no file).
std::string MergeSavedText(const Values& values, std::string_view existing, bool had_file);
std::string Summary(const Values& values);
void ConfigureUpscalerSupport(Values& values, bool fsr4, bool fsr411, const char* problem);
void ConfigureDlssSupport(Values& values, bool available, const char* problem);
} // namespace Detail

} // namespace Ps4Settings

namespace Ps4Graphics {

inline constexpr std::array<const char*, 3> DisplayModeKeys{"windowed", "borderless", "fullscreen"};
inline constexpr std::array<const char*, 3> DisplayModeNames{"Windowed", "Borderless", "Fullscreen"};

int ParseDisplayMode(std::string_view text);

} // namespace Ps4Graphics

// Single environment switches. Each accessor is read where it is used; components add their
// own accessors to this namespace next to the code that reads them.
namespace EmulatorSettingsImpl {

// Unset: `fallback`. Set: true exactly when the value begins with '1', 't' or 'y'.
bool Flag(const char* name, bool fallback);
// Unset: `fallback`. Set: the leading decimal integer of the value (0 when there is none).
int Number(const char* name, long fallback);
// VARDENNE_VBLANK_HZ, read once: 60 when unset, 480 when below 1.
int GetVblankFrequency();
// Frames per second the presenter is held to (0: no limit), read once.
u32 GetFrameLimit();
// VARDENNE_DIRECT_MEMORY_ACCESS (default off), read once: constant reads whose address is known
// only at run time read guest memory through the address page table.
bool IsDirectMemoryAccessEnabled();
// VARDENNE_DIAG_RESOURCE_SHARPS: notes on guest image descriptors, in the three readings their
// users take. Enabled: its first character is '1', read once (fetched and inactive descriptors).
// Exact: it is exactly "1", read once (descriptor decoding). Set: any value, read at every call
// (binding-time notes).
bool IsDiagResourceSharpsEnabled();
bool IsDiagResourceSharpsExact();
bool IsDiagResourceSharpsSet();
// VARDENNE_PIPELINE_CACHE (default on), read once: the pipeline cache keeps its blobs and the
// pipeline-binary files on disk.
bool IsPipelineCacheEnabled();

namespace Detail {
bool FlagValue(const char* value, bool fallback);
int NumberValue(const char* value, long fallback);
int VblankFrequency(const char* vblank_hz);
u32 FrameLimit(const char* fps_limit, const char* vblank_hz, u32 (*display_refresh_hz)());
// Result for a measured refresh rate (0 or less: unknown); prints the line naming it.
u32 DisplayRefreshHz(double rate_hz);
} // namespace Detail

} // namespace EmulatorSettingsImpl

// Refresh rate of the primary display, rounded, at least 60; computed once.
u32 Ps4DisplayRefreshHz();
