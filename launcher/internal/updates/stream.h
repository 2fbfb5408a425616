// Byte streams of the updater: readers and writers, a reader bound to a cancellation context,
// a reader cut off after a number of bytes, and the copy loop between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace launcher::updates {

// What a reader returns once it has no more bytes.
inline const Error ErrEOF = newError("EOF");

struct ReadResult {
    size_t n = 0;  // bytes placed at the start of the buffer
    Error err;     // ErrEOF at the end; bytes may come with an error
};

class Reader {
public:
    virtual ~Reader() = default;
    // Reads up to buf.size() bytes; returns 0 bytes only with an error (or for an empty buffer).
    virtual ReadResult read(std::span<char> buf) = 0;
};

class Writer {
public:
    virtual ~Writer() = default;
    // Writes all of `bytes`, or fails.
    virtual Error write(std::span<const char> bytes) = 0;
};

// A reader that stops when its context ends: every read first looks at the context and returns
// the context's error, with no bytes, once it has ended.
struct contextReader : Reader {
    contextReader(Context c, Reader& r) : ctx(std::move(c)), reader(r) {}
    ReadResult read(std::span<char> buf) override;

    Context ctx;
    Reader& reader;
};

// Reads at most `remaining` bytes of `reader`, then reports the end.
struct limitReader : Reader {
    limitReader(Reader& r, int64_t limit) : reader(r), remaining(limit) {}
    ReadResult read(std::span<char> buf) override;

    Reader& reader;
    int64_t remaining;
};

struct CopyResult {
    int64_t n = 0;  // bytes written
    Error err;      // the first read or write error; none when the reader came to its end
};

// Copies `src` into `dst` through `buf` (each read at most the buffer's size) until the end.
CopyResult copyBuffer(Writer& dst, Reader& src, std::span<char> buf);

// Writes each chunk to `first`, then to `second`; the first error stops it.
struct teeWriter : Writer {
    teeWriter(Writer& a, Writer& b) : first(a), second(b) {}
    Error write(std::span<const char> bytes) override;

    Writer& first;
    Writer& second;
};

// Reads `reader` to its end, but no more than `limit` bytes. Callers that must know whether
// there was more read limit + 1 bytes and look at the size.
Result<std::string> readAtMost(Reader& reader, int64_t limit);

}  // namespace launcher::updates
