// The display library and its driver: opening and closing the port, buffer registration and its
// checks, flip admission, event lists and the small functions, with a recording presenter and
// the command processor the graphics driver creates. Host memory stands for guest records; a
// page without access stands for unmapped ones.

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/video_out.h"
#include "core/platform.h"
#include "shim/hle_symbols.h"
#include "video_core/amdgpu/liverpool.h"
#include "recording_presenter.h"

namespace {

using namespace Libraries::VideoOut;
using Libraries::Kernel::OrbisKernelEvent;
using namespace std::chrono_literals;
using Testing::RecordingPresenter;

// The baseline the registration tests start from: 1280x720 with a pitch equal to the width. It
// passes every registration check, so a test that spoils one field knows which check answered.
BufferAttribute Attribute(PixelFormat format = PixelFormat::A8R8G8B8Srgb) {
    BufferAttribute attribute{};
    sceVideoOutSetBufferAttribute(&attribute, format, 1, 0, 1280, 720, 1280);
    return attribute;
}

// Each test gets a reset driver with its own clock and presenter, and port handle 1 already open.
// The command processor and the page without access are set up once and shared by the suite.
class VideoOutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The resolver is dropped when this function returns; registration is wanted for its side
        // effect only.
        Core::Loader::SymbolsResolver resolver;
        Libraries::GnmDriver::RegisterLib(&resolver); // the command processor
        unmapped = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure with MAP_FAILED, which is not null, so a null check would miss it.
        ASSERT_NE(unmapped, MAP_FAILED);
    }
    static void TearDownTestSuite() { munmap(unmapped, 4096); }

    // The driver is reset first, since the presenter and the open port both belong to the driver
    // that Driver() returns afterwards. Each test then relies on the literal handle 1 asserted
    // here.
    void SetUp() override {
        Core::Loader::SymbolsResolver resolver;
        RegisterLib(&resolver);
        // Flips stay queued: nothing paces them here.
        ResetDriver(1920, 1080, {.clock = &clock, .start_pacing_thread = false});
        // Lets each noted call carry the manual time; without a clock Note() stamps a default time
        // point.
        presenter.clock = &clock;
        Driver()->SetPresenter(presenter.Seam());
        ASSERT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
        // Made-up guest addresses, 16 MiB apart so that no two 1280x720 buffers overlap: index 2
        // becomes 0x12000000, index 15 becomes 0x1F000000. The recording presenter only notes
        // them.
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            buffers[i] = reinterpret_cast<void*>(0x10000000ull + i * 0x1000000);
        }
    }
    // Waiting comes first: a flip still being prepared on the processor thread calls into the
    // presenter, which is destroyed with the fixture. Only when the posted work is done is the
    // seam replaced by an empty one.
    void TearDown() override {
        WaitForProcessor();
        Driver()->SetPresenter({}); // the recording presenter goes with the test
    }

    // Runs after everything posted to the command processor so far.
    static void WaitForProcessor() {
        // The blocking form returns after its command has run, and commands run in the order they
        // were posted, so an empty one is enough as a barrier.
        Libraries::GnmDriver::GetLiverpool()->SendCommand<true>([] {});
    }
    // Gives tests the port's own state, past the library functions. The pointer is not checked, so
    // this is meant for handle 1 alone; GetPort returns null for 0 and 2.
    static VideoOutPort& Port() { return *Driver()->GetPort(1); }
    // Uses EXPECT because ASSERT needs a function returning void. If the call fails, the test is
    // marked failed and continues with the status as it stands.
    static FlipStatus Status() {
        FlipStatus status{};
        EXPECT_EQ(sceVideoOutGetFlipStatus(1, &status), 0);
        return status;
    }

    // Declared before the presenter, which keeps a pointer to it, so that it is destroyed after
    // it.
    Testing::ManualClock clock;
    RecordingPresenter presenter;
    // One address for each of the port's 16 slots, numbered 0 to 15.
    std::array<void*, 16> buffers{};
    static inline void* unmapped = nullptr;
};

