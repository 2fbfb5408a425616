// A movie's byte source for the demuxer when the game reads its files itself.
#pragma once

#include <string_view>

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
};

} // namespace Libraries::AvPlayer
