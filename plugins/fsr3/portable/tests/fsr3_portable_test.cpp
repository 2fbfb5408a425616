// The portable layer's rules that need no device: record validation, issue names, result
// translations, the memory-type choice, the capability rules over made-up device facts and the
// argument checks of create, dispatch and destroy.
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffx_vk_portable.h"
#include "ffx_vk_portable_internal.h"

namespace fsr3_portable_test {
namespace {

// Ordered comparisons with NaN are false, so a range check alone can let it through. That is why a
// value that is not a number has an issue of its own to be tested.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Takes sizes as they come, including the zero and reversed ones that the tests need to see
// refused.
FfxVkPortableUpscaleCreateInfo CreateInfo(std::uint32_t rw, std::uint32_t rh, std::uint32_t uw, std::uint32_t uh,
                                          std::uint32_t flags = 0) {
    return {24, flags, {rw, rh}, {uw, uh}};
}

// The handle is any number the test likes, because these checks only care whether it is null.
// Size, layer, mip and sample values are valid, so a test that breaks one field gets just the
// issues of that field.
FfxVkPortableImage Image(std::uint64_t handle, VkFormat format, std::uint32_t w, std::uint32_t h,
                         VkImageUsageFlags usage, std::uint32_t state) {
    FfxVkPortableImage image{};
    image.structSize = 48;
    image.image = reinterpret_cast<VkImage>(handle);
    image.format = format;
    image.extent = {w, h};
    image.mipLevels = 1;
    image.arrayLayers = 1;
    image.usage = usage;
    image.sampleCount = 1;
    image.state = state;
    return image;
}

// An optional image that is not supplied: a null handle in a record that still carries its size.
// Leaving the size at 0 would be an issue, as the case with the unset exposure record shows.
FfxVkPortableImage Absent() {
    FfxVkPortableImage image{};
    image.structSize = 48;
    return image;
}

// A valid 1280x720 -> 1920x1080 dispatch, inputs larger than the render size.
FfxVkPortableUpscaleDispatchInfo ValidDispatch() {
    // Every test that expects one particular refusal starts from this record, so it must have no
    // issues itself. The first case of DispatchInfoIssues checks that.
    FfxVkPortableUpscaleDispatchInfo d{};
    d.structSize = 432;
    // Made up but not null, which is enough because no test here gets as far as recording
    // commands.
    d.commandBuffer = reinterpret_cast<VkCommandBuffer>(std::uintptr_t{0x10});
    d.color = Image(1, VK_FORMAT_R16G16B16A16_SFLOAT, 1280, 720, VK_IMAGE_USAGE_SAMPLED_BIT, 2);
    // Larger than the 1280x720 render size in both directions. Only an image that is too small is
    // an issue; a spare border is fine.
    d.depth = Image(2, VK_FORMAT_R32_SFLOAT, 1300, 800, VK_IMAGE_USAGE_SAMPLED_BIT, 2);
    d.motionVectors = Image(3, VK_FORMAT_R16G16_SFLOAT, 1280, 720, VK_IMAGE_USAGE_SAMPLED_BIT, 2);
    d.exposure = Absent();
    d.reactive = Absent();
    d.transparencyAndComposition = Absent();
    // The output must match the upscale size and be usable for storage, while the inputs must be
    // usable for sampling. Swapping the two usages is an issue on either side.
    d.output = Image(4, VK_FORMAT_R16G16B16A16_SFLOAT, 1920, 1080, VK_IMAGE_USAGE_STORAGE_BIT, 3);
    d.motionVectorScale[0] = d.motionVectorScale[1] = 1.0f;
    d.renderSize = {1280, 720};
    d.upscaleSize = {1920, 1080};
    d.frameTimeDeltaMs = 16.6f;
    d.preExposure = 1.0f;
    d.cameraNear = 0.1f;
    d.cameraFar = 1000.0f;
    d.cameraFovAngleVertical = 1.0f;
    d.viewSpaceToMetersFactor = 1.0f;
    d.sharpness = 0.0f;
    return d;
}

// Compares whole masks and not single bits, so a case fails for an issue too many as well as for a
// missing one.
TEST(PortableValidation, CreateInfoIssues) {
    struct Case {
        const char* name;
        FfxVkPortableUpscaleCreateInfo info;
        std::uint64_t issues;
    };
    FfxVkPortableUpscaleCreateInfo short_record = CreateInfo(1, 1, 1, 1);
    // One byte below the 24 that the record needs.
    short_record.structSize = 23;
    // Some inputs raise two issues. An upscale height of 0 is a zero extent and is also below the
    // render height of 720, whereas a render width of 0 is not above 1920 and stays a single
    // issue. Each side is compared by itself: 1280x1081 fits the width of 1920 but not the height
    // of 1080.
    const Case cases[] = {
        {"valid", CreateInfo(1280, 720, 1920, 1080), 0},
        {"equal sizes", CreateInfo(1920, 1080, 1920, 1080), 0},
        {"record too short", short_record, FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE},
        {"zero render width", CreateInfo(0, 720, 1920, 1080), FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT},
        {"zero upscale height", CreateInfo(1280, 720, 1920, 0),
         FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT | FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE},
        {"upscale below render", CreateInfo(1920, 1080, 1280, 720), FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE},
        {"one side below", CreateInfo(1280, 1081, 1920, 1080), FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&c.info), c.issues) << c.name;
    }
    // A missing record is treated like one that is too short to read.
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(nullptr), FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE);
}