// Walks the port through its life: a second open is refused, calls with wrong handles fail, and a
// close followed by an open starts from a clean state. SetUp has already opened the port, hence
// the busy result at once.
TEST_F(VideoOutTest, OpenCloseAndHandles) {
    EXPECT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), ErrorResourceBusy);
    EXPECT_EQ(sceVideoOutOpen(0, 0, 1, nullptr), ErrorInvalidValue);
    EXPECT_EQ(sceVideoOutOpen(0, 1, 0, nullptr), ErrorInvalidValue) << "bus type 1";
    EXPECT_EQ(Driver()->GetPort(0), nullptr);
    EXPECT_EQ(Driver()->GetPort(2), nullptr);

    // Handles that name no port.
    FlipStatus status{};
    SceVideoOutVblankStatus vblank{};
    uintptr_t labels = 0;
    // The calls run while this array is initialised, in the order written, so the loop below only
    // compares results that are already there.
    struct Case {
        const char* what;
        s32 result;
    } cases[] = {
        {"Close", sceVideoOutClose(2)},
        {"SetFlipRate", sceVideoOutSetFlipRate(0, 1)},
        {"IsFlipPending", sceVideoOutIsFlipPending(2)},
        {"SubmitFlip", sceVideoOutSubmitFlip(2, -1, 1, 0)},
        {"GetFlipStatus", sceVideoOutGetFlipStatus(2, &status)},
        {"GetVblankStatus", sceVideoOutGetVblankStatus(2, &vblank)},
        {"GetBufferLabelAddress", sceVideoOutGetBufferLabelAddress(2, &labels)},
        {"UnregisterBuffers", sceVideoOutUnregisterBuffers(2, 0)},
        {"WaitVblank", sceVideoOutWaitVblank(2)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, ErrorInvalidHandle) << c.what;
    }
    EXPECT_EQ(sceVideoOutSetFlipRate(1, -1), ErrorInvalidValue);
    EXPECT_EQ(sceVideoOutSetFlipRate(1, 1), 0);
    EXPECT_EQ(Port().flip_rate, 1);
    // Success is the positive value 16 here, not 0, so a caller must not treat a non-zero result
    // as an error.
    EXPECT_EQ(sceVideoOutGetBufferLabelAddress(1, &labels), 16);
    EXPECT_EQ(labels, reinterpret_cast<uintptr_t>(Port().buffer_labels.data()));
    EXPECT_EQ(sceVideoOutGetBufferLabelAddress(1, nullptr), ErrorInvalidAddress);

    // Close resets the port and its events; open gives handle 1 again.
    const BufferAttribute attribute = Attribute();
    // Gives the port something to lose before the close: two registered slots, a pending flip with
    // argument 7, and one listed event of each kind.
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, buffers.data(), 2, &attribute), 0);
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 7), 0);
    // Lets the flip's preparation finish, so that it does not run on the processor thread while
    // the port is being closed.
    WaitForProcessor();
    const s64 eq = Libraries::Kernel::posix_kqueue();
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, 1, nullptr), 0);
    ASSERT_EQ(sceVideoOutAddVblankEvent(eq, 1, nullptr), 0);
    ASSERT_EQ(sceVideoOutClose(1), 0);
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 0, buffers.data(), 2, &attribute), ErrorInvalidHandle)
        << "closed";
    ASSERT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
    // The flip with argument 7 has left no trace: the pending count is back at 0, and the argument
    // and current buffer read -1, the value for none.
    status = Status();
    EXPECT_EQ(status.count, 0u);
    EXPECT_EQ(status.flip_arg, -1);
    EXPECT_EQ(status.current_buffer, -1);
    EXPECT_EQ(status.flip_pending_num, 0);
    // The queue belongs to the test and outlives the port, so it can still be asked. Ident 6 is
    // the flip event and 7 the vblank event; the close must have removed both.
    const auto queue = Libraries::Kernel::GetEqueue(eq);
    EXPECT_FALSE(queue->EventExists(6, OrbisKernelEvent::VideoOut));
    EXPECT_FALSE(queue->EventExists(7, OrbisKernelEvent::VideoOut));
    EXPECT_TRUE(Port().flip_events.empty());
    EXPECT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 0), ErrorInvalidIndex) << "slots were reset";
    Libraries::Kernel::sceKernelDeleteEqueue(eq);
}

