/*
 * Serves a game's controller calls from an SDL game controller, the keyboard and mouse, and a few
 * diagnostic sources. Each read builds one PadData from scratch: neutral values first, then the
 * gamepad, the keyboard and mouse over it, then a replay and injected input from the pad file. All
 * calls share one State behind a mutex, and the keyboard, mouse, overlay, vibration strength and
 * clock are reached through a replaceable Host table. The calls expect init, then open, which
 * hands out the single handle 1 that the others check. A name table at the end maps the imported
 * function names to these handlers.
 */
#include "pad/pad.h"

#include <SDL.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/import_table.h"
#include "common/sdl_subsystems.h"
#include "compat/compat.h"
#include "runtime/binding.h"
#include "user_files.h"

// The GPU half's input bridge; absent in builds without it.
extern "C" {
// A weak function that nothing defines has a null address, so the wrappers below test the name
// itself before they call it.
int ps4gpu_overlay_captures_input(void) __attribute__((weak));
void ps4gpu_mouse_sample(uint8_t* axes, uint32_t* buttons) __attribute__((weak));
int ps4gpu_vibration_percent(void) __attribute__((weak));
}

namespace pad {
namespace {

constexpr int kScancodeF9 = SDL_SCANCODE_F9;
constexpr uint64_t kPadFileInterval = 20000;  // microseconds between looks at the pad file
// How long the last sample of a replay stays pressed, since nothing after it says when it ends.
constexpr uint32_t kReplayHoldMs = 500;


// Buttons, sticks and triggers: what a recording line, a replay sample and the comparison of
// recorded lines cover.
struct Inputs {
    uint32_t buttons;
    uint8_t axes[4];
    uint8_t l2, r2;
    // The recorder relies on this member-by-member comparison to skip reads in which nothing
    // changed.
    bool operator==(const Inputs&) const = default;
};

// The axis order is left x, left y, right x, right y. Recorded lines, replay samples and
// set_inputs share it, so a change here has to be made in all of them.
Inputs inputs_of(const PadData& d) {
    return {d.buttons, {d.left_x, d.left_y, d.right_x, d.right_y}, d.l2, d.r2};
}

// Overwrites buttons, sticks and triggers and leaves the rest of the record, such as touches and
// timestamp, as it was.
void set_inputs(PadData& d, const Inputs& in) {
    d.buttons = in.buttons;
    d.left_x = in.axes[0];
    d.left_y = in.axes[1];
    d.right_x = in.axes[2];
    d.right_y = in.axes[3];
    d.l2 = in.l2;
    d.r2 = in.r2;
}

// Returns null while SDL's video subsystem is not running, and then leaves the count alone. The
// array belongs to SDL and is not freed by the caller.
const uint8_t* sdl_keyboard(int* count) {
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return nullptr;
    return SDL_GetKeyboardState(count);
}
// Without the bridge the overlay counts as never capturing input.
int bridge_captures() { return ps4gpu_overlay_captures_input ? ps4gpu_overlay_captures_input() : 0; }
void bridge_mouse(uint8_t* axes, uint32_t* buttons) {
    if (ps4gpu_mouse_sample) ps4gpu_mouse_sample(axes, buttons);
}
// Without the bridge vibration runs at the full 100 percent.
int bridge_vibration() { return ps4gpu_vibration_percent ? ps4gpu_vibration_percent() : 100; }
uint64_t monotonic_us() { return compat_monotonic_ns() / 1000; }

const Host kSdlHost = {sdl_keyboard, bridge_captures, bridge_mouse, bridge_vibration, monotonic_us};

// The mutex guards everything here except the two atomic flags, which pad_init and handle_ok touch
// without it.
struct State {
    std::mutex lock;
    const Host* host = &kSdlHost;
    std::atomic<bool> initialized{false};
    std::atomic<bool> opened{false};
    SDL_GameController* gamepad = nullptr;
    // Counts controllers opened since the last reset, so a replugged one raises it again. Callers
    // of the pad functions see at least 1.
    uint8_t connected_count = 0;
    // 0 means not tried yet, 1 means the controller subsystem runs, and -1 means it failed to
    // start and is not tried again.
    int sdl_ready = 0;
    size_t reads = 0;
    // Set while the overlay has the input. It stays set until a read finds no button pressed, so
    // the press that closed the overlay does not reach the game.
    bool hold_after_capture = false;

