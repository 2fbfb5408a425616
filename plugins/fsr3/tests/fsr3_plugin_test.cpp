// The FSR 3 plug-in's entry points without a device: the export, the message buffers, the
// checks of create and dispatch in their sequence, what the plug-in hands the portable layer,
// the layer's results as statuses, the history resets and the recovery of frame slots. The
// layer is a double defined here (the entry points are linked against it instead of the real
// one), and the physical device behind create is a made-up one answered through the loader
// entries the test passes.
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffx_vk_portable.h"
#include "shim/vardenne_upscale.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The layer double: keeps what the plug-in handed over and answers as the test says.

struct LayerDouble {
    // Counted before the double throws or returns an error, so a failed call still shows up.
    // CreateChecksInSequence relies on this to tell a refusal inside the plug-in (0 calls) from
    // one by the layer (1 call).
    int creates = 0;
    int records = 0;
    int destroys = 0;
    // These three structs are copied on each call, because the plug-in's own structs may be gone
    // by the time a test looks. Each holds the latest call only.
    FfxVkPortableDeviceInfo device{};
    FfxVkPortableUpscaleCreateInfo create{};
    FfxVkPortableUpscaleDispatchInfo dispatch{};
    FfxVkPortableUpscaleContext* destroyed = nullptr;
    // Returned as it stands by create. A non-zero value also makes the double hand back a null
    // context.
    FfxVkPortableResult create_result = FFX_VK_PORTABLE_OK;
    // Combines a success result with a null context, which the plug-in has to treat as a backend
    // error instead of trusting the result code alone.
    bool create_gives_null = false;
    bool create_throws = false;
    FfxVkPortableResult record_result = FFX_VK_PORTABLE_OK;
    bool record_throws = false;
    bool destroy_throws = false;
};

// The layer's entry points are plain functions without a user pointer, so the test's instructions
// and the recorded calls have to be global. SetUp resets them, and a test that loops over create
// cases has to reset them itself.
LayerDouble g_layer;
// An address that is only compared and handed back. Nothing here dereferences it, so it needs no
// object behind it.
FfxVkPortableUpscaleContext* const kLayerContext =
    reinterpret_cast<FfxVkPortableUpscaleContext*>(std::uintptr_t{0x5000});

} // namespace

// Records the call first, then throws, then answers. With create_result -6 the caller gets a null
// context and -6. With create_gives_null it gets a null context and 0.
FfxVkPortableResult ffxVkPortableUpscaleContextCreate(const FfxVkPortableDeviceInfo* device,
                                                      const FfxVkPortableUpscaleCreateInfo* create,
                                                      FfxVkPortableUpscaleContext** context) {
    ++g_layer.creates;
    g_layer.device = *device;
    g_layer.create = *create;
    if (g_layer.create_throws) {
        // Leaves before *context is written, so the plug-in's own pointer keeps whatever value it
        // had before the call.
        throw std::bad_alloc{};
    }
    *context = g_layer.create_result == 0 && !g_layer.create_gives_null ? kLayerContext : nullptr;
    return g_layer.create_result;
}

// Stands in for recording without touching the command buffer. The order matters: the dispatch is
// kept before the throw, so the history test can read the reset flag even of a dispatch that ended
// in an exception.
FfxVkPortableResult ffxVkPortableUpscaleContextRecordDispatch(
    FfxVkPortableUpscaleContext* context, const FfxVkPortableUpscaleDispatchInfo* dispatch) {
    // A non-fatal check: a wrong context fails the running test, but the double still answers, so
    // the plug-in's path continues to its end.
    EXPECT_EQ(context, kLayerContext);
    ++g_layer.records;
    g_layer.dispatch = *dispatch;
    if (g_layer.record_throws) {
        throw std::runtime_error{"recording"};
    }
    return g_layer.record_result;
}

// Keeps the pointer before throwing, so DestroyAcceptsNullAndSwallowsFailures can prove that the
// right context was handed over even when this call fails.
FfxVkPortableResult ffxVkPortableUpscaleContextDestroy(FfxVkPortableUpscaleContext* context) {
    ++g_layer.destroys;
    g_layer.destroyed = context;
    if (g_layer.destroy_throws) {
        throw std::runtime_error{"destroying"};
    }
    return FFX_VK_PORTABLE_OK;
}

namespace {

// ---------------------------------------------------------------------------------------------
// A made-up physical device and queue, answered through the loader entries given to create.

struct FakeVulkan {
    // The default version lies above the 1.2 that create asks for. Cases that test the version
    // lower it.
    std::uint32_t api_version = VK_API_VERSION_1_3;
    std::uint32_t max_image_dimension = 16384;
    // One family that can do graphics, compute and transfer, with one queue and 64 valid timestamp
    // bits. Its index is 0, matching graphics_queue_family in ValidDevice.
    std::vector<VkQueueFamilyProperties> families{
        {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 1, 64, {1, 1, 1}}};
    // When one of these three flags is false, the matching loader below answers null for that
    // name, as if the driver did not offer the entry.
    bool has_properties = true;
    bool has_families = true;
    bool has_queue_wait = true;
    // What a drain of the queue reports. Setting it to an error lets a test fail the recovery of
    // frame slots without changing the layer's answers.
    VkResult queue_wait_result = VK_SUCCESS;
    int queue_waits = 0;
};

// Global for the same reason as the layer double: Vulkan entry points take no user data. Change it
// before the call that reads it, since create queries the properties and families.
FakeVulkan g_vk;

// Clears the whole struct first, so limits other than maxImageDimension2D read as 0 instead of
// leftover memory.
VKAPI_ATTR void VKAPI_CALL FakeProperties(VkPhysicalDevice, VkPhysicalDeviceProperties* p) {
    *p = {};
    p->apiVersion = g_vk.api_version;
    p->limits.maxImageDimension2D = g_vk.max_image_dimension;
}

VKAPI_ATTR void VKAPI_CALL FakeFamilies(VkPhysicalDevice, std::uint32_t* count,
                                        VkQueueFamilyProperties* families) {
    // Follows Vulkan's two-call pattern: a null array asks for the number of families, and a
    // second call with an array fetches them.
    if (families == nullptr) {
        *count = static_cast<std::uint32_t>(g_vk.families.size());
        return;
    }
    *count = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(g_vk.families.size()));
    // Copies no more than the caller has room for, and *count now says how many were written. With
    // room for 1 and 2 families present, one is copied and *count stays 1.
    std::memcpy(families, g_vk.families.data(), *count * sizeof(VkQueueFamilyProperties));
}

// Counts the wait before answering, so a failed drain is counted as well. The tests read the count
// to see exactly which dispatch had to wait.
VKAPI_ATTR VkResult VKAPI_CALL FakeQueueWaitIdle(VkQueue) {
    ++g_vk.queue_waits;
    return g_vk.queue_wait_result;
}

// Knows two names and answers null for the rest. If the plug-in starts to look up another
// instance-level entry, this function has to learn it, or the lookup fails.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL FakeInstanceProcAddr(VkInstance, const char* name) {
    if (g_vk.has_properties && std::strcmp(name, "vkGetPhysicalDeviceProperties") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&FakeProperties);
    }
    if (g_vk.has_families && std::strcmp(name, "vkGetPhysicalDeviceQueueFamilyProperties") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&FakeFamilies);
    }
    return nullptr;
}

