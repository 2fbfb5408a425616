#include "core/libraries/avplayer/avplayer_file_streamer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "file/file.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace Libraries::AvPlayer {

AvPlayerFileStreamer::AvPlayerFileStreamer(const AvPlayerFileReplacement& file_replacement)
    : m_file_replacement{file_replacement} {}

AvPlayerFileStreamer::AvPlayerFileStreamer()
    : m_file_replacement{&m_guest_fd, &GuestOpen, &GuestClose, &GuestRead, &GuestSize}, m_game_reads{false} {}

s32 AvPlayerFileStreamer::GuestOpen(void* object, const char* path) {
    const s64 fd = runtime_file_open(path, 0, 0);
    *static_cast<s32*>(object) = fd < 0 ? -1 : static_cast<s32>(fd);
    return static_cast<s32>(fd);
}

s32 AvPlayerFileStreamer::GuestClose(void* object) {
    return static_cast<s32>(runtime_file_close(*static_cast<s32*>(object)));
}

s32 AvPlayerFileStreamer::GuestRead(void* object, u8* buffer, u64 position, u32 length) {
    // A host error number comes back negated, as FFmpeg's own codes are.
    return static_cast<s32>(
        runtime_file_pread(*static_cast<s32*>(object), buffer, length, static_cast<s64>(position)));
}

u64 AvPlayerFileStreamer::GuestSize(void* object) {
    const s64 end = runtime_file_lseek(*static_cast<s32*>(object), 0, SEEK_END);
    return end < 0 ? 0 : static_cast<u64>(end);
}

AvPlayerFileStreamer::~AvPlayerFileStreamer() {
    if (m_avio_context != nullptr) {
        av_freep(&m_avio_context->buffer);
        avio_context_free(&m_avio_context);
    }
    if (m_file_replacement.close != nullptr && m_fd >= 0) {
        m_file_replacement.close(m_file_replacement.object_ptr);
    }
}

bool AvPlayerFileStreamer::Init(std::string_view path) {
    m_path = path;
    m_fd = m_file_replacement.open(m_file_replacement.object_ptr, m_path.c_str());
    if (m_fd < 0) {
        if (m_game_reads) {
            LOG_ERROR(Lib_AvPlayer, "Could not open {}: the game's open callback answered {}", path, m_fd);
        } else {
            LOG_ERROR(Lib_AvPlayer, "Could not open movie {}: {}", path, std::strerror(-m_fd));
        }
        return false;
    }
    m_file_size = m_file_replacement.size(m_file_replacement.object_ptr);
    m_bytes_end.store(m_file_size);
    if (m_file_size == 0) {
        // Nothing could be read of it: every read would answer the end of the file.
        if (m_game_reads) {
            LOG_ERROR(Lib_AvPlayer, "Could not open {}: the game's size callback answered 0", path);
        } else {
            LOG_ERROR(Lib_AvPlayer, "Could not open movie {}: the file is empty", path);
        }
        return false;
    }
    auto* buffer = static_cast<u8*>(av_malloc(kBlockSize));
    if (buffer != nullptr) {
        m_avio_context = avio_alloc_context(buffer, kBlockSize, 0, this, &ReadPacket, nullptr, &Seek);
        if (m_avio_context == nullptr) {
            av_free(buffer);
        }
    }
    return true;
}

void AvPlayerFileStreamer::Reset() {
    m_position.store(0);
    // FFmpeg's buffer still holds bytes from where it read last and its own idea of the position:
    // both are dropped, so that its next read asks the game for the file's first bytes.
    if (m_avio_context != nullptr) {
        avio_flush(m_avio_context);
        avio_seek(m_avio_context, 0, SEEK_SET);
    }
}

u64 AvPlayerFileStreamer::BytesEnd() const {
    return m_bytes_end.load();
}

AVIOContext* AvPlayerFileStreamer::GetContext() {
    return m_avio_context;
}

void AvPlayerFileStreamer::LimitReads(std::optional<u64> bytes) {
    const u64 read = m_bytes_read.load();
    m_read_limit.store(bytes.has_value() && *bytes < UINT64_MAX - read ? read + *bytes : UINT64_MAX);
    m_limit_met.store(false);
}

bool AvPlayerFileStreamer::LimitMet() const {
    return m_limit_met.load();
}

void AvPlayerFileStreamer::ReadPlaces(std::size_t places) {
    // A block is filled when a place is first read at: the count costs nothing until then.
    const std::size_t count = std::min(places, kMostPlaces) + kKeptBlocks;
    for (std::size_t i = count; i < m_blocks.size(); ++i) m_kept_bytes -= m_blocks[i].bytes.size();
    m_blocks.resize(count);
}

AvPlayerFileStreamer::Block* AvPlayerFileStreamer::KeptBlock(u64 position) {
    for (Block& block : m_blocks) {
        if (block.begin <= position && position < block.end) {
            return &block;
        }
    }
    return nullptr;
}