    bool maps_applied = false;
    ButtonMap key_map = default_key_map();
    ButtonMap pad_map = default_pad_map();

    // Recording.
    bool record_env_read = false;
    std::string record_path;
    UserFiles::File record_file;
    uint64_t record_start = 0;
    // False right after a recording starts, which forces the first line out even if the inputs
    // equal those of an earlier recording.
    bool record_have_last = false;
    Inputs record_last{};
    bool f9_down = false;

    // Pad file.
    bool file_env_read = false;
    std::string file_path;
    bool file_checked = false;
    uint64_t file_last_check = 0;
    // The modification time and size below mean something only once this is set.
    bool file_seen = false;
    timespec file_mtime{};
    off_t file_size = 0;
    uint32_t injected_buttons = 0;
    // In the order left x, left y, right x, right y; -1 leaves the stick axis as the other sources
    // set it.
    int injected_stick[4] = {-1, -1, -1, -1};

    // Replay.
    int replay_armed = 0;
    // The armed value above is 0 for no replay, 1 for a running one and 2 for one that has
    // finished. This flag, when false, makes the next read take its own time as the replay's
    // start.
    bool replay_started = false;
    bool replay_loaded = false;
    uint64_t replay_start = 0;
    std::vector<PadSample> samples;
    size_t sample_count = 0;
    // Index of the first sample that is not due yet, so the sample in force is the one before it.
    size_t next_sample = 0;
};

State& state() {
    static State* s = new State;  // lives to process end; the report may run during exit
    return *s;
}

// Looks only at an atomic, so it can run before the lock is taken.
bool handle_ok(int32_t handle) { return handle == 1 && state().opened.load(); }

// An unset variable and an empty one give the same empty string, which the callers take as the
// feature being off.
std::string env_once(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Under the lock: keeps the first SDL game controller open, picking up one plugged in later and
// dropping one that went away.
void current_gamepad(State& s) {
    if (s.sdl_ready == 0) {
        if (sdl_subsystems::start_once(SDL_INIT_GAMECONTROLLER) != 0) {
            s.sdl_ready = -1;
        } else {
            s.sdl_ready = 1;
        }
    }
    if (s.sdl_ready != 1) return;
    // Without a window nobody pumps SDL's events, so the controllers are updated here.
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) SDL_GameControllerUpdate();
    // A detached controller is closed before the search below, so a replacement can be opened in
    // the same call.
    if (s.gamepad != nullptr && !SDL_GameControllerGetAttached(s.gamepad)) {
        SDL_GameControllerClose(s.gamepad);
        s.gamepad = nullptr;
    }
    if (s.gamepad != nullptr) return;
    const int joysticks = SDL_NumJoysticks();
    // Joysticks that SDL has no controller mapping for are passed over. If the open fails, the
    // handle stays null and the next call searches again.
    for (int i = 0; i < joysticks; ++i) {
        if (!SDL_IsGameController(i)) continue;
        s.gamepad = SDL_GameControllerOpen(i);
        if (s.gamepad != nullptr) {
            ++s.connected_count;
            const char* name = SDL_GameControllerName(s.gamepad);
            std::printf("Runtime: gamepad connected: %s\n", name != nullptr ? name : "unknown");
            std::fflush(stdout);
        }
        break;  // only the first gamepad of the list is tried
    }
}

// Keeps the high byte and shifts it to unsigned: -32768 gives 0, 0 gives 128 and 32767 gives 255.
uint8_t stick_byte(Sint16 value) { return static_cast<uint8_t>((value >> 8) + 128); }
// Scales 0 to 32767 down to 0 to 255, for example 16384 to 128; negative values become 0.
uint8_t trigger_byte(Sint16 value) {
    const int v = value >> 7;
    return static_cast<uint8_t>(v < 0 ? 0 : v);
}

// The caller makes sure a gamepad is open. Sticks and triggers are assigned rather than merged, so
// this has to run before the keyboard, which adds to the result.
void sample_gamepad(State& s, PadData& d) {
    SDL_GameController* gc = s.gamepad;
    uint32_t held = 0;
    for (int i = 0; i < s.pad_map.count; ++i) {
        const ButtonSource& e = s.pad_map.entries[i];
        if (SDL_GameControllerGetButton(gc, static_cast<SDL_GameControllerButton>(e.source))) held |= e.ps;
    }
    d.buttons |= held;
    d.left_x = stick_byte(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTX));
    d.left_y = stick_byte(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTY));
    d.right_x = stick_byte(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_RIGHTX));
    d.right_y = stick_byte(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_RIGHTY));
    d.l2 = trigger_byte(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    d.r2 = trigger_byte(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    // A trigger also reports its button bit once it is pulled far enough: byte 31 is reached at an
    // axis value of 31 * 128 = 3968.
    if (d.l2 >= 31) d.buttons |= 0x100;
    if (d.r2 >= 31) d.buttons |= 0x200;
    // A plain button mapped to a trigger has no analog value, so it counts as a full pull. This
    // has to follow the axis reads, which would overwrite it.
    if (held & 0x100) d.l2 = 255;
    if (held & 0x200) d.r2 = 255;
    if (SDL_GameControllerGetNumTouchpads(gc) > 0) {
        const int fingers = SDL_GameControllerGetNumTouchpadFingers(gc, 0);
        // Lifted fingers are skipped, so the entries stay packed from index 0 and at most two are
        // filled. The id keeps SDL's finger index, which may differ from the entry's place.
        for (int f = 0; f < fingers && d.touch_count < 2; ++f) {
            Uint8 down = 0;
            float x = 0, y = 0, pressure = 0;
            if (SDL_GameControllerGetTouchpadFinger(gc, 0, f, &down, &x, &y, &pressure) != 0 || !down) continue;
            PadTouch& t = d.touches[d.touch_count++];
            // Maps 0 to 1 onto pixels 0 to 1919, rounding to nearest: 0.5 gives 960. Values
            // outside the range are clamped before the conversion to an unsigned type.
            t.x = x <= 0.0f ? 0 : x >= 1.0f ? 1919 : static_cast<uint16_t>(x * 1919.0f + 0.5f);
            t.y = y <= 0.0f ? 0 : y >= 1.0f ? 942 : static_cast<uint16_t>(y * 942.0f + 0.5f);
            t.id = static_cast<uint8_t>(f);
        }
    }
}

// The range check lets a negative scancode or one past the end of the array read as not pressed.
bool key_down(const uint8_t* keys, int count, int scancode) {
    return scancode >= 0 && scancode < count && keys[scancode] != 0;
}

// With neither key down the axis keeps the gamepad's value. The negative key alone gives 0, the
// positive alone 128 | 127 = 255, and both together 127, about the centre.
void key_axis(const uint8_t* keys, int count, int negative, int positive, uint8_t& axis) {
    const bool neg = key_down(keys, count, negative), pos = key_down(keys, count, positive);
    if (!neg && !pos) return;
    axis = static_cast<uint8_t>((neg ? 0 : 128) | (pos ? 127 : 0));
}

void sample_keyboard(State& s, PadData& d, const uint8_t* keys, int count) {
    // Keys bound to l2 or r2 press their trigger fully. Only the keys' own bits count: a gamepad
    // trigger past its threshold keeps its analog value.
    uint32_t held = 0;
    for (int i = 0; i < s.key_map.count; ++i) {
        const ButtonSource& e = s.key_map.entries[i];
        if (key_down(keys, count, e.source)) held |= e.ps;
    }
    d.buttons |= held;
    if (held & 0x100) d.l2 = 255;
    if (held & 0x200) d.r2 = 255;
    key_axis(keys, count, SDL_SCANCODE_A, SDL_SCANCODE_D, d.left_x);
    key_axis(keys, count, SDL_SCANCODE_W, SDL_SCANCODE_S, d.left_y);
    key_axis(keys, count, SDL_SCANCODE_LEFT, SDL_SCANCODE_RIGHT, d.right_x);
    key_axis(keys, count, SDL_SCANCODE_UP, SDL_SCANCODE_DOWN, d.right_y);

    // The mouse-look stick overrides the right stick only where it is deflected farther.
    uint8_t axes[2] = {128, 128};
    uint32_t mouse_buttons = 0;
    s.host->mouse_sample(axes, &mouse_buttons);
    // Deflection is the distance from the centre 128. A mouse value of 200 is 72 away and beats a
    // stick at 90, which is 38 away; a tie keeps the stick.
    if (std::abs(axes[0] - 128) > std::abs(d.right_x - 128)) d.right_x = axes[0];
    if (std::abs(axes[1] - 128) > std::abs(d.right_y - 128)) d.right_y = axes[1];
    // Bit 0 pulls the trigger r2 fully and bit 1 the trigger l2, together with their button bits.
    if (mouse_buttons & 1) {
        d.buttons |= 0x200;
        d.r2 = 255;
    }
    if (mouse_buttons & 2) {
        d.buttons |= 0x100;
        d.l2 = 255;
    }
}

// Runs once per reset, so later changes to the two variables have no effect. The overrides are
// applied on top of the default maps.
void apply_env_maps(State& s) {
    if (s.maps_applied) return;
    s.maps_applied = true;
    const std::string pad_spec = env_once("VARDENNE_PAD_MAP");
    const std::string key_spec = env_once("VARDENNE_KEY_MAP");
    const int pads = apply_button_map(s.pad_map, pad_spec.c_str(), false);
    const int keys = apply_button_map(s.key_map, key_spec.c_str(), true);
    if (pads > 0 || keys > 0)
        std::printf("Runtime: pad map: %d gamepad and %d keyboard buttons remapped\n", pads, keys);
}

// Called on each read that the overlay does not capture. F9 toggles the recording, and while one
// is open a line is written only when the inputs differ from the last line.
void record_sample(State& s, const PadData& d, const uint8_t* keys, int count, uint64_t now) {
    if (!s.record_env_read) {
        s.record_env_read = true;
        s.record_path = env_once("VARDENNE_PAD_RECORD");
    }
    if (s.record_path.empty()) return;
    const bool f9 = keys != nullptr && key_down(keys, count, kScancodeF9);
    // Only the change from up to down counts; otherwise a held F9 would start and stop the
    // recording on every read.
    const bool edge = f9 && !s.f9_down;
    s.f9_down = f9;
    if (edge) {
        if (!s.record_file.IsOpen()) {
            // Only a regular file is written, and nothing waits on what stands at the path.
            UserFiles::File file;
            std::error_code error = UserFiles::OpenNamed(s.record_path, UserFiles::Access::Truncate, &file);
            if (!error) error = file.StatRegular();
            if (!error) {
                // The file is taken over only after both the open and the regular-file check
                // succeeded, so an open record_file means that recording is on.
                s.record_file = std::move(file);
                s.record_start = now;
                s.record_have_last = false;
                std::printf("Runtime: pad recording started (%s, F9 stops)\n", s.record_path.c_str());
            } else {
                std::fprintf(stderr, "Runtime: pad recording %s cannot be written (%s); not recording\n",
                             s.record_path.c_str(),
                             error == std::errc::invalid_argument || error == std::errc::is_a_directory
                                 ? "it is not a file"
                                 : UserFiles::Reason(error).c_str());
            }
        } else {
            s.record_file.Close();
            std::printf("Runtime: pad recording stopped (%s)\n", s.record_path.c_str());
        }
    }
    if (!s.record_file.IsOpen()) return;
    const Inputs in = inputs_of(d);
    if (s.record_have_last && in == s.record_last) return;
    s.record_have_last = true;
    s.record_last = in;
    char line[128];
    // One line is the milliseconds since the start, then buttons, four axes, l2 and r2. Two
    // numbers of up to ten digits and six of up to three, with separators, stay far below 128
    // characters.
    const int n = std::snprintf(line, sizeof(line), "%u %u %u %u %u %u %u %u\n",
                                static_cast<unsigned>((now - s.record_start) / 1000), in.buttons, in.axes[0], in.axes[1],
                                in.axes[2], in.axes[3], in.l2, in.r2);
    if (const std::error_code error = s.record_file.Write(line, static_cast<size_t>(n))) {
        std::fprintf(stderr, "Runtime: pad recording %s cannot be written (%s); recording stopped\n",
                     s.record_path.c_str(), UserFiles::Reason(error).c_str());
        // Closing ends the recording after the first failed write, so the error is reported once
        // and the next F9 press tries a fresh start.
        s.record_file.Close();
    }
}

// The whole of a diagnostic input file of at most `limit` bytes. A file that is not there or
// cannot be opened is skipped silently; one that is no regular file or is larger is refused with
// a warning naming it.
bool read_small_file(const std::string& path, size_t limit, const char* what, std::string* text) {
    // Opened without waiting: a named pipe at the path is refused like any other non-file.
    UserFiles::File f;
    UserFiles::Info info;
    if (UserFiles::OpenNamed(path, UserFiles::Access::Read, &f)) return false;
    if (f.StatRegular(&info)) {
        std::fprintf(stderr, "Runtime: %s %s is not a file; ignored\n", what, path.c_str());
        return false;
    }
    if (static_cast<uint64_t>(info.size) > limit) {
        const bool mebibytes = limit >= (1u << 20);
        std::fprintf(stderr, "Runtime: %s %s has %lld bytes, more than the %zu %s a %s may have; ignored\n", what,
                     path.c_str(), static_cast<long long>(info.size), mebibytes ? limit >> 20 : limit >> 10,
                     mebibytes ? "MiB" : "KiB", what);
        return false;
    }
    // The buffer has one byte more than the limit, so the loop can run past the limit by one byte
    // but no further. It ends at end of file, at a full buffer or at a read error, and what was
    // read until then is kept.
    text->resize(limit + 1);
    size_t n = 0;
    for (size_t got = 1; got != 0 && n < text->size(); n += got)
        if (f.Read(text->data() + n, text->size() - n, &got)) break;
    text->resize(n > limit ? limit : n);  // grown since the look: its first bytes are read
    return true;
}

// Polls the pad file from the read path itself. Whatever it last said stays in force between
// looks, and also when the file disappears or is refused.
void read_inject(State& s, uint64_t now) {
    if (!s.file_env_read) {
        s.file_env_read = true;
        s.file_path = env_once("VARDENNE_PAD_FILE");
    }
    if (s.file_path.empty()) return;
    // The first look does not depend on the clock. After it, reads within 20 ms of the last look
    // skip the stat call.
    if (s.file_checked && now - s.file_last_check < kPadFileInterval) return;
    s.file_checked = true;
    s.file_last_check = now;
    struct stat st;
    if (stat(s.file_path.c_str(), &st) != 0) return;
    // A change in either the modification time or the size counts as a new version of the file.
    if (s.file_seen && st.st_mtim.tv_sec == s.file_mtime.tv_sec && st.st_mtim.tv_nsec == s.file_mtime.tv_nsec &&
        st.st_size == s.file_size)
        return;
    // Looked at once per change, whether it is read or refused.
    s.file_seen = true;
    s.file_mtime = st.st_mtim;
    s.file_size = st.st_size;
    std::string text;
    if (!read_small_file(s.file_path, kMaxPadFileBytes, "pad file", &text)) return;
    const PadFileWords words = detail::parse_pad_file(text);
    if (words.long_word != 0)
        std::fprintf(stderr, "Runtime: pad file %s: a word of %zu characters, more than the %zu a word may have; ignored\n",
                     s.file_path.c_str(), words.long_word, kMaxPadWordLength);
    // The new content replaces the earlier injection instead of adding to it, so buttons the file
    // no longer names are released.
    s.injected_buttons = words.buttons;
    for (int i = 0; i < 4; ++i) s.injected_stick[i] = words.sticks[i];
    // A replay that is already running is not restarted by another change of the file, while a
    // finished one starts again from its first sample.
    if (words.replay && s.replay_armed != 1) {
        s.replay_armed = 1;
        s.replay_started = false;
    }
    std::printf("Runtime: pad file: buttons 0x%x sticks %d %d %d %d\n", s.injected_buttons, s.injected_stick[0],
                s.injected_stick[1], s.injected_stick[2], s.injected_stick[3]);
}

// Runs once per reset, at the first replay. Without a usable file the list stays empty and the
// replay changes nothing.
void load_replay(State& s) {
    const char* path = std::getenv("VARDENNE_PAD_REPLAY");
    std::string text;
    if (path != nullptr && read_small_file(path, kMaxRecordingBytes, "pad recording", &text)) {
        size_t stopped_at = 0;
        s.samples = detail::parse_recording(text, &stopped_at);
        // Zero means that each line was read; otherwise the samples before the bad line are still
        // played.
        if (stopped_at != 0)
            std::fprintf(stderr, "Runtime: pad recording %s: line %zu is not eight numbers; the replay ends before it\n",
                         path, stopped_at);
    }
    s.sample_count = s.samples.size();
    std::printf("Runtime: pad replay of %zu samples from %s\n", s.sample_count, path != nullptr ? path : "(unset)");
}

// Overwrites the live inputs with the recorded sample whose time has come. It advances by elapsed
// time and not by reads, so slow reads skip samples and fast reads repeat them.
void replay_sample(State& s, PadData& d, uint64_t now) {
    if (s.replay_armed == 0) return;
    if (!s.replay_started) {
        if (!s.replay_loaded) {
            s.replay_loaded = true;
            load_replay(s);
        }
        s.replay_started = true;
        s.replay_start = now;
        s.next_sample = 0;
    }
    // The clock is in microseconds and the samples in milliseconds. With samples at 0 and 100 ms,
    // an elapsed time of 50 leaves next_sample at 1, and sample 0 applies.
    const uint64_t elapsed = (now - s.replay_start) / 1000;
    while (s.next_sample < s.sample_count && s.samples[s.next_sample].ms <= elapsed) ++s.next_sample;
    // Nothing is due yet, or the recording is empty; returning here also keeps the index of the
    // last sample below from going under zero.
    if (s.next_sample == 0) return;
    const PadSample& last = s.samples[s.sample_count - 1];
    // A last sample at 2000 ms is held through 2500 ms. The first read after that marks the replay
    // finished and live input passes through again.
    if (s.next_sample < s.sample_count || elapsed <= static_cast<uint64_t>(last.ms) + kReplayHoldMs) {
        const PadSample& p = s.samples[s.next_sample - 1];
        set_inputs(d, Inputs{p.buttons, {p.axes[0], p.axes[1], p.axes[2], p.axes[3]}, p.l2, p.r2});
    } else if (s.replay_armed == 1) {
        std::printf("Runtime: pad replay finished\n");
        s.replay_armed = 2;
    }
}

// Injection and the touchpad clicks; returns whether a click was seen.
bool map_click(State& s, PadData& d) {
    // Injected buttons are added to those from the devices or the replay, whereas an injected
    // stick value replaces theirs.
    d.buttons |= s.injected_buttons;
    if (s.injected_buttons & 0x100) d.l2 = 255;
    if (s.injected_buttons & 0x200) d.r2 = 255;
    uint8_t* sticks[4] = {&d.left_x, &d.left_y, &d.right_x, &d.right_y};
    for (int i = 0; i < 4; ++i)
        if (s.injected_stick[i] >= 0) *sticks[i] = static_cast<uint8_t>(s.injected_stick[i]);
    // The two click bits exist only inside this code. They are taken out here and turned into the
    // touchpad button plus a touch that shows which half was clicked.
    const uint32_t clicks = d.buttons & (kClickLeft | kClickRight);
    d.buttons &= ~(kClickLeft | kClickRight);
    if (clicks == 0) return false;
    d.buttons |= kTouchpadButton;
    if (d.touch_count < 2) {
        const uint8_t index = d.touch_count++;
        // The touch lies in the middle of the left or right half at mid height; with both bits set
        // the left half wins. If two fingers are already down, only the button is added.
        d.touches[index] = PadTouch{static_cast<uint16_t>((clicks & kClickLeft) ? 480 : 1440), 471, index, {0, 0, 0}};
    }
    return true;
}

// The caller holds the lock. The order of the steps matters, as later sources add to or override
// what earlier ones wrote.
void read_state(State& s, PadData& d) {
    const uint64_t now = s.host->now_us();
    std::memset(&d, 0, sizeof d);
    // 128 is a centred stick; the zero left by the memset would mean fully left or up.
    d.left_x = d.left_y = d.right_x = d.right_y = 128;
    d.orientation[3] = 1.0f;
    // Reported as connected even without a gamepad, because the keyboard can play that part.
    d.connected = 1;
    d.connected_count = s.connected_count > 0 ? s.connected_count : 1;
    d.timestamp = now;
    current_gamepad(s);
    // While the overlay captures input the game gets the neutral record from above, and recording,
    // pad file and replay are not advanced.
    if (s.host->captures_input() != 0) {
        s.hold_after_capture = true;
        return;
    }
    int key_count = 0;
    const uint8_t* keys = s.host->keyboard(&key_count);
    apply_env_maps(s);
    if (s.gamepad != nullptr) sample_gamepad(s, d);
    if (keys != nullptr) sample_keyboard(s, d, keys, key_count);
    // Recorded before injection and replay, so a recording holds only what came from the devices.
    record_sample(s, d, keys, key_count, now);
    read_inject(s, now);
    replay_sample(s, d, now);
    const bool clicked = map_click(s, d);
    // Buttons and touches are withheld until one read finds none pressed; that read is passed on
    // and ends the hold.
    if (s.hold_after_capture) {
        if (d.buttons != 0 || clicked) {
            d.buttons = 0;
            d.touch_count = 0;
            std::memset(d.touches, 0, sizeof d.touches);
        } else {
            s.hold_after_capture = false;
        }
    }
}

}  // namespace

