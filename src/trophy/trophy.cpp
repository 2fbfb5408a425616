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
constexpr size_t kFileLimit = 8192;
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

std::mutex trophy_lock;
int64_t unlocked[kTrophyCount];
bool ready = false;
std::string header;
std::string history_path;
int store_lock = -1;
Context contexts[kTableSize];
Handle handles[kTableSize];
int32_t next_id = 1;

// A decimal or hexadecimal number that begins at text[at] with a digit and does not overflow.
// Advances `at` past it.
bool parse_number(std::string_view text, size_t& at, int base, uint64_t* value) {
    auto digit = [base](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (at >= text.size() || digit(text[at]) < 0) return false;
    uint64_t v = 0;
    for (int d; at < text.size() && (d = digit(text[at])) >= 0; ++at) {
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    *value = v;
    return true;
}

bool expect(std::string_view text, size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

// The store's whole text for a table of unlock times; empty when it does not fit the file limit.
std::string format_store(const int64_t (&times)[kTrophyCount]) {
    std::string text = header;
    unsigned count = 0;
    char line[64];
    for (int n = 0; n < kTrophyCount; ++n) {
        if (times[n] == 0) continue;
        std::snprintf(line, sizeof(line), "%u %lld\n", static_cast<unsigned>(n), static_cast<long long>(times[n]));
        text += line;
        ++count;
    }
    std::snprintf(line, sizeof(line), "END %u %016llx\n", count,
                  static_cast<unsigned long long>(fnv1a64(text.data(), text.size())));
    text += line;
    return text.size() < kFileLimit ? text : std::string();
}

Context* find_context(int32_t id) {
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
    next_id = id == INT32_MAX ? INT32_MIN : id + 1;
    return id;
}

// The context and handle rules shared by register, unlock and the queries. Caller holds the lock.
int32_t check_pair(int32_t context, int32_t handle, bool need_registered) {
    const Context* c = find_context(context);
    const Handle* h = find_handle(handle);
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

int32_t unlock_locked(int32_t context, int32_t handle, int32_t trophy, std::string* why) {
    if (const int32_t r = check_pair(context, handle, true)) {
        if (r == kTrophyErrorIo) *why = "the store is not loaded";
        return r;
    }
    if (unlocked[trophy] != 0) return 0;
    int64_t times[kTrophyCount];
    std::memcpy(times, unlocked, sizeof(times));
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (now <= 0) {
        *why = "the clock is before 1970";
        return kTrophyErrorIo;
    }
    times[trophy] = now;
    if (!files::verify_parents(history_path, false, why)) return kTrophyErrorIo;
    const std::string text = format_store(times);
    const std::string temp = history_path + ".tmp";
    if (text.empty()) {
        *why = "the new store would not fit 8191 bytes";
        return kTrophyErrorIo;
    }
    if (temp.size() > kPathMax || !files::verify_parents(temp, false, why)) return kTrophyErrorIo;
    if (!files::write_replace(temp, history_path, text.data(), text.size(), why)) return kTrophyErrorIo;
    std::memcpy(unlocked, times, sizeof(times));
    std::fprintf(stderr, "Runtime: trophy %d unlocked\n", trophy);
    return 0;
}

}  // namespace

uint64_t fnv1a64(const void* data, size_t size) {
    uint64_t hash = 0xCBF29CE484222325ull;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001B3ull;
    }
    return hash;
}

bool parse_store(std::string_view text, std::string_view expected_header, int64_t (&out)[kTrophyCount],
                 std::string* why) {
    auto refuse = [why](const std::string& reason) {
        if (why != nullptr) *why = reason;
        return false;
    };
    if (text.size() >= kFileLimit) return refuse("it has 8192 bytes or more; a store is smaller");
    if (text.find('\0') != std::string_view::npos) return refuse("it holds a zero byte");
    if (!text.starts_with(expected_header)) {
        const std::string_view first = text.substr(0, text.find('\n'));
        return refuse("its first line is not the header of this title (" +
                      std::string(expected_header.substr(0, expected_header.size() - 1)) + "): " +
                      std::string(first.substr(0, 80)));
    }
    int64_t times[kTrophyCount] = {};
    uint64_t lines = 0;
    bool footer = false;
    size_t at = expected_header.size();
    for (unsigned number = 2; at < text.size(); ++number) {
        const std::string where = "line " + std::to_string(number) + ": ";
        if (footer) return refuse(where + "a line after the END line");
        const size_t line_start = at;
        const size_t end = text.find('\n', at);
        if (end == std::string_view::npos) return refuse(where + "no line feed at the end of the file");
        const std::string_view line = text.substr(0, end);  // parsing stops at the line feed
        uint64_t a = 0, b = 0;
        if (text.substr(at, 4) == "END ") {
            at += 4;
            if (!parse_number(line, at, 10, &a) || !expect(line, at, ' ') || !parse_number(line, at, 16, &b) ||
                at != end)
                return refuse(where + "not an END line of a count and a checksum");
            if (a > kTrophyCount || a != lines)
                return refuse(where + "the END line counts " + std::to_string(a) + " trophies, the file lists " +
                              std::to_string(lines));
            if (b != fnv1a64(text.data(), line_start)) return refuse(where + "the checksum does not match the lines");
            footer = true;
        } else {
            if (!parse_number(line, at, 10, &a) || !expect(line, at, ' ') || !parse_number(line, at, 10, &b) ||
                at != end)
                return refuse(where + "not a trophy line of a number and a time");
            if (a >= kTrophyCount) return refuse(where + "trophy " + std::to_string(a) + " is above 127");
            if (b == 0 || b > INT64_MAX) return refuse(where + "the unlock time is out of range");
            if (times[a] != 0) return refuse(where + "trophy " + std::to_string(a) + " is listed twice");
            times[a] = static_cast<int64_t>(b);
            ++lines;
        }
        at = end + 1;
    }
    if (!footer) return refuse("the END line is missing");
    std::memcpy(out, times, sizeof(times));
    return true;
}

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
    next_id = id;
}

}  // namespace trophy