// A successful registration returns the index of the lowest free group, so the expected numbers
// below depend on every earlier call in this test. Adding or removing a registration shifts them.
TEST_F(VideoOutTest, RegistrationChecksInTheirSequence) {
    BufferAttribute attribute = Attribute();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, buffers.data(), 8, &attribute), 0);
    // Slot 7 is the last one group 0 took with its range 0 to 7, so a single overlapping slot is
    // enough for a refusal.
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 7, buffers.data(), 1, &attribute), ErrorSlotOccupied);
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 8, buffers.data(), 8, &attribute), 1);
    // The range check compares start plus count with 16: 16 + 0 just fits, while 10 + 7 = 17 in
    // the table below does not.
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 16, buffers.data(), 0, &attribute), 2)
        << "an empty range at the end still takes a group";

    struct Case {
        const char* what;
        s32 start;
        s32 count;
        BufferAttribute attribute;
        s32 result;
    };
    // Builds an attribute that is valid except for what the change does to it, leaving the shared
    // one untouched.
    const auto with = [&](auto change) {
        BufferAttribute a = Attribute();
        change(a);
        return a;
    };
    ASSERT_EQ(sceVideoOutUnregisterBuffers(1, 1), 0); // slots 8-15 free again
    // Rows that spoil two fields pin down the order of the checks: the error returned belongs to
    // the check that runs first. Slots 8 to 15 are free at this point, so an occupied slot cannot
    // be the cause.
    const Case cases[] = {
        {"too many", 10, 7, attribute, ErrorInvalidValue},
        {"negative count", 8, -1, attribute, ErrorInvalidValue},
        {"negative start", -1, 1, attribute, ErrorInvalidValue},
        {"reserved before aspect",
         8, 1, with([](BufferAttribute& a) { a.reserved1 = 1, a.aspect_ratio = 1; }),
         ErrorInvalidValue},
        {"aspect before pitch", 8, 1,
         with([](BufferAttribute& a) { a.aspect_ratio = 1, a.pitch_in_pixel = 1; }),
         ErrorInvalidAspectRatio},
        {"pitch before tiling", 8, 1,
         with([](BufferAttribute& a) {
             // 1279 for a width of 1280, the largest pitch that is still too small.
             a.pitch_in_pixel = a.width - 1, a.tiling_mode = static_cast<TilingMode>(2);
         }),
         ErrorInvalidPitch},
        {"tiling", 8, 1, with([](BufferAttribute& a) { a.tiling_mode = static_cast<TilingMode>(2); }),
         ErrorInvalidTilingMode},
        {"unknown format", 8, 1, Attribute(static_cast<PixelFormat>(0x12345678)), ErrorInvalidValue},
        {"half-float format", 8, 1, Attribute(PixelFormat::A16R16G16B16Float), ErrorInvalidValue},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sceVideoOutRegisterBuffers(1, c.start, buffers.data(), c.count, &c.attribute),
                  c.result)
            << c.what;
    }
    // A group index of -1 marks a free slot. Slot 8 is where the rows with a spoiled attribute
    // pointed.
    EXPECT_EQ(Port().buffer_slots[8].group_index, -1) << "nothing registered by a failure";

    // Pitch equal to the width is fine; ten-bit formats are shown too.
    BufferAttribute ten_bit = Attribute(PixelFormat::A2R10G10B10Bt2020Pq);
    // Index 1 again: the failed calls used up no group, and group 1 was freed above. The next call
    // gets 3, because the empty range still holds group 2.
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 8, buffers.data(), 1, &ten_bit), 1);
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 9, buffers.data(), 1, &attribute), 3);
    // The range 99 + 99 is invalid too, yet the missing group is what gets reported, so that check
    // runs before the one on the range.
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 99, buffers.data(), 99, &attribute), ErrorNoEmptySlot)
        << "four groups in use: no slot, whatever the range";

    // Null and unreachable records.
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 10, nullptr, 1, &attribute), ErrorInvalidAddress);
    // All four groups are still in use, so an address error here also shows that pointers are
    // checked before a free group is looked for.
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 10, buffers.data(), 1, nullptr), ErrorInvalidAddress);
    // A pointer that is not null but cannot be read must end in an error code; reading it directly
    // would bring the process down with a fault.
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 10, static_cast<const void* const*>(unmapped), 1,
                                         &attribute),
              ErrorInvalidAddress);
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 10, buffers.data(), 1,
                                         static_cast<const BufferAttribute*>(unmapped)),
              ErrorInvalidAddress);

    // Unregistering and changing attributes of free or invalid groups.
    for (const s32 index : {4, -1}) {
        EXPECT_EQ(sceVideoOutUnregisterBuffers(1, index), ErrorInvalidValue) << index;
        EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(1, index, &attribute), ErrorInvalidValue);
    }
    // Group 2 holds no slots, yet it counts as in use until it is unregistered; only the second
    // attempt finds it free.
    ASSERT_EQ(sceVideoOutUnregisterBuffers(1, 2), 0);
    EXPECT_EQ(sceVideoOutUnregisterBuffers(1, 2), ErrorInvalidValue) << "free group";
    EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(1, 2, &attribute), ErrorInvalidValue);
    const BufferAttribute bad_format = Attribute(static_cast<PixelFormat>(0x12345678));
    EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(1, 0, &bad_format), ErrorInvalidValue);
    // Unlike registration, this changes a group in place: its slots stay registered and only the
    // attribute is replaced.
    EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(1, 0, &ten_bit), 0);
    EXPECT_EQ(Port().groups[0].attrib.pixel_format, PixelFormat::A2R10G10B10Bt2020Pq);

    // Every registered buffer went to the presenter, its label cleared.
    int registered = 0;
    for (const auto& call : presenter.Calls()) {
        registered += call.what == "register";
    }
    // Slots 0 to 7, slots 8 to 15, then slot 8 and slot 9 once each. The empty range and the
    // refused calls add nothing. The list is read without waiting for the processor, so
    // registration reaches the presenter before it returns.
    EXPECT_EQ(registered, 8 + 8 + 1 + 1);
}

