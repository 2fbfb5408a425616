/*
 * Answers the PS4 dialog calls for messages, saved games, profiles, the store and text entry
 * through a name-to-handler table. All but text entry keep a small record that starts at none and
 * moves to initialized on initialize; an open then either finishes at once or leaves the dialog
 * running. A save list and text entry are shown through overlay hooks and move forward when the
 * program asks for the status, because the polling happens there. Opening the save dialog clears
 * its state, which the status and result calls then read. Message and save-data handlers wrap
 * their work in a trace pair.
 */
#include "services/dialogs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/import_table.h"
#include "savedata/savedata.h"
#include "savedata/trace.h"

// The overlay's choice list and the window's text entry (the GPU half); a build or a run without
// it answers as a run without a window.
extern "C" {
// Nonzero means the list is on screen. These symbols are weak, so an undefined one has a null
// address and each use has to test it before the call.
int ps4gpu_choice_begin(const char* title, const char** items, const char** images, int count, int focus)
    __attribute__((weak));
// Read by poll_save_list as -1 while the user is still choosing, another negative value for a
// cancelled list, otherwise the index of the chosen entry.
int ps4gpu_choice_poll(void) __attribute__((weak));
int ps4gpu_text_input_begin(const char* initial, const char* prompt) __attribute__((weak));
// Read by ime_status as 0 while typing goes on, 1 when the text in `out` is accepted, anything
// else as cancelled.
int ps4gpu_text_input_poll(char* out, uint64_t size) __attribute__((weak));
}

