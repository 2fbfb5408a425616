// Test harness for GPU tests: runs SPIR-V modules on Mesa's software Vulkan device (lavapipe) with
// the Khronos validation layer on.
//
// - `RunCompute` dispatches a compute module over the given resources (descriptor set 0) and a
//   push-constant block of up to 128 bytes, and returns the resources with the contents of every
//   buffer and image read back after the dispatch.
// - `Render` draws a vertex/fragment module pair into a colour image and returns its pixels.
// - Every module is checked by the SPIR-V validator before it is used; an invalid module, a Vulkan
//   error or a missing device throws `GpuTest::HarnessError`.
// - Validation-layer messages are collected by the shared device; `GpuTest::VulkanTest` fails any
//   test during which one was written.
//
// Vulkan headers stay out of this header: formats and kinds are the harness's own enumerations.
//
// Typical use (CMake: LIBS vardenne_gpu_test_support, LABELS gpu):
//
//   class MyGpuTest : public GpuTest::VulkanTest {};
//   TEST_F(MyGpuTest, Doubles) {
//       GpuTest::ComputeJob job;
//       job.module = words;                      // SPIR-V, entry point "main"
//       job.groups = {4, 1, 1};
//       job.resources = {GpuTest::Resource::Buffer(0, input), GpuTest::Resource::ZeroBuffer(1, 64)};
//       job.push_constants = GpuTest::Bytes(push_words);
//       const auto out = GpuTest::RunCompute(job)[1].As<std::uint32_t>();
//       ...
//   }
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace GpuTest {

class HarnessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ImageFormat {
    R8Unorm,
    Rgba8Unorm,
    Rgba8Uint,
    R32Uint,
    R32Sint,
    R32Float,
    Rg32Float,
    Rgba16Float,
    Rg16Float,
    Rgba32Uint,
    Rgba32Float,
    D32Float,  // depth: sampled images only
};

// Bytes of one texel of the format.
std::size_t TexelSize(ImageFormat format);

// The VkFormat value of the format.
std::uint32_t VulkanFormat(ImageFormat format);

// Bytes of an image resource's texels, all levels and layers.
std::size_t ImageBytes(ImageFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t layers,
                       std::uint32_t levels);

enum class ResourceKind {
    StorageBuffer,
    UniformBuffer,
    StorageImage,   // image in layout General, read and written by the shader
    SampledImage,   // image sampled through a separate sampler
    Sampler,
    CombinedImageSampler,
    // A buffer reached only through its device address (PhysicalStorageBuffer pointers): not in
    // the descriptor set (its binding is ignored); `AddressPatch` writes its address elsewhere.
    AddressBuffer,
    // A buffer read through a typed view (samplerBuffer): `texel_format` is the view's VkFormat.
    UniformTexelBuffer,
};

enum class Filter { Nearest, Linear };

// A sampler's depth comparison (reference against texel), off by default.
enum class Compare { None, Less, GreaterOrEqual };

// One binding of descriptor set 0. Buffers carry their bytes; images carry their texels, tightly
// packed, level after level, layer after layer, row after row (level l is max(1, width >> l) by
// max(1, height >> l)). After a run, `data` holds what the GPU left there.
struct Resource {
    std::uint32_t binding = 0;
    ResourceKind kind = ResourceKind::StorageBuffer;
    std::vector<std::byte> data;
    ImageFormat format = ImageFormat::Rgba8Unorm;
    std::uint32_t width = 0;
    std::uint32_t height = 1;
    std::uint32_t layers = 1;  // > 1 makes a 2D array image
    std::uint32_t levels = 1;  // mip levels; the view covers all of them
    // Images: the binding is an array of `levels` descriptors, element l a view of level l alone.
    bool per_level_views = false;
    Filter filter = Filter::Nearest;
    Compare compare = Compare::None;  // samplers
    // Samplers: a VkSamplerCreateInfo (with its pNext chain) to use in place of `filter` and
    // `compare`; it must live until the run returns.
    const void* sampler_info = nullptr;
    // Buffers: the descriptor covers the buffer from this byte on (a multiple of the device's
    // storage-buffer offset alignment).
    std::uint64_t bind_offset = 0;
    // Uniform texel buffers: the VkFormat value of the buffer view.
    std::uint32_t texel_format = 0;

    template <typename T>
    static Resource Buffer(std::uint32_t binding, std::span<const T> values,
                           ResourceKind kind = ResourceKind::StorageBuffer) {
        Resource r;
        r.binding = binding;
        r.kind = kind;
        r.data.resize(values.size_bytes());
        std::memcpy(r.data.data(), values.data(), values.size_bytes());
        return r;
    }
    template <typename T>
    static Resource Buffer(std::uint32_t binding, const std::vector<T>& values,
                           ResourceKind kind = ResourceKind::StorageBuffer) {
        return Buffer(binding, std::span<const T>(values), kind);
    }
    static Resource ZeroBuffer(std::uint32_t binding, std::size_t bytes) {
        Resource r;
        r.binding = binding;
        r.data.resize(bytes);
        return r;
    }
    // An image of the kind (storage, sampled or combined) with the given texels; empty `texels`
    // gives zeros.
    static Resource Image(std::uint32_t binding, ResourceKind kind, ImageFormat format, std::uint32_t width,
                          std::uint32_t height, std::span<const std::byte> texels = {},
                          std::uint32_t layers = 1);
    static Resource MakeSampler(std::uint32_t binding, Filter filter = Filter::Nearest) {
        Resource r;
        r.binding = binding;
        r.kind = ResourceKind::Sampler;
        r.filter = filter;
        return r;
    }

    template <typename T>
    std::vector<T> As() const {
        std::vector<T> out(data.size() / sizeof(T));
        std::memcpy(out.data(), data.data(), out.size() * sizeof(T));
        return out;
    }
};

template <typename T>
std::vector<std::byte> Bytes(std::span<const T> values) {
    std::vector<std::byte> out(values.size_bytes());
    std::memcpy(out.data(), values.data(), values.size_bytes());
    return out;
}
template <typename T>
std::vector<std::byte> Bytes(const std::vector<T>& values) {
    return Bytes(std::span<const T>(values));
}

// Before the run, writes the device address of resource `source` (an AddressBuffer) plus `add`
// as a 64-bit value at byte `offset` of resource `target` (a buffer), or of the push constants
// when `target` is `kPushConstants`.
struct AddressPatch {
    static constexpr std::uint32_t kPushConstants = 0xFFFFFFFF;
    std::uint32_t source = 0;
    std::uint64_t add = 0;
    std::uint32_t target = 0;
    std::uint64_t offset = 0;
};

// A 32-bit specialization constant.
struct SpecConstant {
    std::uint32_t id = 0;
    std::uint32_t value = 0;
};

struct ComputeJob {
    std::span<const std::uint32_t> module;
    std::string entry_point = "main";
    std::array<std::uint32_t, 3> groups{1, 1, 1};
    std::vector<Resource> resources;
    std::vector<std::byte> push_constants;  // at most 128 bytes, a multiple of 4
    std::vector<SpecConstant> spec_constants;
    std::vector<AddressPatch> address_patches;
};

enum class Topology { TriangleList, TriangleStrip, PointList, PatchList };

// Formats a vertex attribute can have.
enum class VertexFormat { R32Uint, Rg32Uint, Rgba32Uint, R32Float, Rg32Float, Rgb32Float, Rgba32Float, Rgba8Unorm };

struct VertexAttribute {
    std::uint32_t location = 0;
    VertexFormat format = VertexFormat::Rgba32Float;
    std::uint32_t offset = 0;  // bytes from the start of the vertex
};

struct VertexBuffer {
    std::vector<std::byte> data;
    std::uint32_t stride = 0;
    bool per_instance = false;
    std::vector<VertexAttribute> attributes;
};

struct RenderJob {
    std::span<const std::uint32_t> vertex_module;
    std::span<const std::uint32_t> fragment_module;
    // Optional stages: both tessellation modules (with Topology::PatchList) or neither, and a
    // geometry module.
    std::span<const std::uint32_t> tess_control_module;
    std::span<const std::uint32_t> tess_eval_module;
    std::span<const std::uint32_t> geometry_module;
    std::uint32_t patch_control_points = 3;
    std::string entry_point = "main";
    std::uint32_t width = 16;
    std::uint32_t height = 16;
    // One colour target per format, at locations 0, 1, ... Float and normalized targets are cleared
    // to `clear_color`, integer targets to 0.
    std::vector<ImageFormat> color_formats{ImageFormat::Rgba8Unorm};
    std::array<float, 4> clear_color{0.0f, 0.0f, 0.0f, 0.0f};
    // A 32-bit float depth target, cleared to `clear_depth`; every fragment passes the depth test
    // and writes its depth.
    bool depth = false;
    float clear_depth = 1.0f;
    Topology topology = Topology::TriangleList;
    std::uint32_t vertex_count = 3;
    std::uint32_t instance_count = 1;
    std::vector<VertexBuffer> vertex_buffers;  // bound at bindings 0, 1, ...
    std::vector<Resource> resources;
    std::vector<std::byte> push_constants;  // at most 128 bytes, visible to every stage
};

struct RenderResult {
    std::vector<std::byte> pixels;  // colour target 0: width × height texels, row after row
    std::vector<std::vector<std::byte>> targets;  // every colour target, target 0 included
    std::vector<float> depth;  // width × height depths when the job has a depth target
    std::vector<Resource> resources;
};

// Runs the job and waits for it; returns the job's resources with their contents read back.
std::vector<Resource> RunCompute(const ComputeJob& job);
RenderResult Render(const RenderJob& job);

// Handles of the shared device for tests that drive Vulkan themselves: dispatchable handles as
// pointers, the two loader entries as plain function pointers (cast them to
// PFN_vkGetInstanceProcAddr and PFN_vkGetDeviceProcAddr).
struct RawHandles {
    void* instance = nullptr;
    void* physical_device = nullptr;
    void* device = nullptr;
    void* queue = nullptr;
    std::uint32_t queue_family = 0;
    void (*get_instance_proc_addr)() = nullptr;
    void (*get_device_proc_addr)() = nullptr;
};

// An image of the shared device with one level and layer, and a view of all of it. Destroying it
// waits until the device is idle.
class TestImage {
public:
    ~TestImage();
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;

    std::uint64_t image = 0;       // VkImage
    std::uint64_t view = 0;        // VkImageView
    std::uint32_t format = 0;      // VkFormat
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t usage = 0;       // VkImageUsageFlags it was created with
    std::uint32_t layout = 0;      // VkImageLayout it is left in between commands
    ImageFormat harness_format{};  // for texel sizes

private:
    friend std::unique_ptr<TestImage> MakeImage(ImageFormat, std::uint32_t, std::uint32_t, std::uint32_t,
                                                std::uint32_t, std::span<const std::byte>);
    TestImage() = default;
    std::uint64_t memory_ = 0;
};

// Makes an image with the given usage (transfer source and destination are always added), fills
// it with `texels` (tightly packed rows; empty gives zeros) and leaves it in `layout` (a
// VkImageLayout), with its writes visible to every later command.
std::unique_ptr<TestImage> MakeImage(ImageFormat format, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t usage, std::uint32_t layout,
                                     std::span<const std::byte> texels = {});
// The image's texels, tightly packed rows; the image stays in its layout. Every earlier write of
// the device is waited for.
std::vector<std::byte> ReadImage(const TestImage& image);

// Records commands through `record` (given the VkCommandBuffer, recording), submits them to the
// shared queue and waits until they have finished.
void RunCommands(const std::function<void(void* command_buffer)>& record);

// The shared device: lavapipe with the validation layer. Created on first use.
class Device {
public:
    static Device& Get();
    // Validation messages written since the last call.
    std::vector<std::string> TakeMessages();
    std::string DeviceName() const;
    // Whether the device offers a device extension (by its Vulkan name).
    bool HasExtension(const std::string& name) const;
    // The VkPhysicalDevice, for tests that query the device themselves.
    void* PhysicalDeviceHandle() const;
    RawHandles Raw() const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    Device();
    std::unique_ptr<Impl> impl_;
};

// Fixture for GPU tests: fails the test when the validation layer wrote anything during it.
class VulkanTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace GpuTest
