/*
 * Answers user and system queries for a console with one user, and keeps the identifier counter
 * and network errno cell that the other services use. Most handlers check their pointer and write
 * a fixed value; the language comes from the environment and the time offset from the host clock.
 * One mutex guards the counter and the login flag, the state that handlers change here.
 */
#include "services/services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "compat/compat.h"

namespace services {
namespace {

std::mutex lock;
int32_t id_counter = 1;
// True once the login event has been handed out; false means it is still owed to the game.
bool login_event_pending = false;
int32_t net_error = 0;

}  // namespace

int32_t next_id() {
    std::lock_guard<std::mutex> held(lock);
    const int32_t id = id_counter;
    // Added as unsigned because signed overflow is undefined; the step after 2147483647 gives
    // -2147483648.
    id_counter = static_cast<int32_t>(static_cast<uint32_t>(id_counter) + 1);
    return id;
}

int32_t* net_errno() { return &net_error; }

int32_t system_language() {
    const char* value = std::getenv("VARDENNE_LANGUAGE");
    // Also catches an empty value, which would otherwise skip the loop and return 0.
    if (value == nullptr || value[0] < '0' || value[0] > '9') return 1;
    int32_t number = 0;
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 1;
        number = number * 10 + (*p - '0');
        // Stopping here keeps number from overflowing on long input, as it never passes 29 * 10 +
        // 9 = 299.
        if (number > 29) return 1;
    }
    return number;
}

PS4_SYSV_ABI int32_t user_initialize(const void* params) noexcept {
    std::printf("Runtime: %s\n", "UserService initialized (user 1 logged in)");
    return 0;
}

PS4_SYSV_ABI int32_t user_terminate() noexcept { return 0; }

PS4_SYSV_ABI int32_t user_initial(int32_t* user) noexcept {
    if (user == nullptr) return kUserErrorArgument;
    *user = 1;
    return 0;
}

PS4_SYSV_ABI int32_t user_list(int32_t* list) noexcept {
    if (list == nullptr) return kUserErrorArgument;
    // Four slots, with -1 for no user, so the caller's list needs 16 bytes.
    const int32_t users[4] = {1, -1, -1, -1};
    std::memcpy(list, users, sizeof(users));
    return 0;
}

PS4_SYSV_ABI int32_t user_name(int32_t user, char* name, uint64_t size) noexcept {
    static constexpr char kName[] = "Player";
    if (user != 1 || name == nullptr) return kUserErrorArgument;
    // sizeof counts the terminator: 7 bytes are needed and 6 are refused.
    if (size < sizeof(kName)) return kUserErrorBufferTooShort;
    std::memcpy(name, kName, sizeof(kName));
    return 0;
}

// Delivers the login once, then reports no event. A null pointer is refused first, so it does not
// use the event up.
PS4_SYSV_ABI int32_t user_event(UserEvent* event) noexcept {
    if (event == nullptr) return kUserErrorArgument;
    std::lock_guard<std::mutex> held(lock);
    if (login_event_pending) return kUserErrorNoEvent;
    login_event_pending = true;
    *event = UserEvent{0, 1};
    return 0;
}

PS4_SYSV_ABI int32_t system_param(int32_t id, int32_t* value) noexcept {
    if (value == nullptr) return kSystemErrorArgument;
    switch (id) {
        case 1: *value = system_language(); break;
        case 2:
        case 3:
        case 1000: *value = 1; break;
        // An offset of 3600 is reported as 60.
        case 4: *value = compat_utc_offset(static_cast<int64_t>(std::time(nullptr))) / 60; break;
        case 5:
        case 7: *value = 0; break;
        default:
            compat_stop(21, "STOP: unsupported system parameter %d\n", id);
    }
    return 0;
}

PS4_SYSV_ABI int32_t system_status(void* status) noexcept {
    if (status == nullptr) return kSystemErrorArgument;
    std::memset(status, 0, 12);
    return 0;
}

PS4_SYSV_ABI int32_t system_event(void* event) noexcept { return kSystemErrorNoEvent; }

PS4_SYSV_ABI int32_t hide_splash() noexcept {
    std::printf("Runtime: %s\n", "SystemService: splash screen hidden");
    return 0;
}

PS4_SYSV_ABI int32_t launch_browser(const char* uri, const void* params) noexcept {
    std::printf("Runtime: %s\n", "SystemService: web browser request ignored (offline)");
    return 0;
}

PS4_SYSV_ABI int32_t safe_area(void* info) noexcept {
    if (info == nullptr) return kSystemErrorArgument;
    const float full = 1.0f;
    // Only the first four bytes of info are written.
    std::memcpy(info, &full, sizeof(full));
    return 0;
}

PS4_SYSV_ABI int32_t disable_music_player() noexcept { return 0; }

void reset_for_tests() {
    std::lock_guard<std::mutex> held(lock);
    id_counter = 1;
    login_event_pending = false;
    net_error = 0;
}

}  // namespace services
