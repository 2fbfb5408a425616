// Switches that take AMD-specific device extensions out of use (VARDENNE_AMD_PATHS_OFF).
#pragma once

namespace Vulkan::AmdPathsOff {

struct Flags {
    // Drop AMD's mixed-attachment-samples extension.
    bool mixed = false;
    // Drop AMD's shader extensions (explicit vertex parameter, GCN shader, trinary min/max).
    bool shaderext = false;

    bool Any() const {
        return mixed || shaderext;
    }
    bool operator==(const Flags&) const = default;
};

// Reads a list of tokens separated by blanks or commas ("1", "all", "mixed", "shaderext", any case).
Flags Parse(const char* text);

// The value of this process, read from the environment on first use.
Flags Current();

} // namespace Vulkan::AmdPathsOff
