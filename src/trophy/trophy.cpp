/*
 * Keeps the unlock time of each trophy in a table in memory and in a text file for one configured
 * title, and hands out the numbered contexts and handles through which a caller reaches them.
 * Configure comes first: it takes the file's lock, loads the table and sets `ready`, without which
 * creating, registering and unlocking return an error. The caller then creates a context and a
 * handle, registers the context and unlocks; the new file is written before the table in memory
 * changes. One mutex guards the shared state, and the helpers in the inner namespace expect it to
 * be held.
 */
#include "trophy/trophy.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "common/printable.h"
#include "trophy/store_files.h"

namespace trophy {
namespace {

constexpr size_t kPathMax = 2047;
constexpr int kTableSize = 32;
constexpr char kCommunication[] = "NPWR48213_00";

struct Context {
    int32_t id = 0;
    bool registered = false;
};
struct Handle {
    int32_t id = 0;
    bool aborted = false;
};

// Not recursive: a function called while it is held must not take it again.
std::mutex trophy_lock;
// Unix seconds of each unlock, indexed by trophy number; 0 means still locked.
int64_t unlocked[kTrophyCount];
bool ready = false;
// Given to parse_store on load and to format_store on each write, so reading and writing work from
// the same line.
std::string header;
std::string history_path;
// The held lock, or -1 for none. It belongs to the file at history_path, and the two change
// together.
int store_lock = -1;
// A slot with id 0 is free, here and in `handles`.
Context contexts[kTableSize];
Handle handles[kTableSize];
// Shared by contexts and handles, so one number never names both. Configure leaves it running, so
// identifiers given out before it are not found afterwards.
int32_t next_id = 1;

Context* find_context(int32_t id) {
    // Free slots have id 0, so without this test a lookup of 0 would return an empty entry.
    if (id < 1) return nullptr;
    for (Context& c : contexts)
        if (c.id == id) return &c;
    return nullptr;
}

Handle* find_handle(int32_t id) {
    if (id < 1) return nullptr;
    for (Handle& h : handles)
        if (h.id == id) return &h;
    return nullptr;
}

// The next identifier, or 0 once the counter has run out.
int32_t take_id() {
    if (next_id <= 0) return 0;
    const int32_t id = next_id;
    // INT32_MAX is still handed out. The counter then jumps to INT32_MIN, where the test above
    // answers 0 from then on, so it neither overflows nor gives a number twice.
    next_id = id == INT32_MAX ? INT32_MIN : id + 1;
    return id;
}

// The context and handle rules shared by register, unlock and the queries. Caller holds the lock.
int32_t check_pair(int32_t context, int32_t handle, bool need_registered) {
    const Context* c = find_context(context);
    const Handle* h = find_handle(handle);
    // The pair is judged before the store: a bad pair gives the argument error whether or not the
    // store is ready.
    if (c == nullptr || h == nullptr || h->aborted || (need_registered && !c->registered)) return kTrophyErrorArgument;
    if (!ready) return kTrophyErrorIo;
    return 0;
}

// Every store that cannot serve gives this one line, with the file and the reason.
int32_t fail_configure(int32_t code, const std::string& path, const std::string& why) {
    std::fprintf(stderr,
                 "Runtime: local trophy store unavailable (error %#x): %s: %s; existing history was not replaced\n",
                 static_cast<unsigned>(code), printable(path).c_str(), printable(why).c_str());
    return code;
}

// The caller holds the lock and has checked that `trophy` is in range, since it indexes the table
// directly.
int32_t unlock_locked(int32_t context, int32_t handle, int32_t trophy, std::string* why) {
    if (const int32_t r = check_pair(context, handle, true)) {
        if (r == kTrophyErrorIo) *why = "the store is not loaded";
        return r;
    }
    // A repeated unlock succeeds without touching the file, so the first unlock time stays.
    if (unlocked[trophy] != 0) return 0;
    // The new time goes into a copy; if a later step fails, `unlocked` is as it was before the
    // call.
    int64_t times[kTrophyCount];
    std::memcpy(times, unlocked, sizeof(times));
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // 0 would read as locked in the table, and time() answers -1 on failure, so neither may be
    // stored.
    if (now <= 0) {
        *why = "the clock is before 1970";
        return kTrophyErrorIo;
    }
    times[trophy] = now;
    if (!files::verify_parents(history_path, false, why)) return kTrophyErrorIo;
    const std::string text = format_store(header, times);
    const std::string temp = history_path + ".tmp";
    if (text.empty()) {
        *why = "the new store would not fit 8191 bytes";
        return kTrophyErrorIo;
    }
    // The limit is tested again because the temporary name is four characters longer: a store path
    // of 2043 characters gives 2047 and fits, one of 2044 does not.
    if (temp.size() > kPathMax || !files::verify_parents(temp, false, why)) return kTrophyErrorIo;
    if (!files::write_replace(temp, history_path, text.data(), text.size(), why)) return kTrophyErrorIo;
    std::memcpy(unlocked, times, sizeof(times));
    std::printf("Runtime: trophy %d unlocked\n", trophy);
    return 0;
}

}  // namespace

void reset_for_tests() {
    std::lock_guard<std::mutex> held(trophy_lock);
    std::memset(unlocked, 0, sizeof(unlocked));
    ready = false;
    header.clear();
    history_path.clear();
    files::release_lock(store_lock);
    store_lock = -1;
    for (Context& c : contexts) c = Context{};
    for (Handle& h : handles) h = Handle{};
    next_id = 1;
}

void set_next_id_for_tests(int32_t id) {
    std::lock_guard<std::mutex> held(trophy_lock);
    // Setting INT32_MAX leaves exactly one identifier to hand out.
    next_id = id;
}

}  // namespace trophy

