// Reading single values of a PSF file. Every entry of the file is checked on every lookup, so a
// file with one bad entry answers nothing at all.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "content/content.h"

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

// The whole file, when it has at most kMaxFile bytes and reads without error. Returns the size,
// or -1.
long read_whole(const char* path, uint8_t* data) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t size = 0;
    bool failed = false;
    // One byte beyond the limit tells an oversized file.
    while (size <= kMaxFile) {
        const ssize_t n = read(fd, data + size, kMaxFile + 1 - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        size += static_cast<size_t>(n);
    }
    close(fd);
    if (failed || size > kMaxFile) return -1;
    return static_cast<long>(size);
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

}  // namespace content

extern "C" int runtime_sfo_value(const char* path, const char* key, char* text, size_t size, uint32_t* number) {
    if (path == nullptr || key == nullptr) return 0;
    const std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[kMaxFile + 1]);
    if (!data) return 0;
    const long read_size = read_whole(path, data.get());
    if (read_size < 0) return 0;
    return content::sfo_lookup(data.get(), static_cast<size_t>(read_size), key, text, size, number);
}
