// The rasterizer's draw-pipe state: the register file the recording thread replays packets
// against, what the packet being replayed carries besides its registers, and what must live
// until the pipe has passed it. vk_rasterizer_pipe.cpp works on it.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <utility>

#include "common/types.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/vk_pipe_packet.h"

namespace Shader {
struct Info;
}

namespace Vulkan {

// The ring bindings of one stage of the packet being replayed.
struct RingStage {
    const Shader::Info* info;
    const PipePacket::RingBinding* bindings;
    u32 count;
};

struct PipeState {
    // The recording thread's register file, copied from the live one before the first packet
    // (`synced`) and changed by each packet's register blocks after.
    std::unique_ptr<AmdGpu::Regs> regs;
    bool synced = false;
    // The target extents of the packet being replayed.
    std::array<AmdGpu::CbDbExtent, 8> cb_extent{};
    AmdGpu::CbDbExtent db_extent{};
    // Its stages' ring bindings.
    std::array<RingStage, 6> ring_stages{};
    u32 num_ring_stages = 0;
    // Prepared submissions kept until the recording thread has passed the pipe position
    // (command-processor thread).
    std::deque<std::pair<u64, std::shared_ptr<const void>>> keepalive;
};

} // namespace Vulkan
