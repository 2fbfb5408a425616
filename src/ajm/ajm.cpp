/*
 * Decodes ATRAC9 and MP3 audio for the PS4 Ajm calls, which submit work as batches of jobs laid
 * out in memory. The job builders write chunks into the caller's buffer; ajm_batch_start walks
 * that buffer, parse_job turns each job into streams over the caller's memory, and run_job applies
 * resets and control blocks, decodes frames and writes the sideband records. Decoding happens
 * inside ajm_batch_start with one mutex held, so waiting on a batch only gives its slot back. A
 * context must exist and its codec be registered before an instance can be created, and decoder
 * state lives in that instance from job to job.
 */
#include "ajm/ajm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "ajm/atrac9.h"
#include "common/import_table.h"
#include "compat/compat.h"
#include "runtime/binding.h"

namespace ajm {
namespace {

// Context ids run from 1 to 8 and index the contexts array directly, which is why that array has
// one entry more.
constexpr int kContexts = 8;
constexpr int kCodecs = 24;
// Must stay a power of two equal to 1 << 14: run_job and ajm_instance_destroy mask an id with this
// value minus one, and ajm_instance_create puts the codec just above those 14 bits.
constexpr uint32_t kInstanceSlots = 16384;
constexpr int kBatches = 256;
// parse_job enforces this limit for input and output separately; the streams' add methods rely on
// it and do not check.
constexpr int kMaxRuns = 16;
// Equal to kInstanceSlots << 5, the first value above the ids that run_job accepts as instances,
// so it cannot collide with one. It still fits the 20-bit instance field of a job header.
constexpr uint32_t kControlInstance = 0x80000;
// A frame that crosses input runs is joined here; an ATRAC9 superframe is at most 8 KiB, an MP3
// frame under 3 KiB.
constexpr size_t kJoinBytes = 8192;
constexpr int kTraceBudget = 400;

// The low six bits of a chunk's first word. kJob and kInline stand at the top level of a batch,
// the other kinds inside a job's body.
enum Chunk : uint32_t {
    kJob = 0,
    kInputRun = 1,
    kInputControl = 2,
    kControlFlags = 3,
    kRunFlags = 4,
    kReturnAddress = 6,
    kInline = 7,
    kOutputRun = 17,
    kOutputControl = 18,
};

// The state of one stream, kept between jobs. It owns both decoder handles and closes them in its
// destructor, so it is held by unique_ptr and must not be copied.
struct Instance {
    uint32_t codec = 0;
    uint32_t format = 0;
    uint32_t channels_hint = 0;
    bool gapless_loop = false;
    uint32_t codec_flags = 0;
    at9::Decoder* handle = nullptr;
    uint8_t config[4] = {};
    bool initialized = false;
    // Filled by at9_reset for ATRAC9 and from each parsed frame header for MP3, so that
    // decode_frame can share its size checks between the codecs.
    at9::CodecInfo info{};
    // Bytes of the current superframe that the input position has not passed yet.
    uint32_t superframe_remain = 0;
    // Index of the next frame to hand out from the decoded superframe; zero means that a new
    // superframe must be decoded first.
    uint32_t frames = 0;
    // The window as configured, while gapless holds what is left of it. The difference between the
    // two is what was already output or skipped, which apply_gapless depends on.
    SidebandGapless gapless_init{};
    SidebandGapless gapless{};
    uint64_t total_samples = 0;
    Mp3Decoder* mp3 = nullptr;
    uint32_t mp3_header = 0;
    uint32_t mp3_bitrate = 0;
    bool tags_seen = false;  // a frame was parsed since the last reset
    // Kept in the instance because a job may take just one frame: the following jobs then read
    // their frames from here without decoding again.
    int16_t superframe[2048 * 4];  // the current ATRAC9 superframe, decoded

