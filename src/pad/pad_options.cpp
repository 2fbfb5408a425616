// Button maps, remap lists, the texts of the pad file and of pad recordings, the bindable-input
// description (--input-options) and the gamepad description (--gamepad).
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "common/sdl_subsystems.h"
#include "pad/pad.h"

namespace pad {
namespace {

// Gamepad buttons by number. SDL2's face buttons "a", "b", "x", "y" are spelled by position, as the
// remap lists and the JSON name them; the rest keep SDL's spelling.
constexpr const char* kButtonNames[] = {
    "south",   "east",       "west",        "north",        "back",          "guide",
    "start",   "leftstick",  "rightstick",  "leftshoulder", "rightshoulder", "dpup",
    "dpdown",  "dpleft",     "dpright",     "misc1",        "paddle1",       "paddle2",
    "paddle3", "paddle4",    "touchpad",
};
// The lookups below use the SDL button number as the index into this table, so a table of another
// length than SDL's enum must not build.
static_assert(sizeof(kButtonNames) / sizeof(kButtonNames[0]) == SDL_CONTROLLER_BUTTON_MAX);

// The front loses spaces and tabs only, the end also line breaks, which is enough for the last
// entry of a list read from a text line. A text of nothing but blanks becomes empty.
void trim(std::string& text) {
    size_t first = 0;
    while (first < text.size() && (text[first] == ' ' || text[first] == '\t')) ++first;
    size_t last = text.size();
    while (last > first && std::strchr(" \t\r\n", text[last - 1]) != nullptr) --last;
    text = text.substr(first, last - first);
}

// A keyboard source: "scancode:N" or an SDL scancode name; -1 when neither.
int keyboard_source(const std::string& text) {
    static const char kPrefix[] = "scancode:";
    // The size less one leaves out the terminating zero. A text shorter than the prefix compares
    // unequal and goes on to the name lookup.
    if (text.compare(0, sizeof kPrefix - 1, kPrefix) == 0) {
        const std::string number = text.substr(sizeof kPrefix - 1);
        // An empty text would make std::stoi throw, and so would a very long one. Three digits are
        // enough for 511, so "scancode:0044" is refused although 44 is a valid code.
        if (number.empty() || number.size() > 3) return -1;
        for (char c : number)
            if (c < '0' || c > '9') return -1;
        const int code = std::stoi(number);
        // 0 is SDL's unknown key and 511 the last index of its key-state array of 512 entries.
        if (code < 1 || code > 511) return -1;
        const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
        // A code that SDL has no name for is refused too, so what is accepted here matches the
        // keys that --input-options lists.
        return name != nullptr && name[0] != '\0' ? code : -1;
    }
    // SDL compares names without regard to case, so "return" finds the Return key. An empty text
    // finds nothing, which makes "cross=" an ignored entry.
    const SDL_Scancode code = SDL_GetScancodeFromName(text.c_str());
    return code == SDL_SCANCODE_UNKNOWN ? -1 : static_cast<int>(code);
}

// A stick position of the pad file: the leading decimal number, clamped to 0..255 (0 without one).
int stick_value(const char* text) {
    // "300" gives 255, "-5" and "abc" give 0. The result is therefore never -1, the value that
    // marks a stick as not set. Numbers too large for a long come back as its limit and are
    // clamped as well.
    long v = std::strtol(text, nullptr, 10);
    return static_cast<int>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The pointer leads into the constant table and stays valid. Case is ignored here, unlike in the
// pad file, whose parser compares the names exactly.
const PsName* ps_name(const std::string& text) {
    for (const PsName& n : kPsNames)
        if (strcasecmp(n.name, text.c_str()) == 0) return &n;
    return nullptr;
}

// The bytes are taken as unsigned, since a signed byte of a UTF-8 sequence would be negative and
// be escaped as a control character. Bytes from 0x20 on, other than the quote and the backslash,
// pass unchanged.
void json_string(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// SDL's name of a scancode, with the code added when the name leads back to another scancode.
std::string keyboard_name(int code) {
    // An empty result marks a code without a name; the listing of the keys skips it.
    const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
    if (name == nullptr || name[0] == '\0') return {};
    std::string text = name;
    // Two codes can share one name. The added number keeps the names distinct, which matters where
    // they become the keys of a JSON object.
    if (SDL_GetScancodeFromName(name) != code) text += " [" + std::to_string(code) + "]";
    return text;
}

// SDL3's type names and face-button labels for SDL2's controller types.
struct TypeInfo {
    const char* type;
    const char* faces[4];  // south, east, west, north
};

// The faces are listed by position, not by letter, because the remap lists bind positions. The
// pointers lead to string literals, so the result may outlive the call.
TypeInfo type_info(SDL_GameControllerType type) {
    static constexpr const char* kLetters[4] = {"a", "b", "x", "y"};
    static constexpr const char* kShapes[4] = {"cross", "circle", "square", "triangle"};
    // Compared with kLetters, a and b as well as x and y change places: the south button is
    // labelled b here.
    static constexpr const char* kNintendo[4] = {"b", "a", "y", "x"};
    // An array member cannot be initialised from another array, so the four pointers are copied
    // one by one.
    auto with = [](const char* name, const char* const (&faces)[4]) {
        return TypeInfo{name, {faces[0], faces[1], faces[2], faces[3]}};
    };
    switch (type) {
    case SDL_CONTROLLER_TYPE_XBOX360: return with("xbox360", kLetters);
    case SDL_CONTROLLER_TYPE_XBOXONE: return with("xboxone", kLetters);
    case SDL_CONTROLLER_TYPE_PS3: return with("ps3", kShapes);
    case SDL_CONTROLLER_TYPE_PS4: return with("ps4", kShapes);
    case SDL_CONTROLLER_TYPE_PS5: return with("ps5", kShapes);
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO: return with("switchpro", kNintendo);
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT: return with("joyconleft", kNintendo);
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT: return with("joyconright", kNintendo);
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return with("joyconpair", kNintendo);
    case SDL_CONTROLLER_TYPE_UNKNOWN: return with("unknown", kLetters);
    // Types known to SDL but not listed here share one general answer, apart from "unknown", which
    // SDL reports itself.
    default: return with("standard", kLetters);
    }
}

}  // namespace

// Numbers outside the table are allowed and give null; the listing of the sources counts past the
// end and relies on it.
const char* gamepad_button_name(int button) {
    if (button < 0 || button >= static_cast<int>(sizeof(kButtonNames) / sizeof(kButtonNames[0]))) return nullptr;
    return kButtonNames[button];
}

// The position in the table is the SDL number that the map stores. SDL's own "a" is not in the
// table and gives -1.
int gamepad_button_from_name(const char* name) {
    if (name == nullptr) return -1;
    for (int i = 0; i < static_cast<int>(sizeof(kButtonNames) / sizeof(kButtonNames[0])); ++i)
        if (strcasecmp(kButtonNames[i], name) == 0) return i;
    return -1;
}

// Each of the 17 buttons gets one key. Tab and Backspace set the internal bits for the two halves,
// not kTouchpadButton.
ButtonMap default_key_map() {
    ButtonMap map;
    const ButtonSource entries[] = {
        {SDL_SCANCODE_SPACE, 0x4000}, {SDL_SCANCODE_LSHIFT, 0x2000},   {SDL_SCANCODE_E, 0x8000},
        {SDL_SCANCODE_Q, 0x1000},     {SDL_SCANCODE_1, 0x400},         {SDL_SCANCODE_3, 0x800},
        {SDL_SCANCODE_R, 0x100},      {SDL_SCANCODE_F, 0x200},         {SDL_SCANCODE_Z, 0x2},
        {SDL_SCANCODE_C, 0x4},        {SDL_SCANCODE_RETURN, 0x8},      {SDL_SCANCODE_TAB, kClickLeft},
        {SDL_SCANCODE_BACKSPACE, kClickRight}, {SDL_SCANCODE_I, 0x10}, {SDL_SCANCODE_K, 0x40},
        {SDL_SCANCODE_J, 0x80},       {SDL_SCANCODE_L, 0x20},
    };
    for (const ButtonSource& e : entries) map.entries[map.count++] = e;
    return map;
}

// No button is bound to l2 or r2 by default. The touchpad button has kTouchpadButton itself, a bit
// that no name in kPsNames carries, so no remap entry can remove or move it.
ButtonMap default_pad_map() {
    ButtonMap map;
    const ButtonSource entries[] = {
        {SDL_CONTROLLER_BUTTON_A, 0x4000},
        {SDL_CONTROLLER_BUTTON_B, 0x2000},
        {SDL_CONTROLLER_BUTTON_X, 0x8000},
        {SDL_CONTROLLER_BUTTON_Y, 0x1000},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0x400},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0x800},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, 0x2},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 0x4},
        {SDL_CONTROLLER_BUTTON_START, 0x8},
        {SDL_CONTROLLER_BUTTON_BACK, kClickRight},
        {SDL_CONTROLLER_BUTTON_TOUCHPAD, kTouchpadButton},
        {SDL_CONTROLLER_BUTTON_DPAD_UP, 0x10},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0x40},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0x80},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0x20},
    };
    for (const ButtonSource& e : entries) map.entries[map.count++] = e;
    return map;
}

