// How far a movie source's demuxer reads ahead of its decoders. It reads until every played
// stream has kReadAheadMillis of packets queued, or until the queued packets of all streams take
// kReadAheadBytes. A played stream that has had no packet while the others were read on for
// kIdleMillis (it has ended, is sparse or has no samples at all) needs nothing. Packets of a
// played stream are never dropped, except of one that the game has left: its decoded frames
// wait, none was taken for kLeftAfter while the game took the other stream's, and its packets
// fill the read-ahead that the other stream needs.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/libraries/avplayer/avplayer_common.h"

namespace Libraries::AvPlayer {

class EventCV;
class GuestBuffer;
class PlaybackClock;
struct Frame;
struct QueuedPacket;

class ReadAhead {
public:
    static constexpr s64 kReadAheadMillis = 1000;
    static constexpr s64 kIdleMillis = 2000;
    static constexpr s64 kReadAheadBytes = s64{8} << 20;
    // What a queued packet costs beyond its data: the packet, its buffer and their padding.
    static constexpr s64 kPacketOverhead = 256;
    static constexpr std::chrono::seconds kLeftAfter{2};

    // How far the demuxer has read one played stream and what of it waits for its decoder.
    // Written by the demuxer, the decoder and the hand-out, read by all: atomics.
    struct Flow {
        std::atomic<s64> bytes{0};
        // The time of the last packet read, and of the last one the decoder took.
        std::atomic<s64> read{0};
        std::atomic<s64> taken{0};
        // When the game last took one of its frames (the clock's time, in nanoseconds).
        std::atomic<s64> handed_out{0};
        void Reset(s64 now);
        // What of it is queued, in milliseconds of the movie.
        s64 Span(std::size_t queued) const;
    };

    // A stream's flow with its queues and the signal of its packets; no index when the stream
    // is not played.
    struct Lane {
        std::string_view kind; // "video" or "audio"
        std::optional<s32> index;
        Flow& flow;
        AvPlayerQueue<QueuedPacket>& packets;
        EventCV& signal;
        AvPlayerQueue<GuestBuffer>& buffers;
        AvPlayerQueue<Frame>& frames;
    };
    // Video first.
    using Lanes = std::array<Lane, 2>;

    // The clock tells the run's time and whether the game paused.
    explicit ReadAhead(PlaybackClock& clock) : m_clock{clock} {}

    Flow video;
    Flow audio;

    // At a start, with the clock's time.
    void Reset();
    s64 QueuedBytes() const;
    // Whether the demuxer reads the next packet now: not once every played stream has its
    // read-ahead (or is idle), nor once the queued packets reach the byte limit. At the limit,
    // the packets of a stream the game has left make room for one that needs more.
    bool ShouldRead(const Lanes& lanes, bool& left_reported);
    bool HasReadAhead(const Lane& lane, const Lane& other) const;
    // The other stream has been read on for kIdleMillis past the last packet of this one (or past
    // the start, when it had none).
    static bool Idle(const Flow& flow, const Flow& other, bool other_played);
    // True when the game takes `other`'s frames but has left `lane`'s waiting; the first time a
    // run, with a line.
    bool GameLeft(const Lane& lane, const Lane& other, bool& reported);
    static void Enqueue(const Lane& lane, QueuedPacket packet);
    // A packet its decoder took leaves the account.
    static void Taken(Flow& flow, const QueuedPacket& packet);
    // Takes every packet (not the ends of passes) out of a queue and out of its flow's account.
    static void DropPackets(const Lane& lane);

private:
    PlaybackClock& m_clock;
};

} // namespace Libraries::AvPlayer