    ~Instance() {
        at9::close(handle);
        runtime_mp3_close(mp3);
    }
};

struct Context {
    bool registered[kCodecs] = {};
    std::unique_ptr<Instance> instances[kInstanceSlots];
};

struct Batch {
    bool used = false;
    uint32_t context = 0;
    bool canceled = false;
};

// Guards contexts and batches, and is held for the whole of a batch. The counters are atomics, so
// the report can read them without waiting for a running batch.
std::mutex lock;
std::unique_ptr<Context> contexts[kContexts + 1];
Batch batches[kBatches];
std::atomic<size_t> batches_run{0}, jobs_run{0}, frames_decoded{0};
std::atomic<int> trace_lines{0};

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) {
    const char* on = std::getenv("VARDENNE_AUDIO_TRACE");
    // The budget is touched last, so calls made while tracing is off do not use it up. After 400
    // lines the trace falls silent until reset_for_tests.
    if (on == nullptr || on[0] != '1' || trace_lines.fetch_add(1) >= kTraceBudget) return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

// Gives null for id 0, for ids above 8 and for contexts that were not initialized or are
// finalized. The callers hold the lock and keep it while they use the pointer.
Context* context_of(uint32_t id) {
    return id >= 1 && id <= kContexts ? contexts[id].get() : nullptr;
}

// Reopens the decoder from in.config, so the four configuration bytes must be stored first. When
// opening fails, initialized becomes false and decode_frame answers kResultNotInitialized until a
// later configuration succeeds.
void at9_reset(Instance& in) {
    at9::close(in.handle);
    in.handle = nullptr;
    int error = 0;
    in.handle = at9::open(in.config, &error);
    in.initialized = in.handle != nullptr;
    if (in.initialized) (void)at9::parse_config(in.config, &in.info);
    // The stored superframe belongs to the old decoder state; a zero index forces the next frame
    // to be decoded from fresh input.
    in.frames = 0;
    in.superframe_remain = static_cast<uint32_t>(in.info.superframeSize);
    trace("Audio trace: ATRAC9 init %s: %d ch, %d Hz, frame %d samples, %d frames/superframe, superframe %d bytes, "
          "format %d, flags %#x\n",
          in.initialized ? "ok" : "FAILED", in.info.channels, in.info.samplingRate, in.info.frameSamples,
          in.info.framesInSuperframe, in.info.superframeSize, static_cast<int>(in.format), in.codec_flags);
}

// The job's input runs read as one byte stream, in place; only a frame that crosses from one run
// into the next is joined, in a fixed buffer.
class InputStream {
public:
    void add(const uint8_t* data, uint32_t size) {
        runs_[count_++] = {data, size};
        total_ += size;
    }
    uint64_t total() const { return total_; }
    uint64_t remaining() const { return total_ - position_; }
    uint64_t consumed() const { return position_; }
    // Stops at the end of the input, so advancing too far leaves remaining() at zero and cannot
    // wrap it.
    void advance(uint64_t n) { position_ = std::min(total_, position_ + n); }
    // n bytes from the current position, or null when fewer remain or they cannot be joined.
    const uint8_t* peek(uint64_t n, uint64_t offset = 0) {
        // This check also guarantees that the joining loop below finds all its n bytes before the
        // runs end. A request for zero bytes gives null too.
        if (n == 0 || offset + n > remaining()) return nullptr;
        uint64_t at = position_ + offset;
        int run = 0;
        while (run < count_ && at >= runs_[run].size) at -= runs_[run++].size;
        if (run == count_) return nullptr;
        if (at + n <= runs_[run].size) return runs_[run].data + at;
        // The limit applies only to joined data; a larger block lying within one run was already
        // returned in place.
        if (n > kJoinBytes) return nullptr;
        // With runs of 100 and 50 bytes, position 90 and n = 20, this copies 10 bytes from the
        // first run and 10 from the second. The result lies in join_ and is overwritten by the
        // next peek that has to join.
        for (uint64_t done = 0; done < n; ++run, at = 0) {
            const uint64_t take = std::min<uint64_t>(n - done, runs_[run].size - at);
            std::memcpy(join_ + done, runs_[run].data + at, take);
            done += take;
        }
        return join_;
    }

private:
    struct Run {
        const uint8_t* data;
        uint64_t size;
    };
    Run runs_[kMaxRuns] = {};
    int count_ = 0;
    uint64_t total_ = 0;
    uint64_t position_ = 0;
    uint8_t join_[kJoinBytes];
};

// The job's output runs filled in sequence as one stream.
class OutputStream {
public:
    void add(uint8_t* data, uint32_t size) {
        runs_[count_++] = {data, size};
        total_ += size;
    }
    uint64_t total() const { return total_; }
    uint64_t written() const { return written_; }
    uint64_t remaining() const { return total_ - written_; }
    // Bytes beyond the last run are dropped without a sign, so decode_frame compares remaining()
    // with the frame's size before it decodes.
    void write(const void* data, uint64_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        while (size > 0 && run_ < count_) {
            const uint64_t take = std::min(size, runs_[run_].size - offset_);
            std::memcpy(runs_[run_].data + offset_, bytes, take);
            bytes += take, size -= take, offset_ += take, written_ += take;
            // Moves on as soon as a run is full, so the next write starts in a run that still has
            // room.
            if (offset_ == runs_[run_].size) ++run_, offset_ = 0;
        }
    }

private:
    struct Run {
        uint8_t* data;
        uint64_t size;
    };
    Run runs_[kMaxRuns] = {};
    int count_ = 0, run_ = 0;
    uint64_t offset_ = 0, total_ = 0, written_ = 0;
};

// One parsed job. Its pointers refer to the caller's memory, and the join buffer inside the input
// stream makes it over 8 KiB, so ajm_batch_start allocates it on the heap.
struct Job {
    uint32_t instance = 0;
    uint64_t flags = 0;
    // Set by either flags chunk; parse_job refuses a job that has none.
    bool has_flags = false;
    InputStream input;
    int inputs = 0;
    OutputStream output;
    int outputs = 0;
    const uint8_t* control = nullptr;
    uint32_t control_size = 0;
    uint8_t* sideband = nullptr;
    uint32_t sideband_size = 0;
};

// Collects what the sideband reports: result gathers bits from several steps, internal holds the
// decoder's own error code, and frames counts the frames decoded in this job.
struct Outcome {
    uint32_t result = 0;
    int32_t internal = 0;
    uint32_t frames = 0;
};

// A gapless block applied to both windows (each half on its own).
void apply_gapless(Instance& in, uint32_t total, uint16_t skip, Outcome& out) {
    // Samples already output from the window. With 1000 configured and 400 left, done is 600: a
    // new total of 500 is refused with kResultGapless, while 1500 leaves 900 to go.
    const uint32_t done = in.gapless_init.total_samples - in.gapless.total_samples;
    const uint32_t consumed = static_cast<uint32_t>(in.gapless_init.skip_samples - in.gapless.skip_samples);
    // A zero total beside a nonzero skip means that the total stays as it is. When both are zero,
    // both halves are applied.
    if (!(total == 0 && skip != 0)) {
        if (total < done) {
            out.result |= kResultGapless;
        } else {
            // Unsigned wrap-around makes shrinking work as well: going from 1000 to 800 with 400
            // left gives 200.
            in.gapless.total_samples += total - in.gapless_init.total_samples;
            in.gapless_init.total_samples = total;
        }
    }
    // The mirror of the rule above: a zero skip beside a nonzero total leaves the skip untouched.
    if (!(total != 0 && skip == 0)) {
        if (skip < consumed) {
            out.result |= kResultGapless;
        } else {
            in.gapless.skip_samples = static_cast<uint16_t>(in.gapless.skip_samples + (skip - in.gapless_init.skip_samples));
            in.gapless_init.skip_samples = skip;
        }
    }
}

// Copies byte by byte because chunk and file data need not be aligned for a direct 32-bit read.
uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t rd16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// The RIFF header of an ATRAC9 stream: configuration, gapless window, start of the data. False
// when the walk stops before the data chunk.
bool read_riff(Instance& in, InputStream& input) {
    // Steps over the RIFF tag, the file size and the form type, 4 bytes each, to the first chunk
    // header.
    uint64_t at = 12;
    for (;;) {
        const uint8_t* header = input.peek(8, at);
        if (header == nullptr) return false;
        const uint32_t size = rd32(header + 4);
        if (std::memcmp(header, "data", 4) == 0) {
            // Leaves the input at the first superframe, so decode_frame can go on in the same
            // call.
            input.advance(at + 8);
            in.total_samples = 0;
            return true;
        }
        // The 8 header bytes were peeked at this offset, so the subtraction cannot go below zero.
        if (size > input.remaining() - at - 8) return false;  // runs past the input
        if (std::memcmp(header, "fmt ", 4) == 0 && size >= 52) {
            const uint8_t* fmt = input.peek(48, at + 8);
            if (fmt == nullptr) return false;
            // The four configuration bytes sit at offset 44 of the chunk body. The decoder is
            // reopened at once, and stays so even if the walk later stops before the data chunk.
            std::memcpy(in.config, fmt + 44, 4);
            at9_reset(in);
        } else if (std::memcmp(header, "fact", 4) == 0 && size >= 12) {
            const uint8_t* fact = input.peek(6, at + 8);
            if (fact == nullptr) return false;
            // The total comes from the first four bytes of the body and the skip from the next
            // two; nothing has been skipped yet, hence the zero.
            in.gapless_init = SidebandGapless{rd32(fact), rd16(fact + 4), 0};
            in.gapless = in.gapless_init;
        }
        at += 8 + uint64_t{size};
    }
}

// Converts one frame from interleaved source samples to the instance's format and writes it in one
// go, since an output run may end in the middle of a sample. The caller passes either s16 or f32
// and leaves the other null.
void write_samples(const Instance& in, OutputStream& output, const int16_t* s16, const float* f32, uint32_t first,
                   uint32_t samples, uint32_t channels) {
    // One frame at most: 1152 x 2 MP3 samples or 2048 ATRAC9 samples, 4 bytes each.
    alignas(4) uint8_t converted[1152 * 2 * 4];
    const bool planar = in.codec == kCodecAtrac9 && (in.codec_flags & 0x100) != 0;
    // Format 0 is 16-bit integer, 1 is 32-bit integer and 2 is float; ajm_instance_create refuses
    // higher values.
    const uint32_t bytes = in.format == 0 ? 2 : 4;
    // A frame that was skipped whole comes with zero samples; the loop then does not run, so its
    // divisions by samples never see zero.
    const uint32_t count = samples * channels;
    for (uint32_t i = 0; i < count; ++i) {
        // Planar output holds all of channel 0 before channel 1. For 3 stereo samples, i = 4 is
        // frame 1 of channel 1 when planar, but frame 2 of channel 0 when interleaved.
        const uint32_t frame = planar ? i % samples : i / channels;
        const uint32_t channel = planar ? i / samples : i % channels;
        const uint32_t index = (first + frame) * channels + channel;
        uint8_t* value = converted + size_t{i} * bytes;
        if (s16 != nullptr) {
            const int16_t v = s16[index];
            if (in.format == 0) std::memcpy(value, &v, 2);
            if (in.format == 1) {
                // Shifts as unsigned so that negative samples scale without a signed shift: -1
                // becomes -65536.
                const int32_t w = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(v)) << 16);
                std::memcpy(value, &w, 4);
            }
            if (in.format == 2) {
                const float w = static_cast<float>(v) / 32768.0f;
                std::memcpy(value, &w, 4);
            }
        } else {
            // Decoded MP3 can go beyond full scale, and without the clamp such values would
            // overflow the integer conversions below.
            const float v = std::clamp(f32[index], -1.0f, 1.0f);
            if (in.format == 0) {
                const int16_t w = static_cast<int16_t>(v * 32767.0f);
                std::memcpy(value, &w, 2);
            }
            if (in.format == 1) {
                // Computed in double because float would round 2147483647 up to 2147483648, which
                // does not fit an int32_t at full scale.
                const int32_t w = static_cast<int32_t>(static_cast<double>(v) * 2147483647.0);
                std::memcpy(value, &w, 4);
            }
            if (in.format == 2) std::memcpy(value, &v, 4);
        }
    }
    output.write(converted, uint64_t{count} * bytes);
}