const Host& sdl_host() { return kSdlHost; }

namespace detail {

// Null goes back to the SDL host. Only the pointer is kept, so the table must outlive its use
// here.
void set_host(const Host* host) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.host = host != nullptr ? host : &kSdlHost;
}

// Brings the pad back to its state before init and lets the environment variables be read again.
// The chosen host and the started SDL subsystem are kept.
void reset() {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (s.gamepad != nullptr) SDL_GameControllerClose(s.gamepad);
    s.gamepad = nullptr;
    s.connected_count = 0;
    s.initialized = false;
    s.opened = false;
    s.reads = 0;
    s.hold_after_capture = false;
    s.maps_applied = false;
    s.key_map = default_key_map();
    s.pad_map = default_pad_map();
    s.record_file = UserFiles::File();
    s.record_env_read = false;
    s.record_path.clear();
    s.record_have_last = false;
    s.f9_down = false;
    s.file_env_read = false;
    s.file_path.clear();
    s.file_checked = false;
    s.file_seen = false;
    s.injected_buttons = 0;
    for (int& v : s.injected_stick) v = -1;
    s.replay_armed = 0;
    s.replay_started = false;
    s.replay_loaded = false;
    s.samples.clear();
    s.sample_count = 0;
    s.next_sample = 0;
}

}  // namespace detail

