// The boot file: header, metadata and, when the input holds it, the image, read as the runtime
// reads them. Every file the reader accepts must keep what import binding and the loader rely on.
#include <vector>

#include "fuzz_target.h"
#include "runtime/boot_file.h"

namespace {

constexpr uint64_t kPageSize = 4096;

}  // namespace

FUZZ_HARNESS(boot) {
    std::FILE* file = fuzz::open_bytes(data, size);
    if (file == nullptr) return 0;
    runtime::BootReader reader;
    runtime::BootFile boot;
    const char* error = reader.open(file);
    if (error == nullptr) error = reader.read_header(boot);
    if (error == nullptr) error = reader.read_metadata(boot, kPageSize);
    if (error != nullptr) return 0;

    FUZZ_CHECK(boot.segments.size() == boot.segment_count && boot.names.size() == boot.import_count &&
               boot.relocs.size() == boot.reloc_count);
    FUZZ_CHECK(boot.entry < boot.image_size && boot.image_size <= runtime::kMaxImageSize);
    for (const runtime::Segment& s : boot.segments)
        FUZZ_CHECK(s.address <= boot.image_size && s.size <= boot.image_size - s.address);
    for (const runtime::Reloc& r : boot.relocs) {
        FUZZ_CHECK(runtime::range_in_one_segment(boot, r.target, 8));
        FUZZ_CHECK(r.kind == runtime::kRelocImage || r.value < boot.import_count);
    }
    for (uint64_t i = 0; i < boot.import_count; ++i) {
        if (boot.bound(i)) FUZZ_CHECK(runtime::segment_holding(boot, boot.binding_offset[i]) != nullptr);
    }
    for (uint64_t m = 0; m < boot.module_count; ++m)
        FUZZ_CHECK(runtime::segment_holding(boot, boot.modules[m].init) != nullptr);

    // The image: exactly the rest of the file, or the reader refuses it.
    const uint64_t left = reader.bytes_left();
    if (left < boot.image_size) return 0;
    std::vector<uint8_t> image(boot.image_size);
    error = reader.read_image(boot, image.data());
    FUZZ_CHECK((error == nullptr) == (left == boot.image_size));
    return 0;
}