// Follows flips from submission to preparation and counts them. No pacing thread takes them from
// the queue, so each admitted flip stays pending and the counts only grow.
TEST_F(VideoOutTest, FlipAdmissionAndWhereFlipsArePrepared) {
    BufferAttribute attribute = Attribute();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, buffers.data(), 4, &attribute), 0);
    struct Case {
        s32 index;
        s32 result;
    };
    // 16 and -2 lie outside the slots, 5 is a valid slot with nothing registered, and -1 asks for
    // a blank frame and needs no buffer.
    for (const Case c : {Case{16, ErrorInvalidIndex}, Case{-2, ErrorInvalidIndex},
                         Case{5, ErrorInvalidIndex}, Case{-1, 0}, Case{2, 0}}) {
        EXPECT_EQ(sceVideoOutSubmitFlip(1, c.index, 1, 0), c.result) << c.index;
    }
    WaitForProcessor();
    // An ordinary flip is prepared later, on the processor thread.
    auto calls = presenter.Calls();
    // Four calls come from the registration and two from the admitted flips, in the order they
    // were submitted; the three refused flips never reach the presenter.
    ASSERT_EQ(calls.size(), 4u + 2u);
    EXPECT_EQ(calls[4].what, "blank");
    EXPECT_EQ(calls[5].what, "frame");
    EXPECT_EQ(calls[5].address, reinterpret_cast<VAddr>(buffers[2]));
    EXPECT_NE(calls[5].thread, std::this_thread::get_id());
    EXPECT_EQ(Status().flip_pending_num, 2);

    // An end-of-pipe flip is prepared on the interrupting thread, once its label reads 1.
    ASSERT_EQ(sceVideoOutSubmitEopFlip(1, 3, 0, 42, nullptr), 0);
    // Plays the part of the GPU, which writes 1 when the buffer is done. It has to come before the
    // signal, because the interrupt handler reads the label.
    Port().buffer_labels[3] = 1;
    // The handler runs inside this call, on this thread, so the new entry can be read right after
    // it without waiting.
    Common::Singleton<Platform::IrqController>::Instance()->Signal(Platform::InterruptId::GfxFlip);
    calls = presenter.Calls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[6].address, reinterpret_cast<VAddr>(buffers[3]));
    EXPECT_EQ(calls[6].thread, std::this_thread::get_id());
    FlipStatus status = Status();
    // The end-of-pipe flip counts in both numbers: it is the only one in the first, and the third
    // in the second after the blank flip and the flip of buffer 2.
    EXPECT_EQ(status.gc_queue_num, 1);
    EXPECT_EQ(status.flip_pending_num, 3);
    // The result is the number of pending flips, not a yes or no.
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 3);
    EXPECT_EQ(sceVideoOutSubmitEopFlip(2, 3, 0, 42, nullptr), ErrorInvalidHandle);

    // Up to 17 flips of buffers are pending; a blank flip is always admitted.
    while (Status().flip_pending_num < 17) {
        ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 0), 0);
    }
    EXPECT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 0), ErrorFlipQueueFull);
    // Takes the count to 18, past the limit that has just refused the flip of a buffer.
    EXPECT_EQ(sceVideoOutSubmitFlip(1, -1, 1, 0), 0);
    EXPECT_EQ(Status().flip_pending_num, 18);
}