// May be called repeatedly; it sets one atomic flag and does not touch an open pad.
PS4_SYSV_ABI int32_t pad_init() noexcept {
    state().initialized = true;
    return 0;
}

// Accepts only user 1, type 0 or 2 and index 0, and returns the handle 1. The checks run in this
// order, so a wrong argument is reported even while the pad is open, and a second open fails until
// pad_close.
PS4_SYSV_ABI int32_t pad_open(int32_t user, int32_t type, int32_t index, const void* /*param*/) noexcept {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (!s.initialized) return kErrorNotInitialized;
    if (user != 1 || (type != 0 && type != 2) || index != 0) return kErrorArgument;
    if (s.opened) return kErrorOpen;
    s.opened = true;
    std::printf("Runtime: pad opened for user 1 (SDL gamepad or keyboard)\n");
    return 1;
}

PS4_SYSV_ABI int32_t pad_close(int32_t handle) noexcept {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (handle != 1 || !s.opened) return kErrorHandle;
    s.opened = false;
    return 0;
}

// The handle and pointer are checked before the lock, so a refused call neither samples the
// devices nor counts as a read.
PS4_SYSV_ABI int32_t pad_read_state(int32_t handle, PadData* data) noexcept {
    if (!handle_ok(handle)) return kErrorHandle;
    if (data == nullptr) return kErrorArgument;
    State& s = state();
    std::lock_guard guard(s.lock);
    read_state(s, *data);
    ++s.reads;
    return 0;
}