// Entries work from left to right on the map in place, so the last one for a button wins. A bad
// entry is reported and skipped, and the others still count.
int apply_button_map(ButtonMap& map, const char* spec, bool keyboard) {
    if (spec == nullptr || spec[0] == '\0') return 0;
    char buffer[1024];
    // The copy holds 1023 characters at most. An entry cut in the middle is judged by what is left
    // of it.
    std::snprintf(buffer, sizeof buffer, "%s", spec);
    int applied = 0;
    const std::string list = buffer;
    size_t start = 0;
    // With the end included, a last entry without a comma is handled like the others; start then
    // moves to one past the size and ends the loop.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string entry = list.substr(start, comma - start);
        start = comma + 1;
        const size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            trim(entry);
            // Blank entries, as a trailing comma leaves them, are passed over silently.
            if (!entry.empty()) std::printf("Runtime: pad map: ignored '%s' (expected button=name)\n", entry.c_str());
            continue;
        }
        // The first equals sign divides the entry, so "cross==" names the = key as its source. The
        // comma key has no such way, as commas split the list; it needs its scancode.
        std::string button = entry.substr(0, equals), source = entry.substr(equals + 1);
        trim(button);
        trim(source);
        const PsName* target = ps_name(button);
        const bool unbind = strcasecmp(source.c_str(), "none") == 0;
        int code = -1;
        if (!unbind) code = keyboard ? keyboard_source(source) : gamepad_button_from_name(source.c_str());
        // An unknown button is refused even with "none", because there is no bit to clear.
        if (target == nullptr || (!unbind && code < 0)) {
            std::printf("Runtime: pad map: ignored '%s=%s'\n", button.c_str(), source.c_str());
            continue;
        }
        // All old sources of the button go, and the rest close up in order. Only the button is
        // compared, not the source: after "cross=return" the Return key still gives options as
        // well.
        int kept = 0;
        for (int i = 0; i < map.count; ++i)
            if (map.entries[i].ps != target->bit) map.entries[kept++] = map.entries[i];
        map.count = kept;
        // An old binding was removed first, so a button has one source after its entry and the
        // default maps stay far below the capacity.
        if (!unbind && map.count < ButtonMap::kCapacity) map.entries[map.count++] = ButtonSource{code, target->bit};
        ++applied;
    }
    return applied;
}

