/*
 * Answers the driver's flip calls from one shared instance. Submitting only subscribes to the
 * GfxFlip interrupt; the record, the label and the shown buffer change when it fires.
 */
#include "tests/command_processor/video_out_stand_in.h"

#include <cstdio>

#include "common/singleton.h"
#include "core/platform.h"

namespace Testing {

StandInVideoOut& StandInVideoOut::Get() {
    static StandInVideoOut instance;
    return instance;
}

std::vector<FlipRecord> StandInVideoOut::Flips() {
    std::scoped_lock lock{mutex};
    return flips;
}

void StandInVideoOut::Reset() {
    std::scoped_lock lock{mutex};
    flips.clear();
    shown = -1;
    for (u32 i = 0; i < AmdGpu::VideoOutPortInterface::NumLabels; ++i) {
        // Takes the port's lock while holding this object's, the same order as in the flip
        // callback; keep it so to avoid deadlock.
        port.SetLabel(i, 0);
    }
}

s32 StandInVideoOut::SubmitEopFlip(s32 handle, u32 buf_id, s64 flip_arg) {
    // A wrong handle is refused before anything is subscribed.
    if (handle != Handle) {
        return static_cast<s32>(0x8029000B);
    }
    Common::Singleton<Platform::IrqController>::Instance()->RegisterOnce(
        Platform::InterruptId::GfxFlip, [this, buf_id, flip_arg](Platform::InterruptId) {
            std::scoped_lock lock{mutex};
            flips.push_back({buf_id, flip_arg});
            // With buffer 2 shown, a flip to 5 clears label 2. A repeated flip to 5 clears
            // nothing, nor does the first flip, when shown is -1.
            if (shown >= 0 && static_cast<u32>(shown) != buf_id) {
                port.SetLabel(static_cast<u32>(shown), 0);
            }
            shown = static_cast<s32>(buf_id);
            if (echo) {
                std::printf("CP: Flip %u %lld\n", buf_id, static_cast<long long>(flip_arg));
                std::fflush(stdout);
            }
        });
    return 0;
}

} // namespace Testing

namespace Libraries::VideoOut {

s32 PS4_SYSV_ABI sceVideoOutSubmitEopFlip(s32 handle, u32 buf_id, u32, s64 flip_arg, void**) {
    return Testing::StandInVideoOut::Get().SubmitEopFlip(handle, buf_id, flip_arg);
}

s32 PS4_SYSV_ABI sceVideoOutGetBufferLabelAddress(s32 handle, uintptr_t* label_addr) {
    if (label_addr == nullptr) {
        return static_cast<s32>(0x80290002);
    }
    if (handle != Testing::StandInVideoOut::Handle) {
        return static_cast<s32>(0x8029000B);
    }
    *label_addr = reinterpret_cast<uintptr_t>(Testing::StandInVideoOut::Get().Port().BufferLabels());
    // Success returns the number of labels behind the address.
    return 16;
}

} // namespace Libraries::VideoOut