// A game woken by a flip's event may at once flip the buffer shown before that flip again, and
// its GPU then sets that buffer's label to 1: the buffer is released (its label cleared) before
// the event is raised, where the clear can no longer wipe out the new 1. With the labels' lock
// held here the flip cannot release the buffer, so its event cannot come either.
TEST_F(VideoOutTest, TheBufferShownBeforeIsReleasedBeforeTheFlipEvent) {
    BufferAttribute attribute = Attribute();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, buffers.data(), 2, &attribute), 0);
    const s64 eq = Libraries::Kernel::posix_kqueue();
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, 1, nullptr), 0);
    const auto queue = Libraries::Kernel::GetEqueue(eq);
    // Takes a flip through submission and preparation and hands back the request, so that the test
    // itself decides when and on which thread Flip() runs.
    const auto admit = [](s32 index) {
        EXPECT_EQ(sceVideoOutSubmitFlip(1, index, 1, index), 0);
        WaitForProcessor();
        const VideoOutDriver::Request request = Driver()->TakeRequest();
        EXPECT_TRUE(request);
        return request;
    };
    OrbisKernelEvent ev{};
    const u32 no_wait = 0;
    const u32 a_while = 300'000;
    Driver()->Flip(admit(0));
    // Takes the first flip's event out of the queue, so that an event seen later can only come
    // from the second flip.
    ASSERT_EQ(queue->WaitForEvents(&ev, 1, &no_wait), 1);
    // Buffer 0 is on display now. Its label is set by hand so that the release shows as a change
    // from 1 to 0.
    Port().buffer_labels[0] = 1;

    // Admitted before the lock is taken, so that only Flip() itself can be held up by it.
    const VideoOutDriver::Request second = admit(1);
    std::unique_lock labels{Port().vo_mutex};
    // Flip() needs the lock this thread holds, so it must run on another one. The async policy
    // matters: a deferred call would not start before get(), and the wait below would then find no
    // event whatever the order in Flip().
    auto flipping = std::async(std::launch::async, [&] { Driver()->Flip(second); });
    EXPECT_EQ(queue->WaitForEvents(&ev, 1, &a_while), 0)
        << "the flip's event came while buffer 0 still read " << Port().buffer_labels[0];
    labels.unlock();
    // Waits for Flip() to return, so that the label, the event and the status below are final.
    flipping.get();
    EXPECT_EQ(Port().buffer_labels[0], 0u);
    EXPECT_EQ(queue->WaitForEvents(&ev, 1, &no_wait), 1);
    EXPECT_EQ(Status().current_buffer, 1);
    Libraries::Kernel::sceKernelDeleteEqueue(eq);
}

// An end-of-pipe flip whose label does not read 1 when its interrupt comes is reported, once,
// and shown all the same: a flip that vanished would leave the game waiting for its event.
TEST_F(VideoOutTest, AnEndOfPipeFlipWithAnotherLabelIsShownAndReportedOnce) {
    BufferAttribute attribute = Attribute();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, buffers.data(), 4, &attribute), 0);
    // An end-of-pipe flip has its index checked on submission too, before any interrupt is
    // involved.
    EXPECT_EQ(sceVideoOutSubmitEopFlip(1, 16, 0, 40, nullptr), ErrorInvalidIndex);
    testing::internal::CaptureStderr();
    for (s64 arg : {40, 41}) {
        ASSERT_EQ(sceVideoOutSubmitEopFlip(1, 2, 0, arg, nullptr), 0);
        // Written after the submission, so that the interrupt finds 0 whatever the label held
        // before.
        Port().buffer_labels[2] = 0;
        Common::Singleton<Platform::IrqController>::Instance()->Signal(
            Platform::InterruptId::GfxFlip);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const auto first = log.find("Out of order flip IRQ: the label of buffer 2 reads 0x0");
    EXPECT_NE(first, std::string::npos) << log;
    // Starts one character after the first match, so any hit is a second report. If there was no
    // first match, npos + 1 wraps to 0 and the whole log is searched.
    EXPECT_EQ(log.find("Out of order flip IRQ", first + 1), std::string::npos) << log;
    const FlipStatus status = Status();
    EXPECT_EQ(status.gc_queue_num, 2);
    EXPECT_EQ(status.flip_pending_num, 2);
    // Requests come out in the order they were submitted, 40 before 41, and both keep their
    // argument and end-of-pipe mark in spite of the wrong label.
    for (s64 arg : {40, 41}) {
        const VideoOutDriver::Request request = Driver()->TakeRequest();
        ASSERT_TRUE(request);
        EXPECT_EQ(request.index, 2);
        EXPECT_EQ(request.flip_arg, arg);
        EXPECT_TRUE(request.eop);
    }
}

// Covers the gap between admission and preparation: buffer 1 is registered when the flip is
// accepted and gone when the processor gets to it. The flip must keep its place and argument and
// lose only its picture.
TEST_F(VideoOutTest, AFlipWhoseBufferLeavesBeforeItIsPreparedIsShownBlank) {
    BufferAttribute attribute = Attribute();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, buffers.data(), 2, &attribute), 0);
    // Hold the processor so that the flip waits behind the held command.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Posted without waiting for it; the blocking form would never return, since the release comes
    // from this same thread further down. A shared future is used because it can be copied into
    // the command.
    Libraries::GnmDriver::GetLiverpool()->SendCommand<false>([released] { released.wait(); });
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 1, 1, 9), 0);
    ASSERT_EQ(sceVideoOutUnregisterBuffers(1, 0), 0);
    // Capturing starts before the release because the message is written while the flip is
    // prepared, and ends only after the processor has caught up.
    testing::internal::CaptureStderr();
    release.set_value();
    WaitForProcessor();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Flip of unregistered buffer 1 is shown blank"), std::string::npos) << log;
    const auto calls = presenter.Calls();
    EXPECT_EQ(calls.back().what, "blank");
    const auto request = Driver()->TakeRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request.flip_arg, 9);
}

