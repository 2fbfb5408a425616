/*
 * Moves the position of an archive forward under bounds tests, for writing and for reading.
 * Failures on the reading side meet in Archive::Fail, whose state makes later reads and moves fail
 * too.
 */
#include "video_core/renderer_vulkan/vk_serialization.h"

#include <limits>

#include "common/assert.h"
#include "common/log.h"

namespace Serialization {

bool Archive::Advance(std::size_t size) {
    if (failed) {
        return false;
    }
    if (size > Remaining()) {
        return Fail("advance past the end");
    }
    offset += static_cast<u32>(size);
    return true;
}

void LogRejectedBlob(std::string_view why) {
    LOG_CRITICAL(Debug, "Invalid or corrupted deserialization container/shader cache");
    LOG_DEBUG(Debug, "Rejected cache blob: {}", why);
}

bool Archive::Fail(std::string_view why) {
    // Only the first failure is logged, with the position where it happened; later ones usually
    // just follow from it.
    if (!failed) {
        failed = true;
        if (quiet) {
            return false;
        }
        LogRejectedBlob(fmt::format("{} (at byte {} of {})", why, offset, container.size()));
    }
    return false;
}

void Writer::WriteBytes(const void* data, std::size_t size) {
    // Blobs are far below 4 GiB; the position is 32-bit by format.
    ASSERT(size <= std::numeric_limits<u32>::max() - archive.offset);
    // With the position no further than the end, adding size bytes leaves enough room: at position
    // 8 of 8, a 4-byte record grows the container to 12.
    if (archive.offset + size >= archive.container.size()) {
        archive.Grow(size);
    }
    if (size != 0) {
        std::memcpy(archive.CurrPtr(), data, size);
    }
    archive.offset += static_cast<u32>(size);
}

bool Reader::ReadBytes(void* out, std::size_t size) {
    if (archive.failed) {
        return false;
    }
    if (size > archive.Remaining()) {
        return archive.Fail("read past the end");
    }
    if (size != 0) {
        std::memcpy(out, archive.CurrPtr(), size);
    }
    archive.offset += static_cast<u32>(size);
    return true;
}

bool Reader::ReadCount(u64& count, std::size_t item_size, u64 max_items) {
    u64 value = 0;
    if (!ReadBytes(&value, sizeof(value))) {
        return false;
    }
    if (value > max_items) {
        return archive.Fail("sequence longer than its capacity");
    }
    // Dividing avoids the overflow that value * item_size could have. With 20 bytes left and
    // 8-byte items, 20 / 8 gives 2, so a count of 3 fails.
    if (item_size != 0 && value > archive.Remaining() / item_size) {
        return archive.Fail("sequence longer than the bytes left");
    }
    count = value;
    return true;
}

} // namespace Serialization
