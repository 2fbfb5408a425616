#version 460
// Reads one word at each of four guest addresses through the device-address page table, as
// shaders that use raw guest addresses do: entry = table[address >> block_shift]; 0 means not
// resident (the result is then 0xDEADDEAD).
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

layout(local_size_x = 1) in;

layout(buffer_reference, std430, buffer_reference_align = 8) readonly buffer PageTable {
    uint64_t entry[];
};
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Words {
    uint value[];
};

layout(push_constant) uniform Push {
    uint64_t table;
    uint64_t results;
    uint64_t addresses[4];
    uint block_shift;
} pc;

void main() {
    for (int i = 0; i < 4; ++i) {
        const uint64_t address = pc.addresses[i];
        const uint64_t entry = PageTable(pc.table).entry[uint(address >> pc.block_shift)];
        uint word = 0xDEADDEADu;
        if (entry != 0ul) {
            const uint64_t mask = (uint64_t(1) << pc.block_shift) - 1ul;
            word = Words(entry + (address & mask)).value[0];
        }
        Words(pc.results).value[i] = word;
    }
}