TEST(PortableValidation, DispatchInfoIssues) {
    using Mutation = void (*)(FfxVkPortableUpscaleDispatchInfo&);
    // A case is a valid dispatch with a small change. The lambdas capture nothing, so they convert
    // to the plain function pointer stored here.
    struct Case {
        const char* name;
        Mutation mutate;
        std::uint64_t issues;
    };
    // A render width of 1281 exceeds the maximum of 1280 and also the 1280 texels of the colour
    // and motion images, hence two issues; the depth image is 1300 wide and still fits. An upscale
    // height of 1081 likewise exceeds both the maximum and the output image.
    const Case cases[] = {
        {"valid", [](auto&) {}, 0},
        {"null command buffer", [](auto& d) { d.commandBuffer = VK_NULL_HANDLE; }, FFX_VK_PORTABLE_ISSUE_NULL_HANDLE},
        {"zero render size", [](auto& d) { d.renderSize.height = 0; }, FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT},
        {"render above maximum", [](auto& d) { d.renderSize.width = 1281; },
         FFX_VK_PORTABLE_ISSUE_RENDER_SIZE | FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL},
        {"upscale above maximum", [](auto& d) { d.upscaleSize.height = 1081; },
         FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE | FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL},
        {"color record short", [](auto& d) { d.color.structSize = 47; }, FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE},
        {"depth absent", [](auto& d) { d.depth.image = VK_NULL_HANDLE; }, FFX_VK_PORTABLE_ISSUE_NULL_HANDLE},
        {"output absent", [](auto& d) { d.output.image = VK_NULL_HANDLE; }, FFX_VK_PORTABLE_ISSUE_NULL_HANDLE},
        {"motion format undefined", [](auto& d) { d.motionVectors.format = VK_FORMAT_UNDEFINED; },
         FFX_VK_PORTABLE_ISSUE_FORMAT_UNDEFINED},
        {"color smaller than render", [](auto& d) { d.color.extent.width = 1279; },
         FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL},
        {"output smaller than upscale", [](auto& d) { d.output.extent.height = 1079; },
         FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL},
        {"color not sampled", [](auto& d) { d.color.usage = VK_IMAGE_USAGE_STORAGE_BIT; },
         FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE},
        {"output not storage", [](auto& d) { d.output.usage = VK_IMAGE_USAGE_SAMPLED_BIT; },
         FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE},
        {"output state 9", [](auto& d) { d.output.state = 9; }, FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE},
        {"output state 8", [](auto& d) { d.output.state = 8; }, 0},
        {"no mip levels", [](auto& d) { d.depth.mipLevels = 0; }, FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE},
        {"two layers", [](auto& d) { d.depth.arrayLayers = 2; }, FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE},
        {"no samples", [](auto& d) { d.motionVectors.sampleCount = 0; }, FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE},
        {"exposure record unset", [](auto& d) { d.exposure.structSize = 0; }, FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE},
        {"exposure 1x1",
         [](auto& d) { d.exposure = Image(5, VK_FORMAT_R32G32_SFLOAT, 1, 1, VK_IMAGE_USAGE_SAMPLED_BIT, 2); }, 0},
        {"exposure zero side",
         [](auto& d) { d.exposure = Image(5, VK_FORMAT_R32G32_SFLOAT, 0, 1, VK_IMAGE_USAGE_SAMPLED_BIT, 2); },
         FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL},
        {"reactive smaller than render",
         [](auto& d) { d.reactive = Image(6, VK_FORMAT_R8_UNORM, 640, 720, VK_IMAGE_USAGE_SAMPLED_BIT, 2); },
         FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL},
        {"mask without format",
         [](auto& d) {
             // Once an optional image has a handle it must meet the same demands as the others.
             // The absent ones in the valid record have no format either and raise nothing.
             d.transparencyAndComposition = Image(7, VK_FORMAT_UNDEFINED, 1280, 720, VK_IMAGE_USAGE_SAMPLED_BIT, 2);
         },
         FFX_VK_PORTABLE_ISSUE_FORMAT_UNDEFINED},
        {"jitter not a number", [](auto& d) { d.jitterOffset[1] = kNaN; }, FFX_VK_PORTABLE_ISSUE_NON_FINITE},
        {"infinite far plane value", [](auto& d) { d.cameraFar = kInf; }, FFX_VK_PORTABLE_ISSUE_NON_FINITE},
        {"zero frame time", [](auto& d) { d.frameTimeDeltaMs = 0.0f; }, FFX_VK_PORTABLE_ISSUE_FRAME_TIME},
        {"negative exposure", [](auto& d) { d.preExposure = -1.0f; }, FFX_VK_PORTABLE_ISSUE_PRE_EXPOSURE},
        {"sharpness 1.5", [](auto& d) { d.sharpness = 1.5f; }, FFX_VK_PORTABLE_ISSUE_SHARPNESS},
        {"sharpness below 0", [](auto& d) { d.sharpness = -0.01f; }, FFX_VK_PORTABLE_ISSUE_SHARPNESS},
        {"sharpness 1", [](auto& d) { d.sharpness = 1.0f; }, 0},
        {"field of view pi", [](auto& d) { d.cameraFovAngleVertical = 3.1415927f; }, FFX_VK_PORTABLE_ISSUE_CAMERA},
        {"field of view below pi", [](auto& d) { d.cameraFovAngleVertical = 3.14159f; }, 0},
        {"field of view 0", [](auto& d) { d.cameraFovAngleVertical = 0.0f; }, FFX_VK_PORTABLE_ISSUE_CAMERA},
        {"near 0", [](auto& d) { d.cameraNear = 0.0f; }, FFX_VK_PORTABLE_ISSUE_CAMERA},
        {"near beyond far",
         [](auto& d) {
             // A near plane of 10 behind a far plane of 1 is an issue for an ordinary camera. The
             // same two values are accepted further down, where the create flags say that the far
             // plane is infinite.
             d.cameraNear = 10.0f;
             d.cameraFar = 1.0f;
         },
         FFX_VK_PORTABLE_ISSUE_CAMERA},
        {"metres factor 0", [](auto& d) { d.viewSpaceToMetersFactor = 0.0f; }, FFX_VK_PORTABLE_ISSUE_CAMERA},
    };
    // The sizes in this record are the maximums that each dispatch is held against. The angle
    // cases sit right at their limit: 3.1415927 as a float lies just above pi and is refused,
    // while 3.14159 lies just below and is accepted.
    const FfxVkPortableUpscaleCreateInfo create = CreateInfo(1280, 720, 1920, 1080);
    for (const Case& c : cases) {
        // A fresh record for each case keeps one change from leaking into the next.
        FfxVkPortableUpscaleDispatchInfo d = ValidDispatch();
        c.mutate(d);
        EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, &d), c.issues) << c.name;
    }

    // Near beyond far is allowed with an infinite far plane.
    FfxVkPortableUpscaleDispatchInfo d = ValidDispatch();
    // The same near and far values that were an issue in the table, so the flag in the create
    // record makes the whole difference.
    d.cameraNear = 10.0f;
    d.cameraFar = 1.0f;
    // The value 16 is the create flag for an infinite far plane.
    const FfxVkPortableUpscaleCreateInfo infinite = CreateInfo(1280, 720, 1920, 1080, 16);
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&infinite, &d), 0u);

    // The create description's own issues are part of the mask; an unreadable one stops the check.
    d = ValidDispatch();
    // With a maximum render height of 0, the 720 of the dispatch is too large as well. More bits
    // than one can therefore be set, which is why the check below masks out the one it is about.
    const FfxVkPortableUpscaleCreateInfo zero = CreateInfo(1280, 0, 1920, 1080);
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&zero, &d) & FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT,
              FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT);
    // The dispatch now has an issue of its own, and the null create record must hide it. The
    // answer is then 0, so callers cannot read 0 as approval unless they passed a readable create
    // record.
    d.commandBuffer = VK_NULL_HANDLE;
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(nullptr, &d), 0u);
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, nullptr), FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE);
    // The command buffer is still null here, yet only the size is reported: a record that is too
    // short is not looked into any further.
    d.structSize = 431;
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, &d), FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE);
}

