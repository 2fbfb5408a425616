#include "savedata/savedata.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/import_table.h"
#include "common/printable.h"
#include "compat/compat.h"
#include "file/file.h"
#include "runtime/binding.h"
#include "savedata/host_files.h"
#include "savedata/trace.h"

namespace savedata {
namespace {

constexpr size_t kHostPathMax = 699;
constexpr char kMountPrefix[] = "/savedata";
constexpr size_t kMountPointSize = 16;

struct Slot {
    bool used = false;
    std::string host;
    std::string meta;
};

std::mutex lock;
Slot slots[kSlots];
std::atomic<bool> initialized{false};
std::atomic<size_t> mounts_done{0};
std::atomic<size_t> memory_writes{0};
std::string memory_path;
uint64_t memory_size = 0;
char title_id[kTitleMax + 1] = "UNKNOWN";

// One trace record per traced function.
RuntimeSaveTraceApi trace_initialize, trace_terminate, trace_mount, trace_mount2, trace_umount, trace_set_param,
    trace_save_icon, trace_delete, trace_search, trace_setup_memory, trace_get_memory, trace_set_memory, trace_root;

int32_t status() { return initialized.load() ? 1 : 0; }

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Text of a fixed-size guest field: the characters up to the terminator, or `size` characters
// when there is none.
std::string bounded(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// The title a call uses: the game's non-empty one, else the configured one. False when the
// game's title is not a usable folder name.
bool choose_title(const char* record, std::string* title) {
    if (record == nullptr || record[0] == '\0') {
        *title = title_id;
        return true;
    }
    if (strnlen(record, kTitleRecordSize) == kTitleRecordSize || !valid_title(record)) return false;
    *title = record;
    return true;
}

// "<user folder>/savedata/<user>/<title>", traced as its own function.
std::string save_root(int32_t user, const std::string& title) {
    const char* user_dir = runtime_file_user_dir();
    std::string root = std::string(user_dir ? user_dir : "user") + "/savedata/" + std::to_string(user) + "/" + title;
    const RuntimeSaveTraceCall call = runtime_save_trace_begin(trace_root, "savedata.root", false,
                                                               "user=%d title=%.15s path=%s", user, title.c_str(),
                                                               root.c_str());
    runtime_save_trace_end(call, 0, status());
    return root;
}

// Slot of a mount-point text: "/savedata" and a decimal number of at most 15. -1 otherwise.
int slot_of(const char* mount_point) {
    if (mount_point == nullptr) return -1;
    const std::string text = bounded(mount_point, kMountPointSize);
    if (text.compare(0, sizeof(kMountPrefix) - 1, kMountPrefix) != 0) return -1;
    unsigned number = 0;
    for (size_t i = sizeof(kMountPrefix) - 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        number = std::min(number * 10 + static_cast<unsigned>(text[i] - '0'), 1000u);  // saturates
    return number < kSlots ? static_cast<int>(number) : -1;
}

std::string mount_name(int slot) { return std::string(kMountPrefix) + std::to_string(slot); }

// Reads a param.bin: zeroed first; false for a missing or short file. The record's time is the
// file's modification time whenever the file exists.
bool read_param(const std::string& path, Param* param) {
    uint8_t bytes[sizeof(Param)];
    long long mtime = 0;
    const long n = host::read_file(path, bytes, sizeof(bytes), &mtime);
    if (n < 0) {
        std::memset(param, 0, sizeof(*param));
        return false;
    }
    return param_from_bytes(bytes, static_cast<size_t>(n), mtime, param);
}

// The save data files whose failed write was said: once a run for each file, since the game may
// write it again and again. Guarded by `lock`.
std::set<std::string> files_said;

bool first_line_of(const std::string& path) { return files_said.insert(path).second; }

// Replaces a file of a save's metadata folder, with a line naming it and the reason when it
// cannot be written (unless `why` takes the reason instead). Caller holds `lock`.
bool write_file(const std::string& folder, const char* name, const void* data, size_t size,
                std::string* why = nullptr) {
    std::string reason;
    if (host::replace_file(folder, name, data, size, &reason)) return true;
    const std::string path = folder + "/" + name;
    if (why != nullptr)
        *why = reason;
    else if (first_line_of(path))
        std::printf("Runtime: save data file %s cannot be written (%s)\n", printable(path).c_str(), reason.c_str());
    return false;
}

bool write_param(const std::string& folder, Param param, std::string* why = nullptr) {
    param.mtime = now();
    return write_file(folder, "param.bin", &param, sizeof(param), why);
}

// Whether a metadata folder entry is a temporary file of replace_file ("." + name + "." and six
// characters) that a stopped run left behind.
bool orphaned_temporary(const std::string& entry) {
    for (const char* name : {"param.bin", "icon0.png"}) {
        const std::string prefix = std::string(".") + name + ".";
        // Its temporary file, or one an earlier version named with six characters after the name.
        if (UserFiles::IsTemporaryOf(entry, name) ||
            (entry.size() == prefix.size() + 6 && entry.compare(0, prefix.size(), prefix) == 0))
            return true;
    }
    return false;
}

// Prints the lines the player's files gave back about what stood in a save's way.
void say_lines(const std::string& lines) {
    UserFiles::EachLine(lines, [](std::string_view line) {
        std::printf("Runtime: save data %s\n", printable(line).c_str());
    });
}

// The folders of the title's saves beneath the user folder ("savedata/<user>/<title>"), made when
// `make` (see host::data_folders), with a line for each entry in their way.
bool save_tree(const std::string& root, bool make) {
    std::string lines;
    const bool made = host::data_folders(root, make, &lines);
    say_lines(lines);
    return made;
}

// Reaches a folder of a save (`what` names it in lines): 0 when it is there (a real folder, or
// one the player's link leads to), ENOENT when it is missing and not `make`, else the error after
// a line. A link that leads nowhere is refused, never taken for a missing save; what cannot hold
// a save is moved aside with a line, and counts as missing.
int save_folder(const std::string& path, const char* what, bool make, UserFiles::Place* out = nullptr,
                bool* said = nullptr) {
    UserFiles::Place place;
    std::string lines;
    const std::error_code error = host::open_place(path, true, make, &place, &lines);
    say_lines(lines);
    if (said != nullptr) *said = !lines.empty();
    if (error && lines.empty() && (make || error != std::errc::no_such_file_or_directory))
        std::printf("Runtime: save data %s %s cannot be made (%s)\n", what, printable(path).c_str(),
                    UserFiles::Reason(error).c_str());
    if (!error && out != nullptr) *out = std::move(place);
    return error.value();
}

// A save's metadata folder, made when it is missing (a save copied by hand, a creation stopped
// between the two folders, or a new save), without the temporaries of stopped writes. Something
// else in the place of the folder or of one of its files is moved aside, so that the mount and
// the writes that follow it work; a file that is there stays, and a link in a file's place is
// refused. `out` receives the folder.
bool repair_metadata(const std::string& meta, bool existing_save, UserFiles::Place* out) {
    bool moved = false;
    int at = save_folder(meta, "metadata folder", false, out, &moved);
    if (at == ENOENT) {
        if (existing_save && !moved)
            std::printf("Runtime: save data metadata folder %s was missing; made again\n", printable(meta).c_str());
        at = save_folder(meta, "metadata folder", true, out);
    }
    if (at != 0) return false;
    const UserFiles::Folder& folder = out->folder;
    std::vector<UserFiles::Entry> entries;
    if (!folder.List(".", &entries)) {
        for (const UserFiles::Entry& entry : entries) {
            if (orphaned_temporary(entry.name)) (void)folder.Remove(entry.name, UserFiles::Type::Regular);
        }
    }
    for (const char* name : {"param.bin", "icon0.png"}) {
        UserFiles::Place place;
        std::string lines;
        const std::error_code error =
            UserFiles::OpenPlace(folder, name, false, UserFiles::Stray::RefuseLinks, false, &place, &lines);
        say_lines(lines);
        if (error) return false;
        UserFiles::File file;
        const std::error_code read = folder.OpenFile(name, UserFiles::Access::Read, &file);
        if (read && read != std::errc::no_such_file_or_directory)
            std::printf("Runtime: save data file %s cannot be read (%s)\n", printable(meta + "/" + name).c_str(),
                        UserFiles::Reason(read).c_str());
    }
    return true;
}

// Takes back the metadata folder of a creation that failed, and everything in it.
void undo_metadata(const std::string& meta) {
    const size_t slash = meta.rfind('/');
    UserFiles::Place title;
    std::string lines;
    if (!host::open_place(meta.substr(0, slash), true, false, &title, &lines))
        (void)title.folder.RemoveAll(meta.substr(slash + 1));
}

int32_t mount(int32_t user, const char* title_record, const char* name, uint32_t mode, MountResult* result) {
    if (user < 0) return kErrorUser;
    if (name == nullptr || result == nullptr || !valid_name(name)) return kErrorParameter;
    std::string title;
    if (!choose_title(title_record, &title)) return kErrorParameter;
    const std::string root = save_root(user, title);
    const std::string folder = root + "/" + name;
    const std::string meta = folder + ".sce_sys";
    if (meta.size() > kHostPathMax) return kErrorInternal;

    std::unique_lock<std::mutex> held(lock);
    if (!save_tree(root, (mode & (kModeCreate | kModeCreate2)) != 0)) return kErrorInternal;
    // Only a folder is a save, or the player's link to one: what cannot hold a save is moved
    // aside, whatever the mode, so that it is said once and a creation finds the place free; a
    // link that leads nowhere fails the mount, and never makes a new empty save in its place.
    const int at = save_folder(folder, "folder", false);
    if (at != 0 && at != ENOENT) return kErrorInternal;
    const bool exists = at == 0;
    if ((mode & kModeCreate) && exists) return kErrorExists;
    if (!exists && !(mode & (kModeCreate | kModeCreate2))) return kErrorNotFound;

    int slot = -1;
    for (int i = 0; i < kSlots; ++i) {
        if (slots[i].used && slots[i].host == folder) return kErrorBusy;
        if (!slots[i].used && slot < 0) slot = i;
    }
    if (slot < 0) return kErrorMountFull;
    // A metadata folder that this creation makes is its own to take back when the save cannot
    // be made whole.
    const bool meta_made = !exists && host::kind_of(meta) == host::Kind::Missing;
    UserFiles::Place meta_folder;
    if (!repair_metadata(meta, exists, &meta_folder)) return kErrorInternal;
    if (!exists) {
        // The metadata first: the save folder is what makes the save exist, so a run stopped
        // between the two leaves no save without its metadata folder. A param.bin that is there
        // already is an earlier save's (its folder was lost or stray): it is never written over.
        // A save that cannot be made whole is not made: what this creation made is taken back,
        // so that no later run takes a half-made save for one that exists.
        UserFiles::Info info;
        std::string why;
        const bool param_missing =
            meta_folder.folder.Lstat("param.bin", &info) == std::errc::no_such_file_or_directory;
        if (param_missing && !write_param(meta, Param{}, &why)) {
            if (meta_made) undo_metadata(meta);
            std::printf("Runtime: save data '%s' cannot be created: %s cannot be written (%s); nothing of it is kept\n",
                        name, printable(meta + "/param.bin").c_str(), why.c_str());
            return kErrorInternal;
        }
        if (save_folder(folder, "folder", true) != 0) {
            if (meta_made) undo_metadata(meta);
            return kErrorInternal;
        }
    }
    const std::string point = mount_name(slot);
    // The guest mount table is shared with the start-up and option mounts and may be full.
    if (runtime_file_mount(point.c_str(), folder.c_str()) != 0) return kErrorMountFull;
    slots[slot] = Slot{true, folder, meta};
    std::memset(result, 0, sizeof(*result));
    std::memcpy(result->mount_point, point.c_str(), point.size() + 1);
    result->status = exists ? 0 : 1;
    mounts_done.fetch_add(1);
    held.unlock();
    std::printf("Runtime: save data '%s' mounted at %s (%s%s)\n", name, point.c_str(), exists ? "existing" : "created",
                (mode & kModeReadOnly) ? ", read-only" : "");
    return 0;
}

// The used slot a mount point names, or -1. Caller holds `lock`.
int used_slot(const char* mount_point) {
    const int slot = slot_of(mount_point);
    return slot >= 0 && slots[slot].used ? slot : -1;
}

int32_t set_param(const char* mount_point, uint32_t type, const void* buffer, uint64_t size) {
    if (buffer == nullptr) return kErrorParameter;
    std::lock_guard<std::mutex> held(lock);
    const int slot = used_slot(mount_point);
    if (slot < 0) return kErrorNotMounted;
    Param param;
    (void)read_param(slots[slot].meta + "/param.bin", &param);
    switch (type) {
        case 0:
            if (size < sizeof(Param)) return kErrorParameter;
            std::memcpy(&param, buffer, sizeof(Param));
            break;
        case 1: copy_text(param.title, sizeof(param.title), buffer, size); break;
        case 2: copy_text(param.subtitle, sizeof(param.subtitle), buffer, size); break;
        case 3: copy_text(param.detail, sizeof(param.detail), buffer, size); break;
        case 4:
            if (size < 4) return kErrorParameter;
            std::memcpy(&param.user_param, buffer, 4);
            break;
        default: return kErrorParameter;
    }
    return write_param(slots[slot].meta, param) ? 0 : kErrorInternal;
}

int32_t save_icon(const char* mount_point, const Icon* icon) {
    if (icon == nullptr || icon->data == nullptr) return kErrorParameter;
    std::lock_guard<std::mutex> held(lock);
    const int slot = used_slot(mount_point);
    if (slot < 0) return kErrorNotMounted;
    return write_file(slots[slot].meta, "icon0.png", icon->data, icon->data_size) ? 0 : kErrorInternal;
}

int32_t unmount(const char* mount_point) {
    std::lock_guard<std::mutex> held(lock);
    const int slot = used_slot(mount_point);
    if (slot < 0) return kErrorNotFound;
    // The slot's own mount, whichever spelling of its number the game used.
    runtime_file_unmount(mount_name(slot).c_str());
    slots[slot] = Slot{};
    return 0;
}

int32_t remove_save(const Delete* del) {
    if (del == nullptr || del->name == nullptr || !valid_name(del->name)) return kErrorParameter;
    std::string title;
    if (!choose_title(del->title, &title)) return kErrorParameter;
    const std::string root = save_root(del->user, title);
    const std::string folder = root + "/" + del->name;
    // Only what a mount takes for a save is one: a stray in its place is left for the mount to
    // move aside and name. Nothing is removed through a link on the way to it.
    if (!save_tree(root, false)) return kErrorInternal;
    if (host::entry_kind(folder, root) != host::Kind::Folder) return kErrorNotFound;
    if (compat_remove_tree(folder.c_str()) != 0 || compat_remove_tree((folder + ".sce_sys").c_str()) != 0)
        return kErrorInternal;
    std::printf("Runtime: save data '%s' deleted\n", del->name);
    return 0;
}

struct Entry {
    std::string name;
    Param param;
};

int32_t search(const SearchCond* condition, SearchResult* result) {
    if (condition == nullptr || result == nullptr) return kErrorParameter;
    std::string title;
    if (!choose_title(condition->title, &title)) return kErrorParameter;
    const std::string root = save_root(condition->user, title);
    const std::string pattern = condition->pattern ? bounded(condition->pattern, kNameSize) : std::string();

    std::vector<std::string> names;
    std::vector<Entry> entries;
    if (host::list_dir(root, names)) {
        for (const std::string& name : names) {
            if (name.empty() || name[0] == '.' || name.size() >= kNameSize) continue;
            if (name.size() > 8 && name.ends_with(".sce_sys")) continue;
            if (!pattern.empty() && !pattern_matches(pattern.c_str(), name.c_str())) continue;
            // Only what a mount takes for a save is listed: not a file, nor a link that leads
            // nowhere or out of the title's folder.
            if (host::entry_kind(root + "/" + name, root) != host::Kind::Folder) continue;
            Entry entry{name, {}};
            (void)read_param(root + "/" + name + ".sce_sys/param.bin", &entry.param);
            entries.push_back(std::move(entry));
        }
    }
    const bool descending = condition->sort_order != 0;
    auto before = [&](const Entry& a, const Entry& b) {
        switch (condition->sort_key) {
            case 1: return a.param.user_param < b.param.user_param;
            case 3: return a.param.mtime < b.param.mtime;
            default: return a.name < b.name;
        }
    };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const Entry& a, const Entry& b) { return descending ? before(b, a) : before(a, b); });

    result->hits = static_cast<uint32_t>(entries.size());
    const size_t set = std::min<size_t>(entries.size(), result->capacity);
    for (size_t i = 0; i < set; ++i) {
        if (result->names) {
            std::memset(result->names[i], 0, kNameSize);
            std::memcpy(result->names[i], entries[i].name.c_str(), entries[i].name.size());
        }
        if (result->params) result->params[i] = entries[i].param;
        if (result->infos) result->infos[i] = SearchInfo{0x8000, 0x4000, {}};
    }
    result->set_count = static_cast<uint32_t>(set);
    return 0;
}

int32_t setup_memory(int32_t user, uint64_t size, const Param* param) {
    // Save memory has 32-bit sizes on the console: a larger one is no size a game can ask for,
    // and would make a file of that size here.
    if (size == 0 || size > kMaxMemorySize) return kErrorParameter;
    const std::string folder = save_root(user, title_id) + ".memory";
    const std::string user_root = folder.substr(0, folder.rfind('/'));
    std::lock_guard<std::mutex> held(lock);
    if (!save_tree(user_root, true)) return kErrorInternal;
    // The save memory's folder and file as the saves' own: the player's link to a folder is
    // followed, a link that leads nowhere or one in the file's place is refused, and anything
    // else in their place is moved aside with a line saying what it was.
    UserFiles::Place memory_folder;
    if (save_folder(folder, "memory folder", true, &memory_folder) != 0) return kErrorInternal;
    const std::string path = folder + "/memory.dat";
    UserFiles::File file;
    UserFiles::Info info;
    std::string lines;
    const std::error_code error = UserFiles::OpenPlayerFile(memory_folder.folder, "memory.dat",
                                                            UserFiles::Access::ReadWriteCreate,
                                                            UserFiles::Stray::RefuseLinks, &file, &lines, 0666);
    say_lines(lines);
    if (error) {
        if (lines.empty())
            std::printf("Runtime: save data file %s cannot be opened (%s)\n", printable(path).c_str(),
                        UserFiles::Reason(error).c_str());
        return kErrorInternal;
    }
    std::error_code sized = file.Stat(&info);
    if (!sized && static_cast<uint64_t>(info.size) < size) sized = file.SetSize(size);
    if (sized) {
        std::printf("Runtime: save data file %s cannot be written (%s)\n", printable(path).c_str(),
                    UserFiles::Reason(sized).c_str());
        return kErrorInternal;
    }
    memory_path = path;
    memory_size = size;
    if (param != nullptr) (void)write_param(folder, *param);
    std::printf("Runtime: save data memory ready (%llu bytes)\n", static_cast<unsigned long long>(size));
    return 0;
}

int32_t memory_transfer(void* buffer, uint64_t size, int64_t offset, bool write) {
    if (buffer == nullptr || offset < 0) return kErrorParameter;
    std::lock_guard<std::mutex> held(lock);
    if (memory_size == 0) return kErrorMemoryNotReady;
    if (static_cast<uint64_t>(offset) > memory_size || size > memory_size - static_cast<uint64_t>(offset))
        return kErrorParameter;
    UserFiles::File file;
    std::error_code error = host::open_file(memory_path, false, &file);
    size_t got = size;
    if (!error) error = write ? file.WriteAt(buffer, size, offset) : file.ReadAt(buffer, size, offset, &got);
    if (!error && got != size) error = std::make_error_code(std::errc::io_error);
    if (error) {
        if (!write || first_line_of(memory_path))
            std::printf("Runtime: save data file %s cannot be %s (%s)\n", printable(memory_path).c_str(),
                        write ? "written" : "read", UserFiles::Reason(error).c_str());
        return kErrorInternal;
    }
    if (write) memory_writes.fetch_add(1);
    return 0;
}

int32_t initialize(RuntimeSaveTraceApi& api, const char* label, const void* param) {
    const RuntimeSaveTraceCall call = runtime_save_trace_begin(api, label, false, "param=%p", param);
    initialized.store(true);
    return runtime_save_trace_end(call, 0, 1);
}

}  // namespace

void reset_for_tests() {
    std::lock_guard<std::mutex> held(lock);
    for (Slot& slot : slots) slot = Slot{};
    initialized.store(false);
    mounts_done.store(0);
    memory_writes.store(0);
    memory_path.clear();
    memory_size = 0;
    files_said.clear();
    std::snprintf(title_id, sizeof(title_id), "UNKNOWN");
}

PS4_SYSV_ABI int32_t sceSaveDataInitialize(const void* param) noexcept {
    return initialize(trace_initialize, "sceSaveDataInitialize", param);
}
PS4_SYSV_ABI int32_t sceSaveDataInitialize2(const void* param) noexcept {
    return initialize(trace_initialize, "sceSaveDataInitialize2", param);
}
PS4_SYSV_ABI int32_t sceSaveDataInitialize3(const void* param) noexcept {
    return initialize(trace_initialize, "sceSaveDataInitialize3", param);
}

PS4_SYSV_ABI int32_t sceSaveDataTerminate() noexcept {
    const RuntimeSaveTraceCall call = runtime_save_trace_begin(trace_terminate, "sceSaveDataTerminate", false, "%s", "");
    int32_t result = kErrorNotInitialized;
    if (initialized.exchange(false)) result = 0;
    return runtime_save_trace_end(call, result, 0);
}

PS4_SYSV_ABI int32_t sceSaveDataMount(const Mount1* m, MountResult* result) noexcept {
    const RuntimeSaveTraceCall call = runtime_save_trace_begin(
        trace_mount, "sceSaveDataMount", false, "param=%p result_ptr=%p default_title=%s", m, result, title_id);
    int32_t r;
    if (m == nullptr)
        r = kErrorParameter;
    else if (!initialized.load())
        r = kErrorNotInitialized;
    else
        r = mount(m->user, m->title, m->name, m->mode, result);
    return runtime_save_trace_end(call, r, status());
}

PS4_SYSV_ABI int32_t sceSaveDataMount2(const Mount2* m, MountResult* result) noexcept {
    const RuntimeSaveTraceCall call = runtime_save_trace_begin(
        trace_mount2, "sceSaveDataMount2", false, "param=%p result_ptr=%p default_title=%s", m, result, title_id);
    int32_t r;
    if (m == nullptr)
        r = kErrorParameter;
    else if (!initialized.load())
        r = kErrorNotInitialized;
    else
        r = mount(m->user, nullptr, m->name, m->mode, result);
    return runtime_save_trace_end(call, r, status());
}

PS4_SYSV_ABI int32_t sceSaveDataUmount(const char* mount_point) noexcept {
    const RuntimeSaveTraceCall call =
        runtime_save_trace_begin(trace_umount, "sceSaveDataUmount", false, "mount_ptr=%p", mount_point);
    const int32_t r = initialized.load() ? unmount(mount_point) : kErrorNotInitialized;
    return runtime_save_trace_end(call, r, status());
}

PS4_SYSV_ABI int32_t sceSaveDataSetParam(const char* mount_point, uint32_t type, const void* buffer,
                                         uint64_t size) noexcept {
    const RuntimeSaveTraceCall call =
        runtime_save_trace_begin(trace_set_param, "sceSaveDataSetParam", false,
                                 "mount_ptr=%p type=%u buffer=%p bytes=%llu", mount_point, type, buffer,
                                 static_cast<unsigned long long>(size));
    const int32_t r = initialized.load() ? set_param(mount_point, type, buffer, size) : kErrorNotInitialized;
    return runtime_save_trace_end(call, r, status());
}

PS4_SYSV_ABI int32_t sceSaveDataSaveIcon(const char* mount_point, const Icon* icon) noexcept {
    const RuntimeSaveTraceCall call = runtime_save_trace_begin(trace_save_icon, "sceSaveDataSaveIcon", false,
                                                               "mount_ptr=%p icon_ptr=%p", mount_point, icon);
    const int32_t r = initialized.load() ? save_icon(mount_point, icon) : kErrorNotInitialized;
    return runtime_save_trace_end(call, r, status());
}

PS4_SYSV_ABI int32_t sceSaveDataDelete(const Delete* del) noexcept {
    const RuntimeSaveTraceCall call =
        runtime_save_trace_begin(trace_delete, "sceSaveDataDelete", false, "param=%p", del);
    const int32_t r = initialized.load() ? remove_save(del) : kErrorNotInitialized;
    return runtime_save_trace_end(call, r, status());
}

PS4_SYSV_ABI int32_t sceSaveDataDirNameSearch(const SearchCond* condition, SearchResult* result) noexcept {
    const RuntimeSaveTraceCall call =
        runtime_save_trace_begin(trace_search, "sceSaveDataDirNameSearch", false,
                                 "condition=%p result_ptr=%p default_title=%s", condition, result, title_id);
    const int32_t r = initialized.load() ? search(condition, result) : kErrorNotInitialized;
    return runtime_save_trace_end(call, r, status());
}

PS4_SYSV_ABI int32_t sceSaveDataSetupSaveDataMemory(int32_t user, uint64_t size, const Param* param) noexcept {
    const RuntimeSaveTraceCall call = runtime_save_trace_begin(
        trace_setup_memory, "sceSaveDataSetupSaveDataMemory", false, "user=%d bytes=%llu param=%p default_title=%s",
        user, static_cast<unsigned long long>(size), param, title_id);
    const int32_t r = initialized.load() ? setup_memory(user, size, param) : kErrorNotInitialized;
    return runtime_save_trace_end(call, r, status());
}

PS4_SYSV_ABI int32_t sceSaveDataGetSaveDataMemory(int32_t user, void* buffer, uint64_t size, int64_t offset) noexcept {
    const RuntimeSaveTraceCall call = runtime_save_trace_begin(
        trace_get_memory, "sceSaveDataGetSaveDataMemory", false, "user=%d buffer=%p bytes=%llu offset=%lld", user,
        buffer, static_cast<unsigned long long>(size), static_cast<long long>(offset));
    const int32_t r = initialized.load() ? memory_transfer(buffer, size, offset, false) : kErrorNotInitialized;
    return runtime_save_trace_end(call, r, status());
}

PS4_SYSV_ABI int32_t sceSaveDataSetSaveDataMemory(int32_t user, const void* buffer, uint64_t size,
                                                  int64_t offset) noexcept {
    const RuntimeSaveTraceCall call = runtime_save_trace_begin(
        trace_set_memory, "sceSaveDataSetSaveDataMemory", false, "user=%d buffer=%p bytes=%llu offset=%lld", user,
        buffer, static_cast<unsigned long long>(size), static_cast<long long>(offset));
    const int32_t r =
        initialized.load() ? memory_transfer(const_cast<void*>(buffer), size, offset, true) : kErrorNotInitialized;
    return runtime_save_trace_end(call, r, status());
}

}  // namespace savedata

