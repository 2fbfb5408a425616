// The audio decoder library: contexts, codec registration, decoder instances and batches of
// jobs written into a guest buffer with the library's job-building calls. Every job runs
// synchronously inside the batch start and fills the guest's output buffers and its sideband
// (the result records). ATRAC9 and MP3 are decoded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/abi.h"
#include "mp3/mp3.h"

namespace ajm {

// Sets out the interface between guest code and the decoder. A caller initialises a context,
// registers a codec in it, and only then creates instances. The job builders write at the given
// position and return the next free one, so calls chain; the distance from the first byte is the
// size given to the batch start. Errors of the calls come back as negative return values, while a
// job's own outcome lands in its sideband, even when the batch itself succeeds.
inline constexpr int32_t kErrorContext = static_cast<int32_t>(0x80930002);
inline constexpr int32_t kErrorInstance = static_cast<int32_t>(0x80930003);
inline constexpr int32_t kErrorBatch = static_cast<int32_t>(0x80930004);
inline constexpr int32_t kErrorParameter = static_cast<int32_t>(0x80930005);
inline constexpr int32_t kErrorOutOfResources = static_cast<int32_t>(0x80930007);
inline constexpr int32_t kErrorRegistered = static_cast<int32_t>(0x80930009);
inline constexpr int32_t kErrorNotRegistered = static_cast<int32_t>(0x8093000A);
inline constexpr int32_t kErrorFlags = static_cast<int32_t>(0x8093000B);
inline constexpr int32_t kErrorMalformedBatch = static_cast<int32_t>(0x80930011);

// Result bits of a job's sideband.
inline constexpr uint32_t kResultNotInitialized = 0x1;
inline constexpr uint32_t kResultGapless = 0x4;
inline constexpr uint32_t kResultInput = 0x8;
inline constexpr uint32_t kResultOutput = 0x10;
// Shares its top bit with kResultInvalidInstance, which in turn shares bit 2 with kResultGapless,
// so compare the whole value to tell them apart.
inline constexpr uint32_t kResultDecode = 0xC0000000;
inline constexpr uint32_t kResultInvalidInstance = 0x80000004;

inline constexpr uint32_t kCodecMp3 = 0;
inline constexpr uint32_t kCodecAtrac9 = 1;

// Job flag bits.
inline constexpr uint64_t kFlagCodecInfo = 1ull << 11;
// Without this bit a job decodes one frame; with it, decoding goes on until the input runs out,
// and kResultInput then marks the ordinary end.
inline constexpr uint64_t kFlagMultipleFrames = 1ull << 12;
inline constexpr uint64_t kFlagReset = 1ull << 13;
inline constexpr uint64_t kFlagSetConfig = 1ull << 14;
inline constexpr uint64_t kFlagSkipBlock = 1ull << 15;
inline constexpr uint64_t kFlagGapless = 1ull << 45;
inline constexpr uint64_t kFlagFormat = 1ull << 46;
inline constexpr uint64_t kFlagStream = 1ull << 47;

struct AjmBuffer {
    const void* address;
    uint64_t size;
};

// For a malformed batch the address and byte offset name the failing job, not the chunk inside it.
// Jobs before it have already run and their results stay.
struct BatchError {
    int32_t error_code;
    uint32_t padding;
    const void* job_address;
    uint32_t command_offset;
    uint32_t padding2;
    const void* job_return_address;
};
static_assert(sizeof(BatchError) == 32);

struct SidebandResult {
    uint32_t result;
    int32_t internal_result;
};
// output_written counts bytes but total_decoded_samples counts per channel: 100 stereo 16-bit
// samples add 400 and 100.
struct SidebandStream {
    uint32_t input_consumed;
    uint32_t output_written;
    uint64_t total_decoded_samples;
};
struct SidebandFormat {
    uint32_t channels;
    uint32_t channel_mask;
    uint32_t sample_rate;
    uint32_t encoding;
    uint32_t bitrate;
    uint32_t reserved;
};
// total_samples counts down to what is left of the window, 0 once spent. With skip 100 and total
// 300, the first 100 samples are dropped and the next 300 written.
struct SidebandGapless {
    uint32_t total_samples;
    uint16_t skip_samples;
    uint16_t skipped_samples;
};
static_assert(sizeof(SidebandStream) == 16 && sizeof(SidebandFormat) == 24 && sizeof(SidebandGapless) == 8);

PS4_SYSV_ABI int32_t ajm_initialize(int64_t reserved, uint32_t* context) noexcept;
PS4_SYSV_ABI int32_t ajm_finalize(uint32_t context) noexcept;
PS4_SYSV_ABI int32_t ajm_module_register(uint32_t context, uint32_t codec, int64_t reserved) noexcept;
PS4_SYSV_ABI int32_t ajm_module_unregister(uint32_t context, uint32_t codec) noexcept;
// The low three flag bits must not all be clear, and the field from bit 7 picks the sample format:
// 0 is 16-bit, 2 is float. The id is the codec shifted left by 14 plus a slot counted from 1, so
// the first ATRAC9 instance is 16385.
PS4_SYSV_ABI int32_t ajm_instance_create(uint32_t context, uint32_t codec, uint64_t flags, uint32_t* instance) noexcept;
PS4_SYSV_ABI int32_t ajm_instance_destroy(uint32_t context, uint32_t instance) noexcept;
PS4_SYSV_ABI uint32_t ajm_instance_codec(uint32_t instance) noexcept;
PS4_SYSV_ABI void* job_control(void* buffer, uint32_t instance, uint64_t flags, const void* input, uint64_t input_size,
                               void* sideband, uint64_t sideband_size, const void* return_address) noexcept;
PS4_SYSV_ABI void* job_run(void* buffer, uint32_t instance, uint64_t flags, const void* input, uint64_t input_size,
                           void* output, uint64_t output_size, void* sideband, uint64_t sideband_size,
                           const void* return_address) noexcept;
PS4_SYSV_ABI void* job_run_split(void* buffer, uint32_t instance, uint64_t flags, const AjmBuffer* inputs,
                                 uint64_t input_count, const AjmBuffer* outputs, uint64_t output_count,
                                 void* sideband, uint64_t sideband_size, const void* return_address) noexcept;
PS4_SYSV_ABI void* job_inline(void* buffer, const void* data, uint64_t size, uint64_t* address) noexcept;
PS4_SYSV_ABI int32_t ajm_batch_start(uint32_t context, const void* buffer, uint32_t size, int32_t priority,
                                     BatchError* error, uint32_t* batch) noexcept;
// A successful wait gives up the batch id, so a second wait returns kErrorBatch; a cancel leaves
// it waitable.
PS4_SYSV_ABI int32_t ajm_batch_wait(uint32_t context, uint32_t batch, uint32_t timeout, BatchError* error) noexcept;
PS4_SYSV_ABI int32_t ajm_batch_cancel(uint32_t context, uint32_t batch) noexcept;
PS4_SYSV_ABI int32_t ajm_error_dump() noexcept;
PS4_SYSV_ABI int32_t ajm_memory_register(uint32_t context, void* pointer, uint64_t pages) noexcept;
PS4_SYSV_ABI int32_t ajm_mp3_parse_frame(const uint8_t* data, uint64_t size, int32_t parse_ofl,
                                         Mp3Frame* frame) noexcept;

// Back to the state at start (every context finalised, counters zero), for tests.
void reset_for_tests();

}  // namespace ajm

extern "C" {
void* runtime_ajm_resolve(const char* import_name);
void runtime_ajm_report(void);
}
