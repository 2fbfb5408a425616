// The record archive of the pipeline cache's blobs: a growable byte vector with a 32-bit position,
// a writer that appends plain records as their raw bytes and sequences as a 64-bit count followed
// by the items, and a reader that reads them back with a bounds test before every read.
//
// Reading never throws. The first read past the end, or the first record that a caller finds
// unsound (Reader::Fail), puts the archive into its error state: one critical line is logged, every
// later read fails, and the caller rejects the whole blob.
#pragma once

#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/types.h"

namespace Serialization {

struct Archive {
    u32 offset = 0;
    std::vector<u8> container;
    bool failed = false;
    // Set while a blob is only looked into ahead of its real reading, which reports its damage.
    bool quiet = false;

    Archive() = default;
    explicit Archive(std::vector<u8>&& data) : container{std::move(data)} {}

    // Appends `size` zero bytes to the container, reserving room ahead of the position.
    void Grow(std::size_t size) {
        container.resize(container.size() + size);
    }
    [[nodiscard]] u8* CurrPtr() {
        return container.data() + offset;
    }
    [[nodiscard]] const u8* CurrPtr() const {
        return container.data() + offset;
    }
    // Bytes from the position to the end of the container.
    [[nodiscard]] std::size_t Remaining() const {
        return offset < container.size() ? container.size() - offset : 0;
    }
    // Moves the position on; a move past the end puts the archive into its error state.
    bool Advance(std::size_t size);
    // Puts the archive into its error state (once: the critical line is logged the first time,
    // unless the archive is quiet). `why` goes to a debug line. Always returns false.
    bool Fail(std::string_view why);
};

// The critical line of a rejected blob, with `why` on a debug line.
void LogRejectedBlob(std::string_view why);

template <typename T>
concept PlainRecord = std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>;

#if defined(__has_builtin)
#if __has_builtin(__builtin_clear_padding)
#define VARDENNE_HAS_CLEAR_PADDING 1
#endif
#endif

// Zeroes the padding bytes of a record, also those of its members and array elements. The bytes
// of a union beyond its active member are no padding: callers that store unions zero them.
template <PlainRecord T>
void ClearPadding(T& value) noexcept {
#ifdef VARDENNE_HAS_CLEAR_PADDING
    __builtin_clear_padding(&value);
#else
    static_assert(std::has_unique_object_representations_v<T>,
                  "a stored record with padding needs a compiler that can clear it");
    (void)value;
#endif
}

class Writer {
public:
    explicit Writer(Archive& archive_) : archive{archive_} {}

    // A plain record of `size` bytes: the container grows by `size` zero bytes first when the
    // record would reach or pass its end.
    void WriteBytes(const void* data, std::size_t size);

    // Written from a copy whose padding is zero, so that no byte of the memory the record was
    // made in reaches the file.
    template <PlainRecord T>
    void Write(const T& value) {
        T stored = value;
        ClearPadding(stored);
        WriteBytes(&stored, sizeof(T));
    }

    // A 64-bit count, then each item as a plain record.
    template <PlainRecord T>
    void WriteSequence(std::span<const T> items) {
        Write<u64>(items.size());
        for (const T& item : items) {
            Write(item);
        }
    }
    void WriteString(std::string_view text) {
        Write<u64>(text.size());
        for (const char c : text) {
            Write(c);
        }
    }

private:
    Archive& archive;
};

class Reader {
public:
    explicit Reader(Archive& archive_) : archive{archive_} {}

    // Copies `size` bytes out and moves on; false (and the error state) when fewer are left.
    bool ReadBytes(void* out, std::size_t size);

    // Only records that every byte pattern makes valid: records with flags or pointers are read
    // as bytes and checked by their callers first.
    template <PlainRecord T>
        requires(!std::is_same_v<T, bool>)
    bool Read(T& out) {
        return ReadBytes(&out, sizeof(T));
    }

    // The count of a sequence whose items take `item_size` bytes each, at most `max_items`: a
    // count above the limit or larger than the bytes left fails before anything is allocated.
    bool ReadCount(u64& count, std::size_t item_size, u64 max_items = ~0ULL);

    // A sequence of plain items (u32 words, for example).
    template <PlainRecord T>
    bool ReadSequence(std::vector<T>& out, u64 max_items = ~0ULL) {
        u64 count = 0;
        if (!ReadCount(count, sizeof(T), max_items)) {
            return false;
        }
        out.resize(count);
        return ReadBytes(out.data(), count * sizeof(T));
    }
    bool ReadString(std::string& out, u64 max_length = ~0ULL) {
        u64 count = 0;
        if (!ReadCount(count, 1, max_length)) {
            return false;
        }
        out.resize(count);
        return ReadBytes(out.data(), count);
    }

    bool Fail(std::string_view why) {
        return archive.Fail(why);
    }
    [[nodiscard]] bool Failed() const {
        return archive.failed;
    }
    [[nodiscard]] std::size_t Remaining() const {
        return archive.Remaining();
    }
    [[nodiscard]] const u8* CurrPtr() const {
        return archive.CurrPtr();
    }
    bool Advance(std::size_t size) {
        return !archive.failed && archive.Advance(size);
    }

private:
    Archive& archive;
};

} // namespace Serialization
