// The mount table and the translation of guest paths into host paths.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file/file_internal.h"
#include "common/printable.h"
#include "file/host_fs.h"

namespace file {

std::mutex lock;

namespace {

struct Mount {
    char guest[kGuestPrefixMax + 1];
    char host[kHostFolderMax + 1];
    // The host folder, opened when the mount is made (or at its first use, when it was missing
    // then); shared with the calls that use it, so that an unmount does not close it under them.
    std::shared_ptr<const UserFiles::Folder> folder;
};

// Opens the host folder of a mount; null when it is missing or no folder. A link given as the
// mount's folder is followed, once, here.
std::shared_ptr<const UserFiles::Folder> open_folder(const char* host) {
    auto folder = std::make_shared<UserFiles::Folder>();
    if (UserFiles::Folder::Open(host, folder.get())) return nullptr;
    return folder;
}

Mount mounts[kMaxMounts];
int mount_count = 0;
char user_root[kHostFolderMax + 1] = "user";

// A parent reference is a ".." component. Components are separated by "/", and also by "\",
// which another host's file system takes as a separator too.
bool has_parent_reference(const char* path) {
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    for (const char* p = path; (p = std::strstr(p, "..")) != nullptr; ++p) {
        const bool starts = p == path || separator(p[-1]);
        const bool ends = p[2] == '\0' || separator(p[2]);
        if (starts && ends) return true;
    }
    return false;
}

// Whether a mount holds what the game keeps for the player: a save ("/savedata" and its slot
// number) or "/data".
bool players_mount(const char* guest) {
    if (std::strcmp(guest, "/data") == 0) return true;
    constexpr char kSave[] = "/savedata";
    if (std::strncmp(guest, kSave, sizeof(kSave) - 1) != 0) return false;
    const char* number = guest + sizeof(kSave) - 1;
    return *number != '\0' && std::strspn(number, "0123456789") == std::strlen(number);
}

// Index of the winning mount for a working path, or -1. Caller holds `lock`.
int find_mount(const char* working) {
    int best = -1;
    size_t best_length = 0;
    for (int i = 0; i < mount_count; ++i) {
        const size_t length = std::strlen(mounts[i].guest);
        if (std::strncmp(working, mounts[i].guest, length) != 0) continue;
        if (working[length] != '/' && working[length] != '\0') continue;
        if (best < 0 || length > best_length) {
            best = i;
            best_length = length;
        }
    }
    return best;
}

// Forms the working path: the guest path, or "/app0/" and the path for a relative one.
int working_path(const char* guest, char (&working)[kTranslateBuffer]) {
    if (guest == nullptr || guest[0] == '\0') return ENOENT;
    const int n = guest[0] == '/' ? std::snprintf(working, sizeof(working), "%s", guest)
                                  : std::snprintf(working, sizeof(working), "/app0/%s", guest);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(working)) return ENAMETOOLONG;
    return 0;
}

// Looks the working path up and formats the host path. On success `place` holds the winning
// mount's folder and `rest` the remainder; with `read_only_roots`, the host folders of the
// read-only mounts are collected too.
int map(const char* guest, const char* working, Place* place, std::string* rest, std::string* read_only_roots,
        int* read_only_count) {
    std::unique_lock<std::mutex> held(lock);
    const int index = find_mount(working);
    if (index < 0) {
        held.unlock();
        std::fprintf(stderr, "Runtime: no mount for guest path %s\n", guest);
        return ENOENT;
    }
    Mount& m = mounts[index];
    const char* remainder = working + std::strlen(m.guest);
    place->players_files = players_mount(m.guest);
    place->host = std::string(m.host) + remainder;
    if (!m.folder) m.folder = open_folder(m.host);
    place->root = m.folder;
    *rest = remainder;
    if (read_only_roots) {
        *read_only_count = 0;
        for (int i = 0; i < mount_count; ++i)
            if (game_path(mounts[i].guest)) read_only_roots[(*read_only_count)++] = mounts[i].host;
    }
    return 0;
}

// The path beneath the mount's folder that `rel` leads to: EACCES when a link on its way leads
// out of the mount, round in a loop or nowhere, or cannot be followed.
int leads_to(const UserFiles::Folder& root, const std::string& rel, std::string* out) {
    return UserFiles::LeadsTo(root, rel, out) ? EACCES : 0;
}

// Whether the target lies in the host folder of a read-only mount; the canonical paths of the
// mount's folder and of the target are compared.
bool in_read_only_folder(const Place& place, const std::string* read_only_roots, int read_only_count) {
    std::string real_root;
    if (hostfs::real_path(place.root->Path().c_str(), &real_root) != 0) return false;
    const std::string real_target = place.rel == "." ? real_root : real_root + (real_root == "/" ? "" : "/") + place.rel;
    for (int i = 0; i < read_only_count; ++i) {
        std::string protected_root;
        if (hostfs::real_path(read_only_roots[i].c_str(), &protected_root) != 0) continue;
        const bool deeper = real_root != protected_root && hostfs::path_inside(real_root, protected_root);
        if (hostfs::path_inside(real_target, protected_root) && !deeper) return true;
    }
    return false;
}

}  // namespace