// The device-level counterpart: only the queue wait can be found here.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL FakeDeviceProcAddr(VkDevice, const char* name) {
    if (g_vk.has_queue_wait && std::strcmp(name, "vkQueueWaitIdle") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&FakeQueueWaitIdle);
    }
    return nullptr;
}

// Turns a number into a handle that can be compared but not used. The cast needs T to be a pointer
// type. For VkImage and VkImageView the Vulkan headers give that on 64-bit targets, elsewhere they
// are integers.
template <typename T>
T Handle(std::uintptr_t value) {
    return reinterpret_cast<T>(value);
}

// The device from which the create cases each break one thing. The handles all differ, so a test
// that compares them one by one notices two swapped fields.
VardenneUpscaleDevice ValidDevice() {
    VardenneUpscaleDevice d{};
    d.instance = Handle<VkInstance>(0x10);
    d.physical_device = Handle<VkPhysicalDevice>(0x20);
    d.device = Handle<VkDevice>(0x30);
    d.get_instance_proc_addr = &FakeInstanceProcAddr;
    d.get_device_proc_addr = &FakeDeviceProcAddr;
    d.graphics_queue = Handle<VkQueue>(0x40);
    d.graphics_queue_family = 0;
    // Exactly 1 means enabled. The create cases expect both 0 and 2 to be refused as unsupported.
    d.shader_storage_image_write_without_format_enabled = 1;
    return d;
}

// Largest render size 1280x720, output 1920x1080, no flags. The limits used in the frame cases
// (1281, 721, 1921, 1079) are one step away from these numbers.
constexpr VardenneUpscaleConfig kConfig{1280, 720, 1920, 1080, 0};

// The view gets the image's number plus one, so image 0x100 has view 0x101. The callers space
// their images 0x100 apart, which keeps images and views distinct.
VardenneUpscaleImage Image(std::uintptr_t handle, VkFormat format, std::uint32_t w,
                           std::uint32_t h, VkImageUsageFlags usage, VkImageLayout layout) {
    return {Handle<VkImage>(handle), Handle<VkImageView>(handle + 1), format, w, h, usage, layout};
}

