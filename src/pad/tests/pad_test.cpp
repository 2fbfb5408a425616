// The pad handlers called directly. Keyboard, mouse, overlay capture and the clock come from a
// host of the test's own; the gamepad is a real SDL game controller made from SDL's virtual
// devices (they exist only inside this process).
#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sdl_subsystems.h"
#include "common/tests/scratch_folder.h"
#include "pad/pad.h"

namespace pad_test {
namespace {

namespace fs = std::filesystem;
using namespace pad;

// The test's host: a key-state array, the overlay's capture flag, the mouse-look sample, the
// vibration setting and a clock, all set by the tests.
struct FakeHost {
    // Indexed by scancode, with 1 for a held key, as in SDL's own array.
    static inline uint8_t keys[SDL_NUM_SCANCODES] = {};
    static inline bool has_keyboard = true;
    static inline int captures = 0;
    static inline uint8_t mouse[2] = {128, 128};
    static inline uint32_t mouse_buttons = 0;
    static inline int percent = 100;
    static inline uint64_t now = 1000000;

    // The values are static and outlive a test, so the fixture puts them back before each one.
    static void clear() {
        std::fill(std::begin(keys), std::end(keys), 0);
        has_keyboard = true;
        captures = 0;
        mouse[0] = mouse[1] = 128;
        mouse_buttons = 0;
        percent = 100;
        now = 1000000;
    }
    // The given keys replace those held before, so an empty list releases everything.
    static void press(std::initializer_list<int> codes) {
        std::fill(std::begin(keys), std::end(keys), 0);
        for (int c : codes) keys[c] = 1;
    }
    static const Host host;
};
// Host holds plain function pointers, which only lambdas without captures convert to. That is why
// all the state above is static.
const Host FakeHost::host = {
    [](int* count) -> const uint8_t* {
        *count = SDL_NUM_SCANCODES;
        // The count is filled in even when there is no array; the null pointer alone says that
        // there is no keyboard.
        return FakeHost::has_keyboard ? FakeHost::keys : nullptr;
    },
    [] { return FakeHost::captures; },
    [](uint8_t* axes, uint32_t* buttons) {
        axes[0] = FakeHost::mouse[0];
        axes[1] = FakeHost::mouse[1];
        *buttons = FakeHost::mouse_buttons;
    },
    [] { return FakeHost::percent; },
    [] { return FakeHost::now; },
};

// The folder is made at the first call and shared by all tests of the process, so a file name used
// twice means the same file.
std::string scratch(const std::string& name) {
    static const common::test::ScratchFolder folder{"vardenne-pad-test-"};
    return (folder.path() / name).string();
}

// The temporary stream closes at the end of the statement, so the text is complete on disk before
// the next pad read.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The printed text may still sit in the C library's buffer, hence the flush. The call also ends
// the capture, so each use needs a CaptureStdout of its own before it.
std::string captured() {
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Each test starts with an initialised library and handle 1 open, but before the first read.
// Variables set in the test body therefore still take effect, as the pad code looks at them at
// that read.
class Pad : public testing::Test {
protected:
    void SetUp() override {
        // A variable left by an earlier test would otherwise change the maps or start an injection
        // in this one.
        for (const char* v : {"VARDENNE_PAD_MAP", "VARDENNE_KEY_MAP", "VARDENNE_PAD_RECORD", "VARDENNE_PAD_FILE",
                              "VARDENNE_PAD_REPLAY"})
            unsetenv(v);
        detail::reset();
        FakeHost::clear();
        detail::set_host(&FakeHost::host);
        ASSERT_EQ(pad_init(), 0);
        // The line about opening is checked here and taken out of the way, so that the tests
        // compare only their own output.
        testing::internal::CaptureStdout();
        ASSERT_EQ(pad_open(1, 0, 0, nullptr), 1);
        ASSERT_EQ(captured(), "Runtime: pad opened for user 1 (SDL gamepad or keyboard)\n");
    }
    void TearDown() override {
        // The reset comes while the test's host is still in place; only then does the runtime's
        // host return.
        detail::reset();
        detail::set_host(nullptr);
    }
    static PadData read() {
        PadData d;
        // The filling makes a field that the read leaves unwritten show up as 0xAB bytes where a
        // test expects zero or a neutral value.
        std::memset(&d, 0xAB, sizeof d);
        EXPECT_EQ(pad_read_state(1, &d), 0);
        return d;
    }
};

TEST_F(Pad, HandlersCheckStateHandlesAndArguments) {
    // SetUp has opened the pad already.
    EXPECT_EQ(pad_open(1, 0, 0, nullptr), kErrorOpen);
    PadData d;
    ControllerInfo info;
    uint8_t vibration[2] = {1, 2};
    EXPECT_EQ(pad_read_state(2, &d), kErrorHandle);
    EXPECT_EQ(pad_read_state(1, nullptr), kErrorArgument);
    // The values lie just outside the accepted range of 1 to 64, with a negative one added.
    for (int count : {0, 65, -1}) EXPECT_EQ(pad_read(1, &d, count), kErrorArgument) << count;
    EXPECT_EQ(pad_read(1, nullptr, 1), kErrorArgument);
    EXPECT_EQ(pad_read(0, &d, 1), kErrorHandle);
    // Room for 64 states still gives one, as a read builds a single fresh state.
    EXPECT_EQ(pad_read(1, &d, 64), 1);
    EXPECT_EQ(pad_info(1, nullptr), kErrorArgument);
    EXPECT_EQ(pad_vibration(1, nullptr), kErrorArgument);
    EXPECT_EQ(pad_vibration(1, vibration), 0);  // no gamepad: nothing happens
    // The wrong handle is reported although the parameter is null as well.
    EXPECT_EQ(pad_light_bar(3, nullptr), kErrorHandle);
    EXPECT_EQ(pad_ok_handle(1), 0);
    EXPECT_EQ(pad_ok_handle_flag(1, 1), 0);

    ASSERT_EQ(pad_info(1, &info), 0);
    EXPECT_FLOAT_EQ(info.pixel_density, 44.86f);
    EXPECT_EQ(info.resolution_x, 1920);
    EXPECT_EQ(info.resolution_y, 943);
    EXPECT_EQ(info.dead_zone_left, 2);
    EXPECT_EQ(info.dead_zone_right, 2);
    EXPECT_EQ(info.connected, 1);
    EXPECT_GE(info.connected_count, 1);

    EXPECT_EQ(pad_close(1), 0);
    // A closed handle is as wrong as one that was never opened, for a second close and for the
    // calls below.
    EXPECT_EQ(pad_close(1), kErrorHandle);
    EXPECT_EQ(pad_ok_handle(1), kErrorHandle);
    EXPECT_EQ(pad_read_state(1, &d), kErrorHandle);
    // The reset also forgets the initialisation, so opening is refused for another reason than
    // before.
    detail::reset();
    EXPECT_EQ(pad_open(1, 0, 0, nullptr), kErrorNotInitialized);
    pad_init();
    // Each row spoils one argument of a valid call: the user, the type (1 and 3) or the index.
    // Type 2 is accepted below, so the types are not a plain range.
    for (auto [user, type, index] : {std::tuple{2, 0, 0}, {1, 1, 0}, {1, 3, 0}, {1, 0, 1}})
        EXPECT_EQ(pad_open(user, type, index, nullptr), kErrorArgument) << user << type << index;
    testing::internal::CaptureStdout();
    EXPECT_EQ(pad_open(1, 2, 0, nullptr), 1);
    // Ends the capture; the text itself does not matter here.
    captured();
}

TEST_F(Pad, NeutralStateIsComplete) {
    // An uneven clock value shows that the timestamp is the host's microseconds without rounding.
    FakeHost::now = 123456789;
    const PadData d = read();
    EXPECT_EQ(d.buttons, 0u);
    EXPECT_EQ(d.left_x, 128);
    EXPECT_EQ(d.right_y, 128);
    EXPECT_EQ(d.l2, 0);
    EXPECT_EQ(d.orientation[0], 0.0f);
    // Zero in the first place and one in the last belong to a quaternion that stands for no
    // rotation.
    EXPECT_EQ(d.orientation[3], 1.0f);
    EXPECT_EQ(d.touch_count, 0);
    EXPECT_EQ(d.connected, 1);
    EXPECT_GE(d.connected_count, 1);
    EXPECT_EQ(d.timestamp, 123456789u);
    EXPECT_EQ(d.unique_length, 0);
    // The last byte of the block is checked, as the filling of 0xAB would remain there if only a
    // part were cleared.
    EXPECT_EQ(d.extension[15], 0);
}

// The host's input comes first, then the state expected from it. touch_x matters only when touches
// is not 0.
struct KeyCase {
    const char* what;
    std::initializer_list<int> keys;
    uint8_t mouse_x, mouse_y;
    uint32_t mouse_buttons;
    uint32_t buttons;
    uint8_t lx, ly, rx, ry, l2, r2;
    int touches;
    uint16_t touch_x;
};

TEST_F(Pad, KeyboardAndMouseLook) {
    // A stick rests at 128. A moves it by -128 to 0 and D by +127 to 255, so both together end at
    // 127, not at 128. The face buttons add up as 0x2000 + 0x8000 + 0x1000 = 0xB000. A click of
    // the left half touches at 480, a quarter of the width of 1920, and one of the right half at
    // 1440, three quarters.
    const KeyCase cases[] = {
        {"nothing", {}, 128, 128, 0, 0, 128, 128, 128, 128, 0, 0, 0, 0},
        {"space is cross", {SDL_SCANCODE_SPACE}, 128, 128, 0, 0x4000, 128, 128, 128, 128, 0, 0, 0, 0},
        {"face buttons", {SDL_SCANCODE_LSHIFT, SDL_SCANCODE_E, SDL_SCANCODE_Q}, 128, 128, 0, 0xB000, 128, 128, 128,
         128, 0, 0, 0, 0},
        {"A alone", {SDL_SCANCODE_A}, 128, 128, 0, 0, 0, 128, 128, 128, 0, 0, 0, 0},
        {"D alone", {SDL_SCANCODE_D}, 128, 128, 0, 0, 255, 128, 128, 128, 0, 0, 0, 0},
        {"A and D", {SDL_SCANCODE_A, SDL_SCANCODE_D}, 128, 128, 0, 0, 127, 128, 128, 128, 0, 0, 0, 0},
        {"W and S", {SDL_SCANCODE_W, SDL_SCANCODE_S}, 128, 128, 0, 0, 128, 127, 128, 128, 0, 0, 0, 0},
        {"arrows", {SDL_SCANCODE_RIGHT, SDL_SCANCODE_UP}, 128, 128, 0, 0, 128, 128, 255, 0, 0, 0, 0, 0},
        {"R is l2", {SDL_SCANCODE_R}, 128, 128, 0, 0x100, 128, 128, 128, 128, 255, 0, 0, 0},
        {"F is r2", {SDL_SCANCODE_F}, 128, 128, 0, 0x200, 128, 128, 128, 128, 0, 255, 0, 0},
        {"d-pad and sticks", {SDL_SCANCODE_I, SDL_SCANCODE_L, SDL_SCANCODE_Z, SDL_SCANCODE_C, SDL_SCANCODE_RETURN},
         128, 128, 0, 0x10 | 0x20 | 0x2 | 0x4 | 0x8, 128, 128, 128, 128, 0, 0, 0, 0},
        {"tab clicks the left half", {SDL_SCANCODE_TAB}, 128, 128, 0, 0x100000, 128, 128, 128, 128, 0, 0, 1, 480},
        {"backspace clicks the right half", {SDL_SCANCODE_BACKSPACE}, 128, 128, 0, 0x100000, 128, 128, 128, 128, 0,
         0, 1, 1440},
        {"both clicks give one touch", {SDL_SCANCODE_TAB, SDL_SCANCODE_BACKSPACE}, 128, 128, 0, 0x100000, 128, 128,
         128, 128, 0, 0, 1, 480},
        {"mouse moves the right stick", {}, 10, 200, 0, 0, 128, 128, 10, 200, 0, 0, 0, 0},
        {"smaller mouse motion keeps the key's stick", {SDL_SCANCODE_RIGHT}, 200, 128, 0, 0, 128, 128, 255, 128,
         0, 0, 0, 0},
        {"equal deflection keeps the key's stick", {SDL_SCANCODE_LEFT}, 0, 128, 0, 0, 128, 128, 0, 128, 0, 0, 0,
         0},
        {"larger mouse motion wins", {SDL_SCANCODE_UP, SDL_SCANCODE_DOWN}, 128, 250, 0, 0, 128, 128, 128, 250, 0, 0,
         0, 0},
        {"left mouse button is r2", {}, 128, 128, 1, 0x200, 128, 128, 128, 128, 0, 255, 0, 0},
        {"right mouse button is l2", {}, 128, 128, 2, 0x100, 128, 128, 128, 128, 255, 0, 0, 0},
    };
    for (const KeyCase& c : cases) {
        // Keys and mouse are all set anew, so no case inherits input from the one before.
        FakeHost::press(c.keys);
        FakeHost::mouse[0] = c.mouse_x;
        FakeHost::mouse[1] = c.mouse_y;
        FakeHost::mouse_buttons = c.mouse_buttons;
        const PadData d = read();
        EXPECT_EQ(d.buttons, c.buttons) << c.what;
        EXPECT_EQ(d.left_x, c.lx) << c.what;
        EXPECT_EQ(d.left_y, c.ly) << c.what;
        EXPECT_EQ(d.right_x, c.rx) << c.what;
        EXPECT_EQ(d.right_y, c.ry) << c.what;
        EXPECT_EQ(d.l2, c.l2) << c.what;
        EXPECT_EQ(d.r2, c.r2) << c.what;
        EXPECT_EQ(d.touch_count, c.touches) << c.what;
        // With no touch the entries carry nothing to compare. The y position is half of the height
        // of 943, rounded down.
        if (c.touches > 0) {
            EXPECT_EQ(d.touches[0].x, c.touch_x) << c.what;
            EXPECT_EQ(d.touches[0].y, 471) << c.what;
            EXPECT_EQ(d.touches[0].id, 0) << c.what;
        }
    }
    // Without SDL video there is no keyboard state: keys and the mouse sample are not read.
    FakeHost::has_keyboard = false;
    // Keys and a mouse button are set all the same, to show that they have no effect without the
    // key array.
    FakeHost::press({SDL_SCANCODE_SPACE, SDL_SCANCODE_D});
    FakeHost::mouse_buttons = 1;
    const PadData d = read();
    EXPECT_EQ(d.buttons, 0u);
    EXPECT_EQ(d.left_x, 128);
    EXPECT_EQ(d.r2, 0);
}

TEST_F(Pad, InputIsHeldBackAfterTheOverlayCapturedIt) {
    FakeHost::captures = 1;
    // The keys go down while the overlay has the input; this is what the hold afterwards is about.
    FakeHost::press({SDL_SCANCODE_SPACE, SDL_SCANCODE_D});
    PadData d = read();
    EXPECT_EQ(d.buttons, 0u);
    EXPECT_EQ(d.left_x, 128);  // neutral while captured

    // The overlay closes with Space still held: no buttons, but sticks and triggers pass.
    FakeHost::captures = 0;
    FakeHost::press({SDL_SCANCODE_SPACE, SDL_SCANCODE_D, SDL_SCANCODE_R});
    d = read();
    // Neither Space nor R sets its button bit, although R already moves the analog l2 below.
    EXPECT_EQ(d.buttons, 0u);
    EXPECT_EQ(d.left_x, 255);
    EXPECT_EQ(d.l2, 255);
    // Tab goes down in the same read in which the other keys come up, so no read has seen
    // everything released and the hold goes on. It covers the touch that belongs to a click as
    // well.
    FakeHost::press({SDL_SCANCODE_TAB});
    d = read();
    EXPECT_EQ(d.buttons, 0u);
    EXPECT_EQ(d.touch_count, 0);
    // Everything released once ends the hold.
    FakeHost::press({});
    // This read is needed: it is the one that sees no button held. Without it Space would still be
    // held back below.
    EXPECT_EQ(read().buttons, 0u);
    FakeHost::press({SDL_SCANCODE_SPACE});
    EXPECT_EQ(read().buttons, 0x4000u);
}

// The number expected as the return value and the exact text on standard output for one list.
struct MapCase {
    const char* spec;
    bool keyboard;
    int applied;
    const char* output;
};

TEST_F(Pad, RemapLists) {
    // The lists cover blanks, case, empty entries, unknown names and the limits of the scancodes.
    // In "scancode: 4" the blank is not a digit, and "cross=a" fails because gamepad buttons are
    // named by position.
    const MapCase cases[] = {
        {"", true, 0, ""},
        {"l1=none", true, 1, ""},
        {"  CROSS = scancode:4 \r\n", true, 1, ""},
        {"cross=return,l1=NONE", true, 2, ""},
        {"cross", true, 0, "Runtime: pad map: ignored 'cross' (expected button=name)\n"},
        {" , \t,", true, 0, ""},
        {"bogus=Space", true, 0, "Runtime: pad map: ignored 'bogus=Space'\n"},
        {"cross=No Such Key", true, 0, "Runtime: pad map: ignored 'cross=No Such Key'\n"},
        {"cross=scancode:0,cross=scancode:512,cross=scancode:4x,cross=scancode:,cross=scancode: 4", true, 0,
         "Runtime: pad map: ignored 'cross=scancode:0'\nRuntime: pad map: ignored 'cross=scancode:512'\n"
         "Runtime: pad map: ignored 'cross=scancode:4x'\nRuntime: pad map: ignored 'cross=scancode:'\n"
         "Runtime: pad map: ignored 'cross=scancode: 4'\n"},
        {"cross=north,square=south", false, 2, ""},
        {"cross=a", false, 0, "Runtime: pad map: ignored 'cross=a'\n"},
        {"cross=Space", false, 0, "Runtime: pad map: ignored 'cross=Space'\n"},
        {"cross=", true, 0, "Runtime: pad map: ignored 'cross='\n"},
    };
    for (const MapCase& c : cases) {
        // A fresh default map for each list keeps the cases independent.
        ButtonMap map = c.keyboard ? default_key_map() : default_pad_map();
        testing::internal::CaptureStdout();
        EXPECT_EQ(apply_button_map(map, c.spec, c.keyboard), c.applied) << c.spec;
        EXPECT_EQ(captured(), c.output) << c.spec;
    }

    // Collects the bits of every entry with this source, because one key or button may drive
    // several pad buttons.
    auto bound = [](const ButtonMap& map, int source) {
        uint32_t bits = 0;
        for (int i = 0; i < map.count; ++i)
            if (map.entries[i].source == source) bits |= map.entries[i].ps;
        return bits;
    };
    ButtonMap keys = default_key_map();
    ASSERT_EQ(apply_button_map(keys, "cross=Return, l1 = none", true), 2);
    EXPECT_EQ(bound(keys, SDL_SCANCODE_SPACE), 0u);
    // Cross (0x4000) and options (0x8) together.
    EXPECT_EQ(bound(keys, SDL_SCANCODE_RETURN), 0x4008u);  // options stays on Return
    EXPECT_EQ(bound(keys, SDL_SCANCODE_1), 0u);
    // Of the 17 default entries l1 is gone, while cross was replaced rather than added.
    EXPECT_EQ(keys.count, 16);
    // "touchpad" and "touchpad_left" share a bit: rebinding one replaces both.
    ASSERT_EQ(apply_button_map(keys, "touchpad=q", true), 1);
    EXPECT_EQ(bound(keys, SDL_SCANCODE_TAB), 0u);
    // Q keeps triangle and gains the left click, since only the old sources of the rebound button
    // are removed.
    EXPECT_EQ(bound(keys, SDL_SCANCODE_Q), 0x1000u | kClickLeft);
    ButtonMap pads = default_pad_map();
    ASSERT_EQ(apply_button_map(pads, "touchpad_right=none,cross=NORTH", false), 2);
    // The back button was the default for the right half, which "none" cleared.
    EXPECT_EQ(bound(pads, SDL_CONTROLLER_BUTTON_BACK), 0u);
    EXPECT_EQ(bound(pads, SDL_CONTROLLER_BUTTON_A), 0u);
    // Y had triangle already; "NORTH" matches without regard to case.
    EXPECT_EQ(bound(pads, SDL_CONTROLLER_BUTTON_Y), 0x1000u | 0x4000u);

    // A list is cut to 1023 characters: an entry past that is never seen.
    ButtonMap cut = default_key_map();
    // 1020 blanks, the comma and "l1" make 1023 characters, so "=none" is lost and the message
    // names a bare 'l1'. With 1000 blanks the list has 1008 characters and is read whole.
    const std::string spaces(1020, ' ');
    testing::internal::CaptureStdout();
    EXPECT_EQ(apply_button_map(cut, (spaces + ",l1=none").c_str(), true), 0);
    EXPECT_EQ(captured(), "Runtime: pad map: ignored 'l1' (expected button=name)\n");
    EXPECT_EQ(apply_button_map(cut, (std::string(1000, ' ') + ",l1=none").c_str(), true), 1);
}

TEST_F(Pad, EnvironmentMapsApplyAtTheFirstRead) {
    // Set after SetUp, which has opened the pad but not read it.
    setenv("VARDENNE_KEY_MAP", "l1=none", 1);
    setenv("VARDENNE_PAD_MAP", "oops,cross=north", 1);
    FakeHost::press({SDL_SCANCODE_1, SDL_SCANCODE_3});
    testing::internal::CaptureStdout();
    // Key 1 was l1 and is now unbound, which leaves r1 from key 3.
    EXPECT_EQ(read().buttons, 0x800u);
    // The refused entry gets its own line and is not part of the count.
    EXPECT_EQ(captured(),
              "Runtime: pad map: ignored 'oops' (expected button=name)\n"
              "Runtime: pad map: 1 gamepad and 1 keyboard buttons remapped\n");
    // Read once: a later change of the variable does nothing.
    setenv("VARDENNE_KEY_MAP", "r1=none", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(read().buttons, 0x800u);
    EXPECT_EQ(captured(), "");
}

TEST_F(Pad, PadFileInjectsButtonsAndSticks) {
    const std::string path = scratch("inject.txt");
    // 300 is clamped to 255 and "abc" counts as 0, while ly is not named and stays -1. "Cross"
    // with a capital letter and "unknown" are dropped.
    write_file(path, "cross lx=300 ry=abc Cross up touchpad unknown rx=7\n");
    setenv("VARDENNE_PAD_FILE", path.c_str(), 1);
    FakeHost::press({SDL_SCANCODE_F});
    testing::internal::CaptureStdout();
    PadData d = read();
    // The line shows the internal click bit: 0x40000000 for the touchpad, 0x4000 for cross and
    // 0x10 for up.
    EXPECT_EQ(captured(), "Runtime: pad file: buttons 0x40004010 sticks 255 -1 7 0\n");
    // In the state the guest gets, the click bit has become kTouchpadButton with a touch on the
    // left half. The r2 bit comes from the F key, as injected buttons are added to host input.
    EXPECT_EQ(d.buttons, 0x4000u | 0x10u | 0x200u | kTouchpadButton);
    EXPECT_EQ(d.left_x, 255);
    EXPECT_EQ(d.left_y, 128);
    EXPECT_EQ(d.right_x, 7);
    EXPECT_EQ(d.right_y, 0);
    EXPECT_EQ(d.touch_count, 1);
    EXPECT_EQ(d.touches[0].x, 480);

    // The file is looked at no more than every 20 ms.
    write_file(path, "l2 r2\n");
    FakeHost::press({});
    // One microsecond short of 20 ms since the last look, so the new text is not noticed and cross
    // stays.
    FakeHost::now += 19999;
    testing::internal::CaptureStdout();
    d = read();
    EXPECT_EQ(captured(), "");
    EXPECT_EQ(d.buttons & 0x4000u, 0x4000u);
    FakeHost::now += 1;
    testing::internal::CaptureStdout();
    d = read();
    EXPECT_EQ(captured(), "Runtime: pad file: buttons 0x300 sticks -1 -1 -1 -1\n");
    EXPECT_EQ(d.buttons, 0x300u);
    // Injected l2 and r2 move the analog values too, not only the button bits.
    EXPECT_EQ(d.l2, 255);
    EXPECT_EQ(d.r2, 255);
    // The new text names no stick, so the earlier lx=255 no longer applies.
    EXPECT_EQ(d.left_x, 128);

    // An unchanged file is not read again; a missing one changes nothing.
    FakeHost::now += 20000;
    testing::internal::CaptureStdout();
    read();
    // With the file gone, its last words remain in force.
    fs::remove(path);
    FakeHost::now += 20000;
    d = read();
    EXPECT_EQ(captured(), "");
    EXPECT_EQ(d.buttons, 0x300u);
}

TEST_F(Pad, ReplayHoldsItsLastSampleForHalfASecond) {
    const std::string replay = scratch("replay.txt");
    // The third line ends the recording, so the sample at 900 ms is not part of it. 266 does not
    // fit a byte and is played as 266 - 256 = 10.
    write_file(replay,
               "100 4096 1 2 3 4 5 6\n"
               "300 8192 0 255 128 128 266 20\n"
               "not a sample\n"
               "900 1 1 1 1 1 1 1\n");
    const std::string file = scratch("replay-inject.txt");
    write_file(file, "replay\n");
    setenv("VARDENNE_PAD_REPLAY", replay.c_str(), 1);
    setenv("VARDENNE_PAD_FILE", file.c_str(), 1);
    FakeHost::press({SDL_SCANCODE_SPACE});
    // The first read below finds the word "replay" at this time, so the sample times count from
    // here.
    const uint64_t t0 = FakeHost::now;

    testing::internal::CaptureStdout();
    PadData d = read();
    EXPECT_EQ(captured(), "Runtime: pad file: buttons 0x0 sticks -1 -1 -1 -1\n"
                          "Runtime: pad replay of 2 samples from " + replay + "\n");
    EXPECT_EQ(d.buttons, 0x4000u);  // no sample reached yet: host input passes

    struct Step {
        uint64_t ms;
        uint32_t buttons;
        uint8_t lx, ly, l2, r2;
        const char* output;
    };
    // The first sample starts exactly at 100 ms and replaces the host's Space rather than adding
    // to it. The second starts at 300 ms and is held up to and including 300 + 500 = 800 ms. At
    // 801 ms the host is back, and the closing line is printed once.
    const Step steps[] = {
        {99, 0x4000, 128, 128, 0, 0, ""},
        {100, 0x1000, 1, 2, 5, 6, ""},
        {300, 0x2000, 0, 255, 10, 20, ""},
        {800, 0x2000, 0, 255, 10, 20, ""},
        {801, 0x4000, 128, 128, 0, 0, "Runtime: pad replay finished\n"},
        {5000, 0x4000, 128, 128, 0, 0, ""},
    };
    for (const Step& s : steps) {
        FakeHost::now = t0 + s.ms * 1000;
        testing::internal::CaptureStdout();
        d = read();
        EXPECT_EQ(captured(), s.output) << s.ms;
        EXPECT_EQ(d.buttons, s.buttons) << s.ms;
        EXPECT_EQ(d.left_x, s.lx) << s.ms;
        EXPECT_EQ(d.left_y, s.ly) << s.ms;
        EXPECT_EQ(d.l2, s.l2) << s.ms;
        EXPECT_EQ(d.r2, s.r2) << s.ms;
    }

    // The word "replay" again restarts the same samples without reading the file again.
    write_file(replay, "");
    // The added blank leaves the words as they were but makes the file a changed one, which is
    // what starts the replay again.
    write_file(file, "replay \n");
    // The second replay counts its times from this read.
    const uint64_t t1 = t0 + 6000 * 1000;
    FakeHost::now = t1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(read().buttons, 0x4000u);
    // 150 ms lies between the samples at 100 and 300 ms, so the first one is in force.
    FakeHost::now = t1 + 150 * 1000;
    EXPECT_EQ(read().buttons, 0x1000u);
    // No second line about loading samples: the emptied recording was not read.
    EXPECT_EQ(captured(), "Runtime: pad file: buttons 0x0 sticks -1 -1 -1 -1\n");
}

TEST_F(Pad, FilesReadOnlyInPartSayWhatWasLeftOutAndWhy) {
    // 63 + 5 = 68 characters, arranged so that the part after the first 63 is exactly a button's
    // name.
    const std::string long_word = std::string(63, 'x') + "cross";
    // A line of over 511 characters: what follows its eight numbers is no sample of its own.
    const std::string long_line = "0 0 2 3 4 5 6 7" + std::string(600, ' ');
    // The samples that are read start at 0 ms with no buttons, so the buttons seen at the first
    // read are those of the pad file. In the warnings %R stands for the recording's path and %F
    // for the pad file's.
    const struct {
        const char* name;
        std::string pad_file;
        std::string recording;
        uint32_t buttons;     // what the pad file injects
        const char* samples;  // what the replay line counts
        std::string warning;  // on standard error; empty: none
    } cases[] = {
        {"a recording with a heading line", "replay", "ms buttons lx ly rx ry l2 r2\n0 16384 128 128 128 128 0 0\n", 0,
         "0", "Runtime: pad recording %R: line 1 is not eight numbers; the replay ends before it\n"},
        {"a recording cut by a stray line", "replay", "0 0 2 3 4 5 6 7\n10 0 2 3 4 5 6 7\n10 1 2 x\n20 1 2 3 4 5 6 7\n",
         0, "2", "Runtime: pad recording %R: line 3 is not eight numbers; the replay ends before it\n"},
        {"blank lines after the last sample", "replay", "0 0 2 3 4 5 6 7\n\n \n", 0, "1", ""},
        {"numbers at the end of a long line", "replay", long_line + "9 9 9 9 9 9 9 9\n10 0 2 3 4 5 6 7\n", 0, "2", ""},
        {"words at the end of a long line", "replay", long_line + "first sample\n10 0 2 3 4 5 6 7\n", 0, "2", ""},
        // Read in pieces of 63 characters, the word's tail was the button "cross".
        {"a word longer than a word may be", "replay " + long_word + " circle", "0 0 2 3 4 5 6 7\n", 0x2000, "1",
         "Runtime: pad file %F: a word of 68 characters, more than the 63 a word may have; ignored\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The files are loaded at a first read, so each case needs the state of a fresh process;
        // SetUp provided it only once.
        detail::reset();
        FakeHost::clear();
        ASSERT_EQ(pad_init(), 0);
        testing::internal::CaptureStdout();
        ASSERT_EQ(pad_open(1, 0, 0, nullptr), 1);
        captured();
        const std::string file = scratch("partial-pad.txt");
        const std::string replay = scratch("partial-replay.txt");
        write_file(file, c.pad_file);
        write_file(replay, c.recording);
        setenv("VARDENNE_PAD_FILE", file.c_str(), 1);
        setenv("VARDENNE_PAD_REPLAY", replay.c_str(), 1);
        std::string warning = c.warning;
        // The paths are known only at run time. A mark that does not occur leaves the text as it
        // is.
        for (const auto& [mark, path] : {std::pair{"%R", replay}, std::pair{"%F", file}})
            if (const size_t at = warning.find(mark); at != std::string::npos) warning.replace(at, 2, path);

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const PadData d = read();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = captured();
        EXPECT_EQ(err, warning);
        // Searched for within the output, because the line about the pad file is printed as well.
        EXPECT_NE(out.find(std::string("Runtime: pad replay of ") + c.samples + " samples from " + replay + "\n"),
                  std::string::npos)
            << out;
        // Cross is masked out here and has its own check below. It would appear if the end of the
        // long word were read as a button, or if the sample after the heading line were played.
        EXPECT_EQ(d.buttons & ~0x4000u, c.buttons) << std::hex << d.buttons;
        EXPECT_EQ(d.buttons & 0x4000u, 0u) << "a piece of a word was read as a button";
    }
}

TEST_F(Pad, ReplayWithoutItsVariableHasNoSamples) {
    const std::string file = scratch("replay-unset.txt");
    // There is no line break at the end, so this also covers a last word that ends with the text.
    write_file(file, "replay cross");
    setenv("VARDENNE_PAD_FILE", file.c_str(), 1);
    testing::internal::CaptureStdout();
    // A replay without samples leaves the injected cross alone.
    EXPECT_EQ(read().buttons, 0x4000u);
    EXPECT_EQ(captured(), "Runtime: pad file: buttons 0x4000 sticks -1 -1 -1 -1\n"
                          "Runtime: pad replay of 0 samples from (unset)\n");
}

TEST_F(Pad, F9RecordsChangesOfHostInput) {
    const std::string path = scratch("record.txt");
    const std::string inject = scratch("record-inject.txt");
    // An injected button is active throughout, to show that the recording takes the host's input
    // only.
    write_file(inject, "triangle");
    setenv("VARDENNE_PAD_RECORD", path.c_str(), 1);
    setenv("VARDENNE_PAD_FILE", inject.c_str(), 1);
    testing::internal::CaptureStdout();
    read();  // not recording yet
    FakeHost::now += 10000;
    FakeHost::press({SDL_SCANCODE_F9});
    // The read that sees F9 go down writes the first line, at 0 ms and with everything neutral.
    read();  // starts
    FakeHost::now += 10000;
    // Only the press of F9 switches, not its being held, and a line is written only when the input
    // changes.
    read();  // F9 still held: no edge, nothing changed
    FakeHost::now += 15000;
    FakeHost::press({SDL_SCANCODE_SPACE, SDL_SCANCODE_A});
    // Cross from Space (0x4000) and the injected triangle (0x1000).
    EXPECT_EQ(read().buttons, 0x5000u);  // the injected triangle reaches the guest, not the file
    FakeHost::now += 5000;
    // The same input again adds no line.
    read();
    FakeHost::now += 5000;
    FakeHost::press({SDL_SCANCODE_SPACE, SDL_SCANCODE_A, SDL_SCANCODE_F9});
    // F9 was up in between, so this is a new press.
    read();  // stops
    FakeHost::now += 5000;
    FakeHost::press({});
    // The keys come up after the stop, and the file must not show it.
    read();
    const std::string out = captured();
    EXPECT_EQ(out, "Runtime: pad file: buttons 0x1000 sticks -1 -1 -1 -1\n"
                   "Runtime: pad recording started (" + path + ", F9 stops)\n"
                   "Runtime: pad recording stopped (" + path + ")\n");
    // The change was seen 10 + 15 = 25 ms after the start. 16384 is 0x4000 in decimal, and A holds
    // the left stick at 0.
    EXPECT_EQ(read_file(path), "0 0 128 128 128 128 0 0\n25 16384 0 128 128 128 0 0\n");
}

TEST_F(Pad, RecordingThatCannotOpenItsFileStaysOff) {
    // The folder does not exist, so the file cannot be created.
    setenv("VARDENNE_PAD_RECORD", "/nonexistent-folder/record.txt", 1);
    FakeHost::press({SDL_SCANCODE_F9});
    testing::internal::CaptureStdout();
    read();
    // Without an open file the line about the start must not appear either.
    EXPECT_EQ(captured(), "");
}

// Runs a Python check over text; the script exits non-zero with its reason on failure.
void python_check(const std::string& text, const std::string& script) {
    const std::string data = scratch("check.json"), code = scratch("check.py");
    write_file(data, text);
    // The common head loads the JSON into d, so the scripts consist of assertions only.
    write_file(code, "import json, sys\nd = json.load(open(sys.argv[1]))\n" + script);
    // The error stream is joined to the output, because Python writes a failed assertion there.
    const std::string command = std::string(VARDENNE_PYTHON) + " " + code + " " + data + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    // This ends only the helper, not the calling test, which goes on with a failure recorded.
    ASSERT_NE(p, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) output += buffer;
    // A failed assertion makes Python exit with a code other than 0; the collected text then gives
    // the reason.
    EXPECT_EQ(pclose(p), 0) << output;
}

TEST(SdlSubsystems, StartsAndStopsFromManyThreadsKeepSdlsCount) {
    // The pad's first read and an audio port's opening run on guest threads and may start SDL
    // subsystems at the same time; SDL counts the starts without a guard of its own.
    const uint32_t before = SDL_WasInit(SDL_INIT_GAMECONTROLLER);
    // This start stays open during the whole run, so the threads never bring the subsystem up or
    // down.
    ASSERT_EQ(sdl_subsystems::start(SDL_INIT_GAMECONTROLLER), 0);  // held: the rest only counts
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Eight threads make 500 rounds each, 4000 in all, with every start followed by its stop.
    // start_once has no stop to match, so the last check holds only if it adds nothing to the
    // count while the subsystem runs.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&failures] {
            for (int i = 0; i < 500; ++i) {
                if (sdl_subsystems::start_once(SDL_INIT_GAMECONTROLLER) != 0 ||
                    sdl_subsystems::start(SDL_INIT_GAMECONTROLLER) != 0)
                    ++failures;
                sdl_subsystems::stop(SDL_INIT_GAMECONTROLLER);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Gives back the start held above; a lost or doubled count would now leave another state than
    // at the beginning.
    sdl_subsystems::stop(SDL_INIT_GAMECONTROLLER);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_GAMECONTROLLER), before);
}

TEST(PadOptions, InputOptionsAreOneJsonObject) {
    testing::internal::CaptureStdout();
    runtime_pad_input_options();
    const std::string out = captured();
    // One line break at the end and none inside, so a reader can take the object as a single line.
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // The script compares the whole set of buttons and their defaults. "touchpad" is missing on
    // purpose, and touchpad_left has no gamepad default because the touchpad button carries
    // another bit. Python keeps the order of an object's keys, so the key names can be compared
    // with the list of sources, and the codes must rise.
    python_check(out, R"(
ids = [b['id'] for b in d['buttons']]
assert d['version'] == 1 and d['unbinding'] is True, d
assert ids == ['cross', 'circle', 'square', 'triangle', 'l1', 'r1', 'l2', 'r2', 'l3', 'r3', 'options',
               'touchpad_left', 'touchpad_right', 'up', 'down', 'left', 'right'], ids
b = {x['id']: (x['keyboard_default'], x['controller_default']) for x in d['buttons']}
expect = {'cross': (['Space'], ['south']), 'circle': (['Left Shift'], ['east']), 'square': (['E'], ['west']),
          'triangle': (['Q'], ['north']), 'l1': (['1'], ['leftshoulder']), 'r1': (['3'], ['rightshoulder']),
          'l2': (['R'], []), 'r2': (['F'], []), 'l3': (['Z'], ['leftstick']), 'r3': (['C'], ['rightstick']),
          'options': (['Return'], ['start']), 'touchpad_left': (['Tab'], []),
          'touchpad_right': (['Backspace'], ['back']), 'up': (['I'], ['dpup']), 'down': (['K'], ['dpdown']),
          'left': (['J'], ['dpleft']), 'right': (['L'], ['dpright'])}
assert b == expect, b
codes = d['keyboard_scancodes']
assert codes['Space'] == 44 and codes['F9'] == 66 and codes['A'] == 4, codes
assert list(codes) == d['keyboard_sources'], 'sources and scancodes differ'
assert sorted(codes.values()) == list(codes.values()) and min(codes.values()) >= 1 and max(codes.values()) <= 511
assert d['controller_sources'][:4] == ['south', 'east', 'west', 'north'], d['controller_sources']
assert len(d['controller_sources']) == 21 and d['controller_sources'][-1] == 'touchpad'
assert set(d) == {'version', 'unbinding', 'buttons', 'keyboard_sources', 'keyboard_scancodes', 'controller_sources'}
)");
}

// The start-up check over fixture device folders; SDL sees no gamepad in these cases.
TEST(PadCheck, LinesBySource) {
    const std::string base = scratch("hid");
    // The entries are made as folders; the check reads only their names.
    auto folder = [&](const std::string& name, std::initializer_list<const char*> entries) {
        const std::string dir = base + "/" + name;
        fs::create_directories(dir);
        for (const char* e : entries) fs::create_directories(dir + "/" + e);
        return dir;
    };
    const std::string none =
        "Vardenne: pad check: no gamepad seen by XInput, HID or SDL; keyboard (space/cross) still plays. "
        "Connect a pad and press its Xbox/guide button.\n";
    const std::string blocked =
        "Vardenne: pad check: a pad is connected but the runtime cannot open it. If Steam is running it may own "
        "the controller: quit Steam while playing, or disable Steam Input for that controller family in "
        "Settings > Controllers.\n";
    // Static, so that the lambda can read it without a capture and still convert to the function
    // pointer.
    static int answering_slot = -1;
    const VardenneXinputGetState xinput = [](uint32_t slot, VardenneXinputState*) -> uint32_t {
        // 0 reports a pad in the slot; any other answer counts as an empty one.
        return static_cast<int>(slot) == answering_slot ? 0 : 1167;
    };
    // The expected line is a reference to one of the two texts above, which live longer than the
    // cases.
    struct Case {
        const char* what;
        std::string dir;
        int slot;
        const std::string& line;
    } cases[] = {
        {"nothing", folder("empty", {}), -1, none},
        {"missing folder", base + "/missing", -1, none},
        {"other vendors", folder("other", {"0003:046D:C52B.0003", "0018:04F3:0C4B.0001", "junk"}), -1, none},
        {"045e keyboard", folder("ms", {"0003:045E:0750.0001"}), -1, blocked},
        {"054c pad", folder("sony", {"0005:054c:09CC.0002"}), -1, blocked},
        {"XInput only", folder("empty2", {}), 2, blocked},
    };
    // With no controller each call polls SDL 20 times with pauses of 10 ms, so a case takes about
    // 0.2 seconds.
    for (const Case& c : cases) {
        answering_slot = c.slot;
        testing::internal::CaptureStdout();
        check_gamepads(c.dir.c_str(), xinput);
        EXPECT_EQ(captured(), c.line) << c.what;
    }
    // A host without XInput (this one) does not name it.
    testing::internal::CaptureStdout();
    // Their names have no colon, so they are passed over.
    check_gamepads(base.c_str(), nullptr);  // the folder holds only folders named otherwise
    EXPECT_EQ(captured(),
              "Vardenne: pad check: no gamepad seen by HID or SDL; keyboard (space/cross) still plays. "
              "Connect a pad to play with it.\n");

    // Exactly "0" turns the check off, and it returns before it prints anything.
    setenv("VARDENNE_PAD_DIAG", "0", 1);
    testing::internal::CaptureStdout();
    vardenne_pad_check_windows();
    EXPECT_EQ(captured(), "");
    // Later tests in this process would inherit the variable.
    unsetenv("VARDENNE_PAD_DIAG");
}

// A game controller made from SDL's virtual joystick with Sony's vendor number.
struct Rumble {
    // The count shows whether a call came at all; the strengths are those of the last one.
    int calls = 0;
    Uint16 low = 0, high = 0;
};

// Adds a controller that a test plugs in and pulls out itself, so that reads before, during and
// after its presence can be compared.
class VirtualPad : public Pad {
protected:
    void SetUp() override {
        // The test holds a start of its own, so the subsystem stays up whatever the pad code
        // starts or stops; virtual devices need it running.
        ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        Pad::SetUp();
    }
    void TearDown() override {
        // The order matters: the device goes first, the read then finds it gone and closes it, and
        // only after that are the pad state reset and the test's own start given back.
        detach();
        read();  // lets the pad code drop the controller
        Pad::TearDown();
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }
    void attach() {
        SDL_VirtualJoystickDesc desc;
        // Fields that are not set below must be zero, such as the callbacks this device does not
        // have.
        SDL_zero(desc);
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        // With this pair of numbers SDL takes the device for a PS4 controller, which the
        // description test depends on.
        desc.vendor_id = 0x054C;
        desc.product_id = 0x05C4;
        desc.name = "Vardenne Virtual Pad";
        // The pointer leads into the fixture, which outlives the device because TearDown detaches
        // it.
        desc.userdata = &rumble;
        desc.Rumble = [](void* user, Uint16 low, Uint16 high) -> int {
            auto* r = static_cast<Rumble*>(user);
            ++r->calls;
            r->low = low;
            r->high = high;
            return 0;
        };
        // The result is a device index, negative on failure.
        index = SDL_JoystickAttachVirtualEx(&desc);
        ASSERT_GE(index, 0) << SDL_GetError();
        // The joystick handle is for setting the raw inputs, the controller handle for asking SDL
        // what it makes of them.
        joystick = SDL_JoystickOpen(index);
        ASSERT_NE(joystick, nullptr) << SDL_GetError();
        controller = SDL_GameControllerOpen(index);
        ASSERT_NE(controller, nullptr) << SDL_GetError();
        // Triggers rest at the bottom of their range.
        SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
        // A raw axis left at 0 would read as a trigger pressed halfway and would set l2 or r2.
        SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    }
    // May be called twice, as TearDown does after a test that has already detached: the cleared
    // handles and index make the second call do nothing. The handles are closed before the device
    // goes.
    void detach() {
        if (controller != nullptr) SDL_GameControllerClose(controller);
        if (joystick != nullptr) SDL_JoystickClose(joystick);
        controller = nullptr;
        joystick = nullptr;
        if (index >= 0) SDL_JoystickDetachVirtual(index);
        index = -1;
    }
    int index = -1;
    SDL_Joystick* joystick = nullptr;
    SDL_GameController* controller = nullptr;
    Rumble rumble;
};

TEST_F(VirtualPad, ButtonsSticksTriggersAndRumble) {
    setenv("VARDENNE_PAD_MAP", "l2=north", 1);
    testing::internal::CaptureStdout();
    // The first read applies the remap list and counts as one read, which the report below shows.
    EXPECT_EQ(read().connected_count, 1);  // no controller yet
    runtime_pad_report();
    attach();
    const std::string name = SDL_GameControllerName(controller);
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, 1);
    PadData d = read();
    // The controller attached after the first read is found by the second, without opening the pad
    // again.
    EXPECT_EQ(captured(), "Runtime: pad map: 1 gamepad and 0 keyboard buttons remapped\n"
                          "Runtime: pad reads=1, gamepad=none\n"
                          "Runtime: gamepad connected: " + name + "\n");
    EXPECT_EQ(d.buttons, 0x4000u);
    EXPECT_EQ(d.l2, 0);
    EXPECT_EQ(d.left_x, 128);
    EXPECT_EQ(d.connected_count, 1);

    // Raw values, then the bytes expected from them: (v + 32768) / 256, rounded down. So -32768
    // gives 0, -1 gives 127, 0 and 255 both give 128, and 256 is the first to give 129.
    struct Axes {
        Sint16 lx, ly, rx, ry;
        uint8_t blx, bly, brx, bry;
    } axes[] = {{-32768, 32767, 0, -1, 0, 255, 128, 127}, {256, -256, 255, 32512, 129, 127, 128, 255}};
    // Released so that the axis cases can expect no buttons at all.
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, 0);
    for (const Axes& a : axes) {
        SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, a.lx);
        SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTY, a.ly);
        SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_RIGHTX, a.rx);
        SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_RIGHTY, a.ry);
        d = read();
        EXPECT_EQ(d.buttons, 0u);
        EXPECT_EQ(d.left_x, a.blx) << a.lx;
        EXPECT_EQ(d.left_y, a.bly) << a.ly;
        EXPECT_EQ(d.right_x, a.brx) << a.rx;
        EXPECT_EQ(d.right_y, a.bry) << a.ry;
    }

    // A trigger sets its button from 31 on; the controller's trigger value is what SDL makes of
    // the raw axis, so each case first checks that value.
    struct Trigger {
        Sint16 raw;
        int low, high;  // range of SDL's trigger value
        uint8_t value;
        bool bit;
    } triggers[] = {{-25000, 3840, 3967, 30, false}, {-24800, 3968, 4095, 31, true}, {32767, 32767, 32767, 255, true}};
    for (const Trigger& t : triggers) {
        SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, t.raw);
        SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, t.raw);
        d = read();
        const int value = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
        // If SDL's conversion differed, the test would stop here rather than blame the pad code.
        ASSERT_GE(value, t.low) << t.raw;
        ASSERT_LE(value, t.high) << t.raw;
        EXPECT_EQ(d.l2, t.value) << t.raw;
        EXPECT_EQ(d.r2, t.value) << t.raw;
        // Both triggers have the same raw value, so both bits, 0x100 and 0x200, come together or
        // not at all.
        EXPECT_EQ(d.buttons, t.bit ? 0x300u : 0u) << t.raw;
    }
    // A button mapped to l2 forces the analog value.
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    // Both triggers are at rest, so any l2 below can come only from this button and the remap
    // list.
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_Y, 1);
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_BACK, 1);
    d = read();
    EXPECT_EQ(d.buttons, 0x1000u | 0x100u | kTouchpadButton);  // north keeps triangle
    EXPECT_EQ(d.l2, 255);
    EXPECT_EQ(d.touch_count, 1);
    // The back button clicks the right half by default.
    EXPECT_EQ(d.touches[0].x, 1440);
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_Y, 0);
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_BACK, 0);

    // A strength byte is scaled by 257, so 255 becomes 65535 and 128 becomes 32896, and the
    // percentage is then taken, rounded down: 65535 at 50 percent is 32767. The large motor is
    // SDL's low frequency, the small one its high frequency.
    struct Vibration {
        int percent;
        uint8_t large, small;
        Uint16 low, high;
    } vibrations[] = {{100, 255, 128, 65535, 32896}, {50, 255, 128, 32767, 16448}, {0, 255, 255, 0, 0}};
    for (const Vibration& v : vibrations) {
        FakeHost::percent = v.percent;
        const uint8_t param[2] = {v.large, v.small};
        const int before = rumble.calls;
        EXPECT_EQ(pad_vibration(1, param), 0);
        // Even at 0 percent the call goes through, with both strengths 0.
        EXPECT_EQ(rumble.calls, before + 1) << v.percent;
        EXPECT_EQ(rumble.low, v.low) << v.percent;
        EXPECT_EQ(rumble.high, v.high) << v.percent;
    }

    testing::internal::CaptureStdout();
    runtime_pad_report();
    // One read before the controller, one after it, two for the axes, three for the triggers and
    // one for the mapped button make 8. Vibration calls do not count.
    EXPECT_EQ(captured(), "Runtime: pad reads=8, gamepad=" + name + "\n");
}