namespace services::dialogs {
namespace {

enum Status : int32_t { kNone = 0, kInitialized = 1, kRunning = 2, kFinished = 3 };

// `status` is a plain int32_t because handlers return it directly. `button` is 1 after an
// immediate completion or a choice, 0 for a progress bar or a cancelled list.
struct Dialog {
    const char* name;
    bool initialized = false;
    int32_t status = kNone;
    int32_t button = 0;
};

Dialog msg_dialog{"MsgDialog"}, save_dialog_record{"SaveDataDialog"}, profile_dialog{"NpProfileDialog"},
    store_dialog{"NpCommerceDialog"};

constexpr int kMaxNames = 32;
constexpr size_t kNameSize = 32;

// Lasts from one open to the next, so the result can still be read after the dialog finishes.
// `labels` and `icons` have one slot more than `dirs`, for the new-save entry, and sit here
// because the overlay is handed pointers to them.
struct SaveDialog {
    uint32_t mode = 0;
    int32_t result = 0;
    uint64_t user_data = 0;
    char dirs[kMaxNames][kNameSize] = {};
    int dir_count = 0;
    bool has_new = false;
    bool choosing = false;
    char labels[kMaxNames + 1][200] = {};
    char icons[kMaxNames + 1][720] = {};
} save_state;

// `buffer` belongs to the program: init remembers it and accepted text is written to it later, so
// it must stay valid until then.
struct Ime {
    bool running = false;
    bool finished = false;
    int32_t end_status = 0;
    char16_t* buffer = nullptr;
    uint32_t max_length = 0;
} ime;

// Trace records of the message and save-data dialog functions.
RuntimeSaveTraceApi t_common, t_msg_init, t_msg_open, t_msg_update, t_msg_get, t_msg_term, t_msg_close, t_msg_bar,
    t_msg_result, t_save_init, t_save_open, t_save_update, t_save_get, t_save_term, t_save_close, t_save_bar,
    t_save_result, t_save_ready;

// Copying the bytes allows a field at whatever offset without alignment or aliasing trouble. The
// base must not be null; callers test it first.
template <typename T>
T read(const void* base, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(T));
    return value;
}
template <typename T>
void write(void* base, size_t offset, T value) {
    std::memcpy(static_cast<uint8_t*>(base) + offset, &value, sizeof(T));
}

// A second initialize without a terminate in between is refused and leaves the status alone, so it
// can't reset a running dialog.
int32_t initialize(Dialog& d) {
    if (d.initialized) return kErrorInitialized;
    d.initialized = true;
    d.status = kInitialized;
    return 0;
}
// Works from every status, running included; afterwards open is refused until the next initialize.
int32_t terminate(Dialog& d) {
    if (!d.initialized) return kErrorNotInitialized;
    d.initialized = false;
    d.status = kNone;
    return 0;
}
// A second close gets the not-running error, because the first one moved the status on.
int32_t close(Dialog& d) {
    if (d.status != kRunning) return kErrorNotRunning;
    d.status = kFinished;
    return 0;
}
// Only target 0 is accepted. The status is tested first, so a wrong target on a dialog that isn't
// running still gets the not-running error.
int32_t progress(const Dialog& d, uint32_t target) {
    if (d.status != kRunning) return kErrorNotRunning;
    return target != 0 ? kErrorTarget : 0;
}
// Running is skipped: the first status call after open already sees finished.
void complete_now(Dialog& d) {
    std::printf("Runtime: %s opened; completed immediately (no dialog UI yet)\n", d.name);
    d.status = kFinished;
    d.button = 1;
}
// Nothing here ends the dialog by itself. The program sees running until it calls close, and the
// result then carries button 0.
void progress_bar(Dialog& d) {
    std::printf("Runtime: %s progress bar opened (runs until closed)\n", d.name);
    d.status = kRunning;
    d.button = 0;
}

// Message dialog.
PS4_SYSV_ABI int32_t common_initialize() noexcept {
    const auto call = runtime_save_trace_begin(t_common, "sceCommonDialogInitialize", false, "%s", "");
    return runtime_save_trace_end(call, 0, 0);
}
PS4_SYSV_ABI int32_t msg_initialize() noexcept {
    const auto call = runtime_save_trace_begin(t_msg_init, "sceMsgDialogInitialize", false, "%s", "");
    // This needs its own statement because it changes the status passed below; as arguments of one
    // call, the two would be evaluated in an unspecified order.
    const int32_t r = initialize(msg_dialog);
    return runtime_save_trace_end(call, r, msg_dialog.status);
}
PS4_SYSV_ABI int32_t msg_open(const void* param) noexcept {
    // Null is read as mode 0, so the call can be traced before it is rejected below.
    const uint32_t mode = param ? read<uint32_t>(param, 56) : 0;
    const auto call = runtime_save_trace_begin(t_msg_open, "sceMsgDialogOpen", false, "param=%p mode=%u", param, mode);
    // Null outranks a missing initialize. The status itself isn't tested, so a finished dialog can
    // be opened again without a terminate and initialize.
    int32_t r = 0;
    if (param == nullptr)
        r = kErrorNull;
    else if (!msg_dialog.initialized)
        r = kErrorNotInitialized;
    else if (mode == 2)
        progress_bar(msg_dialog);
    else
        complete_now(msg_dialog);
    return runtime_save_trace_end(call, r, msg_dialog.status);
}
PS4_SYSV_ABI int32_t msg_update_status() noexcept {
    const auto call = runtime_save_trace_begin(t_msg_update, "sceMsgDialogUpdateStatus", true, "%s", "");
    return runtime_save_trace_end(call, msg_dialog.status, msg_dialog.status);
}
PS4_SYSV_ABI int32_t msg_get_status() noexcept {
    const auto call = runtime_save_trace_begin(t_msg_get, "sceMsgDialogGetStatus", true, "%s", "");
    return runtime_save_trace_end(call, msg_dialog.status, msg_dialog.status);
}
PS4_SYSV_ABI int32_t msg_terminate() noexcept {
    const auto call = runtime_save_trace_begin(t_msg_term, "sceMsgDialogTerminate", false, "%s", "");
    const int32_t r = terminate(msg_dialog);
    return runtime_save_trace_end(call, r, msg_dialog.status);
}
PS4_SYSV_ABI int32_t msg_close() noexcept {
    const auto call = runtime_save_trace_begin(t_msg_close, "sceMsgDialogClose", false, "%s", "");
    const int32_t r = close(msg_dialog);
    return runtime_save_trace_end(call, r, msg_dialog.status);
}
PS4_SYSV_ABI int32_t msg_progress(uint32_t target, uint32_t value) noexcept {
    const auto call = runtime_save_trace_begin(t_msg_bar, "sceMsgDialogProgressBarSetValue", true,
                                               "target=%u value=%u", target, value);
    return runtime_save_trace_end(call, progress(msg_dialog, target), msg_dialog.status);
}
PS4_SYSV_ABI int32_t msg_result(void* result) noexcept {
    const auto call = runtime_save_trace_begin(t_msg_result, "sceMsgDialogGetResult", false, "result_ptr=%p", result);
    int32_t r = 0;
    // The status is tested before the pointer, so null on an unfinished dialog gets the
    // not-finished error.
    if (msg_dialog.status != kFinished)
        r = kErrorNotFinished;
    else if (result == nullptr)
        r = kErrorNull;
    else {
        // Only the first 8 bytes are filled, a zero at offset 0 and the button at 4; the rest
        // stays as the program left it.
        write<int32_t>(result, 0, 0);
        write<int32_t>(result, 4, msg_dialog.button);
    }
    return runtime_save_trace_end(call, r, msg_dialog.status);
}

// Save-data dialog.
void list_line(const char* title, const char* what) {
    std::printf("Runtime: SaveDataDialog list (%s): %s\n", title, what);
}

// Result 1 makes save_result leave the name blank even when `dirs` holds entries, as it does when
// the overlay can't show the list.
void finish_cancelled() {
    save_state.result = 1;
    save_dialog_record.status = kFinished;
    save_dialog_record.button = 0;
}

PS4_SYSV_ABI int32_t save_initialize() noexcept {
    const auto call = runtime_save_trace_begin(t_save_init, "sceSaveDataDialogInitialize", false, "%s", "");
    const int32_t r = initialize(save_dialog_record);
    return runtime_save_trace_end(call, r, save_dialog_record.status);
}

// Fills save_state from the parameter block, then goes by mode: 1 is a list, 5 a progress bar, and
// others finish at once. The caller has already checked for null and for initialization. A
// cancelled list still returns 0; the program learns of it from the status and result calls.
int32_t open_save_list(const void* param) {
    SaveDialog& s = save_state;
    // Besides dropping the last choice, this zeroes the name slots, which the copy below relies on
    // for its terminators.
    s = SaveDialog{};
    s.mode = read<uint32_t>(param, 52);
    s.user_data = read<uint64_t>(param, 112);
    const auto* items = reinterpret_cast<const uint8_t*>(read<uint64_t>(param, 72));
    if (items != nullptr) {
        const auto* names = reinterpret_cast<const char*>(read<uint64_t>(items, 16));
        const uint32_t count = read<uint32_t>(items, 24);
        // Names sit back to back in 32-byte slots. Empty slots are skipped, so `i` and dir_count
        // can differ: "A", "", "B" gives A at 0 and B at 1. Names beyond the 32nd kept one are
        // dropped.
        for (uint32_t i = 0; names != nullptr && i < count && s.dir_count < kMaxNames; ++i) {
            const char* name = names + size_t{i} * kNameSize;
            // At most 31 bytes are taken, so the last byte of a slot stays zero even when the
            // source has no terminator.
            const size_t length = strnlen(name, kNameSize - 1);
            if (length == 0) continue;
            std::memcpy(s.dirs[s.dir_count++], name, length);
        }
        s.has_new = read<uint64_t>(items, 32) != 0;
    }
    // The names gathered above still count in the other modes: save_result reports the first one.
    if (s.mode != 1) {
        if (s.mode == 5)
            progress_bar(save_dialog_record);
        else
            complete_now(save_dialog_record);
        return 0;
    }
    const uint32_t type = read<uint32_t>(param, 56);
    const char* title = type == 1 ? "Save game" : type == 2 ? "Load game" : "Delete save";
    // With nothing to pick, the list ends inside open, so the program's next status call sees
    // finished and doesn't wait for an answer.
    if (s.dir_count == 0 && !s.has_new) {
        list_line(title, "no saves, cancelled");
        finish_cancelled();
        return 0;
    }
    const char* texts[kMaxNames + 1];
    const char* icons[kMaxNames + 1];
    int entries = 0;
    // The new-save entry takes index 0 and moves each save down by one, which poll_save_list
    // undoes when it maps the choice back.
    if (s.has_new) {
        std::snprintf(s.labels[entries], sizeof(s.labels[0]), "New save");
        texts[entries] = s.labels[entries];
        icons[entries] = nullptr;
        ++entries;
    }
    for (int i = 0; i < s.dir_count; ++i, ++entries) {
        savedata::Param p;
        // A save whose details can't be read is still listed; its label is then made with null in
        // place of the details.
        const bool described = runtime_savedata_param(1, s.dirs[i], &p) == 0;
        savedata::list_label(described ? &p : nullptr, s.dirs[i], s.labels[entries], sizeof(s.labels[0]));
        texts[entries] = s.labels[entries];
        icons[entries] = runtime_savedata_icon(1, s.dirs[i], s.icons[entries], sizeof(s.icons[0])) == 0
                             ? s.icons[entries]
                             : nullptr;
    }
    // The address test must stay first, as an undefined weak function can't be called. A refusal
    // by the overlay is handled like its absence.
    if (ps4gpu_choice_begin != nullptr && ps4gpu_choice_begin(title, texts, icons, entries, 0) != 0) {
        std::printf("Runtime: SaveDataDialog list (%s): %d entries shown\n", title, entries);
        s.choosing = true;
        save_dialog_record.status = kRunning;
    } else {
        list_line(title, "no overlay to show it on, cancelled");
        finish_cancelled();
    }
    return 0;
}

PS4_SYSV_ABI int32_t save_open(const void* param) noexcept {
    const uint32_t mode = param ? read<uint32_t>(param, 52) : 0;
    const auto call =
        runtime_save_trace_begin(t_save_open, "sceSaveDataDialogOpen", false, "param=%p mode=%u", param, mode);
    int32_t r = 0;
    if (param == nullptr)
        r = kErrorNull;
    else if (!save_dialog_record.initialized)
        r = kErrorNotInitialized;
    else
        r = open_save_list(param);
    return runtime_save_trace_end(call, r, save_dialog_record.status);
}

// Both save status calls go through here, so either one can finish the dialog. When no list is
// shown, it just reports the record.
int32_t poll_save_list() {
    SaveDialog& s = save_state;
    if (!s.choosing) return save_dialog_record.status;
    // A missing hook gives -2, which lands in the cancelled branch; -1 would keep the dialog
    // running for good.
    const int choice = ps4gpu_choice_poll != nullptr ? ps4gpu_choice_poll() : -2;
    if (choice == -1) return save_dialog_record.status;
    s.choosing = false;
    save_dialog_record.status = kFinished;
    if (choice < 0) {
        s.result = 1;
        save_dialog_record.button = 0;
        std::printf("Runtime: SaveDataDialog list: %s%s\n", "cancelled", "");
        return save_dialog_record.status;
    }
    save_dialog_record.button = 1;
    // With a new-save entry, choice 0 becomes -1, which names no save, and choice 3 becomes 2.
    // Without one, the choice is the index itself.
    const int index = s.has_new ? choice - 1 : choice;
    // The name is copied out before slot 0 is wiped, or choosing the save in slot 0 would lose it.
    char chosen[kNameSize] = "";
    if (index >= 0 && index < s.dir_count) std::memcpy(chosen, s.dirs[index], kNameSize);
    // The chosen save becomes the first name; the new-save entry leaves no name.
    std::memset(s.dirs[0], 0, kNameSize);
    std::memcpy(s.dirs[0], chosen, kNameSize);
    // A zero count tells save_result that there is no name to report.
    if (chosen[0] == '\0') s.dir_count = 0;
    std::printf("Runtime: SaveDataDialog list: %s%s\n", chosen[0] != '\0' ? "chose " : "new save", chosen);
    return save_dialog_record.status;
}

PS4_SYSV_ABI int32_t save_update_status() noexcept {
    const auto call = runtime_save_trace_begin(t_save_update, "sceSaveDataDialogUpdateStatus", true, "%s", "");
    const int32_t status = poll_save_list();
    return runtime_save_trace_end(call, status, status);
}
PS4_SYSV_ABI int32_t save_get_status() noexcept {
    const auto call = runtime_save_trace_begin(t_save_get, "sceSaveDataDialogGetStatus", true, "%s", "");
    const int32_t status = poll_save_list();
    return runtime_save_trace_end(call, status, status);
}
PS4_SYSV_ABI int32_t save_terminate() noexcept {
    const auto call = runtime_save_trace_begin(t_save_term, "sceSaveDataDialogTerminate", false, "%s", "");
    const int32_t r = terminate(save_dialog_record);
    return runtime_save_trace_end(call, r, save_dialog_record.status);
}
PS4_SYSV_ABI int32_t save_close() noexcept {
    const auto call = runtime_save_trace_begin(t_save_close, "sceSaveDataDialogClose", false, "%s", "");
    const int32_t r = close(save_dialog_record);
    return runtime_save_trace_end(call, r, save_dialog_record.status);
}
PS4_SYSV_ABI int32_t save_progress(uint32_t target, uint32_t rate) noexcept {
    const auto call = runtime_save_trace_begin(t_save_bar, "sceSaveDataDialogProgressBarSetValue", true,
                                               "target=%u rate=%u", target, rate);
    return runtime_save_trace_end(call, progress(save_dialog_record, target), save_dialog_record.status);
}
PS4_SYSV_ABI int32_t save_result(void* result) noexcept {
    const auto call =
        runtime_save_trace_begin(t_save_result, "sceSaveDataDialogGetResult", false, "result_ptr=%p", result);
    int32_t r = 0;
    if (save_dialog_record.status != kFinished) {
        r = kErrorNotFinished;
    } else if (result == nullptr) {
        r = kErrorNull;
    } else {
        // `result` is input as well as output: offsets 16 and 24 hold pointers supplied by the
        // program, so they are read, not written.
        const SaveDialog& s = save_state;
        write<uint32_t>(result, 0, s.mode);
        write<int32_t>(result, 4, s.result);
        write<int32_t>(result, 8, save_dialog_record.button);
        char name[kNameSize] = "";
        // A cancelled list or a new save leaves the name empty. Otherwise slot 0 has the answer:
        // the chosen save for a list, the first kept name for other modes.
        if (s.result == 0 && s.dir_count > 0) std::memcpy(name, s.dirs[0], kNameSize - 1);
        if (auto* out = reinterpret_cast<char*>(read<uint64_t>(result, 16))) {
            // The program's buffer must hold 32 bytes, since all of them are cleared so that no
            // old text remains behind a shorter name.
            std::memset(out, 0, kNameSize);
            std::memcpy(out, name, strnlen(name, kNameSize - 1));
        }
        // Skipped without a name, so after a cancel or a new save the block keeps its contents.
        if (auto* param = reinterpret_cast<savedata::Param*>(read<uint64_t>(result, 24)); param && name[0] != '\0')
            (void)runtime_savedata_param(1, name, param);
        write<uint64_t>(result, 32, s.user_data);
    }
    return runtime_save_trace_end(call, r, save_dialog_record.status);
}
PS4_SYSV_ABI int32_t save_ready() noexcept {
    const auto call = runtime_save_trace_begin(t_save_ready, "sceSaveDataDialogIsReadyToDisplay", true, "%s", "");
    return runtime_save_trace_end(call, 1, save_dialog_record.status);
}

// Profile and store dialogs.
PS4_SYSV_ABI int32_t profile_initialize() noexcept { return initialize(profile_dialog); }
PS4_SYSV_ABI int32_t store_initialize() noexcept { return initialize(store_dialog); }
// Unlike complete_now, this checks initialization itself and leaves `button` alone, which no
// profile or store handler reports.
int32_t open_at_once(Dialog& d) {
    if (!d.initialized) return kErrorNotInitialized;
    std::printf("Runtime: %s opened; completed immediately (no dialog UI yet)\n", d.name);
    d.status = kFinished;
    return 0;
}
PS4_SYSV_ABI int32_t profile_open(const void*) noexcept { return open_at_once(profile_dialog); }
PS4_SYSV_ABI int32_t store_open(const void*) noexcept { return open_at_once(store_dialog); }
PS4_SYSV_ABI int32_t profile_status() noexcept { return profile_dialog.status; }
PS4_SYSV_ABI int32_t store_status() noexcept { return store_dialog.status; }
PS4_SYSV_ABI int32_t profile_terminate() noexcept { return terminate(profile_dialog); }
PS4_SYSV_ABI int32_t store_terminate() noexcept { return terminate(store_dialog); }
// Succeeds whatever the dialog's status, and accepts null.
PS4_SYSV_ABI int32_t profile_result(int32_t* result) noexcept {
    if (result != nullptr) *result = 0;
    return 0;
}

// Keyboard dialog.
void ime_complete(bool accepted, const char* text) {
    // Cancelling skips this, so the program's text stays as it was. The conversion can write
    // max_length units and then a terminator, so the buffer needs room for max_length + 1.
    if (accepted && ime.buffer != nullptr && ime.max_length != 0) (void)utf8_to_utf16(text, ime.buffer, ime.max_length);
    ime.end_status = accepted ? 0 : 1;
    ime.running = false;
    ime.finished = true;
    if (accepted)
        std::printf("Runtime: ImeDialog %s%s%s\n", "text: ", text, "");
    else
        std::printf("Runtime: ImeDialog %s%s%s\n", "cancelled", "", "");
}

// A refusal leaves an entry in progress untouched, because `ime` is replaced only after all the
// checks have passed.
PS4_SYSV_ABI int32_t ime_init(const uint8_t* param, void* extended) noexcept {
    if (param == nullptr) return kImeParameter;
    auto* buffer = reinterpret_cast<char16_t*>(read<uint64_t>(param, 40));
    const uint32_t max_length = read<uint32_t>(param, 36);
    if (buffer == nullptr || max_length == 0) return kImeParameter;
    if (ime.running) return kImeBusy;
    ime = Ime{};
    ime.buffer = buffer;
    ime.max_length = max_length;
    ime.running = true;
    char initial[512], title[512];
    // The buffer's present text becomes the starting text, so it is read before a completion below
    // can overwrite it.
    utf16_to_utf8(buffer, max_length, initial, sizeof(initial));
    // A null title is fine: the converter makes it an empty string, and "Text" is shown instead.
    utf16_to_utf8(reinterpret_cast<const char16_t*>(read<uint64_t>(param, 72)), 128, title, sizeof(title));
    // A preset is accepted without the overlay, so the first status call already returns 2. A
    // variable that is set but empty counts too and enters empty text.
    if (const char* preset = std::getenv("VARDENNE_IME_TEXT")) {
        ime_complete(true, preset);
        return 0;
    }
    const char* shown = initial[0] != '\0' ? initial : "Player";
    if (ps4gpu_text_input_begin != nullptr &&
        ps4gpu_text_input_begin(shown, title[0] != '\0' ? title : "Text") != 0) {
        std::printf("Runtime: ImeDialog opened: shown on screen; keyboard Enter or Cross accepts, Esc or Circle "
                    "cancels\n");
    } else {
        // With no overlay the starting text is accepted as typed, so an empty buffer ends up
        // holding "Player", cut to max_length.
        ime_complete(true, shown);
    }
    return 0;
}

// Accepted text reaches the program's buffer during this call. Returns 1 while running, 2 once
// finished, and 0 before an init or after a reset.
PS4_SYSV_ABI int32_t ime_status() noexcept {
    if (ime.running) {
        char text[512] = "";
        // A missing hook counts as 2 and ends the entry as cancelled; 0 would leave it running for
        // good.
        const int state = ps4gpu_text_input_poll != nullptr ? ps4gpu_text_input_poll(text, sizeof(text)) : 2;
        if (state == 1)
            ime_complete(true, text);
        else if (state != 0)
            ime_complete(false, "");
    }
    return ime.running ? 1 : ime.finished ? 2 : 0;
}

// Clears nothing, so the answer, 0 for accepted or 1 for cancelled, can be read again until a
// reset or the next init.
PS4_SYSV_ABI int32_t ime_result(int32_t* result) noexcept {
    if (!ime.finished) return kImeNoResult;
    if (result != nullptr) *result = ime.end_status;
    return 0;
}

// Serves both Term and Abort. Forgetting the buffer means a later status call can't write into it.
PS4_SYSV_ABI int32_t ime_reset() noexcept {
    ime = Ime{};
    return 0;
}

// The checks run in a fixed order, so a block with several problems gets the code of the first. A
// block that passes them all is still turned down, with kImeParameter.
PS4_SYSV_ABI int32_t ime_keyboard_open(int32_t user, const uint8_t* param) noexcept {
    if (param == nullptr) return static_cast<int32_t>(0x80BC0031);
    if (read<uint64_t>(param, 16) == 0) return static_cast<int32_t>(0x80BC0022);
    if (read<uint32_t>(param, 0) > 0x3F) return static_cast<int32_t>(0x80BC0015);
    if (user != 1) return static_cast<int32_t>(0x80BC0010);
    for (size_t i : {4, 5, 6, 7, 24, 25, 26, 27, 28, 29, 30, 31})
        if (param[i] != 0) return static_cast<int32_t>(0x80BC0032);
    std::printf("Runtime: %s\n",
                "IME USB keyboard unavailable (CONNECTION_FAILED); SDL pad keyboard remains available");
    return kImeParameter;
}

}  // namespace

