/*
 * Moves bytes from readers to writers in chunks, with wrappers that add cancellation, a byte limit
 * or a second destination. copyBuffer drives the loop, and readAtMost runs it over a limitReader
 * into a string. The wrappers hold references, so the streams they wrap must outlive them.
 */
#include "stream.h"

#include <algorithm>

namespace launcher::updates {

ReadResult contextReader::read(std::span<char> buf)
{
    if (Error err = ctx.err()) {
        return {0, err};
    }
    return reader.read(buf);
}

ReadResult limitReader::read(std::span<char> buf)
{
    // A zero or negative limit ends here too, so the casts below see only positive values.
    if (remaining <= 0) {
        return {0, ErrEOF};
    }
    if (static_cast<uint64_t>(buf.size()) > static_cast<uint64_t>(remaining)) {
        // With 10 bytes remaining, a 16 KiB buffer shrinks to 10, so the source is not read past
        // the limit.
        buf = buf.first(static_cast<size_t>(remaining));
    }
    ReadResult r = reader.read(buf);
    remaining -= static_cast<int64_t>(r.n);
    return r;
}

CopyResult copyBuffer(Writer& dst, Reader& src, std::span<char> buf)
{
    CopyResult out;
    for (;;) {
        const ReadResult r = src.read(buf);
        // Bytes are written before the error is examined, because a read may return both;
        // otherwise the last chunk would be lost.
        if (r.n > 0) {
            if (Error err = dst.write(buf.first(r.n))) {
                out.err = err;
                return out;
            }
            out.n += static_cast<int64_t>(r.n);
        }
        if (r.err) {
            if (!is(r.err, ErrEOF)) {
                out.err = r.err;
            }
            return out;
        }
    }
}

Error teeWriter::write(std::span<const char> bytes)
{
    Error err = first.write(bytes);
    // If `second` fails, `first` already holds the chunk.
    return err ? err : second.write(bytes);
}

Result<std::string> readAtMost(Reader& reader, int64_t limit)
{
    struct stringWriter : Writer {
        std::string bytes;
        Error write(std::span<const char> b) override
        {
            bytes.append(b.data(), b.size());
            return {};
        }
    } out;
    limitReader limited(reader, limit);
    char chunk[16 * 1024];
    const CopyResult copied = copyBuffer(out, limited, chunk);
    if (copied.err) {
        // Bytes gathered before the error are dropped.
        return {{}, copied.err};
    }
    return {std::move(out.bytes), {}};
}

}  // namespace launcher::updates
