// The vertex inputs of a guest vertex shader, as read from the small fetch shader it calls.
#pragma once

#include <vector>

#include "common/types.h"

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
};
static_assert(sizeof(VertexAttribute) == 9);

struct FetchShaderData {
    u32 size = 0; // bytes of fetch-shader code up to and including its return
    std::vector<VertexAttribute> attributes;
    s8 vertex_offset_sgpr = -1;   // scalar register added to vector register 0, or -1
    s8 instance_offset_sgpr = -1; // scalar register added to vector register 3, or -1
};

} // namespace Shader::Gcn