TEST_F(VirtualPad, ControllerAttachedBetweenReadsAndAgainAfterUnplugging) {
    // This read happens before any controller exists, so the later ones must look for new devices
    // again.
    EXPECT_EQ(read().buttons, 0u);
    ControllerInfo info;
    ASSERT_EQ(pad_info(1, &info), 0);
    EXPECT_EQ(info.connected_count, 1);  // at least 1 before any controller
    attach();
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_B, 1);
    testing::internal::CaptureStdout();
    PadData d = read();
    EXPECT_EQ(d.buttons, 0x2000u);
    detach();
    // The read that finds the controller gone gives neutral input, not the last button held.
    d = read();
    EXPECT_EQ(d.buttons, 0u);
    const uint8_t param[2] = {255, 255};
    // With the controller gone the call succeeds and does nothing; the count of rumble calls
    // further down confirms it.
    EXPECT_EQ(pad_vibration(1, param), 0);
    attach();
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_X, 1);
    d = read();
    const std::string out = captured();
    EXPECT_EQ(d.buttons, 0x8000u);
    // The second controller was attached after the vibration call and must not receive it late.
    EXPECT_EQ(rumble.calls, 0);
    // Each opening counts.
    ASSERT_EQ(pad_info(1, &info), 0);
    // The number grows with each opening and does not fall when a controller is pulled out.
    EXPECT_EQ(info.connected_count, 2) << out;
    EXPECT_EQ(read().connected_count, 2);
    size_t lines = 0;
    // Each search starts one character after the last match, so every line is counted once.
    for (size_t at = out.find("Runtime: gamepad connected: "); at != std::string::npos;
         at = out.find("Runtime: gamepad connected: ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << out;
}

TEST_F(VirtualPad, DescribeAndTheStartUpCheckSeeTheController) {
    attach();
    testing::internal::CaptureStdout();
    // The description opens and closes the controller for itself. SDL counts the openings, so the
    // test's own handle stays valid and can be asked for the name afterwards.
    EXPECT_EQ(runtime_pad_describe(), 1);
    EXPECT_EQ(captured(), "Gamepad: type=ps4 south=cross east=circle west=square north=triangle name=" +
                              std::string(SDL_GameControllerName(controller)) + "\n");
    testing::internal::CaptureStdout();
    // Two slots that are not neighbours show that the slot numbers are printed and not just their
    // count.
    static const VardenneXinputGetState xinput = [](uint32_t slot, VardenneXinputState*) -> uint32_t {
        return slot == 1 || slot == 3 ? 0 : 1167;
    };
    // The folder is never made, so the HID part finds nothing. The second call has no XInput query
    // and therefore leaves out the slots.
    check_gamepads(scratch("no-hid").c_str(), xinput);
    check_gamepads(scratch("no-hid").c_str(), nullptr);
    EXPECT_EQ(captured(), "Vardenne: pad check: 1 gamepad(s) ready, XInput slot(s): 1 3\n"
                          "Vardenne: pad check: 1 gamepad(s) ready\n");
    // The subsystems the pad code started are shut down again: the test's own stay up.
    EXPECT_NE(SDL_WasInit(SDL_INIT_GAMECONTROLLER), 0u);
}

TEST(PadDescribe, NoControllerSaysNone) {
    testing::internal::CaptureStdout();
    // With no controller present this takes all 30 rounds before it gives up.
    EXPECT_EQ(runtime_pad_describe(), 0);
    EXPECT_EQ(captured(), "Gamepad: none\n");
}

}  // namespace
} // namespace pad_test
