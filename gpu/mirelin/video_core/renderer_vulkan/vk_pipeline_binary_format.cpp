// The "GPB1" file format of pipeline binaries: encoding and the checked decoding, apart from the
// file, driver and settings work of vk_pipeline_binary.cpp so that it can be tested and fuzzed
// on bytes alone.
#include <cstring>

#include <xxhash.h>

#include "video_core/renderer_vulkan/vk_pipeline_binary.h"

namespace Vulkan {
namespace {

using Key = PipelineBinaryCache::Key;
using Binary = PipelineBinaryCache::Binary;

// The checksum covers everything before it, so Encode writes it last and Decode cuts it off before
// parsing.
constexpr u64 ChecksumBytes = 8;

// The seed is part of the format: with another one, files already stored would fail the check in
// Decode.
u64 Checksum(std::span<const u8> bytes) {
    return XXH3_64bits_withSeed(bytes.data(), bytes.size(), 0);
}

// Shifting puts the low byte first whatever the host's byte order: 0x01020304 is written as 04 03
// 02 01.
void PutU32(std::vector<u8>& out, u32 value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

void PutU64(std::vector<u8>& out, u64 value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

// Writes the layout that Reader::Sized takes apart. The size is not checked here, so Encode bounds
// it before calling.
void PutBytes(std::vector<u8>& out, std::span<const u8> bytes) {
    PutU32(out, static_cast<u32>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A bounded little-endian reader over the bytes before the checksum.
class Reader {
public:
    explicit Reader(std::span<const u8> bytes_) : bytes{bytes_} {}

    // A short input returns false and leaves both the value and the position as they were.
    bool U32(u32& value) {
        if (Remaining() < 4) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= u32{bytes[pos + i]} << (8 * i);
        }
        pos += 4;
        return true;
    }
    bool U64(u64& value) {
        if (Remaining() < 8) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 8; ++i) {
            // The byte is widened before the shift, because a u8 would be promoted to int, which
            // cannot be shifted by 32 or more.
            value |= u64{bytes[pos + i]} << (8 * i);
        }
        pos += 8;
        return true;
    }
    // A u32 length in [min, max] and that many bytes.
    bool Sized(u64 min, u64 max, std::vector<u8>& out) {
        u32 size = 0;
        // U32 has moved past the length by the time Remaining is asked, so only the payload
        // counts. A refused length leaves the position after those four bytes.
        if (!U32(size) || size < min || size > max || Remaining() < size) {
            return false;
        }
        out.assign(bytes.begin() + pos, bytes.begin() + pos + size);
        pos += size;
        return true;
    }
    u64 Remaining() const {
        return bytes.size() - pos;
    }

private:
    std::span<const u8> bytes;
    u64 pos = 0;
};

} // namespace

// Reader::Sized is called with this same range for stored keys, so the two must change together.
bool PipelineBinaryCache::ValidKey(const Key& key) {
    return !key.empty() && key.size() <= MaxKeyBytes;
}

std::vector<u8> PipelineBinaryCache::Encode(const Key& global, const Key& pipeline,
                                            u64 graphics_hash, std::span<const Binary> binaries) {
    // Refused input gives an empty vector, which no successful encoding can be.
    if (!ValidKey(global) || !ValidKey(pipeline) || binaries.empty() ||
        binaries.size() > MaxBinaries) {
        return {};
    }
    std::vector<u8> out;
    PutU32(out, Magic);
    PutU32(out, Version);
    PutU64(out, graphics_hash);
    PutBytes(out, global);
    PutBytes(out, pipeline);
    PutU32(out, static_cast<u32>(binaries.size()));
    for (const Binary& binary : binaries) {
        // Bounding the sizes first keeps the sum below from wrapping.
        if (!ValidKey(binary.key) || binary.data.empty() || binary.data.size() > MaxFileBytes) {
            return {};
        }
        // The 8 is the two u32 length prefixes. With 40 bytes written, a 16-byte key and 100 bytes
        // of data, the file would reach 40 + 8 + 16 + 100 + 8 = 172 bytes, checksum included.
        const u64 grown =
            out.size() + 8 + binary.key.size() + binary.data.size() + ChecksumBytes;
        if (grown > MaxFileBytes) {
            return {};
        }
        PutBytes(out, binary.key);
        PutBytes(out, binary.data);
    }
    // The hash is computed before PutU64 appends, so it does not cover itself.
    PutU64(out, Checksum(out));
    return out;
}

std::optional<std::vector<Binary>> PipelineBinaryCache::Decode(std::span<const u8> bytes,
                                                               const Key& global,
                                                               const Key& pipeline,
                                                               u64 graphics_hash) {
    // The lower bound keeps the subtraction below from wrapping. Exactly 8 bytes leave an empty
    // body, which fails at the magic number at the latest.
    if (bytes.size() < ChecksumBytes || bytes.size() > MaxFileBytes || !ValidKey(global) ||
        !ValidKey(pipeline)) {
        return std::nullopt;
    }
    const std::span<const u8> body = bytes.first(bytes.size() - ChecksumBytes);
    u64 stored = 0;
    std::memcpy(&stored, bytes.data() + body.size(), sizeof(stored));
    if (stored != Checksum(body)) {
        return std::nullopt;
    }
    Reader reader{body};
    u32 magic = 0;
    u32 version = 0;
    u64 hash = 0;
    // Evaluation stops at the first failure, so a field is compared only after it was read in
    // full.
    if (!reader.U32(magic) || magic != Magic || !reader.U32(version) || version != Version ||
        !reader.U64(hash) || hash != graphics_hash) {
        return std::nullopt;
    }
    Key stored_global;
    Key stored_pipeline;
    if (!reader.Sized(1, MaxKeyBytes, stored_global) || stored_global != global ||
        !reader.Sized(1, MaxKeyBytes, stored_pipeline) || stored_pipeline != pipeline) {
        return std::nullopt;
    }
    u32 count = 0;
    if (!reader.U32(count) || count < 1 || count > MaxBinaries) {
        return std::nullopt;
    }
    // The count is capped before it sizes this allocation.
    std::vector<Binary> binaries(count);
    for (Binary& binary : binaries) {
        if (!reader.Sized(1, MaxKeyBytes, binary.key) ||
            !reader.Sized(1, MaxFileBytes, binary.data)) {
            return std::nullopt;
        }
    }
    // Leftover bytes mean the count and the contents disagree, so the whole file is refused.
    if (reader.Remaining() != 0) {
        return std::nullopt;
    }
    return binaries;
}

} // namespace Vulkan