// The names belong to single bits, from 1 up to 16384. A combination such as 3 has no name,
// although 1 and 2 each have one, and 32768 is the first bit past the list. The bit at position 40
// shows that the argument is used in its full width: cut to 32 bits it would be 0 and come back as
// "none".
TEST(PortableValidation, IssueNames) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "none"},
        {1, "struct size"},
        {2, "null handle"},
        {4, "zero extent"},
        {8, "render size exceeds maximum"},
        {16, "output size exceeds maximum"},
        {32, "resource too small"},
        {64, "resource format undefined"},
        {128, "resource usage"},
        {256, "non-finite value"},
        {512, "frame time"},
        {1024, "pre-exposure"},
        {2048, "sharpness"},
        {4096, "camera"},
        {8192, "interpolation rectangle"},
        {16384, "luminance range"},
        {3, "unknown"},
        {32768, "unknown"},
        {std::uint64_t{1} << 40, "unknown"},
    };
    for (const auto& [issue, name] : cases) {
        // Compares the text and not the pointers, so it does not matter where the layer keeps its
        // strings.
        EXPECT_STREQ(ffxVkPortableValidationIssueName(issue), name) << issue;
    }
}

// Many SDK codes share one layer result, and -7 is also the answer for codes that mean nothing to
// the layer. The last two entries cover that: 0x80000100 lies far past the other errors, and 1 is
// neither zero nor an error code, yet must not count as success.
TEST(PortableResults, SdkErrors) {
    const std::pair<std::uint32_t, FfxVkPortableResult> cases[] = {
        {0, 0},           {0x80000000, -1}, {0x80000001, -7}, {0x80000002, -4}, {0x80000003, -7},
        {0x80000006, -7}, {0x80000007, -5}, {0x80000008, -7}, {0x80000009, -4}, {0x8000000A, -4},
        {0x8000000B, -4}, {0x8000000C, -1}, {0x8000000D, -7}, {0x8000000E, -5}, {0x8000000F, -7},
        {0x80000100, -7}, {1, -7},
    };
    for (const auto& [code, result] : cases) {
        // The code is streamed in hexadecimal so that a failure message can be matched with the
        // table.
        EXPECT_EQ(FfxVkPortable::FromSdkError(static_cast<FfxErrorCode>(code)), result) << std::hex << code;
    }
}