bool game_path(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    if (path[0] != '/') return true;
    for (const char* tree : {"/app0", "/hostapp"}) {
        const size_t n = std::strlen(tree);
        if (std::strncmp(path, tree, n) == 0 && (path[n] == '\0' || path[n] == '/')) return true;
    }
    return false;
}

int reach(const char* guest, Place* out, Last last, bool check_read_only) {
    char working[kTranslateBuffer];
    if (int e = working_path(guest, working)) return e;
    if (has_parent_reference(working)) return EACCES;

    std::string rest, read_only_roots[kMaxMounts];
    int read_only_count = 0;
    if (int e = map(guest, working, out, &rest, check_read_only ? read_only_roots : nullptr, &read_only_count))
        return e;
    // The remainder as a path beneath the mount's folder.
    const size_t start = rest.find_first_not_of('/');
    rest = start == std::string::npos ? "." : rest.substr(start, rest.find_last_not_of('/') + 1 - start);
    out->read_only = false;
    if (!out->root) {
        out->rel = rest;
        return 0;
    }
    const UserFiles::Folder& root = *out->root;
    // The whole path must stay inside the mount's folder once its links are followed, even where
    // the link at its end is what the call works on.
    if (int e = leads_to(root, rest, &out->rel)) return e;
    if (last == Last::Keep) {
        const size_t slash = rest.find_last_of('/');
        if (slash != std::string::npos) {
            std::string parent;
            if (int e = leads_to(root, rest.substr(0, slash), &parent)) return e;
            out->rel = (parent == "." ? "" : parent + "/") + rest.substr(slash + 1);
        } else {
            out->rel = rest;
        }
    }
    if (check_read_only) out->read_only = in_read_only_folder(*out, read_only_roots, read_only_count);
    return 0;
}

int translate(const char* guest, char* host, size_t size) {
    Place place;
    if (int e = reach(guest, &place)) return e;
    if (place.host.size() >= size) return ENAMETOOLONG;
    std::memcpy(host, place.host.c_str(), place.host.size() + 1);
    return 0;
}

void reset_mounts_for_tests() {
    std::lock_guard<std::mutex> held(lock);
    for (Mount& m : mounts) m.folder.reset();
    mount_count = 0;
    std::snprintf(user_root, sizeof(user_root), "user");
}

}  // namespace file

using namespace file;

namespace file {
namespace {

// Adds or replaces a mount over `folder` (null: the host folder, opened by its path).
int add_mount(const char* guest, const char* host, std::shared_ptr<const UserFiles::Folder> folder) {
    // An empty host folder would put the guest tree at the host's root: refused.
    if (guest == nullptr || host == nullptr || host[0] == '\0') return -1;
    std::lock_guard<std::mutex> held(lock);
    const size_t host_length = std::strlen(host);
    for (int i = 0; i < mount_count; ++i) {
        if (std::strcmp(mounts[i].guest, guest) != 0) continue;
        if (host_length > kHostFolderMax) return -1;
        std::memcpy(mounts[i].host, host, host_length + 1);
        mounts[i].folder = folder ? std::move(folder) : open_folder(host);
        return 0;
    }
    if (mount_count >= kMaxMounts) return -1;
    const size_t guest_length = std::strlen(guest);
    if (guest_length > kGuestPrefixMax || host_length > kHostFolderMax) return -1;
    std::memcpy(mounts[mount_count].guest, guest, guest_length + 1);
    std::memcpy(mounts[mount_count].host, host, host_length + 1);
    mounts[mount_count].folder = folder ? std::move(folder) : open_folder(host);
    ++mount_count;
    return 0;
}

}  // namespace
}  // namespace file

