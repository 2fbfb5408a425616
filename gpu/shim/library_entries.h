// Registration entries of the GPU half's libraries, each built with its own subsystem. They are
// weak references: a build without a library has a null address here, and the bridge skips it.
#pragma once

#define PS4GPU_WEAK __attribute__((weak))

namespace Core::Loader {
class SymbolsResolver;
}
namespace Frontend {
class WindowSDL;
}
namespace AmdGpu {
class Liverpool;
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
// Builds the process's presenter over the game window and the command processor, replacing one
// built before; StopPresenter destroys it. Called by the graphics driver library's registration
// and its process-end teardown.
void StartPresenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool) PS4GPU_WEAK;
void StopPresenter() PS4GPU_WEAK;
// Asks the frame capture for the next frame (the overlay's F11 key); forwards to
// Vulkan::FrameCapture::Request.
void RequestFrameCapture() PS4GPU_WEAK;
} // namespace Vulkan