namespace {

using namespace savedata;

const RuntimeExport exports[] = {
    {"sceSaveDataInitialize", HandlerAddress(sceSaveDataInitialize)},
    {"sceSaveDataInitialize2", HandlerAddress(sceSaveDataInitialize2)},
    {"sceSaveDataInitialize3", HandlerAddress(sceSaveDataInitialize3)},
    {"sceSaveDataTerminate", HandlerAddress(sceSaveDataTerminate)},
    {"sceSaveDataMount", HandlerAddress(sceSaveDataMount)},
    {"sceSaveDataMount2", HandlerAddress(sceSaveDataMount2)},
    {"sceSaveDataUmount", HandlerAddress(sceSaveDataUmount)},
    {"sceSaveDataSetParam", HandlerAddress(sceSaveDataSetParam)},
    {"sceSaveDataSaveIcon", HandlerAddress(sceSaveDataSaveIcon)},
    {"sceSaveDataDelete", HandlerAddress(sceSaveDataDelete)},
    {"sceSaveDataDirNameSearch", HandlerAddress(sceSaveDataDirNameSearch)},
    {"sceSaveDataSetupSaveDataMemory", HandlerAddress(sceSaveDataSetupSaveDataMemory)},
    {"sceSaveDataGetSaveDataMemory", HandlerAddress(sceSaveDataGetSaveDataMemory)},
    {"sceSaveDataSetSaveDataMemory", HandlerAddress(sceSaveDataSetSaveDataMemory)},
};

}  // namespace