using namespace trophy;

extern "C" int runtime_vardenne_title(const char* serial) {
    // Null is answered here, so configure can pass its title on without testing it.
    if (serial == nullptr) return 0;
    for (const char* accepted : {"TLID40517", "TLID40518", "TLID40519", "TLID40520", "TLID40521", "TLID40522"})
        if (std::strcmp(serial, accepted) == 0) return 1;
    return 0;
}

extern "C" int32_t runtime_trophy_configure(const char* user_dir, const char* title_id) {
    std::lock_guard<std::mutex> held(trophy_lock);
    // Cleared before the first check: whichever step fails, the old contexts and handles are gone
    // and unlocking is refused until a configure succeeds.
    ready = false;
    for (Context& c : contexts) c = Context{};
    for (Handle& h : handles) h = Handle{};
    if (user_dir == nullptr || user_dir[0] == '\0') return kTrophyErrorArgument;
    // Must come before the path is built, because title_id becomes a folder name in it; past this
    // point it is one of six fixed strings.
    if (!runtime_vardenne_title(title_id)) {
        std::fprintf(stderr, "Runtime: no trophies: the title identifier %s is none of Vardenne's (TLID40517 to TLID40522)\n",
                     title_id == nullptr || title_id[0] == '\0' ? "(none)" : printable(title_id).c_str());
        return kTrophyErrorArgument;
    }

    char line[64];
    // Comes to 45 characters with a nine-character title, so the 64-byte buffer does not cut it.
    std::snprintf(line, sizeof(line), "VARDENNE-TROPHIES 1 %s %s 1\n", title_id, kCommunication);
    const std::string path =
        std::string(user_dir) + "/" + "trophies/" + title_id + "/" + kCommunication + "/user-1/unlocks.txt";
    std::string why;
    if (path.size() > kPathMax) return fail_configure(kTrophyErrorIo, path, "the path is longer than 2047 characters");
    const std::string folders = std::string("trophies/") + title_id + "/" + kCommunication + "/user-1";
    // The folders come before the lock, whose file lies beside the store.
    if (!files::make_store_folders(user_dir, folders, &why) || !files::verify_parents(path, true, &why))
        return fail_configure(kTrophyErrorIo, path, why);
    // Configuring the same path again keeps the lock already held. For another path the new lock
    // is taken before the old one is released, so a failure leaves the old lock and history_path
    // still matching.
    if (path != history_path || store_lock < 0) {
        const int lock = files::take_lock(path + ".lock", &why);
        if (lock < 0) return fail_configure(kTrophyErrorIo, path, why);
        files::release_lock(store_lock);
        store_lock = lock;
        history_path = path;
    }
    header = line;

    // A local table, so text that does not parse leaves `unlocked` alone.
    int64_t loaded[kTrophyCount] = {};
    std::string text;
    if (!files::verify_parents(path, false, &why)) return fail_configure(kTrophyErrorIo, path, why);
    switch (files::read_small(path, kTrophyFileLimit, &text, &why)) {
        // No file yet means no unlocks: the table stays all zeros and configure succeeds.
        case files::Read::missing: break;
        case files::Read::failed: return fail_configure(kTrophyErrorIo, path, why);
        case files::Read::ok:
            if (!parse_store(text, header, loaded, &why)) return fail_configure(kTrophyErrorIo, path, why);
            break;
    }
    std::memcpy(unlocked, loaded, sizeof(loaded));
    ready = true;
    return 0;
}

extern "C" int32_t runtime_trophy_create_context(int32_t* context, int32_t user, uint32_t service_label,
                                                 uint64_t options) {
    if (options != 0 || context == nullptr || service_label != 0 || user != 1) return kTrophyErrorArgument;
    std::lock_guard<std::mutex> held(trophy_lock);
    if (!ready) return kTrophyErrorIo;
    for (Context& c : contexts) {
        if (c.id != 0) continue;
        // Taken only once a free slot is found, so a full table uses up no identifier.
        const int32_t id = take_id();
        if (id == 0) return kTrophyErrorArgument;
        c = Context{id, false};
        *context = id;
        return 0;
    }
    return kTrophyErrorArgument;
}

