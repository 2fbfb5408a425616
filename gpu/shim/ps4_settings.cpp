/*
 * Fills one process-wide settings record from a key=value text file and then from environment
 * variables, and writes a fixed set of its keys back into that file. Load, Save and the support
 * functions pass the record from Get() to their namesakes in Detail, which work on any record.
 * File lines and overrides both end in Set, which turns text into a limited or known value, so a
 * later call for a key wins. Load has to run first: it resets the upscaler and takes the startup
 * copies that GraphicsNeedRestart compares with. The environment switches at the end do not touch
 * the record.
 */
#include "shim/ps4_settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "common/detail.h"
#include "shim/settings_file.h"

namespace {

// Indexed by the Upscaler enum, so the order must follow it. The same names are matched by
// UpscalerFromName and written to the file by Save; renaming one makes existing files name an
// unknown upscaler.
constexpr std::array<const char*, Ps4Settings::UpscalerCount> kUpscalerNames{
    "off", "fsr3", "fsr4", "fsr411", "taa", "dlss"};
// Indexed by the Preset enum, like the names below; the three must be changed together.
constexpr std::array<float, Ps4Settings::PresetCount> kPresetScales{1.0f, 1.5f, 1.7f, 2.0f, 3.0f};
constexpr std::array<const char*, Ps4Settings::PresetCount> kPresetNames{
    "Native AA", "Quality", "Balanced", "Performance", "Ultra Performance"};
// Keys of the overlay items, by bit of `overlay_items`.
constexpr std::array<const char*, 7> kOverlayKeys{"overlay_fps", "overlay_frametime",
                                                  "overlay_upscaler", "overlay_gpu",
                                                  "overlay_cpu", "overlay_ram", "overlay_vram"};
// Written only when a new file is created. The leading '#' makes LineKey skip it on the next read.
constexpr std::string_view kHeader = "# Vardenne runtime settings";

// Fixed list instead of std::isspace, so number parsing does not depend on the locale.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Leading decimal integer, as the C library reads one: leading white space, an optional sign,
// digits. No digits gives 0; values beyond the range of `long` saturate.
long ParseInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (negative) {
            // Tests before multiplying, since signed overflow is undefined. With a 32-bit long,
            // -214748364 followed by 8 still fits and gives the minimum exactly; followed by 9 the
            // bound becomes -214748363 and the function returns the minimum early.
            if (value < (std::numeric_limits<long>::min() + digit) / 10) {
                return std::numeric_limits<long>::min();
            }
            // Negative numbers are built downwards, because the minimum of long has no positive
            // counterpart to negate.
            value = value * 10 - digit;
        } else {
            if (value > (std::numeric_limits<long>::max() - digit) / 10) {
                return std::numeric_limits<long>::max();
            }
            value = value * 10 + digit;
        }
    }
    return value;
}

// Clamps rather than casts: where long has 64 bits, 4294967297 would otherwise wrap to 1 instead
// of becoming the largest int.
int ParseInt(std::string_view text) {
    const long value = ParseInteger(text);
    return static_cast<int>(std::clamp<long>(value, std::numeric_limits<int>::min(),
                                             std::numeric_limits<int>::max()));
}

// Leading decimal number, independent of the locale; 0 when there is none or it is not a number.
double ParseNumber(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) {
        ++i;
    }
    // std::from_chars accepts a minus sign but no plus sign, so a plus is skipped by hand.
    if (i < text.size() && text[i] == '+') {
        ++i;
    }
    double value = 0.0;
    const auto result = std::from_chars(text.data() + i, text.data() + text.size(), value);
    // A number too large for a double, such as 1e999, becomes infinity, which ClampedFloat then
    // brings down to its upper bound.
    if (result.ec == std::errc::result_out_of_range) {
        const bool negative = i < text.size() && text[i] == '-';
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    // std::from_chars also reads "nan". It is turned into 0 here because std::clamp would pass a
    // NaN through, and it would end up in the settings.
    if (result.ec != std::errc{} || std::isnan(value)) {
        return 0.0;
    }
    return value;
}

float ClampedFloat(std::string_view value, float low, float high) {
    return static_cast<float>(std::clamp(ParseNumber(value), double{low}, double{high}));
}