extern "C" int runtime_file_mount(const char* guest, const char* host) { return add_mount(guest, host, nullptr); }

extern "C" void runtime_file_unmount(const char* guest) {
    if (guest == nullptr) return;
    std::lock_guard<std::mutex> held(lock);
    for (int i = 0; i < mount_count; ++i) {
        if (std::strcmp(mounts[i].guest, guest) != 0) continue;
        mounts[i] = mounts[mount_count - 1];
        mounts[mount_count - 1].folder.reset();
        --mount_count;
        return;
    }
}

extern "C" const char* runtime_file_user_dir(void) { return user_root; }

// What stands at a path given as a folder when it is none.
static const char* not_a_folder(const hostfs::Stat& st) {
    return st.regular ? "it is a file, not a folder" : "it is a named pipe, socket or device, not a folder";
}

extern "C" int runtime_file_check_game_folder(const char* app0, char* reason, size_t size) {
    hostfs::Stat st;
    const int error = app0 != nullptr ? hostfs::stat_path(app0, &st) : ENOENT;
    if (error == ENOENT) {
        std::snprintf(reason, size, "no such folder");
    } else if (error != 0) {
        std::snprintf(reason, size, "%s", std::strerror(error));
    } else if (!st.directory) {
        std::snprintf(reason, size, "%s", not_a_folder(st));
        return ENOTDIR;
    }
    return error;
}

// The lock that keeps the user folder to one run: held for the whole run, released by the system
// with the process however it ends, so a lock that a killed run left is simply taken.
constexpr char kUserLock[] = "runtime.lock";
static UserFiles::File user_lock;

// The keeper of the saves: the lock of the real saves folder itself ("savedata" in the user
// folder, or the folder the player's link there leads to), held for the whole run, so that two
// user folders whose savedata leads to one folder are not played at once. The run takes it
// itself; a program that took it before the run and passed it on, open, is not needed for it.
constexpr char kSaves[] = "savedata";
static UserFiles::Folder saves_keeper;

// The user folder that the two locks above are held for (its drive and number): the start's
// second step keeps what its first took.
static uint64_t held_device = 0, held_inode = 0;

// The descriptors passed on to the run that are open folders whose own open holds their lock, as
// the run's first instant found them: one of them that is its saves folder is its keeper.
static std::vector<int> passed_keepers;

// The user folder the worker checked and handed on in "VARDENNE_USER_FD", as the run's first
// instant found it: whether one was handed, its identity, and the descriptor it is open in while
// that is still this folder (-1 otherwise, and once it is used).
constexpr char kHandedUser[] = "VARDENNE_USER_FD";
static bool user_handed = false;
static uint64_t handed_user_device = 0, handed_user_inode = 0;
static int handed_user = -1;

// The run's record beside its lock file: "pid <id> run <run id>", and " exit <code>" added as the
// run ends, whatever ends it. Byte 1 of the lock file, held by the run that wrote the record,
// says that the record is that run's: a program that finds byte 1 held knows the record names the
// holder (its process, to stop it), and one that finds it free after the record was written knows
// the run has ended with the code the record holds.
constexpr char kRunRecord[] = "runtime.run";
constexpr std::int64_t kRecordByte = 1;
static UserFiles::File run_record;
static std::int64_t record_end = 0;

// The value of the variable `name` of `environment`, or null when it has none; the variable is
// taken out of it.
static const char* take_variable(char** environment, const char* name) {
    const size_t length = std::strlen(name);
    char** entry = environment;
    while (entry != nullptr && *entry != nullptr && (std::strncmp(*entry, name, length) != 0 || (*entry)[length] != '=')) {
        ++entry;
    }
    if (entry == nullptr || *entry == nullptr) return nullptr;
    const char* value = *entry + length + 1;
    for (char** next = entry; *next != nullptr; ++next) next[0] = next[1];
    return value;
}

