// The trophy library's guest entry points over the store's workers.
#include <cstring>

#include "trophy/trophy.h"

namespace trophy::guest {
namespace {

// Information records begin with their size, which the game fills in; the runtime knows no
// trophy names or grades, so everything after the size is zeroed.
void zero_record(void* record) {
    // Either record may be null, and the callers still report success for it.
    if (record == nullptr) return;
    uint64_t size;
    // Copied bytewise, so the record's address needs no particular alignment.
    std::memcpy(&size, record, sizeof(size));
    // The size counts its own 8 bytes: 24 clears the 16 bytes at offsets 8 to 23. With 8 or less
    // nothing follows the size, and the lower bound also keeps `size - 8` from wrapping. A size
    // above 4095 leaves the record untouched.
    if (size >= 9 && size <= 4095) std::memset(static_cast<uint8_t*>(record) + 8, 0, size - 8);
}

}  // namespace

PS4_SYSV_ABI int32_t sceNpTrophyCreateContext(int32_t* context, int32_t user, uint32_t service_label,
                                              uint64_t options) noexcept {
    return runtime_trophy_create_context(context, user, service_label, options);
}

PS4_SYSV_ABI int32_t sceNpTrophyCreateHandle(int32_t* handle) noexcept { return runtime_trophy_create_handle(handle); }

PS4_SYSV_ABI int32_t sceNpTrophyRegisterContext(int32_t context, int32_t handle, uint64_t options) noexcept {
    return runtime_trophy_register(context, handle, options);
}

PS4_SYSV_ABI int32_t sceNpTrophyUnlockTrophy(int32_t context, int32_t handle, int32_t trophy,
                                             int32_t* platinum) noexcept {
    return runtime_trophy_unlock(context, handle, trophy, platinum);
}

PS4_SYSV_ABI int32_t sceNpTrophyGetGameInfo(int32_t context, int32_t handle, void* details, void* data) noexcept {
    // A nonzero result goes back to the game as it is, before either record is written.
    if (const int32_t r = runtime_trophy_validate(context, handle)) return r;
    zero_record(details);
    zero_record(data);
    return 0;
}

// The trophy number is only range-checked; it does not change what is written, so each valid
// trophy yields the same zeroed records.
PS4_SYSV_ABI int32_t sceNpTrophyGetTrophyInfo(int32_t context, int32_t handle, int32_t trophy, void* details,
                                              void* data) noexcept {
    // Valid numbers run from 0 to kTrophyCount - 1. This test comes first, so a bad number gives
    // kTrophyErrorArgument even when the context or handle is bad too.
    if (trophy < 0 || trophy >= kTrophyCount) return kTrophyErrorArgument;
    if (const int32_t r = runtime_trophy_validate(context, handle)) return r;
    zero_record(details);
    zero_record(data);
    return 0;
}

PS4_SYSV_ABI int32_t sceNpTrophyGetTrophyUnlockState(int32_t context, int32_t handle, uint32_t* flags,
                                                     uint32_t* count) noexcept {
    return runtime_trophy_unlock_state(context, handle, flags, count);
}

PS4_SYSV_ABI int32_t sceNpTrophyAbortHandle(int32_t handle) noexcept { return runtime_trophy_abort_handle(handle); }

PS4_SYSV_ABI int32_t sceNpTrophyDestroyHandle(int32_t handle) noexcept { return runtime_trophy_destroy_handle(handle); }

PS4_SYSV_ABI int32_t sceNpTrophyDestroyContext(int32_t context) noexcept {
    return runtime_trophy_destroy_context(context);
}

}  // namespace trophy::guest
