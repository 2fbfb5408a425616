// Registration entries of the GPU half's libraries, each built with its own subsystem. They are
// weak references: a build without a library has a null address here, and the bridge skips it.
#pragma once

#define PS4GPU_WEAK __attribute__((weak))

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Kernel {
// The event-queue functions (kqueue, kevent and the sceKernel event-queue calls).
void RegisterEventQueue(Core::Loader::SymbolsResolver* sym) PS4GPU_WEAK;
} // namespace Libraries::Kernel

namespace Libraries::AvPlayer {
void RegisterLib(Core::Loader::SymbolsResolver* sym) PS4GPU_WEAK;
} // namespace Libraries::AvPlayer

namespace Libraries::GnmDriver {
// Creates the command processor and the presenter, then adds the driver's functions.
void RegisterLib(Core::Loader::SymbolsResolver* sym) PS4GPU_WEAK;
bool HasPresenter() PS4GPU_WEAK;
} // namespace Libraries::GnmDriver

namespace Libraries::VideoOut {
// Creates the video-out driver and its threads, then adds the video-out functions.
void RegisterLib(Core::Loader::SymbolsResolver* sym) PS4GPU_WEAK;
} // namespace Libraries::VideoOut

namespace Vulkan {
// Asks the frame capture for the next frame (the overlay's F11 key); forwards to
// Vulkan::FrameCapture::Request.
void RequestFrameCapture() PS4GPU_WEAK;
} // namespace Vulkan