// Delivers one fresh sample however many were asked for and returns that number, 1. It must not
// hold the lock itself, since pad_read_state takes the same non-recursive mutex.
PS4_SYSV_ABI int32_t pad_read(int32_t handle, PadData* data, int32_t count) noexcept {
    if (!handle_ok(handle)) return kErrorHandle;
    if (count < 1 || count > 64 || data == nullptr) return kErrorArgument;
    const int32_t result = pad_read_state(handle, data);
    return result == 0 ? 1 : result;
}

PS4_SYSV_ABI int32_t pad_info(int32_t handle, ControllerInfo* info) noexcept {
    if (!handle_ok(handle)) return kErrorHandle;
    if (info == nullptr) return kErrorArgument;
    State& s = state();
    std::lock_guard guard(s.lock);
    // Looks for a controller here too, so the count is current even if the game has not read the
    // pad yet.
    current_gamepad(s);
    std::memset(info, 0, sizeof *info);
    info->pixel_density = 44.86f;
    info->resolution_x = 1920;
    // Matches the touch coordinates that a read delivers, 0 to 1919 and 0 to 942.
    info->resolution_y = 943;
    info->dead_zone_left = 2;
    info->dead_zone_right = 2;
    info->connection_type = 0;
    info->connected_count = s.connected_count > 0 ? s.connected_count : 1;
    info->connected = 1;
    info->device_class = 0;
    return 0;
}

