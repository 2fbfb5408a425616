// The patch file, applied to a small image with code, data and an empty segment and with a
// relocation of each kind (the layout make_seeds.py writes its patch files for). Whatever a file
// that applies writes, every image pointer slot points into the loaded image afterwards.
#include <cstring>
#include <vector>

#include "fuzz_target.h"
#include "patch/patch.h"
#include "runtime/boot_file.h"

namespace {

using runtime::Reloc;
using runtime::Segment;

constexpr uint64_t kImageSize = 0x3000;
constexpr uint8_t kFill = 0xEE;
const Segment kSegments[] = {
    {0x0000, 0x1000, runtime::kSegExecute | runtime::kSegRead},
    {0x1000, 0x1000, runtime::kSegRead | runtime::kSegWrite},
    {0x2000, 0x0800, runtime::kSegRead},
    {0x3000, 0, runtime::kSegRead},
};
const Reloc kRelocs[] = {
    {0x1000, runtime::kRelocImage, 0x10, 0},
    {0x1008, runtime::kRelocFunction, 0, 0},
    {0x1010, runtime::kRelocData, 1, 8},
    {0x1FF8, runtime::kRelocImage, 0x20, 0},
    {0x2100, runtime::kRelocImage, 0x30, 0},
};

bool InsideNonEmptySegment(uint64_t offset) {
    for (const Segment& s : kSegments)
        if (s.size != 0 && offset >= s.address && offset - s.address < s.size) return true;
    return false;
}

}  // namespace

FUZZ_HARNESS(patch) {
    std::vector<uint8_t> image(kImageSize, kFill);
    std::FILE* file = fuzz::open_bytes(data, size);
    if (file == nullptr) return 0;
    patch::Applied applied;
    const char* error = patch::ApplyFile(file, image.data(), kSegments, std::size(kSegments), kRelocs,
                                         std::size(kRelocs), &applied);
    std::fclose(file);
    FUZZ_CHECK(applied.bytes <= size && applied.rebased <= applied.writes * std::size(kRelocs));
    if (error != nullptr) return 0;
    const uint64_t untouched = 0x0101010101010101ull * kFill;
    for (const Reloc& r : kRelocs) {
        if (r.kind != runtime::kRelocImage) continue;
        uint64_t value;
        std::memcpy(&value, image.data() + r.target, sizeof(value));
        const uint64_t host = reinterpret_cast<uint64_t>(image.data());
        FUZZ_CHECK(value == untouched || (value >= host && InsideNonEmptySegment(value - host)));
    }
    return 0;
}
