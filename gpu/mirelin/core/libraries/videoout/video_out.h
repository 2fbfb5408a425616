// The display library's guest functions ("libSceVideoOut") and its registration.
#pragma once

#include "common/types.h"
#include "core/libraries/videoout/video_out_driver.h"

#ifndef PS4_SYSV_ABI
// Guest code passes arguments by the System V convention. On a host whose default convention
// differs, such as Windows, a function without this attribute would read its arguments from the
// wrong registers.
#define PS4_SYSV_ABI __attribute__((sysv_abi))
#endif

namespace Core::Loader {
// Only pointers to this type appear below, so the declaration is enough and the loader's header
// stays out.
class SymbolsResolver;
}

namespace Libraries::Kernel {
struct OrbisKernelEvent;
}

namespace Libraries::VideoOut {

struct SceVideoOutDeviceCapabilityInfo {
    u64 capability;
};
inline constexpr u64 ORBIS_VIDEO_OUT_DEVICE_CAPABILITY_BT2020_PQ = 0x80;

struct SceVideoOutColorSettings {
    float gamma;
    u32 reserved[3];
};
// The guest hands over this memory directly, so the layout is fixed: 4 bytes of gamma plus 3 * 4
// reserved bytes make 16.
static_assert(sizeof(SceVideoOutColorSettings) == 16);

struct Mode {
    u32 size;
    u8 encoding;
    u8 range;
    u8 colorimetry;
    u8 depth;
    u64 refresh_rate;
    u64 resolution;
    u8 reserved[8];
};
// 4 bytes of size and four single bytes put refresh_rate at offset 8 without padding; three 8-byte
// parts then bring the total to 32.
static_assert(sizeof(Mode) == 32);

// Creates the driver (with the internal screen size) and adds the 30 functions.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

// The driver's Open yields handle 1, or ErrorResourceBusy while the port is open. The library's
// error codes have the top bit set, so as s32 they are negative and can't be mistaken for a
// handle.
s32 PS4_SYSV_ABI sceVideoOutOpen(s32 user_id, s32 bus_type, s32 index, const void* param);
s32 PS4_SYSV_ABI sceVideoOutClose(s32 handle);
// With no return value, a bad attribute can't be reported here. The driver's CheckAttribute tests
// it when buffers are registered or their attribute is changed.
void PS4_SYSV_ABI sceVideoOutSetBufferAttribute(BufferAttribute* attribute, PixelFormat format,
                                                u32 tiling_mode, u32 aspect_ratio, u32 width,
                                                u32 height, u32 pitch_in_pixel);
// The driver's RegisterBuffers returns an attribute group from 0 to 3, not a buffer index. That
// number is the attribute_index of the next two functions, whereas a flip names a buffer slot from
// 0 to 15, or -1 for a blank picture.
s32 PS4_SYSV_ABI sceVideoOutRegisterBuffers(s32 handle, s32 start_index,
                                            const void* const* addresses, s32 buffer_num,
                                            const BufferAttribute* attribute);
s32 PS4_SYSV_ABI sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index);
s32 PS4_SYSV_ABI sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                                        const BufferAttribute* attribute);
s32 PS4_SYSV_ABI sceVideoOutSubmitFlip(s32 handle, s32 index, s32 flip_mode, s64 flip_arg);
s32 PS4_SYSV_ABI sceVideoOutIsFlipPending(s32 handle);
s32 PS4_SYSV_ABI sceVideoOutSetFlipRate(s32 handle, s32 rate);
s32 PS4_SYSV_ABI sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status);
s32 PS4_SYSV_ABI sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status);
s32 PS4_SYSV_ABI sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status);
s32 PS4_SYSV_ABI sceVideoOutWaitVblank(s32 handle);
// Flip and vblank events are listed separately in the port, so a queue added for one kind is not
// thereby added for the other.
s32 PS4_SYSV_ABI sceVideoOutAddFlipEvent(s64 eq, s32 handle, void* udata);
s32 PS4_SYSV_ABI sceVideoOutAddVblankEvent(s64 eq, s32 handle, void* udata);
s32 PS4_SYSV_ABI sceVideoOutDeleteFlipEvent(s64 eq, s32 handle);
s32 PS4_SYSV_ABI sceVideoOutDeleteVblankEvent(s64 eq, s32 handle);
s32 PS4_SYSV_ABI sceVideoOutGetEventId(const Kernel::OrbisKernelEvent* ev);
s32 PS4_SYSV_ABI sceVideoOutGetEventData(const Kernel::OrbisKernelEvent* ev, s64* data);
s32 PS4_SYSV_ABI sceVideoOutGetEventCount(const Kernel::OrbisKernelEvent* ev);
s32 PS4_SYSV_ABI sceVideoOutGetBufferLabelAddress(s32 handle, uintptr_t* label_addr);
s32 PS4_SYSV_ABI sceVideoOutGetDeviceCapabilityInfo(s32 handle,
                                                    SceVideoOutDeviceCapabilityInfo* info);
s32 PS4_SYSV_ABI sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, float gamma);
s32 PS4_SYSV_ABI sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings);
void PS4_SYSV_ABI sceVideoOutModeSetAny_(Mode* mode, u32 size);
s32 PS4_SYSV_ABI sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const Mode* mode,
                                                 const void* options, u32 mode_size,
                                                 u32 options_size);
s32 PS4_SYSV_ABI sceVideoOutSetWindowModeMargins(s32 handle, s32 top, s32 bottom);

// Host-internal: a flip carried out at the GPU's next flip interrupt (the graphics driver's
// flips inside command buffers). Not in the table.
s32 PS4_SYSV_ABI sceVideoOutSubmitEopFlip(s32 handle, u32 buf_id, u32 mode, s64 flip_arg,
                                          void** unk);

} // namespace Libraries::VideoOut
