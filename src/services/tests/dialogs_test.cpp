// The dialog state machines, with a window of the test's own standing in for the overlay's
// choice list and text entry (these definitions take the place of the GPU half's).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "file/file.h"
#include "import_names.h"
#include "savedata/savedata.h"
#include "services/dialogs.h"
#include "services/services.h"
#include "services/tests/save_tree.h"

namespace {

bool window = false;
std::string choice_title;
std::vector<std::string> choice_items, choice_images;
// The value the choice list reports when polled: -1 leaves the dialog running, -2 cancels it, and
// zero or more is the index of the chosen entry, counting the new-save entry if there is one.
int choice_answer = -1;
std::string typed;
// 0 while the user is still typing, 1 once the text is accepted, 2 when the entry is cancelled.
int text_state = 0;
std::string text_initial, text_title;

}  // namespace

// Returning 0 tells the dialog that the list could not be shown. The strings are copied, because
// the assertions read them after the caller's arrays may be gone.
extern "C" int ps4gpu_choice_begin(const char* title, const char** items, const char** images, int count, int focus) {
    if (!window || count < 1) return 0;
    choice_title = title;
    choice_items.assign(items, items + count);
    choice_images.clear();
    // An entry may have no image. The null pointer is replaced by a marker, since a std::string
    // cannot be built from null.
    for (int i = 0; i < count; ++i) choice_images.emplace_back(images[i] ? images[i] : "(none)");
    return 1;
}
extern "C" int ps4gpu_choice_poll(void) { return choice_answer; }
extern "C" int ps4gpu_text_input_begin(const char* initial, const char* prompt) {
    if (!window) return 0;
    text_initial = initial;
    text_title = prompt;
    return 1;
}
// The typed text is written on each poll while there is a window, whatever the state returned.
// Without a window the answer is 2 and `out` is left untouched.
extern "C" int ps4gpu_text_input_poll(char* out, uint64_t size) {
    if (!window) return 2;
    std::snprintf(out, size, "%s", typed.c_str());
    return text_state;
}

namespace {

namespace fs = std::filesystem;
using namespace services::dialogs;
using Call = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

// Calls a handler the way a guest would reach it: the readable name is looked up to get its import
// name, which is resolved to an address and called with six integer arguments, the unused ones
// zero. The result is cut to a signed 32 bits so that it compares directly with the error codes.
int32_t call(const char* name, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    const auto* row = runtime::import_names::find_symbol(name);
    EXPECT_NE(row, nullptr) << name;
    auto f = reinterpret_cast<Call>(runtime_services_resolve(std::string(row->import_name).c_str()));
    EXPECT_NE(f, nullptr) << name;
    return static_cast<int32_t>(f(a, b, c, d, 0, 0));
}
uint64_t arg(const void* p) { return reinterpret_cast<uintptr_t>(p); }

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        services::dialogs::reset_for_tests();
        window = false;
        choice_answer = -1;
        text_state = 0;
        unsetenv("VARDENNE_IME_TEXT");
        unsetenv("VARDENNE_DIAG_SAVE");
    }
};