// One frame: false when a result bit arose (the job stops decoding).
bool decode_frame(Instance& in, Job& job, Outcome& out) {
    InputStream& input = job.input;
    // A looping instance whose window is used up starts it again, skip included, before the next
    // frame is sized.
    if (in.gapless_loop && in.gapless_init.total_samples != 0 && in.gapless.total_samples == 0) {
        in.gapless = SidebandGapless{in.gapless_init.total_samples, in.gapless_init.skip_samples, 0};
        in.total_samples = 0;
    }
    // Codec flag bit 0 lets an ATRAC9 stream carry its RIFF header. It is looked for before every
    // frame, so a header found further on configures the decoder anew.
    if (in.codec == kCodecAtrac9 && (in.codec_flags & 1) != 0) {
        const uint8_t* magic = input.peek(4);
        if (magic != nullptr && std::memcmp(magic, "RIFF", 4) == 0 && !read_riff(in, input)) {
            out.result |= kResultInput;
            return false;
        }
    }
    Mp3Frame mp3{};
    if (in.codec == kCodecMp3) {
        const uint8_t* head = input.peek(4);
        if (head == nullptr) {
            out.result |= kResultInput;
            return false;
        }
        // Gapless tags only in the first frame after a reset: inside a stream, a byte pattern that
        // happens to look like a trailer must not move the window.
        const bool tags = (in.codec_flags & 1) == 0 && !in.tags_seen;
        // At most 2886 bytes when tags are wanted, otherwise just the 4 header bytes. Both stay
        // under kJoinBytes, so the peek works across runs too.
        const uint64_t window = std::min<uint64_t>(input.remaining(), tags ? 2 * 1441 + 4 : 4);
        const uint8_t* bytes = input.peek(window);
        if (bytes == nullptr || runtime_mp3_parse(bytes, window, tags ? 1 : 0, 1, &mp3) != 0) {
            out.result |= kResultDecode;
            out.internal = -1;
            return false;
        }
        // Set whether or not tags were found; only a job with kFlagReset clears it again.
        in.tags_seen = true;
        in.info.channels = static_cast<int>(mp3.num_channels);
        in.info.samplingRate = static_cast<int>(mp3.sample_rate);
        in.info.frameSamples = static_cast<int>(mp3.samples_per_channel);
        // An MP3 frame is treated as a superframe of one frame, which lets the size checks below
        // serve both codecs.
        in.info.framesInSuperframe = 1;
        in.info.superframeSize = static_cast<int>(mp3.frame_size);
        in.superframe_remain = static_cast<uint32_t>(mp3.frame_size);
        // Packed big-endian, so the header's sync bits end up on top; write_sideband later picks
        // single fields out of it.
        in.mp3_header = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
        in.mp3_bitrate = mp3.bitrate;
        if (mp3.total_samples != 0 || mp3.encoder_delay != 0) {
            in.gapless_init = SidebandGapless{mp3.total_samples, static_cast<uint16_t>(mp3.encoder_delay), 0};
            in.gapless = in.gapless_init;
        }
    }
    // MP3 instances are initialized at creation, ATRAC9 ones by a RIFF header or a configuration
    // block. The check therefore has to come after the RIFF step.
    if (!in.initialized) {
        out.result |= kResultNotInitialized;
        return false;
    }

    const uint32_t channels = static_cast<uint32_t>(in.info.channels);
    const uint32_t frame_samples = static_cast<uint32_t>(in.info.frameSamples);
    const bool configured = in.gapless_init.total_samples != 0;
    const uint32_t pending = in.gapless.skip_samples;
    // Works out the output size before any decoding, so a full output leaves the input position
    // and the window untouched. A frame of 1024 samples with 256 still to skip yields 768, which
    // is 3072 bytes in 16-bit stereo; with 500 left in the window it is 500 samples and 2000
    // bytes.
    uint32_t samples = frame_samples > pending ? frame_samples - pending : 0;
    if (configured) samples = std::min(samples, in.gapless.total_samples);
    const uint64_t bytes = uint64_t{samples} * channels * (in.format == 0 ? 2 : 4);
    const bool ran_out = configured && in.gapless.total_samples == 0;
    if (!ran_out && job.output.remaining() < bytes) {
        out.result |= kResultOutput;
        return false;
    }
    // The rest of the superframe must be present even when just one frame is wanted. A remainder
    // of zero means that no superframe size is known yet.
    if (input.remaining() < in.superframe_remain || in.superframe_remain == 0) {
        out.result |= kResultInput;
        return false;
    }

    const int16_t* s16 = nullptr;
    float f32[1152 * 2];
    uint32_t used = 0;
    if (in.codec == kCodecAtrac9) {
        // Keeps a frame within the conversion buffer of write_samples: 2048 samples of 4 bytes are
        // 8192, and the buffer holds 9216.
        if (channels * frame_samples > 2048) {
            out.result |= kResultDecode;
            return false;
        }
        const uint32_t superframe = static_cast<uint32_t>(in.info.superframeSize);
        // The whole superframe is decoded at its first frame. The check above made sure its bytes
        // are there, as the remainder equals the full size at this point.
        if (in.frames == 0) {
            const uint8_t* data = input.peek(superframe);
            // The capacity is passed in samples, not bytes. A null peek, for a superframe split
            // over runs and too long to join, counts as a decode error.
            const int r = data ? at9::decode(in.handle, data, superframe, in.superframe,
                                             sizeof(in.superframe) / sizeof(in.superframe[0]))
                               : -1;
            if (r != 0) {
                out.result |= kResultDecode;
                out.internal = r;
                return false;
            }
        }
        // With 256 stereo samples per frame, the third frame starts at element 2 x 256 x 2 = 1024.
        s16 = in.superframe + size_t{in.frames} * frame_samples * channels;
        // FFmpeg decodes whole superframes: the bytes of a frame are counted in equal steps.
        const bool last = in.frames + 1 == static_cast<uint32_t>(in.info.framesInSuperframe);
        // The last frame takes what the division left over, so the steps add up to the superframe:
        // 378 bytes in 4 frames are counted as 94, 94, 94 and 96.
        used = last ? in.superframe_remain : superframe / static_cast<uint32_t>(in.info.framesInSuperframe);
        in.superframe_remain -= used;
        input.advance(used);
    } else {
        const uint8_t* data = input.peek(mp3.frame_size);
        int decoded_channels = 0;
        const int n = data ? runtime_mp3_decode(in.mp3, data, mp3.frame_size, f32, 1152, &decoded_channels) : -1;
        // Sizes and the output check were based on the header's channel count, so a decoder that
        // disagrees with it would make write_samples index the buffer wrongly.
        if (n < 0 || static_cast<uint32_t>(decoded_channels) != channels) {
            out.result |= kResultDecode;
            out.internal = -1;
            return false;
        }
        input.advance(mp3.frame_size);
        (void)n;
    }

    // Skip, then output cut to the gapless window.
    const uint32_t skip = std::min(pending, frame_samples);
    // A skip longer than the frame carries over: with 1500 pending and frames of 1152, the first
    // frame outputs nothing and leaves 348, and the next outputs 804.
    in.gapless.skip_samples = static_cast<uint16_t>(pending - skip);
    in.gapless.skipped_samples = static_cast<uint16_t>(in.gapless.skipped_samples + skip);
    uint32_t output = frame_samples - skip;
    if (configured) {
        // Trims the last frame to the window's end. Without a configured total there is no limit,
        // and total_samples stays zero.
        output = std::min(output, in.gapless.total_samples);
        in.gapless.total_samples -= output;
    }
    write_samples(in, job.output, s16, s16 ? nullptr : f32, skip, output, channels);

    if (in.codec == kCodecAtrac9) {
        ++in.frames;
        const bool complete = in.frames == static_cast<uint32_t>(in.info.framesInSuperframe);
        // True just for the frame that used up the window. Frames that start with an empty window
        // output nothing and step through the superframe as usual.
        const bool window_ended = configured && output > 0 && in.gapless.total_samples == 0;
        if (complete || window_ended) {
            // After a complete superframe the remainder is already zero. When the window ended
            // early, this jumps over the leftover frames so that the next one starts on a
            // superframe boundary.
            input.advance(in.superframe_remain);
            in.superframe_remain = static_cast<uint32_t>(in.info.superframeSize);
            in.frames = 0;
        }
    }
    // Counts samples delivered, not those skipped or cut off; the stream record of the sideband
    // reports it.
    in.total_samples += output;
    ++out.frames;
    frames_decoded.fetch_add(1);
    return true;
}

