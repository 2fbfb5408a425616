// The emulated GPU's command processor. It owns the guest register file, one graphics queue and
// 56 compute queues, the queue of host commands other components post to it, and one thread,
// "Mirelin:GpuCommandProcessor", on which every PM4 packet of every queue is executed and every
// posted command runs. Each submission is walked by a coroutine that suspends on waits in guest
// memory, so that queues waiting on each other through memory interleave on one thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <mutex>
#include <queue>
#include <source_location>
#include <span>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/amdgpu/gpu_services.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/regs.h"

namespace AmdGpu {

// Set by a walker that suspended on a wait it had already found unsatisfied before.
extern bool g_wait_stalled;
// Nesting depth of the graphics walk now running.
extern u32 g_dcb_depth;

// Performs a DMA_DATA packet through the rasterizer's fills and copies.
void ExecuteDmaData(RasterizerInterface& rasterizer, const PM4DmaData& dma);

// Every store of the command processor into memory goes through here, on whichever thread runs
// the packet: the bound port's labels (host memory) directly; guest memory through the
// rasterizer's WriteGuestMemory, which tells the caches first, or through the backing view when
// no rasterizer is bound. A destination that is neither stops the run as unsupported ring input.
void StoreGuest(RasterizerInterface* rasterizer, VAddr address, const void* data, u64 size,
                const char* what);

class Liverpool {
public:
    static constexpr u32 GfxQueueId = 0;
    static constexpr u32 NumGfxRings = 1;
    static constexpr u32 NumComputePipes = 7;
    static constexpr u32 NumQueuesPerPipe = 8;
    static constexpr u32 NumComputeRings = NumComputePipes * NumQueuesPerPipe;
    static constexpr u32 NumTotalQueues = NumGfxRings + NumComputeRings;
    static_assert(NumComputeRings == 56 && NumTotalQueues == 57);
    static constexpr u64 NoSeq = ~u64{0};
    // Deepest nesting of indirect buffers a walk accepts.
    static constexpr u32 MaxIndirectDepth = 8;
    // Words of copy space reserved per queue when command buffers are copied.
    static constexpr u32 CopyBufferDwords = 524288;

    // The coroutine that walks one command buffer. Created suspended; stays suspended at its
    // end so that its owner sees it done. Owns its frame. An exception that leaves the walk ends
    // it and reaches whoever resumed it, from Resume: a nested walk's reaches its parent walk,
    // and the processor thread's loop stops the process with it.
    class Task {
    public:
        struct Empty {};
        struct promise_type {
            Task get_return_object() noexcept {
                return Task{std::coroutine_handle<promise_type>::from_promise(*this)};
            }
            std::suspend_always initial_suspend() noexcept { return {}; }
            std::suspend_always final_suspend() noexcept { return {}; }
            std::suspend_always yield_value(Empty) noexcept { return {}; }
            void return_void() noexcept {}
            void unhandled_exception() noexcept { exception = std::current_exception(); }

            std::exception_ptr exception;
        };
        using Handle = std::coroutine_handle<promise_type>;

        Task() = default;
        explicit Task(Handle handle_) : handle{handle_} {}
        Task(Task&& other) noexcept : handle{std::exchange(other.handle, nullptr)} {}
        Task& operator=(Task&& other) noexcept {
            if (this != &other) {
                Destroy();
                handle = std::exchange(other.handle, nullptr);
            }
            return *this;
        }
        ~Task() { Destroy(); }

        [[nodiscard]] bool Valid() const { return static_cast<bool>(handle); }
        [[nodiscard]] bool Done() const { return handle.done(); }
        void Resume() const {
            handle.resume();
            if (handle.promise().exception) {
                std::rethrow_exception(std::exchange(handle.promise().exception, nullptr));
            }
        }
        void Destroy() {
            if (handle) {
                handle.destroy();
                handle = nullptr;
            }
        }

    private:
        Handle handle{};
    };

    // One mapped compute ring; its slot in asc_queues is the virtual queue id minus 1.
    struct AscQueueInfo {
        static constexpr u32 Pm4BufferSize = 1024;

        VAddr map_addr{};
        u32* read_addr{};
        u32 ring_size_dw{};
        u32 pipe_id{};
        std::array<u32, Pm4BufferSize> tmp_packet{};
        u32 tmp_dwords{};
    };

