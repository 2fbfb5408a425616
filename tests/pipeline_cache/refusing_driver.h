// A driver stand-in for shader patches the real driver refuses: every pipeline with a stage
// module whose words carry a marker (the source extension "patched") is refused, as a driver
// refuses a module it cannot compile, while everything else reaches the real driver. It also
// keeps the words of every module made, so that a test can take a translated stage as the ground
// of a patch.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "common/types.h"

namespace Vulkan::Testing {

class RefusingDriver {
public:
    // Where the marked words are refused: when a pipeline is made of them, or already when
    // their module is made (as some drivers check a module when it is made).
    enum class At { Pipeline, Module };

    // Installs itself in the default dispatcher; one at a time.
    explicit RefusingDriver(At at = At::Pipeline);
    ~RefusingDriver();
    RefusingDriver(const RefusingDriver&) = delete;
    RefusingDriver& operator=(const RefusingDriver&) = delete;

    // Pipelines (or modules) refused so far.
    u32 Refused() const;
    // The words of the last module made whose entry point has the execution model (SPIR-V's
    // number: 4 fragment, 5 compute); empty when none was.
    std::vector<u32> LastModule(u32 execution_model) const;

    // The module with the marker added after its preamble (a source extension, which changes
    // nothing the module does).
    static std::vector<u32> Marked(std::span<const u32> words);
    // `words` with a capability and its extension added that this machine's software driver
    // does not handle (it refuses the pipeline) while the validator takes them.
    static std::vector<u32> WithUnhandledCapability(std::span<const u32> words);
};

// Writes the words as the patch file `name` in the patch folder of `shader_dir`.
void WritePatch(const std::filesystem::path& shader_dir, const std::string& name,
                std::span<const u32> words);

} // namespace Vulkan::Testing