// Writes one sideband record when it fits.
void put(Job& job, uint32_t& offset, const void* record, uint32_t size) {
    // A record that does not fit is left out whole, and the offset stays where it was.
    if (job.sideband == nullptr || offset + size > job.sideband_size) return;
    std::memcpy(job.sideband + offset, record, size);
    offset += size;
}

// Records follow each other in a fixed order without markers, so a reader finds them from the
// job's flags alone. Changing the order or a size would break that. Without an instance just the
// result record is written.
void write_sideband(Job& job, const Instance* in, const Outcome& out) {
    uint32_t offset = 0;
    const SidebandResult result{out.result, out.internal};
    put(job, offset, &result, sizeof(result));
    if (in == nullptr) return;
    if (job.flags & kFlagStream) {
        const SidebandStream stream{static_cast<uint32_t>(job.input.consumed()),
                                    static_cast<uint32_t>(job.output.written()), in->total_samples};
        put(job, offset, &stream, sizeof(stream));
    }
    if (job.flags & kFlagFormat) {
        // Speaker masks indexed by channel count, each with as many bits set as there are
        // channels, such as 0x3 for stereo. Counts without an entry report zero.
        static constexpr uint32_t kMasks[9] = {0, 0x4, 0x3, 0, 0x33, 0, 0x60F, 0, 0x63F};
        const uint32_t channels = static_cast<uint32_t>(in->info.channels);
        uint32_t bitrate = in->mp3_bitrate;
        if (in->codec == kCodecAtrac9) {
            const uint64_t divisor = uint64_t(in->info.framesInSuperframe) * uint64_t(in->info.frameSamples);
            // Bits per superframe times superframes per second: 384 bytes over 4 frames of 256
            // samples at 48000 Hz give 384 x 8 x 48000 / 1024 = 144000. The divisor is zero while
            // the stream is not configured.
            bitrate = divisor == 0 ? 0
                                   : static_cast<uint32_t>(uint64_t(in->info.superframeSize) *
                                                           uint64_t(in->info.samplingRate) * 8 / divisor);
        }
        const SidebandFormat format{channels, channels <= 8 ? kMasks[channels] : 0,
                                    static_cast<uint32_t>(in->info.samplingRate), in->format, bitrate, 0};
        put(job, offset, &format, sizeof(format));
    }
    // Reports what is left of the window after this job, not the configured one.
    if (job.flags & kFlagGapless) put(job, offset, &in->gapless, sizeof(in->gapless));
    if (job.flags & kFlagMultipleFrames) {
        const uint32_t frames[2] = {out.frames, 0};
        put(job, offset, frames, sizeof(frames));
    }
    if (job.flags & kFlagCodecInfo) {
        uint8_t info[16] = {};
        if (in->codec == kCodecAtrac9) {
            const uint32_t at9[4] = {static_cast<uint32_t>(in->info.superframeSize),
                                     static_cast<uint32_t>(in->info.framesInSuperframe), in->superframe_remain,
                                     static_cast<uint32_t>(in->info.frameSamples)};
            std::memcpy(info, at9, sizeof(at9));
        } else {
            const uint32_t h = in->mp3_header;
            std::memcpy(info, &h, 4);
            info[4] = ((h >> 16) & 1) == 0 ? 1 : 0;
            info[5] = static_cast<uint8_t>((h >> 6) & 3);
            info[6] = static_cast<uint8_t>((h >> 4) & 3);
            info[7] = static_cast<uint8_t>((h >> 3) & 1);
            info[8] = static_cast<uint8_t>((h >> 2) & 1);
            info[9] = static_cast<uint8_t>(h & 3);
        }
        put(job, offset, info, sizeof(info));
    }
}

