// The disabled-optimisation mask: each set bit switches one fast path of the runtime off, so a
// misbehaving optimisation can be found while the game runs. A watcher re-reads the mask from
// the file named by VARDENNE_TOGGLE_FILE.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// One writer (the watcher), readers everywhere; every decision point loads it once per decision.
extern std::atomic<uint64_t> runtime_disabled_optimizations;

namespace Ps4Toggle {

enum : uint64_t {
    RegionCache = 1ull << 0,
    FetchShaderCache = 1ull << 1,
    PageTrackingEarlyExit = 1ull << 2,
    PendingPollLimit = 1ull << 3,
    ThreadedRecording = 1ull << 4,
    ImageDescCache = 1ull << 5,
    LockFreeUploadCheck = 1ull << 6,
    FindImageCache = 1ull << 7,
    DeferredUploads = 1ull << 8,
    AccessMemo = 1ull << 9,
    TextureBindingMemo = 1ull << 10,
    CoarseReadTracking = 1ull << 11,
    PreparedResources = 1ull << 12,
    DrawPreparation = 1ull << 13,
    DeferredStreamCopies = 1ull << 14,
    HotPages = 1ull << 15,
    FaultWindow = 1ull << 16,
    ParallelCopies = 1ull << 17,
    AsyncFences = 1ull << 18,
    PoolSmallCopies = 1ull << 19,
    UpdateImageFastPath = 1ull << 30,
    RecordPrefetch = 1ull << 32,
    TextureViewMemo = 1ull << 33,
    TextureBindHelper = 1ull << 34,
    EarlyDrawInputs = 1ull << 35,
    ConstantRing = 1ull << 36,
    DrawPipeline = 1ull << 37,
    PipelinedTasks = 1ull << 38,
    PendingFenceWaits = 1ull << 39,
    PipelinedDispatch = 1ull << 40,
    RecorderFences = 1ull << 41,
    PipelinedMemoryWrites = 1ull << 42,
    MultiCopyShader = 1ull << 43,
    RenderStateMemo = 1ull << 44,
    TextureSetMemo = 1ull << 45,
    PipelinedIndirectDraws = 1ull << 46,
    SceneAttachmentsOnly = 1ull << 47,
    SampleSceneProxies = 1ull << 48,
    OrderedGuestWrites = 1ull << 49,
    SceneHalfRes = 1ull << 50,
    TaaTonemapBlend = 1ull << 51,
    TaaClip = 1ull << 52,
    TaaVariance = 1ull << 53,
    TaaFilter = 1ull << 54,
    TaaKeepNearerHistory = 1ull << 55,
    IndirectIndexClamp = 1ull << 56,
    SceneMipBias = 1ull << 57,
    DeferredReadbacks = 1ull << 58,
    LastPipelineReuse = 1ull << 59,
};

// True when the mask switches the given optimisation off.
inline bool Disabled(uint64_t flag) {
    return (runtime_disabled_optimizations.load(std::memory_order_relaxed) & flag) != 0;
}

}  // namespace Ps4Toggle

// The watcher thread's name among the process's threads.
inline constexpr const char* kToggleWatcherName = "toggle watcher";

// Starts the watcher once per process when VARDENNE_TOGGLE_FILE is set (later calls do nothing).
void runtime_toggle_start_watcher();

// The mask a toggle file holds: its first token as an unsigned decimal number; a missing or
// unreadable file, anything but a regular file, or a first token that is not a number, counts as
// 0. `problem`, when given, receives what made a file that is there unreadable (empty otherwise).
uint64_t toggle_read_file(const char* path, std::string* problem = nullptr);

// One poll of the watcher: reads the file and, when the value differs from the last one seen
// (`have_last` false counts as a change), stores it and prints the mask line. With
// `last_problem`, what stands in the file's place is named in a line when it differs from it.
void toggle_poll(const char* path, bool* have_last, uint64_t* last, std::string* last_problem = nullptr);
