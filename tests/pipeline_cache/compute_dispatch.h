// The rasterizer's part of one dispatch, for tests of compute pipelines: a buffer per buffer
// resource of the pipeline's compute stage, filled from guest memory at its V# (the flat
// user-data buffer and the workgroup-memory fallback from the stage record), descriptor writes
// in the layout's binding order, the push block, BindResources, the dispatch, and the buffers
// the shader writes copied back into guest memory.
#pragma once

#include <array>

#include "common/types.h"

namespace Vulkan {
class ComputePipeline;
class Instance;
class Scheduler;
} // namespace Vulkan

namespace Vulkan::Testing {

// Records and runs the dispatch of `groups` workgroups, waiting for the GPU; adds a test failure
// for resources it cannot bind (images, samplers, address-table buffers). `shared_memory_size`
// is the workgroup memory the guest declared, for the storage fallback.
void DispatchCompute(const Instance& instance, Scheduler& scheduler,
                     const ComputePipeline& pipeline, std::array<u32, 3> groups,
                     u32 shared_memory_size);

} // namespace Vulkan::Testing