// The name as it is compared: lower case, without blanks ("FSR3", " fsr3", "Fsr 3" are fsr3).
std::string UpscalerKey(std::string_view name) {
    std::string key;
    for (const char c : name) {
        // The character functions are undefined for negative arguments, which a plain char above
        // 127 can be; hence the cast.
        const auto byte = static_cast<unsigned char>(c);
        if (!std::isspace(byte)) {
            key += static_cast<char>(std::tolower(byte));
        }
    }
    return key;
}

std::optional<int> UpscalerFromName(std::string_view name) {
    const std::string key = UpscalerKey(name);
    for (std::size_t i = 0; i < kUpscalerNames.size(); ++i) {
        if (key == kUpscalerNames[i]) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

const char* Env(const char* name) {
    return std::getenv(name);
}

// Treats a variable set to an empty text as unset, so an empty override does not replace a value
// from the file.
bool IsSetAndNotEmpty(const char* value) {
    return value != nullptr && value[0] != '\0';
}

// Strips the carriage return too, so files with CRLF line ends read the same as those with LF.
std::string_view TrimTrailing(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                             line.back() == '\n')) {
        line.remove_suffix(1);
    }
    return line;
}

// Key of a settings line, or nothing for comments, blank lines and lines without '='.
std::optional<std::string_view> LineKey(std::string_view line) {
    line = TrimTrailing(line);
    if (line.empty() || line.front() == '#') {
        return std::nullopt;
    }
    // The key is all that stands before the first '=', blanks included: "vsync =1" has the key
    // "vsync " and matches nothing in Set. Further '=' signs belong to the value.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
        return std::nullopt;
    }
    return line.substr(0, eq);
}

// Calls f(piece, line) for each piece of a settings text as Load reads it: at most 255
// characters, through the line feed (a longer line is read as several pieces). `line` is what a
// C text of the piece holds (up to a zero byte), without trailing blanks and line ends.
template <typename F>
void ForEachPiece(std::string_view text, F f) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        // The cut at 255 applies after the line feed is counted in. A line of 300 characters plus
        // its line feed gives pieces of 255 and 46. A piece has at least one character, which
        // MergeSavedText relies on when it looks at the last one.
        end = std::min(end, at + 255);
        const std::string_view piece = text.substr(at, end - at);
        at = end;
        f(piece, TrimTrailing(piece.substr(0, piece.find('\0'))));
    }
}

// Text of an output size as the file spells it, "1920x1080" for index 1. An index outside the
// tables, such as the default -1, reads "window". Set compares against this text, so both
// directions stay in step.
std::string OutputText(int output_res) {
    if (output_res < 0 || output_res >= static_cast<int>(Ps4Settings::OutputWidths.size())) {
        return "window";
    }
    return std::to_string(Ps4Settings::OutputWidths[static_cast<std::size_t>(output_res)]) + "x" +
           std::to_string(Ps4Settings::OutputHeights[static_cast<std::size_t>(output_res)]);
}

// Kept copies of the problem texts handed to the configure functions.
std::mutex g_problem_mutex;
// The record holds only a pointer to the problem text, so the characters need storage that
// outlives the caller's buffer. Assigning a new text can invalidate the pointer handed out before.
std::string g_fsr4_problem;
std::string g_dlss_problem;

} // namespace

