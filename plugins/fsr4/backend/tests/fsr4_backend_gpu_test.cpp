// The FSR 4 backend on the software device (lavapipe), with the validation layer and its
// synchronization checks on, built from the synthetic model's asset folder: creation and its
// refusals, the external image table, constant staging, frame slots, the resource table, uploads
// and their staging buffers, and recorded work read back: network passes over buffers against a
// CPU reference of their int8 arithmetic, the pre pass over images, a copy, and image clears.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spirv-tools/libspirv.hpp>
#include <vulkan/vulkan.h>

#include "ffx_fsr4_vk.h"
#include "gpu_support/vulkan_harness.h"

namespace fsr4_backend_gpu_test {
namespace {

constexpr FfxFsr4ErrorCode kOk = FFX_FSR4_OK;

// A file that cannot be opened counts as a test failure but not an exit: the caller gets an empty
// vector and goes on. The stream buffer iterators read raw bytes, so whitespace and line ends
// survive.
std::vector<std::byte> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

// Copies the bytes into words of their own. Bytes after the last full word are dropped: 10 bytes
// give 2 words.
std::vector<std::uint32_t> Words(const std::vector<std::byte>& bytes) {
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// The synthetic model of one preset and tier, as the plug-in reads it.
struct Synthetic {
    // Indexed by slot: 0 is the pre pass, 1 to 12 the network passes, 13 post, 14 sharpening and
    // 15 exposure.
    std::array<std::vector<std::uint32_t>, FFX_FSR4_SHADER_COUNT> shaders;
    std::array<std::string, FFX_FSR4_SHADER_COUNT> entry_points;
    std::vector<std::byte> initializers;
    std::vector<std::byte> pre_pass_weights;
};

// Read once, on first use, and shared by the tests that follow in the process. The reference is
// const, so a test that needs a changed module, such as `CreationRefusals`, works on its own copy
// of the words.
const Synthetic& Assets() {
    static const Synthetic assets = [] {
        Synthetic s;
        const std::string dir = std::string(FSR4_SYNTHETIC_ASSETS) + "/";
        const std::string stem = dir + "fsr4_model_v07_i8_performance";
        s.shaders[0] = Words(ReadFile(stem + "_1080_pre.spv"));
        s.entry_points[0] = "main";
        for (int pass = 1; pass <= 12; ++pass) {
            s.shaders[pass] = Words(ReadFile(stem + "_1080_pass" + std::to_string(pass) + ".spv"));
            // Each network pass carries an entry point named after itself, while the full-layout
            // shaders use `main`. The names matter: giving pass 5 the name `main` is one of the
            // refusals tested below.
            s.entry_points[pass] = "fsr4_model_v07_i8_pass" + std::to_string(pass);
        }
        s.shaders[13] = Words(ReadFile(stem + "_1080_post.spv"));
        s.shaders[14] = Words(ReadFile(dir + "rcas.spv"));
        s.shaders[15] = Words(ReadFile(dir + "spd_auto_exposure.spv"));
        s.entry_points[13] = s.entry_points[14] = s.entry_points[15] = "main";
        s.initializers = ReadFile(stem + "_initializers.bin");
        s.pre_pass_weights = ReadFile(stem + "_pre_weights.bin");
        return s;
    }();
    return assets;
}

VkDevice Device() {
    return static_cast<VkDevice>(GpuTest::Device::Get().Raw().device);
}

VkPhysicalDevice Physical() {
    return static_cast<VkPhysicalDevice>(GpuTest::Device::Get().Raw().physical_device);
}

// A backend in scratch memory of its own, over the synthetic model unless the description is
// changed before creation.
class Backend {
public:
    // `change` runs after the description is complete and right before creation, so it can
    // override one field and leave the rest valid. The outcome goes to `result` instead of failing
    // here, which lets a test expect a refusal.
    explicit Backend(const std::function<void(FfxFsr4VkBackendDesc&)>& change = {}) : scratch_(FFX_FSR4_VK_SCRATCH_MEMORY_SIZE) {
        const Synthetic& s = Assets();
        FfxFsr4VkBackendDesc desc{};
        desc.device = Device();
        desc.physicalDevice = Physical();
        for (std::uint32_t i = 0; i < FFX_FSR4_SHADER_COUNT; ++i) {
            desc.shaders[i] = {s.shaders[i].data(), s.shaders[i].size() * 4, s.entry_points[i].c_str()};
        }
        desc.modelInitializer = s.initializers.data();
        desc.modelInitializerSize = s.initializers.size();
        desc.prePassWeights = s.pre_pass_weights.data();
        desc.prePassWeightsSize = s.pre_pass_weights.size();
        desc.scratchMemory = scratch_.data();
        desc.scratchMemorySize = scratch_.size();
        if (change) {
            change(desc);
        }
        result = ffxFsr4VkCreateContext(&desc, &table);
    }
    // The effect context goes first, then the backend context. After a refused creation there is
    // nothing to destroy and the table holds no function to call. `scratch_` outlives this body,
    // as members are released after it.
    ~Backend() {
        if (result == VK_SUCCESS) {
            table.cbDestroyBackendCtx(&table, 0);
            ffxFsr4VkDestroyContext(table.backendContext);
        }
    }
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    FfxFsr4Interface* operator->() {
        return &table;
    }
    FfxFsr4Interface* iface() {
        return &table;
    }
    FfxFsr4VkContext* context() {
        return table.backendContext;
    }
    // Creates the effect context: the sixteen pipelines.
    void CreateEffect() {
        // Starts at a wrong value so that the check for 0 proves the call wrote it. A failed
        // `ASSERT` leaves this helper, not the test that called it.
        std::uint32_t id = 99;
        ASSERT_EQ(table.cbCreateBackendCtx(&table, FFX_FSR4_EFFECT, &id), kOk);
        EXPECT_EQ(id, 0u);
    }
    // With `data`, creation also queues an upload that is carried out by the next `Execute`. A
    // failed creation is recorded as a test failure and the handle is returned all the same.
    FfxFsr4ResourceHandle Buffer(std::uint64_t size, const void* data = nullptr) {
        FfxFsr4CreateResourceDesc desc{};
        desc.type = FFX_FSR4_RESOURCE_BUFFER;
        desc.size = size;
        desc.initialData = data;
        FfxFsr4ResourceHandle handle = FFX_FSR4_NO_RESOURCE;
        EXPECT_EQ(table.cbCreateRes(&table, &desc, 0, &handle), kOk);
        return handle;
    }
    FfxFsr4ResourceHandle Image(std::uint32_t format, std::uint32_t width, std::uint32_t height) {
        FfxFsr4CreateResourceDesc desc{};
        desc.type = FFX_FSR4_RESOURCE_TEXTURE_2D;
        desc.format = format;
        desc.width = width;
        desc.height = height;
        FfxFsr4ResourceHandle handle = FFX_FSR4_NO_RESOURCE;
        EXPECT_EQ(table.cbCreateRes(&table, &desc, 0, &handle), kOk);
        return handle;
    }
    FfxFsr4ErrorCode Schedule(const FfxFsr4GpuJob& job) {
        return table.cbScheduleJob(&table, &job);
    }
    // Queues a clear; nothing happens until `Execute`. The colour is given as floats for integer
    // images too, and a buffer is filled with zeros whatever it says, as `UploadThenCopyAndClear`
    // shows.
    FfxFsr4ErrorCode Clear(FfxFsr4ResourceHandle target, std::array<float, 4> color) {
        FfxFsr4GpuJob job{};
        job.kind = FFX_FSR4_JOB_CLEAR;
        job.clear.target = target;
        std::memcpy(job.clear.color, color.data(), sizeof(job.clear.color));
        return Schedule(job);
    }
    // Executes the scheduled jobs into a command buffer, then `after` records into the same one;
    // the buffer is submitted and waited for.
    FfxFsr4ErrorCode Execute(const std::function<void(VkCommandBuffer)>& after = {}) {
        FfxFsr4ErrorCode result = kOk;
        GpuTest::RunCommands([&](void* raw) {
            const auto cmd = static_cast<VkCommandBuffer>(raw);
            result = table.cbExecuteJobs(&table, cmd, 0);
            // Runs even when the jobs failed. `ReadOnlyImageBoundForWritingFails` needs this to
            // return its image within the same command buffer.
            if (after) {
                after(cmd);
            }
        });
        return result;
    }
    std::uint64_t MemoryUsage() {
        std::uint64_t bytes = 0;
        EXPECT_EQ(table.cbGetEffectGpuMemUsage(&table, 0, &bytes), kOk);
        return bytes;
    }
    // `first` and `count` are in elements of `T`, not bytes. If mapping gives no pointer, the
    // result is zeros next to the recorded failure. Device writes need `ToHost` in the command
    // buffer that made them before they can be read here.
    template <typename T>
    std::vector<T> Read(FfxFsr4ResourceHandle buffer, std::size_t count, std::size_t first = 0) {
        void* data = nullptr;
        EXPECT_EQ(table.cbMapRes(&table, buffer, &data), kOk);
        std::vector<T> out(count);
        if (data != nullptr) {
            std::memcpy(out.data(), static_cast<const T*>(data) + first, count * sizeof(T));
        }
        EXPECT_EQ(table.cbUnmapRes(&table, buffer), kOk);
        return out;
    }

    // Stays an error until creation has answered, so the destructor does not act on a backend that
    // was not made.
    VkResult result = VK_ERROR_UNKNOWN;
    FfxFsr4Interface table{};

private:
    std::vector<std::byte> scratch_;
};

// Makes the work recorded so far visible to the host.
void ToHost(VkCommandBuffer cmd) {
    // Waiting for the submission alone does not make device writes visible to the host; Vulkan
    // wants a barrier to the host stage as well. It has to be recorded after the work, so tests
    // pass this function to `Execute`.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// States how the caller's image is found and how it must be left. Both are the same here, so after
// unregistering the image is back in the layout the harness knows, and `GpuTest::ReadImage` can
// work on it.
FfxFsr4VkExternalImageState Declared(const GpuTest::TestImage& image, VkAccessFlags access) {
    FfxFsr4VkExternalImageState state{};
    state.structSize = sizeof(state);
    state.image = reinterpret_cast<VkImage>(image.image);
    state.view = reinterpret_cast<VkImageView>(image.view);
    state.layout = state.finalLayout = image.layout;
    state.stageMask = state.finalStageMask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    state.accessMask = state.finalAccessMask = access;
    return state;
}

// `resource` is the view, the key by which registration finds the state given by `Declared`; the
// two have to be built from the same image. The format is fixed, so it suits the `Rgba16Float`
// images used below.
FfxFsr4Resource Record(const GpuTest::TestImage& image, std::uint32_t state) {
    FfxFsr4Resource record{};
    record.resource = reinterpret_cast<void*>(image.view);
    record.type = FFX_FSR4_RESOURCE_TEXTURE_2D;
    record.format = FFX_FSR4_FORMAT_R16G16B16A16_FLOAT;
    record.width = image.width;
    record.height = image.height;
    record.depth = record.mipCount = 1;
    record.usage = image.usage;
    record.state = state;
    return record;
}

// A half float has 1 sign bit, 5 exponent bits and 10 mantissa bits. 0x3800 has exponent 14 and
// mantissa 0: with the implied bit that is 1024 times 2 to the power 14 - 25, or 0.5.
float HalfToFloat(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    const float sign = (h & 0x8000) ? -1.0f : 1.0f;
    // Exponent 0 has no implied bit: zero and the subnormal numbers, in steps of 2 to the power
    // -24.
    if (exponent == 0) {
        return sign * std::ldexp(static_cast<float>(mantissa), -24);
    }
    if (exponent == 31) {
        return mantissa ? NAN : sign * INFINITY;
    }
    return sign * std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
}

// Each test gets a backend over the synthetic model, released before the test's validation
// messages are checked.
class Fsr4BackendGpuTest : public GpuTest::VulkanTest {
protected:
    // The base set-up comes first, then the backend. A failed creation ends the test before its
    // body runs, so the tests may use `Made()` without a check.
    void SetUp() override {
        GpuTest::VulkanTest::SetUp();
        made_.emplace();
        ASSERT_EQ(made_->result, VK_SUCCESS);
    }
    void TearDown() override {
        made_.reset();
        GpuTest::VulkanTest::TearDown();
    }
    Backend& Made() {
        return *made_;
    }

private:
    std::optional<Backend> made_;
};

// ---------------------------------------------------------------------------------------------

TEST_F(Fsr4BackendGpuTest, BuildsTheSyntheticModel) {
    // The order of the steps counts: the effect is refused under another number, created once, and
    // refused a second time, and the pipelines are asked for after that.
    Backend& backend = Made();
    FfxFsr4Interface& t = backend.table;
    ASSERT_NE(t.backendContext, nullptr);
    // The context lives in the caller's scratch memory.
    const auto* scratch = static_cast<const std::byte*>(t.scratchMemory);
    const auto* context = reinterpret_cast<const std::byte*>(t.backendContext);
    EXPECT_GE(context, scratch);
    EXPECT_LT(context, scratch + t.scratchMemorySize);
    EXPECT_EQ(t.scratchMemorySize, 3880928u);
    // Reads the start of the table as 24 pointers in a row, so a callback left unset shows up by
    // its position. Moving or adding fields there changes what this loop sees.
    void* const* slots = reinterpret_cast<void* const*>(&t);
    for (int i = 0; i < 24; ++i) {
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    }
    EXPECT_EQ(t.cbGetSDKVersion(&t), 0x800000u);

    std::size_t size = 0;
    const void* initializers = ffxFsr4VkGetModelInitializer(backend.context(), &size);
    // Must hold before the comparison, which reads that many bytes from both sides.
    ASSERT_EQ(size, 89216u);
    EXPECT_EQ(std::memcmp(initializers, Assets().initializers.data(), size), 0);
    EXPECT_NE(initializers, Assets().initializers.data());  // a private copy
    ASSERT_NE(ffxFsr4VkGetPrePassWeights(backend.context(), &size), nullptr);
    EXPECT_EQ(size, 1024u);

    FfxFsr4DeviceCaps caps{};
    ASSERT_EQ(t.cbGetDeviceCaps(&t, &caps), kOk);
    EXPECT_EQ(caps.shaderModel, 100u);
    EXPECT_EQ(caps.fp16Supported, 1u);
    EXPECT_EQ(caps.int8DotProductSupported, 1u);

    std::uint32_t id = 0;
    EXPECT_EQ(t.cbCreateBackendCtx(&t, 21, &id), FFX_FSR4_ERROR_INVALID_ARGUMENT);
    backend.CreateEffect();
    EXPECT_EQ(t.cbCreateBackendCtx(&t, FFX_FSR4_EFFECT, &id), FFX_FSR4_ERROR_INVALID_ARGUMENT);

    // One lookup: a name and a pass number go in, an outcome and a pipeline handle come out.
    // Handles are the slot plus one, so 0 is left to mean no pipeline.
    struct Name {
        const char* name;
        std::uint32_t pass;
        FfxFsr4ErrorCode result;
        FfxFsr4Pipeline pipeline;
    };
    // A known name decides alone: `FSR4_PRE` with pass 9 still gives slot 0, handle 1. A name with
    // a number gives that slot, so `pass7` leads to handle 8 although the pass is 0. Without a
    // number in the name, or without a name, the pass counts: 12 gives 13. 99 and 16 lie beyond
    // the sixteen slots.
    const Name names[] = {
        {"FSR4_PRE", 9, kOk, 1},         {"FSR4_POST", 9, kOk, 14},         {"FSR4_RCAS", 0, kOk, 15},
        {"FSR4_SPD", 0, kOk, 16},        {"fsr4_model_v07_i8_pass7", 0, kOk, 8},
        {nullptr, 3, kOk, 4},            {"PASS", 12, kOk, 13},             {"PASS99", 0, FFX_FSR4_ERROR_OUT_OF_RANGE, 0},
        {nullptr, 16, FFX_FSR4_ERROR_OUT_OF_RANGE, 0},
    };
    for (const Name& n : names) {
        SCOPED_TRACE(n.name != nullptr ? n.name : "(null)");
        // A leftover 77 would show that a failed lookup did not reset the handle.
        FfxFsr4Pipeline pipeline = 77;
        EXPECT_EQ(t.cbCreatePipeline(&t, FFX_FSR4_EFFECT, n.pass, n.name, 0, &pipeline), n.result);
        EXPECT_EQ(pipeline, n.pipeline);
        EXPECT_EQ(t.cbDestroyPipeline(&t, &pipeline, 0), kOk);
        EXPECT_EQ(pipeline, 0u);
    }
}

// Each row changes one thing in a description that is otherwise the working one from `Backend`, so
// the expected code can be put down to that change. A refused creation must also leave the
// interface table zero.
TEST_F(Fsr4BackendGpuTest, CreationRefusals) {
    // A pass module that declares compute derivatives, which this device does not offer.
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_2};
    // The module is complete and names pass 1's own entry point, so the missing device feature is
    // what it is refused for, rather than its name or bindings.
    std::vector<std::uint32_t> derivatives;
    ASSERT_TRUE(tools.Assemble(
        "OpCapability Shader\n"
        "OpCapability ComputeDerivativeGroupLinearNV\n"
        "OpExtension \"SPV_NV_compute_shader_derivatives\"\n"
        "OpMemoryModel Logical GLSL450\n"
        "OpEntryPoint GLCompute %main \"fsr4_model_v07_i8_pass1\"\n"
        "OpExecutionMode %main LocalSize 4 1 1\n"
        "OpExecutionMode %main DerivativeGroupLinearNV\n"
        "%void = OpTypeVoid\n%fn = OpTypeFunction %void\n"
        "%main = OpFunction %void None %fn\n%entry = OpLabel\nOpReturn\nOpFunctionEnd\n",
        &derivatives));
    // The pre module with its storage image moved from binding 24 to 40.
    std::vector<std::uint32_t> moved = Assets().shaders[0];
    bool patched = false;
    // The same walk over the instruction stream that the backend makes: past the five header
    // words, then from one instruction to the next by the length in the upper half of its first
    // word.
    for (std::size_t at = 5; at < moved.size(); at += moved[at] >> 16) {
        if ((moved[at] & 0xFFFF) == 71 && moved[at + 2] == 33 && moved[at + 3] == 24) {  // OpDecorate Binding 24
            // 40 lies in the gap from 36 to 42, where the full layout allows no descriptor.
            moved[at + 3] = 40;
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    // Two whole words are stored although 6 bytes are declared, so a reader that rounds the size
    // up stays inside the array. The case is about a size that is not a multiple of four.
    const std::uint32_t six_bytes[2] = {0x07230203, 0};

    struct Case {
        const char* name;
        std::function<void(FfxFsr4VkBackendDesc&)> change;
        VkResult result;
    };
    // Broken shaders give the shader error, missing model data or memory the initialization error,
    // and a module asking for an absent feature a code of its own. The cut module loses its last 8
    // bytes, two words, and the scratch size is one byte short.
    const Case cases[] = {
        {"a module that declares derivatives",
         [&](FfxFsr4VkBackendDesc& d) { d.shaders[1] = {derivatives.data(), derivatives.size() * 4, "fsr4_model_v07_i8_pass1"}; },
         VK_ERROR_FEATURE_NOT_PRESENT},
        {"pre's storage image at binding 40",
         [&](FfxFsr4VkBackendDesc& d) { d.shaders[0] = {moved.data(), moved.size() * 4, nullptr}; },
         VK_ERROR_INVALID_SHADER_NV},
        {"a shader of 6 bytes", [&](FfxFsr4VkBackendDesc& d) { d.shaders[2] = {six_bytes, 6, nullptr}; },
         VK_ERROR_INVALID_SHADER_NV},
        {"a size without words", [](FfxFsr4VkBackendDesc& d) { d.shaders[2].code = nullptr; },
         VK_ERROR_INVALID_SHADER_NV},
        {"a cut module", [](FfxFsr4VkBackendDesc& d) { d.shaders[13].size -= 8; }, VK_ERROR_INVALID_SHADER_NV},
        {"a pass under another entry point", [](FfxFsr4VkBackendDesc& d) { d.shaders[5].entryPoint = "main"; },
         VK_ERROR_INVALID_SHADER_NV},
        {"initializers without a size", [](FfxFsr4VkBackendDesc& d) { d.modelInitializerSize = 0; },
         VK_ERROR_INITIALIZATION_FAILED},
        {"weights without bytes", [](FfxFsr4VkBackendDesc& d) { d.prePassWeights = nullptr; },
         VK_ERROR_INITIALIZATION_FAILED},
        {"scratch memory too small", [](FfxFsr4VkBackendDesc& d) { d.scratchMemorySize = 3880927; },
         VK_ERROR_INITIALIZATION_FAILED},
    };
    const FfxFsr4Interface zero{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Backend backend(c.change);
        EXPECT_EQ(backend.result, c.result);
        EXPECT_EQ(std::memcmp(&backend.table, &zero, sizeof(zero)), 0);
    }

    // Shaders 14 and 15 may be absent; 0 to 13 are needed for the effect's pipelines.
    Backend optional([](FfxFsr4VkBackendDesc& d) { d.shaders[14] = d.shaders[15] = {}; });
    ASSERT_EQ(optional.result, VK_SUCCESS);
    // The effect comes up with those two slots empty; what is missing shows when the pipeline is
    // asked for by name. The name is known, so the code differs from the out-of-range answer given
    // to `PASS99`.
    optional.CreateEffect();
    FfxFsr4Pipeline pipeline = 0;
    EXPECT_EQ(optional->cbCreatePipeline(optional.iface(), FFX_FSR4_EFFECT, 0, "FSR4_RCAS", 0, &pipeline),
              FFX_FSR4_ERROR_INVALID_ARGUMENT);
    // A missing post shader passes creation and fails later, when the effect's pipelines are
    // built.
    Backend without_post([](FfxFsr4VkBackendDesc& d) { d.shaders[13] = {}; });
    ASSERT_EQ(without_post.result, VK_SUCCESS);
    std::uint32_t id = 0;
    EXPECT_EQ(without_post->cbCreateBackendCtx(without_post.iface(), FFX_FSR4_EFFECT, &id), FFX_FSR4_ERROR_BACKEND_API);
}

// Covers the records the caller makes of its own images: how many fit, how one is replaced, which
// are refused and how long they last. The handles are made-up numbers, which works as long as no
// job is executed.
TEST_F(Fsr4BackendGpuTest, ExternalImageTable) {
    Backend& backend = Made();
    FfxFsr4VkContext* c = backend.context();
    // Only the records are kept here; nothing reaches Vulkan.
    const auto state = [](std::uintptr_t view) {
        FfxFsr4VkExternalImageState s{};
        s.structSize = 48;
        s.image = reinterpret_cast<VkImage>(std::uintptr_t{0x1000});
        s.view = reinterpret_cast<VkImageView>(view);
        s.layout = s.finalLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        s.stageMask = s.finalStageMask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        s.accessMask = s.finalAccessMask = VK_ACCESS_SHADER_READ_BIT;
        return s;
    };
    ASSERT_EQ(ffxFsr4VkBeginFrame(c, 1), VK_SUCCESS);
    // Eight views fill the table. They share one image, which shows that the view alone tells
    // entries apart.
    for (std::uintptr_t view = 1; view <= 8; ++view) {
        const FfxFsr4VkExternalImageState s = state(view);
        ASSERT_EQ(ffxFsr4VkSetExternalImageState(c, &s), VK_SUCCESS);
    }
    FfxFsr4VkExternalImageState ninth = state(9);
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(c, &ninth), VK_ERROR_OUT_OF_POOL_MEMORY);
    // The same view again replaces its entry, full table or not.
    FfxFsr4VkExternalImageState again = state(3);
    again.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(c, &again), VK_SUCCESS);

    struct Bad {
        const char* name;
        std::function<void(FfxFsr4VkExternalImageState&)> change;
    };
    const Bad bad[] = {
        {"struct size 40", [](auto& s) { s.structSize = 40; }},
        {"no image", [](auto& s) { s.image = VK_NULL_HANDLE; }},
        {"no view", [](auto& s) { s.view = VK_NULL_HANDLE; }},
        {"no stages", [](auto& s) { s.stageMask = 0; }},
        {"no final stages", [](auto& s) { s.finalStageMask = 0; }},
        {"final layout undefined", [](auto& s) { s.finalLayout = VK_IMAGE_LAYOUT_UNDEFINED; }},
        {"final layout preinitialized", [](auto& s) { s.finalLayout = VK_IMAGE_LAYOUT_PREINITIALIZED; }},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        // View 3 is already in the table and its plain record would be accepted, so the refusal
        // comes from the single field that `change` spoils.
        FfxFsr4VkExternalImageState s = state(3);
        b.change(s);
        EXPECT_EQ(ffxFsr4VkSetExternalImageState(c, &s), VK_ERROR_VALIDATION_FAILED_EXT);
    }

    // A registration names a declared view.
    FfxFsr4Resource record{};
    record.resource = reinterpret_cast<void*>(std::uintptr_t{12});
    record.type = FFX_FSR4_RESOURCE_TEXTURE_2D;
    record.format = FFX_FSR4_FORMAT_R16G16B16A16_FLOAT;
    record.width = record.height = 8;
    FfxFsr4ResourceHandle handle = 5;
    EXPECT_EQ(backend->cbRegisterRes(backend.iface(), &record, 0, &handle), FFX_FSR4_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(handle, FFX_FSR4_NO_RESOURCE);
    // View 3 is declared, which leaves the format as the reason for this refusal.
    record.resource = reinterpret_cast<void*>(std::uintptr_t{3});
    record.format = 99;
    EXPECT_EQ(backend->cbRegisterRes(backend.iface(), &record, 0, &handle), FFX_FSR4_ERROR_INVALID_ARGUMENT);
    record.resource = nullptr;  // an absent resource: no entry, success
    // The format is still 99: an absent resource is accepted whatever the other fields hold.
    EXPECT_EQ(backend->cbRegisterRes(backend.iface(), &record, 0, &handle), kOk);
    EXPECT_EQ(handle, FFX_FSR4_NO_RESOURCE);

    // The next frame declares its images anew.
    ASSERT_EQ(ffxFsr4VkRetireFrame(c, 1), VK_SUCCESS);
    ASSERT_EQ(ffxFsr4VkBeginFrame(c, 2), VK_SUCCESS);
    // Refused in frame 1 for lack of room; accepted now, so the eight earlier entries are gone.
    EXPECT_EQ(ffxFsr4VkSetExternalImageState(c, &ninth), VK_SUCCESS);
    ASSERT_EQ(ffxFsr4VkRetireFrame(c, 2), VK_SUCCESS);
}

// Constants are handed out from a ring divided among the frame slots, 524,288 bytes to each.
// Within a slot the offsets grow with each accepted call, and refused calls must not move them.
TEST_F(Fsr4BackendGpuTest, ConstantStaging) {
    Backend& backend = Made();
    std::vector<std::byte> bytes(600000, std::byte{7});
    FfxFsr4ConstantBuffer staged{};
    const auto stage = [&](std::uint32_t size) { return backend->cbStageCbuf(backend.iface(), bytes.data(), size, &staged); };
    EXPECT_EQ(stage(64), FFX_FSR4_ERROR_INVALID_ARGUMENT);  // no current slot
    ASSERT_EQ(ffxFsr4VkBeginFrame(backend.context(), 1), VK_SUCCESS);
    // These three exceed a slot's region or ask for nothing, and get the size error. The first
    // accepted call still starts at offset 0.
    EXPECT_EQ(stage(600000), FFX_FSR4_ERROR_INVALID_SIZE);
    EXPECT_EQ(stage(524289), FFX_FSR4_ERROR_INVALID_SIZE);
    EXPECT_EQ(stage(0), FFX_FSR4_ERROR_INVALID_SIZE);
    ASSERT_EQ(stage(200000), kOk);
    EXPECT_EQ(staged.offset, 0u);
    EXPECT_EQ(staged.size, 200000u);
    ASSERT_EQ(stage(200000), kOk);
    // 200,000 rounded up to the next multiple of 256 is 200,192.
    EXPECT_EQ(staged.offset, 200192u);
    // The next offset would be 400,384, and 200,000 more passes the region's end at 524,288. The
    // size itself is valid, so the answer is out of range, not invalid size.
    EXPECT_EQ(stage(200000), FFX_FSR4_ERROR_OUT_OF_RANGE);
    // What still fits goes on at the next multiple of 256.
    ASSERT_EQ(stage(104), kOk);
    EXPECT_EQ(staged.offset, 400384u);

    // The second slot's region begins 524,288 bytes into the ring.
    ASSERT_EQ(backend.Execute(), kOk);
    // Executing ended frame 1's turn as current without retiring it, so frame 2 has to take
    // another slot.
    ASSERT_EQ(ffxFsr4VkBeginFrame(backend.context(), 2), VK_SUCCESS);
    ASSERT_EQ(stage(16), kOk);
    EXPECT_EQ(staged.offset, 524288u);
    ASSERT_EQ(ffxFsr4VkRetireFrame(backend.context(), 2), VK_SUCCESS);
}

// Three slots allow three frames in flight. A frame is begun, becomes the current one, is executed
// and so stops being current, and gives up its slot when a retire reaches its number. The staging
// offset shows which slot is in use.
TEST_F(Fsr4BackendGpuTest, FrameSlots) {
    Backend& backend = Made();
    FfxFsr4VkContext* c = backend.context();
    const std::byte constants[16] = {};
    FfxFsr4ConstantBuffer staged{};
    const auto stage = [&] { return backend->cbStageCbuf(backend.iface(), constants, 16, &staged); };

    for (std::uint64_t frame = 1; frame <= 3; ++frame) {
        ASSERT_EQ(ffxFsr4VkBeginFrame(c, frame), VK_SUCCESS);
        EXPECT_EQ(ffxFsr4VkBeginFrame(c, frame + 10), VK_ERROR_VALIDATION_FAILED_EXT);  // one is current
        ASSERT_EQ(stage(), kOk);
        // Frames 1 to 3 stage at 0, 524,288 and 1,048,576.
        EXPECT_EQ(staged.offset, (frame - 1) * 524288u);
        ASSERT_EQ(backend.Execute(), kOk);  // ends the slot's turn as current
        EXPECT_EQ(stage(), FFX_FSR4_ERROR_INVALID_ARGUMENT);
    }
    // All three slots in use: 1, and nothing changes.
    EXPECT_EQ(ffxFsr4VkBeginFrame(c, 4), VK_NOT_READY);
    EXPECT_EQ(stage(), FFX_FSR4_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ffxFsr4VkBeginFrame(c, 4), VK_NOT_READY);

    // Retiring frame 1 frees its slot, the first one, which is taken again with its constants reset.
    ASSERT_EQ(ffxFsr4VkRetireFrame(c, 1), VK_SUCCESS);
    ASSERT_EQ(ffxFsr4VkBeginFrame(c, 4), VK_SUCCESS);
    ASSERT_EQ(stage(), kOk);
    // Offset 0 shows both the reused slot and its emptied region, as frame 1 had staged there
    // already.
    EXPECT_EQ(staged.offset, 0u);
    // A current slot newer than the completed frame refuses the retire; a failed frame stays
    // current until a retire reaches it.
    EXPECT_EQ(ffxFsr4VkRetireFrame(c, 3), VK_ERROR_VALIDATION_FAILED_EXT);
    EXPECT_EQ(ffxFsr4VkBeginFrame(c, 5), VK_ERROR_VALIDATION_FAILED_EXT);
    // Reaches frame 4, which was not executed, and also releases 2 and 3. The loop can therefore
    // fill three slots again.
    ASSERT_EQ(ffxFsr4VkRetireFrame(c, 4), VK_SUCCESS);
    for (std::uint64_t frame = 5; frame <= 7; ++frame) {
        ASSERT_EQ(ffxFsr4VkBeginFrame(c, frame), VK_SUCCESS);
        ASSERT_EQ(backend.Execute(), kOk);
    }
    EXPECT_EQ(ffxFsr4VkBeginFrame(c, 8), VK_NOT_READY);
    ASSERT_EQ(ffxFsr4VkRetireFrame(c, 7), VK_SUCCESS);
}

// Entries are counted through the whole test: one image and two buffers are made before the table
// is filled up, and the fill loop relies on that number.
TEST_F(Fsr4BackendGpuTest, ResourceTable) {
    Backend& backend = Made();
    FfxFsr4Interface* t = backend.iface();
    FfxFsr4ResourceHandle handle = 3;

    struct Refusal {
        const char* name;
        FfxFsr4CreateResourceDesc desc;
        FfxFsr4ErrorCode result;
    };
    const std::byte data[4] = {};
    const Refusal refusals[] = {
        {"kind 3", {3, 4, 8, 8, 0, 0, 0, nullptr}, FFX_FSR4_ERROR_UNKNOWN_KIND},
        {"unknown format", {FFX_FSR4_RESOURCE_TEXTURE_2D, 99, 8, 8, 0, 0, 0, nullptr}, FFX_FSR4_ERROR_INVALID_ARGUMENT},
        {"no width", {FFX_FSR4_RESOURCE_TEXTURE_2D, 4, 0, 8, 0, 0, 0, nullptr}, FFX_FSR4_ERROR_INVALID_ARGUMENT},
        {"2-D without height", {FFX_FSR4_RESOURCE_TEXTURE_2D, 4, 8, 0, 0, 0, 0, nullptr}, FFX_FSR4_ERROR_INVALID_ARGUMENT},
        {"initial data without size", {FFX_FSR4_RESOURCE_BUFFER, 0, 0, 0, 0, 0, 0, data}, FFX_FSR4_ERROR_INVALID_ARGUMENT},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(t->cbCreateRes(t, &r.desc, 0, &handle), r.result);
        EXPECT_EQ(handle, FFX_FSR4_NO_RESOURCE);
    }

    // A 1-D image is one row high; buffers without a size hold their elements of 4 bytes.
    FfxFsr4CreateResourceDesc row{FFX_FSR4_RESOURCE_TEXTURE_1D, FFX_FSR4_FORMAT_R32_FLOAT, 16, 0, 0, 0, 0, nullptr};
    ASSERT_EQ(t->cbCreateRes(t, &row, 0, &handle), kOk);
    FfxFsr4ResourceDescription described{};
    ASSERT_EQ(t->cbGetResDesc(t, handle, &described), kOk);
    EXPECT_EQ(described.width, 16u);
    EXPECT_EQ(described.height, 1u);
    EXPECT_NE(ffxFsr4VkGetImage(backend.context(), handle), VK_NULL_HANDLE);
    EXPECT_EQ(t->cbGetRes(t, handle), reinterpret_cast<std::uint64_t>(ffxFsr4VkGetImage(backend.context(), handle)));
    // A new image has no defined layout until its first transition. Marking it tells the backend
    // that this has happened.
    EXPECT_TRUE(ffxFsr4VkNeedsInitialTransition(backend.context(), handle));
    ffxFsr4VkMarkImageInitialized(backend.context(), handle);
    EXPECT_FALSE(ffxFsr4VkNeedsInitialTransition(backend.context(), handle));
    // Element count and the size it leads to. No elements still gives 4 bytes, and 10 give 40; the
    // description reports a buffer's size as its width.
    const std::pair<std::uint32_t, std::uint32_t> elements[] = {{0, 4}, {10, 40}};
    for (const auto& [count, bytes] : elements) {
        FfxFsr4CreateResourceDesc desc{FFX_FSR4_RESOURCE_BUFFER, 0, 0, 0, 0, count, 0, nullptr};
        FfxFsr4ResourceHandle buffer = FFX_FSR4_NO_RESOURCE;
        ASSERT_EQ(t->cbCreateRes(t, &desc, 0, &buffer), kOk);
        ASSERT_EQ(t->cbGetResDesc(t, buffer, &described), kOk);
        EXPECT_EQ(described.type, FFX_FSR4_RESOURCE_BUFFER);
        EXPECT_EQ(described.width, bytes);
    }

    // The table holds 192 entries, created or registered.
    std::vector<FfxFsr4ResourceHandle> handles;
    // Three entries are taken, so 189 more reach the limit of 192.
    for (int i = 3; i < 192; ++i) {
        handles.push_back(backend.Buffer(16));
    }
    EXPECT_EQ(t->cbCreateRes(t, &row, 0, &handle), FFX_FSR4_ERROR_OUT_OF_RANGE);
    FfxFsr4Resource buffer_record{};
    buffer_record.resource = reinterpret_cast<void*>(std::uintptr_t{0x77});
    buffer_record.type = FFX_FSR4_RESOURCE_BUFFER;
    buffer_record.width = 16;
    EXPECT_EQ(t->cbRegisterRes(t, &buffer_record, 0, &handle), FFX_FSR4_ERROR_OUT_OF_RANGE);
    // A destroyed entry's index is taken by the next one; the others keep theirs.
    const FfxFsr4ResourceHandle freed = handles[40];
    // Taken before the changes, to show later that a handle next to the freed entry keeps meaning
    // the same resource.
    const std::uint64_t neighbour = t->cbGetRes(t, handles[41]);
    ASSERT_EQ(t->cbDestroyRes(t, freed, 0), kOk);
    EXPECT_EQ(t->cbGetRes(t, freed), 0u);
    EXPECT_EQ(t->cbDestroyRes(t, freed, 0), FFX_FSR4_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(t->cbRegisterRes(t, &buffer_record, 0, &handle), kOk);
    // The table was full, so the freed index is the one free place.
    EXPECT_EQ(handle, freed);
    EXPECT_EQ(t->cbGetRes(t, handles[41]), neighbour);
    // Unregistering removes the registration alone.
    EXPECT_EQ(t->cbUnregisterRes(t, VK_NULL_HANDLE, 0), kOk);
    EXPECT_EQ(t->cbGetRes(t, freed), 0u);
    EXPECT_EQ(t->cbGetRes(t, handles[41]), neighbour);
}

// Pending uploads live in staging buffers until the frame that copied them is retired.
TEST_F(Fsr4BackendGpuTest, RetireFreesStaging) {
    // Follows the memory figure through the life of an upload: it rises with the buffer and its
    // staging copy, and falls back by the staging part when the frame that did the copy is
    // retired.
    Backend& backend = Made();
    std::vector<std::uint32_t> data(1024);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint32_t>(i * 2654435761u);
    }
    const std::uint64_t empty = backend.MemoryUsage();
    const FfxFsr4ResourceHandle buffer = backend.Buffer(4096, data.data());
    // 4,096 bytes for the buffer and as many for the staging copy.
    EXPECT_EQ(backend.MemoryUsage(), empty + 4096 + 4096);

    // An upload whose target goes before it is recorded goes with it.
    const FfxFsr4ResourceHandle dropped = backend.Buffer(4096, data.data());
    ASSERT_EQ(backend->cbDestroyRes(backend.iface(), dropped, 0), kOk);
    EXPECT_EQ(backend.MemoryUsage(), empty + 4096 + 4096);

    ASSERT_EQ(ffxFsr4VkBeginFrame(backend.context(), 1), VK_SUCCESS);
    ASSERT_EQ(backend.Execute(ToHost), kOk);
    EXPECT_EQ(backend.Read<std::uint32_t>(buffer, data.size()), data);
    // Frame 1 is newer than the completed frame 0, so its staging copy has to stay.
    ASSERT_EQ(ffxFsr4VkRetireFrame(backend.context(), 0), VK_SUCCESS);
    EXPECT_EQ(backend.MemoryUsage(), empty + 4096 + 4096);
    ASSERT_EQ(ffxFsr4VkRetireFrame(backend.context(), 1), VK_SUCCESS);
    EXPECT_EQ(backend.MemoryUsage(), empty + 4096);

    // At most 32 uploads wait for their recording.
    for (int i = 0; i < 32; ++i) {
        backend.Buffer(16, data.data());
    }
    FfxFsr4CreateResourceDesc desc{FFX_FSR4_RESOURCE_BUFFER, 0, 0, 0, 16, 0, 0, data.data()};
    FfxFsr4ResourceHandle handle = 0;
    // The resource table has room for more; it is the list of uploads that is full. The same
    // description without data needs no upload and succeeds.
    EXPECT_EQ(backend->cbCreateRes(backend.iface(), &desc, 0, &handle), FFX_FSR4_ERROR_OUT_OF_RANGE);
    desc.initialData = nullptr;
    EXPECT_EQ(backend->cbCreateRes(backend.iface(), &desc, 0, &handle), kOk);
}

// ---------------------------------------------------------------------------------------------
// Recorded work.

// One synthetic network pass on the CPU: four int8 lanes times the pass's 4x4 int8 matrix, plus
// the biases, shifted right by 6 and clamped.
std::uint32_t PassReference(std::uint32_t x, int pass) {
    // Each pass owns 32 bytes: sixteen int8 weights in rows of four, then four 32-bit biases from
    // byte 16. Pass 3 starts at byte 64.
    const std::byte* w = Assets().initializers.data() + (pass - 1) * 32;
    std::uint32_t out = 0;
    for (int k = 0; k < 4; ++k) {
        std::int32_t bias;
        std::memcpy(&bias, w + 16 + 4 * k, 4);
        std::int32_t acc = bias;
        for (int lane = 0; lane < 4; ++lane) {
            // The casts to int8 keep the low byte and its sign, so a lane of 0xFF counts as -1.
            acc += static_cast<std::int8_t>(x >> (8 * lane)) * static_cast<std::int8_t>(w[4 * k + lane]);
        }
        // The shift rounds down, also below zero: -65 becomes -2, not -1. The clamp follows it, so
        // 10,000 gives 156 and then 127.
        const std::int32_t lane_value = std::clamp(acc >> 6, -128, 127);
        // The mask drops the upper sign bits, which would otherwise set bits in the higher lanes:
        // -2 becomes 0xFE.
        out |= (static_cast<std::uint32_t>(lane_value) & 0xFF) << (8 * k);
    }
    return out;
}

FfxFsr4GpuJob Compute(FfxFsr4Pipeline pipeline, std::array<std::uint32_t, 3> groups) {
    FfxFsr4GpuJob job{};
    job.kind = FFX_FSR4_JOB_COMPUTE;
    job.compute.pipeline = pipeline;
    std::memcpy(job.compute.dimensions, groups.data(), sizeof(job.compute.dimensions));
    // Set by hand, so that an entry within the count which the caller leaves out reads as no
    // resource. The pre pass relies on this, with gaps in both lists.
    std::fill(std::begin(job.compute.readTextures), std::end(job.compute.readTextures), FFX_FSR4_NO_RESOURCE);
    std::fill(std::begin(job.compute.writtenTextures), std::end(job.compute.writtenTextures), FFX_FSR4_NO_RESOURCE);
    return job;
}

// Each pass reads what the one before wrote to the same buffer, so the results are right if the
// backend makes the passes wait for one another. The values expected are worked out on the CPU
// from the same inputs and weights.
TEST_F(Fsr4BackendGpuTest, NetworkPassesOverBuffers) {
    Backend& backend = Made();
    backend.CreateEffect();
    // Two regions of 1,024 words. Pass 1 (256 words a group) reads region 0 and writes region 1,
    // pass 2 writes region 0 through its other binding, and pass 3 (1,024 words a group) writes
    // region 1 again.
    constexpr std::size_t kRegion = 1024;
    std::vector<std::uint32_t> tensor(2 * kRegion);
    std::uint32_t seed = 12345;
    for (std::uint32_t& word : tensor) {
        seed = seed * 1664525u + 1013904223u;
        word = seed;
    }
    const FfxFsr4ResourceHandle scratch = backend.Buffer(tensor.size() * 4, tensor.data());
    const FfxFsr4ResourceHandle initializers = backend.Buffer(Assets().initializers.size(), Assets().initializers.data());

    const auto pass = [&](int n, std::array<std::uint32_t, 3> groups) {
        FfxFsr4GpuJob job = Compute(static_cast<FfxFsr4Pipeline>(n + 1), groups);
        job.compute.readBufferCount = job.compute.writtenBufferCount = 2;
        job.compute.readBuffers[0] = scratch;
        job.compute.readBuffers[1] = initializers;
        // The tensor is bound for reading and twice for writing, as input and output are regions
        // of one buffer.
        job.compute.writtenBuffers[0] = job.compute.writtenBuffers[1] = scratch;
        return job;
    };
    ASSERT_EQ(backend.Schedule(pass(1, {2, 2, 1})), kOk);  // 4 groups of 256
    ASSERT_EQ(backend.Schedule(pass(2, {2, 2, 1})), kOk);
    ASSERT_EQ(backend.Schedule(pass(3, {1, 1, 1})), kOk);  // one group of 1,024
    // Jobs may be scheduled before a frame begins: they wait in a list until `Execute`.
    ASSERT_EQ(ffxFsr4VkBeginFrame(backend.context(), 1), VK_SUCCESS);
    ASSERT_EQ(backend.Execute(ToHost), kOk);

    const std::vector<std::uint32_t> gpu = backend.Read<std::uint32_t>(scratch, tensor.size());
    for (std::size_t i = 0; i < kRegion; ++i) {
        // Pass 3 has overwritten pass 1's result in region 1, so the first step is checked through
        // what pass 2 made of it.
        const std::uint32_t one = PassReference(tensor[i], 1);
        const std::uint32_t two = PassReference(one, 2);
        ASSERT_EQ(gpu[i], two) << "word " << i;
        ASSERT_EQ(gpu[kRegion + i], PassReference(two, 3)) << "word " << i;
    }
    ASSERT_EQ(ffxFsr4VkRetireFrame(backend.context(), 1), VK_SUCCESS);

    // A pass job needs two read and two written buffers, all of them buffers.
    const FfxFsr4ResourceHandle image = backend.Image(FFX_FSR4_FORMAT_R32_FLOAT, 4, 4);
    struct Broken {
        const char* name;
        std::function<void(FfxFsr4ComputeJob&)> change;
    };
    const Broken broken[] = {
        {"one read buffer", [](FfxFsr4ComputeJob& j) { j.readBufferCount = 1; }},
        {"an image as a buffer", [&](FfxFsr4ComputeJob& j) { j.writtenBuffers[1] = image; }},
        {"an empty entry", [](FfxFsr4ComputeJob& j) { j.readBuffers[1] = 150; }},
    };
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.name);
        FfxFsr4GpuJob job = pass(1, {1, 1, 1});
        b.change(job.compute);
        // Accepted here: these bindings are judged when the job is executed.
        ASSERT_EQ(backend.Schedule(job), kOk);
        ASSERT_EQ(ffxFsr4VkBeginFrame(backend.context(), 2), VK_SUCCESS);
        EXPECT_EQ(backend.Execute(), FFX_FSR4_ERROR_INVALID_ARGUMENT);
        // Frame 2 can be begun again in the next round because it is retired here, after its
        // failed execution.
        ASSERT_EQ(ffxFsr4VkRetireFrame(backend.context(), 2), VK_SUCCESS);
    }
}

// Jobs are checked twice. Scheduling looks at the job itself and at the resources as they are
// then; execution looks again, as a resource may have been destroyed meanwhile. The list is
// limited in length, so accepted jobs count towards the later steps.
TEST_F(Fsr4BackendGpuTest, JobChecksWhenScheduled) {
    Backend& backend = Made();
    backend.CreateEffect();
    const FfxFsr4ResourceHandle a = backend.Buffer(256);
    const FfxFsr4ResourceHandle b = backend.Buffer(128);
    const FfxFsr4ResourceHandle image = backend.Image(FFX_FSR4_FORMAT_R32_FLOAT, 4, 4);
    const auto copy = [](FfxFsr4ResourceHandle from, std::uint64_t from_offset, FfxFsr4ResourceHandle to,
                         std::uint64_t to_offset, std::uint64_t size) {
        FfxFsr4GpuJob job{};
        job.kind = FFX_FSR4_JOB_COPY;
        job.copy = {from, to, from_offset, to_offset, size};
        return job;
    };
    FfxFsr4GpuJob unknown{};
    unknown.kind = 3;
    FfxFsr4GpuJob clear_nothing{};
    clear_nothing.kind = FFX_FSR4_JOB_CLEAR;
    clear_nothing.clear.target = 100;
    struct Case {
        const char* name;
        FfxFsr4GpuJob job;
        FfxFsr4ErrorCode result;
    };
    // 128 + 128 ends exactly at the 256 bytes of `a` and passes; 129 + 128 is one too many. The
    // huge offset would wrap to 1 if the two bytes were added to it, and so appear to fit. Within
    // one buffer, 0 to 127 and 64 to 191 overlap, while 0 to 127 and 128 to 255 do not.
    const Case cases[] = {
        {"copy inside both", copy(a, 128, b, 0, 128), kOk},
        {"copy of zero bytes", copy(a, 0, b, 0, 0), FFX_FSR4_ERROR_INVALID_ARGUMENT},
        {"copy past the source", copy(a, 129, b, 0, 128), FFX_FSR4_ERROR_INVALID_ARGUMENT},
        {"copy past the target", copy(a, 0, b, 1, 128), FFX_FSR4_ERROR_INVALID_ARGUMENT},
        {"copy with a huge offset", copy(a, ~0ull, b, 0, 2), FFX_FSR4_ERROR_INVALID_ARGUMENT},
        {"overlapping copy in one buffer", copy(a, 0, a, 64, 128), FFX_FSR4_ERROR_INVALID_ARGUMENT},
        {"copy between the halves of one buffer", copy(a, 0, a, 128, 128), kOk},
        {"copy from an image", copy(image, 0, b, 0, 4), FFX_FSR4_ERROR_INVALID_ARGUMENT},
        {"clear of an empty entry", clear_nothing, FFX_FSR4_ERROR_INVALID_ARGUMENT},
        {"pipeline 0", Compute(0, {1, 1, 1}), FFX_FSR4_ERROR_INVALID_ARGUMENT},
        {"pipeline 17", Compute(17, {1, 1, 1}), FFX_FSR4_ERROR_INVALID_ARGUMENT},
        {"no groups", Compute(2, {1, 0, 1}), FFX_FSR4_ERROR_INVALID_ARGUMENT},
        {"more groups than the device runs", Compute(2, {1u << 31, 1, 1}), FFX_FSR4_ERROR_INVALID_ARGUMENT},
        {"unknown kind", unknown, FFX_FSR4_ERROR_UNKNOWN_KIND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(backend.Schedule(c.job), c.result);
    }
    // At most 96 jobs wait; an execution empties the list, whatever it finds.
    const FfxFsr4GpuJob fine = copy(a, 0, b, 0, 64);
    // Starts at 2 because two of the cases above were accepted and still wait.
    for (int i = 2; i < 96; ++i) {
        ASSERT_EQ(backend.Schedule(fine), kOk);
    }
    EXPECT_EQ(backend.Schedule(fine), FFX_FSR4_ERROR_OUT_OF_RANGE);
    // The waiting copies that write to `b` have passed scheduling, so its removal can only be
    // noticed at execution.
    ASSERT_EQ(backend->cbDestroyRes(backend.iface(), b, 0), kOk);
    ASSERT_EQ(ffxFsr4VkBeginFrame(backend.context(), 1), VK_SUCCESS);
    EXPECT_EQ(backend.Execute(), FFX_FSR4_ERROR_INVALID_ARGUMENT);  // the copies' target is gone
    EXPECT_EQ(backend.Schedule(fine), FFX_FSR4_ERROR_INVALID_ARGUMENT);
    // Accepted although the list was full before, which shows that the failed execution emptied
    // it.
    EXPECT_EQ(backend.Schedule(copy(a, 0, a, 128, 128)), kOk);
    ASSERT_EQ(ffxFsr4VkRetireFrame(backend.context(), 1), VK_SUCCESS);
}

// The results depend on order: uploads come before the scheduled jobs, and the jobs keep the order
// they were scheduled in.
TEST_F(Fsr4BackendGpuTest, UploadThenCopyAndClear) {
    Backend& backend = Made();
    std::vector<std::uint8_t> pattern(1000);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Repeats after 256 bytes, so a copy that lands 100 bytes off still differs from what is
        // expected.
        pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    const FfxFsr4ResourceHandle source = backend.Buffer(pattern.size(), pattern.data());
    const FfxFsr4ResourceHandle target = backend.Buffer(1000);
    const FfxFsr4ResourceHandle cleared = backend.Buffer(pattern.size(), pattern.data());
    FfxFsr4GpuJob copy{};
    copy.kind = FFX_FSR4_JOB_COPY;
    // Bytes 100 to 599 of the source go to 200 to 699 of the target.
    copy.copy = {source, target, 100, 200, 500};
    ASSERT_EQ(backend.Schedule(copy), kOk);
    // The colour is ignored for a buffer: zeros are expected back.
    ASSERT_EQ(backend.Clear(cleared, {5.0f, 5.0f, 5.0f, 5.0f}), kOk);
    // The copy reads what the clear of the source, scheduled after it, has not yet touched.
    ASSERT_EQ(backend.Clear(source, {}), kOk);
    ASSERT_EQ(ffxFsr4VkBeginFrame(backend.context(), 1), VK_SUCCESS);
    ASSERT_EQ(backend.Execute(ToHost), kOk);

    const std::vector<std::uint8_t> copied = backend.Read<std::uint8_t>(target, 500, 200);
    EXPECT_TRUE(std::equal(copied.begin(), copied.end(), pattern.begin() + 100));
    EXPECT_EQ(backend.Read<std::uint8_t>(cleared, 1000), std::vector<std::uint8_t>(1000, 0));
    EXPECT_EQ(backend.Read<std::uint8_t>(source, 1000), std::vector<std::uint8_t>(1000, 0));
    ASSERT_EQ(ffxFsr4VkRetireFrame(backend.context(), 1), VK_SUCCESS);
}

// A host buffer of the test's own for reading images back.
class HostBuffer {
public:
    // Creates the buffer, picks a memory type and leaves the memory mapped for the object's life.
    // Failures are recorded but do not stop the test, as `ASSERT` cannot be used in a constructor.
    explicit HostBuffer(VkDeviceSize size) {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = size;
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        EXPECT_EQ(vkCreateBuffer(Device(), &info, nullptr, &buffer), VK_SUCCESS);
        VkMemoryRequirements requirements;
        vkGetBufferMemoryRequirements(Device(), buffer, &requirements);
        VkPhysicalDeviceMemoryProperties properties;
        vkGetPhysicalDeviceMemoryProperties(Physical(), &properties);
        // Coherent memory spares the reader an invalidate call before it looks at the data.
        const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        allocate.allocationSize = requirements.size;
        for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
            // Bit `i` of the mask allows type `i`, and both wanted properties have to be present,
            // not just one. The first match is taken; Vulkan promises that a buffer like this has
            // one.
            if ((requirements.memoryTypeBits & (1u << i)) && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
                allocate.memoryTypeIndex = i;
                break;
            }
        }
        EXPECT_EQ(vkAllocateMemory(Device(), &allocate, nullptr, &memory), VK_SUCCESS);
        EXPECT_EQ(vkBindBufferMemory(Device(), buffer, memory, 0), VK_SUCCESS);
        EXPECT_EQ(vkMapMemory(Device(), memory, 0, VK_WHOLE_SIZE, 0, &data), VK_SUCCESS);
    }
    ~HostBuffer() {
        vkUnmapMemory(Device(), memory);
        vkDestroyBuffer(Device(), buffer, nullptr);
        vkFreeMemory(Device(), memory, nullptr);
    }
    // Records a copy of a colour image that the backend's work wrote, which it keeps in GENERAL.
    void CopyFrom(VkCommandBuffer cmd, VkImage image, std::uint32_t width, std::uint32_t height) {
        // Waits for the backend's compute and transfer writes and moves the image to the layout a
        // copy reads from. It goes in the `after` step of `Execute`, behind the jobs that fill the
        // image.
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &barrier);
        // Row length and image height stay 0, which packs the texels without gaps: 8 by 4 texels
        // of 8 bytes fill 256 bytes.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {width, height, 1};
        vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
        // The image returns to GENERAL, where the backend expects to find it next time. The copy
        // has only read it, so there are no writes to make available.
        barrier.srcAccessMask = 0;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &barrier);
        // A global memory barrier: it covers the copy into this buffer and also buffers the
        // backend wrote, which lets `PrePassOverImages` read its tensor without a barrier of its
        // own.
        ToHost(cmd);
    }
    // Valid once the `Execute` that recorded the copy has returned. `count` is in elements of `T`,
    // from the start of the buffer, and must not exceed its size.
    template <typename T>
    std::vector<T> As(std::size_t count) const {
        std::vector<T> out(count);
        std::memcpy(out.data(), data, count * sizeof(T));
        return out;
    }

    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* data = nullptr;
};

