// The upscaler provider registry, scenario by scenario. Each scenario runs in a process of its
// own (the probe runs once per process), started from a folder that the build filled with a
// copy of this program and that scenario's fixture plug-ins, so the registry finds them beside
// the program as the runtime finds its plug-ins. Instance and device are the real ones on the
// software device, with validation on.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_state.h"
#include "gpu_fixture.h"
#include "shim/ps4_settings.h"
#include "shim/window_system_info.h"
#include "video_core/renderer_vulkan/vk_upscale_provider.h"

namespace {

using Vulkan::UpscaleProvider;

constexpr const char* OfferedDeviceExtension = "VK_EXT_multi_draw";
constexpr const char* OfferedInstanceExtension = "VK_KHR_get_surface_capabilities2";

std::string ProgramFolder() {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
    EXPECT_GT(length, 0);
    const std::string program{buffer, static_cast<std::size_t>(std::max<ssize_t>(length, 0))};
    return program.substr(0, program.rfind('/'));
}

std::string Beside(const char* file) {
    return ProgramFolder() + "/" + file;
}

// Whether the library beside the program is loaded in this process; never loads it.
bool IsLoaded(const char* file) {
    void* handle = dlopen(Beside(file).c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

// The record a loaded fixture keeps of its calls.
FixtureState* StateOf(const char* file) {
    void* handle = dlopen(Beside(file).c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return nullptr;
    }
    const auto state =
        reinterpret_cast<FixtureStateFunction>(dlsym(handle, "vardenne_fixture_state"));
    dlclose(handle); // the registry keeps it loaded
    return state != nullptr ? state() : nullptr;
}

// The settings with the scenario's request, loaded as the runtime loads them at start.
void Request(const char* upscaler) {
    setenv("VARDENNE_CONFIG", "absent-settings.ini", 1);
    if (upscaler != nullptr) {
        setenv("VARDENNE_UPSCALER", upscaler, 1);
    } else {
        unsetenv("VARDENNE_UPSCALER");
    }
    Ps4Settings::Load();
    Ps4Settings::Get().fsr1 = false;
}

template <typename Func>
std::string StdoutOf(Func&& func) {
    testing::internal::CaptureStdout();
    func();
    std::string text = testing::internal::GetCapturedStdout();
    std::fputs(text.c_str(), stdout);
    return text;
}

struct Created {
    // Kept for the process, as the presenter keeps its instance.
    Vulkan::Instance* instance = nullptr;
    std::string out; // standard output while instance and device were created
    std::string log; // the GPU log of that time
};

Created CreateInstance() {
    Created created;
    StderrValidationWatch watch;
    created.out = StdoutOf([&created] {
        created.instance = new Vulkan::Instance(Frontend::WindowSystemInfo{}, -1, true);
    });
    created.log = watch.Finish();
    return created;
}

std::span<const UpscaleProvider> Detect(const Vulkan::Instance& instance, std::string& out) {
    std::span<const UpscaleProvider> providers;
    out = StdoutOf([&] { providers = Vulkan::DetectUpscaleProviders(instance); });
    return providers;
}

std::string Report(int requested, std::span<const UpscaleProvider> providers) {
    return StdoutOf([&] { Vulkan::ReportUpscalerFallback(requested, providers); });
}

const UpscaleProvider& Provider(std::span<const UpscaleProvider> providers, std::string_view key) {
    for (const UpscaleProvider& provider : providers) {
        if (provider.key == key) {
            return provider;
        }
    }
    ADD_FAILURE() << "no provider " << key;
    return providers.front();
}

bool DeviceHasCommand(const Vulkan::Instance& instance, const char* command) {
    return VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr(instance.GetDevice(), command) !=
           nullptr;
}

bool DeviceOffers(const Vulkan::Instance& instance, std::string_view extension) {
    const auto offered = instance.GetAvailableExtensions();
    return std::ranges::find(offered, extension) != offered.end();
}

testing::AssertionResult Contains(const std::string& text, const std::string& line) {
    if (text.find(line) != std::string::npos) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no line \"" << line << "\" in:\n" << text;
}

// The instance's own log line of the extensions it enabled.
std::string EnabledInstanceExtensions(const std::string& log) {
    const std::size_t begin = log.find("Enabled instance extensions:");
    EXPECT_NE(begin, std::string::npos);
    return begin == std::string::npos ? "" : log.substr(begin, log.find('\n', begin) - begin);
}

std::string Unavailable(const char* key, const std::string& reason) {
    return std::string{"Upscaler provider "} + key + ": unavailable, " + reason + "\n";
}

// A scenario needs a process of its own: the probe runs once per process.
class UpscaleProviderScenario : public testing::Test {
protected:
    void SetUp() override {
        static int scenarios = 0;
        if (++scenarios > 1) {
            FAIL() << "run one scenario per process, from its folder (ctest -R upscale_provider)";
        }
    }
};

// Off: nothing is loaded while the instance and the device are created, then every provider is
// loaded and probed once; the report follows the request and the presentation filter.
TEST_F(UpscaleProviderScenario, Off) {
    Request(nullptr);
    const Created created = CreateInstance();
    EXPECT_FALSE(IsLoaded("vardenne_fsr3.so"));
    EXPECT_FALSE(IsLoaded("vardenne_fsr4.so"));

    std::string out;
    const auto providers = Detect(*created.instance, out);
    EXPECT_EQ(out, "Upscaler provider fsr3: Fixture Upscaler 1.0.0 available\n"
                   "Upscaler provider fsr4: fsr4  available\n" +
                       Unavailable("dlss", "vardenne_dlss.so is not next to the runtime"));
    ASSERT_EQ(providers.size(), 3u);
    EXPECT_EQ(Provider(providers, "fsr4").version, "");
    EXPECT_TRUE(IsLoaded("vardenne_fsr3.so"));

    static constexpr struct {
        int requested;
        bool fsr1;
        const char* line;
        const char* unknown = "";
    } reports[] = {
        {0, true, "Upscaler: off (upscalers here: fsr3, fsr4); presenting with FSR 1\n"},
        {0, false, "Upscaler: off (upscalers here: fsr3, fsr4); presenting with Linear\n"},
        // The settings named an upscaler the runtime does not know: the names that can be
        // chosen here are listed, the others marked.
        {0, true,
         "Upscaler: unknown upscaler 'fsr1' (known: off, fsr3, fsr4; not built here: fsr411, "
         "taa, dlss); presenting without one\n",
         "fsr1"},
        {1, true,
         "Upscaler: fsr3 requested; Fixture Upscaler replaces the game's temporal resolve, "
         "presenting with FSR 1\n"},
        {2, false,
         "Upscaler: fsr4 requested; fsr4 replaces the game's temporal resolve, presenting "
         "with Linear\n"},
        {3, false,
         "Upscaler: fsr411 requested (no provider is built for it); the game's temporal "
         "resolve stays, presenting with Linear\n"},
        {4, false,
         "Upscaler: taa requested (no provider is built for it); the game's temporal resolve "
         "stays, presenting with Linear\n"},
        {5, false,
         "Upscaler: dlss requested (vardenne_dlss.so is not next to the runtime); the game's "
         "temporal resolve stays, presenting with Linear\n"},
    };
    for (const auto& report : reports) {
        Ps4Settings::Get().fsr1 = report.fsr1;
        Ps4Settings::Get().unknown_upscaler = report.unknown;
        EXPECT_EQ(Report(report.requested, providers), report.line);
    }
    Ps4Settings::Get().unknown_upscaler.clear();

    // Names as a player types them: case and blanks do not count; what is still unknown is
    // shown on one line, escaped and cut.
    const std::string unknown_line_end =
        "' (known: off, fsr3, fsr4; not built here: fsr411, taa, dlss); presenting without one\n";
    const struct {
        std::string value;
        int requested;
        std::string line; // empty: the line of the requested upscaler
    } names[] = {
        {"off", 0, ""},
        {"fsr3", 1, ""},
        {"fsr4", 2, ""},
        {"fsr411", 3, ""},
        {"taa", 4, ""},
        {"dlss", 5, ""},
        {"FSR3", 1, ""},
        {" fsr3", 1, ""},
        {"\tFsR4\r\n", 2, ""},
        {"FSR 411", 3, ""},
        {"OFF", 0, ""},
        {"", 0, ""},
        {" \t\n", 0, ""},
        {"fsr3\nfsr4", 0, "Upscaler: unknown upscaler 'fsr3\\x0afsr4" + unknown_line_end},
        {"\x1b[2Jfsr5", 0, "Upscaler: unknown upscaler '\\x1b[2Jfsr5" + unknown_line_end},
        {"back\\slash", 0, "Upscaler: unknown upscaler 'back\\\\slash" + unknown_line_end},
        {std::string(5000, 'x'), 0,
         "Upscaler: unknown upscaler '" + std::string(64, 'x') + "..." + unknown_line_end},
    };
    for (const auto& name : names) {
        SCOPED_TRACE(testing::PrintToString(name.value));
        Request(name.value.c_str());
        const Ps4Settings::Values& settings = Ps4Settings::Get();
        EXPECT_EQ(settings.requested_upscaler, name.requested);
        const std::string line = Report(settings.requested_upscaler, providers);
        if (name.line.empty()) {
            std::string unknown_settings = settings.unknown_upscaler;
            EXPECT_EQ(unknown_settings, "");
            EXPECT_EQ(line.find("unknown"), std::string::npos) << line;
        } else {
            EXPECT_EQ(line, name.line);
        }
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    Request(nullptr);
}

// A request without a provider negotiates nothing: providers that need extensions stay
// unavailable, with the device's own offer noted.
TEST_F(UpscaleProviderScenario, TaaNegotiatesNothing) {
    Request("taa");
    const Created created = CreateInstance();
    const Vulkan::Instance& instance = *created.instance;
    ASSERT_TRUE(DeviceOffers(instance, OfferedDeviceExtension));
    EXPECT_FALSE(IsLoaded("vardenne_fsr3.so"));
    EXPECT_FALSE(IsLoaded("vardenne_fsr4.so"));
    EXPECT_FALSE(DeviceHasCommand(instance, "vkCmdDrawMultiEXT"));
    EXPECT_FALSE(Contains(EnabledInstanceExtensions(created.log), OfferedInstanceExtension));

    std::string out;
    const auto providers = Detect(instance, out);
    EXPECT_EQ(out, Unavailable("fsr3", "needs Vulkan instance extensions, which are enabled only "
                                       "when it is the selected upscaler") +
                       Unavailable("fsr4", "needs device extensions VK_EXT_multi_draw (offered, "
                                           "enabled only when it is the selected upscaler)") +
                       Unavailable("dlss", "vardenne_dlss.so is not next to the runtime"));
    EXPECT_TRUE(Provider(providers, "fsr3").loaded);
    EXPECT_TRUE(Provider(providers, "fsr3").instance_extensions.empty());
    EXPECT_EQ(Report(Ps4Settings::UpscalerTaa, providers),
              "Upscaler: taa requested (no provider is built for it); the game's temporal "
              "resolve stays, presenting with Linear\n");
}

// Libraries that cannot be used are refused with their reasons; the selected one that reports
// another version is asked once, not again at device creation or at the probe.
TEST_F(UpscaleProviderScenario, RefusedLibraries) {
    Request("fsr3");
    const Created created = CreateInstance();
    FixtureState* wrong_version = StateOf("vardenne_fsr3.so");
    ASSERT_NE(wrong_version, nullptr);
    EXPECT_EQ(wrong_version->get_api_calls, 1u);

    std::string out;
    const auto providers = Detect(*created.instance, out);
    EXPECT_EQ(wrong_version->get_api_calls, 1u);
    const std::string not_loaded = "Upscaler provider dlss: unavailable, vardenne_dlss.so failed "
                                   "to load (" +
                                   Beside("vardenne_dlss.so") + ": ";
    EXPECT_EQ(out.substr(0, out.find(not_loaded)),
              Unavailable("fsr3", "provider does not implement ABI 2") +
                  Unavailable("fsr4", "vardenne_fsr4.so does not export vardenne_fsr_get_api"));
    EXPECT_TRUE(Contains(out, not_loaded));
    EXPECT_TRUE(out.ends_with(")\n")) << out;
    for (const UpscaleProvider& provider : providers) {
        EXPECT_FALSE(provider.loaded) << provider.key;
        EXPECT_FALSE(provider.available) << provider.key;
    }
    EXPECT_EQ(Report(Ps4Settings::UpscalerFsr3, providers),
              "Upscaler: fsr3 requested (provider does not implement ABI 2); the game's "
              "temporal resolve stays, presenting with Linear\n");
}

constexpr u32 ImageSize = 16;

// One image of the caller's side of a context, with the record that describes it.
struct FrameImage {
    FrameImage(const Vulkan::Instance& instance, vk::Format format, vk::ImageUsageFlags usage)
        : info{Vulkan::Testing::ColorImageInfo(format, ImageSize, ImageSize, usage)}, image{
                                                                                          instance,
                                                                                          info} {}

    VardenneUpscaleImage Record(vk::ImageLayout layout) const {
        return {
            .image = static_cast<VkImage>(image.image),
            .view = static_cast<VkImageView>(*image.view),
            .format = static_cast<VkFormat>(info.format),
            .width = info.extent.width,
            .height = info.extent.height,
            .usage = static_cast<VkImageUsageFlags>(info.usage),
            .layout = static_cast<VkImageLayout>(layout),
        };
    }

    vk::ImageCreateInfo info;
    Vulkan::Testing::TestImage image;
};

// The texels of an RGBA16F image, read back after what is recorded so far has run.
std::vector<u16> ReadBack(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                          vk::Image image, vk::ImageLayout layout) {
    constexpr u32 size = ImageSize;
    Vulkan::Testing::HostBuffer readback{*instance.GetAllocator(), size * size * 8};
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    Vulkan::Testing::ImageBarrier(cmdbuf, image, layout, vk::ImageLayout::eTransferSrcOptimal);
    cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, readback.buffer,
                             vk::BufferImageCopy{
                                 .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                 .imageExtent = {size, size, 1},
                             });
    Vulkan::Testing::ImageBarrier(cmdbuf, image, vk::ImageLayout::eTransferSrcOptimal, layout);
    Vulkan::Testing::WritesToHostBarrier(cmdbuf);
    scheduler.Finish();
    readback.Invalidate();
    std::vector<u16> texels(size * size * 4);
    std::memcpy(texels.data(), readback.data, texels.size() * sizeof(u16));
    return texels;
}

// The caller's side of one context, as the temporal-resolve replacement drives a provider:
// create, two dispatches recorded into the caller's command buffer (a clear to the colour the
// test sets, then a copy of the colour input), destroy, every call under the submission lock.
void DriveContext(const Vulkan::Instance& instance, const UpscaleProvider& provider,
                  FixtureState& fixture) {
    constexpr u32 size = ImageSize;
    StderrValidationWatch watch;
    Vulkan::Scheduler& scheduler = Vulkan::Testing::ProcessScheduler(instance);
    const VardenneUpscaleDevice device = Vulkan::UpscaleDeviceOf(instance);
    const VardenneUpscaleConfig config{
        .max_render_width = size,
        .max_render_height = size,
        .output_width = size,
        .output_height = size,
        .flags = VARDENNE_UPSCALE_MOTION_JITTERED,
    };
    char message[256] = {};
    void* context = nullptr;
    {
        std::scoped_lock lock{Vulkan::Scheduler::SubmitMutex()};
        ASSERT_EQ(provider.api.create(&device, &config, &context, message, sizeof(message)),
                  VARDENNE_UPSCALE_OK)
            << message;
    }
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(std::memcmp(&fixture.device, &device, sizeof(device)), 0);
    EXPECT_EQ(std::memcmp(&fixture.config, &config, sizeof(config)), 0);

    // A colour input with a texel pattern of its own, the other inputs and the output in the
    // layouts the interface gives them.
    using Usage = vk::ImageUsageFlagBits;
    const FrameImage color{instance, vk::Format::eR16G16B16A16Sfloat,
                           Usage::eSampled | Usage::eTransferSrc | Usage::eTransferDst};
    const FrameImage depth{instance, vk::Format::eR32Sfloat, Usage::eSampled};
    const FrameImage motion{instance, vk::Format::eR16G16Sfloat, Usage::eSampled};
    const FrameImage output{instance, vk::Format::eR16G16B16A16Sfloat,
                            Usage::eStorage | Usage::eTransferSrc | Usage::eTransferDst};
    std::vector<u16> pattern(size * size * 4);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<u16>(0x3C00 + i); // finite halves from 1.0 up
    }
    Vulkan::Testing::HostBuffer upload{*instance.GetAllocator(), pattern.size() * sizeof(u16)};
    std::memcpy(upload.data, pattern.data(), pattern.size() * sizeof(u16));
    upload.Flush();
    const vk::ImageLayout read_only = vk::ImageLayout::eShaderReadOnlyOptimal;
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    {
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        using Vulkan::Testing::ImageBarrier;
        ImageBarrier(cmdbuf, color.image.image, vk::ImageLayout::eUndefined,
                     vk::ImageLayout::eTransferDstOptimal);
        cmdbuf.copyBufferToImage(upload.buffer, color.image.image,
                                 vk::ImageLayout::eTransferDstOptimal,
                                 vk::BufferImageCopy{
                                     .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                     .imageExtent = {size, size, 1},
                                 });
        ImageBarrier(cmdbuf, color.image.image, vk::ImageLayout::eTransferDstOptimal, read_only);
        ImageBarrier(cmdbuf, depth.image.image, vk::ImageLayout::eUndefined, read_only);
        ImageBarrier(cmdbuf, motion.image.image, vk::ImageLayout::eUndefined, read_only);
        ImageBarrier(cmdbuf, output.image.image, vk::ImageLayout::eUndefined, general);
    }

    VardenneUpscaleFrame frame{
        .color = color.Record(read_only),
        .depth = depth.Record(read_only),
        .motion = motion.Record(read_only),
        .output = output.Record(general),
        .render_width = size,
        .render_height = size,
        .jitter_x = 0.25f,
        .jitter_y = -0.25f,
        .motion_scale_x = 16.0f,
        .motion_scale_y = -16.0f,
        .frame_time_ms = 16.6f,
        .pre_exposure = 1.0f,
        .camera_near = 0.1f,
        .camera_far = 1000.0f,
        .vertical_fov = 1.0f,
        .reset_history = 1,
        .gpu_frames_completed = 0,
    };
    const auto dispatch = [&](u64 frames_completed) {
        frame.command_buffer = static_cast<VkCommandBuffer>(scheduler.CommandBuffer());
        frame.gpu_frames_completed = frames_completed;
        std::scoped_lock lock{Vulkan::Scheduler::SubmitMutex()};
        return provider.api.dispatch(context, &frame, message, sizeof(message));
    };

    fixture.mode = FIXTURE_CLEAR_OUTPUT;
    const float clear[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    std::memcpy(fixture.clear_colour, clear, sizeof(clear));
    ASSERT_EQ(dispatch(0), VARDENNE_UPSCALE_OK) << message;
    // 0.25, 0.5, 0.75 and 1.0 as half floats.
    const std::vector<u16> cleared = ReadBack(instance, scheduler, output.image.image, general);
    for (std::size_t i = 0; i < cleared.size(); i += 4) {
        ASSERT_EQ((std::vector<u16>{cleared.begin() + i, cleared.begin() + i + 4}),
                  (std::vector<u16>{0x3400, 0x3800, 0x3A00, 0x3C00}))
            << "texel " << i / 4;
    }

    fixture.mode = FIXTURE_COPY_COLOR;
    frame.reset_history = 0;
    ASSERT_EQ(dispatch(1), VARDENNE_UPSCALE_OK) << message;
    // The colour input is read back from the layout the plug-in must have left it in.
    EXPECT_EQ(ReadBack(instance, scheduler, output.image.image, general), pattern);
    EXPECT_EQ(ReadBack(instance, scheduler, color.image.image, read_only), pattern);

    // The last frame as the plug-in read it.
    EXPECT_EQ(fixture.dispatch_calls, 2u);
    const VardenneUpscaleFrame& seen = fixture.frame;
    EXPECT_EQ(seen.command_buffer, frame.command_buffer);
    EXPECT_EQ(seen.color.image, frame.color.image);
    EXPECT_EQ(seen.depth.view, frame.depth.view);
    EXPECT_EQ(seen.motion.format, VK_FORMAT_R16G16_SFLOAT);
    EXPECT_EQ(seen.output.usage, frame.output.usage);
    EXPECT_EQ(seen.output.layout, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(seen.render_height, size);
    EXPECT_EQ(seen.jitter_y, -0.25f);
    EXPECT_EQ(seen.vertical_fov, 1.0f);
    EXPECT_EQ(seen.reset_history, 0u);
    EXPECT_EQ(seen.gpu_frames_completed, 1u);
    EXPECT_EQ(fixture.context, context);
    {
        std::scoped_lock lock{Vulkan::Scheduler::SubmitMutex()};
        provider.api.destroy(context);
    }
    EXPECT_EQ(fixture.destroy_calls, 1u);
    watch.Finish();
}

// The selected provider is loaded while the instance is created, passes every probe and
// replaces the resolve; a caller drives a context of it on the device; a provider whose file
// cannot be checked is not cut short as missing; a second probe prints nothing.
TEST_F(UpscaleProviderScenario, DlssSelected) {
    // A link to itself: asking whether anything is there fails for another reason than absence.
    const std::string loop = Beside("vardenne_fsr4.so");
    unlink(loop.c_str());
    ASSERT_EQ(symlink("vardenne_fsr4.so", loop.c_str()), 0);
    Request("dlss");
    const Created created = CreateInstance();
    EXPECT_TRUE(IsLoaded("vardenne_dlss.so"));

    std::string out;
    const auto providers = Detect(*created.instance, out);
    unlink(loop.c_str());
    EXPECT_EQ(out, Unavailable("fsr3", "vardenne_fsr3.so is not next to the runtime") +
                       Unavailable("fsr4", "vardenne_fsr4.so cannot be checked (Too many levels "
                                           "of symbolic links)") +
                       "Upscaler provider dlss: Fixture Upscaler 1.0.0 available\n");
    const UpscaleProvider& dlss = Provider(providers, "dlss");
    EXPECT_TRUE(dlss.loaded);
    EXPECT_TRUE(dlss.available);
    EXPECT_TRUE(dlss.reason.empty());
    EXPECT_TRUE(dlss.instance_extensions_enabled);
    EXPECT_TRUE(dlss.device_extensions_enabled);
    EXPECT_EQ(dlss.api.abi_version, 2u);

    const std::string report = Report(Ps4Settings::UpscalerDlss, providers);
    EXPECT_EQ(report, "Upscaler: dlss requested; Fixture Upscaler replaces the game's temporal "
                      "resolve, presenting with Linear\n");

    FixtureState* fixture = StateOf("vardenne_dlss.so");
    ASSERT_NE(fixture, nullptr);
    EXPECT_EQ(fixture->get_api_calls, 1u);
    DriveContext(*created.instance, dlss, *fixture);

    const Created second = CreateInstance();
    std::string again;
    const auto same = Detect(*second.instance, again);
    EXPECT_EQ(again, "");
    EXPECT_EQ(same.data(), providers.data());
    EXPECT_EQ(same.size(), providers.size());
}

// The selected provider's offered device extension is enabled on the device; one that is not
// selected is refused with what the device offers of its list.
TEST_F(UpscaleProviderScenario, DeviceExtensionSelected) {
    Request("fsr4");
    const Created created = CreateInstance();
    const Vulkan::Instance& instance = *created.instance;
    ASSERT_TRUE(DeviceOffers(instance, OfferedDeviceExtension));
    EXPECT_TRUE(DeviceHasCommand(instance, "vkCmdDrawMultiEXT"));

    std::string out;
    const auto providers = Detect(instance, out);
    EXPECT_EQ(out, Unavailable("fsr3", "needs device extensions "
                                       "VK_VARDENNE_absent_device_extension (not offered by the "
                                       "GPU), VK_EXT_multi_draw (offered, enabled only when it "
                                       "is the selected upscaler)") +
                       "Upscaler provider fsr4: Fixture Upscaler 1.0.0 available\n" +
                       Unavailable("dlss", "vardenne_dlss.so is not next to the runtime"));
    const UpscaleProvider& fsr4 = Provider(providers, "fsr4");
    EXPECT_EQ(fsr4.device_extensions, std::vector<std::string>{OfferedDeviceExtension});
    EXPECT_TRUE(fsr4.device_extensions_enabled);
    EXPECT_TRUE(Provider(providers, "fsr3").device_extensions.empty());
}

// The selected provider needs a device extension the device lacks: every name is still
// offered to the device, and the probe lists the missing one.
TEST_F(UpscaleProviderScenario, DeviceExtensionAbsentSelected) {
    Request("fsr3");
    const Created created = CreateInstance();
    const Vulkan::Instance& instance = *created.instance;
    ASSERT_FALSE(DeviceOffers(instance, "VK_VARDENNE_absent_device_extension"));
    EXPECT_TRUE(DeviceHasCommand(instance, "vkCmdDrawMultiEXT"));

    std::string out;
    const auto providers = Detect(instance, out);
    const std::string reason = "needs device extensions VK_VARDENNE_absent_device_extension (not "
                               "offered by the GPU), VK_EXT_multi_draw (offered, enabled only "
                               "when it is the selected upscaler)";
    EXPECT_EQ(out, Unavailable("fsr3", reason) +
                       Unavailable("fsr4", "vardenne_fsr4.so is not next to the runtime") +
                       Unavailable("dlss", "vardenne_dlss.so is not next to the runtime"));
    const UpscaleProvider& fsr3 = Provider(providers, "fsr3");
    EXPECT_EQ(
        fsr3.device_extensions,
        (std::vector<std::string>{"VK_VARDENNE_absent_device_extension", OfferedDeviceExtension}));
    EXPECT_FALSE(fsr3.device_extensions_enabled);
    EXPECT_TRUE(fsr3.loaded);
    EXPECT_EQ(Report(Ps4Settings::UpscalerFsr3, providers),
              "Upscaler: fsr3 requested (" + reason +
                  "); the game's temporal resolve stays, presenting with Linear\n");
}

// The selected provider's instance extension is enabled on the instance; one that is not
// selected is told that its instance extensions come only with the selection.
TEST_F(UpscaleProviderScenario, InstanceExtensionSelected) {
    Request("fsr3");
    const Created created = CreateInstance();
    const auto [result, offered] = vk::enumerateInstanceExtensionProperties();
    ASSERT_TRUE(std::ranges::any_of(offered, [](const vk::ExtensionProperties& extension) {
        return std::string_view{extension.extensionName} == OfferedInstanceExtension;
    }));
    EXPECT_TRUE(Contains(EnabledInstanceExtensions(created.log), OfferedInstanceExtension));

    std::string out;
    const auto providers = Detect(*created.instance, out);
    EXPECT_EQ(out, "Upscaler provider fsr3: Fixture Upscaler 1.0.0 available\n" +
                       Unavailable("fsr4", "needs Vulkan instance extensions, which are enabled "
                                           "only when it is the selected upscaler") +
                       Unavailable("dlss", "vardenne_dlss.so is not next to the runtime"));
    EXPECT_EQ(Provider(providers, "fsr3").instance_extensions,
              std::vector<std::string>{OfferedInstanceExtension});
    EXPECT_TRUE(Provider(providers, "fsr3").instance_extensions_enabled);
}

// The selected provider needs an instance extension the loader does not offer: the others are
// still enabled, and the provider stays unavailable.
TEST_F(UpscaleProviderScenario, InstanceExtensionAbsentSelected) {
    Request("fsr4");
    const Created created = CreateInstance();
    EXPECT_TRUE(Contains(created.out, "Upscaler provider fsr4: instance extension "
                                      "VK_VARDENNE_absent_instance_extension is not offered\n"));
    EXPECT_TRUE(Contains(EnabledInstanceExtensions(created.log), OfferedInstanceExtension));

    std::string out;
    const auto providers = Detect(*created.instance, out);
    EXPECT_EQ(out, Unavailable("fsr3", "vardenne_fsr3.so is not next to the runtime") +
                       Unavailable("fsr4",
                                   "the Vulkan instance does not offer every extension it needs") +
                       Unavailable("dlss", "vardenne_dlss.so is not next to the runtime"));
    const UpscaleProvider& fsr4 = Provider(providers, "fsr4");
    EXPECT_EQ(fsr4.instance_extensions,
              (std::vector<std::string>{"VK_VARDENNE_absent_instance_extension",
                                        OfferedInstanceExtension}));
    EXPECT_FALSE(fsr4.instance_extensions_enabled);
}

// Listings that fail print their messages while the instance and device are created, and are
// the reasons of the probe; a count without names is a failed listing, never read.
TEST_F(UpscaleProviderScenario, ListingFailures) {
    Request("fsr3");
    const Created created = CreateInstance();
    EXPECT_TRUE(Contains(created.out, "Upscaler provider fsr3: cannot list its instance extensions "
                                      "(fixture: the instance list is unavailable)\n"));
    EXPECT_TRUE(Contains(created.out, "Upscaler provider fsr3: cannot list its device extensions "
                                      "(fixture: the device list is unavailable)\n"));

    std::string out;
    Detect(*created.instance, out);
    EXPECT_EQ(out, Unavailable("fsr3", "cannot list its instance extensions: fixture: the "
                                       "instance list is unavailable") +
                       Unavailable("fsr4", "cannot list its device extensions: fixture: the "
                                           "device list is unavailable") +
                       Unavailable("dlss", "cannot list its instance extensions: it reported 2 "
                                           "extensions without their names"));
}

// The selected provider's listings are not usable: a count without names, and a list with a
// null name in it. Both fail with that message and are never read.
TEST_F(UpscaleProviderScenario, NamelessListingSelected) {
    Request("fsr4");
    const Created created = CreateInstance();
    EXPECT_TRUE(Contains(created.out,
                         "Upscaler provider fsr4: cannot list its instance extensions (it "
                         "reported 2 extensions without their names)\n"));
    EXPECT_TRUE(Contains(created.out, "Upscaler provider fsr4: cannot list its device extensions "
                                      "(name 2 of the 2 it reported is null)\n"));
    EXPECT_FALSE(DeviceHasCommand(*created.instance, "vkCmdDrawMultiEXT"));
    std::string out;
    const auto providers = Detect(*created.instance, out);
    const UpscaleProvider& fsr4 = Provider(providers, "fsr4");
    EXPECT_EQ(fsr4.reason,
              "cannot list its instance extensions: it reported 2 extensions without their names");
    EXPECT_TRUE(fsr4.device_extensions.empty());
}

// Removes a folder tree whose paths may exceed the host's path limit, through folder handles.
void RemoveTree(int parent, const char* name) {
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlinkat(parent, name, 0);
        return;
    }
    DIR* dir = fdopendir(fd);
    std::vector<std::string> entries;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            entries.emplace_back(entry->d_name);
        }
    }
    for (const std::string& entry : entries) {
        RemoveTree(dirfd(dir), entry.c_str());
    }
    closedir(dir);
    unlinkat(parent, name, AT_REMOVEDIR);
}

// Runs a copy of this program named `program` from a folder whose path is `folder_length`
// bytes long, as the child scenario; returns its exit status and standard output.
std::pair<int, std::string> RunFromFolder(std::size_t folder_length, const char* program) {
    const std::string root = ProgramFolder();
    const int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    RemoveTree(root_fd, "deep");
    EXPECT_EQ(mkdirat(root_fd, "deep", 0700), 0);
    int fd = openat(root_fd, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t length = root.size() + 5;
    while (length < folder_length) {
        // Names of at most 200 bytes, never leaving a single byte for the last one.
        const std::size_t remaining = folder_length - length;
        std::size_t step = remaining - 1;
        if (step > 200) {
            step = remaining - 201 == 1 ? 199 : 200;
        }
        const std::string name(step, 'd');
        EXPECT_EQ(mkdirat(fd, name.c_str(), 0700), 0);
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        length += name.size() + 1;
    }
    EXPECT_EQ(length, folder_length);

    // The copy, and the one plug-in it would load if the path were cut.
    const auto copy = [fd](const std::string& from, const char* to) {
        const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = openat(fd, to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
        char buffer[1 << 16];
        ssize_t got = 0;
        while ((got = read(in, buffer, sizeof(buffer))) > 0) {
            EXPECT_EQ(write(out, buffer, static_cast<std::size_t>(got)), got);
        }
        close(in);
        close(out);
    };
    copy("/proc/self/exe", program);
    copy(Beside("vardenne_fsr3.so"), "vardenne_fsr3.so");
    const int program_fd = openat(fd, program, O_RDONLY | O_CLOEXEC);
    close(fd);

    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        char* const argv[] = {
            const_cast<char*>(program),
            const_cast<char*>("--gtest_brief=1"),
            const_cast<char*>("--gtest_also_run_disabled_tests"),
            const_cast<char*>("--gtest_filter=UpscaleProviderScenario.DISABLED_FromDeepFolder"),
            nullptr,
        };
        fexecve(program_fd, argv, environ);
        _exit(127);
    }
    close(out[1]);
    close(program_fd);
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(out[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    int status = -1;
    waitpid(child, &status, 0);
    RemoveTree(root_fd, "deep");
    close(root_fd);
    std::fputs(text.c_str(), stdout);
    return {status, text};
}

// Run only by LongProgramPath, from its deep folders.
TEST_F(UpscaleProviderScenario, DISABLED_FromDeepFolder) {
    Request("fsr3");
    const Created created = CreateInstance();
    Vulkan::DetectUpscaleProviders(*created.instance);
}

// A program path that cannot be read whole, or a library path longer than the host takes, is a
// failure with its reason: no path is ever cut short (a cut path could name another file).
TEST_F(UpscaleProviderScenario, LongProgramPath) {
    const auto [unreadable_status, unreadable] = RunFromFolder(4200, "upscale_provider_test");
    EXPECT_EQ(unreadable_status, 0);
    for (const char* key : {"fsr3", "fsr4", "dlss"}) {
        const std::string library = std::string{"vardenne_"} + key + ".so";
        EXPECT_TRUE(Contains(unreadable, Unavailable(key, library + " failed to load (the "
                                                                    "program's path cannot be "
                                                                    "read: File name too long)")));
    }
    // The program's own path fits; its folder and the library's name do not.
    const auto [long_status, long_library] = RunFromFolder(PATH_MAX - 8, "p");
    EXPECT_EQ(long_status, 0);
    EXPECT_TRUE(Contains(long_library, Unavailable("fsr3", "vardenne_fsr3.so cannot be checked "
                                                           "(File name too long)")));
}

} // namespace