namespace detail {

// Button words add up, while a later word for the same stick replaces the earlier one. Names must
// match in case, and unknown words are dropped without a message.
PadFileWords parse_pad_file(std::string_view text) {
    PadFileWords out;
    static const char* const kSticks[4] = {"lx=", "ly=", "rx=", "ry="};
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && blank(text[at])) ++at;
        size_t end = at;
        while (end < text.size() && !blank(text[end])) ++end;
        // Only blanks were left after the last word.
        if (end == at) break;
        // A longer run is no word of the file's vocabulary, and none of its pieces is read as one.
        if (end - at > kMaxPadWordLength) {
            // The first such length is kept for the caller's warning. Moving to the end of the run
            // drops it whole, and the words after it are still read.
            if (out.long_word == 0) out.long_word = end - at;
            at = end;
            continue;
        }
        // The copy is zero-terminated, which the number reader needs and a view does not promise.
        const std::string word(text.substr(at, end - at));
        at = end;
        if (word == "replay") {
            out.replay = true;
            continue;
        }
        bool named = false;
        for (const PsName& n : kPsNames) {
            if (word == n.name) {
                out.buttons |= n.bit;
                named = true;
                break;
            }
        }
        if (named) continue;
        for (int i = 0; i < 4; ++i) {
            if (word.compare(0, 3, kSticks[i]) == 0) {
                // "lx=" without a number counts as a position too, namely 0.
                out.sticks[i] = stick_value(word.c_str() + 3);
                break;
            }
        }
    }
    return out;
}

std::vector<PadSample> parse_recording(std::string_view text, size_t* stopped_at) {
    std::vector<PadSample> samples;
    // Set at the start, so that a text read to its end, or an empty one, reports 0.
    if (stopped_at != nullptr) *stopped_at = 0;
    size_t at = 0;
    size_t line_number = 1;  // of the text's lines
    while (at < text.size()) {
        const size_t line_start = at;
        // A line is read whole, however long: what follows its eight numbers is no sample of its own.
        size_t end = text.find('\n', at);
        // The line keeps its newline; a last line without one ends with the text.
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string line(text.substr(at, end - at));
        at = end;
        unsigned v[8];
        // The line is scanned as a copy of its own, because %u skips newlines as blanks: a line of
        // seven numbers would otherwise take its eighth from the next line.
        if (std::sscanf(line.c_str(), "%u %u %u %u %u %u %u %u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                        &v[7]) != 8) {
            // Blank lines at the end are no loss.
            const bool rest_blank = text.find_first_not_of(" \t\r\n\v\f", line_start) == std::string_view::npos;
            if (stopped_at != nullptr && !rest_blank) *stopped_at = line_number;
            break;
        }
        // Sticks and triggers keep the low eight bits of their numbers, so 266 becomes 10. The
        // samples stay in the order of the file, whatever their times are.
        samples.push_back(PadSample{v[0], v[1],
                                    {static_cast<uint8_t>(v[2]), static_cast<uint8_t>(v[3]), static_cast<uint8_t>(v[4]),
                                     static_cast<uint8_t>(v[5])},
                                    static_cast<uint8_t>(v[6]), static_cast<uint8_t>(v[7]), {0, 0}});
        ++line_number;
    }
    return samples;
}

}  // namespace detail

}  // namespace pad

