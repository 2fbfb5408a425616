// A fuzzing harness is one function over the bytes of an input, declared with FUZZ_HARNESS(name)
// in tests/fuzz/<name>/harness.cpp. It is built two ways: as a libFuzzer program of its own in
// the clang tree of scripts/fuzz.sh, and into the replay test of the normal build, which runs
// every harness over its seeds, the checked-in corpus and the regressions. A harness returns 0;
// memory and undefined-behaviour faults are the sanitizers' to report, and FUZZ_CHECK stops the
// run where a property of the reader does not hold.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

using Harness = int (*)(const uint8_t* data, size_t size);

// The input being replayed, named in the message of a failed check (empty under libFuzzer, which
// keeps the input itself).
inline const char* current_input = "";

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)%s%s\n", condition, file, line,
                 current_input[0] != '\0' ? " on " : "", current_input);
    std::fflush(stderr);
    std::abort();
}

// Adds a harness to the replay test's list.
struct Registration {
    Registration(const char* name, Harness harness);
};

// The bytes as a read-only stream, for readers that take one; null when the C library has none.
inline std::FILE* open_bytes(const void* data, size_t size) {
    static char nothing;
    return fmemopen(size != 0 ? const_cast<void*>(data) : &nothing, size, "rb");
}

// An input read front to back; reads past its end give fewer bytes, or zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t left() const { return size_ - at_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string_view bytes(size_t count) {
        count = std::min(count, left());
        const std::string_view out(reinterpret_cast<const char*>(data_) + at_, count);
        at_ += count;
        return out;
    }
    std::string_view rest() { return bytes(left()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace fuzz

#define FUZZ_CHECK(condition) ((condition) ? void(0) : ::fuzz::check_failed(#condition, __FILE__, __LINE__))

#ifdef VARDENNE_FUZZ_LIBFUZZER
#define FUZZ_HARNESS(name)                                                                  \
    static int fuzz_harness_##name(const uint8_t* data, size_t size);                      \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {              \
        return fuzz_harness_##name(data, size);                                            \
    }                                                                                       \
    static int fuzz_harness_##name(const uint8_t* data, size_t size)
#else
#define FUZZ_HARNESS(name)                                                                  \
    static int fuzz_harness_##name(const uint8_t* data, size_t size);                      \
    static const ::fuzz::Registration fuzz_registration_##name(#name, fuzz_harness_##name); \
    static int fuzz_harness_##name(const uint8_t* data, size_t size)
#endif
