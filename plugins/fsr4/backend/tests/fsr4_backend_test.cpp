// The FSR 4 backend's shader checks without a device: the binding contract of the slots, the
// validator in front of the walk, the walk's own refusals on broken modules, and the creation's
// argument checks. Modules are assembled from SPIR-V text by SPIRV-Tools.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spirv-tools/libspirv.hpp>

#include "ffx_fsr4_vk.h"
#include "fsr4_shader_layout.h"

namespace fsr4_backend_test {
namespace {

using Fsr4Vk::DescriptorKind;

// Turns SPIR-V text into words. The assembler checks the grammar but not Vulkan's rules, so tests
// can also build modules that the validator would refuse. Its messages are gathered in `errors`
// and shown with the text on failure. EXPECT_TRUE does not stop the test, so a caller then goes on
// with whatever words there are.
std::vector<std::uint32_t> Assemble(const std::string& text, spv_target_env env = SPV_ENV_VULKAN_1_2) {
    spvtools::SpirvTools tools{env};
    std::string errors;
    tools.SetMessageConsumer([&errors](spv_message_level_t, const char*, const spv_position_t&, const char* m) {
        errors += m;
    });
    std::vector<std::uint32_t> words;
    EXPECT_TRUE(tools.Assemble(text, &words)) << errors << "\n" << text;
    return words;
}

// A compute module "main" whose only resource is `declaration` (which defines %var), decorated
// with the set and binding.
std::string Module(const std::string& resource, unsigned set, unsigned binding, const std::string& extra = "") {
    // Decorations go before the types: lines of `resource` that decorate are moved up.
    std::string decorations;
    std::string declaration;
    std::size_t at = 0;
    while (at < resource.size()) {
        // A resource text must end with a newline. Without one, find gives npos, npos + 1 wraps to
        // 0, and the loop would start again from the front without end.
        const std::size_t end = resource.find('\n', at) + 1;
        const std::string line = resource.substr(at, end - at);
        (line.rfind("OpDecorate", 0) == 0 || line.rfind("OpMemberDecorate", 0) == 0 ? decorations : declaration) += line;
        at = end;
    }
    // The order follows SPIR-V's fixed module layout: capabilities, extensions, memory model,
    // entry point, execution mode, decorations, then types and variables. `extra` comes right
    // after the first capability, so it may add more capabilities followed by extensions. The
    // first "%void" in the text marks the end of the decorations, and tests use it as the place to
    // insert more.
    return "OpCapability Shader\n" + extra +
           "OpMemoryModel Logical GLSL450\n"
           "OpEntryPoint GLCompute %main \"main\"\n"
           "OpExecutionMode %main LocalSize 1 1 1\n"
           "OpDecorate %var DescriptorSet " +
           std::to_string(set) + "\nOpDecorate %var Binding " + std::to_string(binding) + "\n" + decorations +
           "%void = OpTypeVoid\n"
           "%fn = OpTypeFunction %void\n"
           "%float = OpTypeFloat 32\n"
           "%uint = OpTypeInt 32 0\n"
           "%one = OpConstant %uint 1\n"
           "%two = OpConstant %uint 2\n" +
           declaration +
           "%main = OpFunction %void None %fn\n"
           "%entry = OpLabel\n"
           "OpReturn\n"
           "OpFunctionEnd\n";
}

// The number before the format is the image type's Sampled operand: 2 makes it a storage image, 1
// an image read through a sampler. Only this operand and the format differ from kSampledImage.
const std::string kStorageImage =
    "%image = OpTypeImage %float 2D 0 0 0 2 Rgba16f\n"
    "%ptr = OpTypePointer UniformConstant %image\n"
    "%var = OpVariable %ptr UniformConstant\n";
const std::string kSampledImage =
    "%image = OpTypeImage %float 2D 0 0 0 1 Unknown\n"
    "%ptr = OpTypePointer UniformConstant %image\n"
    "%var = OpVariable %ptr UniformConstant\n";
// Image and sampler share one variable here, which the contract refuses even at binding 3, where a
// plain sampled image belongs.
const std::string kCombinedImage =
    "%image = OpTypeImage %float 2D 0 0 0 1 Unknown\n"
    "%combined = OpTypeSampledImage %image\n"
    "%ptr = OpTypePointer UniformConstant %combined\n"
    "%var = OpVariable %ptr UniformConstant\n";
const std::string kSampler =
    "%sampler = OpTypeSampler\n"
    "%ptr = OpTypePointer UniformConstant %sampler\n"
    "%var = OpVariable %ptr UniformConstant\n";
// The decorations name ids that are defined further down, which SPIR-V allows. Module moves these
// lines ahead of the types, so a resource can be kept as one string.
const std::string kStorageBuffer =
    "OpDecorate %block Block\nOpMemberDecorate %block 0 Offset 0\nOpDecorate %rt ArrayStride 4\n"
    "%rt = OpTypeRuntimeArray %uint\n"
    "%block = OpTypeStruct %rt\n"
    "%ptr = OpTypePointer StorageBuffer %block\n"
    "%var = OpVariable %ptr StorageBuffer\n";
// The older form of a storage buffer. It sits in the Uniform storage class like kUniformBuffer, so
// only the BufferBlock decoration tells the two apart; it has to be reported as StorageBuffer.
const std::string kBufferBlock =
    "OpDecorate %block BufferBlock\nOpMemberDecorate %block 0 Offset 0\nOpDecorate %rt ArrayStride 4\n"
    "%rt = OpTypeRuntimeArray %uint\n"
    "%block = OpTypeStruct %rt\n"
    "%ptr = OpTypePointer Uniform %block\n"
    "%var = OpVariable %ptr Uniform\n";
const std::string kUniformBuffer =
    "OpDecorate %block Block\nOpMemberDecorate %block 0 Offset 0\n"
    "%block = OpTypeStruct %float\n"
    "%ptr = OpTypePointer Uniform %block\n"
    "%var = OpVariable %ptr Uniform\n";
// The array length is the id of a constant, not a literal, so a reader must look up %one to learn
// that this is a single descriptor. kImageArray2 differs only in pointing at %two.
const std::string kImageArray1 =
    "%image = OpTypeImage %float 2D 0 0 0 2 Rgba16f\n"
    "%array = OpTypeArray %image %one\n"
    "%ptr = OpTypePointer UniformConstant %array\n"
    "%var = OpVariable %ptr UniformConstant\n";
const std::string kImageArray2 =
    "%image = OpTypeImage %float 2D 0 0 0 2 Rgba16f\n"
    "%array = OpTypeArray %image %two\n"
    "%ptr = OpTypePointer UniformConstant %array\n"
    "%var = OpVariable %ptr UniformConstant\n";

// One resource per module: the slot it is offered to, and whether the backend takes it.
TEST(Fsr4ShaderLayout, BindingContractOfTheSlots) {
    struct Case {
        const char* name;
        // Kept as a reference because the loop compares its address with that of kBufferBlock to
        // choose the target environment. A copy would make that comparison fail.
        const std::string& resource;
        unsigned set;
        unsigned binding;
        // 0 is the pre shader, 1 to 12 are the passes, 13 is post and 14 is sharpening; 16 is one
        // past the last slot.
        std::uint32_t slot;
        bool accepted;
        // Read only for accepted cases; the refused ones leave it at `{}`.
        DescriptorKind kind;
    };
    // Most refusals sit next to an accepted case and change one thing. For example, a storage
    // image is taken at binding 24 of slot 0, but not at 40, in set 1, or at 24 of slot 1. Binding
    // 32 depends on the slot: a storage buffer for slot 0, a storage image for slot 14.
    const Case cases[] = {
        {"pre storage image at 24", kStorageImage, 0, 24, 0, true, DescriptorKind::StorageImage},
        {"pre storage image at 40", kStorageImage, 0, 40, 0, false, {}},
        {"pre storage image in set 1", kStorageImage, 1, 24, 0, false, {}},
        {"pre storage image at 44", kStorageImage, 0, 44, 0, false, {}},
        {"pre storage image at a sampled binding", kStorageImage, 0, 5, 0, false, {}},
        {"post sampled image at 9", kSampledImage, 0, 9, 13, true, DescriptorKind::SampledImage},
        {"post sampled image at 21", kSampledImage, 0, 21, 13, false, {}},
        {"combined image sampler", kCombinedImage, 0, 3, 0, false, {}},
        {"sampler at 35", kSampler, 0, 35, 15, true, DescriptorKind::Sampler},
        {"sampler at 36", kSampler, 0, 36, 15, false, {}},
        {"storage buffer at 32 of pre", kStorageBuffer, 0, 32, 0, true, DescriptorKind::StorageBuffer},
        {"storage buffer at 32 of sharpening", kStorageBuffer, 0, 32, 14, false, {}},
        {"storage image at 32 of sharpening", kStorageImage, 0, 32, 14, true, DescriptorKind::StorageImage},
        {"uniform buffer at 43", kUniformBuffer, 0, 43, 0, true, DescriptorKind::UniformBuffer},
        {"uniform buffer at 34", kUniformBuffer, 0, 34, 14, true, DescriptorKind::UniformBuffer},
        {"uniform buffer at 33", kUniformBuffer, 0, 33, 0, false, {}},
        {"pass storage buffer at 3", kStorageBuffer, 0, 3, 7, true, DescriptorKind::StorageBuffer},
        {"pass buffer block at 1", kBufferBlock, 0, 1, 12, true, DescriptorKind::StorageBuffer},
        {"pass uniform buffer at 1", kUniformBuffer, 0, 1, 1, false, {}},
        {"pass storage buffer at 4", kStorageBuffer, 0, 4, 1, false, {}},
        {"pass storage image at 24", kStorageImage, 0, 24, 1, false, {}},
        {"array of one image", kImageArray1, 0, 24, 0, true, DescriptorKind::StorageImage},
        {"array of two images", kImageArray2, 0, 24, 0, false, {}},
        {"slot 16", kStorageImage, 0, 24, 16, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // BufferBlock exists up to SPIR-V 1.3, which Vulkan 1.1 modules use.
        const spv_target_env env = &c.resource == &kBufferBlock ? SPV_ENV_VULKAN_1_1 : SPV_ENV_VULKAN_1_2;
        const std::vector<std::uint32_t> words = Assemble(Module(c.resource, c.set, c.binding), env);
        Fsr4Vk::ShaderLayout layout;
        const VkResult result = Fsr4Vk::ReadShaderLayout(words, c.slot, nullptr, layout);
        // The C function takes a size in bytes, hence the factor 4. It must give the same result
        // as ReadShaderLayout for the same words, whether the module is taken or refused.
        EXPECT_EQ(ffxFsr4VkValidateShaderLayout(words.data(), words.size() * 4, c.slot, nullptr), result);
        if (!c.accepted) {
            EXPECT_EQ(result, VK_ERROR_INVALID_SHADER_NV);
            continue;
        }
        ASSERT_EQ(result, VK_SUCCESS);
        // A fatal check, because the lines below read bindings[0].
        ASSERT_EQ(layout.bindings.size(), 1u);
        EXPECT_EQ(layout.bindings[0].binding, c.binding);
        EXPECT_EQ(layout.bindings[0].kind, c.kind);
        // The list, the lookup by binding number and the set of present bindings must agree on the
        // one resource.
        EXPECT_EQ(layout.KindAt(c.binding), c.kind);
        EXPECT_EQ(layout.present.count(), 1u);
    }
}

// Spells out the whole table a second time, apart from the backend's own, for 16 slots and 51
// bindings. The range runs past 43, the last binding in use, so that None is checked beyond the
// end too. A change to the contract has to be made in both places.
TEST(Fsr4ShaderLayout, ExpectedDescriptorsOfEverySlot) {
    for (std::uint32_t slot = 0; slot < 16; ++slot) {
        const bool pass = slot >= 1 && slot <= 12;
        for (std::uint32_t binding = 0; binding <= 50; ++binding) {
            DescriptorKind want = DescriptorKind::None;
            if (pass) {
                // The passes use bindings 0 to 3 only, all of them storage buffers, and share
                // nothing with the table of the other four slots.
                want = binding <= 3 ? DescriptorKind::StorageBuffer : DescriptorKind::None;
            } else if (binding <= 20) {
                want = DescriptorKind::SampledImage;
            } else if (binding == 32) {
                // Tested before the range below because 32 lies inside it; swapping the two
                // branches would make 32 a storage image for all non-pass slots.
                want = slot == 14 ? DescriptorKind::StorageImage : DescriptorKind::StorageBuffer;
            } else if (binding <= 33) {
                // By now this means 21 to 31 and 33, as the lower bindings and 32 are already
                // handled.
                want = DescriptorKind::StorageImage;
            } else if (binding == 34 || binding == 43) {
                want = DescriptorKind::UniformBuffer;
            } else if (binding == 35) {
                // What is left, 36 to 42 and 44 to 50, keeps None.
                want = DescriptorKind::Sampler;
            }
            EXPECT_EQ(Fsr4Vk::ExpectedDescriptorKind(slot, binding), want) << "slot " << slot << " binding " << binding;
        }
    }
}

// Here the first resource fits its slot, and the module is refused for something else it declares
// or for its entry point name. WalkShaderLayout is called directly as well, which shows that the
// walk itself refuses these modules and does not depend on the validator.
TEST(Fsr4ShaderLayout, ModuleLevelRefusals) {
    const std::string two_buffers = kStorageBuffer + "%var2 = OpVariable %ptr StorageBuffer\n";
    std::string duplicate = Module(two_buffers, 0, 2);
    // Inserted before the first type, since decorations must come ahead of types. %var and %var2
    // then both sit at set 0, binding 2.
    duplicate.insert(duplicate.find("%void"), "OpDecorate %var2 DescriptorSet 0\nOpDecorate %var2 Binding 2\n");
    std::string unbound = Module(two_buffers, 0, 2);
    // %var2 gets a set but no binding, so there is no number under which it could be recorded.
    unbound.insert(unbound.find("%void"), "OpDecorate %var2 DescriptorSet 0\n");
    // The storage image at 24 is accepted for slot 0 on its own, so the push constant block is
    // what causes the refusal.
    const std::string push_constants =
        kStorageImage +
        "OpDecorate %pblock Block\nOpMemberDecorate %pblock 0 Offset 0\n"
        "%pblock = OpTypeStruct %uint\n%pptr = OpTypePointer PushConstant %pblock\n"
        "%push = OpVariable %pptr PushConstant\n";
    struct Case {
        const char* name;
        std::string text;
        std::uint32_t slot;
        // The entry point to look for; null stands for "main".
        const char* entry;
    };
    const Case cases[] = {
        {"two variables at one binding", duplicate, 1, nullptr},
        {"a resource without a binding", unbound, 1, nullptr},
        {"push constants", Module(push_constants, 0, 24), 0, nullptr},
        {"entry point of another name", Module(kStorageImage, 0, 24), 0, "fsr4_model_v07_i8_pass1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint32_t> words = Assemble(c.text);
        Fsr4Vk::ShaderLayout layout;
        EXPECT_EQ(Fsr4Vk::WalkShaderLayout(words, c.slot, c.entry, layout), VK_ERROR_INVALID_SHADER_NV);
        EXPECT_EQ(ffxFsr4VkValidateShaderLayout(words.data(), words.size() * 4, c.slot, c.entry),
                  VK_ERROR_INVALID_SHADER_NV);
    }
    // The named entry point is found.
    std::string named = Module(kStorageBuffer, 0, 0);
    // 6 is the length of "main" with its two quotes. Searching with the quotes skips the id %main,
    // so only the name changes.
    named.replace(named.find("\"main\""), 6, "\"fsr4_model_v07_i8_pass1\"");
    const std::vector<std::uint32_t> words = Assemble(named);
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(words.data(), words.size() * 4, 1, "fsr4_model_v07_i8_pass1"), VK_SUCCESS);
    // The same module with a null name is searched for "main", which it no longer has.
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(words.data(), words.size() * 4, 1, nullptr), VK_ERROR_INVALID_SHADER_NV);
}

TEST(Fsr4ShaderLayout, DeclaredDerivativesAreReported) {
    const std::string extra =
        "OpCapability ComputeDerivativeGroupLinearNV\nOpExtension \"SPV_NV_compute_shader_derivatives\"\n";
    std::string text = Module(kStorageBuffer, 0, 0, extra);
    // 15 is the length of "LocalSize 1 1 1". Linear derivative groups need a workgroup whose
    // invocation count is a multiple of four, so the size becomes 4 x 1 x 1; with a single
    // invocation the validator would refuse the module.
    text.replace(text.find("LocalSize 1 1 1"), 15, "LocalSize 4 1 1\nOpExecutionMode %main DerivativeGroupLinearNV");
    const std::vector<std::uint32_t> words = Assemble(text);
    Fsr4Vk::ShaderLayout layout;
    ASSERT_EQ(Fsr4Vk::ReadShaderLayout(words, 1, nullptr, layout), VK_SUCCESS);
    EXPECT_TRUE(layout.derivative_group_linear);
    EXPECT_FALSE(layout.derivative_group_quads);

    const std::vector<std::uint32_t> plain = Assemble(Module(kStorageBuffer, 0, 0));
    // `layout` still holds the flag from the module before, so this also checks that a read clears
    // old results.
    ASSERT_EQ(Fsr4Vk::ReadShaderLayout(plain, 1, nullptr, layout), VK_SUCCESS);
    EXPECT_FALSE(layout.derivative_group_linear);
}

// Type chains are followed at most 8 deep. Arrays of arrays of images are not valid for Vulkan,
// so this is the walk's own limit, checked without the validator.
TEST(Fsr4ShaderLayout, TypeChainsEndAtEightSteps) {
    for (const int arrays : {7, 8}) {
        SCOPED_TRACE(arrays);
        std::string declaration = "%image = OpTypeImage %float 2D 0 0 0 2 Rgba16f\n";
        std::string inner = "%image";
        // Wraps the image one array at a time: %a0 holds %image, %a1 holds %a0, and so on. All
        // lengths are 1, so the total stays at one descriptor and a refusal can only come from the
        // depth. `inner` ends as the outermost type, which the pointer uses.
        for (int i = 0; i < arrays; ++i) {
            declaration += "%a" + std::to_string(i) + " = OpTypeArray " + inner + " %one\n";
            inner = "%a" + std::to_string(i);
        }
        declaration += "%ptr = OpTypePointer UniformConstant " + inner + "\n%var = OpVariable %ptr UniformConstant\n";
        const std::vector<std::uint32_t> words = Assemble(Module(declaration, 0, 24));
        Fsr4Vk::ShaderLayout layout;
        // The pointer and seven arrays make eight steps.
        EXPECT_EQ(Fsr4Vk::WalkShaderLayout(words, 0, nullptr, layout),
                  arrays == 7 ? VK_SUCCESS : VK_ERROR_INVALID_SHADER_NV);
    }
}

TEST(Fsr4ShaderLayout, BrokenModulesAreRefused) {
    // Shown to be accepted first, so that the refusals below can be put down to the cut or the
    // patch.
    const std::vector<std::uint32_t> good = Assemble(Module(kStorageImage, 0, 24));
    Fsr4Vk::ShaderLayout layout;
    ASSERT_EQ(Fsr4Vk::WalkShaderLayout(good, 0, nullptr, layout), VK_SUCCESS);

    // Every shorter module is refused by the whole check; cuts inside an instruction by the walk
    // alone too.
    std::vector<bool> boundary(good.size() + 1, false);
    // The header takes five words. After it, the upper 16 bits of an instruction's first word give
    // its length in words, so adding them leads to the next instruction.
    for (std::size_t at = 5; at < good.size(); at += good[at] >> 16) {
        boundary[at] = true;
    }
    for (std::size_t size = 0; size < good.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_EQ(ffxFsr4VkValidateShaderLayout(good.data(), size * 4, 0, nullptr), VK_ERROR_INVALID_SHADER_NV);
        // A cut at a boundary leaves only whole instructions, which the walk alone is not required
        // to refuse. Sizes below 5 do not even hold the header and are left to the whole check.
        if (size >= 5 && !boundary[size]) {
            EXPECT_EQ(Fsr4Vk::WalkShaderLayout(std::span(good.data(), size), 0, nullptr, layout),
                      VK_ERROR_INVALID_SHADER_NV);
        }
    }
    // A size that is not a whole number of words.
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(good.data(), good.size() * 4 - 2, 0, nullptr), VK_ERROR_INVALID_SHADER_NV);
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(nullptr, 0, 0, nullptr), VK_ERROR_INVALID_SHADER_NV);