// Three groups: running out of either kind of memory gives -5, a missing feature or format gives
// -6, and a lost device or another failure gives -3. Too many objects belongs to the last group
// and not to the memory one.
TEST(PortableResults, VulkanErrors) {
    const std::pair<VkResult, FfxVkPortableResult> cases[] = {
        {VK_ERROR_OUT_OF_HOST_MEMORY, -5},  {VK_ERROR_OUT_OF_DEVICE_MEMORY, -5}, {VK_ERROR_FEATURE_NOT_PRESENT, -6},
        {VK_ERROR_FORMAT_NOT_SUPPORTED, -6}, {VK_ERROR_DEVICE_LOST, -3},          {VK_ERROR_INITIALIZATION_FAILED, -3},
        {VK_ERROR_TOO_MANY_OBJECTS, -3},
    };
    for (const auto& [vk, result] : cases) {
        EXPECT_EQ(FfxVkPortable::FromVkResult(vk), result) << vk;
    }
}

// Covers the three decisions of the choice: which types are allowed, which are skipped as
// device-coherent, and whether a device-local one is preferred over an earlier index.
TEST(PortableMemory, ChoosesDeviceLocalSkippingAmdCoherent) {
    constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    constexpr VkMemoryPropertyFlags kHost = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // Vulkan lets memory of this kind be used only when the matching AMD feature was enabled on
    // the device, so taking it by default could make an allocation invalid.
    constexpr VkMemoryPropertyFlags kAmd = VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD;
    struct Case {
        const char* name;
        std::vector<VkMemoryPropertyFlags> types;
        // Bit i allows type i, as in the memory requirements that Vulkan reports for an image.
        std::uint32_t allowed;
        // Exactly 1 admits the device-coherent types. The case with 2 makes sure that the word is
        // not read as a simple yes or no.
        std::uint32_t word;
        std::int32_t expected;
    };
    // With a device-coherent local type at index 0 and a plain local one at index 1, both allowed,
    // word 0 skips the first and gives 1, while word 1 gives 0. If all allowed types are skipped
    // there is no fallback to them, and the result is -1.
    const Case cases[] = {
        {"device local after host", {kHost, kLocal}, 0b11, 0, 1},
        {"device local not allowed", {kHost, kLocal}, 0b01, 0, 0},
        {"first allowed without device local", {kHost, kHost | VK_MEMORY_PROPERTY_HOST_CACHED_BIT}, 0b10, 0, 1},
        {"AMD coherent skipped", {kLocal | kAmd, kLocal}, 0b11, 0, 1},
        {"AMD coherent skipped unless word is 1", {kLocal | kAmd, kLocal}, 0b11, 1, 0},
        {"word 2 is not 1", {kLocal | kAmd, kLocal}, 0b11, 2, 1},
        {"only AMD coherent", {kLocal | kAmd, kHost | kAmd}, 0b11, 0, -1},
        {"AMD coherent host type as fallback with word 1", {kHost | kAmd, kHost}, 0b11, 1, 0},
        {"nothing allowed", {kLocal}, 0, 0, -1},
        {"allowed bits past the types", {kHost}, 0b110, 0, -1},
        {"lowest device local index", {kHost, kLocal | kHost, kLocal}, 0b111, 0, 1},
    };
    for (const Case& c : cases) {
        VkPhysicalDeviceMemoryProperties memory{};
        // The count limits the search. With one type and a mask of 0b110, the set bits point past
        // the end of the list, so nothing is found.
        memory.memoryTypeCount = static_cast<std::uint32_t>(c.types.size());
        for (std::size_t i = 0; i < c.types.size(); ++i) {
            // Only the flags are set. The heaps stay zero, since the choice goes by type flags and
            // index alone.
            memory.memoryTypes[i].propertyFlags = c.types[i];
        }
        EXPECT_EQ(FfxVkPortable::ChooseMemoryType(memory, c.allowed, c.word), c.expected) << c.name;
    }
}

