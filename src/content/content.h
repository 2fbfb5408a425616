// The game's param.sfo (a PSF file), the system-module library (every module lives inside the
// runtime, so loading only counts references) and the app-content library (parameters from
// param.sfo, no add-ons).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/abi.h"

extern "C" {

// One value of a PSF file: 1 when found, 0 otherwise. An integer goes to `number` (when given)
// for a 32-bit integer entry; otherwise a text entry is copied into `text` (cut to size - 1
// characters, terminated). A malformed or oversized file has no values.
int runtime_sfo_value(const char* path, const char* key, char* text, size_t size, uint32_t* number);
// 0 when the file at the path is a regular one that reads whole; otherwise an error number
// (ENOENT only when nothing is there), with what stands there in `reason` ("no such file", "it is
// a named pipe, socket or device, not a file", "a link that leads nowhere", ...).
int runtime_sfo_problem(const char* path, char* reason, size_t size);
// Configures app content from a PSF file: 1, or 0 when it has no non-empty TITLE_ID. Late or
// invalid metadata ends the process with exit code 1.
int runtime_content_configure_sfo(const char* path);
// The same configuration from given values, the SKU value first.
void runtime_content_configure(const uint32_t values[5]);
void* runtime_content_resolve(const char* import_name);
void runtime_content_report(void);

}  // extern "C"

namespace content {

inline constexpr int32_t kErrorModuleInvalid = static_cast<int32_t>(0x805A1000);
inline constexpr int32_t kErrorModuleNotLoaded = static_cast<int32_t>(0x805A1001);
inline constexpr int32_t kErrorNotInitialized = static_cast<int32_t>(0x80D90001);
inline constexpr int32_t kErrorParameter = static_cast<int32_t>(0x80D90002);
inline constexpr int32_t kErrorBusy = static_cast<int32_t>(0x80D90003);
inline constexpr int32_t kErrorAddonNotFound = static_cast<int32_t>(0x80D90005);
inline constexpr int32_t kErrorNoEntitlement = static_cast<int32_t>(0x80D90007);

inline constexpr uint32_t kAppContentModule = 0xB4;

// runtime_sfo_value over the bytes of a PSF file already in memory (at most 65536 of them).
int sfo_lookup(const uint8_t* file, size_t file_size, const char* key, char* text, size_t size, uint32_t* number);
// A PSF file's bytes: false when it cannot be read or has more than 65536 of them.
bool sfo_read(const char* path, std::vector<uint8_t>* bytes);

// What app content takes from a PSF file: the title identifier (15 characters at most), the SKU
// value (3) and USER_DEFINED_PARAM_1 to 4 (0 where missing).
struct SfoContent {
    char title_id[16];
    uint32_t values[5];
};
// From the bytes of a PSF file: 1, or 0 when it has no non-empty TITLE_ID.
int sfo_content(const uint8_t* file, size_t file_size, SfoContent* out);
// Why app content cannot take these values now: the game already loaded or initialised it, or
// the SKU value is neither 1 nor 3. Null when it can.
const char* configuration_refusal(const uint32_t values[5], uint32_t refs, bool initialized);

// Guest handlers.
PS4_SYSV_ABI int32_t module_load(uint32_t id) noexcept;
PS4_SYSV_ABI int32_t module_loaded(uint32_t id) noexcept;
PS4_SYSV_ABI int32_t module_unload(uint32_t id) noexcept;
PS4_SYSV_ABI int32_t content_init(const void* init_params, void* boot_params) noexcept;
PS4_SYSV_ABI int32_t param_int(uint32_t id, int32_t* value) noexcept;
PS4_SYSV_ABI int32_t addon_list(uint32_t service, void* list, uint32_t capacity, uint32_t* count) noexcept;
PS4_SYSV_ABI int32_t addon_mount(uint32_t service, const void* label, void* mount_point) noexcept;
PS4_SYSV_ABI int32_t addon_unmount(const void* mount_point) noexcept;
PS4_SYSV_ABI int32_t entitlement_key(uint32_t service, const void* label, void* key) noexcept;

// Back to the state before configuration, for tests.
void reset_for_tests();

}  // namespace content