// Runs one job with the lock held by the caller. The order matters: the reset comes first, then
// the control blocks, so that a new window or configuration in the same job acts on fresh state,
// and decoding comes last.
void run_job(Context& context, Job& job) {
    jobs_run.fetch_add(1);
    if (job.sideband != nullptr && job.sideband_size >= 8) std::memset(job.sideband, 0, 8);
    // Jobs for the control instance touch no decoder; they are answered with a cleared sideband.
    if (job.instance == kControlInstance) {
        if (job.sideband != nullptr) std::memset(job.sideband, 0, job.sideband_size);
        return;
    }
    // The low 14 bits select the slot and the bits above carry the codec, so 0x4003 is slot 3 of
    // codec 1. Slot 0 is never handed out and counts as invalid.
    const uint32_t slot = job.instance & (kInstanceSlots - 1);
    Instance* in = slot != 0 && job.instance < (kInstanceSlots << 5) ? context.instances[slot].get() : nullptr;
    Outcome out;
    if (in == nullptr) {
        out.result = kResultInvalidInstance;
        write_sideband(job, nullptr, out);
        return;
    }
    if (job.flags & kFlagReset) {
        // Restores the whole configured window, so the encoder delay is skipped again from the
        // start.
        in->gapless = SidebandGapless{in->gapless_init.total_samples, in->gapless_init.skip_samples, 0};
        in->total_samples = 0;
        in->tags_seen = false;
        if (in->codec == kCodecAtrac9 && in->initialized) at9_reset(*in);
        if (in->codec == kCodecMp3) runtime_mp3_reset(in->mp3);
    }
    if (job.control != nullptr) {
        uint32_t at = 0;
        // Blocks are packed in the order of these calls, and each is present only if its flag is
        // set. Blocks whose content is ignored must still be stepped over: with kFlagFormat the
        // gapless block starts at byte 24, without it at 0.
        auto block = [&](uint64_t flag, uint32_t size) -> const uint8_t* {
            if ((job.flags & flag) == 0 || at + size > job.control_size) return nullptr;
            const uint8_t* p = job.control + at;
            at += size;
            return p;
        };
        (void)block(kFlagFormat, 24);
        if (const uint8_t* g = block(kFlagGapless, 8)) apply_gapless(*in, rd32(g), rd16(g + 4), out);
        (void)block(kFlagSkipBlock, 8);
        if (const uint8_t* c = block(kFlagSetConfig, 8); c != nullptr && in->codec == kCodecAtrac9) {
            // Just the first four of the block's eight bytes are the configuration.
            std::memcpy(in->config, c, 4);
            at9_reset(*in);
        }
    }
    // A job without input is not an error: it applies its control blocks and reports state. With
    // kFlagMultipleFrames the loop runs until decode_frame sets a bit, so a job that used up its
    // input ends with kResultInput.
    if (job.input.total() > 0) {
        do {
            if (!decode_frame(*in, job, out)) break;
        } while ((job.flags & kFlagMultipleFrames) && out.result == 0);
    }
    trace("Audio trace: Ajm job instance %u flags %#llx -> result %#x internal %d; input %llu/%llu used, output "
          "%llu/%llu written, frames %u\n",
          job.instance, static_cast<unsigned long long>(job.flags), out.result, out.internal,
          static_cast<unsigned long long>(job.input.consumed()), static_cast<unsigned long long>(job.input.total()),
          static_cast<unsigned long long>(job.output.written()), static_cast<unsigned long long>(job.output.total()),
          out.frames);
    write_sideband(job, in, out);
}