// A valid frame for kConfig: inputs between the render size and the largest render size.
VardenneUpscaleFrame ValidFrame() {
    constexpr VkImageLayout read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    // The transfer bit is not needed for sampling. It is there so that the usage check must look
    // for the sampled bit instead of comparing the whole mask, and so that the pass-through of
    // usage has more than one bit to carry.
    constexpr VkImageUsageFlags sampled = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VardenneUpscaleFrame f{};
    f.command_buffer = Handle<VkCommandBuffer>(0x50);
    // Colour, depth and motion have three different sizes, all from 1067x600 up to 1280x720. That
    // shows the inputs need not match each other, and a mix-up between them is caught when the
    // layer's copy is compared.
    f.color = Image(0x100, VK_FORMAT_R16G16B16A16_SFLOAT, 1280, 720, sampled, read);
    f.depth = Image(0x200, VK_FORMAT_R32_SFLOAT, 1200, 700, sampled, read);
    f.motion = Image(0x300, VK_FORMAT_R16G16_SFLOAT, 1100, 680, sampled, read);
    // Unlike the inputs, the output must have exactly the configured size, carry the storage bit
    // and be in the general layout.
    f.output = Image(0x400, VK_FORMAT_R16G16B16A16_SFLOAT, 1920, 1080,
                     VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_LAYOUT_GENERAL);
    f.render_width = 1067;
    f.render_height = 600;
    f.jitter_x = 0.25f;
    f.jitter_y = -0.125f;
    f.motion_scale_x = 1067.0f;
    // Negative on purpose: a motion scale may flip an axis, and only zero or a value that is not
    // finite is refused.
    f.motion_scale_y = -600.0f;
    f.frame_time_ms = 16.6f;
    f.pre_exposure = 1.0f;
    f.camera_near = 0.1f;
    f.camera_far = 1000.0f;
    f.vertical_fov = 1.0f;
    // Fields not set above stay 0. So no history reset is requested, and gpu_frames_completed says
    // that nothing has finished, which means that four dispatches of this frame fill the slots.
    return f;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one. The table is zeroed first, so it does not hold random pointers if the
// export refuses.
VardenneUpscaleProviderApi Api() {
    VardenneUpscaleProviderApi api{};
    EXPECT_EQ(vardenne_fsr_get_api(2, &api), VARDENNE_UPSCALE_OK);
    return api;
}

// Every test starts from a fresh double and device.
class Fsr3Plugin : public testing::Test {
protected:
    // Runs before each test body, so a test may change g_vk or g_layer right away and then create
    // its context.
    void SetUp() override {
        g_layer = {};
        g_vk = {};
        api = Api();
    }

    // A context of `config` made over the double.
    void* MakeContext(const VardenneUpscaleConfig& config = kConfig) {
        // The device struct ends with this function. Dispatch and destroy therefore have to work
        // from what the plug-in kept during create, not from a pointer to this local.
        const VardenneUpscaleDevice device = ValidDevice();
        void* context = nullptr;
        EXPECT_EQ(api.create(&device, &config, &context, nullptr, 0), VARDENNE_UPSCALE_OK);
        EXPECT_NE(context, nullptr);
        return context;
    }

    // Dispatches `frame` and returns the status, with the message in `message`.
    VardenneUpscaleStatus Dispatch(void* context, const VardenneUpscaleFrame* frame) {
        char buffer[128];
        // The fill makes a missing message visible as a run of x instead of passing as an empty
        // string. Assigning the buffer to message reads up to the terminator, so the plug-in has
        // to write one on success too.
        std::memset(buffer, 'x', sizeof(buffer));
        const VardenneUpscaleStatus status = api.dispatch(context, frame, buffer, sizeof(buffer));
        message = buffer;
        return status;
    }

    VardenneUpscaleProviderApi api{};
    std::string message;
};

// ---------------------------------------------------------------------------------------------

TEST(Fsr3PluginExport, GetApiFillsTheTableOnlyForVersionTwo) {
    // Covers the numbers on both sides of the supported version, and 0.
    for (const std::uint32_t version : {0u, 1u, 3u}) {
        VardenneUpscaleProviderApi api;
        // A pattern that is neither zero nor a plausible pointer, so a field the export leaves
        // alone shows up in the comparison below.
        std::memset(static_cast<void*>(&api), 0xAB, sizeof(api));
        EXPECT_EQ(vardenne_fsr_get_api(version, &api), VARDENNE_UPSCALE_UNSUPPORTED) << version;
        // On a 64-bit target a 4-byte version, 4 bytes of padding and the seven pointers checked
        // further down make 64 bytes. A refused version thus has to leave a cleared table, with no
        // old pointers a host could call by mistake.
        const unsigned char zero[64] = {};
        EXPECT_EQ(std::memcmp(&api, zero, sizeof(zero)), 0) << "version " << version;
    }
    EXPECT_EQ(vardenne_fsr_get_api(2, nullptr), VARDENNE_UPSCALE_INVALID_ARGUMENT);

    VardenneUpscaleProviderApi api;
    // Filled again because the padding check at the end proves something only if those bytes were
    // not zero before the call.
    std::memset(static_cast<void*>(&api), 0xAB, sizeof(api));
    ASSERT_EQ(vardenne_fsr_get_api(2, &api), VARDENNE_UPSCALE_OK);
    EXPECT_EQ(api.abi_version, 2u);
    EXPECT_STREQ(api.name, "AMD FSR");
    EXPECT_STREQ(api.version, "3.1.4 (stand-in upscaler; no vendor SDK)");
    // Both extension entries must exist even though their lists are empty, so a host can call them
    // without a null check.
    EXPECT_NE(api.required_instance_extensions, nullptr);
    EXPECT_NE(api.required_device_extensions, nullptr);
    EXPECT_NE(api.create, nullptr);
    EXPECT_NE(api.dispatch, nullptr);
    EXPECT_NE(api.destroy, nullptr);
    // The padding after the version is zero too.
    std::uint32_t padding = 1;
    // Padding has no name, so its bytes are read by offset: 4 is the size of the version field,
    // and the pointer that follows starts at 8.
    std::memcpy(&padding, reinterpret_cast<const char*>(&api) + 4, sizeof(padding));
    EXPECT_EQ(padding, 0u);
}

// Checks the cutting of messages at its edges. A buffer of size n holds at most n - 1 characters
// and a terminator: size 23 loses the final l of the 23-character text, and size 24 is the first
// that fits it whole.
TEST_F(Fsr3Plugin, MessageBuffersReceiveOneCutMessage) {
    // A failing create writes "Create argument is null" (23 characters).
    static constexpr struct {
        std::size_t size;
        const char* expected; // what the buffer reads; the rest of it stays untouched
    } cases[] = {
        {0, ""},
        {1, ""},
        {5, "Crea"},
        {23, "Create argument is nul"},
        {24, "Create argument is null"},
        {64, "Create argument is null"},
    };
    const VardenneUpscaleDevice device = ValidDevice();
    for (const auto& c : cases) {
        char buffer[80];
        std::memset(buffer, 'x', sizeof(buffer));
        // The null context pointer is what makes this call fail. Device and config are valid, so
        // the message is the same for each size.
        EXPECT_EQ(api.create(&device, &kConfig, nullptr, buffer, c.size),
                  VARDENNE_UPSCALE_INVALID_ARGUMENT);
        // With size 0 there is no room even for a terminator, so the buffer must not be read as a
        // string.
        if (c.size == 0) {
            EXPECT_EQ(buffer[0], 'x') << "a buffer of size 0 is not written";
            continue;
        }
        EXPECT_STREQ(buffer, c.expected) << "size " << c.size;
        // The first byte after the size the plug-in was told. The array has 80 bytes and the
        // largest size is 64, so this index stays inside it.
        EXPECT_EQ(buffer[c.size], 'x') << "size " << c.size << ": written past the buffer";
    }
    // A null buffer with a size receives nothing (and nothing crashes).
    EXPECT_EQ(api.create(&device, &kConfig, nullptr, nullptr, 64), VARDENNE_UPSCALE_INVALID_ARGUMENT);

    // On success this plug-in writes the empty message.
    char buffer[16];
    std::memset(buffer, 'x', sizeof(buffer));
    void* context = nullptr;
    ASSERT_EQ(api.create(&device, &kConfig, &context, buffer, sizeof(buffer)), VARDENNE_UPSCALE_OK);
    EXPECT_STREQ(buffer, "");
    // Filled again, since the empty message left by create would otherwise make the dispatch check
    // pass by itself.
    std::memset(buffer, 'x', sizeof(buffer));
    const VardenneUpscaleFrame frame = ValidFrame();
    EXPECT_EQ(api.dispatch(context, &frame, buffer, sizeof(buffer)), VARDENNE_UPSCALE_OK);
    EXPECT_STREQ(buffer, "");
    api.destroy(context);
}

// Runs the instance and device entries through one helper, because both keep the same rules:
// outputs are cleared even when the call fails, and a missing output is an error. Only the device
// entry takes handles and can refuse them.
TEST_F(Fsr3Plugin, ExtensionListsAreEmpty) {
    const auto instance = Handle<VkInstance>(0x10);
    const auto physical = Handle<VkPhysicalDevice>(0x20);
    const char* const sentinel_names[] = {"sentinel"};
    struct Result {
        VardenneUpscaleStatus status;
        std::uint32_t count;
        const char* const* names;
        std::string message;
    };
    // Calls one of the two entries with outputs preset to non-empty values.
    const auto call = [&](bool device_level, VkInstance i, VkPhysicalDevice p, bool with_count,
                          bool with_names) {
        // Count 7 and the sentinel list are values that the plug-in must overwrite. Starting from
        // 0 and null would hide an output that was left alone.
        Result r{VARDENNE_UPSCALE_OK, 7, sentinel_names, {}};
        char buffer[64];
        std::memset(buffer, 'x', sizeof(buffer));
        // When an output is withheld, the plug-in receives null and r keeps its preset value, so
        // only the other output is worth checking.
        std::uint32_t* count = with_count ? &r.count : nullptr;
        const char* const** names = with_names ? &r.names : nullptr;
        r.status = device_level
                       ? api.required_device_extensions(i, p, count, names, buffer, sizeof(buffer))
                       : api.required_instance_extensions(count, names, buffer, sizeof(buffer));
        r.message = buffer;
        return r;
    };
    for (const bool device_level : {false, true}) {
        const Result ok = call(device_level, instance, physical, true, true);
        EXPECT_EQ(ok.status, VARDENNE_UPSCALE_OK);
        EXPECT_EQ(ok.count, 0u);
        EXPECT_EQ(ok.names, nullptr);
        EXPECT_EQ(ok.message, "");

        const Result no_count = call(device_level, instance, physical, false, true);
        EXPECT_EQ(no_count.status, VARDENNE_UPSCALE_INVALID_ARGUMENT);
        EXPECT_EQ(no_count.names, nullptr) << "the other output is still cleared";
        EXPECT_EQ(no_count.message, "Extension output is null");
        const Result no_names = call(device_level, instance, physical, true, false);
        EXPECT_EQ(no_names.status, VARDENNE_UPSCALE_INVALID_ARGUMENT);
        EXPECT_EQ(no_names.count, 0u);
        EXPECT_EQ(no_names.message, "Extension output is null");
    }
    // One handle is null at a time, so a check of just one of them would fail the test. The
    // instance entry has no handles and is left out.
    for (const auto& [i, p] : {std::pair{VkInstance{}, physical}, std::pair{instance, VkPhysicalDevice{}}}) {
        const Result r = call(true, i, p, true, true);
        EXPECT_EQ(r.status, VARDENNE_UPSCALE_INVALID_ARGUMENT);
        EXPECT_EQ(r.count, 0u);
        EXPECT_EQ(r.names, nullptr);
        EXPECT_EQ(r.message, "Vulkan device query handles are null");
    }
}

// ---------------------------------------------------------------------------------------------
// create

struct CreateCase {
    // More than a label: the test compares it with three names to decide which pointer to pass as
    // null, so renaming one of those cases changes what is tested.
    const char* name;
    // The place of the failing check in create. The test uses it to decide whether the layer
    // should have been called, which is the case from step 10 on.
    int step;
    // May change the two arguments or the global doubles. It is null for the cases that the test
    // builds by passing a null pointer.
    void (*prepare)(VardenneUpscaleDevice&, VardenneUpscaleConfig&);
    VardenneUpscaleStatus status;
    const char* message;
};

// Each case spoils one thing in a setup that otherwise passes. Values sit right at the limits: a
// render width of 1921 against an output of 1920, an image limit of 1919 against the same 1920,
// and flags 16, the first bit above the accepted 15. The Vulkan 1.1 case sets all 12 patch bits,
// which is the highest 1.1 version and still below 1.2.
const CreateCase kCreateCases[] = {
    {"null device", 1, nullptr, VARDENNE_UPSCALE_INVALID_ARGUMENT, "Create argument is null"},
    {"null config", 1, nullptr, VARDENNE_UPSCALE_INVALID_ARGUMENT, "Create argument is null"},
    {"null context pointer", 1, nullptr, VARDENNE_UPSCALE_INVALID_ARGUMENT, "Create argument is null"},
    {"zero render width", 2, [](auto&, auto& c) { c.max_render_width = 0; },
     VARDENNE_UPSCALE_INVALID_ARGUMENT, "Invalid upscale dimensions or flags"},
    {"zero render height", 2, [](auto&, auto& c) { c.max_render_height = 0; },
     VARDENNE_UPSCALE_INVALID_ARGUMENT, "Invalid upscale dimensions or flags"},
    {"zero output width", 2, [](auto&, auto& c) { c.output_width = 0; },
     VARDENNE_UPSCALE_INVALID_ARGUMENT, "Invalid upscale dimensions or flags"},
    {"zero output height", 2, [](auto&, auto& c) { c.output_height = 0; },
     VARDENNE_UPSCALE_INVALID_ARGUMENT, "Invalid upscale dimensions or flags"},
    {"render wider than output", 2, [](auto&, auto& c) { c.max_render_width = 1921; },
     VARDENNE_UPSCALE_INVALID_ARGUMENT, "Invalid upscale dimensions or flags"},
    {"render taller than output", 2, [](auto&, auto& c) { c.max_render_height = 1081; },
     VARDENNE_UPSCALE_INVALID_ARGUMENT, "Invalid upscale dimensions or flags"},
    {"flags 16", 2, [](auto&, auto& c) { c.flags = 16; }, VARDENNE_UPSCALE_INVALID_ARGUMENT,
     "Invalid upscale dimensions or flags"},
    {"no instance", 3, [](auto& d, auto&) { d.instance = nullptr; }, VARDENNE_UPSCALE_INVALID_ARGUMENT,
     "Incomplete Vulkan device handles or loaders"},
    {"no physical device", 3, [](auto& d, auto&) { d.physical_device = nullptr; },
     VARDENNE_UPSCALE_INVALID_ARGUMENT, "Incomplete Vulkan device handles or loaders"},
    {"no device", 3, [](auto& d, auto&) { d.device = nullptr; }, VARDENNE_UPSCALE_INVALID_ARGUMENT,
     "Incomplete Vulkan device handles or loaders"},
    {"no queue", 3, [](auto& d, auto&) { d.graphics_queue = nullptr; },
     VARDENNE_UPSCALE_INVALID_ARGUMENT, "Incomplete Vulkan device handles or loaders"},
    {"no instance loader", 3, [](auto& d, auto&) { d.get_instance_proc_addr = nullptr; },
     VARDENNE_UPSCALE_INVALID_ARGUMENT, "Incomplete Vulkan device handles or loaders"},
    {"no device loader", 3, [](auto& d, auto&) { d.get_device_proc_addr = nullptr; },
     VARDENNE_UPSCALE_INVALID_ARGUMENT, "Incomplete Vulkan device handles or loaders"},
    {"storage write without format off", 4,
     [](auto& d, auto&) { d.shader_storage_image_write_without_format_enabled = 0; },
     VARDENNE_UPSCALE_UNSUPPORTED, "FSR requires enabled shaderStorageImageWriteWithoutFormat"},
    {"storage write without format 2", 4,
     [](auto& d, auto&) { d.shader_storage_image_write_without_format_enabled = 2; },
     VARDENNE_UPSCALE_UNSUPPORTED, "FSR requires enabled shaderStorageImageWriteWithoutFormat"},
    {"no properties query", 5, [](auto&, auto&) { g_vk.has_properties = false; },
     VARDENNE_UPSCALE_UNSUPPORTED, "Vulkan physical-device queries unavailable"},
    {"no queue family query", 5, [](auto&, auto&) { g_vk.has_families = false; },
     VARDENNE_UPSCALE_UNSUPPORTED, "Vulkan physical-device queries unavailable"},
    {"Vulkan 1.1", 6, [](auto&, auto&) { g_vk.api_version = VK_API_VERSION_1_1 | 0xFFF; },
     VARDENNE_UPSCALE_UNSUPPORTED, "FSR provider requires Vulkan 1.2"},
    {"output above the image limit", 7, [](auto&, auto&) { g_vk.max_image_dimension = 1919; },
     VARDENNE_UPSCALE_INVALID_ARGUMENT, "Output exceeds Vulkan image limits"},
    {"output taller than the image limit", 7,
     [](auto&, auto& c) {
         // The limit of 2048 leaves the width of 1920 valid, so only the height of 2049 can cause
         // the refusal. The render height of 720 also stays below it, which keeps step 2
         // satisfied.
         g_vk.max_image_dimension = 2048;
         c.output_height = 2049;
     },
     VARDENNE_UPSCALE_INVALID_ARGUMENT, "Output exceeds Vulkan image limits"},
    {"no queue family", 8, [](auto&, auto&) { g_vk.families.clear(); },
     VARDENNE_UPSCALE_INVALID_ARGUMENT, "Invalid graphics queue family"},
    {"queue family out of range", 8, [](auto& d, auto&) { d.graphics_queue_family = 1; },
     VARDENNE_UPSCALE_INVALID_ARGUMENT, "Invalid graphics queue family"},
    {"family without compute", 9,
     [](auto&, auto&) { g_vk.families[0].queueFlags = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_TRANSFER_BIT; },
     VARDENNE_UPSCALE_UNSUPPORTED, "Caller queue must support compute"},
    {"family without queues", 9, [](auto&, auto&) { g_vk.families[0].queueCount = 0; },
     VARDENNE_UPSCALE_UNSUPPORTED, "Caller queue must support compute"},
    {"layer refuses the device", 10, [](auto&, auto&) { g_layer.create_result = -6; },
     VARDENNE_UPSCALE_UNSUPPORTED, "FSR 3.1.4 Vulkan backend error -6"},
    {"layer out of memory", 10, [](auto&, auto&) { g_layer.create_result = -5; },
     VARDENNE_UPSCALE_BACKEND_ERROR, "FSR 3.1.4 Vulkan backend error -5"},
    {"layer validation", 10, [](auto&, auto&) { g_layer.create_result = -4; },
     VARDENNE_UPSCALE_INVALID_ARGUMENT, "FSR 3.1.4 Vulkan backend error -4"},
    {"layer gives no context", 11, [](auto&, auto&) { g_layer.create_gives_null = true; },
     VARDENNE_UPSCALE_BACKEND_ERROR, "FSR returned a null context"},
    {"layer throws", 11, [](auto&, auto&) { g_layer.create_throws = true; },
     VARDENNE_UPSCALE_BACKEND_ERROR, "FSR context creation threw an exception"},
};

TEST_F(Fsr3Plugin, CreateChecksInSequence) {
    for (const CreateCase& c : kCreateCases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so without these resets a case would inherit the
        // faults of the one before. They must come before prepare, which may write to both
        // globals.
        g_layer = {};
        g_vk = {};
        VardenneUpscaleDevice device = ValidDevice();
        VardenneUpscaleConfig config = kConfig;
        if (c.prepare != nullptr) {
            c.prepare(device, config);
        }
        const std::string name = c.name;
        // Not null, so the check below can see that create cleared it. A failing create must not
        // leave a caller with an old pointer that looks like a context.
        void* context = Handle<void*>(0x77);
        char buffer[128] = {};
        const VardenneUpscaleStatus status =
            api.create(name == "null device" ? nullptr : &device, name == "null config" ? nullptr : &config,
                       name == "null context pointer" ? nullptr : &context, buffer, sizeof(buffer));
        EXPECT_EQ(status, c.status);
        EXPECT_STREQ(buffer, c.message);
        if (name != "null context pointer") {
            EXPECT_EQ(context, nullptr) << "the context pointer is cleared first";
        }
        EXPECT_EQ(g_layer.creates, c.step >= 10 ? 1 : 0) << "the layer is reached only after step 9";
        // A refused, null or thrown creation gives the plug-in no layer context, so there is
        // nothing it could hand to destroy.
        EXPECT_EQ(g_layer.destroys, 0);
    }
}

// The counterpart of the refusals: values that lie exactly on a limit must pass, which catches a
// check written with the wrong comparison.
TEST_F(Fsr3Plugin, CreateAcceptsTheLimits) {
    // Vulkan 1.2.0 exactly; an output as large as the image limit; the last queue family;
    // render size equal to output size.
    g_vk.api_version = VK_API_VERSION_1_2;
    g_vk.max_image_dimension = 1920;
    // Puts a family that can only transfer in front, so the usable one moves to index 1. A plug-in
    // that looked at family 0 instead of the caller's index would refuse this device.
    g_vk.families.insert(g_vk.families.begin(), VkQueueFamilyProperties{VK_QUEUE_TRANSFER_BIT, 1, 0, {1, 1, 1}});
    VardenneUpscaleDevice device = ValidDevice();
    device.graphics_queue_family = 1;
    // Flags 15 sets all four accepted bits at once, and render and output sizes are equal, the
    // largest ratio allowed.
    const VardenneUpscaleConfig config{1920, 1080, 1920, 1080, 15};
    void* context = nullptr;
    ASSERT_EQ(api.create(&device, &config, &context, nullptr, 0), VARDENNE_UPSCALE_OK);
    api.destroy(context);
}

// Reads what the double kept from create. The render size here differs from the one in kConfig and
// from the output, so swapped or fixed sizes would be noticed.
TEST_F(Fsr3Plugin, CreateHandsTheLayerTheDeviceAndTheSizes) {
    const VardenneUpscaleDevice device = ValidDevice();
    const VardenneUpscaleConfig config{960, 540, 1920, 1080, 0};
    void* context = nullptr;
    ASSERT_EQ(api.create(&device, &config, &context, nullptr, 0), VARDENNE_UPSCALE_OK);
    const FfxVkPortableDeviceInfo& d = g_layer.device;
    // The struct sizes are written as plain numbers, so a change to the layout of a layer struct,
    // or a size field left unset, fails here.
    EXPECT_EQ(d.structSize, 104u);
    EXPECT_EQ(d.instance, device.instance);
    EXPECT_EQ(d.physicalDevice, device.physical_device);
    EXPECT_EQ(d.device, device.device);
    EXPECT_EQ(d.getDeviceProcAddr, device.get_device_proc_addr);
    EXPECT_EQ(d.allocator, nullptr);
    EXPECT_EQ(d.queue, device.graphics_queue);
    EXPECT_EQ(d.queueFamilyIndex, device.graphics_queue_family);
    for (const std::uint32_t word : d.backendCapabilities) {
        EXPECT_EQ(word, 0u);
    }
    EXPECT_EQ(d.storageImageWriteWithoutFormat, 1u);
    const FfxVkPortableUpscaleCreateInfo& c = g_layer.create;
    EXPECT_EQ(c.structSize, 24u);
    EXPECT_EQ(c.maxRenderSize.width, 960u);
    EXPECT_EQ(c.maxRenderSize.height, 540u);
    EXPECT_EQ(c.maxUpscaleSize.width, 1920u);
    EXPECT_EQ(c.maxUpscaleSize.height, 1080u);
    api.destroy(context);
    // One destroy of the plug-in's context must give exactly one destroy of the layer's context,
    // with the layer's own pointer and not the plug-in's.
    EXPECT_EQ(g_layer.destroys, 1);
    EXPECT_EQ(g_layer.destroyed, kLayerContext);
}

// The caller's bits do not keep their values: 1 stays 1, 2 becomes 8, 4 becomes 16 and 8 becomes
// 4, while 32 and 64 are added regardless of the caller. Caller flags 7 thus give 1 + 8 + 16 + 96
// = 121.
TEST_F(Fsr3Plugin, CallerFlagsBecomeLayerFlags) {
    static constexpr struct {
        std::uint32_t caller;
        std::uint32_t layer;
    } cases[] = {
        {0, 32 + 64},      {1, 1 + 32 + 64},  {2, 8 + 32 + 64},          {4, 16 + 32 + 64},
        {8, 4 + 32 + 64},  {7, 121},          {15, 1 + 4 + 8 + 16 + 96},
    };
    for (const auto& c : cases) {
        void* context = MakeContext({1280, 720, 1920, 1080, c.caller});
        // Has to be read before the next create, which overwrites the kept struct.
        EXPECT_EQ(g_layer.create.flags, c.layer) << "caller flags " << c.caller;
        api.destroy(context);
    }
}

// ---------------------------------------------------------------------------------------------
// dispatch

struct FrameCase {
    const char* name;
    // Called without a null check, so each case needs a function. It receives a fresh valid frame,
    // so changes do not add up between cases.
    void (*mutate)(VardenneUpscaleFrame&);
    const char* message; // nullptr: the frame passes
};

// Steps 2 to 5 share this text, so the message alone does not tell which of them refused a frame.
// The case name in the failure output does.
constexpr const char* kImages = "Invalid FSR image, dimensions, layout or reset flag";
constexpr const char* kNotFinite = "FSR temporal input is not finite";
constexpr const char* kCamera = "Invalid FSR camera, motion scale, exposure or frame time";
// A NaN makes each ordered comparison false, so a test such as "value <= 0" would let it through.
// That is why the plug-in needs a finiteness check of its own ahead of the range checks.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

const FrameCase kFrameCases[] = {
    // Step 2.
    {"no command buffer", [](auto& f) { f.command_buffer = nullptr; }, kImages},
    {"zero render width", [](auto& f) { f.render_width = 0; }, kImages},
    {"zero render height", [](auto& f) { f.render_height = 0; }, kImages},
    {"render wider than the largest", [](auto& f) { f.render_width = 1281; }, kImages},
    {"render taller than the largest", [](auto& f) { f.render_height = 721; }, kImages},
    {"reset flag 2", [](auto& f) { f.reset_history = 2; }, kImages},
    // Step 3.
    {"colour without image", [](auto& f) { f.color.image = nullptr; }, kImages},
    {"depth without view", [](auto& f) { f.depth.view = nullptr; }, kImages},
    {"colour in RGBA8", [](auto& f) { f.color.format = VK_FORMAT_R8G8B8A8_UNORM; }, kImages},
    {"depth as D32", [](auto& f) { f.depth.format = VK_FORMAT_D32_SFLOAT; }, kImages},
    {"motion in RG32F", [](auto& f) { f.motion.format = VK_FORMAT_R32G32_SFLOAT; }, kImages},
    {"colour narrower than the render size", [](auto& f) { f.color.width = 1066; }, kImages},
    {"motion shorter than the render size", [](auto& f) { f.motion.height = 599; }, kImages},
    {"depth wider than the largest render size", [](auto& f) { f.depth.width = 1281; }, kImages},
    {"colour taller than the largest render size", [](auto& f) { f.color.height = 721; }, kImages},
    {"motion not sampled", [](auto& f) { f.motion.usage = VK_IMAGE_USAGE_STORAGE_BIT; }, kImages},
    {"depth in general layout", [](auto& f) { f.depth.layout = VK_IMAGE_LAYOUT_GENERAL; }, kImages},
    // Step 4.
    {"output without image", [](auto& f) { f.output.image = nullptr; }, kImages},
    {"output without view", [](auto& f) { f.output.view = nullptr; }, kImages},
    {"output in RGBA32F", [](auto& f) { f.output.format = VK_FORMAT_R32G32B32A32_SFLOAT; }, kImages},
    {"output wider", [](auto& f) { f.output.width = 1921; }, kImages},
    {"output shorter", [](auto& f) { f.output.height = 1079; }, kImages},
    {"output not storage", [](auto& f) { f.output.usage = VK_IMAGE_USAGE_SAMPLED_BIT; }, kImages},
    {"output in read layout", [](auto& f) { f.output.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL; },
     kImages},
    // Step 5.
    {"output is the depth image", [](auto& f) { f.output.image = f.depth.image; }, kImages},
    {"output is the colour image", [](auto& f) { f.output.image = f.color.image; }, kImages},
    {"output is the motion image", [](auto& f) { f.output.image = f.motion.image; }, kImages},
    // Step 6.
    {"jitter NaN", [](auto& f) { f.jitter_y = kNaN; }, kNotFinite},
    {"motion scale infinite", [](auto& f) { f.motion_scale_x = -kInf; }, kNotFinite},
    {"frame time NaN", [](auto& f) { f.frame_time_ms = kNaN; }, kNotFinite},
    {"far plane infinite", [](auto& f) { f.camera_far = kInf; }, kNotFinite},
    {"fov NaN", [](auto& f) { f.vertical_fov = kNaN; }, kNotFinite},
    // Step 7.
    {"horizontal motion scale 0", [](auto& f) { f.motion_scale_x = 0.0f; }, kCamera},
    {"vertical motion scale 0", [](auto& f) { f.motion_scale_y = -0.0f; }, kCamera},
    {"frame time 0", [](auto& f) { f.frame_time_ms = 0.0f; }, kCamera},
    {"pre-exposure 0", [](auto& f) { f.pre_exposure = 0.0f; }, kCamera},
    {"near 0", [](auto& f) { f.camera_near = 0.0f; }, kCamera},
    {"far negative", [](auto& f) { f.camera_far = -1.0f; }, kCamera},
    {"fov 0", [](auto& f) { f.vertical_fov = 0.0f; }, kCamera},
    {"fov 3.1415927", [](auto& f) { f.vertical_fov = 3.1415927f; }, kCamera},
    {"near 10 far 1", [](auto& f) { f.camera_near = 10.0f, f.camera_far = 1.0f; }, kCamera},
    {"near equals far", [](auto& f) { f.camera_near = f.camera_far = 5.0f; }, kCamera},
    // Passing frames.
    {"fov 3.14159", [](auto& f) { f.vertical_fov = 3.14159f; }, nullptr},
    {"inputs at the render size", [](auto& f) { f.depth.width = 1067, f.depth.height = 600; }, nullptr},
    {"render size at the largest",
     [](auto& f) {
         // Depth and motion are raised together with the render size, because their default sizes
         // of 1200x700 and 1100x680 would then be too small. Colour already measures 1280x720.
         f.render_width = f.depth.width = f.motion.width = 1280;
         f.render_height = f.depth.height = f.motion.height = 720;
     },
     nullptr},
    {"negative motion scale and jitter", [](auto& f) { f.motion_scale_x = -1.0f, f.jitter_x = -0.5f; },
     nullptr},
    {"reset requested", [](auto& f) { f.reset_history = 1; }, nullptr},
};

// Uses one context for the whole table, which also shows that a refused frame leaves it usable.
// The frames report no finished work, so the fifth passing one goes through a queue drain, which
// the fake answers with success.
TEST_F(Fsr3Plugin, DispatchChecksInSequence) {
    void* context = MakeContext();
    EXPECT_EQ(Dispatch(nullptr, nullptr), VARDENNE_UPSCALE_INVALID_ARGUMENT);
    EXPECT_EQ(message, "Dispatch argument is null");
    const VardenneUpscaleFrame valid = ValidFrame();
    // Null context and null frame are tried together and then one at a time, so neither check can
    // hide behind the other.
    EXPECT_EQ(Dispatch(nullptr, &valid), VARDENNE_UPSCALE_INVALID_ARGUMENT);
    EXPECT_EQ(message, "Dispatch argument is null");
    EXPECT_EQ(Dispatch(context, nullptr), VARDENNE_UPSCALE_INVALID_ARGUMENT);
    EXPECT_EQ(message, "Dispatch argument is null");

    for (const FrameCase& c : kFrameCases) {
        VardenneUpscaleFrame frame = ValidFrame();
        c.mutate(frame);
        // The double's count keeps growing over the table, so each case is compared with the value
        // just before its own dispatch.
        const int records = g_layer.records;
        const VardenneUpscaleStatus status = Dispatch(context, &frame);
        if (c.message == nullptr) {
            EXPECT_EQ(status, VARDENNE_UPSCALE_OK) << c.name << ": " << message;
            EXPECT_EQ(g_layer.records, records + 1) << c.name;
            continue;
        }
        EXPECT_EQ(status, VARDENNE_UPSCALE_INVALID_ARGUMENT) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(g_layer.records, records) << c.name << ": a refused frame reaches the layer";
    }
    api.destroy(context);
}

// With the infinite-depth flag the order of near and far no longer matters: near 10 with far 1
// passes, though the frame cases refuse the same pair without the flag. A far plane of 0 passes
// too.
TEST_F(Fsr3Plugin, InfiniteFarPlaneAllowsAFarPlaneBelowTheNearOne) {
    void* context = MakeContext({1280, 720, 1920, 1080, VARDENNE_UPSCALE_DEPTH_INFINITE});
    for (const float far : {1.0f, 0.0f}) {
        VardenneUpscaleFrame frame = ValidFrame();
        frame.camera_near = 10.0f;
        frame.camera_far = far;
        EXPECT_EQ(Dispatch(context, &frame), VARDENNE_UPSCALE_OK) << "far " << far << ": " << message;
    }
    VardenneUpscaleFrame frame = ValidFrame();
    // The flag lifts the ordering and the ban on 0, but a negative far plane is still refused.
    frame.camera_far = -1.0f;
    EXPECT_EQ(Dispatch(context, &frame), VARDENNE_UPSCALE_INVALID_ARGUMENT);
    api.destroy(context);
}

TEST_F(Fsr3Plugin, DispatchHandsTheLayerTheFrame) {
    void* context = MakeContext();
    const VardenneUpscaleFrame frame = ValidFrame();
    ASSERT_EQ(Dispatch(context, &frame), VARDENNE_UPSCALE_OK);
    // Refers to the double's own copy, which stays as it is until the next dispatch is recorded.
    const FfxVkPortableUpscaleDispatchInfo& d = g_layer.dispatch;
    EXPECT_EQ(d.structSize, 432u);
    EXPECT_EQ(d.commandBuffer, frame.command_buffer);
    const struct {
        const char* name;
        const FfxVkPortableImage& layer;
        const VardenneUpscaleImage& caller;
        // The state the layer should be told: shader read for the three inputs and read-write for
        // the output, in line with the layouts that dispatch demands.
        std::uint32_t state;
    } images[] = {
        {"colour", d.color, frame.color, FFX_VK_PORTABLE_IMAGE_STATE_SHADER_READ},
        {"depth", d.depth, frame.depth, FFX_VK_PORTABLE_IMAGE_STATE_SHADER_READ},
        {"motion", d.motionVectors, frame.motion, FFX_VK_PORTABLE_IMAGE_STATE_SHADER_READ},
        {"output", d.output, frame.output, FFX_VK_PORTABLE_IMAGE_STATE_SHADER_READ_WRITE},
    };
    for (const auto& i : images) {
        SCOPED_TRACE(i.name);
        EXPECT_EQ(i.layer.structSize, 48u);
        EXPECT_EQ(i.layer.image, i.caller.image);
        EXPECT_EQ(i.layer.format, i.caller.format);
        EXPECT_EQ(i.layer.extent.width, i.caller.width);
        EXPECT_EQ(i.layer.extent.height, i.caller.height);
        // The caller's image carries no mip, layer or sample counts, so the plug-in has to supply
        // 1 for each.
        EXPECT_EQ(i.layer.mipLevels, 1u);
        EXPECT_EQ(i.layer.arrayLayers, 1u);
        EXPECT_EQ(i.layer.usage, i.caller.usage);
        EXPECT_EQ(i.layer.sampleCount, 1u);
        EXPECT_EQ(i.layer.state, i.state);
    }
    for (const FfxVkPortableImage* absent : {&d.exposure, &d.reactive, &d.transparencyAndComposition}) {
        // The bytes are compared as a whole, so a stray value in a field this test does not name
        // is caught as well. Even an absent image must carry its struct size.
        FfxVkPortableImage expected{};
        expected.structSize = 48;
        EXPECT_EQ(std::memcmp(absent, &expected, sizeof(expected)), 0) << "an absent image is its size alone";
    }
    // Exact float comparison is right here, because the values are passed on without arithmetic.
    // Any conversion of units or sign in the plug-in would break it.
    EXPECT_EQ(d.jitterOffset[0], frame.jitter_x);
    EXPECT_EQ(d.jitterOffset[1], frame.jitter_y);
    EXPECT_EQ(d.motionVectorScale[0], frame.motion_scale_x);
    EXPECT_EQ(d.motionVectorScale[1], frame.motion_scale_y);
    EXPECT_EQ(d.renderSize.width, frame.render_width);
    EXPECT_EQ(d.renderSize.height, frame.render_height);
    // The output size is expected as plain numbers. It equals both the size in kConfig and the
    // size of the output image, since a frame where they differ is refused.
    EXPECT_EQ(d.upscaleSize.width, 1920u);
    EXPECT_EQ(d.upscaleSize.height, 1080u);
    EXPECT_EQ(d.frameTimeDeltaMs, frame.frame_time_ms);
    EXPECT_EQ(d.preExposure, frame.pre_exposure);
    EXPECT_EQ(d.cameraNear, frame.camera_near);
    EXPECT_EQ(d.cameraFar, frame.camera_far);
    EXPECT_EQ(d.cameraFovAngleVertical, frame.vertical_fov);
    // From here on come fixed values with no counterpart in ValidFrame: a neutral scale of 1 and
    // sharpening switched off.
    EXPECT_EQ(d.viewSpaceToMetersFactor, 1.0f);
    EXPECT_EQ(d.sharpness, 0.0f);
    EXPECT_EQ(d.enableSharpening, 0u);
    for (const std::uint8_t byte : d.reserved) {
        EXPECT_EQ(byte, 0);
    }
    api.destroy(context);
}

// Walks one context through a history of results. A reset is due on the first dispatch and stays
// due until a dispatch succeeds: the eighth fails with reset 0, the ninth is sent with 1 and fails
// as well, so the tenth is still sent with 1. Only then does it go back to 0. The caller's own
// request adds a reset for its single frame.
TEST_F(Fsr3Plugin, HistoryResetsAfterCreateRequestsAndFailures) {
    void* context = MakeContext();
    // Each step: the layer's answer, the caller's reset flag, then the expected reset handed to
    // the layer, status and message.
    static constexpr struct {
        FfxVkPortableResult layer;
        bool throws;
        std::uint32_t reset_history;
        std::uint32_t reset;
        VardenneUpscaleStatus status;
        const char* message;
    } steps[] = {
        {0, false, 0, 1, VARDENNE_UPSCALE_OK, ""}, // the first dispatch always resets
        {0, false, 0, 0, VARDENNE_UPSCALE_OK, ""},
        {0, false, 1, 1, VARDENNE_UPSCALE_OK, ""},
        {0, false, 0, 0, VARDENNE_UPSCALE_OK, ""},
        {-4, false, 0, 0, VARDENNE_UPSCALE_INVALID_ARGUMENT, "FSR 3.1.4 Vulkan backend error -4"},
        {0, false, 0, 1, VARDENNE_UPSCALE_OK, ""}, // after a failure inside the layer
        {0, false, 0, 0, VARDENNE_UPSCALE_OK, ""},
        {-5, false, 0, 0, VARDENNE_UPSCALE_BACKEND_ERROR, "FSR 3.1.4 Vulkan backend error -5"},
        {-5, false, 0, 1, VARDENNE_UPSCALE_BACKEND_ERROR, "FSR 3.1.4 Vulkan backend error -5"},
        {0, false, 0, 1, VARDENNE_UPSCALE_OK, ""},
        {0, true, 0, 0, VARDENNE_UPSCALE_BACKEND_ERROR, "FSR dispatch threw an exception"},
        {0, false, 0, 1, VARDENNE_UPSCALE_OK, ""}, // after an exception
    };
    VardenneUpscaleFrame frame = ValidFrame();
    int number = 0;
    for (const auto& s : steps) {
        ++number;
        g_layer.record_result = s.layer;
        g_layer.record_throws = s.throws;
        frame.reset_history = s.reset_history;
        // Reports all earlier dispatches as finished, for example 11 at the twelfth. Otherwise the
        // slots would fill up after four, and waits on the queue would mix into a test about
        // history.
        frame.gpu_frames_completed = static_cast<std::uint64_t>(number - 1);
        EXPECT_EQ(Dispatch(context, &frame), s.status) << "dispatch " << number;
        EXPECT_EQ(message, s.message) << "dispatch " << number;
        // Also valid for the step that throws, because the double copies the dispatch before it
        // throws.
        EXPECT_EQ(g_layer.dispatch.reset, s.reset) << "dispatch " << number;
    }
    EXPECT_EQ(g_vk.queue_waits, 0);
    api.destroy(context);
}

// Results -1, -2 and -4 blame the arguments, -6 means unsupported, and the other values tried
// here, even the positive 12, become a backend error. The message carries the number unchanged.
TEST_F(Fsr3Plugin, LayerResultsBecomeStatuses) {
    void* context = MakeContext();
    static constexpr struct {
        // The smallest value is spelled -2147483647 - 1 in the table, because 2147483648 does not
        // fit a 32-bit int, and the minus sign is applied only after the literal has got its type.
        // It checks that the message has room for the longest number.
        FfxVkPortableResult result;
        VardenneUpscaleStatus status;
        const char* message;
    } cases[] = {
        {-1, VARDENNE_UPSCALE_INVALID_ARGUMENT, "FSR 3.1.4 Vulkan backend error -1"},
        {-2, VARDENNE_UPSCALE_INVALID_ARGUMENT, "FSR 3.1.4 Vulkan backend error -2"},
        {-3, VARDENNE_UPSCALE_BACKEND_ERROR, "FSR 3.1.4 Vulkan backend error -3"},
        {-4, VARDENNE_UPSCALE_INVALID_ARGUMENT, "FSR 3.1.4 Vulkan backend error -4"},
        {-5, VARDENNE_UPSCALE_BACKEND_ERROR, "FSR 3.1.4 Vulkan backend error -5"},
        {-6, VARDENNE_UPSCALE_UNSUPPORTED, "FSR 3.1.4 Vulkan backend error -6"},
        {-7, VARDENNE_UPSCALE_BACKEND_ERROR, "FSR 3.1.4 Vulkan backend error -7"},
        {-2147483647 - 1, VARDENNE_UPSCALE_BACKEND_ERROR, "FSR 3.1.4 Vulkan backend error -2147483648"},
        {12, VARDENNE_UPSCALE_BACKEND_ERROR, "FSR 3.1.4 Vulkan backend error 12"},
    };
    VardenneUpscaleFrame frame = ValidFrame();
    for (const auto& c : cases) {
        g_layer.record_result = c.result;
        // The number of layer calls so far equals the number of earlier dispatches, so no slot is
        // outstanding and the nine cases run without a drain.
        frame.gpu_frames_completed = static_cast<std::uint64_t>(g_layer.records);
        EXPECT_EQ(Dispatch(context, &frame), c.status) << c.result;
        EXPECT_EQ(message, c.message);
    }
    api.destroy(context);
}

// Follows the slot count through the three ways of freeing slots: a drain of the queue, the
// caller's count, and a count that is too high. The steps build on each other, so the numbers
// depend on all dispatches made before them.
TEST_F(Fsr3Plugin, FifthOutstandingFrameDrainsTheQueue) {
    void* context = MakeContext();
    VardenneUpscaleFrame frame = ValidFrame();
    // The caller reports nothing finished: four dispatches fit, the fifth drains the queue once,
    // and the next four fit again.
    for (int i = 1; i <= 9; ++i) {
        frame.gpu_frames_completed = 0;
        ASSERT_EQ(Dispatch(context, &frame), VARDENNE_UPSCALE_OK) << i << ": " << message;
        // The drain at dispatch 5 frees all slots. Dispatches 5 to 8 then take the four of them,
        // and dispatch 9 has to drain again, which makes 2 waits.
        EXPECT_EQ(g_vk.queue_waits, i < 5 ? 0 : i < 9 ? 1 : 2) << "dispatch " << i;
    }
    // With the caller's count keeping up, nothing waits.
    for (int i = 10; i <= 20; ++i) {
        // Keeps the load just under the limit: at dispatch 10 nine were made and 6 are reported
        // finished, so 3 are outstanding and the new one takes the fourth slot.
        frame.gpu_frames_completed = static_cast<std::uint64_t>(i - 4);
        ASSERT_EQ(Dispatch(context, &frame), VARDENNE_UPSCALE_OK);
    }
    EXPECT_EQ(g_vk.queue_waits, 2);
    // A count beyond the dispatches made is taken for what it can mean: all of them finished.
    frame.gpu_frames_completed = 1000;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(Dispatch(context, &frame), VARDENNE_UPSCALE_OK);
    }
    EXPECT_EQ(g_vk.queue_waits, 2);

    // A drain that fails records nothing, and the dispatch after it tries again.
    frame.gpu_frames_completed = 0;
    // The frame now reports 0 again, and the next dispatch needs a drain although the ones before
    // it reported 1000. A caller's count therefore holds only for the dispatch that carries it.
    g_vk.queue_wait_result = VK_ERROR_DEVICE_LOST;
    const int records = g_layer.records;
    EXPECT_EQ(Dispatch(context, &frame), VARDENNE_UPSCALE_BACKEND_ERROR);
    EXPECT_EQ(message, "FSR frame slot recovery failed (queue wait)");
    // The wait comes before recording. Recording after a failed wait could reuse resources that
    // the GPU is still reading.
    EXPECT_EQ(g_layer.records, records);
    g_vk.queue_wait_result = VK_SUCCESS;
    // The count is still 0, so this dispatch succeeds only because it waits again and gets
    // VK_SUCCESS this time.
    EXPECT_EQ(Dispatch(context, &frame), VARDENNE_UPSCALE_OK);
    EXPECT_EQ(g_layer.records, records + 1);
    api.destroy(context);
}