// Reads the whole number at `text` that ends at `end` (a character, or '\0'); the text after it.
static const char* read_number(const char* text, char end, unsigned long long* out) {
    if (text == nullptr || *text < '0' || *text > '9') return nullptr;
    char* stop = nullptr;
    errno = 0;
    *out = std::strtoull(text, &stop, 10);
    return errno == 0 && *stop == end ? stop + (end != '\0') : nullptr;
}

extern "C" void runtime_file_take_handed(char** environment, const int* passed, size_t count) {
    // Found by hand: at the run's first instant the C library knows no environment yet. Each is
    // asked about once, here, before the run opens anything of its own under its number, and the
    // programs the run starts are not told of them.
    for (size_t i = 0; i < count; ++i) {
        if (!UserFiles::CheckHandedLock(static_cast<UserFiles::NativeHandle>(passed[i]))) passed_keepers.push_back(passed[i]);
    }
    unsigned long long fd = 0, device = 0, inode = 0;
    const char* value = take_variable(environment, kHandedUser);
    if (!read_number(read_number(read_number(value, ':', &fd), ':', &device), '\0', &inode)) return;
    user_handed = true;
    handed_user_device = device;
    handed_user_inode = inode;
    if (fd < 3 || fd > INT32_MAX) return;
    // A number that a program between the worker and the run closed, and perhaps opened again
    // for another folder, is not that folder: it is left as it is.
    UserFiles::Folder handed({}, static_cast<UserFiles::NativeHandle>(fd));
    UserFiles::Info info;
    if (!handed.Lstat(".", &info) && info.type == UserFiles::Type::Folder && info.device == device &&
        info.inode == inode) {
        handed_user = static_cast<int>(fd);
    }
    (void)handed.Release();  // taken in the run's start
}

// Says once a run that a lock cannot be kept where it is.
static void say_unlocked(std::string_view what, const std::string& path, std::error_code error) {
    const std::string line = UserFiles::UnlockedLine(what, printable(path), error);
    if (UserFiles::FirstTime(line)) std::fprintf(stderr, "Runtime: %s\n", line.c_str());
}

// The drive and number of an open folder, to tell whether two opens are of one folder.
static bool same_folder(const UserFiles::Folder& a, const UserFiles::Folder& b) {
    UserFiles::Info x, y;
    return !a.Lstat(".", &x) && !b.Lstat(".", &y) && x.device == y.device && x.inode == y.inode;
}

// The user folder that the program that started this run checked, handed on open in the
// descriptor that "VARDENNE_USER_FD" names (the launcher's worker, for its state folder): opened
// again as the run's own, and the descriptor given up. Asked about once.
static void take_handed_user(const char* user, UserFiles::Folder* out) {
    if (handed_user < 0) return;
    UserFiles::Folder handed(user, std::exchange(handed_user, -1));
    (void)handed.OpenFolder(".", out);  // the handed descriptor closes with `handed`
}

