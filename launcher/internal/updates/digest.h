// SHA-256 digests as the updater writes and compares them: 64 lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "stream.h"

struct evp_md_ctx_st;

namespace launcher::updates {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string digestBytes(std::string_view bytes);

// The bytes as lower-case hexadecimal digits, two a byte.
std::string lowerHex(const unsigned char* bytes, size_t size);

// Whether `text` decodes as hexadecimal (either letter case) to exactly `bytes` bytes.
bool validHex(std::string_view text, size_t bytes);

// A running SHA-256 over everything written into it.
class sha256Writer : public Writer {
public:
    sha256Writer();
    ~sha256Writer() override;
    sha256Writer(const sha256Writer&) = delete;
    sha256Writer& operator=(const sha256Writer&) = delete;

    Error write(std::span<const char> bytes) override;
    // The digest of what was written so far, as 64 lower-case hexadecimal digits.
    std::string hexDigest() const;

private:
    evp_md_ctx_st* ctx_;
};

}  // namespace launcher::updates
