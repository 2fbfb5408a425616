// Guest compute shaders through the recompiler, as the pipeline cache compiles them:
// - shaders translated (TranslateProgram) and emitted (EmitSPIRV) per second per core, on one
//   thread and on every core at once, against lavapipe's compute pipeline creation for the same
//   modules in the same run;
// - per program of the compute corpus, the dispatch time of the recompiled module over the time
//   of a hand-written GLSL version built by glslc, over the same buffers (GPU timestamps around
//   one dispatch, median of repeats, the two versions taking turns). Both outputs are checked
//   against the corpus's reference.
// Runs on the software device (lavapipe) without validation layers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <vulkan/vulkan.h>

#include "compute_corpus.h"
#include "gcn_runner.h"
#include "gpu_support/device_profile.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/recompiler/recompiler.h"
#include "tests/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Goes to the corpus when it builds its programs and to the GLSL versions as specialization
// constant 0, so that both sides use the same group size. 65,536 invocations make 1024 groups of
// 64.
constexpr u32 GroupSize = 64;
constexpr u32 Invocations = 1u << 16;
// An odd number, so the median is a time that was really measured and not the mean of two.
constexpr int DispatchRepeats = 15;
// The recompiled program's time over the GLSL version's that a program should stay within.
constexpr double MaxRatio = 1.2;

struct Options {
    int runs = 1;         // passes over the corpus; each program's ratio is its median over them
    std::string dump_dir; // where to write each program's recompiled module (<name>.spv), if set
};

// An option given last without its value falls through to the usage error, as does an unknown
// argument. atoi turns text that is no number into 0, which is raised to 1, so there is always at
// least one run. If an option is repeated, the last one counts.
Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            options.runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--dump" && i + 1 < argc) {
            options.dump_dir = argv[++i];
        } else {
            throw std::runtime_error("usage: bench_gcn_recompile [--runs N] [--dump DIR]");
        }
    }
    return options;
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy and leaves the caller's order alone. The list must not be empty. {4, 1, 3}
// gives 3, and {4, 1, 3, 2} gives the mean of the middle two, 2.5.
double Median(std::vector<double> values) {
    std::ranges::sort(values);
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Anything but VK_SUCCESS throws, including positive status codes such as VK_NOT_READY. main
// catches the exception, prints it and returns 1.
void Check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) {
        throw std::runtime_error(std::string{what} + " failed: " + std::to_string(result));
    }
}

// The software device with every core feature it offers and no layers: what is timed here is
// the driver's own work.
class Gpu {
public:
    Gpu() {
        // Initialising a Vulkan structure with only its type zeroes the remaining members, so
        // whatever is not set below is null or 0. The rest of the class relies on this too.
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.pApplicationName = "bench-gcn-recompile";
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        instance_info.pApplicationInfo = &app;
        Check(vkCreateInstance(&instance_info, nullptr, &instance), "vkCreateInstance");
        u32 count = 0;
        // The first call only fetches the count and the second fills a vector of that size; the
        // queue families below are read in the same way.
        vkEnumeratePhysicalDevices(instance, &count, nullptr);
        std::vector<VkPhysicalDevice> physicals(count);
        vkEnumeratePhysicalDevices(instance, &count, physicals.data());
        // There is no early exit, so the last CPU device wins if there are several.
        for (VkPhysicalDevice p : physicals) {
            VkPhysicalDeviceProperties props;
            vkGetPhysicalDeviceProperties(p, &props);
            if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
                physical = p;
                properties = props;
            }
        }
        if (!physical) {
            throw std::runtime_error("no software Vulkan device");
        }
        vkGetPhysicalDeviceMemoryProperties(physical, &memory);
        u32 family_count = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
        std::vector<VkQueueFamilyProperties> families(family_count);
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
        // Takes the first family with compute support; the queue and the command pool must both
        // use this one index.
        while (family < family_count && !(families[family].queueFlags & VK_QUEUE_COMPUTE_BIT)) {
            ++family;
        }

        // The structures are linked before the query so that the driver fills in all four. The
        // same chain then goes to vkCreateDevice, which turns on every feature reported. With
        // VkPhysicalDeviceFeatures2 in the chain, pEnabledFeatures has to stay null, as it does
        // here.
        features.pNext = &features11;
        features11.pNext = &features12;
        features12.pNext = &features13;
        vkGetPhysicalDeviceFeatures2(physical, &features);
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queue_info.queueFamilyIndex = family;
        queue_info.queueCount = 1;
        queue_info.pQueuePriorities = &priority;
        VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        device_info.pNext = &features;
        device_info.queueCreateInfoCount = 1;
        device_info.pQueueCreateInfos = &queue_info;
        Check(vkCreateDevice(physical, &device_info, nullptr, &device), "vkCreateDevice");
        vkGetDeviceQueue(device, family, 0, &queue);

        VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool_info.queueFamilyIndex = family;
        Check(vkCreateCommandPool(device, &pool_info, nullptr, &pool), "vkCreateCommandPool");
        VkQueryPoolCreateInfo query_info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        query_info.queryType = VK_QUERY_TYPE_TIMESTAMP;
        // Slot 0 is written before the dispatch and slot 1 after it. All Dispatch objects share
        // these two slots and the one fence, so only one submission may be in flight at a time;
        // Run keeps to that by waiting before it returns.
        query_info.queryCount = 2;
        Check(vkCreateQueryPool(device, &query_info, nullptr, &queries), "vkCreateQueryPool");
        VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        Check(vkCreateFence(device, &fence_info, nullptr, &fence), "vkCreateFence");
    }

    ~Gpu() {
        // Waits for the queue to drain, then destroys the objects made from the device, then the
        // device, then the instance. Pipelines and Dispatch objects are not tracked here and have
        // to be destroyed earlier.
        vkDeviceWaitIdle(device);
        vkDestroyFence(device, fence, nullptr);
        vkDestroyQueryPool(device, queries, nullptr);
        vkDestroyCommandPool(device, pool, nullptr);
        vkDestroyDevice(device, nullptr);
        vkDestroyInstance(instance, nullptr);
    }

    // A compute pipeline over storage buffers at bindings 0 .. `buffers` - 1 and a push block of
    // `push_bytes`, with specialization constant 0 = `spec0` when given.
    struct Pipeline {
        // Plain handles without ownership: MakeLayout fills the first two and the caller stores
        // the module and the pipeline. Copies share the same handles, so Destroy may be called on
        // only one of them.
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        VkShaderModule module = VK_NULL_HANDLE;
        VkPipeline pipeline = VK_NULL_HANDLE;
    };

    // Creates the descriptor set layout and the pipeline layout only. The binding numbers are
    // positions, so the buffers later given to Dispatch must come in the order the shader expects.
    Pipeline MakeLayout(u32 buffers, u32 push_bytes) {
        Pipeline p;
        std::vector<VkDescriptorSetLayoutBinding> bindings(buffers);
        for (u32 b = 0; b < buffers; ++b) {
            bindings[b] = {b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        }
        VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        set_info.bindingCount = buffers;
        set_info.pBindings = bindings.data();
        Check(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &p.set_layout), "vkCreateDescriptorSetLayout");
        const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
        VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &p.set_layout;
        // A push constant range of size 0 is not valid in Vulkan, so a shader without push data
        // gets no range at all.
        layout_info.pushConstantRangeCount = push_bytes ? 1 : 0;
        layout_info.pPushConstantRanges = &range;
        Check(vkCreatePipelineLayout(device, &layout_info, nullptr, &p.layout), "vkCreatePipelineLayout");
        return p;
    }

    VkShaderModule MakeModule(std::span<const u32> words) {
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        // Vulkan wants the size in bytes although the code is passed as 32-bit words.
        info.codeSize = words.size_bytes();
        info.pCode = words.data();
        VkShaderModule module;
        Check(vkCreateShaderModule(device, &info, nullptr, &module), "vkCreateShaderModule");
        return module;
    }

    VkPipeline MakePipeline(const Pipeline& p, VkShaderModule module, const u32* spec0) {
        // Maps constant id 0 to the four bytes at offset 0 of the data, which is the single u32
        // behind `spec0`.
        const VkSpecializationMapEntry entry{0, 0, 4};
        VkSpecializationInfo spec{1, &entry, 4, spec0};
        VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = module;
        info.stage.pName = "main";
        // With a null `spec0` the shader keeps the values built into it. The recompiled modules
        // are created that way, and the GLSL versions receive GroupSize.
        info.stage.pSpecializationInfo = spec0 ? &spec : nullptr;
        info.layout = p.layout;
        VkPipeline pipeline;
        // No pipeline cache is passed, so nothing is reused from an earlier creation through one;
        // the creation rate in main depends on this.
        Check(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
              "vkCreateComputePipelines");
        return pipeline;
    }

    // Vulkan ignores null handles on destruction, so a partly filled pipeline is fine here.
    // Clearing the struct makes a second call on the same object do nothing.
    void Destroy(Pipeline& p) {
        vkDestroyPipeline(device, p.pipeline, nullptr);
        vkDestroyShaderModule(device, p.module, nullptr);
        vkDestroyPipelineLayout(device, p.layout, nullptr);
        vkDestroyDescriptorSetLayout(device, p.set_layout, nullptr);
        p = {};
    }

    // One dispatch of a pipeline over host-visible copies of `buffers` (bindings 0, 1, ...),
    // recorded once and submitted as often as asked.
    class Dispatch {
    public:
        // Creates and fills one buffer per entry, points a descriptor set at them and records the
        // whole command buffer, so that Run has nothing left to do but submit. The input vectors
        // are only copied from; results come back through Read. The Gpu and the pipeline must
        // outlive this object.
        Dispatch(Gpu& gpu_, const Pipeline& p, const std::vector<std::vector<std::byte>>& buffers,
                 const std::vector<std::byte>& push, std::array<u32, 3> groups)
            : gpu{gpu_} {
            const VkDevice device = gpu.device;
            for (const auto& bytes : buffers) {
                Memory m{};
                VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
                // Vulkan does not allow buffers of size 0, so an empty resource still gets 16
                // bytes and keeps its binding number.
                info.size = std::max<std::size_t>(bytes.size(), 16);
                info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
                Check(vkCreateBuffer(device, &info, nullptr, &m.buffer), "vkCreateBuffer");
                VkMemoryRequirements req;
                vkGetBufferMemoryRequirements(device, m.buffer, &req);
                VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
                alloc.allocationSize = req.size;
                alloc.memoryTypeIndex = gpu.MemoryType(req.memoryTypeBits);
                Check(vkAllocateMemory(device, &alloc, nullptr, &m.memory), "vkAllocateMemory");
                Check(vkBindBufferMemory(device, m.buffer, m.memory, 0), "vkBindBufferMemory");
                Check(vkMapMemory(device, m.memory, 0, VK_WHOLE_SIZE, 0, &m.mapped), "vkMapMemory");
                // The memory type is host-coherent, so neither this write nor the later reads need
                // a flush or an invalidate. The mapping stays open for the object's life and ends
                // when the memory is freed.
                std::memcpy(m.mapped, bytes.data(), bytes.size());
                // Keeps the size of the data and not the size rounded up above, so that Read
                // copies only bytes that came from the caller.
                m.size = bytes.size();
                memories.push_back(m);
            }
            const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, static_cast<u32>(buffers.size())};
            VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
            pool_info.maxSets = 1;
            pool_info.poolSizeCount = 1;
            pool_info.pPoolSizes = &size;
            Check(vkCreateDescriptorPool(device, &pool_info, nullptr, &descriptor_pool), "vkCreateDescriptorPool");
            VkDescriptorSetAllocateInfo set_alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
            set_alloc.descriptorPool = descriptor_pool;
            set_alloc.descriptorSetCount = 1;
            set_alloc.pSetLayouts = &p.set_layout;
            VkDescriptorSet set;
            Check(vkAllocateDescriptorSets(device, &set_alloc, &set), "vkAllocateDescriptorSets");
            // Both vectors get their full size up front, because each write keeps a pointer to an
            // element of `infos` and growing that vector would leave the pointers dangling.
            std::vector<VkDescriptorBufferInfo> infos(buffers.size());
            std::vector<VkWriteDescriptorSet> writes(buffers.size());
            for (u32 b = 0; b < buffers.size(); ++b) {
                infos[b] = {memories[b].buffer, 0, VK_WHOLE_SIZE};
                writes[b] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
                writes[b].dstSet = set;
                writes[b].dstBinding = b;
                writes[b].descriptorCount = 1;
                writes[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
                writes[b].pBufferInfo = &infos[b];
            }
            vkUpdateDescriptorSets(device, static_cast<u32>(writes.size()), writes.data(), 0, nullptr);

            VkCommandBufferAllocateInfo cmd_alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
            cmd_alloc.commandPool = gpu.pool;
            cmd_alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
            cmd_alloc.commandBufferCount = 1;
            Check(vkAllocateCommandBuffers(device, &cmd_alloc, &cmd), "vkAllocateCommandBuffers");
            // The one-time-submit flag is left out because the same command buffer is submitted
            // for every repeat. That is valid since Run waits for each submission to finish before
            // the next.
            VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
            Check(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer");
            // The reset is recorded in the command buffer, so each submission clears the previous
            // timestamps before writing new ones; a query has to be reset before it is written
            // again.
            vkCmdResetQueryPool(cmd, gpu.queries, 0, 2);
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, 0, 1, &set, 0, nullptr);
            // The layout has no push constant range when there is no push data, and pushing zero
            // bytes is not valid.
            if (!push.empty()) {
                vkCmdPushConstants(cmd, p.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, static_cast<u32>(push.size()),
                                   push.data());
            }
            // The first stamp is taken as the commands start and the second once the dispatch has
            // passed the last pipeline stage, so buffer copies, submission and the CPU's wait are
            // not in the time.
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, gpu.queries, 0);
            vkCmdDispatch(cmd, groups[0], groups[1], groups[2]);
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, gpu.queries, 1);
            Check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");
        }

        ~Dispatch() {
            // Run has waited for each submission, so the command buffer is no longer in use.
            // Destroying the pool also frees the descriptor set allocated from it.
            vkFreeCommandBuffers(gpu.device, gpu.pool, 1, &cmd);
            vkDestroyDescriptorPool(gpu.device, descriptor_pool, nullptr);
            for (const Memory& m : memories) {
                vkDestroyBuffer(gpu.device, m.buffer, nullptr);
                vkFreeMemory(gpu.device, m.memory, nullptr);
            }
        }

        // A copy would hold the same raw handles and destroy them a second time.
        Dispatch(const Dispatch&) = delete;
        Dispatch& operator=(const Dispatch&) = delete;

        // Submits the dispatch and waits for it; returns its GPU time in milliseconds.
        double Run() {
            VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &cmd;
            Check(vkQueueSubmit(gpu.queue, 1, &submit, gpu.fence), "vkQueueSubmit");
            Check(vkWaitForFences(gpu.device, 1, &gpu.fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
            // The fence is shared by all dispatches and has to be unsignalled before the next
            // submission uses it.
            Check(vkResetFences(gpu.device, 1, &gpu.fence), "vkResetFences");
            u64 stamps[2];
            // Reads both stamps as 64-bit values, eight bytes apart, and waits until they are
            // available.
            Check(vkGetQueryPoolResults(gpu.device, gpu.queries, 0, 2, sizeof(stamps), stamps, sizeof(u64),
                                        VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT),
                  "vkGetQueryPoolResults");
            // timestampPeriod is the number of nanoseconds per tick, and 1e-6 turns nanoseconds
            // into milliseconds: 2,000,000 ticks at a period of 1 make 2 ms.
            return static_cast<double>(stamps[1] - stamps[0]) * gpu.properties.limits.timestampPeriod * 1e-6;
        }

        // The buffers as the dispatches so far left them.
        void Read(std::vector<std::vector<std::byte>>& buffers) const {
            // `buffers` sets how many bindings are read and may not hold more entries than the
            // constructor was given. Dispatches work in place on the same memory, so after several
            // runs the contents are the combined result of them all.
            for (std::size_t b = 0; b < buffers.size(); ++b) {
                std::memcpy(buffers[b].data(), memories[b].mapped, std::min(buffers[b].size(), memories[b].size));
            }
        }

    private:
        struct Memory {
            VkBuffer buffer;
            VkDeviceMemory memory;
            void* mapped;
            std::size_t size;
        };
        // Held by reference for the queue, fence, query pool and command pool, which belong to the
        // Gpu.
        Gpu& gpu;
        std::vector<Memory> memories;
        VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
        VkCommandBuffer cmd = VK_NULL_HANDLE;
    };

    // Public because main destroys pipelines directly while it times their creation.
    VkDevice device = VK_NULL_HANDLE;

private:
    u32 MemoryType(u32 bits) const {
        const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        for (u32 i = 0; i < memory.memoryTypeCount; ++i) {
            // Bit i of `bits` says whether the buffer may live in memory type i. The comparison
            // with `wanted` demands both properties, where a plain test for non-zero would accept
            // either one. The first match is taken.
            if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
                return i;
            }
        }
        throw std::runtime_error("no host-visible coherent memory");
    }

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory{};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceVulkan11Features features11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkPhysicalDeviceVulkan12Features features12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features features13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    u32 family = 0;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkQueryPool queries = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
};