// Takes the keeper of the saves of the user folder `user` (named `named`): 0; kRuntimeSavesInUse
// with the real saves folder in `where` when another run holds it. Saves that cannot be reached
// (their link leads nowhere) are left to the mount of a save, which names them; with `make`, a
// missing saves folder is made, a stray in its place moved aside with a line, and a saves folder
// that cannot be opened or locked (its drive keeps no such locks) is named in a line, and the run
// goes on. Without `make`, nothing is written or said: only saves that are there are kept.
static int keep_saves(const UserFiles::Folder& user, const std::string& named, bool make, std::string* where) {
    std::string lines;
    const std::error_code reached = UserFiles::MakeDataFolders(
        user, kSaves, make, &lines, make ? UserFiles::Stray::RefuseLinks : UserFiles::Stray::Refuse);
    // Named as the folder it is, once it is made.
    std::error_code error;
    const std::string real = std::filesystem::canonical(named + "/" + kSaves, error).string();
    *where = error ? named + "/" + kSaves : real;
    if (reached) {
        // One this user may not open is named here; what else keeps them out of reach (a link
        // that leads nowhere) the mount of a save names.
        if (make && (reached == std::errc::permission_denied || reached == std::errc::operation_not_permitted))
            say_unlocked("the saves folder", *where, reached);
        return 0;
    }
    if (make) {
        UserFiles::EachLine(lines, [](std::string_view text) {
            std::printf("Runtime: save data %s\n", printable(text).c_str());
        });
    }
    // The folder is locked as it is found, and then found again: a launcher that swapped new
    // saves into its place meanwhile (renaming the old ones aside) is not left unkept.
    for (int attempt = 0; attempt < 8;) {
        UserFiles::Folder saves, again;
        if (const std::error_code opened = user.OpenFolder(kSaves, &saves, UserFiles::Links::AtEnd)) {
            if (make && opened != std::errc::no_such_file_or_directory) say_unlocked("the saves folder", *where, opened);
            return 0;
        }
        UserFiles::Folder handed;
        for (int& passed : passed_keepers) {
            if (passed < 0) continue;
            UserFiles::Folder keeper(saves.Path(), static_cast<UserFiles::NativeHandle>(passed));
            if (same_folder(keeper, saves)) {
                handed = std::move(keeper);
                passed = -1;
                break;
            }
            (void)keeper.Release();  // not this run's saves: left as it was passed on
        }
        UserFiles::Folder& keeper = handed.IsOpen() ? handed : saves;
        const std::error_code locked = keeper.TryLock();
        if (UserFiles::HeldElsewhere(locked)) return kRuntimeSavesInUse;
        if (locked) {
            if (make) say_unlocked("the saves folder", *where, locked);
            return 0;
        }
        if (!user.OpenFolder(kSaves, &again, UserFiles::Links::AtEnd) && same_folder(keeper, again)) {
            saves_keeper = std::move(keeper);
            return 0;
        }
        ++attempt;
    }
    return 0;
}

// Writes the run's record beside its lock file, once the lock is held, and marks it this run's
// (byte 1 of the lock file). A record that cannot be written is no reason to refuse the run: the
// programs that ask about it then know less of it.
static void write_record(const UserFiles::Folder& folder) {
    (void)run_record.Close();
    std::string line;
    UserFiles::File record;
    if (UserFiles::OpenLockFile(folder, kRunRecord, &record, &line, true)) return;
    static const unsigned long long run_id = [] {
        std::random_device source;
        return (static_cast<unsigned long long>(source()) << 32) ^ source();
    }();
    char text[96];
    const int size = std::snprintf(text, sizeof(text), "pid %lld run %016llx", static_cast<long long>(hostfs::process_id()),
                                   run_id);
    if (size <= 0 || record.SetSize(0) || record.WriteAt(text, static_cast<size_t>(size), 0)) return;
    (void)user_lock.TryLock(kRecordByte);
    record_end = size;
    run_record = std::move(record);
}

// Takes the lock of the user folder's lock file: 0 once it is held (or when it cannot be, after a
// line, with `make`), kRuntimeUserInUse when another run holds it, kRuntimeUserLockUnknown (its
// path in `lock`) when it is a file this user can neither write nor read. Without `make`, only a
// lock file that is there is locked, and nothing is written or said. `failed` receives why the
// lock file could not be opened.
static int lock_user_folder(const UserFiles::Folder& folder, const char* user, bool make, std::string* lock,
                            std::error_code* failed) {
    std::string line;
    UserFiles::File lock_file;
    const std::error_code error = UserFiles::OpenLockFile(folder, kUserLock, &lock_file, &line, make);
    UserFiles::EachLine(line,
                        [](std::string_view text) { std::fprintf(stderr, "Runtime: %s\n", printable(text).c_str()); });
    if (error == std::errc::resource_unavailable_try_again) return kRuntimeUserInUse;
    if (error == UserFiles::kLockUnknown) {
        *lock = folder.Display(kUserLock);
        return kRuntimeUserLockUnknown;
    }
    *failed = error;
    if (error) return 0;
    // Only a lock that is held refuses the run: a drive that keeps no locks cannot tell, and is
    // used as before, after a line.
    const std::error_code held = lock_file.TryLock();
    if (UserFiles::HeldElsewhere(held)) return kRuntimeUserInUse;
    if (held) {
        std::error_code ignored;
        if (make) say_unlocked("the user folder", std::filesystem::canonical(user, ignored).string(), held);
        return 0;
    }
    user_lock = std::move(lock_file);
    return 0;
}

