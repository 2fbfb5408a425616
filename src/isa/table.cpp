// Loading and matching of G3ISA1 tables.

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "isa/isa.h"
#include "user_files.h"

namespace {

// Turns a G3ISA1 stream into an IsaTable and answers questions about its records. isa_table_load
// opens the file and passes the stream to isa_table_read, which checks the header, the exact size
// and then the records through ValidRecord, so the rewrite can index registers and patch spans
// without checking them again. A failure prints one line through Fail and yields null; on success
// the caller owns the table. isa_table_matches then ties the table to one image by size and
// digest.
constexpr uint8_t kMagic[8] = {'G', '3', 'I', 'S', 'A', '1', 0, 0};
constexpr size_t kHeaderSize = 64;

// Refusing 16 to 254 keeps registers[1 + r] inside the 17-word block of the emulation.
bool Register(uint8_t r) { return r <= 15 || r == kIsaRegNone; }

// Whether the record keeps every rule of the format.
bool ValidRecord(const IsaSite& s, uint64_t image_size) {
    if (s.length < 4 || s.length > 15 || s.relocated_length > 15) return false;
    if (s.kind < 1 || s.kind > 11 || s.mode > 3) return false;
    if (!Register(s.dst) || !Register(s.src1) || !Register(s.src2) || !Register(s.base) || !Register(s.index)) {
        return false;
    }
    if (s.mem_slot > 2) return false;
    if (s.kind <= 9 && s.width != 16 && s.width != 32 && s.width != 64) return false;
    // Scale 0 is accepted only without an index, where the emulation does not read it.
    const bool scale_ok = s.scale == 1 || s.scale == 2 || s.scale == 4 || s.scale == 8 ||
                          (s.scale == 0 && s.index == kIsaRegNone);
    if (!scale_ok) return false;
    // A jump needs five bytes at the site.
    if (s.mode == kIsaModeJump && s.length < 5) return false;
    // Four bytes plus at least one relocated byte give the five that the jump overwrites.
    if (s.mode == kIsaModeRelocated && (s.length != 4 || s.relocated_length < 1)) return false;
    if (s.mode == kIsaModeBreakpoint && s.length != 4) return false;
    const uint64_t span = s.mode == kIsaModeRelocated ? 4u + s.relocated_length : s.length;
    // Written as a subtraction because offset + span could wrap. With an image of 100 bytes and
    // offset 98, a 5-byte span fails as 5 > 2.
    return s.offset <= image_size && span <= image_size - s.offset;
}

IsaTable* Fail(const char* reason, const char* path = "") {
    fprintf(stderr, "ISA: %s%s\n", reason, path);
    return nullptr;
}

// unique_ptr calls this only for a non-null stream, so fclose does not get null.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

bool isa_site_not_emulable(const IsaSite& site) {
    if (site.kind == 10 || site.kind == 11) return true;  // F16C: no emulation
    // Legacy prefixes come first; an fs or gs override among them would need a segment base.
    for (uint8_t i = 0; i < site.length && i < 15; ++i) {
        const uint8_t b = site.original[i];
        if (b == 0x64 || b == 0x65) return true;
        const bool prefix = b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x36 ||
                            b == 0x3E || b == 0x26;
        // The first byte that is not a legacy prefix ends the scan, so a 0x64 further on does not
        // count: F3 0F BD 64 stops at 0F and gives false, while 66 64 gives true.
        if (!prefix) break;
    }
    return false;
}

// Kinds 1 and 2, the two movbe directions, share a name. The strings are static and must not be
// freed.
extern "C" const char* isa_kind_name(uint32_t kind) {
    static const char* const kNames[] = {"movbe", "movbe", "lzcnt",  "tzcnt",     "andn",     "bextr",
                                         "blsi",  "blsmsk", "blsr", "vcvtph2ps", "vcvtps2ph"};
    return kind >= 1 && kind <= 11 ? kNames[kind - 1] : "?";
}

extern "C" IsaTable* isa_table_load(const char* path) {
    // Opened without waiting, and only a regular file is taken: a named pipe there would hold
    // the start for good.
    UserFiles::File opened;
    UserFiles::Info info;
    std::error_code error = UserFiles::OpenNamedRegular(path, &opened);
    if (!error) error = opened.Stat(&info);
    if (error) {
        // What stands there is named, unless it is simply missing.
        const std::string problem = UserFiles::NamedProblem(path, error);
        const std::string shown = problem == UserFiles::kNoSuchFile ? path : std::string(path) + ": " + problem;
        return Fail("cannot open rewrite table ", shown.c_str());
    }
    std::unique_ptr<FILE, FileCloser> file(UserFiles::Stream(std::move(opened), "rb"));
    if (!file) return Fail("cannot open rewrite table ", path);
    return isa_table_read(file.get(), static_cast<uint64_t>(info.size), path);
}

IsaTable* isa_table_read(FILE* file, uint64_t file_size, const char* path) {
    uint8_t header[kHeaderSize];
    if (fread(header, 1, sizeof(header), file) != sizeof(header) || memcmp(header, kMagic, sizeof(kMagic)) != 0) {
        return Fail("not a G3ISA1 table: ", path);
    }
    uint32_t count = 0;
    memcpy(&count, header + 48, sizeof(count));
    // The cap comes before the allocation, so a damaged count cannot ask for more than 1048576
    // records.
    if (count > kIsaMaxSites) return Fail("table has too many sites");
    // The size must match exactly, with no trailing bytes: two sites need 64 + 2 * 64 = 192.
    if (file_size != kHeaderSize + uint64_t{sizeof(IsaSite)} * count) {
        return Fail("table size does not match its site count");
    }
    // The unique_ptr frees the table on the failure returns below.
    std::unique_ptr<IsaTable> table(new (std::nothrow) IsaTable{});
    if (!table) return Fail("out of memory");
    try {
        table->sites.resize(count);
        table->hits.assign(count, 0);
    } catch (const std::bad_alloc&) {
        return Fail("out of memory");
    }
    if (count != 0 && fread(table->sites.data(), sizeof(IsaSite), count, file) != count) {
        return Fail("cannot read table ", path);
    }
    memcpy(&table->image_size, header + 8, sizeof(table->image_size));
    memcpy(table->digest, header + 16, sizeof(table->digest));
    memcpy(&table->unsupported, header + 52, sizeof(table->unsupported));
    for (uint32_t i = 0; i < count; ++i) {
        // Equal offsets are refused too, so the binary search in isa_rewrite_trap finds at most
        // one record.
        if (i != 0 && table->sites[i].offset <= table->sites[i - 1].offset) return Fail("table records are not sorted");
        if (!ValidRecord(table->sites[i], table->image_size)) {
            char reason[64];
            snprintf(reason, sizeof(reason), "invalid table record %u", i);
            return Fail(reason);
        }
    }
    return table.release();
}

extern "C" uint64_t isa_stub_area_size(const IsaTable* table) {
    return table != nullptr ? kIsaStubSize * table->sites.size() : 0;
}

// Returns 0 for a match and 1 otherwise, like a comparison and unlike what the name suggests. A
// null table counts as no match, and a differing size is settled without hashing.
extern "C" int isa_table_matches(const IsaTable* table, const void* image, uint64_t image_size) {
    if (table == nullptr || table->image_size != image_size) return 1;
    uint8_t digest[32];
    isa_sha256(image, image_size, digest);
    return memcmp(digest, table->digest, sizeof(digest)) == 0 ? 0 : 1;
}
