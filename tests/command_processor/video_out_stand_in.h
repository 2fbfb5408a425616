// A stand-in of video output for the driver library: one open port (handle 1) with its 16
// labels, the two calls the driver makes for flips inside command buffers, and a record of the
// flips carried out. A flip is queued as a one-time GfxFlip subscriber that records buffer and
// argument and clears the label of the buffer shown before, which is free again.
#pragma once

#include <mutex>
#include <vector>

#include "core/libraries/gnmdriver/video_out_calls.h"
#include "tests/command_processor/recording_video_out.h"

namespace Testing {

struct FlipRecord {
    u32 buffer;
    s64 arg;
    bool operator==(const FlipRecord&) const = default;
};

class StandInVideoOut {
public:
    static constexpr s32 Handle = 1;

    static StandInVideoOut& Get();

    RecordingVideoOut& Port() { return port; }
    std::vector<FlipRecord> Flips();
    void Reset();
    // Prints "CP: Flip <buffer> <arg>" for each flip carried out.
    void SetEcho(bool echo_) { echo = echo_; }

    s32 SubmitEopFlip(s32 handle, u32 buf_id, s64 flip_arg);

private:
    RecordingVideoOut port;
    std::mutex mutex;
    std::vector<FlipRecord> flips;
    s32 shown = -1;
    bool echo = false;
};

} // namespace Testing