// Takes the user folder `user` and its saves for the run, as far as `make` lets it (see
// runtime_file_claim_user and runtime_file_prepare_user): 0, or what refuses the run, with the
// folder it names in `reason`.
static int take_user_folder(const UserFiles::Folder& folder, const char* user, bool make, char* reason, size_t size) {
    // A folder and saves this process held for another folder (a test's run) are given up.
    UserFiles::Info info;
    if (folder.Lstat(".", &info) || info.device != held_device || info.inode != held_inode) {
        (void)user_lock.Close();
        (void)saves_keeper.Close();
        (void)run_record.Close();
        held_device = info.device;
        held_inode = info.inode;
    }
    // At the claim, the keeper of the saves first, then the user folder's lock: a program that
    // sees the user folder held knows that the saves are kept as well. A run on the same user
    // folder holds both, and is named as the holder of the user folder. What the claim found
    // missing is taken at the start's second step, the user folder's lock first: a folder that
    // takes no lock file takes no files at all, and the start refuses it next.
    std::string named, saves_named;
    std::error_code failed;
    int kept = 0, taken = 0;
    if (!make && !saves_keeper.IsOpen()) kept = keep_saves(folder, user, make, &saves_named);
    if (!user_lock.IsOpen()) taken = lock_user_folder(folder, user, make, &named, &failed);
    if (taken == 0 && kept != 0) {
        taken = kept;
        named = saves_named;
    }
    if (make && taken == 0 && !failed && !saves_keeper.IsOpen()) taken = keep_saves(folder, user, make, &named);
    if (taken != 0) {
        std::snprintf(reason, size, "%s", named.c_str());
        return taken;
    }
    if (user_lock.IsOpen() && !run_record.IsOpen()) write_record(folder);
    return 0;
}

// The last step of every end of the run: the record says with what code it ended.
extern "C" void runtime_file_ended(int code) {
    if (!run_record.IsOpen()) return;
    char text[32];
    const int size = std::snprintf(text, sizeof(text), " exit %d\n", code);
    if (size > 0) (void)run_record.WriteAt(text, static_cast<size_t>(size), record_end);
}

extern "C" int runtime_file_claim_user(const char* user, char* reason, size_t size) {
    UserFiles::Folder folder;
    if (user == nullptr || user[0] == '\0' || UserFiles::Folder::Open(user, &folder)) return 0;
    return take_user_folder(folder, user, false, reason, size);
}

// Why a folder could not be made through the link `failed` on its way: where it leads, how it
// fails there, and what to do.
static std::string link_problem(const std::string& failed) {
    UserFiles::Folder parent;
    std::string name, target;
    const bool read = !UserFiles::Folder::OpenParentOf(failed, &parent, &name) && !parent.ReadLink(name, &target);
    hostfs::Stat st;
    const bool loop = hostfs::stat_path(failed.c_str(), &st) == ELOOP;
    return printable(failed) + " is a link" + (read ? " to " + printable(target) : std::string()) +
           (loop ? ", which leads round in a loop; point it at a folder"
                 : ", which leads nowhere; connect what it leads to") +
           ", or name a folder that is there";
}

