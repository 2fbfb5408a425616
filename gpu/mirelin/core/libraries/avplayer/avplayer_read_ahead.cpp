/*
 * Decides whether the demuxer reads another packet, and keeps the byte and time accounts behind
 * that decision. ShouldRead weighs each lane's queued span against the shared byte total. Enqueue
 * adds a packet's cost, and Taken or DropPackets subtracts the same cost, so the total stays
 * balanced only if every removal goes through one of them. Reset gives both flows the same
 * starting time, from which GameLeft measures how long a stream's frames went untaken.
 */
#include "core/libraries/avplayer/avplayer_read_ahead.h"

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "core/libraries/avplayer/avplayer_clock.h"
#include "core/libraries/avplayer/avplayer_source.h"

extern "C" {
#include <libavcodec/packet.h>
}

namespace Libraries::AvPlayer {

namespace {

s64 PacketCost(const QueuedPacket& queued) {
    // An entry without a packet marks the start of a pass and costs nothing; 1000 bytes of data
    // cost 1256.
    return queued.packet != nullptr ? queued.packet->size + ReadAhead::kPacketOverhead : 0;
}

} // namespace

void ReadAhead::Flow::Reset(s64 now) {
    bytes.store(0);
    read.store(0);
    taken.store(0);
    handed_out.store(now);
}

s64 ReadAhead::Flow::Span(std::size_t queued) const {
    // Dropped packets advance `read` but not `taken`: with 5000 read, 1000 taken and an empty
    // queue, the span is 0, not 4000. The clamp covers timestamps that run backwards.
    return queued == 0 ? 0 : std::max<s64>(read.load() - taken.load(), 0);
}

void ReadAhead::Reset() {
    const s64 now = m_clock.ReadNanoseconds();
    video.Reset(now);
    audio.Reset(now);
}

s64 ReadAhead::QueuedBytes() const {
    return video.bytes.load() + audio.bytes.load();
}

bool ReadAhead::Idle(const Flow& flow, const Flow& other, bool other_played) {
    return other_played && other.read.load() - flow.read.load() >= kIdleMillis;
}

bool ReadAhead::HasReadAhead(const Lane& lane, const Lane& other) const {
    return !lane.index.has_value() || Idle(lane.flow, other.flow, other.index.has_value()) ||
           lane.flow.Span(lane.packets.Size()) >= kReadAheadMillis;
}

bool ReadAhead::GameLeft(const Lane& lane, const Lane& other, bool& reported) {
    // During a pause the game's not taking frames says nothing about which stream it left.
    if (!lane.index.has_value() || !other.index.has_value() || m_clock.Paused()) {
        return false;
    }
    // Its decoder waits for a buffer: every frame it could make waits for the game.
    if (lane.frames.Size() == 0 || lane.buffers.Size() != 0) {
        return false;
    }
    const s64 now = m_clock.ReadNanoseconds();
    const s64 left_after = std::chrono::duration_cast<std::chrono::nanoseconds>(kLeftAfter).count();
    // Last hand-outs 2.5 s ago here and 0.1 s ago on the other stream mean left; if both are 2.5 s
    // old, neither is.
    if (now - lane.flow.handed_out.load() < left_after || now - other.flow.handed_out.load() >= left_after) {
        return false;
    }
    if (!std::exchange(reported, true)) {
        LOG_WARNING(Lib_AvPlayer,
                    "The game takes no {} frames while it takes the {} frames: dropping {} packets while it does not",
                    lane.kind, other.kind, lane.kind);
    }
    return true;
}

void ReadAhead::Enqueue(const Lane& lane, QueuedPacket packet) {
    // Counted before the push, which moves the packet away and lets a decoder take it and subtract
    // its cost at once.
    lane.flow.bytes += PacketCost(packet);
    lane.packets.Push(std::move(packet));
    lane.signal.Notify();
}

void ReadAhead::Taken(Flow& flow, const QueuedPacket& packet) {
    flow.bytes -= PacketCost(packet);
    flow.taken.store(packet.time);
}

void ReadAhead::DropPackets(const Lane& lane) {
    bool kept = false;
    for (QueuedPacket& queued : lane.packets.TakeAll()) {
        if (queued.packet == nullptr) {
            // The decoder still learns where the passes begin.
            lane.packets.Push(std::move(queued));
            kept = true;
            continue;
        }
        lane.flow.bytes -= PacketCost(queued);
    }
    if (kept) {
        // Its decoder may be waiting for its queue.
        lane.signal.Notify();
    }
}

bool ReadAhead::ShouldRead(const Lanes& lanes, bool& left_reported) {
    const bool video_has = HasReadAhead(lanes[0], lanes[1]);
    const bool audio_has = HasReadAhead(lanes[1], lanes[0]);
    if (video_has && audio_has) {
        return false;
    }
    // Checked before the read, so the last packet may carry the total past the limit.
    if (QueuedBytes() < kReadAheadBytes) {
        return true;
    }
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        const Lane& lane = lanes[i];
        const Lane& other = lanes[1 - i];
        // The other stream's need is tested first, so GameLeft warns here only when packets are
        // then dropped.
        if (!HasReadAhead(other, lane) && GameLeft(lane, other, left_reported)) {
            DropPackets(lane);
            return true;
        }
    }
    return false;
}

} // namespace Libraries::AvPlayer