// Clears two images of the backend's own and one of the caller's. The first two are read back
// through `HostBuffer`, the caller's through the harness once it has been returned.
TEST_F(Fsr4BackendGpuTest, ImageClearsReadBack) {
    Backend& backend = Made();
    const FfxFsr4ResourceHandle color = backend.Image(FFX_FSR4_FORMAT_R16G16B16A16_FLOAT, 8, 4);
    const FfxFsr4ResourceHandle counter = backend.Image(FFX_FSR4_FORMAT_R32_UINT, 1, 1);
    // A caller's image, declared for reading and left as it was found.
    const auto input = GpuTest::MakeImage(GpuTest::ImageFormat::Rgba16Float, 4, 4,
                                          VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    ASSERT_EQ(ffxFsr4VkBeginFrame(backend.context(), 1), VK_SUCCESS);
    // Declaring comes before registering, because a registration is refused for a view the frame
    // does not know.
    const FfxFsr4VkExternalImageState declared = Declared(*input, VK_ACCESS_SHADER_READ_BIT);
    ASSERT_EQ(ffxFsr4VkSetExternalImageState(backend.context(), &declared), VK_SUCCESS);
    const FfxFsr4Resource record = Record(*input, FFX_FSR4_STATE_COMPUTE_READ);
    FfxFsr4ResourceHandle registered = FFX_FSR4_NO_RESOURCE;
    ASSERT_EQ(backend->cbRegisterRes(backend.iface(), &record, 0, &registered), kOk);
    // Registered twice, the image still moves to GENERAL and back once.
    FfxFsr4ResourceHandle again = FFX_FSR4_NO_RESOURCE;
    // Two handles for one view; a layout change made once per handle would start the second time
    // from the wrong layout.
    ASSERT_EQ(backend->cbRegisterRes(backend.iface(), &record, 0, &again), kOk);
    EXPECT_NE(again, registered);

    // Four different values show a mix-up of channels, and they are exact in half precision, so
    // the comparison below needs no tolerance.
    ASSERT_EQ(backend.Clear(color, {0.25f, 0.5f, 1.0f, 2.0f}), kOk);
    ASSERT_EQ(backend.Clear(counter, {7.0f, 0.0f, 0.0f, 0.0f}), kOk);  // integers for integer formats
    ASSERT_EQ(backend.Clear(registered, {1.0f, -2.0f, 3.0f, 4.0f}), kOk);
    HostBuffer color_back(8 * 4 * 8);
    HostBuffer counter_back(4);
    ASSERT_EQ(backend.Execute([&](VkCommandBuffer cmd) {
        color_back.CopyFrom(cmd, ffxFsr4VkGetImage(backend.context(), color), 8, 4);
        counter_back.CopyFrom(cmd, ffxFsr4VkGetImage(backend.context(), counter), 1, 1);
        // Giving the image back records commands, so it happens in the same command buffer, after
        // the jobs that used it.
        EXPECT_EQ(backend->cbUnregisterRes(backend.iface(), cmd, 0), kOk);
    }),
              kOk);

    const std::vector<std::uint16_t> halves = color_back.As<std::uint16_t>(8 * 4 * 4);
    for (std::size_t i = 0; i < halves.size(); ++i) {
        EXPECT_EQ(HalfToFloat(halves[i]), (std::array{0.25f, 0.5f, 1.0f, 2.0f})[i % 4]) << i;
    }
    EXPECT_EQ(counter_back.As<std::uint32_t>(1)[0], 7u);
    // Works because unregistering has put the image back into the layout it was made with.
    const std::vector<std::byte> texels = GpuTest::ReadImage(*input);
    ASSERT_EQ(texels.size(), 4u * 4 * 8);
    for (std::size_t i = 0; i < texels.size() / 2; ++i) {
        std::uint16_t half;
        std::memcpy(&half, texels.data() + 2 * i, 2);
        EXPECT_EQ(HalfToFloat(half), (std::array{1.0f, -2.0f, 3.0f, 4.0f})[i % 4]) << i;
    }
    ASSERT_EQ(ffxFsr4VkRetireFrame(backend.context(), 1), VK_SUCCESS);
}

// Unregistering drops the jobs scheduled for the caller's resources and keeps the clears of the
// backend's own.
TEST_F(Fsr4BackendGpuTest, UnregisterDropsTheCallersJobs) {
    Backend& backend = Made();
    const std::uint32_t ones[4] = {1, 1, 1, 1};
    // Ones to begin with, so zeros at the end show that the clear ran, and ran after the upload.
    const FfxFsr4ResourceHandle own = backend.Buffer(16, ones);
    const auto input = GpuTest::MakeImage(GpuTest::ImageFormat::Rgba16Float, 4, 4, VK_IMAGE_USAGE_SAMPLED_BIT,
                                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    ASSERT_EQ(ffxFsr4VkBeginFrame(backend.context(), 1), VK_SUCCESS);
    const FfxFsr4VkExternalImageState declared = Declared(*input, VK_ACCESS_SHADER_READ_BIT);
    ASSERT_EQ(ffxFsr4VkSetExternalImageState(backend.context(), &declared), VK_SUCCESS);
    const FfxFsr4Resource record = Record(*input, FFX_FSR4_STATE_COMPUTE_READ);
    FfxFsr4ResourceHandle registered = FFX_FSR4_NO_RESOURCE;
    ASSERT_EQ(backend->cbRegisterRes(backend.iface(), &record, 0, &registered), kOk);
    ASSERT_EQ(backend.Clear(registered, {1.0f, 1.0f, 1.0f, 1.0f}), kOk);
    ASSERT_EQ(backend.Clear(own, {}), kOk);
    // Nothing was executed, so nothing needs returning: no command buffer is needed.
    ASSERT_EQ(backend->cbUnregisterRes(backend.iface(), VK_NULL_HANDLE, 0), kOk);
    ASSERT_EQ(backend.Execute(ToHost), kOk);  // the caller's clear would fail: its entry is gone
    EXPECT_EQ(backend.Read<std::uint32_t>(own, 4), std::vector<std::uint32_t>(4, 0));
    ASSERT_EQ(ffxFsr4VkRetireFrame(backend.context(), 1), VK_SUCCESS);
}

// The main constants of the pre pass (26 words).
std::array<std::uint32_t, 26> MainConstants(std::uint32_t size) {
    // Filled as floats and then turned into words, because the block mixes both types: the five
    // entries set at the end are integers, and storing them as floats would give the shader the
    // wrong bits. Entries not named stay 0.
    std::array<float, 26> f{};
    const float s = static_cast<float>(size);
    f[0] = f[1] = 1.0f / s;
    f[2] = f[3] = f[4] = f[5] = 1.0f;
    f[8] = f[9] = 1.0f / s;
    f[10] = f[11] = f[12] = f[13] = s;
    f[21] = f[22] = 1.0f;
    // Keeps the bits of each float; the integers have to be set after this step.
    std::array<std::uint32_t, 26> words = std::bit_cast<std::array<std::uint32_t, 26>>(f);
    words[16] = words[17] = size;  // padded upscale size
    words[18] = 1;                 // reset
    words[19] = words[20] = size;  // render size
    return words;
}

// The pre pass, a full-layout pipeline: six sampled images, a storage image, the tensor buffer at
// binding 32 and two constant blocks, over images the backend made and cleared.
TEST_F(Fsr4BackendGpuTest, PrePassOverImages) {
    // The clears queued here run before the pass in the same execution, so the inputs have known,
    // uniform values and one expected result holds for each pixel.
    Backend& backend = Made();
    backend.CreateEffect();
    constexpr std::uint32_t kSize = 16;
    const FfxFsr4ResourceHandle history = backend.Image(FFX_FSR4_FORMAT_R16G16B16A16_FLOAT, kSize, kSize);
    const FfxFsr4ResourceHandle motion = backend.Image(FFX_FSR4_FORMAT_R16G16_FLOAT, kSize, kSize);
    const FfxFsr4ResourceHandle depth = backend.Image(FFX_FSR4_FORMAT_R32_FLOAT, kSize, kSize);
    const FfxFsr4ResourceHandle color = backend.Image(FFX_FSR4_FORMAT_R16G16B16A16_FLOAT, kSize, kSize);
    const FfxFsr4ResourceHandle features = backend.Image(FFX_FSR4_FORMAT_R8G8B8A8_UNORM, kSize, kSize);
    const FfxFsr4ResourceHandle exposure = backend.Image(FFX_FSR4_FORMAT_R32_FLOAT, 2, 1);
    const FfxFsr4ResourceHandle output = backend.Image(FFX_FSR4_FORMAT_R16G16B16A16_FLOAT, kSize, kSize);
    // 512 words, of which the check below reads the first 256, one for each pixel.
    const FfxFsr4ResourceHandle tensor = backend.Buffer(2 * kSize * kSize * 4);
    const std::array<float, 4> rgba{0.5f, 0.25f, 0.125f, 1.0f};
    for (const FfxFsr4ResourceHandle image : {history, motion, depth, features}) {
        ASSERT_EQ(backend.Clear(image, {}), kOk);
    }
    ASSERT_EQ(backend.Clear(color, rgba), kOk);
    ASSERT_EQ(backend.Clear(exposure, {1.0f, 1.0f, 1.0f, 1.0f}), kOk);

    ASSERT_EQ(ffxFsr4VkBeginFrame(backend.context(), 1), VK_SUCCESS);
    const std::array<std::uint32_t, 26> constants = MainConstants(kSize);
    FfxFsr4ConstantBuffer main{};
    FfxFsr4ConstantBuffer weights{};
    ASSERT_EQ(backend->cbStageCbuf(backend.iface(), constants.data(), 104, &main), kOk);
    ASSERT_EQ(backend->cbStageCbuf(backend.iface(), Assets().pre_pass_weights.data(), 1024, &weights), kOk);
    // Handle 1 is slot 0, the pre pass. One group has to cover the 16 by 16 pixels, as the checks
    // below look at the whole image.
    FfxFsr4GpuJob job = Compute(1, {1, 1, 1});
    FfxFsr4ComputeJob& pre = job.compute;
    // The highest index used plus one, not the number of images: entry 5 is left as no resource.
    pre.readTextureCount = 7;
    pre.readTextures[0] = history;
    pre.readTextures[1] = motion;
    pre.readTextures[2] = depth;
    pre.readTextures[3] = color;
    pre.readTextures[4] = features;
    pre.readTextures[6] = exposure;
    // Storage images start at binding 21, so entry 3 is the one at 24; the entries before it stay
    // empty.
    pre.writtenTextureCount = 4;
    pre.writtenTextures[3] = output;  // binding 24
    pre.writtenBufferCount = 1;
    pre.writtenBuffers[0] = tensor;
    pre.constantBufferCount = 2;
    pre.constantBuffers[0] = main;
    pre.constantBuffers[1] = weights;
    ASSERT_EQ(backend.Schedule(job), kOk);
    HostBuffer output_back(kSize * kSize * 8);
    ASSERT_EQ(backend.Execute([&](VkCommandBuffer cmd) {
        output_back.CopyFrom(cmd, ffxFsr4VkGetImage(backend.context(), output), kSize, kSize);
    }),
              kOk);

    // With the history reset, every pixel blends to the colour, with the depth (0) in alpha.
    const std::vector<std::uint16_t> halves = output_back.As<std::uint16_t>(kSize * kSize * 4);
    for (std::size_t i = 0; i < halves.size(); ++i) {
        ASSERT_EQ(HalfToFloat(halves[i]), i % 4 == 3 ? 0.0f : rgba[i % 4]) << i;
    }
    // Each tensor word is the colour mixed by the weights' matrix, quantised with their scale.
    std::array<float, 256> w;
    // The first four floats are the scales, one for each lane; the matrix follows from index 4.
    std::memcpy(w.data(), Assets().pre_pass_weights.data(), 1024);
    std::uint32_t expected = 0;
    for (int lane = 0; lane < 4; ++lane) {
        float mixed = 0.0f;
        for (int k = 0; k < 4; ++k) {
            // The fourth input is 1 instead of the alpha, so the last column works as an offset.
            // Lane 2 adds up `w[12]` to `w[15]` times 0.5, 0.25, 0.125 and 1.
            mixed += w[4 + lane * 4 + k] * (k == 3 ? 1.0f : rgba[k]);
        }
        // Rounds halves to the even neighbour in the default mode, so 2.5 becomes 2, and then
        // limits to the int8 range.
        const float q = std::clamp(std::nearbyint(mixed * w[lane]), -128.0f, 127.0f);
        // Goes through a signed integer because turning a negative float straight into an unsigned
        // one is undefined.
        expected |= (static_cast<std::uint32_t>(static_cast<std::int32_t>(q)) & 0xFF) << (8 * lane);
    }
    const std::vector<std::uint32_t> words = backend.Read<std::uint32_t>(tensor, kSize * kSize);
    EXPECT_EQ(words, std::vector<std::uint32_t>(kSize * kSize, expected));
    ASSERT_EQ(ffxFsr4VkRetireFrame(backend.context(), 1), VK_SUCCESS);

    // A binding the shader has but the job leaves out fails the job.
    ASSERT_EQ(ffxFsr4VkBeginFrame(backend.context(), 2), VK_SUCCESS);
    // Staged anew, since the blocks from frame 1 belong to a retired slot. `pre` refers into
    // `job`, so the job changes with it.
    ASSERT_EQ(backend->cbStageCbuf(backend.iface(), constants.data(), 104, &pre.constantBuffers[0]), kOk);
    pre.constantBufferCount = 1;
    ASSERT_EQ(backend.Schedule(job), kOk);
    EXPECT_EQ(backend.Execute(), FFX_FSR4_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(ffxFsr4VkRetireFrame(backend.context(), 2), VK_SUCCESS);
    // So does a constant block outside the ring.
    ASSERT_EQ(ffxFsr4VkBeginFrame(backend.context(), 3), VK_SUCCESS);
    pre.constantBufferCount = 2;
    // Starts 512 bytes before the end of the ring and asks for 1,024, so half of it lies outside.
    // The code tells this apart from a missing binding.
    pre.constantBuffers[1] = {FFX_FSR4_CONSTANT_RING_SIZE - 512, 0, 1024};
    ASSERT_EQ(backend.Schedule(job), kOk);
    EXPECT_EQ(backend.Execute(), FFX_FSR4_ERROR_INVALID_SIZE);
    ASSERT_EQ(ffxFsr4VkRetireFrame(backend.context(), 3), VK_SUCCESS);
}

// A caller's image registered for reading (state 4) may not be bound as a storage image.
TEST_F(Fsr4BackendGpuTest, ReadOnlyImageBoundForWritingFails) {
    Backend& backend = Made();
    backend.CreateEffect();
    // The image itself allows storage use; what forbids it is the read state it is registered
    // with.
    const auto input = GpuTest::MakeImage(GpuTest::ImageFormat::Rgba16Float, 16, 16,
                                          VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    ASSERT_EQ(ffxFsr4VkBeginFrame(backend.context(), 1), VK_SUCCESS);
    const FfxFsr4VkExternalImageState declared = Declared(*input, VK_ACCESS_SHADER_READ_BIT);
    ASSERT_EQ(ffxFsr4VkSetExternalImageState(backend.context(), &declared), VK_SUCCESS);
    const FfxFsr4Resource record = Record(*input, FFX_FSR4_STATE_COMPUTE_READ);
    FfxFsr4ResourceHandle registered = FFX_FSR4_NO_RESOURCE;
    ASSERT_EQ(backend->cbRegisterRes(backend.iface(), &record, 0, &registered), kOk);
    FfxFsr4GpuJob job = Compute(1, {1, 1, 1});
    job.compute.writtenTextureCount = 4;
    job.compute.writtenTextures[3] = registered;  // pre's storage image at binding 24
    ASSERT_EQ(backend.Schedule(job), kOk);
    FfxFsr4ConstantBuffer staged{};
    ASSERT_EQ(backend.Execute([&](VkCommandBuffer cmd) {
        // The failed execution leaves no slot current; the image still goes back.
        EXPECT_EQ(backend->cbStageCbuf(backend.iface(), &record, 16, &staged), FFX_FSR4_ERROR_INVALID_ARGUMENT);
        // Records the way back to the declared layout, which must happen after a failure too.
        EXPECT_EQ(backend->cbUnregisterRes(backend.iface(), cmd, 0), kOk);
    }),
              FFX_FSR4_ERROR_INVALID_ARGUMENT);
    // The image is in its layout again for the harness to read.
    EXPECT_EQ(GpuTest::ReadImage(*input).size(), 16u * 16 * 8);
    ASSERT_EQ(ffxFsr4VkRetireFrame(backend.context(), 1), VK_SUCCESS);
}

} // namespace
} // namespace fsr4_backend_gpu_test