extern "C" int runtime_file_prepare_user(const char* user, char* reason, size_t size) {
    if (user == nullptr || user[0] == '\0') {
        std::snprintf(reason, size, "an empty path");
        return ENOENT;
    }
    // A folder this process kept before (a test's run) is given up.
    UserFiles::KeepFolder({}, UserFiles::Folder());
    // The folder that the launcher's worker checked is this run's only while its path leads to
    // it: it is never made here, and when its drive was taken out (the path leads nowhere, or to
    // the empty folder the drive was mounted on) the run ends before it writes anything.
    const bool was_handed = std::exchange(user_handed, false);
    UserFiles::Folder handed;
    take_handed_user(user, &handed);
    hostfs::Stat st;
    if (!was_handed && hostfs::stat_path(user, &st) == 0 && !st.directory) {
        std::snprintf(reason, size, "%s", not_a_folder(st));
        return ENOTDIR;
    }
    std::string failed;
    if (const std::error_code error = was_handed ? std::error_code() : UserFiles::MakeNamedFolders(user, 0777, &failed)) {
        if (error == std::errc::too_many_symbolic_link_levels)
            std::snprintf(reason, size, "cannot create it: %s", link_problem(failed).c_str());
        else
            std::snprintf(reason, size, "cannot create it (%s)", std::strerror(error.value()));
        return error.value();
    }
    // The folder itself, links resolved: one run at a time keeps its files there, whatever name
    // each run gives it. Nothing is written before the lock is held.
    UserFiles::Folder folder;
    std::error_code error = UserFiles::Folder::Open(user, &folder);
    if (was_handed) {
        UserFiles::Info info;
        const bool there = !error && !folder.Lstat(".", &info);
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
            (there && (info.device != handed_user_device || info.inode != handed_user_inode)))
            return kRuntimeUserGone;
        if (!there) {
            // Its path cannot be followed for another reason (it may not be reached by this user,
            // or leads round in a loop): named as it is.
            std::snprintf(reason, size, "cannot open it (%s)", std::strerror(error ? error.value() : EIO));
            return error ? error.value() : EIO;
        }
        // From here on its names stand for it, in every part of the run (see KeepFolder): the
        // folder the worker handed on, or the one its path leads to, which is that folder.
        if (!handed.IsOpen()) (void)folder.OpenFolder(".", &handed);
        UserFiles::KeepFolder(user, std::move(handed));
    }
    if (!error) {
        if (const int taken = take_user_folder(folder, user, true, reason, size)) return taken;
    }
    // Writable by its permissions is not enough (a read-only mount, another owner's folder seen
    // by a privileged user): a file must really be created there.
    constexpr char kProbe[] = ".vardenne-write-check";
    UserFiles::File file;
    if (!error) error = folder.OpenFile(kProbe, UserFiles::Access::CreateExclusive, &file);
    if (error == std::errc::file_exists && !folder.Remove(kProbe))
        error = folder.OpenFile(kProbe, UserFiles::Access::CreateExclusive, &file);
    if (error) {
        (void)user_lock.Close();
        (void)saves_keeper.Close();
        std::snprintf(reason, size, "cannot create files in it (%s)", std::strerror(error.value()));
        return error.value();
    }
    (void)file.Close();
    (void)folder.Remove(kProbe);
    return 0;
}

extern "C" void runtime_file_configure(const char* app0, const char* user) {
    if (user == nullptr) user = "user";
    std::snprintf(user_root, sizeof(user_root), "%s", user);
    for (const char* guest : {"/app0", "/hostapp"}) {
        if (app0 != nullptr && runtime_file_mount(guest, app0) != 0)
            std::fprintf(stderr, "Cannot mount %s=%s: empty host path or host path longer than 511 characters\n",
                         guest, app0);
    }
    (void)UserFiles::MakeNamedFolders(user_root);
    UserFiles::Folder user_folder;
    const bool opened = !UserFiles::Folder::Open(user_root, &user_folder);
    for (const char* name : {"temp0", "download0", "data"}) {
        char folder[kHostFolderMax + 1 + 16];
        char guest[16];
        std::snprintf(folder, sizeof(folder), "%s/%s", user_root, name);
        std::snprintf(guest, sizeof(guest), "/%s", name);
        // A folder of the user folder, or the folder that the player's link in its place leads
        // to. What cannot hold the game's files there (a named pipe, a file) is moved aside with
        // a line; a link that leads nowhere is refused with a line, and nothing is made in its
        // place: the game's opens there fail until what it leads to is back.
        std::shared_ptr<UserFiles::Folder> made;
        if (opened) {
            std::string line;
            UserFiles::Place place;
            const std::error_code error =
                UserFiles::OpenPlace(user_folder, name, true, UserFiles::Stray::MoveAside, true, &place, &line);
            UserFiles::EachLineOnce(line, error, [](std::string_view text) {
                std::fprintf(stderr, "Runtime: %s\n", printable(text).c_str());
            });
            if (!error) made = std::make_shared<UserFiles::Folder>(std::move(place.folder));
        }
        if (add_mount(guest, folder, std::move(made)) != 0)
            std::fprintf(stderr, "Cannot mount %s=%s: too many mounts or host path longer than 511 characters\n",
                         guest, folder);
    }
}

extern "C" int runtime_file_translate(const char* guest_path, char* host_path, size_t size) {
    if (host_path == nullptr || size == 0) return ENAMETOOLONG;
    return translate(guest_path, host_path, size);
}
