/*
 * Swaps three entry points of the default Vulkan-Hpp dispatcher for functions that inspect SPIR-V
 * words before they forward a call to the saved originals. Those functions have no context
 * argument, so they share one global state that exists only between the constructor and the
 * destructor. Module creation records the words under the new handle, and pipeline creation later
 * looks up its stages' handles there, so a module made before installation counts as unmarked. The
 * static helpers and the patch writer need no installed driver: they only build or store word
 * streams.
 */
#include "refusing_driver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::Testing {
namespace {

constexpr u32 OpSourceExtension = 4;
constexpr u32 OpExtension = 10;
constexpr u32 OpCapability = 17;
constexpr u32 OpEntryPoint = 15;
constexpr u32 HeaderWords = 5;

// "patched" as a literal string.
constexpr u32 MarkerWords[] = {0x63746170, 0x00646568};

// The mutex guards the two containers, and the counter is atomic on its own. The flag and the
// saved pointers need no lock because they are set before the hooks go in and not changed
// afterwards.
struct State {
    std::mutex mutex;
    // Keyed by handle, so a handle value the driver hands out again replaces the older words; the
    // ordered list below still keeps both.
    std::map<VkShaderModule, std::vector<u32>> made;
    std::vector<std::pair<u32, std::vector<u32>>> made_in_order; // execution model, words
    std::atomic<u32> refused{0};
    bool refuse_modules = false;
    PFN_vkCreateShaderModule create_module = nullptr;
    PFN_vkCreateGraphicsPipelines create_graphics = nullptr;
    PFN_vkCreateComputePipelines create_compute = nullptr;
};

State* state = nullptr;

// Walks the instructions after the five header words. Each first word holds the length in words in
// its high half and the opcode in its low half, so 0x00030004 is a three-word source extension.
bool HasMarker(std::span<const u32> words) {
    for (std::size_t at = HeaderWords; at < words.size();) {
        const u32 count = words[at] >> 16;
        // A length of zero would leave the position unchanged and the loop would never end.
        if (count == 0) {
            return false;
        }
        // The length bound comes before the two literal reads, so a stream cut inside its last
        // instruction is not read past its end.
        if ((words[at] & 0xFFFF) == OpSourceExtension && count == 3 && at + 3 <= words.size() &&
            words[at + 1] == MarkerWords[0] && words[at + 2] == MarkerWords[1]) {
            return true;
        }
        at += count;
    }
    return false;
}

// Gives the word after the first OpEntryPoint, which is its execution model; later entry points
// are ignored. Without one the result is ~0u.
u32 ExecutionModel(std::span<const u32> words) {
    for (std::size_t at = HeaderWords; at < words.size();) {
        const u32 count = words[at] >> 16;
        if (count == 0) {
            break;
        }
        if ((words[at] & 0xFFFF) == OpEntryPoint && at + 1 < words.size()) {
            return words[at + 1];
        }
        at += count;
    }
    return ~0u;
}

bool Marked(VkShaderModule module) {
    std::scoped_lock lock{state->mutex};
    const auto it = state->made.find(module);
    return it != state->made.end() && HasMarker(it->second);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateModule(VkDevice device, const VkShaderModuleCreateInfo* info,
                                            const VkAllocationCallbacks* allocator,
                                            VkShaderModule* module) {
    // codeSize is in bytes, hence the division by 4. A module refused here returns before the
    // recording below, so LastModule does not find it.
    if (state->refuse_modules && HasMarker({info->pCode, info->codeSize / 4})) {
        state->refused.fetch_add(1);
        *module = VK_NULL_HANDLE;
        return VK_ERROR_INVALID_SHADER_NV;
    }
    const VkResult result = state->create_module(device, info, allocator, module);
    if (result == VK_SUCCESS) {
        // Copied because the caller's code only has to stay valid during this call. The lock is
        // taken after the driver has returned, so compiling threads do not wait for each other
        // here.
        std::vector<u32> words(info->pCode, info->pCode + info->codeSize / 4);
        std::scoped_lock lock{state->mutex};
        // This copy has to come before the move in the next statement, which gives the words away.
        state->made_in_order.emplace_back(ExecutionModel(words), words);
        state->made[*module] = std::move(words);
    }
    return result;
}

template <typename Info>
bool RefusedInfos(u32 count, const Info* infos) {
    for (u32 i = 0; i < count; ++i) {
        // A compute info embeds its single stage, while a graphics info points to an array of
        // them, so the branch must be resolved at compile time for both types to build.
        if constexpr (std::is_same_v<Info, VkComputePipelineCreateInfo>) {
            if (Marked(infos[i].stage.module)) {
                return true;
            }
        } else {
            for (u32 s = 0; s < infos[i].stageCount; ++s) {
                if (Marked(infos[i].pStages[s].module)) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Refuses the pipelines when one of them has a marked stage, else passes them on.
template <typename Info, typename Create>
VkResult CreatePipelines(Create create, VkDevice device, VkPipelineCache cache, u32 count,
                         const Info* infos, const VkAllocationCallbacks* allocator,
                         VkPipeline* pipelines) {
    if (RefusedInfos(count, infos)) {
        // Counts once per refused call, not per pipeline: a batch of three with one marked stage
        // adds 1, and all three handles become null.
        state->refused.fetch_add(1);
        std::fill_n(pipelines, count, VK_NULL_HANDLE);
        return VK_ERROR_UNKNOWN;
    }
    return create(device, cache, count, infos, allocator, pipelines);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateGraphics(VkDevice device, VkPipelineCache cache, u32 count,
                                              const VkGraphicsPipelineCreateInfo* infos,
                                              const VkAllocationCallbacks* allocator,
                                              VkPipeline* pipelines) {
    return CreatePipelines(state->create_graphics, device, cache, count, infos, allocator,
                           pipelines);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateCompute(VkDevice device, VkPipelineCache cache, u32 count,
                                             const VkComputePipelineCreateInfo* infos,
                                             const VkAllocationCallbacks* allocator,
                                             VkPipeline* pipelines) {
    return CreatePipelines(state->create_compute, device, cache, count, infos, allocator,
                           pipelines);
}

// Where a module's preamble ends: after its capabilities, extensions, imports, memory model,
// entry points and execution modes.
std::size_t PreambleEnd(std::span<const u32> words) {
    // Relies on SPIR-V's fixed section order: each opcode's run is skipped in turn, and an absent
    // one moves nothing. With one two-word capability and a three-word memory model, the position
    // goes 5, 7, 10.
    std::size_t at = HeaderWords;
    for (const u32 op : {OpCapability, OpExtension, 11u, 14u, OpEntryPoint, 16u}) {
        while (at < words.size() && (words[at] & 0xFFFF) == op) {
            at += words[at] >> 16;
        }
    }
    return at;
}

std::vector<u32> Inserted(std::span<const u32> words, std::size_t at, std::span<const u32> more) {
    std::vector<u32> out(words.begin(), words.end());
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
    return out;
}

} // namespace

RefusingDriver::RefusingDriver(At at) {
    state = new State;
    state->refuse_modules = at == At::Module;
    auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
    state->create_module = dispatcher.vkCreateShaderModule;
    state->create_graphics = dispatcher.vkCreateGraphicsPipelines;
    state->create_compute = dispatcher.vkCreateComputePipelines;
    // The hooks go in only after the state is filled, since a call through them reads the saved
    // pointers at once.
    dispatcher.vkCreateShaderModule = &CreateModule;
    dispatcher.vkCreateGraphicsPipelines = &CreateGraphics;
    dispatcher.vkCreateComputePipelines = &CreateCompute;
}

RefusingDriver::~RefusingDriver() {
    auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
    // The originals return before the state is deleted, so that later calls no longer reach hooks
    // that would read it.
    dispatcher.vkCreateShaderModule = state->create_module;
    dispatcher.vkCreateGraphicsPipelines = state->create_graphics;
    dispatcher.vkCreateComputePipelines = state->create_compute;
    delete state;
    state = nullptr;
}

u32 RefusingDriver::Refused() const {
    return state->refused.load();
}

std::vector<u32> RefusingDriver::LastModule(u32 execution_model) const {
    std::scoped_lock lock{state->mutex};
    // Searches from the newest module backwards, so the first match is the latest; the caller gets
    // a copy that later modules cannot change.
    for (auto it = state->made_in_order.rbegin(); it != state->made_in_order.rend(); ++it) {
        if (it->first == execution_model) {
            return it->second;
        }
    }
    return {};
}

std::vector<u32> RefusingDriver::Marked(std::span<const u32> words) {
    // The first word is 0x00030004: three words in all, this one and the two of the literal.
    const u32 marker[] = {(3u << 16) | OpSourceExtension, MarkerWords[0], MarkerWords[1]};
    return Inserted(words, PreambleEnd(words), marker);
}

std::vector<u32> RefusingDriver::WithUnhandledCapability(std::span<const u32> words) {
    // OpCapability CoreBuiltinsARM (4165), then OpExtension "SPV_ARM_core_builtins".
    const u32 capability[] = {(2u << 16) | OpCapability, 4165};
    std::vector<u32> out = Inserted(words, HeaderWords, capability);
    const char name[] = "SPV_ARM_core_builtins";
    // The name takes 22 bytes with its terminator, which rounds up to 6 words, plus one for the
    // instruction word: 7. The zero fill supplies the literal's padding bytes.
    std::vector<u32> extension((sizeof(name) + 3) / 4 + 1, 0);
    std::memcpy(extension.data() + 1, name, sizeof(name));
    extension[0] = (static_cast<u32>(extension.size()) << 16) | OpExtension;
    // SPIR-V wants extensions after all capabilities, so the position is found in the stream that
    // already holds the new capability.
    std::size_t at = HeaderWords;
    while (at < out.size() && (out[at] & 0xFFFF) == OpCapability) {
        at += out[at] >> 16;
    }
    return Inserted(out, at, extension);
}

void WritePatch(const std::filesystem::path& shader_dir, const std::string& name,
                std::span<const u32> words) {
    std::filesystem::create_directories(shader_dir / "patch");
    // Binary mode keeps bytes equal to a newline from being translated on Windows; an existing
    // file of that name is overwritten.
    std::ofstream out{shader_dir / "patch" / name, std::ios::binary};
    out.write(reinterpret_cast<const char*>(words.data()),
              static_cast<std::streamsize>(words.size() * 4));
}

} // namespace Vulkan::Testing
