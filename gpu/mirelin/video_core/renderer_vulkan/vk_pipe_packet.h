// The byte layout of the draw pipe's packets, free of Vulkan and of the register file's type:
// task packets (a function and a copy of its bytes) and draw packets (the register blocks changed
// since the previous packet, the user data, flattened user data and constant-ring bindings of
// each shader stage, and optionally the dispatch state, an indirect record and the whole register
// file). Producer and consumer are the same build, so the layout is internal to the process.
#pragma once

#include <array>
#include <span>

#include "common/types.h"

namespace Vulkan::PipePacket {

enum class Kind : u32 {
    Draw = 0,
    Task = 1,
    Dispatch = 2,
    Special = 3, // a pass draw without a pipeline
    Indirect = 4,
    IndirectDispatch = 5,
};

// A small guest buffer of a queued draw copied into the constant ring.
struct RingBinding {
    u32 index;     // buffer resource of the stage
    u32 size;      // bytes
    u64 offset;    // inside the constant ring's buffer
    VAddr address; // 0 for the flattened user data
};
static_assert(sizeof(RingBinding) == 24);

// The task's own function type is the caller's; it travels as a plain function pointer.
using AnyFunction = void (*)();

struct TaskHeader {
    Kind kind; // Task
    u32 size;  // bytes of task data
    AnyFunction task;
};
static_assert(sizeof(TaskHeader) == 16);

struct DrawHeader {
    Kind kind;
    u32 index_offset;
    const void* pipeline; // null for Special
    const void* prepared; // may be null
    u8 is_indexed;
    u8 regs_reset;
    u16 num_blocks;
    u32 num_stages;
    u32 verify;
    std::array<u32, 8> cb_extent;
    u32 db_extent;
    u64 ring_end; // constant-ring position after this packet's bindings
};
static_assert(sizeof(DrawHeader) % 8 == 0);

struct StageHeader {
    const void* info;
    VAddr pgm_base;
    u32 ud_size;   // words
    u32 flat_size; // words
    u32 num_ring;
    u32 pad;
};
static_assert(sizeof(StageHeader) == 32);

inline constexpr u32 BlockWords = 32;
inline constexpr u32 BlockBytes = BlockWords * 4;
inline constexpr u32 MaxStages = 6;

constexpr u64 Align8(u64 size) {
    return (size + 7) & ~u64{7};
}

// One stage as the producer describes it.
struct StageSource {
    const void* info;
    VAddr pgm_base;
    std::span<const u32> user_data;
    std::span<const u32> flat;
    std::span<const RingBinding> ring;
};

// What a draw packet carries besides its header.
struct DrawSource {
    std::span<const u16> blocks;      // ascending block numbers
    std::span<const u32> registers;   // the live register file the blocks are copied from
    std::span<const StageSource> stages;
    std::span<const u8> compute;      // dispatch kinds: the dispatch state
    std::span<const u8> indirect;     // indirect kinds: the indirect record
    std::span<const u32> verify_copy; // with `verify`: the whole register file
};

// Bytes of a draw packet; the header's counts must match the source.
u64 DrawSize(const DrawSource& source);
// Writes the packet at `out` (8-byte aligned, DrawSize bytes); returns the bytes written.
u32 WriteDraw(u8* out, const DrawHeader& header, const DrawSource& source);

u64 TaskSize(u32 data_size);
u32 WriteTask(u8* out, AnyFunction task, const void* data, u32 size);

// A draw packet as the consumer sees it; pointers into the packet.
struct StageView {
    StageHeader header;
    const RingBinding* ring;
    const u32* user_data;
    const u32* flat;
};
struct DrawView {
    DrawHeader header;
    const u16* blocks;
    const u8* block_data; // num_blocks x BlockBytes
    std::array<StageView, MaxStages> stages;
    const u8* compute;  // null unless a dispatch kind
    const u8* indirect; // null unless an indirect kind
    const u32* verify_copy;
};

// Decodes a draw packet of `size` bytes. `compute_size`, `indirect_size` and `register_words`
// are the sizes of the producer's records. More than MaxStages stages, or a size that disagrees
// with the contents, is fatal.
DrawView ReadDraw(const u8* data, u32 size, u32 compute_size, u32 indirect_size,
                  u32 register_words);

} // namespace Vulkan::PipePacket