uint64_t rd64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Parses the job at `job_at` (its header read): false when it is malformed.
bool parse_job(const uint8_t* body, uint32_t size, Job& job) {
    // Walks the chunks after the job header. Each starts with a word holding its kind and a
    // length; flags chunks end there at 8 bytes, the others add an 8-byte address.
    uint32_t at = 0;
    while (at < size) {
        if (size - at < 8) return false;
        const uint32_t word = rd32(body + at);
        const uint32_t length = rd32(body + at + 4);
        const uint32_t kind = word & 0x3F;
        const uint32_t chunk = (kind == kControlFlags || kind == kRunFlags) ? 8 : 16;
        // Unknown kinds are refused because their size, and so the start of the next chunk, cannot
        // be known.
        if (kind != kInputRun && kind != kInputControl && kind != kControlFlags && kind != kRunFlags &&
            kind != kReturnAddress && kind != kOutputRun && kind != kOutputControl)
            return false;
        if (size - at < chunk) return false;
        const uint8_t* address = chunk == 16 ? reinterpret_cast<const uint8_t*>(rd64(body + at + 8)) : nullptr;
        switch (kind) {
            case kInputRun:
                // Empty runs count toward the limit as well, although they are not added to the
                // stream.
                if (job.inputs == kMaxRuns) return false;
                ++job.inputs;
                if (address != nullptr && length != 0) job.input.add(address, length);
                break;
            case kInputControl:
                job.control = address;
                job.control_size = address ? length : 0;
                break;
            case kControlFlags:
            case kRunFlags:
                // The word's bits 6 to 25 become flag bits 32 to 51 and the length field gives the
                // low 32 bits, the reverse of put_flags.
                job.flags = uint64_t{(word >> 6) & 0xFFFFF} << 32 | length;
                job.has_flags = true;
                break;
            case kOutputRun:
                if (job.outputs == kMaxRuns) return false;
                ++job.outputs;
                if (address != nullptr && length != 0) job.output.add(const_cast<uint8_t*>(address), length);
                break;
            case kOutputControl:
                job.sideband = const_cast<uint8_t*>(address);
                job.sideband_size = address ? length : 0;
                break;
            // A return address is accepted and ignored.
            default: break;
        }
        at += chunk;
    }
    return job.has_flags;
}

// Writes the 8-byte start shared by all chunks and returns the position behind it. Like the other
// writers it does not know the buffer's size, so the caller must provide enough room.
uint8_t* put_chunk(uint8_t* p, uint32_t word, uint32_t size) {
    std::memcpy(p, &word, 4);
    std::memcpy(p + 4, &size, 4);
    return p + 8;
}

uint8_t* put_address(uint8_t* p, uint32_t kind, uint32_t size, const void* address) {
    p = put_chunk(p, kind, size);
    const uint64_t a = reinterpret_cast<uintptr_t>(address);
    std::memcpy(p, &a, 8);
    return p + 8;
}

// Only 20 high bits fit beside the kind; the masks in the job builders keep the flags below that.
uint8_t* put_flags(uint8_t* p, uint32_t kind, uint64_t flags) {
    return put_chunk(p, kind | static_cast<uint32_t>((flags >> 32) << 6), static_cast<uint32_t>(flags));
}

// The job header and the optional return address; the header's size is set by finish().
uint8_t* begin_job(void* buffer, uint32_t instance, const void* return_address) {
    auto* p = put_chunk(static_cast<uint8_t*>(buffer), kJob | ((instance & 0xFFFFF) << 6), 0);
    if (return_address != nullptr) p = put_address(p, kReturnAddress, 0, return_address);
    return p;
}

void* finish(void* buffer, uint8_t* end) {
    // The stored size leaves out the header's own 8 bytes, which is how ajm_batch_start reads it.
    const uint32_t size = static_cast<uint32_t>(end - static_cast<uint8_t*>(buffer) - 8);
    std::memcpy(static_cast<uint8_t*>(buffer) + 4, &size, 4);
    return end;
}

}  // namespace

PS4_SYSV_ABI int32_t ajm_initialize(int64_t reserved, uint32_t* context) noexcept {
    if (reserved != 0 || context == nullptr) return kErrorParameter;
    std::lock_guard<std::mutex> held(lock);
    for (uint32_t id = 1; id <= kContexts; ++id) {
        if (contexts[id]) continue;
        // Allocates without throwing because the function is noexcept: an exception would end the
        // process, where null becomes an error code.
        contexts[id].reset(new (std::nothrow) Context);
        if (!contexts[id]) return kErrorOutOfResources;
        *context = id;
        std::printf("Runtime: Ajm context initialized (ATRAC9 via LibAtrac9, MP3 via FFmpeg)\n");
        return 0;
    }
    return kErrorOutOfResources;
}

PS4_SYSV_ABI int32_t ajm_finalize(uint32_t context) noexcept {
    std::lock_guard<std::mutex> held(lock);
    if (context_of(context) == nullptr) return kErrorContext;
    // Destroys the context's remaining instances too, which closes their decoders.
    contexts[context].reset();
    return 0;
}

PS4_SYSV_ABI int32_t ajm_module_register(uint32_t context, uint32_t codec, int64_t reserved) noexcept {
    std::lock_guard<std::mutex> held(lock);
    Context* c = context_of(context);
    if (c == nullptr) return kErrorContext;
    if (reserved != 0 || codec >= kCodecs) return kErrorParameter;
    if (c->registered[codec]) return kErrorRegistered;
    c->registered[codec] = true;
    return 0;
}

PS4_SYSV_ABI int32_t ajm_module_unregister(uint32_t context, uint32_t codec) noexcept {
    std::lock_guard<std::mutex> held(lock);
    Context* c = context_of(context);
    if (c == nullptr) return kErrorContext;
    if (codec >= kCodecs) return kErrorParameter;
    if (!c->registered[codec]) return kErrorNotRegistered;
    // Blocks new instances of this codec; those already created keep decoding, as run_job does not
    // look at the registration.
    c->registered[codec] = false;
    return 0;
}