    // A DMA that was about to overwrite the dimensions of a later DISPATCH_DIRECT of the same
    // range: the dispatch runs as an indirect one from the DMA's source instead.
    struct IndirectPatch {
        const u32* header;
        VAddr indirect_addr;
    };

    struct CmdBuffer {
        std::span<const u32> dcb;
        std::span<const u32> ccb;
    };

    struct GpuQueue {
        std::mutex m_access;
        std::atomic<u32> dcb_buffer_offset{0};
        std::atomic<u32> ccb_buffer_offset{0};
        std::vector<u32> dcb_buffer;
        std::vector<u32> ccb_buffer;
        std::deque<Task> submits;
        ComputeProgram cs_state{};
    };

    struct ConstantEngine {
        // The constant RAM, shared by every walk; contents persist between submissions.
        static constexpr u32 ConstantRamSize = 49152;
        static inline std::array<u8, ConstantRamSize> constants_heap{};

        u32 ce_compare_count{};
        u32 ce_count{};
        u32 de_count{};
        // The draw stream of the submission has ended: de_count no longer moves.
        bool draw_stream_ended{};
        // The draw stream waits for the constant engine (WAIT_ON_CE_COUNTER) that has already
        // been resumed once: de_count does not move until the constant engine goes on.
        bool draw_stream_waiting{};
        // A wait that the ended or waiting draw stream cannot release dropped the rest of the constant
        // command buffer.
        bool dropped{};

        void Reset() {
            ce_compare_count = ce_count = de_count = 0;
            draw_stream_ended = draw_stream_waiting = dropped = false;
        }
        [[nodiscard]] u32 Diff() const { return de_count - ce_count; }
    };

    // A write handed to the draw pipe that may not have reached memory yet.
    struct PendingFence {
        VAddr address;
        u64 data;      // little-endian, zero-extended
        u32 num_bytes; // at most 8
        u64 position;  // the pipe's head when handed over
    };

    Liverpool();
    ~Liverpool();
    Liverpool(const Liverpool&) = delete;
    Liverpool& operator=(const Liverpool&) = delete;

    // Binds or unbinds the rasterizer. From another thread than the command processor's it waits
    // until the command processor is between two steps of its work, so that an unbound
    // rasterizer is no longer in use when this returns and may be destroyed; a command that the
    // command processor runs binds at once.
    void BindRasterizer(RasterizerInterface* rasterizer_);
    // Binds the open video-out port; fence writes may store into its labels.
    void SetVoPort(VideoOutPortInterface* port);
    [[nodiscard]] RasterizerInterface* GetRasterizer() const {
        return bound_rasterizer.load(std::memory_order_acquire);
    }

    // Dispatch state of the queue whose walker runs now.
    [[nodiscard]] ComputeProgram& GetCsRegs() {
        return mapped_queues[curr_qid < 0 ? 0 : static_cast<u32>(curr_qid)].cs_state;
    }
    [[nodiscard]] std::thread::id GetGpuCommandProcessorThread() const { return gpu_id.load(); }
    [[nodiscard]] u32 GetGpuCommandProcessorThreadId() const { return gpu_tid.load(); }

    // Submission, from the driver library's callers (which it serialises).
    void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb);
    // Queues one range of the compute ring of vqid (1-56).
    void SubmitAsc(u32 vqid, std::span<const u32> acb);
    void SubmitDone();
    void ReserveCopyBufferSpace();

    // Compute rings. Mapping returns the virtual queue id, or 0 when all 56 are in use.
    u32 MapComputeQueue(VAddr ring, u32* read_addr, u32 ring_size_dw, u32 pipe_id);
    // False when vqid names no mapped ring.
    bool UnmapComputeQueue(u32 vqid);
    // The ring of a mapped vqid: base and size in dwords; false when it names none.
    bool ComputeRing(u32 vqid, VAddr& ring, u32& ring_size_dw);
    CmdBuffer CopyCmdBuffers(std::span<const u32> dcb, std::span<const u32> ccb);
    [[nodiscard]] bool IsGpuIdle() const;
    // The processor thread, for per-thread CPU time.
    std::thread::native_handle_type ProcessorThreadHandle() { return process_thread.native_handle(); }