PS4_SYSV_ABI int32_t pad_vibration(int32_t handle, const uint8_t* param) noexcept {
    if (!handle_ok(handle)) return kErrorHandle;
    if (param == nullptr) return kErrorArgument;
    State& s = state();
    std::lock_guard guard(s.lock);
    // Having nothing to shake is no error: the call succeeds when only the keyboard is in use.
    if (s.gamepad == nullptr) return 0;
    const uint32_t percent = static_cast<uint32_t>(s.host->vibration_percent());
    // Widens a byte to SDL's 16-bit strength: 255 at 100 percent gives 255 * 257 = 65535, and at
    // 50 percent 32767. Multiplying before the division keeps the precision.
    const uint32_t large = param[0] * percent * 257 / 100;
    const uint32_t small = param[1] * percent * 257 / 100;
    // SDL stops the rumble by itself after 1000 ms unless another call renews it.
    SDL_GameControllerRumble(s.gamepad, static_cast<Uint16>(large), static_cast<Uint16>(small), 1000);
    return 0;
}

PS4_SYSV_ABI int32_t pad_light_bar(int32_t handle, const void* /*param*/) noexcept {
    return handle_ok(handle) ? 0 : kErrorHandle;
}

// Stands for several calls that need nothing beyond a valid handle; the request itself has no
// effect.
PS4_SYSV_ABI int32_t pad_ok_handle(int32_t handle) noexcept { return handle_ok(handle) ? 0 : kErrorHandle; }