using namespace pad;

// The description comes from the default maps; remap lists of the environment do not change it.
extern "C" void runtime_pad_input_options(void) {
    const ButtonMap keys = default_key_map();
    const ButtonMap pads = default_pad_map();
    std::string out = "{\"version\":1,\"unbinding\":true,\"buttons\":[";
    // The names of the sources a map binds to one button, comma-separated.
    const auto append_bound = [&out](const ButtonMap& map, auto bit, auto name_of) {
        bool first_name = true;
        for (int i = 0; i < map.count; ++i) {
            if (map.entries[i].ps != bit) continue;
            if (!first_name) out += ',';
            first_name = false;
            json_string(out, name_of(map.entries[i].source));
        }
    };
    bool first = true;
    for (const PsName& n : kPsNames) {
        // It has the same bit as "touchpad_left" and would list the same binding twice.
        if (std::strcmp(n.name, "touchpad") == 0) continue;
        if (!first) out += ',';
        first = false;
        out += "{\"id\":";
        json_string(out, n.name);
        out += ",\"keyboard_default\":[";
        append_bound(keys, n.bit, keyboard_name);
        out += "],\"controller_default\":[";
        append_bound(pads, n.bit, gamepad_button_name);
        out += "]}";
    }
    // Every key with a name, in scan-code order: the names alone, or each with its code.
    const auto append_keys = [&out](bool with_codes) {
        bool first_key = true;
        // The same range as a "scancode:N" source accepts.
        for (int code = 1; code <= 511; ++code) {
            const std::string name = keyboard_name(code);
            if (name.empty()) continue;
            if (!first_key) out += ',';
            first_key = false;
            json_string(out, name);
            if (with_codes) out += ':' + std::to_string(code);
        }
    };
    out += "],\"keyboard_sources\":[";
    append_keys(false);
    out += "],\"keyboard_scancodes\":{";
    append_keys(true);
    out += "},\"controller_sources\":[";
    first = true;
    // The count runs past the table on purpose; the null answers are skipped.
    for (int button = 0; button <= 25; ++button) {
        const char* name = gamepad_button_name(button);
        if (name == nullptr || name[0] == '\0') continue;
        if (!first) out += ',';
        first = false;
        json_string(out, name);
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

// Returns 1 when a gamepad was described, else 0.
extern "C" int runtime_pad_describe(void) {
    if (sdl_subsystems::start(SDL_INIT_GAMECONTROLLER) != 0) {
        std::printf("Gamepad: none\n");
        return 0;
    }
    int described = 0;
    // SDL may report a device only after some event rounds, so up to 30 rounds with pauses of 10
    // ms are tried, about 0.3 seconds when there is none.
    for (int attempt = 0; attempt < 30 && !described; ++attempt) {
        SDL_PumpEvents();
        SDL_GameControllerUpdate();
        SDL_GameController* gamepad = nullptr;
        const int joysticks = SDL_NumJoysticks();
        for (int i = 0; i < joysticks; ++i) {
            if (!SDL_IsGameController(i)) continue;
            // Only the first controller is tried in a round. If it does not open, the pointer
            // stays null and the next round tries again.
            gamepad = SDL_GameControllerOpen(i);
            break;
        }
        if (gamepad == nullptr) {
            SDL_Delay(10);
            continue;
        }
        const TypeInfo info = type_info(SDL_GameControllerGetType(gamepad));
        const char* name = SDL_GameControllerName(gamepad);
        std::printf("Gamepad: type=%s south=%s east=%s west=%s north=%s name=%s\n", info.type, info.faces[0],
                    info.faces[1], info.faces[2], info.faces[3], name != nullptr ? name : "unknown");
        // The name belongs to the open controller, so closing has to come after the print.
        SDL_GameControllerClose(gamepad);
        described = 1;
    }
    if (!described) std::printf("Gamepad: none\n");
    std::fflush(stdout);
    // Balances the successful start above; the early return for a failed start has nothing to
    // stop.
    sdl_subsystems::stop(SDL_INIT_GAMECONTROLLER);
    return described;
}