    // Posts a host function to run on the processor thread. With wait, the caller blocks until
    // it has run (at once when the caller is the processor thread itself) or until the
    // processor is destroyed without running it.
    // The draw recording thread never waits for the processor thread, which may itself be
    // waiting for it (for draw-pipe space or in a drain): it holds the GPU side and does such
    // work itself. A wait posted from it is a fault of its caller and stops the run, naming it.
    template <bool wait, typename F>
    void SendCommand(F&& func, std::source_location caller = std::source_location::current()) {
        if constexpr (wait) {
            if (std::this_thread::get_id() == gpu_id.load()) {
                func();
                return;
            }
            if (on_recording_thread) {
                WaitFromRecordingThread(caller);
            }
            auto done = std::make_shared<CommandDone>();
            PostCommand([fn = std::forward<F>(func), release = CommandRelease{done}]() mutable {
                fn();
            });
            done->Wait();
        } else {
            PostCommand(std::forward<F>(func));
        }
    }

    // Marks the calling thread as the draw recording thread.
    static void MarkRecordingThread() noexcept { on_recording_thread = true; }
    // The stop for a wait on the processor from the recording thread.
    [[noreturn]] static void WaitFromRecordingThread(const std::source_location& caller);
    [[nodiscard]] static bool OnRecordingThread() noexcept { return on_recording_thread; }

    // Runs the commands posted so far. Only on the processor thread, from a wait that must let
    // posted commands run (a command may be what the wait is waiting for).
    void RunPostedCommands() { ProcessCommands(); }

    // Bytes read from or written to guest memory by a packet must lie wholly in mapped guest
    // memory or in the bound port's labels; anything else stops the run as unsupported ring
    // input.
    void RequireGuestRange(VAddr address, u64 size, const char* what);
    // A value of guest memory that a packet reads on the host (a WAIT_REG_MEM poll, a COND_EXEC
    // flag), after RequireGuestRange: see ReadGuestBytes.
    template <typename T>
    [[nodiscard]] T ReadGuest(VAddr address) {
        T value;
        if (!ReadGuestBytes(address, &value, sizeof(T))) {
            value = __atomic_load_n(reinterpret_cast<const T*>(address), __ATOMIC_ACQUIRE);
        }
        return value;
    }
    // The bytes GPU work left over the range when guest memory does not hold them yet, read
    // through the rasterizer once every draw handed to it has been recorded; false when they are
    // to be read in place: guest memory holds the newest, draws are still queued (the console's
    // processor may read before earlier work lands too; a poll that fails drains the pipe and
    // reads again), the range is in the port's labels (host memory), or no rasterizer is bound.
    bool ReadGuestBytes(VAddr address, void* data, u32 size);
    // The words of an indirect buffer: they must lie wholly in mapped guest memory and start on
    // a dword boundary; anything else stops the run as unsupported ring input.
    std::span<const u32> IndirectBufferWords(const PM4CmdIndirectBuffer& ib, const char* what);
    // A packet of the ring must be at least as long as the fields its walker reads
    // (MinPacketDwords); a shorter one stops the run as unsupported ring input.
    static void RequirePacketLength(PM4Ring ring, PM4ItOpcode opcode, std::size_t dwords);

    // One step of a MEM_SEMAPHORE packet: a signal always completes; a wait completes when the
    // semaphore is non-zero and takes one from it. False means the caller yields and steps again.
    [[nodiscard]] bool StepMemSemaphore(const PM4CmdMemSemaphore& sem);

    // The value a pending write will leave at a 4-byte guest address, when one is pending.
    [[nodiscard]] bool PendingFenceValue(VAddr address, u32& value) const;

    // Fence values: the host's monotonic clock in nanoseconds, and the time-stamp counter in
    // GPU clock ticks.
    [[nodiscard]] static u64 GetGpuClock64();
    [[nodiscard]] static u64 GetGpuPerfCounter();
    // tsc x gpu_frequency / tsc_frequency without overflow.
    [[nodiscard]] static u64 GpuPerfTicks(u64 tsc, u64 tsc_frequency, u64 gpu_frequency);