// The third argument is the flip mode. Blank flips keep buffers out of the picture, and two rounds
// tell a warning given once from one given each time.
TEST_F(VideoOutTest, FlipModeWarnings) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) {
        sceVideoOutSubmitFlip(1, -1, 2, 0);
        sceVideoOutSubmitFlip(1, -1, 5, 0);
        sceVideoOutSubmitFlip(1, -1, 1, 0);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // Counts occurrences by resuming the search one character after each match.
    const auto count = [&](const std::string& text) {
        int n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    // Mode 2 may have warned in an earlier test of this process already.
    EXPECT_LE(count("flipmode = 2"), 1);
    // One warning for each of the two rounds. The log is read without waiting for the processor,
    // so the warning must come from the submission itself.
    EXPECT_EQ(count("flipmode = 5"), 2);
    EXPECT_EQ(count("flipmode = 1"), 0);
}

TEST_F(VideoOutTest, EventsAreListedOnceAndLeaveWithTheirQueue) {
    const s64 eq = Libraries::Kernel::posix_kqueue();
    int first = 0, second = 0;
    EXPECT_EQ(sceVideoOutAddFlipEvent(eq, 2, nullptr), ErrorInvalidHandle);
    // A handle that names no queue, whereas the call before it fails on the port handle.
    EXPECT_EQ(sceVideoOutAddFlipEvent(0x7ffffff0, 1, nullptr), ErrorInvalidEventQueue);
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, 1, &first), 0);
    // Adding the same queue again replaces the user data and does not list the queue twice; a
    // second entry would trigger its event twice for each flip.
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, 1, &second), 0);
    ASSERT_EQ(sceVideoOutAddVblankEvent(eq, 1, nullptr), 0);
    EXPECT_EQ(Port().flip_events, (std::vector<s64>{eq}));
    EXPECT_EQ(Port().vblank_events, (std::vector<s64>{eq}));

    // A trigger like the driver's, and the event's accessors.
    const auto queue = Libraries::Kernel::GetEqueue(eq);
    // The last value packed into the hint, 5 here and 6 in the next call, is what the data
    // accessor returns. Both triggers are made before anything is read, so they merge into one
    // event with a count of 2.
    queue->TriggerEvent(6, OrbisKernelEvent::VideoOut,
                        reinterpret_cast<void*>(Libraries::Kernel::OrbisVideoOutEventHint::Make(6, 0, 5)));
    queue->TriggerEvent(6, OrbisKernelEvent::VideoOut,
                        reinterpret_cast<void*>(Libraries::Kernel::OrbisVideoOutEventHint::Make(6, 0, 6)));
    OrbisKernelEvent ev{};
    const u32 no_wait = 0;
    ASSERT_EQ(queue->WaitForEvents(&ev, 1, &no_wait), 1);
    EXPECT_EQ(ev.udata, reinterpret_cast<u64>(&second)) << "the second add updated udata";
    EXPECT_EQ(sceVideoOutGetEventId(&ev), 0);
    EXPECT_EQ(sceVideoOutGetEventCount(&ev), 2);
    s64 data = 0;
    EXPECT_EQ(sceVideoOutGetEventData(&ev, &data), 0);
    EXPECT_EQ(data, 6) << "the last flip's argument";
    EXPECT_EQ(sceVideoOutGetEventData(&ev, nullptr), ErrorInvalidAddress);

    ASSERT_EQ(sceVideoOutDeleteFlipEvent(eq, 1), 0);
    EXPECT_FALSE(queue->EventExists(6, OrbisKernelEvent::VideoOut));
    EXPECT_TRUE(Port().flip_events.empty());
    EXPECT_EQ(sceVideoOutDeleteFlipEvent(eq, 1), 0) << "nothing listed: nothing to do";
    // A deleted queue leaves the vblank list.
    ASSERT_EQ(Libraries::Kernel::sceKernelDeleteEqueue(eq), 0);
    // Only the flip event was deleted above, so the vblank entry was still listed when the queue
    // went. Left there, it would name a queue that no longer exists.
    EXPECT_TRUE(Port().vblank_events.empty());
}