// A device that offers everything the rules look at.
FfxVkPortable::DeviceFacts CapableDevice() {
    // The starting point of the capability tests. Each case takes one thing away from it, so
    // everything the rules ask for must be present here.
    FfxVkPortable::DeviceFacts f;
    f.properties.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 230);
    // The numbers down to the device ID only have to come back unchanged;
    // OldDeviceStopsAfterFormats looks for them again.
    f.properties.driverVersion = 77;
    f.properties.vendorID = 0x1002;
    f.properties.deviceID = 0x73BF;
    f.computeQueue = true;
    for (std::size_t i = 0; i < 12; ++i) {
        // Each format gets exactly the features it needs and no more, so clearing a single bit in
        // a test is enough to make it fall short. The index ties the two arrays together.
        f.formatFeatures[i] = FfxVkPortable::kRequiredFormats[i].features;
    }
    f.features.shaderStorageImageWriteWithoutFormat = VK_TRUE;
    f.subgroup.subgroupSize = 64;
    f.subgroup.supportedStages = VK_SHADER_STAGE_COMPUTE_BIT;
    // All six groups of operations are needed, so a case that removes just one of them loses every
    // subgroup-based capability.
    f.subgroup.supportedOperations = VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_VOTE_BIT |
                                     VK_SUBGROUP_FEATURE_ARITHMETIC_BIT | VK_SUBGROUP_FEATURE_BALLOT_BIT |
                                     VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_QUAD_BIT;
    f.subgroupSizeControl.minSubgroupSize = 32;
    f.subgroupSizeControl.maxSubgroupSize = 64;
    f.subgroupSizeControlFeatures.subgroupSizeControl = VK_TRUE;
    f.subgroupSizeControlFeatures.computeFullSubgroups = VK_TRUE;
    f.integerDotProduct.integerDotProduct8BitSignedAccelerated = VK_TRUE;
    f.integerDotProductFeatures.shaderIntegerDotProduct = VK_TRUE;
    f.synchronization2.synchronization2 = VK_TRUE;
    f.vulkan12.shaderFloat16 = VK_TRUE;
    f.vulkan12.shaderInt8 = VK_TRUE;
    f.vulkan12.storageBuffer8BitAccess = VK_TRUE;
    f.vulkan12.uniformAndStorageBuffer8BitAccess = VK_TRUE;
    f.vulkan12.timelineSemaphore = VK_TRUE;
    return f;
}