AvPlayerFileStreamer::Block& AvPlayerFileStreamer::TakeBlock(u64 length) {
    // The block used longest ago, but `spared`; with `filled`, only among those that hold bytes.
    const auto oldest = [this](const Block* spared, bool filled) {
        Block* found = nullptr;
        for (Block& block : m_blocks) {
            if (&block == spared || (filled && block.bytes.empty())) continue;
            if (found == nullptr || block.used < found->used) found = &block;
        }
        return found;
    };
    Block& taken = *oldest(nullptr, false);
    m_kept_bytes -= taken.bytes.size();
    taken.begin = taken.end = 0;
    while (m_kept_bytes + length > kMostKeptBytes) {
        Block* given_up = oldest(&taken, true);
        if (given_up == nullptr) break;
        m_kept_bytes -= given_up->bytes.size();
        *given_up = Block{};
    }
    if (taken.bytes.size() != length) taken.bytes = std::vector<u8>(length);
    m_kept_bytes += length;
    return taken;
}

s32 AvPlayerFileStreamer::ReadFromGame(u8* buffer, u64 position, u64 length) {
    const s32 read = m_file_replacement.read_offset(m_file_replacement.object_ptr, buffer, position,
                                                    static_cast<u32>(length));
    if (read == 0 && length != 0) {
        // The file ends here, whatever its size said.
        m_bytes_end.store(std::min(m_bytes_end.load(), position));
        return AVERROR_EOF;
    }
    if (read < 0 || static_cast<u64>(read) > length) {
        // The first such answer is reported; FFmpeg then ends the movie or fails to open it.
        if (!m_bad_read_reported.exchange(true)) {
            if (m_game_reads) {
                LOG_ERROR(Lib_AvPlayer, "The game's read callback answered {} to a read of {} bytes at {}", read,
                          length, position);
            } else {
                LOG_ERROR(Lib_AvPlayer, "Could not read {} bytes at {} of movie {}: {}", length, position, m_path,
                          std::strerror(read < 0 ? -read : EIO));
            }
        }
        // More than was asked for cannot have landed in the buffer: the game's reader misbehaved.
        return read < 0 ? read : AVERROR(EIO);
    }
    m_bytes_read += static_cast<u64>(read);
    return read;
}

s32 AvPlayerFileStreamer::ReadPacket(void* opaque, u8* buffer, s32 size) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    u64 position = self->m_position.load();
    const u64 end = self->m_bytes_end.load();
    if (position >= end) {
        return AVERROR_EOF;
    }
    if (size <= 0) {
        return 0;
    }
    const u64 wanted = static_cast<u64>(size);
    ++self->m_reads;
    s32 read = 0;
    if (Block* kept = self->KeptBlock(position)) {
        read = static_cast<s32>(std::min(wanted, kept->end - position));
        std::memcpy(buffer, kept->bytes.data() + (position - kept->begin), static_cast<std::size_t>(read));
        kept->used = self->m_reads;
    } else {
        const u64 read_before = self->m_bytes_read.load();
        const u64 limit = self->m_read_limit.load();
        if (read_before >= limit) {
            self->m_limit_met.store(true);
            return AVERROR_EOF;
        }
        u64 length = std::min({wanted, end - position, limit - read_before});
        if (length > static_cast<u64>(kBlockSize)) {
            // More than a block (FFmpeg reads a large box straight into its own memory): read
            // once, and not kept.
            read = self->ReadFromGame(buffer, position, length);
        } else {
            // A place read on from the end of its last block reads twice as much as that block
            // held; a new place, a small block. Bytes kept already after it are not read again.
            // The block used longest ago takes what is read.
            u64 size = kFirstBlockSize;
            for (const Block& kept : self->m_blocks) {
                if (kept.end == position && kept.end != kept.begin) {
                    size = std::max(size, std::min<u64>(2 * (kept.end - kept.begin), kBlockSize));
                }
                if (kept.begin > position && kept.end != kept.begin) {
                    length = std::min(length, kept.begin - position);
                }
            }
            length = std::min(length, size);
            Block& block = self->TakeBlock(length);
            read = self->ReadFromGame(block.bytes.data(), position, length);
            if (read > 0) {
                std::memcpy(buffer, block.bytes.data(), static_cast<std::size_t>(read));
                block.begin = position;
                block.end = position + static_cast<u64>(read);
                block.used = self->m_reads;
            }
        }
        if (read < 0) {
            return read;
        }
    }
    // A Reset that came while the game read wins: the position stays where it put it.
    self->m_position.compare_exchange_strong(position, position + static_cast<u64>(read));
    return read;
}

s64 AvPlayerFileStreamer::Seek(void* opaque, s64 offset, int whence) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    const auto size = static_cast<s64>(std::min<u64>(self->m_file_size, INT64_MAX));
    if ((whence & AVSEEK_SIZE) != 0) {
        return size;
    }
    s64 base = 0;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = static_cast<s64>(self->m_position.load());
        break;
    case SEEK_END:
        base = size;
        break;
    default:
        return -1;
    }
    s64 target = 0;
    if (__builtin_add_overflow(base, offset, &target)) {
        target = offset < 0 ? 0 : size;
    }
    target = std::clamp<s64>(target, 0, size);
    self->m_position.store(static_cast<u64>(target));
    return target;
}

} // namespace Libraries::AvPlayer