TEST_F(VideoOutTest, EventIdsDataAndSmallFunctions) {
    // Several idents share an id: 7 and 99 both give 1. 0x10006 gives the same id as 6, and 6
    // itself is refused when the event has another filter.
    struct Case {
        u64 ident;
        s16 filter;
        s32 id;
    } cases[] = {
        {6, OrbisKernelEvent::VideoOut, 0},          {7, OrbisKernelEvent::VideoOut, 1},
        {99, OrbisKernelEvent::VideoOut, 1},         {81, OrbisKernelEvent::VideoOut, 8},
        {88, OrbisKernelEvent::VideoOut, 12},        {89, OrbisKernelEvent::VideoOut, 2},
        {0x10006, OrbisKernelEvent::VideoOut, 0},    {5, OrbisKernelEvent::VideoOut, ErrorInvalidEvent},
        {6, OrbisKernelEvent::User, ErrorInvalidEvent},
    };
    for (const Case& c : cases) {
        const OrbisKernelEvent ev{c.ident, c.filter, 0, 0, 0, 0};
        EXPECT_EQ(sceVideoOutGetEventId(&ev), c.id) << c.ident << " " << c.filter;
    }
    EXPECT_EQ(sceVideoOutGetEventId(nullptr), ErrorInvalidAddress);
    EXPECT_EQ(sceVideoOutGetEventCount(nullptr), ErrorInvalidAddress);

    SceVideoOutColorSettings settings{};
    // Both ends of the accepted range belong to it; the loop below goes 0.01 past each of them.
    for (const float gamma : {0.1f, 2.0f}) {
        EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, gamma), 0);
        EXPECT_EQ(settings.gamma, gamma);
    }
    for (const float gamma : {0.09f, 2.01f}) {
        EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, gamma), ErrorInvalidValue);
    }
    // Stored directly, past the check in the setter, which is why sceVideoOutAdjustColor has to
    // check the range itself: 1.5 reaches the presenter, 3.0 does not.
    settings.gamma = 1.5f;
    EXPECT_EQ(sceVideoOutAdjustColor(1, &settings), 0);
    EXPECT_EQ(presenter.gamma, 1.5f);
    settings.gamma = 3.0f;
    EXPECT_EQ(sceVideoOutAdjustColor(1, &settings), ErrorInvalidValue);
    EXPECT_EQ(sceVideoOutAdjustColor(1, nullptr), ErrorInvalidAddress);
    EXPECT_EQ(presenter.gamma, 1.5f);

    // The mode record: at most its 32 bytes are written.
    struct {
        Mode mode;
        u8 canary[8];
    } record{};
    // The bytes right behind the record show any write past its end. The call is told 64, twice
    // the record's size; that number is stored as given, but the filling stops at the record.
    std::memset(record.canary, 0x5A, sizeof(record.canary));
    sceVideoOutModeSetAny_(&record.mode, 64);
    EXPECT_EQ(record.mode.size, 64u);
    EXPECT_EQ(record.mode.colorimetry, 0xFF);
    EXPECT_EQ(record.canary[0], 0x5A);

    // Colorimetry 12 for a title without the HDR attribute stays in SDR.
    Mode hdr{};
    hdr.colorimetry = 12;
    // The request is accepted with 0 all the same, so a caller cannot tell from the result that
    // HDR stayed off.
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 0, &hdr, nullptr, 32, 0), 0);
    EXPECT_FALSE(Port().is_hdr);
    hdr.colorimetry = 3;
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 0, &hdr, nullptr, 32, 0), ErrorInvalidValue);
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 1, &hdr, nullptr, 32, 0), ErrorInvalidValue);

    SceVideoOutResolutionStatus resolution{};
    ASSERT_EQ(sceVideoOutGetResolutionStatus(1, &resolution), 0);
    // The size comes from the 1920 and 1080 given to ResetDriver in SetUp.
    EXPECT_EQ(resolution.full_width, 1920);
    EXPECT_EQ(resolution.pane_height, 1080);
    EXPECT_EQ(resolution.refresh_rate, 3u);
    EXPECT_EQ(resolution.screen_size_in_inch, 50.0f);
    // Starts with every bit set, so a result of 0 proves that the call wrote the field.
    SceVideoOutDeviceCapabilityInfo info{~0ull};
    presenter.hdr = true;
    EXPECT_EQ(sceVideoOutGetDeviceCapabilityInfo(1, &info), 0);
    EXPECT_EQ(info.capability, 0u) << "the title does not ask for HDR";
    EXPECT_EQ(GetPixelFormatString(static_cast<PixelFormat>(0x12345678)), "0x12345678");
    EXPECT_EQ(GetPixelFormatString(PixelFormat::A8B8G8R8Srgb), "A8B8G8R8Srgb");
}