// The same for calls that carry a flag as second argument, so that the handler's signature fits
// the call.
PS4_SYSV_ABI int32_t pad_ok_handle_flag(int32_t handle, uint8_t /*flag*/) noexcept {
    return handle_ok(handle) ? 0 : kErrorHandle;
}

}  // namespace pad

namespace {

using namespace pad;

// Several imports share one handler where only the handle check matters. A new entry needs a
// handler with the PS4 calling convention and the argument list the game passes.
const RuntimeExport exports[] = {
    {"scePadInit", HandlerAddress(pad_init)},
    {"scePadOpen", HandlerAddress(pad_open)},
    {"scePadClose", HandlerAddress(pad_close)},
    {"scePadReadState", HandlerAddress(pad_read_state)},
    {"scePadRead", HandlerAddress(pad_read)},
    {"scePadGetControllerInformation", HandlerAddress(pad_info)},
    {"scePadSetVibration", HandlerAddress(pad_vibration)},
    {"scePadSetLightBar", HandlerAddress(pad_light_bar)},
    {"scePadResetLightBar", HandlerAddress(pad_ok_handle)},
    {"scePadResetOrientation", HandlerAddress(pad_ok_handle)},
    {"scePadSetAngularVelocityDeadbandState", HandlerAddress(pad_ok_handle_flag)},
    {"scePadSetTiltCorrectionState", HandlerAddress(pad_ok_handle_flag)},
    {"scePadSetMotionSensorState", HandlerAddress(pad_ok_handle_flag)},
};

}  // namespace

extern "C" void* runtime_pad_resolve(const char* import_name) {
    return runtime_lookup(exports, sizeof(exports) / sizeof(exports[0]), import_name);
}

// Prints the number of successful reads and the controller in use, "none" without one and
// "unknown" if SDL has no name for it. It takes the lock, so it must not be called with the lock
// held.
extern "C" void runtime_pad_report(void) {
    auto& s = pad::state();
    std::lock_guard guard(s.lock);
    const char* name = s.gamepad != nullptr ? SDL_GameControllerName(s.gamepad) : nullptr;
    std::printf("Runtime: pad reads=%zu, gamepad=%s\n", s.reads,
                s.gamepad == nullptr ? "none" : name != nullptr ? name : "unknown");
}
