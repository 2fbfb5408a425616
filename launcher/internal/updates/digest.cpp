/*
 * Hashes bytes with SHA-256 through OpenSSL and handles digests as hexadecimal text. A writer
 * feeds chunks of any size into one context, which it owns until destroyed; asking for the digest
 * finalizes a copy and hex-encodes the raw result. The one-shot function takes the same path with
 * a single buffer.
 */
#include "digest.h"

#include <openssl/evp.h>

#include <new>

namespace launcher::updates {

namespace {

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string lowerHex(const unsigned char* bytes, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size * 2, '\0');
    for (size_t i = 0; i < size; ++i) {
        // The high four bits come first: byte 0x2f puts '2' at index 2 * i and 'f' right after it.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

std::string digestBytes(std::string_view bytes)
{
    sha256Writer hash;
    hash.write(bytes);
    return hash.hexDigest();
}

bool validHex(std::string_view text, size_t bytes)
{
    if (text.size() != 2 * bytes) {
        return false;
    }
    for (char c : text) {
        if (!isHexDigit(c)) {
            return false;
        }
    }
    return true;
}

sha256Writer::sha256Writer() : ctx_(EVP_MD_CTX_new())
{
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
        // A constructor that throws gets no destructor call, so the context is freed here; freeing
        // null does nothing.
        EVP_MD_CTX_free(ctx_);
        throw std::bad_alloc();
    }
}

sha256Writer::~sha256Writer()
{
    EVP_MD_CTX_free(ctx_);
}

Error sha256Writer::write(std::span<const char> bytes)
{
    if (!bytes.empty() && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) {
        return newError("sha256: digest update failed");
    }
    return {};
}

std::string sha256Writer::hexDigest() const
{
    // Finish a copy, so that writing may go on.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const bool ok = copy && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 && EVP_DigestFinal_ex(copy, digest, &size) == 1;
    EVP_MD_CTX_free(copy);
    if (!ok) {
        throw std::bad_alloc();
    }
    return lowerHex(digest, size);
}

}  // namespace launcher::updates
