// The local trophy store: a small tamper-evident text file of unlocks under the user folder,
// owned by one runtime process at a time through a lock file and replaced atomically on every
// new unlock, with the trophy library's contexts and handles. Only the product's own title
// identifiers are accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/abi.h"

inline constexpr int32_t kTrophyErrorArgument = static_cast<int32_t>(0x80551604);
inline constexpr int32_t kTrophyErrorIo = static_cast<int32_t>(0x80020005);
inline constexpr int kTrophyCount = 128;
inline constexpr size_t kTrophyFileLimit = 8192;  // a store file is smaller

struct RuntimeTrophySnapshot {
    int64_t unlocked_at[kTrophyCount];
    uint32_t flags[4];  // trophy n is bit n % 32 of word n / 32
    uint32_t count;
};

extern "C" {

// 1 for the six accepted title identifiers, else 0.
int runtime_vardenne_title(const char* serial);
int32_t runtime_trophy_configure(const char* user_dir, const char* title_id);

int32_t runtime_trophy_create_context(int32_t* context, int32_t user, uint32_t service_label, uint64_t options);
int32_t runtime_trophy_create_handle(int32_t* handle);
int32_t runtime_trophy_register(int32_t context, int32_t handle, uint64_t options);
int32_t runtime_trophy_validate(int32_t context, int32_t handle);
int32_t runtime_trophy_unlock(int32_t context, int32_t handle, int32_t trophy, int32_t* platinum);
int32_t runtime_trophy_unlock_state(int32_t context, int32_t handle, uint32_t* flags, uint32_t* count);
int32_t runtime_trophy_abort_handle(int32_t handle);
int32_t runtime_trophy_destroy_handle(int32_t handle);
int32_t runtime_trophy_destroy_context(int32_t context);
int32_t runtime_trophy_snapshot(RuntimeTrophySnapshot* snapshot);

}  // extern "C"

namespace trophy {

uint64_t fnv1a64(const void* data, size_t size);

// Parses a store file's text for the given header: true with the unlock times on success, else
// false with the reason in `why` (when given).
bool parse_store(std::string_view text, std::string_view header, int64_t (&unlocked)[kTrophyCount],
                 std::string* why = nullptr);

// The store's whole text for a header line and a table of unlock times; empty when it would not
// fit the store's 8191 bytes.
std::string format_store(std::string_view header, const int64_t (&times)[kTrophyCount]);

// Back to the state at start (lock released), for tests.
void reset_for_tests();

}  // namespace trophy

// The trophy library's guest handlers (rows of the services table).
namespace trophy::guest {

PS4_SYSV_ABI int32_t sceNpTrophyCreateContext(int32_t* context, int32_t user, uint32_t service_label,
                                              uint64_t options) noexcept;
PS4_SYSV_ABI int32_t sceNpTrophyCreateHandle(int32_t* handle) noexcept;
PS4_SYSV_ABI int32_t sceNpTrophyRegisterContext(int32_t context, int32_t handle, uint64_t options) noexcept;
PS4_SYSV_ABI int32_t sceNpTrophyUnlockTrophy(int32_t context, int32_t handle, int32_t trophy,
                                             int32_t* platinum) noexcept;
PS4_SYSV_ABI int32_t sceNpTrophyGetGameInfo(int32_t context, int32_t handle, void* details, void* data) noexcept;
PS4_SYSV_ABI int32_t sceNpTrophyGetTrophyInfo(int32_t context, int32_t handle, int32_t trophy, void* details,
                                              void* data) noexcept;
PS4_SYSV_ABI int32_t sceNpTrophyGetTrophyUnlockState(int32_t context, int32_t handle, uint32_t* flags,
                                                     uint32_t* count) noexcept;
PS4_SYSV_ABI int32_t sceNpTrophyAbortHandle(int32_t handle) noexcept;
PS4_SYSV_ABI int32_t sceNpTrophyDestroyHandle(int32_t handle) noexcept;
PS4_SYSV_ABI int32_t sceNpTrophyDestroyContext(int32_t context) noexcept;

}  // namespace trophy::guest
