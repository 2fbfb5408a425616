// Helpers shared by the cache record tests: reading and patching blobs in place.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "common/types.h"
#include "empty_compute_shader.h"

namespace records_test {

// What the log says when a stored record is refused whole.
inline constexpr const char* RejectedLine = "Invalid or corrupted deserialization container/shader cache";

template <typename T>
T At(const std::vector<u8>& blob, std::size_t offset) {
    T value;
    std::memcpy(&value, blob.data() + offset, sizeof(T));
    return value;
}

template <typename T>
void Put(std::vector<u8>& blob, std::size_t offset, T value) {
    std::memcpy(blob.data() + offset, &value, sizeof(T));
}

// A valid SPIR-V module to register and read back.
inline std::vector<u32> SmallModule() {
    return {Vulkan::Testing::EmptyComputeShader.begin(), Vulkan::Testing::EmptyComputeShader.end()};
}

}  // namespace records_test