    struct Patch {
        const char* name;
        std::size_t word;
        std::uint32_t value;
    };
    // The first word of `OpCapability Shader` is 0x00020011: length 2, opcode 17. Keeping the low
    // half gives length 0, on which a careless walk would stay in place forever; 0xFFFF in the
    // upper half claims 65535 words, far past the end.
    const std::uint32_t first = good[5];
    // Word 0 is the magic number, here with its bytes reversed, word 3 the id bound and word 5 the
    // first instruction.
    const Patch patches[] = {
        {"magic", 0, 0x03022307},
        {"bound of 0", 3, 0},
        {"bound above 1048576", 3, 1048577},
        {"ids at the bound", 3, 2},  // every id of the module is 2 or more
        {"a word count of zero", 5, first & 0xFFFF},
        {"an instruction past the end", 5, (0xFFFFu << 16) | (first & 0xFFFF)},
    };
    for (const Patch& p : patches) {
        SCOPED_TRACE(p.name);
        // A fresh copy per patch, so that only one word differs from the good module.
        std::vector<std::uint32_t> words = good;
        words[p.word] = p.value;
        EXPECT_EQ(Fsr4Vk::WalkShaderLayout(words, 0, nullptr, layout), VK_ERROR_INVALID_SHADER_NV);
        EXPECT_EQ(ffxFsr4VkValidateShaderLayout(words.data(), words.size() * 4, 0, nullptr),
                  VK_ERROR_INVALID_SHADER_NV);
    }
}