std::vector<u32> ReadWords(const std::string& path) {
    // A file that cannot be opened reads as empty and gives an empty vector, which main reports as
    // a missing GLSL version. Bytes past the last full word are dropped: 10 bytes become 2 words.
    std::ifstream file{path, std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// One compilation as the pipeline cache makes it: a fresh stage record, the job's pools.
std::size_t TranslateAndEmit(const GcnCorpus::Case& c, const Shader::Profile& profile, Shader::Pools& pools) {
    const GcnRun::ComputeProgram& program = c.program;
    // The stage record, runtime info and bindings are built anew on each call, so nothing carries
    // over from one compilation to the next. Only the pools are reused, and they belong to the
    // calling thread.
    Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute,
                      Shader::ShaderParams{program.user_data, program.code, program.hash}};
    Shader::RuntimeInfo runtime_info = GcnRun::ComputeRuntimeInfo(program);
    Shader::IR::Program ir = Shader::TranslateProgram(program.code, pools, info, runtime_info, profile);
    Shader::Backend::Bindings bindings{};
    return Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, ir, bindings).size();
}

// Shaders translated and emitted per second by `threads` threads together over the corpus.
double CompileRate(const std::vector<GcnCorpus::Case>& cases, const Shader::Profile& profile, u32 threads,
                   double seconds) {
    // Each worker counts privately and adds its total once at the end, so the threads do not
    // contend for this counter while they are being timed.
    std::atomic<u64> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (u32 t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop changes it while workers start. The rest is
        // captured by reference, which holds because every worker is joined before the function
        // returns.
        workers.emplace_back([&, t] {
            Shader::Pools pools;
            u64 count = 0;
            // Each thread starts at a different program and wraps around, so the threads do not
            // all work on the same one in step: with 5 programs, thread 3 takes 3, 4, 0, 1 and so
            // on. The stop flag is only looked at between programs.
            for (std::size_t k = t; !stop.load(std::memory_order_relaxed); ++k) {
                TranslateAndEmit(cases[k % cases.size()], profile, pools);
                ++count;
            }
            done += count;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& worker : workers) {
        worker.join();
    }
    // The clock is read after the joins, so programs that were still being compiled when the flag
    // was set count in both the total and the time.
    return static_cast<double>(done.load()) / Seconds(start);
}

// The first `count` words of guest buffer `index` after a run over `buffers` laid out as the
// recompiled module's resources (guest buffers padded in front).
std::vector<u32> GuestOutput(const GcnRun::PreparedDispatch& prepared, const std::vector<std::vector<std::byte>>& buffers,
                             std::size_t index, std::size_t count) {
    // guest_of[r] names the guest buffer behind resource r and the number of padding bytes in
    // front of it. With 16 bytes of padding, the words are copied from byte 16 on. If no resource
    // stands for the guest buffer, the result is empty and so fails a comparison with any
    // non-empty expectation.
    for (std::size_t r = 0; r < prepared.guest_of.size(); ++r) {
        const auto [guest, below] = prepared.guest_of[r];
        if (guest == static_cast<int>(index)) {
            std::vector<u32> words(count);
            std::memcpy(words.data(), buffers[r].data() + below, words.size() * 4);
            return words;
        }
    }
    return {};
}

// Whether every buffer the case checks holds its expected words.
bool MatchesReference(const GcnCorpus::Case& c, const GcnRun::PreparedDispatch& prepared,
                      const std::vector<std::vector<std::byte>>& buffers) {
    // Checks the main output first, then the further pairs of buffer index and expected words. The
    // comparison is exact, word for word, with no tolerance.
    if (GuestOutput(prepared, buffers, c.output, c.expected.size()) != c.expected) {
        return false;
    }
    return std::ranges::all_of(c.also_expected, [&](const auto& check) {
        return GuestOutput(prepared, buffers, check.first, check.second.size()) == check.second;
    });
}

// The GLSL version's buffers (bindings 0, 1, ... are these buffers of the case, then a zeroed
// buffer of `scratch_words` when not 0) and push words.
struct GlslBinding {
    // Positions in the case's buffer list; entry i becomes binding i of the GLSL shader.
    std::vector<std::size_t> buffers;
    // Written to the push block in this order, so it has to match the block declared in the GLSL
    // source.
    std::vector<u32> push;
    u32 scratch_words = 0;
};

// Describes by hand how each GLSL shader is fed, since those shaders do not follow the resource
// layout of the recompiled modules. A new corpus program whose GLSL version needs more than two
// buffers and no push words has to be added here.
GlslBinding GlslOf(const GcnCorpus::Case& c, std::string_view name) {
    if (name == "wave_ops" || name == "reg_array") {
        return {{0, 1}, {c.program.user_data[9], c.program.user_data[10]}};
    }
    if (name == "wave_branch" || name == "early_exit" || name == "sgpr_spill" || name == "grid_2d") {
        return {{0, 1}, {c.program.user_data[9]}};
    }
    if (name == "resource_table") {
        u32 k;
        // The table is a byte array, so the word is copied out at four times its dword index and
        // not read through a cast pointer.
        std::memcpy(&k, c.guest_tables[0].data.data() + 4 * GcnCorpus::ResourceTable::MultiplierDword, 4);
        return {{0, 1, 2}, {k}};
    }
    if (name == "table_math") {
        // Reads one dword of a guest table: word(0, 77) takes bytes 308 to 311 of the first table.
        const auto word = [&](std::size_t table, std::size_t dword) {
            u32 value;
            std::memcpy(&value, c.guest_tables[table].data.data() + 4 * dword, 4);
            return value;
        };
        return {{0, 1}, {word(0, 77), word(0, 40), word(1, 2)}};
    }
    if (name == "typed_formats") {
        return {{0, 1, 2}, {c.program.user_data[9]}};
    }
    if (name == "buffer_atomics") {
        return {{0, 1}, {c.program.user_data[9]}};
    }
    if (name == "append_gds") {
        // The last value asks for four scratch words, so binding 2 becomes a zeroed buffer of 16
        // bytes after the case's own two.
        return {{0, 1}, {c.program.user_data[9], c.program.user_data[10]}, 4};
    }
    if (name == "wave_append") {
        return {{0, 1}, {c.program.user_data[9], c.program.user_data[10]}};
    }
    if (name == "scalar_loop" || name == "buffer_offsets") {
        return {{0, 1, 2}, {c.program.user_data[9]}};
    }
    // Any name not listed above gets the first two buffers and no push words.
    return {{0, 1}, {}};
}

} // namespace

int main(int argc, char** argv) try {
    const Options options = ParseOptions(argc, argv);
    // Every pipeline creation compiles: no answers from Mesa's shader cache.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // The corpus's tables live in guest memory, which the walker reads at translation and at
    // each dispatch.
    runtime_memory_reserve();
    // The range has to be mapped before the loop below copies the tables into it, and it stays
    // mapped because translation and dispatch both read from it.
    map_direct_at(GcnCorpus::GuestTableBase, GcnCorpus::GuestTableBytes, kRW | kProtGpuRead);
    const Shader::Profile profile = GpuTest::DeviceProfile();

    // Every program: the global data share starts zeroed, and outputs are checked after the
    // first of the repeated dispatches.
    std::vector<GcnCorpus::Program> entries(GcnCorpus::Programs().begin(), GcnCorpus::Programs().end());
    // Appended after the ordinary programs. From here on one index k stands for the same program
    // in entries, cases, modules, prepared, pipelines, the GLSL vectors and timings, so their
    // order must not change.
    entries.insert(entries.end(), GcnCorpus::ProgramsWithZeroedGds().begin(), GcnCorpus::ProgramsWithZeroedGds().end());
    std::vector<GcnCorpus::Case> cases;
    for (const GcnCorpus::Program& entry : entries) {
        cases.push_back(entry.make(GroupSize, Invocations));
        for (const GcnRun::GuestBuffer& table : cases.back().guest_tables) {
            // The guest address is used directly as a host pointer. The tables of all programs are
            // in place at once, so an overlap would leave an earlier program reading a later one's
            // data.
            std::memcpy(reinterpret_cast<void*>(table.address), table.data.data(), table.data.size());
        }
    }

    // Translation and emission, one thread and every core.
    const u32 cores = std::max(1u, std::thread::hardware_concurrency());
    CompileRate(cases, profile, 1, 0.3); // warm-up
    const double one = CompileRate(cases, profile, 1, 2.0);
    const double all = CompileRate(cases, profile, cores, 2.0);

    // Pipeline creation for the same modules.
    Gpu gpu;
    std::vector<std::vector<u32>> modules;
    std::vector<GcnRun::PreparedDispatch> prepared;
    std::vector<std::unique_ptr<GcnRun::ComputeRunner>> runners;
    for (const GcnCorpus::Case& c : cases) {
        // Each program gets its own runner, which compiles it, hands out the module and prepares
        // the dispatch; the runners are kept until main ends.
        runners.push_back(std::make_unique<GcnRun::ComputeRunner>(profile));
        runners.back()->Compile(c.program);
        modules.push_back(runners.back()->Module());
        if (!options.dump_dir.empty()) {
            // The module has just been added, so size() - 1 is the index of the current program
            // and picks its name for the file.
            std::ofstream file{options.dump_dir + "/" + std::string{entries[modules.size() - 1].name} + ".spv",
                               std::ios::binary};
            file.write(reinterpret_cast<const char*>(modules.back().data()),
                       static_cast<std::streamsize>(modules.back().size() * 4));
        }
        prepared.push_back(runners.back()->Prepare(c.program));
        if (!prepared.back().ok) {
            std::fprintf(stderr, "cannot prepare the dispatch of a corpus program\n");
            return 1;
        }
    }
    std::vector<Gpu::Pipeline> pipelines;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // One binding per prepared resource, in the order of the resource list; the push constants
        // are already bytes, so their size is used as it is.
        pipelines.push_back(gpu.MakeLayout(static_cast<u32>(prepared[k].job.resources.size()),
                                           static_cast<u32>(prepared[k].job.push_constants.size())));
        pipelines.back().module = gpu.MakeModule(modules[k]);
    }
    constexpr int CreationRounds = 3;
    // Layouts and shader modules exist before the clock starts, so the loop times pipeline
    // creation, plus destroying the replaced pipelines in the second and third rounds.
    const auto creation_start = Clock::now();
    for (int round = 0; round < CreationRounds; ++round) {
        for (Gpu::Pipeline& p : pipelines) {
            // In the first round there is no pipeline yet; later the old one has to go before its
            // handle is overwritten.
            if (p.pipeline) {
                vkDestroyPipeline(gpu.device, p.pipeline, nullptr);
            }
            p.pipeline = gpu.MakePipeline(p, p.module, nullptr);
        }
    }
    // Counts every round: 3 rounds of 20 pipelines in half a second would be 120 per second.
    const double creation = CreationRounds * static_cast<double>(pipelines.size()) / Seconds(creation_start);
    // lavapipe compiles the machine code when a pipeline is first dispatched: creation plus a
    // first dispatch of one workgroup.
    const auto first_use_start = Clock::now();
    for (std::size_t k = 0; k < pipelines.size(); ++k) {
        Gpu::Pipeline& p = pipelines[k];
        // Starts again from a pipeline that has never been dispatched. The new one is kept for the
        // comparison below, where its first-use cost has therefore already been paid.
        vkDestroyPipeline(gpu.device, p.pipeline, nullptr);
        p.pipeline = gpu.MakePipeline(p, p.module, nullptr);
        std::vector<std::vector<std::byte>> buffers;
        for (const GpuTest::Resource& r : prepared[k].job.resources) {
            buffers.push_back(r.data);
        }
        // The temporary is destroyed at the end of the statement and works on copies, so the
        // prepared resources keep their initial contents. Filling the buffers, recording and
        // cleaning up are all inside this measured time.
        Gpu::Dispatch{gpu, p, buffers, prepared[k].job.push_constants, {1, 1, 1}}.Run();
    }
    const double first_use = static_cast<double>(pipelines.size()) / Seconds(first_use_start);

    std::printf("GCN compute corpus: %zu programs\n", cases.size());
    std::printf("translate + emit, 1 thread:      %8.0f shaders/s per core\n", one);
    // The total is divided by the number of threads, so a value below the single-thread rate shows
    // what running on all cores at once costs each one.
    std::printf("translate + emit, %2u threads:    %8.0f shaders/s per core (%.0f in all)\n", cores, all / cores,
                all);
    std::printf("lavapipe compute pipeline creation: %6.1f pipelines/s (1 thread)\n", creation);
    std::printf("lavapipe creation + first dispatch: %6.1f pipelines/s (1 thread)\n", first_use);
    std::printf("translate + emit over pipeline creation (1 thread): %.1fx, over creation + first dispatch: %.1fx\n",
                one / creation, one / first_use);

    // Dispatch time against the hand-written GLSL versions: `runs` passes over the corpus, so
    // that a burst of other work on the machine lands on one program's run, not on all of them.
    std::vector<Gpu::Pipeline> glsl_pipelines;
    std::vector<GlslBinding> glsl_bindings;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const std::string_view name = entries[k].name;
        glsl_bindings.push_back(GlslOf(cases[k], name));
        const GlslBinding& binding = glsl_bindings.back();
        // The scratch buffer takes one more binding after the case's buffers, and the layout has
        // to include it.
        const u32 count = static_cast<u32>(binding.buffers.size()) + (binding.scratch_words ? 1 : 0);
        Gpu::Pipeline glsl = gpu.MakeLayout(count, static_cast<u32>(binding.push.size() * 4));
        const std::vector<u32> words = ReadWords(std::string{GLSL_DIR} + "/" + std::string{name} + ".spv");
        if (words.empty()) {
            throw std::runtime_error("no GLSL version of " + std::string{name} + " (bench/gcn_recompile/glsl)");
        }
        glsl.module = gpu.MakeModule(words);
        glsl.pipeline = gpu.MakePipeline(glsl, glsl.module, &GroupSize);
        glsl_pipelines.push_back(glsl);
    }
    // Holds one median time per version and one ratio for each run. The flags start out true and
    // stay false after the first mismatch.
    struct Timing {
        std::vector<double> gcn_ms, glsl_ms, ratios;
        bool gcn_ok = true, glsl_ok = true;
    };
    std::vector<Timing> timings(cases.size());
    for (int run = 0; run < options.runs; ++run) {
        for (std::size_t k = 0; k < cases.size(); ++k) {
            const GcnCorpus::Case& c = cases[k];
            std::vector<std::vector<std::byte>> gcn_buffers;
            // Every run starts from fresh copies of the inputs, so an earlier run cannot affect
            // its results.
            for (const GpuTest::Resource& r : prepared[k].job.resources) {
                gcn_buffers.push_back(r.data);
            }
            const GlslBinding& binding = glsl_bindings[k];
            std::vector<std::vector<std::byte>> glsl_buffers;
            for (const std::size_t b : binding.buffers) {
                glsl_buffers.push_back(c.program.buffers[b].data);
            }
            if (binding.scratch_words != 0) {
                // Constructs a vector of that many zero bytes, four per scratch word.
                glsl_buffers.emplace_back(std::size_t{binding.scratch_words} * 4);
            }
            std::vector<std::byte> push(binding.push.size() * 4);
            std::memcpy(push.data(), binding.push.data(), push.size());
            // The two versions take turns, so that other work on the machine weighs on both.
            Gpu::Dispatch gcn{gpu, pipelines[k], gcn_buffers, prepared[k].job.push_constants, c.program.groups};
            Gpu::Dispatch glsl{gpu, glsl_pipelines[k], glsl_buffers, push, c.program.groups};
            std::vector<double> gcn_times, glsl_times;
            for (int r = 0; r < DispatchRepeats; ++r) {
                gcn_times.push_back(gcn.Run());
                glsl_times.push_back(glsl.Run());
                // Only the first dispatch starts from the original inputs. Later ones run over
                // buffers that are already modified, where a program that accumulates would no
                // longer match the reference.
                if (r == 0) {
                    gcn.Read(gcn_buffers);
                    glsl.Read(glsl_buffers);
                }
            }
            const double gcn_ms = Median(gcn_times);
            const double glsl_ms = Median(glsl_times);
            std::vector<u32> glsl_out(c.expected.size());
            // c.output is an index into the case's buffers. It can be used on the GLSL buffers as
            // well, because GlslOf lists them from 0 upwards without gaps.
            std::memcpy(glsl_out.data(), glsl_buffers[c.output].data(), glsl_out.size() * 4);

            Timing& t = timings[k];
            t.gcn_ms.push_back(gcn_ms);
            t.glsl_ms.push_back(glsl_ms);
            // Both times come from the same run, so slow phases of the machine largely cancel out
            // in the ratio.
            t.ratios.push_back(gcn_ms / glsl_ms);
            t.gcn_ok = t.gcn_ok && MatchesReference(c, prepared[k], gcn_buffers);
            // Only the main output of the GLSL version is compared; the additional buffers are
            // checked for the recompiled module alone.
            t.glsl_ok = t.glsl_ok && glsl_out == c.expected;
        }
    }

    std::printf("dispatch of %u invocations in groups of %u, median of %d (GPU timestamps)", Invocations,
                GroupSize, DispatchRepeats);
    if (options.runs > 1) {
        std::printf(", each program's median over %d runs", options.runs);
    }
    std::printf(":\n  %-16s %10s %10s %8s\n", "program", "gcn ms", "glsl ms", "ratio");
    bool all_correct = true;
    double log_sum = 0;
    int above = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const std::string_view name = entries[k].name;
        const Timing& t = timings[k];
        // The median of the per-run ratios can differ from the quotient of the two medians printed
        // beside it. Runs of 1/1, 4/2 and 3/1 ms have a median ratio of 2, while the median times
        // are 3 and 1 ms.
        const double ratio = Median(t.ratios);
        // Summing logarithms and taking exp of their mean gives the geometric mean, in which 2.0
        // and 0.5 balance out to 1.0.
        log_sum += std::log(ratio);
        above += ratio > MaxRatio ? 1 : 0;
        // The name is a string_view, which need not end in a zero, so its length is passed as the
        // precision; the minus sign pads it on the right.
        std::printf("  %-16.*s %10.3f %10.3f %7.2fx%s%s\n", static_cast<int>(name.size()), name.data(),
                    Median(t.gcn_ms), Median(t.glsl_ms), ratio,
                    t.gcn_ok ? "" : "  (recompiled output differs from the reference)",
                    t.glsl_ok ? "" : "  (GLSL output differs from the reference)");
        // Only a wrong recompiled output changes the exit code. A wrong GLSL output or a ratio
        // above MaxRatio is printed and nothing more.
        all_correct = all_correct && t.gcn_ok;
    }
    std::printf("geometric mean of the ratios: %.2fx\n", std::exp(log_sum / static_cast<double>(cases.size())));
    std::printf("%d program%s above %.1fx\n", above, above == 1 ? "" : "s", MaxRatio);
    // The pipelines have to be destroyed while `gpu` is still alive, since its destructor takes
    // the device down.
    for (Gpu::Pipeline& p : glsl_pipelines) {
        gpu.Destroy(p);
    }
    for (Gpu::Pipeline& p : pipelines) {
        gpu.Destroy(p);
    }
    return all_correct ? 0 : 1;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_gcn_recompile: %s\n", e.what());
    return 1;
}