// Event lists, buffer registration and flips from several threads at once; run under
// ThreadSanitizer to catch unguarded state.
TEST_F(VideoOutTest, EventsAndBuffersChangeWhileFlipsArrive) {
    // The calls race on purpose, so most results are ignored; what counts is the state once all
    // threads are done.
    const s64 eq = Libraries::Kernel::posix_kqueue();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Each round ends with both deletes, so the lists must be empty at the end, however the
    // threads interleave.
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            sceVideoOutAddFlipEvent(eq, 1, nullptr);
            sceVideoOutAddVblankEvent(eq, 1, nullptr);
            sceVideoOutDeleteFlipEvent(eq, 1);
            sceVideoOutDeleteVblankEvent(eq, 1);
        }
    });
    threads.emplace_back([&] {
        const BufferAttribute attribute = Attribute();
        for (int i = 0; i < 200; ++i) {
            const s32 group = sceVideoOutRegisterBuffers(1, 0, buffers.data(), 4, &attribute);
            if (group >= 0) {
                sceVideoOutUnregisterBuffers(1, group);
            }
        }
    });
    // Every fifth flip is blank, 40 of the 200. The others name buffer 1, which may be
    // unregistered at that moment, so a refusal is as good as an admission.
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            sceVideoOutSubmitFlip(1, i % 5 == 0 ? -1 : 1, 1, i);
            FlipStatus status{};
            sceVideoOutGetFlipStatus(1, &status);
        }
    });
    // Plays the part of the pacing and keeps emptying the queue. Without it the flips of buffers
    // would soon be refused at the limit and stop exercising the admission path.
    std::thread consumer{[&] {
        while (!stop.load()) {
            if (!Driver()->TakeRequest()) {
                std::this_thread::yield();
            }
        }
    }};
    for (auto& t : threads) {
        t.join();
    }
    // The processor may still be preparing flips after the threads have joined. The consumer is
    // stopped only afterwards, so it runs alongside that work as well.
    WaitForProcessor();
    stop = true;
    consumer.join();
    EXPECT_TRUE(Port().flip_events.empty());
    EXPECT_TRUE(Port().vblank_events.empty());
    Libraries::Kernel::sceKernelDeleteEqueue(eq);
}

// Checks that registration adds 30 rows and that sampled rows, among them the first and the last,
// carry the right name, library and handler.
TEST_F(VideoOutTest, TheTableHoldsThirtyRows) {
    // The symbol list is shared by the process and already holds rows from each SetUp, so only the
    // growth from here on is checked.
    const std::size_t before = Core::Loader::RegisteredSymbols().size();
    Core::Loader::SymbolsResolver resolver;
    RegisterLib(&resolver);
    ResetDriver(1920, 1080, {.clock = &clock, .start_pacing_thread = false});
    Driver()->SetPresenter(presenter.Seam());
    const auto& symbols = Core::Loader::RegisteredSymbols();
    // An ASSERT, because the rows are indexed below up to before + 29.
    ASSERT_EQ(symbols.size() - before, 30u);
    const struct {
        std::size_t row;
        const char* nid;
        const void* handler;
    } checks[] = {
        {0, "SbU3dwp80lQ", reinterpret_cast<const void*>(&sceVideoOutGetFlipStatus)},
        {8, "8XGijEoThE0", reinterpret_cast<const void*>(&sceVideoOutGetResolutionStatus)},
        {9, "Ek+VR4lcJQI", reinterpret_cast<const void*>(&sceVideoOutAddVblankEvent)},
        {10, "Up36PTk687E", reinterpret_cast<const void*>(&sceVideoOutOpen)},
        {16, "d1AjT2uZJn0", reinterpret_cast<const void*>(&sceVideoOutGetVblankStatus)},
        {29, "IOdgHlCGU-k", reinterpret_cast<const void*>(&sceVideoOutSubmitChangeBufferAttribute)},
    };
    for (const auto& c : checks) {
        const auto& row = symbols[before + c.row];
        EXPECT_EQ(row.nid, c.nid);
        EXPECT_EQ(row.library, "libSceVideoOut");
        EXPECT_EQ(row.module, "libSceVideoOut");
        EXPECT_EQ(row.address, reinterpret_cast<u64>(c.handler));
    }
    // SetUp had opened the port already, so getting 1 and not the busy error shows that
    // ResetDriver starts with a closed port.
    ASSERT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
}

} // namespace