    Regs regs{};
    std::array<CbDbExtent, 8> last_cb_extent{};
    CbDbExtent last_db_extent{};
    RegDirty pipe_dirty{};
    u64 gfx_reg_checksum{};
    // Counts the changes of the registers a graphics pipeline is chosen from (see
    // ChangesPipelineRegisters), and every submission besides: a pipeline lookup whose count is
    // unchanged since the last one needs to look only at the stages' user data again.
    u64 gfx_pipeline_generation{};
    u64 gfx_submit_seq{};
    std::array<GpuQueue, NumTotalQueues> mapped_queues{};
    u32 num_mapped_queues{1};
    VAddr indirect_args_addr{};
    u32 num_counter_pairs{8};
    u64 pixel_counter{};
    ConstantEngine cblock{};
    std::deque<PendingFence> pending_fences;
    const bool guest_markers_enabled;

private:
    friend class LiverpoolTestAccess;

    struct CommandDone {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        void Release() {
            {
                std::scoped_lock lock{mutex};
                done = true;
            }
            cv.notify_all();
        }
        void Wait() {
            std::unique_lock lock{mutex};
            cv.wait(lock, [this] { return done; });
        }
    };
    // Releases the waiting caller when the posted command is destroyed, whether it ran or not.
    struct CommandRelease {
        std::shared_ptr<CommandDone> done;
        explicit CommandRelease(std::shared_ptr<CommandDone> done_) : done{std::move(done_)} {}
        CommandRelease(CommandRelease&& other) noexcept = default;
        ~CommandRelease() {
            if (done) {
                done->Release();
            }
        }
    };

    void PostCommand(Common::UniqueFunction<void> func);
    void ProcessCommands();
    void Process(std::stop_token stoken);

    Task ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb, u64 seq);
    Task ProcessCeUpdate(std::span<const u32> ccb, u32 depth);
    // After the draw stream has ended: a constant-engine wait it can no longer release drops the
    // rest of the constant command buffer, with one error line per process.
    void DropUnreleasableWait(u32 diff);
    template <bool is_indirect>
    Task ProcessCompute(std::span<const u32> acb, u32 slot, u32 depth);
    void SignalReleaseMem(const PM4CmdReleaseMem& release, u32 pipe_id);
    // Hand-over of the packets that write guest memory or raise interrupts after the draws
    // before them.
    void HandOverEop(const u32* packet);
    void HandOverEos(const u32* packet);
    void HandOverWriteData(const u32* packet);
    void HandOverDmaData(const u32* packet);
    void HandOverFlip(const u32* packet);
    void NotePendingFences(const PM4CmdEventWriteEop& eop);
    void NotePendingFences(const PM4CmdEventWriteEos& eos);
    void NotePendingWrite(const PM4CmdWriteData& write, u32 num_bytes);
    // Drops the notes whose writes the pipe has passed; returns the pipe's head.
    u64 DropReachedFences();
    // Waits on a flip label of the bound port in slices, running posted commands in between.
    // False when a stop was requested before the label passed the test.
    bool WaitOnVoLabel(const PM4CmdWaitRegMem& wait, const u64* label);
    void ApplySizeHint(const PM4CmdSetData& set, std::span<const u32> rest);
    void DumpOcclusionCounters(VAddr address);

    // Read by the command-processor thread only while it holds rasterizer_mutex, which it takes
    // for each step of its work; written only under that lock.
    RasterizerInterface* rasterizer{};
    std::mutex rasterizer_mutex;
    std::atomic<RasterizerInterface*> bound_rasterizer{};
    static inline thread_local bool on_recording_thread = false;
    VideoOutPortInterface* vo_port{};
    std::atomic<u32> num_submits{0};
    std::atomic<bool> work_retired{true};
    std::atomic<u32> num_commands{0};
    std::atomic<bool> submit_done{false};
    std::mutex submit_mutex;
    std::condition_variable_any submit_cv;
    std::queue<Common::UniqueFunction<void>> command_queue;
    std::atomic<std::thread::id> gpu_id{};
    std::atomic<u32> gpu_tid{0};
    s32 curr_qid{-1};
    // Compute rings; mapping runs on guest threads while the processor reads the records.
    mutable std::mutex asc_mutex;
    Common::SlotVector<AscQueueInfo> asc_queues;
    u32 num_asc_queues{};
    // The processor thread's stop request; its token exists before the thread starts, so every
    // reader sees the same one.
    std::stop_source process_stop_source;
    const std::stop_token process_stop{process_stop_source.get_token()};
    std::jthread process_thread;
};

} // namespace AmdGpu
