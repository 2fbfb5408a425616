#version 450
// Compacts the fault buffer (one bit per sparse block that a shader asked for while it had no
// memory) into a list of faulted block addresses in one download area, and clears the bits.
// One invocation per 32-bit word of the fault buffer.
//
// Download area: word 0 counts the attempts to store a fault (it may pass the limit), word 1 is
// reserved, and entry i (1 <= i < MAX_PAGE_FAULTS) at byte 8 * i holds the 64-bit guest address
// of a faulted block, stored as two 32-bit halves (low first).

layout(local_size_x = 64) in;

layout(constant_id = 0) const uint CACHING_PAGEBITS = 16;
layout(constant_id = 1) const uint MAX_PAGE_FAULTS = 1024;

layout(std430, binding = 0) buffer FaultBuffer {
    uint fault_words[];
};

layout(std430, binding = 1) buffer DownloadArea {
    uint fault_count;
    uint reserved;
    uvec2 entries[]; // entry i of the area is entries[i - 1]
};

void main() {
    const uint id = gl_GlobalInvocationID.x;
    if (id >= uint(fault_words.length())) {
        return;
    }
    uint word = fault_words[id];
    if (word == 0u) {
        return;
    }
    // The bits are consumed whatever happens below.
    fault_words[id] = 0u;
    const uint base_bit = id * 32u;
    while (word != 0u) {
        const uint store_index = atomicAdd(fault_count, 1u) + 1u;
        if (store_index >= MAX_PAGE_FAULTS) {
            return;
        }
        const uint bit = uint(findLSB(word));
        word &= word - 1u;
        const uint block = base_bit + bit;
        // block << CACHING_PAGEBITS as 64 bits (0 < CACHING_PAGEBITS < 32).
        entries[store_index - 1u] =
            uvec2(block << CACHING_PAGEBITS, block >> (32u - CACHING_PAGEBITS));
    }
}