extern "C" void runtime_savedata_configure(const char* title) {
    if (title == nullptr || title[0] == '\0') return;
    char cut[kTitleMax + 1];
    std::snprintf(cut, sizeof(cut), "%s", title);
    if (!valid_title(cut)) {
        std::printf("Runtime: save data title '%s' is not a usable folder name (1 to 15 letters, digits, '_' or "
                    "'-'); keeping UNKNOWN\n",
                    printable(cut).c_str());
        return;
    }
    std::memcpy(title_id, cut, sizeof(cut));
}

extern "C" int runtime_savedata_param(int32_t user, const char* name, Param* param) {
    if (param == nullptr) return -1;
    if (user < 0 || !valid_name(name)) {
        std::memset(param, 0, sizeof(*param));
        return -1;
    }
    const std::string path = save_root(user, title_id) + "/" + name + ".sce_sys/param.bin";
    return read_param(path, param) ? 0 : -1;
}

extern "C" int runtime_savedata_icon(int32_t user, const char* name, char* path, size_t size) {
    if (user < 0 || !valid_name(name) || path == nullptr || size == 0) return -1;
    const std::string icon = save_root(user, title_id) + "/" + name + ".sce_sys/icon0.png";
    if (icon.size() >= size) return -1;
    std::memcpy(path, icon.c_str(), icon.size() + 1);
    return 0;
}

extern "C" void* runtime_savedata_resolve(const char* import_name) {
    return runtime_lookup(exports, sizeof(exports) / sizeof(exports[0]), import_name);
}

extern "C" void runtime_savedata_report(void) {
    std::printf("Runtime: save data mounts=%zu, memory writes=%zu\n", mounts_done.load(), memory_writes.load());
}
