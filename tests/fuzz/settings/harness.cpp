// The settings file: its lines applied as Load applies them, then the text Save writes over it.
// Lines whose key the writer does not own come back unchanged and in sequence, and the written
// text reads back to the same values.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "shim/ps4_settings.h"

namespace {

// The keys Save writes.
constexpr std::string_view kOwned[] = {
    "display_mode",   "vsync",          "fps_limit",       "frames_queued", "presentation_filter", "vibration",
    "anisotropy",     "show_fps",       "overlay_scale",   "overlay_corner", "overlay_opacity",    "overlay_layout",
    "mouse_look",     "mouse_sensitivity", "mouse_invert_y", "sun_sync",     "htile_expand",        "upscaler"};

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

// Whether the line sets a key Save writes: the text before its first '=', for a line that is not
// a comment, as a C text would read it.
bool Owned(std::string_view line) {
    line = line.substr(0, line.find('\0'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    const size_t eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) return false;
    for (std::string_view key : kOwned)
        if (line.substr(0, eq) == key) return true;
    return false;
}

// The record as read from a text, with the upscaler requested as Load requests it.
void Read(Ps4Settings::Values& values, std::string_view text) {
    Ps4Settings::Detail::ApplySettingsText(values, text);
    values.requested_upscaler = values.upscaler.load();
}

bool Same(const Ps4Settings::Values& a, const Ps4Settings::Values& b) {
#define SAME(field) (a.field.load() == b.field.load())
    return SAME(requested_upscaler) && SAME(preset) && SAME(sharpen) && SAME(sharpness) && SAME(jitter) &&
           SAME(reactive) && SAME(object_motion) && SAME(reactive_scale) && SAME(reactive_threshold) &&
           SAME(reactive_max) && SAME(debug_view) && SAME(show_fps) && SAME(overlay_items) && SAME(overlay_scale) &&
           SAME(overlay_corner) && SAME(overlay_opacity) && SAME(overlay_layout) && SAME(menu_tab) &&
           SAME(display_mode) && SAME(vsync) && SAME(fps_limit) && SAME(async_shaders) && SAME(fsr1) && SAME(rcas) &&
           SAME(rcas_strength) && SAME(frames_queued) && SAME(vibration) && SAME(mouse_look) &&
           SAME(mouse_invert_y) && SAME(mouse_sensitivity) && SAME(deferred_readback) && SAME(stale_readback) &&
           SAME(anisotropy) && SAME(restart_unconfirmed) && SAME(fsr4_auto_exposure) && SAME(fsr4_invert_jitter) &&
           SAME(sun_sync) && SAME(htile_expand) && SAME(output_res) && SAME(live_resolution);
#undef SAME
}

}  // namespace

FUZZ_HARNESS(settings) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Ps4Settings::Values loaded;
    Read(loaded, text);
    const std::string saved = Ps4Settings::Detail::MergeSavedText(loaded, text, true);

    // Lines of one piece (Load reads at most 255 characters at a time) that the writer does not
    // own, in their sequence among the written lines.
    const std::vector<std::string_view> written = Lines(saved);
    size_t next = 0;
    for (std::string_view line : Lines(text)) {
        if (line.size() > 254 || Owned(line)) continue;
        while (next < written.size() && written[next] != line) ++next;
        FUZZ_CHECK(next < written.size());
        ++next;
    }

    Ps4Settings::Values reread;
    Read(reread, saved);
    FUZZ_CHECK(Same(loaded, reread));

    // A first save, with no file: the values the writer owns come back.
    Ps4Settings::Values fresh;
    Read(fresh, Ps4Settings::Detail::MergeSavedText(loaded, {}, false));
    FUZZ_CHECK(fresh.display_mode == loaded.display_mode && fresh.vsync == loaded.vsync &&
               fresh.fps_limit == loaded.fps_limit && fresh.requested_upscaler == loaded.requested_upscaler &&
               fresh.mouse_sensitivity == loaded.mouse_sensitivity && fresh.sun_sync == loaded.sun_sync);
    return 0;
}
