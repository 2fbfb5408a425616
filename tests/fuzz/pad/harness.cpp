// The pad's diagnostic texts: the pad file's words, a replay recording and the remap lists of
// both maps, all over the same input. Stick overrides stay bytes or "not set", buttons are named
// ones, and a map keeps its capacity and binds only real sources.
#include <string>

#include "fuzz_target.h"
#include "pad/pad.h"

namespace {

uint32_t NamedBits() {
    uint32_t bits = 0;
    for (const pad::PsName& name : pad::kPsNames) bits |= name.bit;
    return bits;
}

}  // namespace

FUZZ_HARNESS(pad) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const pad::PadFileWords words = pad::detail::parse_pad_file(text);
    FUZZ_CHECK((words.buttons & ~NamedBits()) == 0);
    for (const int stick : words.sticks) FUZZ_CHECK(stick >= -1 && stick <= 255);

    const std::vector<pad::PadSample> samples = pad::detail::parse_recording(text);
    size_t lines = 1;
    for (const char c : text) lines += c == '\n';
    FUZZ_CHECK(samples.size() <= lines + size / 511);

    const std::string spec(text.substr(0, text.find('\0')));
    size_t entries = 1;
    for (const char c : spec) entries += c == ',';
    for (const bool keyboard : {true, false}) {
        pad::ButtonMap map = keyboard ? pad::default_key_map() : pad::default_pad_map();
        const int applied = pad::apply_button_map(map, spec.c_str(), keyboard);
        FUZZ_CHECK(applied >= 0 && static_cast<size_t>(applied) <= entries);
        FUZZ_CHECK(map.count >= 0 && map.count <= pad::ButtonMap::kCapacity);
        for (int i = 0; i < map.count; ++i) {
            const pad::ButtonSource& entry = map.entries[i];
            FUZZ_CHECK(keyboard ? entry.source >= 1 && entry.source <= 511 : pad::gamepad_button_name(entry.source) != nullptr);
        }
    }
    return 0;
}
