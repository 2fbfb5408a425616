// A movie's byte source for the demuxer when the game reads its files itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/libraries/avplayer/avplayer_common.h"

struct AVIOContext;

namespace Libraries::AvPlayer {

class IDataStreamer {
public:
    virtual ~IDataStreamer() = default;
    // Opens the movie; false when it cannot be opened.
    virtual bool Init(std::string_view path) = 0;
    // Moves the read position back to the start; no read may be running.
    virtual void Reset() = 0;
    // The I/O context the demuxer reads through (owned by the streamer; null before Init).
    virtual AVIOContext* GetContext() = 0;
    // Once `bytes` more were read, reads answer the end of the file, until the limit is lifted
    // (none): a probe of the movie reads no further. True when a read met the limit since it was
    // last set.
    virtual void LimitReads(std::optional<u64> bytes) = 0;
    virtual bool LimitMet() const = 0;
    // The places in the file the demuxer reads at in turn (one for each track of a movie whose
    // tracks are stored apart, and one for its index); no read may be running.
    virtual void ReadPlaces(std::size_t places) = 0;
    // Where the file's bytes end, as far as its reads have found: its size, or where a read found
    // nothing although the size named more (the file was cut while it played).
    virtual u64 BytesEnd() const = 0;
};

} // namespace Libraries::AvPlayer