TEST(PortableCapabilities, RulesOverDeviceFacts) {
    using Mutation = void (*)(FfxVkPortable::DeviceFacts&);
    // The three numbers are the expected support flags, in the sequence of the checks in the loop
    // below.
    struct Case {
        const char* name;
        Mutation mutate;
        std::uint32_t upscale, frame_generation, int8;
    };
    // What is removed decides which flags fall. Compute queues and subgroups carry all three;
    // formats and write-without-format storage carry the upscaler and frame generation; the
    // timeline semaphore carries only frame generation; the dot-product and 8-bit features carry
    // only int8. Index 11 is R32_UINT, the last required format. Version 2.0 has a minor number of
    // 0 and must still pass, so the versions are compared as a whole.
    const Case cases[] = {
        {"everything", [](auto&) {}, 1, 1, 1},
        {"no compute queue", [](auto& f) { f.computeQueue = false; }, 0, 0, 0},
        {"no atomic on R32_UINT", [](auto& f) { f.formatFeatures[11] &= ~VK_FORMAT_FEATURE_STORAGE_IMAGE_ATOMIC_BIT; },
         0, 0, 1},
        {"R8_UNORM not a colour attachment",
         [](auto& f) { f.formatFeatures[0] &= ~VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT; }, 0, 0, 1},
        {"no write without format", [](auto& f) { f.features.shaderStorageImageWriteWithoutFormat = VK_FALSE; }, 0, 0,
         1},
        {"no quad operations", [](auto& f) { f.subgroup.supportedOperations &= ~VK_SUBGROUP_FEATURE_QUAD_BIT; }, 0, 0,
         0},
        {"subgroups outside compute", [](auto& f) { f.subgroup.supportedStages = VK_SHADER_STAGE_FRAGMENT_BIT; }, 0, 0,
         0},
        {"no timeline semaphore", [](auto& f) { f.vulkan12.timelineSemaphore = VK_FALSE; }, 1, 0, 1},
        {"no 8-bit dot product acceleration",
         [](auto& f) { f.integerDotProduct.integerDotProduct8BitSignedAccelerated = VK_FALSE; }, 1, 1, 0},
        {"no integer dot product", [](auto& f) { f.integerDotProductFeatures.shaderIntegerDotProduct = VK_FALSE; }, 1,
         1, 0},
        {"no 8-bit storage", [](auto& f) { f.vulkan12.storageBuffer8BitAccess = VK_FALSE; }, 1, 1, 0},
        {"no 8-bit uniform storage", [](auto& f) { f.vulkan12.uniformAndStorageBuffer8BitAccess = VK_FALSE; }, 1, 1,
         0},
        {"no int8", [](auto& f) { f.vulkan12.shaderInt8 = VK_FALSE; }, 1, 1, 0},
        {"Vulkan 1.1", [](auto& f) { f.properties.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 0); }, 0, 0, 0},
        {"Vulkan 1.2", [](auto& f) { f.properties.apiVersion = VK_MAKE_API_VERSION(0, 1, 2, 0); }, 1, 1, 1},
        {"Vulkan 2.0", [](auto& f) { f.properties.apiVersion = VK_MAKE_API_VERSION(0, 2, 0, 0); }, 1, 1, 1},
    };
    for (const Case& c : cases) {
        FfxVkPortable::DeviceFacts facts = CapableDevice();
        c.mutate(facts);
        FfxVkPortableDeviceCapabilities caps;
        // The record starts full of non-zero bytes, so a flag reads as 0 only if the evaluation
        // really wrote it.
        std::memset(&caps, 0xAB, sizeof(caps));
        FfxVkPortable::EvaluateCapabilities(facts, &caps);
        EXPECT_EQ(caps.structSize, 96u) << c.name;
        EXPECT_EQ(caps.upscaleSupported, c.upscale) << c.name;
        EXPECT_EQ(caps.frameGenerationSupported, c.frame_generation) << c.name;
        EXPECT_EQ(caps.int8DotProductSupported, c.int8) << c.name;
    }
}

