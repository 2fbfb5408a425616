// FFmpeg custom I/O over the game's four file callbacks (open, close, read at an offset, size), or
// over a file of the guest file system that the player opens itself. The callbacks receive the
// record's object pointer, not the descriptor `open` returned, so one streamer reads one file per
// player.
//
// The demuxer reads each track where its next sample is: in a movie whose tracks are stored one
// after the other (all the pictures, then all the audio) it goes back and forth between places
// far apart, packet by packet. The streamer keeps a block it read for each of those places, so
// that each place reads on from its own block and such a movie is read about once. A place is
// first read in a small block, and in larger ones as it is read on: finding a movie's streams
// reads the first samples of every track, played or not, and no more of those that do not play.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_data_streamer.h"

namespace Libraries::AvPlayer {

class AvPlayerFileStreamer : public IDataStreamer {
public:
    explicit AvPlayerFileStreamer(const AvPlayerFileReplacement& file_replacement);
    // Reads the movie from the guest file system (its path translated through the mounts), as
    // through callbacks of the player's own.
    AvPlayerFileStreamer();
    // Frees the I/O context, then closes the game's file when it was opened.
    ~AvPlayerFileStreamer() override;

    AvPlayerFileStreamer(const AvPlayerFileStreamer&) = delete;
    AvPlayerFileStreamer& operator=(const AvPlayerFileStreamer&) = delete;

    bool Init(std::string_view path) override;
    void Reset() override;
    AVIOContext* GetContext() override;
    void LimitReads(std::optional<u64> bytes) override;
    bool LimitMet() const override;
    void ReadPlaces(std::size_t places) override;
    u64 BytesEnd() const override;

    // What FFmpeg asks of the game at a time: few of the game's reads, each of which may be slow.
    static constexpr int kBlockSize = 256 * 1024;
    // The first block read at a place; each read on from a block's end reads twice as much, up to
    // kBlockSize.
    static constexpr int kFirstBlockSize = 4 * 1024;
    // The blocks kept: one for each place the demuxer reads at, the least recently used giving way
    // to a place beyond them, and kKeptBlocks more (a movie's index takes several as it is read
    // on). At most kMostKeptBytes (16 MiB) in them, whatever a file says of its tracks: the
    // blocks used longest ago are let go first.
    static constexpr std::size_t kKeptBlocks = 4;
    static constexpr std::size_t kMostPlaces = 4096;
    static constexpr u64 kMostKeptBytes = u64{16} << 20;

    // FFmpeg's read and seek functions; `opaque` is the streamer.
    static s32 ReadPacket(void* opaque, u8* buffer, s32 size);
    static s64 Seek(void* opaque, s64 offset, int whence);

private:
    // Bytes [begin, end) of the file, as they were read.
    struct Block {
        std::vector<u8> bytes;
        u64 begin = 0;
        u64 end = 0;
        u64 used = 0; // when it last served a read, on a count of the reads
    };

    // The kept block that holds the byte at `position`, if any.
    Block* KeptBlock(u64 position);
    // The block used longest ago, emptied and made `length` bytes long; other blocks used long ago
    // are let go while the kept bytes would pass kMostKeptBytes.
    Block& TakeBlock(u64 length);
    // Asks the game for `length` bytes at `position` into `buffer`: the count it read, or FFmpeg's
    // error code.
    s32 ReadFromGame(u8* buffer, u64 position, u64 length);

    // The callbacks over the guest file system: their object is the guest descriptor.
    static PS4_SYSV_ABI s32 GuestOpen(void* object, const char* path);
    static PS4_SYSV_ABI s32 GuestClose(void* object);
    static PS4_SYSV_ABI s32 GuestRead(void* object, u8* buffer, u64 position, u32 length);
    static PS4_SYSV_ABI u64 GuestSize(void* object);

    AvPlayerFileReplacement m_file_replacement;
    // Whether the game's callbacks read the movie (its words for what fails), or this player.
    bool m_game_reads = true;
    s32 m_guest_fd = -1;
    std::string m_path;
    s32 m_fd = -1;
    // Shared between a read on the demuxing thread and Reset on the thread that stops playback.
    std::atomic<u64> m_position{0};
    u64 m_file_size = 0;
    AVIOContext* m_avio_context = nullptr;
    std::atomic<bool> m_bad_read_reported{false};
    // Every byte the game read for FFmpeg, and how many it may read (see LimitReads).
    std::atomic<u64> m_bytes_read{0};
    std::atomic<u64> m_read_limit{UINT64_MAX};
    std::atomic<bool> m_limit_met{false};
    // Read by the demuxer's thread; only a read of FFmpeg's lowers it.
    std::atomic<u64> m_bytes_end{0};
    // Only FFmpeg's reads use them, one at a time.
    std::vector<Block> m_blocks = std::vector<Block>(kKeptBlocks);
    u64 m_kept_bytes = 0;
    u64 m_reads = 0;
};

} // namespace Libraries::AvPlayer