PS4_SYSV_ABI int32_t ajm_instance_create(uint32_t context, uint32_t codec, uint64_t flags,
                                         uint32_t* instance) noexcept {
    if (instance == nullptr || codec >= kCodecs) return kErrorParameter;
    if ((flags & 7) == 0) return kErrorFlags;
    if (codec >= 2) {
        compat_stop(21, "STOP: Ajm codec %u (2=AAC) is not implemented\n", codec);
    }
    trace("Audio trace: Ajm instance create codec %u flags %#llx\n", codec, static_cast<unsigned long long>(flags));
    std::lock_guard<std::mutex> held(lock);
    Context* c = context_of(context);
    if (c == nullptr) return kErrorContext;
    if (!c->registered[codec]) return kErrorNotRegistered;
    // Takes the lowest free slot from 1 up, so the slot of a destroyed instance is soon used
    // again.
    uint32_t slot = 1;
    while (slot < kInstanceSlots && c->instances[slot]) ++slot;
    if (slot == kInstanceSlots) return kErrorOutOfResources;
    // Flag bits 3 to 6 hold the channel hint, 7 to 9 the format, bit 10 the loop switch, and the
    // upper half the codec flags. For example, 0x491 means 2 channels, format 1 and looping.
    const uint32_t format = static_cast<uint32_t>((flags >> 7) & 7);
    if (format > 2) return kErrorParameter;
    std::unique_ptr<Instance> in(new (std::nothrow) Instance);
    if (!in) return kErrorOutOfResources;
    in->codec = codec;
    in->format = format;
    in->channels_hint = static_cast<uint32_t>((flags >> 3) & 15);
    in->gapless_loop = ((flags >> 10) & 1) != 0;
    in->codec_flags = static_cast<uint32_t>(flags >> 32);
    // An MP3 decoder needs no configuration and opens here; an ATRAC9 instance waits for its
    // configuration bytes.
    if (codec == kCodecMp3) {
        in->mp3 = runtime_mp3_open();
        if (in->mp3 == nullptr) return kErrorOutOfResources;
        in->initialized = true;
    }
    // Stored only once everything has succeeded; on the earlier returns the unique_ptr frees the
    // half-built instance.
    c->instances[slot] = std::move(in);
    *instance = (codec << 14) + slot;
    return 0;
}

PS4_SYSV_ABI int32_t ajm_instance_destroy(uint32_t context, uint32_t instance) noexcept {
    std::lock_guard<std::mutex> held(lock);
    Context* c = context_of(context);
    if (c == nullptr) return kErrorContext;
    const uint32_t slot = instance & (kInstanceSlots - 1);
    if (slot == 0 || !c->instances[slot]) return kErrorInstance;
    c->instances[slot].reset();
    return 0;
}

PS4_SYSV_ABI uint32_t ajm_instance_codec(uint32_t instance) noexcept { return (instance >> 14) & 0x1F; }

// Builds a job without runs: the input here is the control block, so run_job updates the instance
// and reports without decoding.
PS4_SYSV_ABI void* job_control(void* buffer, uint32_t instance, uint64_t flags, const void* input, uint64_t input_size,
                               void* sideband, uint64_t sideband_size, const void* return_address) noexcept {
    uint8_t* p = begin_job(buffer, instance, return_address);
    p = put_address(p, kInputControl, static_cast<uint32_t>(input_size), input);
    // Keeps just the flag bits meant for this kind of job; the control instance has its own set.
    p = put_flags(p, kControlFlags, flags & (instance == kControlInstance ? 0xc0018007ull : 0x60000000e7ffull));
    p = put_address(p, kOutputControl, static_cast<uint32_t>(sideband_size), sideband);
    return finish(buffer, p);
}

// Writes a job with one input and one output run: 80 bytes with a return address, 64 without. The
// data is not copied, so the buffers must live until the batch has run.
PS4_SYSV_ABI void* job_run(void* buffer, uint32_t instance, uint64_t flags, const void* input, uint64_t input_size,
                           void* output, uint64_t output_size, void* sideband, uint64_t sideband_size,
                           const void* return_address) noexcept {
    uint8_t* p = begin_job(buffer, instance, return_address);
    p = put_address(p, kInputRun, static_cast<uint32_t>(input_size), input);
    p = put_flags(p, kRunFlags, flags & 0xe00000001fffull);
    p = put_address(p, kOutputRun, static_cast<uint32_t>(output_size), output);
    p = put_address(p, kOutputControl, static_cast<uint32_t>(sideband_size), sideband);
    return finish(buffer, p);
}

PS4_SYSV_ABI void* job_run_split(void* buffer, uint32_t instance, uint64_t flags, const AjmBuffer* inputs,
                                 uint64_t input_count, const AjmBuffer* outputs, uint64_t output_count,
                                 void* sideband, uint64_t sideband_size, const void* return_address) noexcept {
    uint8_t* p = begin_job(buffer, instance, return_address);
    // The run count is not limited here, but parse_job refuses more than 16 of either kind, which
    // makes the whole batch malformed.
    for (uint64_t i = 0; i < input_count; ++i)
        p = put_address(p, kInputRun, static_cast<uint32_t>(inputs[i].size), inputs[i].address);
    p = put_flags(p, kRunFlags, flags & 0xe00000001fffull);
    for (uint64_t i = 0; i < output_count; ++i)
        p = put_address(p, kOutputRun, static_cast<uint32_t>(outputs[i].size), outputs[i].address);
    p = put_address(p, kOutputControl, static_cast<uint32_t>(sideband_size), sideband);
    return finish(buffer, p);
}

PS4_SYSV_ABI void* job_inline(void* buffer, const void* data, uint64_t size, uint64_t* address) noexcept {
    // Rounds up to 8 so that the next chunk stays aligned and the batch size a multiple of 8: 5
    // bytes of data take 8, the last 3 zeroed.
    const uint32_t padded = static_cast<uint32_t>((size + 7) & ~uint64_t{7});
    uint8_t* p = put_chunk(static_cast<uint8_t*>(buffer), kInline, padded);
    if (size != 0) std::memcpy(p, data, size);
    if (padded > size) std::memset(p + size, 0, padded - size);
    // The address points into the batch buffer itself, so later jobs can use the copied data for
    // as long as that buffer exists.
    if (address != nullptr) *address = reinterpret_cast<uintptr_t>(p);
    return p + padded;
}