// Creation succeeds without the queue wait entry, and so do the first four dispatches. The lack
// shows only when a drain is needed, and then with the same message as a failed wait.
TEST_F(Fsr3Plugin, DrainWithoutAQueueWaitEntryFails) {
    // Set before the context is made, so the entry is missing whether it is looked up at create or
    // at the first drain.
    g_vk.has_queue_wait = false;
    void* context = MakeContext();
    VardenneUpscaleFrame frame = ValidFrame();
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(Dispatch(context, &frame), VARDENNE_UPSCALE_OK);
    }
    EXPECT_EQ(Dispatch(context, &frame), VARDENNE_UPSCALE_BACKEND_ERROR);
    EXPECT_EQ(message, "FSR frame slot recovery failed (queue wait)");
    // All four dispatches are now reported finished, so slots come free without a wait. The failed
    // drain has not made the context unusable.
    frame.gpu_frames_completed = 4;
    EXPECT_EQ(Dispatch(context, &frame), VARDENNE_UPSCALE_OK);
    api.destroy(context);
}

TEST_F(Fsr3Plugin, DestroyAcceptsNullAndSwallowsFailures) {
    api.destroy(nullptr);
    // A null context must end inside the plug-in, without a call that would hand the layer a
    // pointer it did not create.
    EXPECT_EQ(g_layer.destroys, 0);
    void* context = MakeContext();
    g_layer.destroy_throws = true;
    api.destroy(context); // the layer's exception stays inside; the context is released
    // The double counts before it throws, so 1 means that the layer was asked once and that the
    // plug-in did not try again after the exception.
    EXPECT_EQ(g_layer.destroys, 1);
    EXPECT_EQ(g_layer.destroyed, kLayerContext);
}

} // namespace
