// Device choice, extension negotiation, queue families and memory budget over synthetic devices.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "validation_watch.h"

#include "video_core/renderer_vulkan/vk_amd_paths.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {
namespace vk_selection_test {
namespace {

constexpr u64 GiB = 1ULL << 30;
constexpr u32 Api12 = VK_API_VERSION_1_2;
constexpr u32 Api13 = VK_API_VERSION_1_3;

using Type = vk::PhysicalDeviceType;

// Position in the vector becomes the Vulkan heap index, which is why the budget cases below can
// expect heap numbers such as 0 and 1.
struct HeapSpec {
    u64 size;
    bool device_local;
};

// Builds a synthetic rank record from the three inputs the ranking cases vary: type, API version
// and heaps. Everything else keeps its default. The heaps go into a fixed-size Vulkan array
// without a bounds check, so a case must stay within VK_MAX_MEMORY_HEAPS entries.
PhysicalDeviceRankRecord Device(u64 position, Type type, u32 api, std::vector<HeapSpec> heaps) {
    PhysicalDeviceRankRecord record;
    record.position = position;
    record.properties.deviceType = type;
    record.properties.apiVersion = api;
    record.memory_properties.memoryHeapCount = static_cast<u32>(heaps.size());
    for (std::size_t i = 0; i < heaps.size(); ++i) {
        record.memory_properties.memoryHeaps[i].size = heaps[i].size;
        // A host heap keeps its default empty flags, so the device-local bit is the only thing
        // that tells the two kinds apart.
        if (heaps[i].device_local) {
            record.memory_properties.memoryHeaps[i].flags = vk::MemoryHeapFlagBits::eDeviceLocal;
        }
    }
    return record;
}

// Each row changes as little as it needs to isolate one ranking rule. An index of -1 means that no
// device was asked for. In each row a record's position equals its place in the list, so the
// expected value can be read as either.
TEST(PhysicalDeviceChoice, RanksByApiThenTypeThenLargestHeap) {
    struct Case {
        const char* name;
        std::vector<PhysicalDeviceRankRecord> devices;
        s32 index;
        u64 expected;
        bool prints_fallback;
    };
    // Where ranking decides, the winner stands second, so simply returning the first device would
    // fail; the tie row alone expects 0. In the heap-sum row device 0 has 6 + 6 = 12 GiB in total
    // but a largest heap of 6, so the single 8 GiB heap wins. In the last row device 0 is better
    // on both API and heap size, yet the explicit index 1 is honoured.
    const std::vector<Case> cases{
        {"discrete beats integrated",
         {Device(0, Type::eIntegratedGpu, Api13, {{4 * GiB, true}}),
          Device(1, Type::eDiscreteGpu, Api13, {{4 * GiB, true}})},
         -1, 1, false},
        {"api 1.3 before discrete",
         {Device(0, Type::eDiscreteGpu, Api12, {{8 * GiB, true}}),
          Device(1, Type::eIntegratedGpu, Api13, {{1 * GiB, true}})},
         -1, 1, false},
        {"largest heap, not the sum",
         {Device(0, Type::eDiscreteGpu, Api13, {{6 * GiB, true}, {6 * GiB, true}}),
          Device(1, Type::eDiscreteGpu, Api13, {{8 * GiB, true}})},
         -1, 1, false},
        {"host heaps do not count",
         {Device(0, Type::eDiscreteGpu, Api13, {{2 * GiB, true}, {64 * GiB, false}}),
          Device(1, Type::eDiscreteGpu, Api13, {{4 * GiB, true}})},
         -1, 1, false},
        {"virtual gpu beats cpu",
         {Device(0, Type::eCpu, Api13, {{16 * GiB, true}}),
          Device(1, Type::eVirtualGpu, Api13, {{1 * GiB, true}})},
         -1, 1, false},
        {"identical devices keep enumeration order",
         {Device(0, Type::eDiscreteGpu, Api13, {{8 * GiB, true}}),
          Device(1, Type::eDiscreteGpu, Api13, {{8 * GiB, true}})},
         -1, 0, false},
        {"index beyond the list ranks",
         {Device(0, Type::eIntegratedGpu, Api13, {{1 * GiB, true}}),
          Device(1, Type::eDiscreteGpu, Api13, {{1 * GiB, true}})},
         5, 1, true},
        {"index in the list wins over ranking",
         {Device(0, Type::eDiscreteGpu, Api13, {{8 * GiB, true}}),
          Device(1, Type::eDiscreteGpu, Api12, {{1 * GiB, true}})},
         1, 1, false},
    };
    for (const Case& c : cases) {
        // The capture is opened and closed inside the loop because gtest allows one stdout capture
        // at a time and each row needs its own output.
        testing::internal::CaptureStdout();
        const u64 chosen = ChoosePhysicalDevice(c.devices, c.index);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(chosen, c.expected) << c.name;
        const std::string fallback =
            "GPU: selected GPU " + std::to_string(c.index) +
            " is not in the device list; choosing automatically\n";
        // This is an exact comparison: rows without a fallback must print nothing, including those
        // with index -1. Only index 5 in a list of two produces the message.
        EXPECT_EQ(out, c.prints_fallback ? fallback : std::string{}) << c.name;
    }
}

// Graphics takes the highest-numbered graphics family. Sparse prefers that same family: with
// families 1 and 2 both sparse and 2 chosen for graphics, the answer is 2 and not 1. Otherwise it
// is the first sparse family that has queues, and its absence is not an error.
TEST(QueueFamilyChoice, GraphicsIsLastGraphicsFamilyAndSparseIsOptional) {
    using Q = vk::QueueFlagBits;
    // A count of 0 describes a family that advertises a capability but has no queue to create.
    // Family 1 in the fourth case is one, so sparse moves on to family 2.
    const auto family = [](vk::QueueFlags flags, u32 count = 1) {
        return vk::QueueFamilyProperties{.queueFlags = flags, .queueCount = count};
    };
    struct Case {
        const char* name;
        std::vector<vk::QueueFamilyProperties> families;
        std::optional<u32> graphics;
        std::optional<u32> sparse;
    };
    const std::vector<Case> cases{
        {"one family without sparse binding", {family(Q::eGraphics | Q::eCompute | Q::eTransfer)},
         0, std::nullopt},
        {"graphics families 0 and 2, none sparse",
         {family(Q::eGraphics), family(Q::eCompute), family(Q::eGraphics)}, 2, std::nullopt},
        {"graphics family also sparse",
         {family(Q::eGraphics), family(Q::eCompute | Q::eSparseBinding),
          family(Q::eGraphics | Q::eSparseBinding)},
         2, 2},
        {"first sparse family with queues",
         {family(Q::eGraphics), family(Q::eSparseBinding, 0),
          family(Q::eCompute | Q::eSparseBinding), family(Q::eGraphics)},
         3, 2},
        {"no graphics", {family(Q::eCompute), family(Q::eTransfer)}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const QueueFamilyChoice choice = ChooseQueueFamilies(c.families);
        EXPECT_EQ(choice.graphics, c.graphics) << c.name;
        EXPECT_EQ(choice.sparse, c.sparse) << c.name;
    }
}

// The same 32-bit field is split differently for each driver. The NVIDIA value packs four parts at
// shifts 22, 14, 6 and 0; the Intel Windows value has two, split at bit 14, so 4146 fits in the
// low part; the Mesa value uses the ordinary Vulkan major, minor and patch layout.
TEST(DriverVersionName, FollowsTheVendorNumbering) {
    EXPECT_EQ(GetDriverVersionName((535u << 22) | (98u << 14) | (3u << 6) | 2u,
                                   vk::DriverId::eNvidiaProprietary),
              "535.98.3.2");
    EXPECT_EQ(GetDriverVersionName((101u << 14) | 4146u, vk::DriverId::eIntelProprietaryWindows),
              "101.4146");
    EXPECT_EQ(GetDriverVersionName(VK_MAKE_API_VERSION(0, 22, 3, 6), vk::DriverId::eMesaLlvmpipe),
              "22.3.6");
}

// A discrete device counts its device-local heaps and gives up one eighth: 8 GiB leaves 7, and 4
// GiB leaves 3.5. An integrated device counts all heaps and gives up 8 GiB, but does not fall
// below its device-local sum: 2 + 16 - 8 = 10, while 2 + 4 - 8 would be negative, so 2 GiB
// remains.
TEST(MemoryBudget, DeviceHeapsAndReserve) {
    // Reuses the record builder for its memory half; the position, type and API version passed
    // here are dropped with the rest of the record.
    const auto memory = [](std::vector<HeapSpec> heaps) {
        return Device(0, Type::eOther, Api13, std::move(heaps)).memory_properties;
    };
    struct Case {
        const char* name;
        vk::PhysicalDeviceMemoryProperties memory;
        bool integrated;
        std::vector<u64> heaps;
        u64 budget;
    };
    // The 4 GiB row puts the host heap first, so the expected list {1} proves that heap indices
    // are returned rather than a count or a running number.
    const std::vector<Case> cases{
        {"discrete 8 GiB", memory({{8 * GiB, true}, {16 * GiB, false}}), false, {0}, 7 * GiB},
        {"discrete 4 GiB", memory({{16 * GiB, false}, {4 * GiB, true}}), false, {1},
         4 * GiB - GiB / 2},
        {"integrated, large shared heap", memory({{2 * GiB, true}, {16 * GiB, false}}), true,
         {0, 1}, 10 * GiB},
        {"integrated, device-local sum wins", memory({{2 * GiB, true}, {4 * GiB, false}}), true,
         {0, 1}, 2 * GiB},
    };
    for (const Case& c : cases) {
        // The null pointer stands for a driver that reports no budget, so these results come from
        // the heap sizes alone.
        const MemoryBudget result = ComputeMemoryBudget(c.memory, nullptr, c.integrated);
        EXPECT_EQ(result.valid_heaps, c.heaps) << c.name;
        EXPECT_EQ(result.total_memory_budget, c.budget) << c.name;
    }

    // The driver's budget replaces the heap size before the reserve; usage matters on
    // integrated devices only.
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    budget.heapBudget[0] = 6 * GiB;
    budget.heapUsage[0] = 1 * GiB;
    budget.heapBudget[1] = 12 * GiB;
    budget.heapUsage[1] = 1 * GiB;
    // The 8 GiB heap is taken as 6 GiB, and one eighth of that is held back, which gives 5.25 GiB.
    // The 1 GiB of usage is not subtracted.
    EXPECT_EQ(ComputeMemoryBudget(memory({{8 * GiB, true}, {16 * GiB, false}}), &budget, false)
                  .total_memory_budget,
              6 * GiB - 6 * GiB / 8);
    // Both heaps count: 6 + 12 of budget, minus 1 + 1 already in use, minus the 8 GiB reserve,
    // gives 8 GiB. The same heaps without driver figures gave 10 GiB above.
    EXPECT_EQ(ComputeMemoryBudget(memory({{2 * GiB, true}, {16 * GiB, false}}), &budget, true)
                  .total_memory_budget,
              (6 + 12 - 2 - 8) * GiB);
}

// Commas and spaces separate tokens, and empty tokens between them are skipped. A token must match
// as a whole, so "mixedshaderext" sets nothing, and unknown words are ignored rather than reported
// through the result. Both "all" and "1" switch on the two flags together.
TEST(AmdPathsOff, ParsesTokensInAnyCase) {
    using Flags = AmdPathsOff::Flags;
    struct Case {
        const char* text;
        Flags expected;
    };
    const std::vector<Case> cases{
        {nullptr, {}},
        {"", {}},
        {"shaderext", {.mixed = false, .shaderext = true}},
        {"MIXED, ShaderExt", {.mixed = true, .shaderext = true}},
        {",,mixed,, ", {.mixed = true, .shaderext = false}},
        {"all", {.mixed = true, .shaderext = true}},
        {"1", {.mixed = true, .shaderext = true}},
        {"bogus", {}},
        {"mixedshaderext", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AmdPathsOff::Parse(c.text), c.expected) << (c.text ? c.text : "(null)");
    }
}

// Without an override the vendor decides: 0x8086 is off and 0x1002 is on. The "yes" row expects
// false, which is also the default for 0x8086, so it shows that the text does not count as "1" but
// not whether it forces the state off.
TEST(VertexInputDynamicState, OverrideFirstCharacterThenVendor) {
    struct Case {
        u32 vendor;
        const char* override_text;
        bool expected;
    };
    const std::vector<Case> cases{
        {0x8086, nullptr, false}, {0x8086, "1", true}, {0x8086, "yes", false},
        {0x1002, nullptr, true},  {0x10DE, "0", false}, {0x1002, "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UseVertexInputDynamicState(c.vendor, c.override_text), c.expected)
            << std::hex << c.vendor << " " << (c.override_text ? c.override_text : "(null)");
    }
}

// Extension negotiation over synthetic extension lists.
class Negotiation : public testing::Test {
protected:
    // The smallest set that lets a negotiation run to its end. It is returned by value so that
    // each test can append the optional extensions it is about.
    static std::vector<std::string> Required() {
        return {"VK_KHR_swapchain", "VK_KHR_push_descriptor", "VK_EXT_vertex_attribute_divisor",
                "VK_EXT_robustness2"};
    }
    // Turns on the three features that negotiation insists on, so that a test about something else
    // is not stopped early. Tests of the features themselves clear single bits in their own copy.
    static DeviceFeatureQuery FullRobustness() {
        DeviceFeatureQuery query;
        query.robustness2.robustBufferAccess2 = VK_TRUE;
        query.robustness2.robustImageAccess2 = VK_TRUE;
        query.robustness2.nullDescriptor = VK_TRUE;
        return query;
    }
    // Holds everything a test may inspect after the negotiation. The enabled names are copied as
    // strings because the extension list is local to Run, and they keep the order in which they
    // were added.
    struct Outcome {
        DeviceExtensionPlan plan;
        std::vector<std::string> enabled;
        std::string out;
        std::string err;
    };
    // Negotiates against a fresh list each time, so consecutive runs in one test do not influence
    // each other. The two streams are captured separately: tests look for announced choices in the
    // standard output and for refusals in the standard error.
    static Outcome Run(const DeviceExtensionRequest& request,
                       const DeviceFeatureQuery& query = FullRobustness()) {
        Outcome outcome;
        DeviceExtensionList list{request.available};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        outcome.plan = NegotiateDeviceExtensions(request, query, list);
        outcome.err = testing::internal::GetCapturedStderr();
        outcome.out = testing::internal::GetCapturedStdout();
        outcome.enabled.assign(list.Names().begin(), list.Names().end());
        return outcome;
    }
    static bool Has(const Outcome& o, std::string_view name) {
        return std::ranges::find(o.enabled, name) != o.enabled.end();
    }
};

// The offer lacks one required extension but includes an optional one. If negotiation carried on
// after the failure, the optional name would show up among the enabled ones.
TEST_F(Negotiation, FirstMissingRequiredExtensionStops) {
    DeviceExtensionRequest request{.available = {"VK_KHR_swapchain", "VK_KHR_push_descriptor",
                                                 "VK_EXT_vertex_attribute_divisor",
                                                 "VK_EXT_custom_border_color"}};
    const Outcome o = Run(request);
    EXPECT_EQ(o.plan.missing_extension, "VK_EXT_robustness2");
    // A substring search is enough here, since the log line may carry other text around the
    // message.
    EXPECT_NE(o.err.find("Extension VK_EXT_robustness2 unavailable."), std::string::npos);
    EXPECT_FALSE(Has(o, "VK_EXT_custom_border_color")) << "nothing after the missing one is tried";
}

TEST_F(Negotiation, RobustnessFeaturesAreRequiredInSequence) {
    const DeviceExtensionRequest request{.available = Required()};
    DeviceFeatureQuery query = FullRobustness();
    query.robustness2.robustImageAccess2 = VK_FALSE;
    query.robustness2.nullDescriptor = VK_FALSE;
    // Two features are missing at this point and only the first in the checking order is reported.
    // Once it is restored, the next run names the other one.
    EXPECT_EQ(Run(request, query).plan.missing_feature, "robustImageAccess2");
    query.robustness2.robustImageAccess2 = VK_TRUE;
    EXPECT_EQ(Run(request, query).plan.missing_feature, "nullDescriptor");
    EXPECT_TRUE(Run(request).plan.missing_feature.empty());
}

// The request is changed step by step, so each block inherits what the previous one set. The first
// goes by the vendor, the second overrides it with "1", and the third moves to a vendor that is on
// by default and forces it off with "0".
TEST_F(Negotiation, VertexInputDependsOnVendorAndOverride) {
    DeviceExtensionRequest request{.available = Required()};
    request.available.push_back("VK_EXT_vertex_input_dynamic_state");
    const std::string static_line =
        "GPU: static vertex input selected for vendor 0x%s "
        "(VARDENNE_VERTEX_INPUT_DYNAMIC_STATE=1 overrides)\n";
    // Works on a copy so that the template keeps its placeholder for the next call. The string's
    // replace returns a reference to the local copy, but the deduced return type drops the
    // reference, so the caller gets its own string.
    const auto line = [&static_line](const char* vendor) {
        std::string text = static_line;
        return text.replace(text.find("%s"), 2, vendor);
    };

    request.vendor_id = 0x8086;
    Outcome o = Run(request);
    EXPECT_FALSE(o.plan.flags.vertex_input_dynamic_state);
    EXPECT_FALSE(Has(o, "VK_EXT_vertex_input_dynamic_state"));
    EXPECT_EQ(o.out, line("8086"));

    request.vertex_input_override = "1";
    o = Run(request);
    EXPECT_TRUE(o.plan.flags.vertex_input_dynamic_state);
    // Silence is part of the contract: the line is printed when static vertex input is selected,
    // not when the dynamic state is used.
    EXPECT_TRUE(o.out.empty());

    request.vendor_id = 0x1002;
    request.vertex_input_override = "0";
    o = Run(request);
    EXPECT_FALSE(Has(o, "VK_EXT_vertex_input_dynamic_state"));
    EXPECT_EQ(o.out, line("1002"));
}

// The extension offer stays the same for the first two runs, so the differences between them come
// from the switches alone. The third run also withdraws the barycentrics extension.
TEST_F(Negotiation, AmdShaderExtensionsAndBarycentrics) {
    DeviceExtensionRequest request{.available = Required()};
    for (const char* name : {"VK_AMD_shader_explicit_vertex_parameter", "VK_AMD_gcn_shader",
                             "VK_AMD_shader_trinary_minmax", "VK_KHR_fragment_shader_barycentric",
                             "VK_AMD_mixed_attachment_samples"}) {
        request.available.push_back(name);
    }

    // An AMD device with the explicit-vertex-parameter extension needs no barycentrics.
    Outcome o = Run(request);
    EXPECT_TRUE(o.plan.flags.amd_shader_explicit_vertex_parameter);
    EXPECT_TRUE(o.plan.flags.amd_gcn_shader);
    EXPECT_TRUE(o.plan.flags.amd_shader_trinary_minmax);
    EXPECT_TRUE(o.plan.flags.amd_mixed_attachment_samples);
    EXPECT_FALSE(Has(o, "VK_KHR_fragment_shader_barycentric"));
    EXPECT_TRUE(o.out.empty());

    // AMD shader paths off: barycentrics instead, and the choice is printed.
    request.amd_paths_off = {.mixed = false, .shaderext = true};
    o = Run(request);
    for (const char* name : {"VK_AMD_shader_explicit_vertex_parameter", "VK_AMD_gcn_shader",
                             "VK_AMD_shader_trinary_minmax"}) {
        EXPECT_FALSE(Has(o, name)) << name;
    }
    EXPECT_TRUE(o.plan.flags.fragment_shader_barycentric);
    // The two switches are independent: turning off the shader extensions leaves mixed attachment
    // samples enabled.
    EXPECT_TRUE(Has(o, "VK_AMD_mixed_attachment_samples"));
    EXPECT_EQ(o.out, "GPU: fragment barycentrics: VK_KHR_fragment_shader_barycentric\n");

    // With the AMD path switched off and the KHR extension no longer offered, neither source of
    // barycentrics is left. That is announced as "none" and is not treated as a missing
    // requirement.
    std::erase(request.available, "VK_KHR_fragment_shader_barycentric");
    request.amd_paths_off = {.mixed = true, .shaderext = true};
    o = Run(request);
    EXPECT_FALSE(o.plan.flags.fragment_shader_barycentric);
    EXPECT_FALSE(Has(o, "VK_AMD_mixed_attachment_samples"));
    EXPECT_EQ(o.out, "GPU: fragment barycentrics: none\n");
}

// The layout extension is offered without its companion,
// VK_EXT_attachment_feedback_loop_dynamic_state. It must then be absent from the list as well as
// from the flags; if it stayed behind, the size below would be 6 instead of 4 + 1 = 5.
TEST_F(Negotiation, FeedbackLoopLayoutNeedsItsDynamicState) {
    DeviceExtensionRequest request{.available = Required()};
    request.available.push_back("VK_EXT_attachment_feedback_loop_layout");
    request.available.push_back("VK_EXT_depth_range_unrestricted");
    const Outcome o = Run(request);
    EXPECT_FALSE(o.plan.flags.attachment_feedback_loop);
    EXPECT_FALSE(Has(o, "VK_EXT_attachment_feedback_loop_layout"));
    // The extension tried next still lands behind the required ones.
    EXPECT_EQ(o.enabled.size(), Required().size() + 1);
    EXPECT_EQ(o.enabled.back(), std::string{"VK_EXT_depth_range_unrestricted"});
}

// The same offer is negotiated twice, and only the wave_stats request makes the difference for the
// executable properties. The AMD flag is checked in the second run only, so nothing is said here
// about its state without the request.
TEST_F(Negotiation, WaveStatsAddPipelineExecutableProperties) {
    DeviceExtensionRequest request{.available = Required()};
    request.available.push_back("VK_KHR_pipeline_executable_properties");
    request.available.push_back("VK_AMD_shader_info");
    EXPECT_FALSE(Run(request).plan.flags.pipeline_executable_properties);
    request.wave_stats = true;
    const Outcome o = Run(request);
    EXPECT_TRUE(o.plan.flags.pipeline_executable_properties);
    EXPECT_TRUE(o.plan.flags.amd_shader_info);
}

TEST_F(Negotiation, ProviderExtensionsAreNotAddedTwice) {
    std::vector<std::string> available = Required();
    available.push_back("VK_KHR_external_memory_fd");
    DeviceExtensionList list{available};
    ASSERT_TRUE(list.Add("VK_KHR_swapchain"));
    // The name is already in the list, so the call reports success without adding it again. This
    // is why two names remain at the end, although three calls with offered names succeeded.
    EXPECT_TRUE(list.AddUnique("VK_KHR_swapchain"));
    EXPECT_TRUE(list.AddUnique("VK_KHR_external_memory_fd"));
    // Keeps the output of the deliberate refusal away from the test log; its text is not checked.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(list.AddUnique("VK_KHR_not_offered"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(list.Names().size(), 2u);
}

// Names 0 to 95 fill the list, and 96 to 99 are refused although they are offered. The refusal is
// a false return plus a log line, so the loop can go on and count.
TEST_F(Negotiation, ListHoldsAtMost96Names) {
    std::vector<std::string> available;
    for (int i = 0; i < 100; ++i) {
        available.push_back("VK_TEST_extension_" + std::to_string(i));
    }
    DeviceExtensionList list{available};
    testing::internal::CaptureStderr();
    int accepted = 0;
    for (const std::string& name : available) {
        accepted += list.Add(name.c_str()) ? 1 : 0;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(accepted, 96);
    EXPECT_EQ(list.Names().size(), 96u);
    EXPECT_NE(err.find("VK_TEST_extension_96"), std::string::npos);
}

TEST(InstanceExtensions, CandidatesByWindowTypeFilteredByTheLoader) {
    using W = Frontend::WindowSystemType;
    // Imitates the list the loader would report. The structure is zeroed first and at most size -
    // 1 characters are copied, so even an overlong name would stay terminated.
    const auto offered = [](std::vector<const char*> names) {
        std::vector<vk::ExtensionProperties> list;
        for (const char* name : names) {
            vk::ExtensionProperties p{};
            std::strncpy(p.extensionName.data(), name, p.extensionName.size() - 1);
            list.push_back(p);
        }
        return list;
    };
    const auto all = offered({"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_KHR_win32_surface",
                              "VK_KHR_get_surface_capabilities2", "VK_EXT_debug_utils"});
    // Turns the C strings into std::string so that the comparisons look at the text; comparing the
    // raw pointers would fail for equal names. Comparing whole vectors also pins the order.
    const auto names = [](std::vector<const char*> v) {
        return std::vector<std::string>(v.begin(), v.end());
    };
    testing::internal::CaptureStderr();
    // No platform surface without a window; the generic surface extension stays because the
    // swapchain extension of every device depends on it.
    EXPECT_EQ(names(SelectInstanceExtensions(W::Headless, true, false, all)),
              (std::vector<std::string>{"VK_KHR_surface", "VK_EXT_debug_utils"}));
    EXPECT_EQ(names(SelectInstanceExtensions(W::X11, true, false, all)),
              (std::vector<std::string>{"VK_KHR_xlib_surface", "VK_KHR_surface",
                                        "VK_EXT_debug_utils"}));
    EXPECT_EQ(names(SelectInstanceExtensions(W::Windows, false, false, all)),
              (std::vector<std::string>{"VK_KHR_win32_surface", "VK_KHR_get_surface_capabilities2",
                                        "VK_KHR_surface"}));
    // One capture spans the three calls above. They ask only for extensions in the offered list,
    // so no message may appear.
    const std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(quiet.empty()) << quiet;

    testing::internal::CaptureStderr();
    // The third argument is true in this call only. It adds VK_EXT_swapchain_colorspace as a
    // candidate, which the loader list does not contain, so the name is dropped with an
    // information message and the result is the same as before.
    EXPECT_EQ(names(SelectInstanceExtensions(W::Headless, true, true, all)),
              (std::vector<std::string>{"VK_KHR_surface", "VK_EXT_debug_utils"}));
    // The offered list has no Wayland surface. Selection still returns the generic surface
    // extension, and the lack of presentation is reported as an error in the log rather than
    // through the return value.
    EXPECT_EQ(names(SelectInstanceExtensions(W::Wayland, false, false, all)),
              (std::vector<std::string>{"VK_KHR_surface"}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("<Info>"), std::string::npos);
    EXPECT_NE(err.find("Candidate instance extension VK_EXT_swapchain_colorspace is not available"),
              std::string::npos);
    EXPECT_NE(err.find("<Error>"), std::string::npos);
    EXPECT_NE(err.find("Presentation not supported on this platform"), std::string::npos);
}

// Validation severities are lowered by one step in the log: warnings become information, and both
// information and verbose become debug. Errors keep their level.
TEST(DebugMessages, SeverityLevelsAndMissingTexts) {
    EXPECT_EQ(DebugSeverityToLogLevel(VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT),
              spdlog::level::debug);
    EXPECT_EQ(DebugSeverityToLogLevel(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT),
              spdlog::level::debug);
    EXPECT_EQ(DebugSeverityToLogLevel(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT),
              spdlog::level::info);
    EXPECT_EQ(DebugSeverityToLogLevel(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT),
              spdlog::level::err);
    // A combined value is not a named enumerator, hence the cast. With both bits set the warning
    // level is expected, which fixes the order in which the bits are tested.
    EXPECT_EQ(DebugSeverityToLogLevel(static_cast<VkDebugUtilsMessageSeverityFlagBitsEXT>(
                  VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                  VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)),
              spdlog::level::info);

    // Value initialisation leaves pMessageIdName null, and the expected text shows "<null>" in its
    // place.
    VkDebugUtilsMessengerCallbackDataEXT data{};
    data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    data.pMessage = "something odd";
    testing::internal::CaptureStderr();
    const VkBool32 abort_call =
        DebugUtilsCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT,
                           VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    // Returning VK_FALSE tells the validation layer to let the Vulkan call that triggered the
    // message proceed.
    EXPECT_EQ(abort_call, VK_FALSE);
    EXPECT_NE(err.find("<Info>"), std::string::npos) << err;
    EXPECT_NE(err.find(": <null>: something odd\n"), std::string::npos) << err;
}

// Each stop is run in a child process and must end with exit code 23 as well as the right text.
// The patch number does not appear in the message: 1.2.198 is reported as 1.2.
TEST(FatalChecks, StopWithTheAssertionLine) {
    // An old loader (1.2, or 1.0 when it cannot even report a version) stops the start.
    EXPECT_EXIT(RequireInstanceVersion(VK_MAKE_API_VERSION(0, 1, 2, 198)),
                testing::ExitedWithCode(23),
                "Assertion Failed!\nVulkan 1.3 is required, but only 1.2 is supported by instance!");
    EXPECT_EXIT(RequireInstanceVersion(VK_API_VERSION_1_0), testing::ExitedWithCode(23),
                "but only 1.0 is supported by instance!");
    // Exactly 1.3.0 meets the minimum. This runs in the test process itself, so a wrong stop would
    // end the whole test program.
    RequireInstanceVersion(VK_MAKE_API_VERSION(0, 1, 3, 0));

    // The template text names the failed operation and adds the "Failed to" prefix; the plain form
    // below prints the result alone.
    EXPECT_EXIT(Check<"create timestamp query pool">(vk::Result::eErrorDeviceLost),
                testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed to create timestamp query pool: "
                "vk::Result=ErrorDeviceLost");
    EXPECT_EXIT(Check(vk::Result::eErrorOutOfDeviceMemory), testing::ExitedWithCode(23),
                "Assertion Failed!\nvk::Result=ErrorOutOfDeviceMemory");
    Check<"do nothing wrong">(vk::Result::eSuccess);
}

// Runs `body` in a child process with `name` set to `value`; the child reports on standard
// error what `body` returned and what it printed to standard output.
template <typename Body>
void ExpectInChild(const char* name, const char* value, Body body, const std::string& pattern) {
    EXPECT_EXIT(
        {
            setenv(name, value, 1);
            testing::internal::CaptureStdout();
            const std::string result = body();
            const std::string out = testing::internal::GetCapturedStdout();
            std::fprintf(stderr, "%s[%s]", result.c_str(), out.c_str());
            std::fflush(stderr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), pattern);
}

TEST(Switches, ReadOnceAndAnnouncedOnce) {
    // Two calls give the two leading digits, while the brackets hold the announcement exactly
    // once, so the second call must not print it again.
    ExpectInChild(
        "VARDENNE_FULL_BARRIERS", "1",
        [] {
            return std::string{Scheduler::FullBarriers() ? "1" : "0"} +
                   (Scheduler::FullBarriers() ? "1" : "0");
        },
        "^11\\[GPU: full barriers on \\(VARDENNE_FULL_BARRIERS=1\\)\n\\]$");
    // Only "1" is announced as on here; "yes" leaves the switch off and prints nothing, hence the
    // empty brackets.
    ExpectInChild(
        "VARDENNE_FULL_BARRIERS", "yes", [] { return std::to_string(Scheduler::FullBarriers()); },
        "^0\\[\\]$");
    ExpectInChild(
        "VARDENNE_AMD_PATHS_OFF", "shaderext",
        [] {
            // Reads twice to check that both calls return equal flags. The expected "011" stands
            // for mixed off, shaderext on, and both results equal.
            const AmdPathsOff::Flags first = AmdPathsOff::Current();
            const AmdPathsOff::Flags second = AmdPathsOff::Current();
            return std::to_string(first.mixed) + std::to_string(first.shaderext) +
                   std::to_string(first == second);
        },
        "^011\\[GPU: amd paths off: shaderext\n\\]$");
    // The announcement is built from the parsed flags and not from the given text: case and comma
    // are gone.
    ExpectInChild(
        "VARDENNE_AMD_PATHS_OFF", "Mixed, SHADEREXT",
        [] { return std::to_string(AmdPathsOff::Current().mixed); },
        "^1\\[GPU: amd paths off: mixed shaderext\n\\]$");
    ExpectInChild(
        "VARDENNE_AMD_PATHS_OFF", "bogus", [] { return std::to_string(AmdPathsOff::Current().Any()); },
        "^0\\[\\]$");
}

} // namespace
} // namespace vk_selection_test
} // namespace Vulkan