PS4_SYSV_ABI int32_t ajm_batch_start(uint32_t context, const void* buffer, uint32_t size, int32_t priority,
                                     BatchError* error, uint32_t* batch) noexcept {
    // Jobs and inline chunks also advance in multiples of 8, so whenever the loop below runs at
    // least one 8-byte header is left and size - at - 8 cannot wrap.
    if (size % 8 != 0) return kErrorMalformedBatch;
    std::lock_guard<std::mutex> held(lock);
    Context* c = context_of(context);
    if (c == nullptr) return kErrorContext;
    // A slot is found before any job runs, so a full table fails without having decoded anything.
    int slot = 0;
    while (slot < kBatches && batches[slot].used) ++slot;
    if (slot == kBatches) return kErrorOutOfResources;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t at = 0;
    while (at < size) {
        const uint32_t word = rd32(bytes + at);
        const uint32_t length = rd32(bytes + at + 4);
        const uint32_t kind = word & 0x3F;
        if (kind == kInline) {
            // Rounded in 64 bits, because a length near the 32-bit limit would wrap to a small
            // number.
            const uint64_t padded = (uint64_t{length} + 7) & ~uint64_t{7};
            if (padded > size - at - 8) break;  // reaches past the buffer: treated as malformed below
            at += static_cast<uint32_t>(8 + padded);
            continue;
        }
        std::unique_ptr<Job> job(new (std::nothrow) Job);
        const bool ok = job && kind == kJob && length != 0 && length <= size - at - 8 &&
                        parse_job(bytes + at + 8, length, *job);
        if (!ok) {
            // Jobs ahead of the malformed one have already run and their output stays. The error
            // names the position, and no batch id is given out.
            if (error != nullptr) *error = BatchError{kErrorMalformedBatch, 0, bytes + at, at, 0, nullptr};
            return kErrorMalformedBatch;
        }
        job->instance = (word >> 6) & 0xFFFFF;
        run_job(*c, *job);
        at += 8 + length;
    }
    // Reached with bytes left only through the break above, for an inline chunk that is longer
    // than the buffer.
    if (at != size) {
        if (error != nullptr) *error = BatchError{kErrorMalformedBatch, 0, bytes + at, at, 0, nullptr};
        return kErrorMalformedBatch;
    }
    batches[slot] = Batch{true, context, false};
    batches_run.fetch_add(1);
    // Ids start at 1, so zero never names a batch.
    if (batch != nullptr) *batch = static_cast<uint32_t>(slot + 1);
    return 0;
}

PS4_SYSV_ABI int32_t ajm_batch_wait(uint32_t context, uint32_t batch, uint32_t timeout, BatchError* error) noexcept {
    std::lock_guard<std::mutex> held(lock);
    if (context_of(context) == nullptr) return kErrorContext;
    if (batch < 1 || batch > kBatches || !batches[batch - 1].used) return kErrorBatch;
    // The work was finished before the id was handed out, so this just frees the slot. A second
    // wait on the same id gives kErrorBatch, and 256 batches without a wait fill the table.
    batches[batch - 1] = Batch{};
    return 0;
}

PS4_SYSV_ABI int32_t ajm_batch_cancel(uint32_t context, uint32_t batch) noexcept {
    std::lock_guard<std::mutex> held(lock);
    if (context_of(context) == nullptr) return kErrorContext;
    if (batch < 1 || batch > kBatches || !batches[batch - 1].used) return kErrorBatch;
    // There is nothing left to stop by now. The slot stays taken until ajm_batch_wait frees it.
    return 0;
}

PS4_SYSV_ABI int32_t ajm_error_dump() noexcept { return 0; }

PS4_SYSV_ABI int32_t ajm_memory_register(uint32_t context, void* pointer, uint64_t pages) noexcept {
    std::lock_guard<std::mutex> held(lock);
    // Checks just the context: jobs read and write through the addresses in their chunks, so no
    // mapping is kept.
    return context_of(context) != nullptr ? 0 : kErrorContext;
}

PS4_SYSV_ABI int32_t ajm_mp3_parse_frame(const uint8_t* data, uint64_t size, int32_t parse_ofl,
                                         Mp3Frame* frame) noexcept {
    return runtime_mp3_parse(data, size, parse_ofl, 1, frame) == 0 ? 0 : kErrorParameter;
}

// Returns the shared state to its start, the trace budget included, so that one test's contexts
// and counts do not reach the next.
void reset_for_tests() {
    std::lock_guard<std::mutex> held(lock);
    for (auto& c : contexts) c.reset();
    for (Batch& b : batches) b = Batch{};
    batches_run.store(0);
    jobs_run.store(0);
    frames_decoded.store(0);
    trace_lines.store(0);
}

}  // namespace ajm

namespace {

using namespace ajm;

// Maps the PS4 import names to the handlers above; a new handler can be reached only once it has a
// row here.
const RuntimeExport exports[] = {
    {"sceAjmInitialize", HandlerAddress(ajm_initialize)},
    {"sceAjmFinalize", HandlerAddress(ajm_finalize)},
    {"sceAjmModuleRegister", HandlerAddress(ajm_module_register)},
    {"sceAjmModuleUnregister", HandlerAddress(ajm_module_unregister)},
    {"sceAjmInstanceCreate", HandlerAddress(ajm_instance_create)},
    {"sceAjmInstanceDestroy", HandlerAddress(ajm_instance_destroy)},
    {"sceAjmInstanceCodecType", HandlerAddress(ajm_instance_codec)},
    {"sceAjmBatchJobControlBufferRa", HandlerAddress(job_control)},
    {"sceAjmBatchJobRunBufferRa", HandlerAddress(job_run)},
    {"sceAjmBatchJobRunSplitBufferRa", HandlerAddress(job_run_split)},
    {"sceAjmBatchJobInlineBuffer", HandlerAddress(job_inline)},
    {"sceAjmBatchStartBuffer", HandlerAddress(ajm_batch_start)},
    {"sceAjmBatchWait", HandlerAddress(ajm_batch_wait)},
    {"sceAjmBatchCancel", HandlerAddress(ajm_batch_cancel)},
    {"sceAjmBatchErrorDump", HandlerAddress(ajm_error_dump)},
    {"sceAjmMemoryRegister", HandlerAddress(ajm_memory_register)},
    {"sceAjmDecMp3ParseFrame", HandlerAddress(ajm_mp3_parse_frame)},
};

}  // namespace

extern "C" void* runtime_ajm_resolve(const char* import_name) {
    return runtime_lookup(exports, sizeof(exports) / sizeof(exports[0]), import_name);
}

extern "C" void runtime_ajm_report(void) {
    std::printf("Runtime: Ajm batches=%zu, jobs=%zu, ATRAC9 frames decoded=%zu\n", ajm::batches_run.load(),
                ajm::jobs_run.load(), ajm::frames_decoded.load());
}