// All facts still claim full support and only the version is lowered to 1.1. The newer structures
// are not filled for such a device, so their values must not reach the record.
TEST(PortableCapabilities, OldDeviceStopsAfterFormats) {
    FfxVkPortable::DeviceFacts facts = CapableDevice();
    facts.properties.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 0);
    FfxVkPortableDeviceCapabilities caps;
    std::memset(&caps, 0xAB, sizeof(caps));
    FfxVkPortable::EvaluateCapabilities(facts, &caps);
    // Everything not set below is expected to be 0, including the subgroup sizes that the made-up
    // facts do contain.
    FfxVkPortableDeviceCapabilities expected{};
    expected.structSize = 96;
    expected.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 0);
    expected.driverVersion = 77;
    expected.vendorId = 0x1002;
    expected.deviceId = 0x73BF;
    // The queue and the formats can be judged on a device of any version, so these two flags
    // survive.
    expected.computeQueue = 1;
    expected.requiredFormats = 1;
    // Comparing all bytes also catches a field that no single check names, and any 0xAB left
    // behind.
    EXPECT_EQ(std::memcmp(&caps, &expected, sizeof(caps)), 0);
}

TEST(PortableCreate, ArgumentChecksBeforeTheDevice) {
    // None of these reach the device, so made-up handles do.
    FfxVkPortableDeviceInfo device{};
    device.structSize = 104;
    device.instance = reinterpret_cast<VkInstance>(std::uintptr_t{0x100});
    device.physicalDevice = reinterpret_cast<VkPhysicalDevice>(std::uintptr_t{0x200});
    device.device = reinterpret_cast<VkDevice>(std::uintptr_t{0x300});
    // A real function, but for these checks it only has to be non-null.
    device.getDeviceProcAddr = vkGetDeviceProcAddr;
    // Set, so that no case is refused for the missing feature instead of for its own reason.
    device.storageImageWriteWithoutFormat = 1;
    const FfxVkPortableUpscaleCreateInfo create = CreateInfo(1280, 720, 1920, 1080);

    // With nowhere to put the handle there is nothing to clear either, so this stands outside the
    // table.
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, nullptr), -1);
    // Never used as a context. It is only a recognisable non-null value that the layer has to
    // replace.
    auto* const sentinel = reinterpret_cast<FfxVkPortableUpscaleContext*>(std::uintptr_t{0x1234});
    struct Case {
        const char* name;
        FfxVkPortableDeviceInfo device;
        FfxVkPortableUpscaleCreateInfo create;
        // The records are held by value and cannot be null themselves, so a flag tells the loop to
        // pass a null pointer.
        bool null_device;
        FfxVkPortableResult result;
    };
    FfxVkPortableDeviceInfo short_device = device;
    // Each faulty record is a copy of the good one with a single change.
    short_device.structSize = 103;
    FfxVkPortableUpscaleCreateInfo short_create = create;
    short_create.structSize = 23;
    FfxVkPortableDeviceInfo no_loader = device;
    no_loader.getDeviceProcAddr = nullptr;
    FfxVkPortableDeviceInfo no_physical = device;
    no_physical.physicalDevice = VK_NULL_HANDLE;
    // The results separate three kinds of refusal: -1 for something missing, -2 for a record that
    // is too short, and -4 for a readable request whose contents are not acceptable.
    const Case cases[] = {
        {"null device record", device, create, true, -1},
        {"short device record", short_device, create, false, -2},
        {"short create record", device, short_create, false, -2},
        {"no device loader", no_loader, create, false, -1},
        {"no physical device", no_physical, create, false, -1},
        {"output below render", device, CreateInfo(1920, 1080, 1280, 720), false, -4},
        {"flags 256", device, CreateInfo(1280, 720, 1920, 1080, 256), false, -4},
    };
    for (const Case& c : cases) {
        // The sentinel is put back for each case, so every failing call has to clear the handle
        // itself and cannot profit from the one before.
        FfxVkPortableUpscaleContext* context = sentinel;
        EXPECT_EQ(ffxVkPortableUpscaleContextCreate(c.null_device ? nullptr : &c.device, &c.create, &context),
                  c.result)
            << c.name;
        EXPECT_EQ(context, nullptr) << c.name;
    }
}

