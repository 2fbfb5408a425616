// The vertex inputs of a guest vertex shader, read from the small fetch shader it calls: the
// fetch shader's loads are recognised and turned into a list of attributes instead of being
// translated.
//
// The fetch shader and its descriptor tables are guest code and guest memory reached through
// guest pointers: they are read only through the guest memory checks, in a bounded slice, and a
// fetch shader that cannot be read or parsed whole stops the translation with a message naming
// its address. Parses are cached per thread. A snapshot taken on the submitting thread and
// installed on a compile worker stands in for guest memory there.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {
struct Info;
}

namespace Shader::Gcn {

// One attribute load of a fetch shader. Nine bytes, in this order.
struct VertexAttribute {
    // Step-rate classes that consumers derive from `instance_data`.
    enum InstanceIdType : u8 {
        None = 0,
        OverStepRate0 = 1,
        OverStepRate1 = 2,
        Plain = 3,
    };

    u8 semantic;      // running number of the attribute in the fetch shader, from 0
    u8 dest_vgpr;     // first vector register that receives the data
    u8 num_elements;  // 1 to 4
    u8 sgpr_base;     // first scalar register of the descriptor table pointer; 104: in user data
    u8 dword_offset;  // the descriptor's dword offset in that table
    u8 instance_data; // vector register holding the fetch index (vertex or instance index)
    u8 inst_offset;   // low eight bits of the load's immediate byte offset
    u8 data_format;   // typed loads only; 0 for the untyped format loads
    u8 num_format;

    // The attribute's vertex buffer descriptor: from this thread's snapshot for `info` when one
    // is installed, else from guest memory, with `inst_offset` added to its base address and a
    // typed load's formats written into it.
    [[nodiscard]] AmdGpu::Buffer GetSharp(const Info& info) const;
};
static_assert(sizeof(VertexAttribute) == 9);

// The descriptor lies directly in the user data when `sgpr_base` is this.
inline constexpr u8 FetchSharpInUserData = 104;

struct FetchShaderData {
    u32 size = 0; // bytes of fetch-shader code up to and including its return
    std::vector<VertexAttribute> attributes;
    s8 vertex_offset_sgpr = -1;   // scalar register added to vector register 0, or -1
    s8 instance_offset_sgpr = -1; // scalar register added to vector register 3, or -1
};

// The parsed fetch shader of a stage; none when the stage has no fetch shader.
[[nodiscard]] std::optional<FetchShaderData> ParseFetchShader(const Info& info);

// The fetch shader's address: the 64-bit value in user-data registers sgpr and sgpr + 1 (from
// this thread's user-data snapshot of `info` when one is installed).
[[nodiscard]] VAddr GetFetchShaderCode(const Info& info, u32 sgpr);

// Whether the guest bytes at `address` are mapped, readable and equal to `bytes`.
[[nodiscard]] bool GuestBytesEqual(VAddr address, std::span<const u8> bytes);

// The bytes of the stage's fetch shader as the last parse on this thread (or the installed
// snapshot) copied them; empty when there are none. Never reads guest memory.
[[nodiscard]] std::vector<u8> CopiedFetchShaderCode(const Info& info);

// Fetch data and vertex-buffer descriptors captured where the draw is submitted.
struct FetchShaderSnapshot {
    const Info* info = nullptr;
    std::optional<FetchShaderData> fetch;
    std::vector<AmdGpu::Buffer> buffers; // one per attribute, in attribute order
    std::vector<u8> code;                // the fetch shader's bytes as parsed

    // Fills the snapshot from guest memory on the calling (submitting) thread.
    void Capture(const Info& info_);
};

// Makes a snapshot current on this thread for its lifetime; installations nest.
class ScopedFetchShaderSnapshot {
public:
    explicit ScopedFetchShaderSnapshot(const FetchShaderSnapshot& snapshot);
    ~ScopedFetchShaderSnapshot();

    ScopedFetchShaderSnapshot(const ScopedFetchShaderSnapshot&) = delete;
    ScopedFetchShaderSnapshot& operator=(const ScopedFetchShaderSnapshot&) = delete;

private:
    const FetchShaderSnapshot* previous;
};

} // namespace Shader::Gcn