// Walks one dialog through its status values: 0 before Initialize and after Terminate, 1 once
// initialised, 2 while running and 3 when finished. The order of the calls matters, as each
// expectation depends on the state left by the calls before it.
TEST_F(Dialogs, MessageDialog) {
    uint8_t param[128] = {};
    // Filled with 9 so that the zeros expected later must have been written by GetResult.
    uint32_t result[2] = {9, 9};
    EXPECT_EQ(call("sceMsgDialogOpen", arg(param)), kErrorNotInitialized);
    EXPECT_EQ(call("sceMsgDialogTerminate"), kErrorNotInitialized);
    ASSERT_EQ(call("sceMsgDialogInitialize"), 0);
    EXPECT_EQ(call("sceMsgDialogInitialize"), kErrorInitialized);
    EXPECT_EQ(call("sceMsgDialogGetStatus"), 1);
    // A refused Open leaves the dialog initialised but not finished, which is why the GetResult
    // after it reports kErrorNotFinished.
    EXPECT_EQ(call("sceMsgDialogOpen", 0), kErrorNull);
    EXPECT_EQ(call("sceMsgDialogGetResult", arg(result)), kErrorNotFinished);

    // Mode 1 finishes at once: closing it is refused, its button is 1.
    param[56] = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(call("sceMsgDialogOpen", arg(param)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: MsgDialog opened; completed immediately (no dialog UI yet)\n");
    EXPECT_EQ(call("sceMsgDialogUpdateStatus"), 3);
    EXPECT_EQ(call("sceMsgDialogClose"), kErrorNotRunning);
    EXPECT_EQ(call("sceMsgDialogProgressBarSetValue", 0, 50), kErrorNotRunning);
    // The dialog has finished by now, so the only thing wrong with this call is the null pointer.
    EXPECT_EQ(call("sceMsgDialogGetResult", 0), kErrorNull);
    ASSERT_EQ(call("sceMsgDialogGetResult", arg(result)), 0);
    EXPECT_EQ(result[0], 0u);
    EXPECT_EQ(result[1], 1u);

    // Mode 2, a progress bar, runs until closed; its button is then 0.
    param[56] = 2;
    testing::internal::CaptureStdout();
    // A finished dialog can be opened again without a new Initialize.
    EXPECT_EQ(call("sceMsgDialogOpen", arg(param)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: MsgDialog progress bar opened (runs until closed)\n");
    EXPECT_EQ(call("sceMsgDialogGetStatus"), 2);
    EXPECT_EQ(call("sceMsgDialogProgressBarSetValue", 0, 50), 0);
    // Target 0 is the one bar accepted; another target is refused even while the dialog runs.
    EXPECT_EQ(call("sceMsgDialogProgressBarSetValue", 1, 50), kErrorTarget);
    EXPECT_EQ(call("sceMsgDialogGetResult", arg(result)), kErrorNotFinished);
    EXPECT_EQ(call("sceMsgDialogClose"), 0);
    ASSERT_EQ(call("sceMsgDialogGetResult", arg(result)), 0);
    EXPECT_EQ(result[1], 0u);
    EXPECT_EQ(call("sceMsgDialogTerminate"), 0);
    EXPECT_EQ(call("sceMsgDialogGetStatus"), 0);
    EXPECT_EQ(call("sceCommonDialogInitialize"), 0);
}

// Both services share one life cycle, so the handler names are built from a prefix. Unlike the
// message dialog, these accept a null Open parameter and go straight from status 1 to 3.
TEST_F(Dialogs, ProfileAndStoreCompleteAtOnce) {
    for (const char* prefix : {"sceNpProfileDialog", "sceNpCommerceDialog"}) {
        const std::string p = prefix;
        EXPECT_EQ(call((p + "Open").c_str(), 0), kErrorNotInitialized);
        ASSERT_EQ(call((p + "Initialize").c_str()), 0);
        EXPECT_EQ(call((p + "Initialize").c_str()), kErrorInitialized);
        EXPECT_EQ(call((p + "UpdateStatus").c_str()), 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(call((p + "Open").c_str(), 0), 0);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("opened; completed immediately"), std::string::npos);
        EXPECT_EQ(call((p + "UpdateStatus").c_str()), 3);
        EXPECT_EQ(call((p + "Terminate").c_str()), 0);
        EXPECT_EQ(call((p + "Terminate").c_str()), kErrorNotInitialized);
    }
    // The profile dialog was already terminated in the loop, yet GetResult still succeeds and
    // stores 0. The starting value of 5 shows that the store took place.
    int32_t result = 5;
    EXPECT_EQ(call("sceNpProfileDialogGetResult", arg(&result)), 0);
    EXPECT_EQ(result, 0);
}

// Saves made by the save-data library under a user folder made here.
class SaveDialog : public Dialogs {
protected:
    void SetUp() override {
        Dialogs::SetUp();
        ASSERT_NO_FATAL_FAILURE(services_test::start_save_tree("vardenne-dialog-test", root));
        // The three saves differ so that each form of list label is covered: a title alone, a
        // title with a subtitle, and neither, where the directory name has to stand in.
        make("SAVE0001", "Chapter 1", "");
        make("SAVE0002", "Chapter 2", "The harbour");
        make("SAVE0003", "", "");
        ASSERT_EQ(call("sceSaveDataDialogInitialize"), 0);
    }
    void TearDown() override {
        savedata::reset_for_tests();
        fs::remove_all(root);
    }
    // Creates a save and unmounts it again, so that only its files are left for the dialog to
    // find. The output is captured and dropped to keep it out of the test log.
    void make(const char* name, const char* title, const char* subtitle) {
        savedata::MountResult r;
        testing::internal::CaptureStdout();
        ASSERT_NO_FATAL_FAILURE(services_test::mount_new_save(name, title, subtitle, r));
        ASSERT_EQ(savedata::sceSaveDataUmount(r.mount_point), 0);
        testing::internal::GetCapturedStdout();
    }
    // Opens the list over the names, with or without the new-save item.
    int32_t open(uint32_t mode, uint32_t type, std::vector<std::string> names, bool with_new) {
        // The request is laid out by byte offset. The item list holds the names' address at 16,
        // their count at 24 and the new-save item at 32. The parameter holds the mode at 52, the
        // type at 56, the item list's address at 72 and the caller's data at 112. Everything is
        // zeroed first, so nothing carries over from an earlier open in the same test.
        std::memset(dirs, 0, sizeof(dirs));
        // Each name takes a slot of 32 bytes, terminator included, and there are 32 slots, so a
        // test may pass at most 32 names.
        for (size_t i = 0; i < names.size(); ++i) std::snprintf(dirs[i], 32, "%s", names[i].c_str());
        std::memset(items, 0, sizeof(items));
        std::memset(param, 0, sizeof(param));
        // The new-save item is wanted when its address is not null. The address of `items` serves
        // as that non-null value.
        const uint64_t dirs_address = arg(dirs), new_item = with_new ? arg(items) : 0, items_address = arg(items);
        const uint32_t count = static_cast<uint32_t>(names.size());
        std::memcpy(items + 16, &dirs_address, 8);
        std::memcpy(items + 24, &count, 4);
        std::memcpy(items + 32, &new_item, 8);
        std::memcpy(param + 52, &mode, 4);
        std::memcpy(param + 56, &type, 4);
        std::memcpy(param + 72, &items_address, 8);
        // An arbitrary value that the dialog must hand back unchanged in its result, where
        // result() reads it at offset 32.
        const uint64_t user_data = 0xABCDEF;
        std::memcpy(param + 112, &user_data, 8);
        return call("sceSaveDataDialogOpen", arg(param));
    }
    struct Result {
        uint32_t mode;
        int32_t result, button;
        std::string name;
        savedata::Param param;
        uint64_t user_data;
    };
    // Fetches the result of a finished dialog and unpacks it. The caller supplies the addresses
    // for the name and the save's details at 16 and 24; the dialog fills in the mode at 0, the
    // result at 4, the button at 8 and the user data at 32.
    Result result() {
        uint8_t record[64] = {};
        char name[32];
        // Filling the name with 'x' makes an empty name meaningful: it reads as empty only if the
        // dialog wrote a terminator at the start.
        std::memset(name, 'x', sizeof(name));
        Result r{};
        std::memset(&r.param, 0, sizeof(r.param));
        const uint64_t name_address = arg(name), param_address = arg(&r.param);
        std::memcpy(record + 16, &name_address, 8);
        std::memcpy(record + 24, &param_address, 8);
        EXPECT_EQ(call("sceSaveDataDialogGetResult", arg(record)), 0);
        std::memcpy(&r.mode, record, 4);
        std::memcpy(&r.result, record + 4, 4);
        std::memcpy(&r.button, record + 8, 4);
        std::memcpy(&r.user_data, record + 32, 8);
        // The length is bounded, so a name left without a terminator shows up as 32 characters
        // instead of being read past its end.
        r.name = std::string(name, strnlen(name, 32));
        return r;
    }
    fs::path root;
    // These buffers are members because the request holds their addresses, and the dialog may
    // still be running after open() has returned.
    char dirs[32][32];
    uint8_t items[64];
    uint8_t param[128];
};

TEST_F(SaveDialog, ListChoosesASave) {
    window = true;
    testing::internal::CaptureStdout();
    // Mode 1 is the list and type 2 gives it the "Load game" title. Three names and the new-save
    // item make four entries.
    ASSERT_EQ(open(1, 2, {"SAVE0001", "SAVE0002", "SAVE0003"}, true), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: SaveDataDialog list (Load game): 4 entries shown\n");
    EXPECT_EQ(choice_title, "Load game");
    ASSERT_EQ(choice_items.size(), 4u);
    EXPECT_EQ(choice_items[0], "New save");
    EXPECT_EQ(choice_images[0], "(none)");
    // Title and date; title, subtitle and date; a save without a title shows its name.
    EXPECT_EQ(std::count(choice_items[1].begin(), choice_items[1].end(), '\n'), 1);
    // rfind with position 0 tests only for a prefix. Just the "20" that begins the year is
    // compared, because the rest of the date depends on when the test runs.
    EXPECT_EQ(choice_items[1].rfind("Chapter 1\n20", 0), 0u) << choice_items[1];
    EXPECT_EQ(choice_items[2].rfind("Chapter 2\nThe harbour\n20", 0), 0u) << choice_items[2];
    EXPECT_EQ(choice_items[3].rfind("SAVE0003\n", 0), 0u) << choice_items[3];
    EXPECT_NE(choice_images[2].find("SAVE0002.sce_sys/icon0.png"), std::string::npos);

    EXPECT_EQ(call("sceSaveDataDialogUpdateStatus"), 2);
    // `param` serves here only as a non-null address; the call is refused because the list is
    // still open.
    EXPECT_EQ(call("sceSaveDataDialogGetResult", arg(param)), kErrorNotFinished);
    choice_answer = 2;  // the second save
    testing::internal::CaptureStdout();
    // GetStatus polls the list just as UpdateStatus does, so it too can finish the dialog. Entry
    // 2, less one for the new-save item, is index 1 of the names: SAVE0002.
    EXPECT_EQ(call("sceSaveDataDialogGetStatus"), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: SaveDataDialog list: chose SAVE0002\n");
    const Result r = result();
    EXPECT_EQ(r.mode, 1u);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.button, 1);
    EXPECT_EQ(r.name, "SAVE0002");
    EXPECT_STREQ(r.param.title, "Chapter 2");
    EXPECT_STREQ(r.param.subtitle, "The harbour");
    EXPECT_EQ(r.user_data, 0xABCDEFu);
}

TEST_F(SaveDialog, NewSaveCancelAndNoWindow) {
    window = true;
    ASSERT_EQ(open(1, 1, {"SAVE0001", "SAVE0002", "SAVE0003"}, true), 0);
    // Entry 0 is the new-save item. It counts as a success with result 0, but there is no save to
    // name, so the name and title come back empty.
    choice_answer = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(call("sceSaveDataDialogUpdateStatus"), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: SaveDataDialog list: new save\n");
    Result r = result();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.name, "");
    EXPECT_EQ(r.param.title[0], 0);

    ASSERT_EQ(open(1, 3, {"SAVE0001"}, false), 0);
    EXPECT_EQ(choice_title, "Delete save");
    // Cancelling gives result 1, button 0 and an empty name.
    choice_answer = -2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(call("sceSaveDataDialogUpdateStatus"), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: SaveDataDialog list: cancelled\n");
    r = result();
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.button, 0);
    EXPECT_EQ(r.name, "");

    testing::internal::CaptureStdout();
    // With no names and no new-save item there is nothing to choose from, so Open itself finishes
    // the dialog as cancelled and no answer is polled for.
    ASSERT_EQ(open(1, 1, {}, false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: SaveDataDialog list (Save game): no saves, cancelled\n");
    EXPECT_EQ(call("sceSaveDataDialogGetStatus"), 3);
    EXPECT_EQ(result().result, 1);

    // ps4gpu_choice_begin now returns 0, and the dialog must cancel inside Open; otherwise the
    // guest would wait for an answer that cannot come.
    window = false;
    testing::internal::CaptureStdout();
    ASSERT_EQ(open(1, 2, {"SAVE0001"}, false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: SaveDataDialog list (Load game): no overlay to show it on, cancelled\n");
    EXPECT_EQ(result().result, 1);
}

TEST_F(SaveDialog, ImmediateAndProgressModesAndTheTrace) {
    // Turns on the trace for this one Open. It is cleared right after, so the later calls run
    // without it.
    setenv("VARDENNE_DIAG_SAVE", "1", 1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(open(2, 1, {"", "SAVE0002", "SAVE0003"}, false), 0);  // empty names are skipped
    const std::string out = testing::internal::GetCapturedStdout();
    unsetenv("VARDENNE_DIAG_SAVE");
    EXPECT_NE(out.find("SaveTrace: api=sceSaveDataDialogOpen call="), std::string::npos) << out;
    EXPECT_NE(out.find(" mode=2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Runtime: SaveDataDialog opened; completed immediately (no dialog UI yet)\n"), std::string::npos);
    EXPECT_NE(out.find("result=0x00000000 status=3 sample=paired"), std::string::npos) << out;
    // Nobody chooses in this mode: the first name that is not empty, SAVE0002, is reported as if
    // accepted with button 1.
    Result r = result();
    EXPECT_EQ(r.button, 1);
    EXPECT_EQ(r.name, "SAVE0002");
    EXPECT_STREQ(r.param.title, "Chapter 2");

    // Mode 5 acts like the message dialog's progress bar: it stays at status 2 until closed, and
    // its button is then 0. The save's name is still reported.
    ASSERT_EQ(open(5, 1, {"SAVE0001"}, false), 0);
    EXPECT_EQ(call("sceSaveDataDialogGetStatus"), 2);
    EXPECT_EQ(call("sceSaveDataDialogProgressBarSetValue", 0, 10), 0);
    EXPECT_EQ(call("sceSaveDataDialogClose"), 0);
    r = result();
    EXPECT_EQ(r.button, 0);
    EXPECT_EQ(r.name, "SAVE0001");
    EXPECT_EQ(call("sceSaveDataDialogIsReadyToDisplay"), 1);
    EXPECT_EQ(call("sceSaveDataDialogTerminate"), 0);
    // The parameter is the one accepted by the last open, so the refusal comes from Terminate
    // alone.
    EXPECT_EQ(call("sceSaveDataDialogOpen", arg(param)), kErrorNotInitialized);
}

// Python's codecs as the oracle of the UTF conversions, where they define a result.
std::string python(const std::string& code) {
    const std::string command = std::string(VARDENNE_PYTHON) + " -c \"" + code + "\"";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Lower-case hex with two digits per byte, the same form as Python's bytes.hex(), so the two can
// be compared as strings.
std::string hex(const void* data, size_t size) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof(two), "%02x", static_cast<const uint8_t*>(data)[i]);
        out += two;
    }
    return out;
}

TEST(TextConversion, AgainstPythonCodecs) {
    // The texts cover UTF-8 sequences of one, two, three and four bytes; the four-byte one needs a
    // surrogate pair in UTF-16.
    const std::vector<std::string> texts = {"Player", "caf\xc3\xa9", "\xe2\x82\xac 5", "\xf0\x9f\x98\x80 ok",
                                            "\xe6\x97\xa5\xe6\x9c\xac"};
    // One Python run converts all the texts and prints one line for each. They are sent as hex, so
    // neither the shell's quoting nor its encoding can alter them.
    std::string command = "[print(bytes.fromhex(h).decode('utf-8').encode('utf-16-le').hex()) for h in [";
    for (const std::string& t : texts) command.append("'").append(hex(t.data(), t.size())).append("',");
    command += "]]";
    const std::string expected = python(command);
    size_t at = 0;
    for (const std::string& t : texts) {
        const size_t end = expected.find('\n', at);
        const std::string want = expected.substr(at, end - at);
        at = end + 1;
        char16_t units[64];
        const uint32_t n = utf8_to_utf16(t.c_str(), units, 63);
        // The units are compared as they lie in memory, which matches utf-16-le on a little-endian
        // host. For example, the bytes c3 a9 become the unit 0x00E9, seen as "e900". The limit of
        // 63 leaves one of the 64 units for the terminator.
        EXPECT_EQ(hex(units, n * 2), want) << t;
        EXPECT_EQ(units[n], 0);
        // And back.
        char back[128];
        utf16_to_utf8(units, n, back, sizeof(back));
        EXPECT_EQ(std::string(back), t);
    }
    // A lone surrogate is written on its own, as Python's surrogatepass writes it.
    const char16_t lone[] = {u'a', 0xD83D, u'b', 0xDC00, 0};
    char out[32];
    // The length of 10 is more than the array holds; the conversion has to stop at the zero unit
    // after four. 0xD83D is followed by 'b', not by a low surrogate, so it becomes ed a0 bd by
    // itself, and 0xDC00 becomes ed b0 80.
    utf16_to_utf8(lone, 10, out, sizeof(out));
    EXPECT_EQ(hex(out, std::strlen(out)),
              python("print('a\\ud83db\\udc00'.encode('utf-8','surrogatepass').hex(), end='')"));
}

TEST(TextConversion, EdgesWithoutAnOracle) {
    char16_t units[8];
    // Filled with a non-zero pattern so that a terminator found later must have been written by
    // the conversion.
    std::memset(units, 0x55, sizeof(units));
    // An emoji needs two units: with room for one, nothing is stored but the terminator.
    EXPECT_EQ(utf8_to_utf16("\xf0\x9f\x98\x80", units, 1), 0u);
    EXPECT_EQ(units[0], 0);
    // Cut-short sequences keep the bits gathered so far.
    EXPECT_EQ(utf8_to_utf16("\xc3" "A", units, 4), 2u);
    EXPECT_EQ(units[0], 0x03);
    EXPECT_EQ(units[1], u'A');
    EXPECT_EQ(utf8_to_utf16("\xe2\x82", units, 4), 1u);
    EXPECT_EQ(units[0], 0x82);  // 0x2 << 6 | 0x02
    // At most max_length units, then the terminator.
    EXPECT_EQ(utf8_to_utf16("abcdef", units, 3), 3u);
    EXPECT_EQ(units[3], 0);
    // The UTF-8 side stops while fewer than five bytes of room remain.
    const char16_t text[] = {u'a', u'b', u'c', u'd', u'e', u'f', 0};
    char out[8];
    utf16_to_utf8(text, 6, out, sizeof(out));
    EXPECT_STREQ(out, "abcd");  // "e" would leave 4 bytes: fewer than five
    // `out` still holds "abcd", so this also shows that a null input writes an empty string.
    utf16_to_utf8(nullptr, 6, out, sizeof(out));
    EXPECT_STREQ(out, "");
}

class Keyboard : public Dialogs {
protected:
    // Builds the keyboard's request by offset: the length limit at 36, the text buffer's address
    // at 40 and the title's at 72. The buffer needs room for max_length units and a terminator. A
    // null title is passed on as address 0.
    int32_t init(char16_t* buffer, uint32_t max_length, const char16_t* title = nullptr) {
        std::memset(param, 0, sizeof(param));
        const uint64_t b = arg(buffer), t = arg(title);
        std::memcpy(param + 36, &max_length, 4);
        std::memcpy(param + 40, &b, 8);
        std::memcpy(param + 72, &t, 8);
        return call("sceImeDialogInit", arg(param));
    }
    uint8_t param[96];
};

TEST_F(Keyboard, PresetTextAndItsEmptyForm) {
    char16_t buffer[16] = u"old";
    // A preset text answers the keyboard during Init, so the status is already 2, finished,
    // without a window or any polling.
    setenv("VARDENNE_IME_TEXT", "Ren\xc3\xa9", 1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(init(buffer, 15), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: ImeDialog text: Ren\xc3\xa9\n");
    EXPECT_EQ(std::u16string(buffer), u"René");
    EXPECT_EQ(call("sceImeDialogGetStatus"), 2);
    int32_t end = 9;
    EXPECT_EQ(call("sceImeDialogGetResult", arg(&end)), 0);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(call("sceImeDialogTerm"), 0);
    // A variable that is set but empty still counts as an answer: it clears the buffer, which held
    // the earlier text.
    setenv("VARDENNE_IME_TEXT", "", 1);
    ASSERT_EQ(init(buffer, 15), 0);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(call("sceImeDialogGetStatus"), 2);
}

TEST_F(Keyboard, TypedAcceptedCancelledOrWithoutWindow) {
    char16_t buffer[8] = {};
    // A null buffer, a zero length and a null parameter are all refused with the same code, and no
    // dialog is started by them.
    EXPECT_EQ(init(nullptr, 7), kImeParameter);
    EXPECT_EQ(init(buffer, 0), kImeParameter);
    EXPECT_EQ(call("sceImeDialogInit", 0), kImeParameter);
    EXPECT_EQ(call("sceImeDialogGetResult", 0), kImeNoResult);

    window = true;
    const char16_t title[] = u"Name";
    ASSERT_EQ(init(buffer, 7, title), 0);
    EXPECT_EQ(text_initial, "Player");  // an empty buffer offers the user's name
    EXPECT_EQ(text_title, "Name");
    // Only one keyboard can be open at a time. Status 1 means that it is still waiting for the
    // user.
    EXPECT_EQ(init(buffer, 7), kImeBusy);
    EXPECT_EQ(call("sceImeDialogGetStatus"), 1);
    typed = "Ada Lovelace";
    text_state = 1;
    EXPECT_EQ(call("sceImeDialogGetStatus"), 2);
    EXPECT_EQ(std::u16string(buffer), u"Ada Lov");  // cut to max_length
    EXPECT_EQ(call("sceImeDialogAbort"), 0);

    // Back to typing before the next Init; otherwise the first poll would see the earlier
    // acceptance again.
    text_state = 0;
    ASSERT_EQ(init(buffer, 7), 0);
    EXPECT_EQ(text_initial, "Ada Lov");
    text_state = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(call("sceImeDialogGetStatus"), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: ImeDialog cancelled\n");
    int32_t end = 9;
    // The end code tells the two endings apart, as the status is 2 for both: 0 for accepted text,
    // 1 for a cancelled entry.
    EXPECT_EQ(call("sceImeDialogGetResult", arg(&end)), 0);
    EXPECT_EQ(end, 1);
    EXPECT_EQ(std::u16string(buffer), u"Ada Lov");
    EXPECT_EQ(call("sceImeDialogTerm"), 0);

    window = false;
    ASSERT_EQ(init(buffer, 7), 0);  // accepted with its initial text
    EXPECT_EQ(call("sceImeDialogGetStatus"), 2);
    EXPECT_EQ(std::u16string(buffer), u"Ada Lov");
}

TEST_F(Keyboard, UsbKeyboardIsRefused) {
    uint8_t p[32] = {};
    const uint64_t handler = 0x1234;
    std::memcpy(p + 16, &handler, 8);
    // The first row is a well-formed request, and even that is refused, with kImeParameter. Each
    // other row changes one thing, the handler, the option, the user or a reserved byte, and
    // expects the code for that fault.
    const struct {
        int32_t user;
        uint32_t option;
        uint64_t handler;
        int reserved_byte;  // -1: none set
        int32_t result;
    } cases[] = {
        {1, 0, 0x1234, -1, kImeParameter}, {1, 0, 0, -1, static_cast<int32_t>(0x80BC0022)},
        {1, 0x40, 0x1234, -1, static_cast<int32_t>(0x80BC0015)}, {2, 0, 0x1234, -1, static_cast<int32_t>(0x80BC0010)},
        {1, 0, 0x1234, 5, static_cast<int32_t>(0x80BC0032)}, {1, 0, 0x1234, 30, static_cast<int32_t>(0x80BC0032)},
    };
    for (const auto& c : cases) {
        std::memset(p, 0, sizeof(p));
        std::memcpy(p, &c.option, 4);
        std::memcpy(p + 16, &c.handler, 8);
        // Bytes 5 and 30 lie on either side of the handler at 16 to 23, so the reserved areas
        // before and after it are both checked.
        if (c.reserved_byte >= 0) p[c.reserved_byte] = 1;
        EXPECT_EQ(call("sceImeKeyboardOpen", static_cast<uint64_t>(c.user), arg(p)), c.result) << c.option;
    }
    EXPECT_EQ(call("sceImeKeyboardOpen", 1, 0), static_cast<int32_t>(0x80BC0031));
}

}  // namespace
