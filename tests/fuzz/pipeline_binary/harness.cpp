// A pipeline-binary file ("GPB1") decoded against the keys and hash it holds itself, as a run
// finds its own file: the input is a flag byte, then the file. Unless flag bit 0 is set, the
// file's last 8 bytes are replaced by the checksum of the bytes before them, so that most inputs
// reach the records; with bit 1 the file is decoded against keys and a hash of the seeds'
// device instead. A file that decodes is the one encoding of its binaries: encoding them again
// with the same keys and hash gives back its bytes.
#include <cstring>
#include <vector>

#include <xxhash.h>

#include "fuzz_target.h"
#include "video_core/renderer_vulkan/vk_pipeline_binary.h"

namespace {

using Vulkan::PipelineBinaryCache;
using Key = PipelineBinaryCache::Key;

u32 LoadU32(const std::vector<u8>& bytes, size_t at) {
    u32 value = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// The key stored at `at` (a u32 length and its bytes), or a one-byte key when there is none.
Key StoredKey(const std::vector<u8>& bytes, size_t& at) {
    const u32 length = LoadU32(bytes, at);
    if (length < 1 || length > PipelineBinaryCache::MaxKeyBytes || at + 4 + length > bytes.size()) return Key{0};
    const Key key(bytes.begin() + at + 4, bytes.begin() + at + 4 + length);
    at += 4 + length;
    return key;
}

}  // namespace

FUZZ_HARNESS(pipeline_binary) {
    fuzz::Input in(data, size);
    const uint8_t flags = in.byte();
    const std::string_view rest = in.rest();
    std::vector<u8> file(rest.begin(), rest.end());
    if ((flags & 1) == 0 && file.size() >= 8) {
        const u64 checksum = XXH3_64bits_withSeed(file.data(), file.size() - 8, 0);
        std::memcpy(file.data() + file.size() - 8, &checksum, 8);
    }
    u64 hash = 0;
    if (file.size() >= 16) std::memcpy(&hash, file.data() + 8, 8);
    size_t at = 16;
    Key global = StoredKey(file, at);
    Key pipeline = StoredKey(file, at);
    if ((flags & 2) != 0) {
        global = {1, 2, 3, 4};
        pipeline = {0x0a, 0xff};
        hash = 0;
    }
    const auto binaries = PipelineBinaryCache::Decode(file, global, pipeline, hash);
    if (!binaries) return 0;
    FUZZ_CHECK(!binaries->empty() && binaries->size() <= PipelineBinaryCache::MaxBinaries);
    for (const auto& binary : *binaries)
        FUZZ_CHECK(PipelineBinaryCache::ValidKey(binary.key) && !binary.data.empty());
    FUZZ_CHECK(PipelineBinaryCache::Encode(global, pipeline, hash, *binaries) == file);
    return 0;
}
