// The patch file of outside tooling ("G3PATCH2"): its reading, checks and application to the
// image, with the failure message returned to the caller.
#include <cstdio>
#include <cstring>
#include <vector>

#include "patch/patch.h"
#include "runtime/boot_file.h"

namespace {

using runtime::Reloc;
using runtime::Segment;

constexpr char kMagic[8] = {'G', '3', 'P', 'A', 'T', 'C', 'H', '2'};

// A short read counts as failure even if some bytes arrived, so callers never work on a partly
// filled buffer.
bool Read(FILE* file, void* out, size_t size) { return fread(out, 1, size, file) == size; }

// Builds the value from the last byte down, so the file is little-endian whatever the host's
// order: 00 00 40 00 00 00 00 00 gives 0x400000. `value` is left untouched on a short read.
bool Read64(FILE* file, uint64_t& value) {
    uint8_t bytes[8];
    if (!Read(file, bytes, sizeof(bytes))) return false;
    value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return true;
}

// Compares by subtraction, since `offset + length` from a file could wrap. With a segment at 0 of
// size 0x4000, 0x1000 bytes at 0x3000 just fit, while 8 bytes at 0x3FFC fail because 0x3FFC
// exceeds 0x3FF8. A range across two adjoining segments is refused.
bool InsideOneSegment(const Segment* segments, uint64_t count, uint64_t offset, uint64_t length) {
    for (uint64_t i = 0; i < count; ++i) {
        const Segment& s = segments[i];
        if (offset >= s.address && length <= s.size && offset - s.address <= s.size - length) return true;
    }
    return false;
}

bool PointsIntoImage(const Segment* segments, uint64_t count, uint64_t offset) {
    for (uint64_t i = 0; i < count; ++i) {
        const Segment& s = segments[i];
        if (s.size != 0 && offset >= s.address && offset - s.address < s.size) return true;
    }
    return false;
}

// Copies instead of dereferencing, because a slot may lie at an unaligned address.
uint64_t Load64(const uint8_t* bytes) {
    uint64_t value;
    memcpy(&value, bytes, sizeof(value));
    return value;
}

}  // namespace

namespace patch {

// The file holds the magic, `base`, an entry count, then for each entry an offset, a length and
// the data. An entry passes all its checks before its first byte reaches the image, so a refused
// entry changes nothing itself.
const char* ApplyFile(FILE* file, uint8_t* image, const void* segment_table, uint64_t segment_count,
                      const void* reloc_table, uint64_t reloc_count, Applied* applied) {
    constexpr const char* kTruncated = "truncated boot file";  // the loader's message
    const auto* segments = static_cast<const Segment*>(segment_table);
    const auto* relocs = static_cast<const Reloc*>(reloc_table);
    *applied = Applied{};
    char magic[8];
    if (file == nullptr || !Read(file, magic, sizeof(magic)) || memcmp(magic, kMagic, sizeof(kMagic)) != 0)
        return "invalid patch file";
    uint64_t base = 0, count = 0;
    if (!Read64(file, base) || !Read64(file, count)) return kTruncated;
    std::vector<uint8_t> data;
    std::vector<const Reloc*> slots;
    for (uint64_t e = 0; e < count; ++e) {
        uint64_t offset = 0, length = 0;
        if (!Read64(file, offset) || !Read64(file, length)) return kTruncated;
        // The length is bounded before the buffer is resized, so a corrupt length cannot ask for a
        // huge allocation.
        if (length == 0 || length > kMaxEntryLength || !InsideOneSegment(segments, segment_count, offset, length))
            return "bad patch entry";
        data.resize(length);
        if (!Read(file, data.data(), length)) return "bad patch entry";

        // Every relocation slot the entry touches must be an image pointer that it covers whole;
        // the patch data there is a pointer relative to `base` that must land inside the image.
        slots.clear();
        for (uint64_t r = 0; r < reloc_count; ++r) {
            const Reloc& reloc = relocs[r];
            // Skips slots that do not overlap the entry. For a slot at 0x4010 and four bytes at
            // 0x4014, 0x4018 is above 0x4014 and 0x4010 is below 0x4018, so the slot is touched
            // and the next check refuses the entry as covering only half of it.
            if (reloc.target + 8 <= offset || reloc.target >= offset + length) continue;
            if (reloc.kind != runtime::kRelocImage || reloc.target < offset || reloc.target + 8 > offset + length)
                return "patch overlaps a relocation";
            const uint64_t pointer = Load64(data.data() + (reloc.target - offset));
            // `pointer < base` is tested first so that the subtraction cannot wrap to a large
            // offset.
            if (pointer < base || !PointsIntoImage(segments, segment_count, pointer - base))
                return "patch writes a pointer outside the image";
            slots.push_back(&reloc);
        }
        memcpy(image + offset, data.data(), length);
        // May wrap when the image lies below `base`; the unsigned addition below wraps back. With
        // base 0x400000, a file pointer 0x400180 becomes image + 0x180.
        const uint64_t delta = reinterpret_cast<uint64_t>(image) - base;
        for (const Reloc* reloc : slots) {
            const uint64_t value = Load64(image + reloc->target) + delta;
            memcpy(image + reloc->target, &value, sizeof(value));
            ++applied->rebased;
        }
        ++applied->writes;
        applied->bytes += length;
    }
    // Reached after every entry has been applied, so this failure leaves the whole patch in the
    // image.
    if (fgetc(file) != EOF) return "trailing data in patch file";
    return nullptr;
}

}  // namespace patch