using namespace trophy;

extern "C" int runtime_vardenne_title(const char* serial) {
    if (serial == nullptr) return 0;
    for (const char* accepted : {"TLID40517", "TLID40518", "TLID40519", "TLID40520", "TLID40521", "TLID40522"})
        if (std::strcmp(serial, accepted) == 0) return 1;
    return 0;
}

extern "C" int32_t runtime_trophy_configure(const char* user_dir, const char* title_id) {
    std::lock_guard<std::mutex> held(trophy_lock);
    ready = false;
    for (Context& c : contexts) c = Context{};
    for (Handle& h : handles) h = Handle{};
    if (user_dir == nullptr || user_dir[0] == '\0') return kTrophyErrorArgument;
    if (!runtime_vardenne_title(title_id)) {
        std::fprintf(stderr, "Runtime: no trophies: the title identifier %s is none of Vardenne's (TLID40517 to TLID40522)\n",
                     title_id == nullptr || title_id[0] == '\0' ? "(none)" : printable(title_id).c_str());
        return kTrophyErrorArgument;
    }

    char line[64];
    std::snprintf(line, sizeof(line), "VARDENNE-TROPHIES 1 %s %s 1\n", title_id, kCommunication);
    const std::string path =
        std::string(user_dir) + "/" + "trophies/" + title_id + "/" + kCommunication + "/user-1/unlocks.txt";
    std::string why;
    if (path.size() > kPathMax) return fail_configure(kTrophyErrorIo, path, "the path is longer than 2047 characters");
    if (!files::verify_parents(path, true, &why)) return fail_configure(kTrophyErrorIo, path, why);
    if (path != history_path || store_lock < 0) {
        const int lock = files::take_lock(path + ".lock", &why);
        if (lock < 0) return fail_configure(kTrophyErrorIo, path, why);
        files::release_lock(store_lock);
        store_lock = lock;
        history_path = path;
    }
    header = line;

    int64_t loaded[kTrophyCount] = {};
    std::string text;
    if (!files::verify_parents(path, false, &why)) return fail_configure(kTrophyErrorIo, path, why);
    switch (files::read_small(path, kFileLimit, &text, &why)) {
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
        path = history_path;
    }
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
        bits[t / 32] |= 1u << (t % 32);
        ++n;
    }
    std::memcpy(flags, bits, sizeof(bits));
    *count = n;
    return 0;
}

extern "C" int32_t runtime_trophy_abort_handle(int32_t handle) {
    std::lock_guard<std::mutex> held(trophy_lock);
    Handle* h = find_handle(handle);
    if (h == nullptr || h->aborted) return kTrophyErrorArgument;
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
    return ready ? 0 : kTrophyErrorIo;
}
