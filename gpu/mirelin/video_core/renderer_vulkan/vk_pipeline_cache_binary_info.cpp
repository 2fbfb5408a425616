/*
 * Finds the header belonging to a guest shader and returns the shader's code as a span, checking
 * each address range against mapped guest memory before reading it. SearchBinaryInfo first tries
 * the place an opening vcc_hi move points to, then scans forward dword by dword. The header it
 * returns supplies the length GuestShaderCode needs, so the search comes first.
 */
#include "video_core/renderer_vulkan/vk_pipeline_cache_binary_info.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "shim/memory_manager.h"

namespace AmdGpu {
namespace {

constexpr u32 TokenMovVccHi = 0xBEEB03FF;

u64 MappedBytes(VAddr address, u64 size) {
    return Core::MemoryManager::Instance()->ClampRangeSize(address, size);
}

// A header is taken only when all of it lies in mapped guest memory.
const BinaryInfo* HeaderAt(VAddr address) {
    if (MappedBytes(address, sizeof(BinaryInfo)) != sizeof(BinaryInfo)) {
        return nullptr;
    }
    const auto* header = reinterpret_cast<const BinaryInfo*>(address);
    return header->Valid() ? header : nullptr;
}

} // namespace

const BinaryInfo* SearchBinaryInfo(const u32* code) {
    const VAddr base = reinterpret_cast<VAddr>(code);
    constexpr u64 ScanBytes = u64{BinaryInfoScanDwords} * 4;
    // Everything the scan may read: a header may begin at the last scanned dword.
    const u64 readable = MappedBytes(base, ScanBytes - 4 + sizeof(BinaryInfo));
    if (readable < 4) {
        UNREACHABLE_MSG("Shader code at {:#x} is not in mapped guest memory", base);
    }
    if (readable >= 8 && code[0] == TokenMovVccHi) {
        // Widening to 64 bits keeps a large immediate from wrapping. An immediate of 16 gives
        // dword 34, byte offset 136; without a valid header there, the scan below still runs.
        const u64 index = 2 * u64{code[1]} + 2;
        if (const BinaryInfo* header = HeaderAt(base + index * 4)) {
            return header;
        }
    }
    // The second bound keeps the whole 32-byte candidate within the readable bytes, not just its
    // first dword.
    for (u64 offset = 0; offset < ScanBytes && offset + sizeof(BinaryInfo) <= readable;
         offset += 4) {
        const auto* header = reinterpret_cast<const BinaryInfo*>(base + offset);
        if (header->Valid()) {
            return header;
        }
    }
    if (readable < ScanBytes - 4 + sizeof(BinaryInfo)) {
        UNREACHABLE_MSG("Shader binary info of the program at {:#x} not found in its {} mapped "
                        "bytes of guest memory",
                        base, readable);
    }
    UNREACHABLE_MSG("Shader binary info not found.");
}

std::span<const u32> GuestShaderCode(const u32* code, const BinaryInfo& header) {
    const VAddr base = reinterpret_cast<VAddr>(code);
    const u32 length = header.length.Value();
    if (MappedBytes(base, length) != length) {
        UNREACHABLE_MSG("Shader code at {:#x} ({} bytes) lies outside mapped guest memory", base,
                        length);
    }
    // Rounds down to whole dwords: 10 bytes give 2.
    return {code, length / 4};
}

} // namespace AmdGpu
