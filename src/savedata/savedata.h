// The save-data library on a folder tree under the user folder: a mounted save is a guest mount
// "/savedata<slot>" onto the save's folder; its parameters and icon live in a sibling folder
// "<name>.sce_sys". Save names and titles from the game become host folder names, so both are
// checked before any path is built.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/abi.h"

namespace savedata {

inline constexpr int32_t kErrorParameter = static_cast<int32_t>(0x809F0000);
inline constexpr int32_t kErrorNotInitialized = static_cast<int32_t>(0x809F0001);
inline constexpr int32_t kErrorNotMounted = static_cast<int32_t>(0x809F0004);
inline constexpr int32_t kErrorExists = static_cast<int32_t>(0x809F0007);
inline constexpr int32_t kErrorNotFound = static_cast<int32_t>(0x809F0008);
inline constexpr int32_t kErrorInternal = static_cast<int32_t>(0x809F000B);
inline constexpr int32_t kErrorMountFull = static_cast<int32_t>(0x809F000C);
inline constexpr int32_t kErrorBusy = static_cast<int32_t>(0x809F000D);
inline constexpr int32_t kErrorUser = static_cast<int32_t>(0x809F0011);
inline constexpr int32_t kErrorMemoryNotReady = static_cast<int32_t>(0x809F0012);

inline constexpr int kSlots = 16;
inline constexpr size_t kNameSize = 32;
inline constexpr size_t kTitleRecordSize = 16;
inline constexpr size_t kTitleMax = 15;  // characters of a title that names a folder
// The largest save memory: sizes and offsets are 32-bit.
inline constexpr uint64_t kMaxMemorySize = 0xFFFFFFFFu;

// Mount modes.
inline constexpr uint32_t kModeReadOnly = 0x1;
inline constexpr uint32_t kModeCreate = 0x4;
inline constexpr uint32_t kModeCreate2 = 0x20;

// The guest's save parameters, also the layout of "param.bin".
struct Param {
    char title[128];
    char subtitle[128];
    char detail[1024];
    uint32_t user_param;
    uint32_t padding;
    int64_t mtime;
    uint8_t reserved[32];
};
static_assert(sizeof(Param) == 1328);

struct Mount1 {
    int32_t user;
    uint32_t padding;
    const char* title;  // 16-byte record: up to 10 characters
    const char* name;   // 32-byte save name
    const void* fingerprint;
    uint64_t blocks;
    uint32_t mode;
    uint8_t reserved[32];
};
static_assert(sizeof(Mount1) == 80);

struct Mount2 {
    int32_t user;
    uint32_t padding;
    const char* name;
    uint64_t blocks;
    uint32_t mode;
    uint8_t reserved[32];
    uint32_t padding2;
};
static_assert(sizeof(Mount2) == 64);

struct MountResult {
    char mount_point[16];
    uint64_t required_blocks;
    uint32_t unused;
    uint32_t status;  // 1 created, 0 existing
    uint8_t reserved[28];
    uint32_t padding;
};
static_assert(sizeof(MountResult) == 64);

struct Icon {
    const void* data;
    uint64_t buffer_size;
    uint64_t data_size;
    uint8_t reserved[32];
};
static_assert(sizeof(Icon) == 56);

struct Delete {
    int32_t user;
    uint32_t padding;
    const char* title;
    const char* name;
    uint32_t unused;
    uint8_t reserved[32];
    uint32_t padding2;
};
static_assert(sizeof(Delete) == 64);

struct SearchCond {
    int32_t user;
    uint32_t padding;
    const char* title;
    const char* pattern;
    uint32_t sort_key;    // 1 user value, 3 modification time, else name
    uint32_t sort_order;  // 0 ascending, else descending
    uint8_t reserved[32];
};
static_assert(sizeof(SearchCond) == 64);

struct SearchInfo {
    uint64_t blocks;
    uint64_t free_blocks;
    uint8_t reserved[32];
};
static_assert(sizeof(SearchInfo) == 48);

struct SearchResult {
    uint32_t hits;
    uint32_t padding;
    char (*names)[kNameSize];
    uint32_t capacity;
    uint32_t set_count;
    Param* params;
    SearchInfo* infos;
    uint8_t reserved[12];
    uint32_t padding2;
};
static_assert(sizeof(SearchResult) == 56);

// Guest handlers.
PS4_SYSV_ABI int32_t sceSaveDataInitialize(const void* param) noexcept;
PS4_SYSV_ABI int32_t sceSaveDataInitialize2(const void* param) noexcept;
PS4_SYSV_ABI int32_t sceSaveDataInitialize3(const void* param) noexcept;
PS4_SYSV_ABI int32_t sceSaveDataTerminate() noexcept;
PS4_SYSV_ABI int32_t sceSaveDataMount(const Mount1* mount, MountResult* result) noexcept;
PS4_SYSV_ABI int32_t sceSaveDataMount2(const Mount2* mount, MountResult* result) noexcept;
PS4_SYSV_ABI int32_t sceSaveDataUmount(const char* mount_point) noexcept;
PS4_SYSV_ABI int32_t sceSaveDataSetParam(const char* mount_point, uint32_t type, const void* buffer,
                                         uint64_t size) noexcept;
PS4_SYSV_ABI int32_t sceSaveDataSaveIcon(const char* mount_point, const Icon* icon) noexcept;
PS4_SYSV_ABI int32_t sceSaveDataDelete(const Delete* del) noexcept;
PS4_SYSV_ABI int32_t sceSaveDataDirNameSearch(const SearchCond* condition, SearchResult* result) noexcept;
PS4_SYSV_ABI int32_t sceSaveDataSetupSaveDataMemory(int32_t user, uint64_t size, const Param* param) noexcept;
PS4_SYSV_ABI int32_t sceSaveDataGetSaveDataMemory(int32_t user, void* buffer, uint64_t size,
                                                  int64_t offset) noexcept;
PS4_SYSV_ABI int32_t sceSaveDataSetSaveDataMemory(int32_t user, const void* buffer, uint64_t size,
                                                  int64_t offset) noexcept;

// The checks that keep guest text inside the save tree.
bool valid_name(const char* name);       // a 32-byte save name
bool valid_title(const char* title);     // a terminated title text
// "%" any run, "_" one character, everything else itself; the whole name must be consumed.
bool pattern_matches(const char* pattern, const char* name);
// A text field of the record from a guest buffer of `size` bytes: at most field_size - 1
// characters, up to a zero byte, the rest of the field zeroed.
void copy_text(char* field, size_t field_size, const void* buffer, uint64_t size);
// The record from the bytes of a param.bin (zeroed first, as many bytes as there are), with the
// file's modification time: true when the file held the whole record.
bool param_from_bytes(const void* bytes, size_t size, int64_t mtime, Param* param);
// The line a list of saves shows for one: its title (its name when the title is empty), subtitle
// and time, or its name alone when it has no record (param null).
void list_label(const Param* param, const char* name, char* out, size_t size);

// Back to the state at start, for tests (slots freed without touching the mount table).
void reset_for_tests();

}  // namespace savedata

extern "C" {

void runtime_savedata_configure(const char* title);
// Reads a save's param.bin under the configured title: 0, or -1 for an invalid name or a
// missing or short file.
int runtime_savedata_param(int32_t user, const char* name, savedata::Param* param);
// Writes the host path of a save's icon: 0, or -1 for an invalid name or a path that does not fit.
int runtime_savedata_icon(int32_t user, const char* name, char* path, size_t size);
void* runtime_savedata_resolve(const char* import_name);
void runtime_savedata_report(void);

}  // extern "C"