// A handle that is no live context is refused without being read: it points at a page that
// cannot be read at all, so a read would end the test program.
TEST(PortableHandles, ForeignHandlesAreRefusedUnread) {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not null, so a null check would miss it.
    ASSERT_NE(page, MAP_FAILED);
    auto* foreign = static_cast<FfxVkPortableUpscaleContext*>(page);
    // A valid dispatch, so the refusal can only be about the handle.
    FfxVkPortableUpscaleDispatchInfo d = ValidDispatch();
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(foreign, &d), -4);
    FfxVkPortableMemoryUsage usage{24, 0, 0};
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(foreign, &usage), -4);
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(foreign), -4);
    // Unmapped only after the last call that uses the address.
    munmap(page, 4096);

    // One that carries the magic in its first 8 bytes is just as foreign.
    alignas(8) unsigned char lookalike[4096] = {};
    // Copied to the start of a zeroed block. The refusal below shows that a context is recognised
    // by being registered as live and not by what its memory contains.
    const std::uint64_t magic = 0x46535233564B4354ull;
    std::memcpy(lookalike, &magic, sizeof(magic));
    auto* forged = reinterpret_cast<FfxVkPortableUpscaleContext*>(lookalike);
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(forged, &d), -4);
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(forged), -4);

    // Null and short records are answered before the handle matters.
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(nullptr), 0);
    // Destroying null does nothing and succeeds, whereas recording with null is a missing
    // argument.
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(nullptr, &d), -1);
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(forged, nullptr), -1);
    // The forged handle would give -4, so -2 shows that the record size is judged first.
    d.structSize = 431;
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(forged, &d), -2);
    usage.structSize = 23;
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(forged, &usage), -2);
}

// The non-null device here is only a number, and a Vulkan call on it could not work. The argument
// checks therefore have to come before the first query.
TEST(PortableCapabilities, QueryArguments) {
    FfxVkPortableDeviceCapabilities caps{};
    caps.structSize = 96;
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(VK_NULL_HANDLE, &caps), -1);
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(reinterpret_cast<VkPhysicalDevice>(std::uintptr_t{0x10}), nullptr),
              -1);
    // One byte below the 96 that the layer writes. Filling the record anyway would write past what
    // the caller declared.
    caps.structSize = 95;
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(reinterpret_cast<VkPhysicalDevice>(std::uintptr_t{0x10}), &caps),
              -2);
}

} // namespace
} // namespace fsr3_portable_test
