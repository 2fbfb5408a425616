// The video-out functions the driver library calls for flips that travel inside a command
// buffer. They belong to the video-out library and are weak references: a build without it has
// a null address here, and a flip then fails as for a handle that names no port.
#pragma once

#include "common/abi.h"
#include "common/types.h"

#define GNM_VIDEO_OUT_WEAK __attribute__((weak))

namespace Libraries::VideoOut {

// Queues a flip of buf_id that the next GfxFlip interrupt carries out: 0, or 0x8029000B when
// the handle names no port (0x80290012 when the flip queue is full).
s32 PS4_SYSV_ABI sceVideoOutSubmitEopFlip(s32 handle, u32 buf_id, u32 mode, s64 flip_arg,
                                          void** unk) GNM_VIDEO_OUT_WEAK;
// Stores the guest address of the port's 16 buffer labels and returns 16.
s32 PS4_SYSV_ABI sceVideoOutGetBufferLabelAddress(s32 handle, uintptr_t* label_addr)
    GNM_VIDEO_OUT_WEAK;

} // namespace Libraries::VideoOut
