#include "patch/patch.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/boot_file.h"
#include "runtime/exit.h"
#include "runtime/runtime_state.h"
#include "thread/thread.h"

namespace {

using runtime::Reloc;
using runtime::Segment;

constexpr char kMagic[8] = {'G', '3', 'P', 'A', 'T', 'C', 'H', '2'};
constexpr uint8_t kTcbLoad[9] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00};  // mov rax, gs:[0]

class PatchFile {
public:
    explicit PatchFile(const char* path) : file_(fopen(path, "rbe")) {}
    ~PatchFile() {
        if (file_ != nullptr) fclose(file_);
    }
    bool open() const { return file_ != nullptr; }
    bool read(void* out, size_t size) { return fread(out, 1, size, file_) == size; }
    uint64_t u64() {
        uint8_t bytes[8];
        if (!read(bytes, sizeof(bytes))) fail("truncated boot file");
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
        return value;
    }
    bool at_end() { return fgetc(file_) == EOF; }

private:
    FILE* file_;
};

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

uint64_t Load64(const uint8_t* bytes) {
    uint64_t value;
    memcpy(&value, bytes, sizeof(value));
    return value;
}

}  // namespace

namespace patch {

void Apply(const char* path, uint8_t* image, const void* segment_table, uint64_t segment_count,
           const void* reloc_table, uint64_t reloc_count) {
    const auto* segments = static_cast<const Segment*>(segment_table);
    const auto* relocs = static_cast<const Reloc*>(reloc_table);
    PatchFile file(path);
    char magic[8];
    if (!file.open() || !file.read(magic, sizeof(magic)) || memcmp(magic, kMagic, sizeof(kMagic)) != 0) {
        fail("invalid patch file");
    }
    const uint64_t base = file.u64();
    const uint64_t count = file.u64();
    uint64_t bytes_applied = 0, rebased = 0;
    std::vector<uint8_t> data;
    std::vector<const Reloc*> slots;
    for (uint64_t e = 0; e < count; ++e) {
        const uint64_t offset = file.u64();
        const uint64_t length = file.u64();
        if (length == 0 || length > kMaxEntryLength || !InsideOneSegment(segments, segment_count, offset, length)) {
            fail("bad patch entry");
        }
        data.resize(length);
        if (!file.read(data.data(), length)) fail("bad patch entry");

        // Every relocation slot the entry touches must be an image pointer that it covers whole;
        // the patch data there is a pointer relative to `base` that must land inside the image.
        slots.clear();
        for (uint64_t r = 0; r < reloc_count; ++r) {
            const Reloc& reloc = relocs[r];
            if (reloc.target + 8 <= offset || reloc.target >= offset + length) continue;
            if (reloc.kind != runtime::kRelocImage || reloc.target < offset || reloc.target + 8 > offset + length) {
                fail("patch overlaps a relocation");
            }
            const uint64_t pointer = Load64(data.data() + (reloc.target - offset));
            if (pointer < base || !PointsIntoImage(segments, segment_count, pointer - base)) {
                fail("patch writes a pointer outside the image");
            }
            slots.push_back(&reloc);
        }
        memcpy(image + offset, data.data(), length);
        const uint64_t delta = reinterpret_cast<uint64_t>(image) - base;
        for (const Reloc* reloc : slots) {
            const uint64_t value = Load64(image + reloc->target) + delta;
            memcpy(image + reloc->target, &value, sizeof(value));
            ++rebased;
        }
        bytes_applied += length;
    }
    if (!file.at_end()) fail("trailing data in patch file");
    printf("Patches: %llu writes, %llu bytes applied, %llu pointers rebased\n", static_cast<unsigned long long>(count),
           static_cast<unsigned long long>(bytes_applied), static_cast<unsigned long long>(rebased));
}

uint64_t RedirectTcbLoads(uint8_t* image, const void* segment_table, uint64_t segment_count, uint32_t slot_offset) {
    const auto* segments = static_cast<const Segment*>(segment_table);
    uint64_t redirected = 0;
    for (uint64_t i = 0; i < segment_count; ++i) {
        const Segment& s = segments[i];
        if (!(s.flags & runtime::kSegExecute) || s.size < sizeof(kTcbLoad)) continue;
        uint8_t* code = image + s.address;
        for (uint64_t at = 0; at + sizeof(kTcbLoad) <= s.size;) {
            if (memcmp(code + at, kTcbLoad, sizeof(kTcbLoad)) == 0) {
                memcpy(code + at + 5, &slot_offset, sizeof(slot_offset));
                ++redirected;
                at += sizeof(kTcbLoad);
            } else {
                ++at;
            }
        }
    }
    return redirected;
}

}  // namespace patch

extern "C" void apply_patches(const char* path, const void* segments, uint64_t segment_count, const void* relocs,
                              uint64_t reloc_count) {
    patch::Apply(path, runtime::image, segments, segment_count, relocs, reloc_count);
}

extern "C" uint64_t patch_tcb_loads(const void* segments, uint64_t segment_count) {
    return patch::RedirectTcbLoads(runtime::image, segments, segment_count, runtime_thread_tcb_offset());
}