// Reading ends at a zero unit or after `limit` units, so the input needs no terminator. Null input
// gives an empty string, and a zero `size` writes nothing at all.
void utf16_to_utf8(const char16_t* in, size_t limit, char* out, size_t size) {
    if (size == 0) return;
    size_t o = 0;
    // Five bytes cover the longest encoding, 4, plus the terminator. With `size` 512 the loop ends
    // once `o` passes 507, so no character is cut in half.
    for (size_t i = 0; in != nullptr && i < limit && in[i] != 0 && size - o >= 5; ++i) {
        uint32_t c = in[i];
        // For D83D DE00, 0x3D << 10 is 0xF400; adding 0x200 and 0x10000 gives 0x1F600. A surrogate
        // without its partner falls through and is encoded alone in three bytes.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < limit && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out[o++] = static_cast<char>(c);
        } else if (c < 0x800) {
            out[o++] = static_cast<char>(0xC0 | c >> 6);
            out[o++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[o++] = static_cast<char>(0xE0 | c >> 12);
            out[o++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[o++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out[o++] = static_cast<char>(0xF0 | c >> 18);
            out[o++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out[o++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[o++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out[o] = '\0';
}

// Returns the units written, a surrogate pair counting as two. The terminator is not counted and
// comes on top of max_length.
uint32_t utf8_to_utf16(const char* in, char16_t* out, uint32_t max_length) {
    uint32_t n = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(in);
    while (p != nullptr && *p != 0 && n < max_length) {
        uint32_t c = *p++;
        int extra = 0;
        // The lead byte tells how many bytes follow, and the mask drops its length bits: 0xC3 0xA9
        // keeps 3, then 3 << 6 | 0x29 gives 0xE9.
        if (c >= 0xC0 && c <= 0xDF) {
            extra = 1, c &= 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, c &= 0x0F;
        } else if (c >= 0x80) {
            extra = 3, c &= 0x07;
        }
        // A sequence cut short keeps the bits gathered so far.
        for (; extra > 0 && *p >= 0x80 && *p <= 0xBF; --extra) c = c << 6 | (*p++ & 0x3F);
        if (c >= 0x10000) {
            // A pair that doesn't fit is dropped whole and ends the text, so with one unit left
            // 0x1F600 is not written as half a pair.
            if (n + 2 > max_length) break;
            c -= 0x10000;
            // For 0x1F600 the remainder is 0xF600: its upper bits, 0x3D, give D83D and its lower
            // ten, 0x200, give DE00.
            out[n++] = static_cast<char16_t>(0xD800 + (c >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out[n++] = static_cast<char16_t>(c);
        }
    }
    if (out != nullptr) out[n] = 0;
    return n;
}

// Pairs each import name with its handler; a new handler needs a row here to be found by name.
const RuntimeExport kRows[] = {
    {"sceCommonDialogInitialize", HandlerAddress(common_initialize)},
    {"sceMsgDialogInitialize", HandlerAddress(msg_initialize)},
    {"sceMsgDialogOpen", HandlerAddress(msg_open)},
    {"sceMsgDialogUpdateStatus", HandlerAddress(msg_update_status)},
    {"sceMsgDialogGetStatus", HandlerAddress(msg_get_status)},
    {"sceMsgDialogTerminate", HandlerAddress(msg_terminate)},
    {"sceMsgDialogClose", HandlerAddress(msg_close)},
    {"sceMsgDialogProgressBarSetValue", HandlerAddress(msg_progress)},
    {"sceMsgDialogGetResult", HandlerAddress(msg_result)},
    {"sceSaveDataDialogInitialize", HandlerAddress(save_initialize)},
    {"sceSaveDataDialogOpen", HandlerAddress(save_open)},
    {"sceSaveDataDialogUpdateStatus", HandlerAddress(save_update_status)},
    {"sceSaveDataDialogGetStatus", HandlerAddress(save_get_status)},
    {"sceSaveDataDialogTerminate", HandlerAddress(save_terminate)},
    {"sceSaveDataDialogClose", HandlerAddress(save_close)},
    {"sceSaveDataDialogProgressBarSetValue", HandlerAddress(save_progress)},
    {"sceSaveDataDialogGetResult", HandlerAddress(save_result)},
    {"sceSaveDataDialogIsReadyToDisplay", HandlerAddress(save_ready)},
    {"sceNpProfileDialogInitialize", HandlerAddress(profile_initialize)},
    {"sceNpProfileDialogOpen", HandlerAddress(profile_open)},
    {"sceNpProfileDialogUpdateStatus", HandlerAddress(profile_status)},
    {"sceNpProfileDialogTerminate", HandlerAddress(profile_terminate)},
    {"sceNpProfileDialogGetResult", HandlerAddress(profile_result)},
    {"sceNpCommerceDialogInitialize", HandlerAddress(store_initialize)},
    {"sceNpCommerceDialogOpen", HandlerAddress(store_open)},
    {"sceNpCommerceDialogUpdateStatus", HandlerAddress(store_status)},
    {"sceNpCommerceDialogTerminate", HandlerAddress(store_terminate)},
    {"sceImeDialogInit", HandlerAddress(ime_init)},
    {"sceImeDialogGetStatus", HandlerAddress(ime_status)},
    {"sceImeDialogGetResult", HandlerAddress(ime_result)},
    {"sceImeDialogTerm", HandlerAddress(ime_reset)},
    {"sceImeDialogAbort", HandlerAddress(ime_reset)},
    {"sceImeKeyboardOpen", HandlerAddress(ime_keyboard_open)},
};
// Taken from the array itself, so adding a row needs no second edit.
const size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

// Trace records are left alone, so their call numbers and line budgets carry over from one test to
// the next.
void reset_for_tests() {
    for (Dialog* d : {&msg_dialog, &save_dialog_record, &profile_dialog, &store_dialog}) {
        d->initialized = false;
        d->status = kNone;
        d->button = 0;
    }
    save_state = SaveDialog{};
    ime = Ime{};
}

}  // namespace services::dialogs