namespace Ps4Settings {

// The record is created on the first call; the language makes that initialisation safe against
// concurrent first calls.
Values& Get() {
    static Values values;
    return values;
}

void Load() {
    Detail::Load(Get());
}

void Save() {
    Detail::Save(Get());
}

// Out-of-range numbers take the nearest entry instead of reading past the table: -1 gives "off", 9
// gives "dlss". The preset functions below do the same.
const char* UpscalerName(int upscaler) {
    return kUpscalerNames[static_cast<std::size_t>(std::clamp(upscaler, 0, UpscalerCount - 1))];
}

float PresetScale(int preset) {
    return kPresetScales[static_cast<std::size_t>(std::clamp(preset, 0, PresetCount - 1))];
}

const char* PresetName(int preset) {
    return kPresetNames[static_cast<std::size_t>(std::clamp(preset, 0, PresetCount - 1))];
}

// Compares with the copies made at the end of Load, so changing a value and changing it back needs
// no restart.
bool GraphicsNeedRestart() {
    const Values& v = Get();
    return v.deferred_readback != v.startup_deferred_readback ||
           v.stale_readback != v.startup_stale_readback || v.anisotropy != v.startup_anisotropy;
}

void ConfigureUpscalerSupport(bool fsr4, bool fsr411, const char* problem) {
    Detail::ConfigureUpscalerSupport(Get(), fsr4, fsr411, problem);
}

void ConfigureDlssSupport(bool available, const char* problem) {
    Detail::ConfigureDlssSupport(Get(), available, problem);
}

// Reads the environment at each call, unlike MenuEnabled, which keeps its first answer.
bool FixedRenderSession() {
    return IsSetAndNotEmpty(Env("VARDENNE_RENDER_RES"));
}

// Only a value beginning with '1' enables the menu; "true" or "yes" does not, although Flag would
// accept them.
bool MenuEnabled() {
    static const bool enabled = [] {
        const char* value = Env("VARDENNE_SETTINGS_MENU");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

namespace Detail {

std::string ConfigPath() {
    const char* path = Env("VARDENNE_CONFIG");
    return IsSetAndNotEmpty(path) ? std::string{path} : std::string{"vardenne.ini"};
}

// Applies one setting, whether it comes from a file line or an override. The value is parsed as an
// integer up front and the branches pick what they need. Flags are therefore numeric: "1" or "-3"
// is on, while "true" or "on" has no leading digits, reads as 0 and is off. What happens to
// unsuitable values differs by key: some are clamped, others fall back to a fixed value.
void Set(Values& v, std::string_view key, std::string_view value) {
    const int n = ParseInt(value);
    const bool flag = n != 0;

    if (key == "upscaler") {
        // Names compare without case and blanks. A name the runtime does not know (a plug-in's
        // own name, a typing error) turns the upscaler off, and the start-up report names it; a
        // blank value names nothing.
        const auto upscaler = UpscalerFromName(value);
        v.upscaler = upscaler.value_or(UpscalerOff);
        // Keeps the text as typed, not the compared form, so that a report can show what the user
        // wrote.
        v.unknown_upscaler =
            upscaler || UpscalerKey(value).empty() ? std::string{} : std::string{value};
    } else if (key == "preset") {
        v.preset = std::clamp(n, 0, PresetCount - 1);
    } else if (key == "sharpen") {
        v.sharpen = flag;
    } else if (key == "jitter") {
        v.jitter = flag;
    } else if (key == "reactive") {
        v.reactive = flag;
    } else if (key == "object_motion") {
        v.object_motion = flag;
    } else if (key == "show_fps") {
        v.show_fps = flag;
    } else if (key == "vsync") {
        v.vsync = flag;
    } else if (key == "async_shaders") {
        v.async_shaders = flag;
    } else if (key == "rcas") {
        v.rcas = flag;
    } else if (key == "deferred_readback") {
        v.deferred_readback = flag;
    } else if (key == "stale_readback") {
        v.stale_readback = flag;
    } else if (key == "mouse_look") {
        v.mouse_look = flag;
    } else if (key == "mouse_invert_y") {
        v.mouse_invert_y = flag;
    } else if (key == "restart_unconfirmed") {
        v.restart_unconfirmed = flag;
    } else if (key == "fsr4_auto_exposure") {
        v.fsr4_auto_exposure = flag;
    } else if (key == "fsr4_invert_jitter") {
        v.fsr4_invert_jitter = flag;
    } else if (key == "htile_expand") {
        v.htile_expand = flag;
    } else if (key == "sharpness") {
        v.sharpness = ClampedFloat(value, 0.0f, 2.0f);
    } else if (key == "reactive_scale") {
        v.reactive_scale = ClampedFloat(value, 0.0f, 16.0f);
    } else if (key == "reactive_threshold") {
        v.reactive_threshold = ClampedFloat(value, 0.0f, 1.0f);
    } else if (key == "reactive_max") {
        v.reactive_max = ClampedFloat(value, 0.0f, 1.0f);
    } else if (key == "debug_view") {
        v.debug_view = std::clamp(n, 0, DebugViewCount - 1);
    } else if (key == "menu_tab") {
        // An unknown tab goes back to the first one instead of to the nearest, as does the corner
        // below with its default 1.
        v.menu_tab = (n >= 0 && n <= 3) ? n : 0;
    } else if (key == "overlay_scale") {
        v.overlay_scale = std::clamp(n, 50, 300);
    } else if (key == "overlay_corner") {
        v.overlay_corner = (n >= 0 && n <= 3) ? n : 1;
    } else if (key == "overlay_opacity") {
        v.overlay_opacity = std::clamp(n, 0, 100);
    } else if (key == "overlay_layout") {
        v.overlay_layout = n == 1 ? 1 : 0;
    } else if (key == "display_mode") {
        v.display_mode = Ps4Graphics::ParseDisplayMode(value);
    } else if (key == "fps_limit") {
        // Anything below 1 means no limit. Other values are pulled into range: 10 becomes 30 and
        // 500 becomes 240.
        v.fps_limit = n < 1 ? 0 : std::clamp(n, 30, 240);
    } else if (key == "presentation_filter") {
        // Exact comparison: "FSR1" or " fsr1" selects the linear filter, unlike upscaler names,
        // which ignore case and blanks.
        v.fsr1 = value == "fsr1";
    } else if (key == "fsr1") {
        // Accepted for old files; the filter is chosen with presentation_filter.
    } else if (key == "rcas_strength") {
        // The test for an empty value is needed because an empty text parses as 0, which is itself
        // a valid strength. So "rcas_strength=" gives 75, while "rcas_strength=0" gives 0. The
        // keys frames_queued, vibration and mouse_sensitivity treat an empty value in the same
        // way.
        v.rcas_strength = (!value.empty() && n >= 0 && n <= 100) ? n : 75;
    } else if (key == "frames_queued") {
        v.frames_queued = (!value.empty() && n >= 0 && n <= 2) ? n : 1;
    } else if (key == "anisotropy") {
        // Only the listed levels are kept; 3 or 32 turns anisotropy off instead of being rounded
        // to a neighbour.
        v.anisotropy = (n == 0 || n == 2 || n == 4 || n == 8 || n == 16) ? n : 0;
    } else if (key == "vibration") {
        v.vibration = value.empty() ? 100 : std::clamp(n, 0, 100);
    } else if (key == "mouse_sensitivity") {
        v.mouse_sensitivity = value.empty() ? 100 : std::clamp(n, 10, 500);
    } else if (key == "sun_sync") {
        // Takes the three names as well as the numbers 0 to 2. Save writes the number. A word not
        // listed here parses as 0, the same as "off".
        if (value == "off") {
            v.sun_sync = 0;
        } else if (value == "staging") {
            v.sun_sync = 1;
        } else if (value == "drain") {
            v.sun_sync = 2;
        } else {
            v.sun_sync = std::clamp(n, 0, 2);
        }
    } else if (key == "live_resolution") {
        // Three states: -1 for "auto", 1 for a positive number, 0 for the rest. A written "-1" is
        // not "auto" and gives 0.
        v.live_resolution = value == "auto" ? -1 : (n > 0 ? 1 : 0);
    } else if (key == "output_res") {
        // Stays -1, the window size, unless the value spells one of the sizes exactly; "1920X1080"
        // does not match.
        int index = -1;
        for (std::size_t i = 0; i < OutputWidths.size(); ++i) {
            if (value == OutputText(static_cast<int>(i))) {
                index = static_cast<int>(i);
            }
        }
        v.output_res = index;
    } else {
        // The position in kOverlayKeys is the bit number, so the list must keep the order of
        // OverlayItem. With the default 0x33, "overlay_cpu=0" clears bit 4 and leaves 0x23.
        for (std::size_t i = 0; i < kOverlayKeys.size(); ++i) {
            if (key == kOverlayKeys[i]) {
                const u32 bit = 1u << i;
                if (flag) {
                    v.overlay_items |= bit;
                } else {
                    v.overlay_items &= ~bit;
                }
            }
        }
        // Any other key is ignored.
    }
}

std::string Summary(const Values& v) {
    char line[320];
    // The atomics are loaded explicitly because an atomic object cannot be passed through variadic
    // arguments. The text is cut at the buffer size if it ever grows beyond it.
    std::snprintf(line, sizeof(line),
                  "Settings: output %s, sharpening %s (%d), anisotropy %d, async shaders %d, "
                  "frames queued %d, overlay items 0x%x, sun sync %d, htile expand %d",
                  OutputText(v.output_res).c_str(), v.rcas ? "on" : "off", v.rcas_strength.load(),
                  v.anisotropy.load(), v.async_shaders ? 1 : 0, v.frames_queued.load(),
                  static_cast<unsigned>(v.overlay_items.load()), v.sun_sync.load(),
                  v.htile_expand ? 1 : 0);
    return line;
}

// Lines are applied in file order, so the last of several lines with the same key decides.
void ApplySettingsText(Values& v, std::string_view text) {
    ForEachPiece(text, [&v](std::string_view, std::string_view line) {
        if (const auto key = LineKey(line)) {
            // The key starts at the beginning of the line, so its length plus one is the first
            // character after '='. For "vsync=" that is the end of the line, and the value is
            // empty.
            Set(v, *key, line.substr(key->size() + 1));
        }
    });
}

// Fills the record in a fixed order: file, overrides, forced start values, startup copies. Keys
// found in neither source keep what the record already held; a result other than Read leaves the
// file step without effect but does not stop the rest.
void Load(Values& v) {
    const std::string path = ConfigPath();
    v.fsr1 = false;

    std::string text;
    std::string why;
    unsigned long long size = 0;
    switch (Shim::ReadSettingsFile(path, text, &size, &why)) {
    case Shim::ReadResult::Read:
        ApplySettingsText(v, text);
        Common::Detail("Settings: {}", path);
        break;
    case Shim::ReadResult::NotAFile:
        std::printf("Settings: %s is not a file; the settings stay at their defaults\n", path.c_str());
        break;
    case Shim::ReadResult::TooLarge:
        std::printf("Settings: %s has %llu bytes, more than the %zu KiB a settings file may have; the settings "
                    "stay at their defaults\n",
                    path.c_str(), size, Shim::kMaxSettingsBytes >> 10);
        break;
    case Shim::ReadResult::Failed:
        std::printf("Settings: cannot read %s: %s; the settings stay at their defaults\n", path.c_str(), why.c_str());
        break;
    case Shim::ReadResult::Missing: break; // not an error: the initial values stay
    }

    // Kept apart from the table below because an empty value counts here: it turns the upscaler
    // off even when the file names one, and leaves no unknown name.
    if (const char* upscaler = Env("VARDENNE_UPSCALER")) {
        Set(v, "upscaler", upscaler);
    }
    static constexpr struct {
        const char* variable;
        const char* key;
    } kOverrides[] = {
        {"VARDENNE_FSR_SHARPNESS", "sharpness"},
        {"VARDENNE_JITTER", "jitter"},
        {"VARDENNE_REACTIVE", "reactive"},
        {"VARDENNE_REACTIVE_SCALE", "reactive_scale"},
        {"VARDENNE_REACTIVE_THRESHOLD", "reactive_threshold"},
        {"VARDENNE_REACTIVE_MAX", "reactive_max"},
        {"VARDENNE_UPSCALE_PRESET", "preset"},
        {"VARDENNE_OBJECT_MOTION", "object_motion"},
        {"VARDENNE_ASYNC_SHADERS", "async_shaders"},
        {"VARDENNE_DEFERRED_READBACK", "deferred_readback"},
        {"VARDENNE_STALE_READBACK", "stale_readback"},
        {"VARDENNE_FSR1", "fsr1"},
        {"VARDENNE_RCAS", "rcas"},
        {"VARDENNE_FRAMES_AHEAD", "frames_queued"},
        {"VARDENNE_ANISOTROPY", "anisotropy"},
        {"VARDENNE_VIBRATION", "vibration"},
        {"VARDENNE_SUN_SYNC", "sun_sync"},
        {"VARDENNE_HTILE_DRAW_EXPAND", "htile_expand"},
    };
    // Overrides go through Set and so get the same limits as file values; VARDENNE_VIBRATION=250
    // gives 100.
    for (const auto& entry : kOverrides) {
        if (const char* value = Env(entry.variable); IsSetAndNotEmpty(value)) {
            Set(v, entry.key, value);
        }
    }

    // The presenter picks the provider by the requested name; these stay off at start.
    v.requested_upscaler = v.upscaler.load();
    v.upscaler = UpscalerOff;
    v.object_motion = false;
    v.jitter = false;
    v.deferred_readback = false;
    v.stale_readback = false;
    v.live_resolution = 0;

    // Copied after the forced values above, so the startup readback flags are off and switching
    // either one on later makes GraphicsNeedRestart true.
    v.startup_preset = v.preset;
    v.startup_upscaler = v.upscaler;
    v.startup_object_motion = v.object_motion;
    v.startup_output_res = v.output_res;
    v.startup_live_resolution = v.live_resolution;
    v.startup_deferred_readback = v.deferred_readback;
    v.startup_stale_readback = v.stale_readback;
    v.startup_anisotropy = v.anisotropy;

    Common::Detail("{}", Summary(v));
}

// Builds the new file text from the old one without touching the disk. Each piece of the old text
// is either copied, replaced by the current value of its key, or dropped; keys not met on the way
// are appended in the order of the list. With vsync on, "vsync=0\n# note\nvsync=1\n" becomes
// "vsync=1\n# note\n" followed by the other keys.
std::string MergeSavedText(const Values& v, std::string_view existing, bool had_file) {
    const auto b = [](bool value) { return std::string{value ? "1" : "0"}; };
    // The keys this program writes. A key added here must also be read by Set, in the same
    // spelling and value format, or the saved value is ignored at the next start. Values that came
    // from the environment are written like any others.
    std::vector<std::pair<std::string_view, std::string>> owned{
        {"display_mode",
         Ps4Graphics::DisplayModeKeys[static_cast<std::size_t>(std::clamp(v.display_mode.load(), 0, 2))]},
        {"vsync", b(v.vsync)},
        {"fps_limit", std::to_string(v.fps_limit)},
        {"frames_queued", std::to_string(v.frames_queued)},
        {"presentation_filter", v.fsr1 ? "fsr1" : "linear"},
        {"vibration", std::to_string(v.vibration)},
        {"anisotropy", std::to_string(v.anisotropy)},
        {"show_fps", b(v.show_fps)},
        {"overlay_scale", std::to_string(v.overlay_scale)},
        {"overlay_corner", std::to_string(v.overlay_corner)},
        {"overlay_opacity", std::to_string(v.overlay_opacity)},
        {"overlay_layout", std::to_string(v.overlay_layout)},
        {"mouse_look", b(v.mouse_look)},
        {"mouse_sensitivity", std::to_string(v.mouse_sensitivity)},
        {"mouse_invert_y", b(v.mouse_invert_y)},
        {"sun_sync", std::to_string(v.sun_sync)},
        {"htile_expand", b(v.htile_expand)},
        {"upscaler", UpscalerName(v.requested_upscaler)},
    };
    // With no upscaler requested the key is left out, so the default applies at the next start.
    const bool write_upscaler = v.requested_upscaler != UpscalerOff;
    std::vector<bool> written(owned.size(), false);
    const auto line_of = [&](std::size_t i) {
        return std::string{owned[i].first} + "=" + owned[i].second + "\n";
    };

    std::string out;
    if (!had_file) {
        out += kHeader;
        out += '\n';
    }
    // The player's lines stay as they are; each owned key takes the place of the first piece that
    // sets it, and later pieces setting it are dropped, so that the value written is the one read
    // back. Pieces are taken as Load takes them: a key in the continuation of a long line counts,
    // and when one is replaced the line is ended before it, so that the rest of the line still
    // reads as before.
    const auto at_line_start = [&out] { return out.empty() || out.back() == '\n'; };
    ForEachPiece(existing, [&](std::string_view piece, std::string_view line) {
        std::optional<std::size_t> owner;
        if (const auto key = LineKey(line)) {
            for (std::size_t i = 0; i < owned.size(); ++i) {
                if (*key == owned[i].first) {
                    owner = i;
                }
            }
        }
        if (!owner) {
            // Copies the raw piece, not the trimmed line, so trailing blanks, carriage returns and
            // zero bytes survive.
            out += piece;
            return;
        }
        const bool is_upscaler = owned[*owner].first == "upscaler";
        if (!written[*owner] && (!is_upscaler || write_upscaler)) {
            if (!at_line_start()) {
                out += '\n';
            }
            out += line_of(*owner);
        } else if (piece.back() == '\n' && !at_line_start()) {
            out += '\n'; // the dropped piece ended the line that came before it
        }
        // Also set when an upscaler line was dropped because none is requested. Later lines with a
        // written key take the dropping branch above, and the final loop does not append the key
        // again.
        written[*owner] = true;
    });
    // The old text may lack a final line feed; without this, the first appended key would be
    // joined to its last line.
    if (!at_line_start()) {
        out += '\n';
    }
    for (std::size_t i = 0; i < owned.size(); ++i) {
        const bool is_upscaler = owned[i].first == "upscaler";
        if (!written[i] && (!is_upscaler || write_upscaler)) {
            out += line_of(i);
        }
    }
    return out;
}

// Reads the file anew instead of using what Load saw, so lines edited while the program runs are
// kept. Returns false and leaves the merge undone when the existing content could not be read.
bool Save(const Values& values) {
    const std::string path = ConfigPath();
    std::string existing;
    const auto read = Shim::ReadSettingsFile(path, existing);
    if (read != Shim::ReadResult::Read && read != Shim::ReadResult::Missing) {
        // Never replace what exists but could not be read as settings: the player's lines, or
        // whatever else the path names, would be lost.
        std::printf("Settings: cannot write %s\n", path.c_str());
        std::fflush(stdout);
        return false;
    }
    // A missing file gives an empty old text and had_file false, which adds the header. An
    // existing but empty file gets no header.
    const std::string text = MergeSavedText(values, existing, read == Shim::ReadResult::Read);
    if (!Shim::ReplaceSettingsFile(path, text)) {
        std::printf("Settings: cannot write %s\n", path.c_str());
        std::fflush(stdout);
        return false;
    }
    return true;
}

void ConfigureUpscalerSupport(Values& v, bool fsr4, bool fsr411, const char* problem) {
    std::lock_guard lock{g_problem_mutex};
    v.fsr4_supported = fsr4;
    // FSR 4.1.1 counts as supported only together with FSR 4, whatever the second argument says.
    v.fsr411_supported = fsr4 && fsr411;
    if (!fsr4) {
        g_fsr4_problem = problem != nullptr ? problem : "GPU does not support the FSR 4 shaders";
        v.fsr4_problem = g_fsr4_problem.c_str();
    } else {
        v.fsr4_problem = nullptr;
    }
    // Looks at the upscaler in use, not the requested one. Load leaves it off, so nothing falls
    // back here unless it has been set since.
    const int upscaler = v.upscaler;
    if ((upscaler == UpscalerFsr411 && !v.fsr411_supported) ||
        (upscaler == UpscalerFsr4 && !v.fsr4_supported)) {
        // Replaces the reason stored above with one that names the fallback. This also covers FSR
        // 4 being available while the selected 4.1.1 is not, where the pointer was just cleared.
        v.fsr4_problem = "GPU does not support the selected FSR 4 shaders; using FSR 3.1";
        std::printf("Upscaler: %s unsupported on this GPU; falling back to FSR 3.1 before the first "
                    "frame\n",
                    UpscalerName(upscaler));
        std::fflush(stdout);
        v.upscaler = UpscalerFsr3;
        // The request changes as well, so the next Save writes fsr3 in place of the unsupported
        // choice.
        v.requested_upscaler = UpscalerFsr3;
    }
}

void ConfigureDlssSupport(Values& v, bool available, const char* problem) {
    std::lock_guard lock{g_problem_mutex};
    v.dlss_supported = available;
    g_dlss_problem = problem != nullptr ? problem : "";
    if (available) {
        v.dlss_problem = nullptr;
        return;
    }
    // An empty reason is published as null, so readers have a single form of "no text" to test
    // for.
    v.dlss_problem = g_dlss_problem.empty() ? nullptr : g_dlss_problem.c_str();
    if (v.upscaler == UpscalerDlss) {
        std::printf("Upscaler: DLSS unavailable (%s); falling back to FSR 3.1\n",
                    g_dlss_problem.c_str());
        std::fflush(stdout);
        // Unlike the FSR 4 fallback, this leaves requested_upscaler alone, and Save goes on
        // writing that value.
        v.upscaler = UpscalerFsr3;
    }
}

} // namespace Detail

} // namespace Ps4Settings

namespace Ps4Graphics {

// The results are indexes into DisplayModeKeys, which Save uses to write the name back. The
// comparison is exact, and other text means windowed.
int ParseDisplayMode(std::string_view text) {
    if (text == "borderless") {
        return 1;
    }
    if (text == "fullscreen") {
        return 2;
    }
    return 0;
}

} // namespace Ps4Graphics

namespace EmulatorSettingsImpl {

namespace Detail {

bool FlagValue(const char* value, bool fallback) {
    if (value == nullptr) {
        return fallback;
    }
    // Only the first character counts, in lower case: "yes" and "true" are on, while "on", "True"
    // and an empty text are off, even when the fallback is true.
    return value[0] == '1' || value[0] == 't' || value[0] == 'y';
}

int NumberValue(const char* value, long fallback) {
    const long result = value == nullptr ? fallback : ParseInteger(value);
    return static_cast<int>(std::clamp<long>(result, std::numeric_limits<int>::min(),
                                             std::numeric_limits<int>::max()));
}

// Three outcomes: unset gives 60, a positive number is taken as it is, and zero, a negative number
// or text without digits gives 480.
int VblankFrequency(const char* vblank_hz) {
    if (vblank_hz == nullptr) {
        return 60;
    }
    const int hz = NumberValue(vblank_hz, 60);
    return hz < 1 ? 480 : hz;
}

// An explicit limit wins, with 0 meaning none; a negative one is passed over as if unset. Then a
// vblank rate of zero or less limits frames to the display rate, at most 120: a 144 Hz display
// gives 120. Otherwise there is no limit. The display is queried through the function pointer only
// in that second case.
u32 FrameLimit(const char* fps_limit, const char* vblank_hz, u32 (*display_refresh_hz)()) {
    if (fps_limit != nullptr) {
        const int limit = NumberValue(fps_limit, 0);
        if (limit >= 0) {
            return static_cast<u32>(limit);
        }
    }
    if (vblank_hz != nullptr && NumberValue(vblank_hz, 0) <= 0) {
        return std::min<u32>(display_refresh_hz(), 120);
    }
    return 0;
}

} // namespace Detail

bool Flag(const char* name, bool fallback) {
    return Detail::FlagValue(Env(name), fallback);
}

int Number(const char* name, long fallback) {
    return Detail::NumberValue(Env(name), fallback);
}

int GetVblankFrequency() {
    // The static keeps the first reading, so changing the variable while the program runs has no
    // effect.
    static const int hz = Detail::VblankFrequency(Env("VARDENNE_VBLANK_HZ"));
    return hz;
}

bool IsDirectMemoryAccessEnabled() {
    static const bool enabled = Flag("VARDENNE_DIRECT_MEMORY_ACCESS", false);
    return enabled;
}

// Any value counts as set, even an empty one. The three readings differ: "0" is set only, "10" is
// set and enabled, and "1" is exact as well.
bool IsDiagResourceSharpsSet() {
    // Read once like the switches below: the draw road asks at every texture bind.
    static const bool set = Env("VARDENNE_DIAG_RESOURCE_SHARPS") != nullptr;
    return set;
}

bool IsDiagResourceSharpsEnabled() {
    static const bool enabled = [] {
        const char* value = Env("VARDENNE_DIAG_RESOURCE_SHARPS");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

bool IsDiagResourceSharpsExact() {
    static const bool exact = [] {
        const char* value = Env("VARDENNE_DIAG_RESOURCE_SHARPS");
        return value != nullptr && std::string_view{value} == "1";
    }();
    return exact;
}

bool IsPipelineCacheEnabled() {
    static const bool enabled = Flag("VARDENNE_PIPELINE_CACHE", true);
    return enabled;
}

} // namespace EmulatorSettingsImpl
