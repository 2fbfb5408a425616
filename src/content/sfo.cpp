// Reading single values of a PSF file, and the values app content takes from it. Every entry of
// the file is checked on every lookup, so a file with one bad entry answers nothing at all.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "content/content.h"
#include "user_files.h"

namespace {

constexpr size_t kMaxFile = 65536;
constexpr size_t kHeaderSize = 20;
constexpr size_t kEntrySize = 16;
constexpr uint32_t kMagic = 0x46535000;
constexpr uint32_t kVersion = 0x101;
constexpr uint16_t kFormatText = 0x0204;
constexpr uint16_t kFormatInteger = 0x0404;

uint32_t u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// The whole file, when it is a regular one with at most kMaxFile bytes that reads without error.
// It is opened without waiting: a named pipe in its place would hold the start for good.
bool read_whole(const char* path, std::vector<uint8_t>* bytes) {
    std::string data;
    if (UserFiles::ReadNamed(path, kMaxFile, &data)) return false;
    bytes->assign(data.begin(), data.end());
    return true;
}

}  // namespace

namespace content {

int sfo_lookup(const uint8_t* file, size_t file_size, const char* key, char* text, size_t size, uint32_t* number) {
    if (file == nullptr || key == nullptr || file_size > kMaxFile) return 0;
    if (file_size < kHeaderSize || u32(file) != kMagic || u32(file + 4) != kVersion) return 0;
    const uint32_t key_table = u32(file + 8);
    const uint32_t data_table = u32(file + 12);
    const uint32_t count = u32(file + 16);
    if (count < 1 || count > (file_size - kHeaderSize) / kEntrySize) return 0;
    if (key_table < kHeaderSize + kEntrySize * count) return 0;
    if (data_table < key_table || data_table > file_size) return 0;
    const size_t key_table_size = data_table - key_table;
    const size_t data_table_size = file_size - data_table;

    const uint8_t* found = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = file + kHeaderSize + kEntrySize * i;
        const uint16_t key_offset = u16(entry);
        const uint32_t length = u32(entry + 4);
        const uint32_t maximum = u32(entry + 8);
        const uint32_t data_offset = u32(entry + 12);
        if (key_offset >= key_table_size) return 0;
        const char* entry_key = reinterpret_cast<const char*>(file + key_table + key_offset);
        if (std::memchr(entry_key, 0, key_table_size - key_offset) == nullptr) return 0;
        if (data_offset > data_table_size || length > maximum || maximum > data_table_size - data_offset) return 0;
        if (std::strcmp(entry_key, key) != 0) continue;
        if (found != nullptr) return 0;  // the key twice
        found = entry;
    }
    if (found == nullptr) return 0;

    const uint16_t format = u16(found + 2);
    const uint32_t length = u32(found + 4);
    const uint8_t* value = file + data_table + u32(found + 12);
    if (number != nullptr && format == kFormatInteger && length == 4) {
        *number = u32(value);
        return 1;
    }
    if (text == nullptr || size == 0 || format != kFormatText || length == 0) return 0;
    const void* end = std::memchr(value, 0, length);
    if (end == nullptr) return 0;
    size_t n = static_cast<size_t>(static_cast<const uint8_t*>(end) - value);
    if (n > size - 1) n = size - 1;
    std::memcpy(text, value, n);
    text[n] = '\0';
    return 1;
}

int sfo_content(const uint8_t* file, size_t file_size, SfoContent* out) {
    *out = SfoContent{};
    out->values[0] = 3;  // the SKU value
    if (sfo_lookup(file, file_size, "TITLE_ID", out->title_id, sizeof(out->title_id), nullptr) == 0 ||
        out->title_id[0] == '\0')
        return 0;
    for (unsigned i = 1; i <= 4; ++i) {
        char key[32];
        std::snprintf(key, sizeof(key), "USER_DEFINED_PARAM_%u", i);
        uint32_t value = 0;
        if (sfo_lookup(file, file_size, key, nullptr, 0, &value)) out->values[i] = value;
    }
    return 1;
}

const char* configuration_refusal(const uint32_t values[5], uint32_t refs, bool initialized) {
    if (refs != 0 || initialized || (values[0] != 1 && values[0] != 3)) return "invalid or late AppContent metadata";
    return nullptr;
}

bool sfo_read(const char* path, std::vector<uint8_t>* bytes) { return path != nullptr && read_whole(path, bytes); }

}  // namespace content

extern "C" int runtime_sfo_value(const char* path, const char* key, char* text, size_t size, uint32_t* number) {
    if (path == nullptr || key == nullptr) return 0;
    std::vector<uint8_t> data;
    if (!content::sfo_read(path, &data)) return 0;
    return content::sfo_lookup(data.data(), data.size(), key, text, size, number);
}

extern "C" int runtime_sfo_problem(const char* path, char* reason, size_t size) {
    std::string data;
    const std::error_code error = UserFiles::ReadNamed(path, kMaxFile, &data);
    if (!error) return 0;
    const std::string problem = UserFiles::NamedProblem(path, error);
    std::snprintf(reason, size, "%s", problem.c_str());
    // A link that leads nowhere is something there, not a missing file.
    if (problem != UserFiles::kNoSuchFile && error == std::errc::no_such_file_or_directory) return ENOTDIR;
    return error.value();
}