extern "C" int32_t runtime_trophy_create_handle(int32_t* handle) {
    if (handle == nullptr) return kTrophyErrorArgument;
    std::lock_guard<std::mutex> held(trophy_lock);
    if (!ready) return kTrophyErrorIo;
    for (Handle& h : handles) {
        if (h.id != 0) continue;
        const int32_t id = take_id();
        if (id == 0) return kTrophyErrorArgument;
        h = Handle{id, false};
        *handle = id;
        return 0;
    }
    return kTrophyErrorArgument;
}

extern "C" int32_t runtime_trophy_register(int32_t context, int32_t handle, uint64_t options) {
    if (options != 0) return kTrophyErrorArgument;
    std::lock_guard<std::mutex> held(trophy_lock);
    if (const int32_t r = check_pair(context, handle, false)) return r;
    // Not null, as check_pair found this context under the same lock. The mark stays on the
    // context, so it then serves with other live handles too.
    find_context(context)->registered = true;
    return 0;
}

extern "C" int32_t runtime_trophy_validate(int32_t context, int32_t handle) {
    std::lock_guard<std::mutex> held(trophy_lock);
    return check_pair(context, handle, true);
}

extern "C" int32_t runtime_trophy_unlock(int32_t context, int32_t handle, int32_t trophy, int32_t* platinum) {
    if (trophy < 0 || trophy >= kTrophyCount) return kTrophyErrorArgument;
    int32_t result;
    std::string why;
    std::string path;
    {
        std::lock_guard<std::mutex> held(trophy_lock);
        result = unlock_locked(context, handle, trophy, &why);
        // Copied under the lock so that the message below can be printed after its release.
        path = history_path;
    }
    // Set on every success, including a trophy that was already unlocked.
    if (result == 0 && platinum != nullptr) *platinum = -1;
    if (result == kTrophyErrorIo)
        std::fprintf(stderr, "Runtime: local trophy operation for %d failed (EIO): %s: %s; check the store status\n",
                     trophy, path.empty() ? "(no store)" : printable(path).c_str(), printable(why).c_str());
    return result;
}

extern "C" int32_t runtime_trophy_unlock_state(int32_t context, int32_t handle, uint32_t* flags, uint32_t* count) {
    if (flags == nullptr || count == nullptr) return kTrophyErrorArgument;
    std::lock_guard<std::mutex> held(trophy_lock);
    if (const int32_t r = check_pair(context, handle, true)) return r;
    uint32_t bits[4] = {};
    uint32_t n = 0;
    for (int t = 0; t < kTrophyCount; ++t) {
        if (unlocked[t] == 0) continue;
        // Trophy 37 sets bit 5 of word 1.
        bits[t / 32] |= 1u << (t % 32);
        ++n;
    }
    // Writes 16 bytes, so `flags` must have room for four words.
    std::memcpy(flags, bits, sizeof(bits));
    *count = n;
    return 0;
}

extern "C" int32_t runtime_trophy_abort_handle(int32_t handle) {
    std::lock_guard<std::mutex> held(trophy_lock);
    Handle* h = find_handle(handle);
    if (h == nullptr || h->aborted) return kTrophyErrorArgument;
    // An aborted handle fails check_pair but keeps its slot until it is destroyed.
    h->aborted = true;
    return 0;
}

extern "C" int32_t runtime_trophy_destroy_handle(int32_t handle) {
    std::lock_guard<std::mutex> held(trophy_lock);
    Handle* h = find_handle(handle);
    if (h == nullptr) return kTrophyErrorArgument;
    *h = Handle{};
    return 0;
}

extern "C" int32_t runtime_trophy_destroy_context(int32_t context) {
    std::lock_guard<std::mutex> held(trophy_lock);
    Context* c = find_context(context);
    if (c == nullptr) return kTrophyErrorArgument;
    *c = Context{};
    return 0;
}

extern "C" int32_t runtime_trophy_snapshot(RuntimeTrophySnapshot* snapshot) {
    if (snapshot == nullptr) return kTrophyErrorArgument;
    std::lock_guard<std::mutex> held(trophy_lock);
    std::memset(snapshot, 0, sizeof(*snapshot));
    for (int t = 0; t < kTrophyCount; ++t) {
        snapshot->unlocked_at[t] = unlocked[t];
        if (unlocked[t] == 0) continue;
        snapshot->flags[t / 32] |= 1u << (t % 32);
        ++snapshot->count;
    }
    // The table is copied in either case; the result tells whether a loaded store stands behind
    // it.
    return ready ? 0 : kTrophyErrorIo;
}
