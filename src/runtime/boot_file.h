// Boot file: the prepared form of the game's executable (magics "PS4BOOT1" to "PS4BOOT5").
// All numbers are little-endian 64-bit. The reader validates everything before a byte of the
// image runs; each failure is reported with its fixed message and nothing is retried.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace runtime {

inline constexpr uint64_t kMaxImageSize = 0x20000000;  // 512 MiB
inline constexpr uint64_t kMaxSegments = 64;
inline constexpr uint64_t kMaxRelocations = 1000000;
inline constexpr uint64_t kMaxImports = 100000;
inline constexpr uint64_t kMaxModules = 16;
inline constexpr uint64_t kMaxTlsBlock = 0x100000;  // 1 MiB
inline constexpr uint64_t kMaxTlsAlign = 4096;
inline constexpr size_t kImportNameSize = 128;

// Segment flags.
inline constexpr uint64_t kSegExecute = 1;
inline constexpr uint64_t kSegWrite = 2;
inline constexpr uint64_t kSegRead = 4;

// Relocation and native-binding kinds.
inline constexpr uint64_t kRelocImage = 0;
inline constexpr uint64_t kRelocFunction = 1;
inline constexpr uint64_t kRelocData = 2;

struct LinkedModule {
    uint64_t base;
    uint64_t size;
    uint64_t init;
    uint64_t tls_address;
    uint64_t tls_memsz;
    uint64_t tls_filesz;
    uint64_t tls_module;  // 0 = none, else 2 to 7
};

struct Segment {
    uint64_t address;
    uint64_t size;
    uint64_t flags;
};

struct Reloc {
    uint64_t target;
    uint64_t kind;
    uint64_t value;
    uint64_t addend;
};

using ImportName = std::array<char, kImportNameSize>;

struct BootFile {
    int format = 0;  // 1 to 5
    uint64_t image_size = 0;
    uint64_t entry = 0;
    uint64_t segment_count = 0;
    uint64_t reloc_count = 0;
    uint64_t import_count = 0;
    uint64_t capabilities = 0;  // 0 in format 1

    uint64_t procparam = 0;
    uint64_t tls_address = 0, tls_filesz = 0, tls_memsz = 0, tls_align = 0;  // main executable
    std::array<LinkedModule, kMaxModules> modules{};
    uint64_t module_count = 0;

    uint64_t binding_count = 0;
    std::vector<uint64_t> binding_offset;  // per import: bound image offset
    std::vector<uint64_t> binding_kind;    // per import: 0 none, 1 function, 2 data

    std::vector<Segment> segments;
    std::vector<ImportName> names;
    std::vector<Reloc> relocs;

    bool has_linked_modules() const { return format >= 3; }
    bool bound(uint64_t import) const { return import < binding_kind.size() && binding_kind[import] != 0; }
};

// Whether [offset, offset + length) lies inside one segment (of at least `length` bytes).
bool range_in_one_segment(const BootFile& boot, uint64_t offset, uint64_t length);
// The first segment of non-zero size holding offset with all of `flags`, or nullptr.
const Segment* segment_holding(const BootFile& boot, uint64_t offset, uint64_t flags = 0);
// The flags the loader's protections leave on the byte at offset: segments are protected in file
// sequence over whole pages, so the last segment whose page-rounded range holds it decides; 0
// where none does.
uint64_t protection_at(const BootFile& boot, uint64_t offset, uint64_t page_size);
// Whether offset lies inside a segment of non-zero size and the protection there is executable.
bool executable_at(const BootFile& boot, uint64_t offset, uint64_t page_size);
// Whether [offset, offset + length) lies inside one segment and every byte of it ends readable.
bool readable_in_one_segment(const BootFile& boot, uint64_t offset, uint64_t length, uint64_t page_size);

// Sequential reader. Each step returns nullptr on success or the failure message.
class BootReader {
public:
    BootReader() = default;
    BootReader(const BootReader&) = delete;
    BootReader& operator=(const BootReader&) = delete;
    ~BootReader() { close(); }

    // The reason when the file cannot be read at all: missing, a folder, a named pipe, socket or
    // device, a link that leads nowhere or round in a loop, empty, or the system's error text.
    const char* open(const char* path);
    // Reads an open stream (a file, or bytes in memory through fmemopen); the reader owns it from
    // now on and closes it.
    const char* open(std::FILE* file);
    // Magic, the five counts and, from format 2 on, the capabilities (checked to be 0 or 1).
    const char* read_header(BootFile& boot);
    // Limits, format block, TLS and module metadata, native bindings, segments, import names and
    // relocations, and the checks that tie them to the segments.
    const char* read_metadata(BootFile& boot, uint64_t page_size);
    // Exactly image_size bytes into `area`; the file must end right after them.
    const char* read_image(const BootFile& boot, uint8_t* area);
    // Bytes between the read position and the end of the file; UINT64_MAX when the stream cannot
    // tell (a pipe). Tables and the image are allocated only for what the file can hold.
    uint64_t bytes_left() const;
    void close();

private:
    bool read64(uint64_t& value);
    bool read_bytes(void* out, size_t size);

    std::FILE* file_ = nullptr;
    int64_t size_ = -1;  // -1: unknown
    std::string problem_;  // what open(path) found, while its text is shown
};

}  // namespace runtime
