/*
 * Packs draws, dispatches and tasks into flat byte packets and reads the draw packets back.
 * DrawSize and TaskSize give the room a packet needs, WriteDraw and WriteTask fill it through
 * Writer, and ReadDraw walks a draw packet in the same order. The layout is held in DrawSize,
 * WriteDraw and ReadDraw alike, so a change to the order or padding of one must be made in all
 * three.
 */
#include "video_core/renderer_vulkan/vk_pipe_packet.h"

#include <cstring>

#include "common/assert.h"

namespace Vulkan::PipePacket {

namespace {

bool HasCompute(Kind kind) {
    return kind == Kind::Dispatch || kind == Kind::IndirectDispatch;
}

bool HasIndirect(Kind kind) {
    return kind == Kind::Indirect || kind == Kind::IndirectDispatch;
}

class Writer {
public:
    explicit Writer(u8* at_) : begin{at_}, at{at_} {}

    void Bytes(const void* data, u64 size) {
        // An empty span may have a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (size != 0) {
            std::memcpy(at, data, size);
        }
        at += size;
    }
    // Up to the next multiple of 8 with zeros.
    void Pad() {
        // Padding counts from the start of the packet, not from the memory address.
        const u64 used = static_cast<u64>(at - begin);
        const u64 padding = Align8(used) - used;
        std::memset(at, 0, padding);
        at += padding;
    }
    u32 Written() const {
        return static_cast<u32>(at - begin);
    }

private:
    u8* begin;
    u8* at;
};

} // namespace

// Rounds each padded run by itself, while Writer::Pad rounds the running total; the two agree as
// long as every padded run starts at a multiple of 8. Three block indices take 6 bytes, rounded to
// 8.
u64 DrawSize(const DrawSource& source) {
    u64 size = sizeof(DrawHeader) + Align8(source.blocks.size() * sizeof(u16)) +
               source.blocks.size() * BlockBytes;
    for (const StageSource& stage : source.stages) {
        size += sizeof(StageHeader) + stage.ring.size_bytes() +
                Align8(stage.user_data.size_bytes() + stage.flat.size_bytes());
    }
    size += Align8(source.compute.size()) + Align8(source.indirect.size());
    size += source.verify_copy.size_bytes();
    return size;
}

u32 WriteDraw(u8* out, const DrawHeader& header, const DrawSource& source) {
    // ReadDraw steps through the packet by the header's counts, so they must match what is written
    // here.
    ASSERT(header.num_blocks == source.blocks.size() &&
           header.num_stages == source.stages.size() && source.stages.size() <= MaxStages);
    Writer w{out};
    w.Bytes(&header, sizeof(header));
    w.Bytes(source.blocks.data(), source.blocks.size_bytes());
    w.Pad();
    for (const u16 block : source.blocks) {
        // The listed blocks are packed back to back in list order, though each is taken from its
        // own place in the full register array: block 3 starts at word 3 * BlockWords.
        w.Bytes(source.registers.data() + u64{block} * BlockWords, BlockBytes);
    }
    for (const StageSource& stage : source.stages) {
        const StageHeader stage_header{
            .info = stage.info,
            .pgm_base = stage.pgm_base,
            .ud_size = static_cast<u32>(stage.user_data.size()),
            .flat_size = static_cast<u32>(stage.flat.size()),
            .num_ring = static_cast<u32>(stage.ring.size()),
            .pad = 0,
        };
        w.Bytes(&stage_header, sizeof(stage_header));
        w.Bytes(stage.ring.data(), stage.ring.size_bytes());
        // User data and flat words form one run with a single padding after it: 5 and 2 words take
        // 28 bytes, padded to 32.
        w.Bytes(stage.user_data.data(), stage.user_data.size_bytes());
        w.Bytes(stage.flat.data(), stage.flat.size_bytes());
        w.Pad();
    }
    w.Bytes(source.compute.data(), source.compute.size());
    w.Pad();
    w.Bytes(source.indirect.data(), source.indirect.size());
    w.Pad();
    w.Bytes(source.verify_copy.data(), source.verify_copy.size_bytes());
    return w.Written();
}

u64 TaskSize(u32 data_size) {
    return sizeof(TaskHeader) + Align8(data_size);
}

// The header keeps the unpadded data size, while the returned size includes the padding and equals
// TaskSize(size). The data is copied byte by byte, so no copy constructor runs.
u32 WriteTask(u8* out, AnyFunction task, const void* data, u32 size) {
    const TaskHeader header{.kind = Kind::Task, .size = size, .task = task};
    Writer w{out};
    w.Bytes(&header, sizeof(header));
    w.Bytes(data, size);
    w.Pad();
    return w.Written();
}

// Only the headers are copied out; the other members of the view point into `data`, which must
// outlive it. The compute, indirect and register sizes are not stored in the packet, so the caller
// must pass the ones it was written with.
DrawView ReadDraw(const u8* data, u32 size, u32 compute_size, u32 indirect_size,
                  u32 register_words) {
    DrawView view{};
    const u8* at = data;
    std::memcpy(&view.header, at, sizeof(DrawHeader));
    at += sizeof(DrawHeader);
    const DrawHeader& h = view.header;
    view.blocks = reinterpret_cast<const u16*>(at);
    at += Align8(u64{h.num_blocks} * sizeof(u16));
    view.block_data = at;
    at += u64{h.num_blocks} * BlockBytes;
    ASSERT_MSG(h.num_stages < 7, "Draw pipe packet with {} stages", h.num_stages);
    for (u32 i = 0; i < h.num_stages; ++i) {
        StageView& stage = view.stages[i];
        std::memcpy(&stage.header, at, sizeof(StageHeader));
        at += sizeof(StageHeader);
        stage.ring = reinterpret_cast<const RingBinding*>(at);
        at += u64{stage.header.num_ring} * sizeof(RingBinding);
        stage.user_data = reinterpret_cast<const u32*>(at);
        stage.flat = stage.user_data + stage.header.ud_size;
        at += Align8((u64{stage.header.ud_size} + stage.header.flat_size) * 4);
    }
    // Presence follows from the kind here but from a non-empty span in WriteDraw, so a producer
    // must fill the spans that its kind calls for and no others.
    if (HasCompute(h.kind)) {
        view.compute = at;
        at += Align8(compute_size);
    }
    if (HasIndirect(h.kind)) {
        view.indirect = at;
        at += Align8(indirect_size);
    }
    if (h.verify != 0) {
        view.verify_copy = reinterpret_cast<const u32*>(at);
        at += u64{register_words} * 4;
    }
    // Catches a writer and reader that disagree on the layout or on the sizes passed in.
    ASSERT_MSG(static_cast<u64>(at - data) == size,
               "Draw pipe packet of {} bytes holds {} bytes of contents", size, at - data);
    return view;
}

} // namespace Vulkan::PipePacket
