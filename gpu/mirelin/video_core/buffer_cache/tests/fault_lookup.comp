#version 460
// What shaders that use raw guest addresses do: each invocation looks its address up in the
// device-address page table; a block without an entry has its bit set in the fault buffer and
// gives 0xDEADDEAD, otherwise the word at the address is read through the entry.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

layout(local_size_x = 64) in;

layout(constant_id = 0) const uint BLOCK_BITS = 16;

layout(std430, binding = 0) readonly buffer BdaPagetable {
    uint64_t entries[];
} bda_pagetable;
layout(std430, binding = 1) buffer FaultBuffer {
    uint words[];
} fault_buffer;
layout(std430, binding = 2) readonly buffer Addresses {
    uint count;
    uint pad;
    uint64_t addresses[];
};
layout(std430, binding = 3) writeonly buffer Results {
    uint results[];
};
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Word {
    uint value;
};

uint64_t get_bda_pointer(uint64_t address) {
    const uint64_t page = address >> BLOCK_BITS;
    const uint64_t entry = bda_pagetable.entries[uint(page)];
    if (entry == 0ul) {
        // Many invocations may mark blocks of one word here: the OR is atomic.
        atomicOr(fault_buffer.words[uint(page >> 5)], 1u << uint(page & 31ul));
        return 0ul;
    }
    return entry + (address & ((uint64_t(1) << BLOCK_BITS) - 1ul));
}

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= count) {
        return;
    }
    const uint64_t pointer = get_bda_pointer(addresses[i]);
    results[i] = pointer == 0ul ? 0xDEADDEADu : Word(pointer).value;
}