TEST(Fsr4BackendCreate, ArgumentChecksWithoutADevice) {
    std::vector<std::byte> scratch(ffxFsr4VkGetScratchMemorySize());
    // Pins the exact size, so a change to what the scratch memory holds shows up here.
    EXPECT_EQ(ffxFsr4VkGetScratchMemorySize(), 3880928u);
    FfxFsr4Interface table;
    // Filled with a pattern so that the comparison with zero below proves that the failed creation
    // cleared the table.
    std::memset(&table, 0xAB, sizeof(table));
    FfxFsr4VkBackendDesc desc{};
    // Made-up handles that only have to be non-null. They name no real device, so the calls must
    // fail before handing them to Vulkan.
    desc.device = reinterpret_cast<VkDevice>(std::uintptr_t{1});
    desc.physicalDevice = reinterpret_cast<VkPhysicalDevice>(std::uintptr_t{1});
    desc.scratchMemory = scratch.data();
    // One byte less than the backend asks for.
    desc.scratchMemorySize = scratch.size() - 1;

    const FfxFsr4Interface zero{};
    EXPECT_EQ(ffxFsr4VkCreateContext(&desc, &table), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(std::memcmp(&table, &zero, sizeof(table)), 0);
    EXPECT_EQ(ffxFsr4VkCreateContext(nullptr, &table), VK_ERROR_INITIALIZATION_FAILED);
    // Back to the full size, so that the short scratch memory no longer accounts for the refusals
    // that follow.
    desc.scratchMemorySize = scratch.size();
    EXPECT_EQ(ffxFsr4VkCreateContext(&desc, nullptr), VK_ERROR_INITIALIZATION_FAILED);
    for (const bool null_device : {true, false}) {
        // Works on a copy, so one round clears only the device and the other only the physical
        // device.
        FfxFsr4VkBackendDesc d = desc;
        (null_device ? reinterpret_cast<void*&>(d.device) : reinterpret_cast<void*&>(d.physicalDevice)) = nullptr;
        EXPECT_EQ(ffxFsr4VkCreateContext(&d, &table), VK_ERROR_INITIALIZATION_FAILED);
    }

    // The direct functions refuse a null context.
    EXPECT_EQ(ffxFsr4VkBeginFrame(nullptr, 1), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(ffxFsr4VkRetireFrame(nullptr, 1), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(nullptr, nullptr), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(ffxFsr4VkDestroyContext(nullptr), VK_ERROR_INITIALIZATION_FAILED);
    // Starts at 7 to show that the call writes 0 even when it returns null.
    std::size_t size = 7;
    EXPECT_EQ(ffxFsr4VkGetModelInitializer(nullptr, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(Fsr4BackendCreate, SurfaceFormats) {
    const std::pair<std::uint32_t, VkFormat> formats[] = {
        {3, VK_FORMAT_R32G32B32A32_SFLOAT}, {4, VK_FORMAT_R16G16B16A16_SFLOAT}, {7, VK_FORMAT_R8_UINT},
        {8, VK_FORMAT_R32_UINT},           {10, VK_FORMAT_R8G8B8A8_UNORM},     {16, VK_FORMAT_B10G11R11_UFLOAT_PACK32},
        {18, VK_FORMAT_R16G16_SFLOAT},     {19, VK_FORMAT_R16G16_UINT},        {21, VK_FORMAT_R16_SFLOAT},
        {25, VK_FORMAT_R8_UNORM},          {28, VK_FORMAT_R32_SFLOAT},
    };
    std::uint32_t known = 0;
    // Counts the codes below 64 that map to a format. With the exact pairs checked afterwards, a
    // count of 11 means that no code outside the list is known; a new format needs an entry here.
    for (std::uint32_t code = 0; code < 64; ++code) {
        known += ffxFsr4VkFormat(code) != VK_FORMAT_UNDEFINED ? 1 : 0;
    }
    EXPECT_EQ(known, std::size(formats));
    for (const auto& [code, format] : formats) {
        EXPECT_EQ(ffxFsr4VkFormat(code), format) << code;
    }
}

} // namespace
} // namespace fsr4_backend_test
