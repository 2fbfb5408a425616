/* A guest program that decodes /app0/tone.mp3 through Ajm batches built with the library's own
 * job builders: one job for the first frame (its gapless record gives the LAME tag's total),
 * then one job for every remaining frame. It prints the totals and exits with 0, or with the
 * number of the first wrong step. */
#include "ps4_guest_check.h"

typedef long long s64;
typedef unsigned long long u64;
typedef unsigned int u32;

/* The eight fields fill 32 bytes with no padding, and run() passes that size as the sideband size,
   so adding or reordering a field changes what the job is asked to report and where it is read. */
struct sideband {
    u32 result;
    int internal_result;
    u32 input_consumed;
    u32 output_written;
    u64 total_decoded_samples;
    u32 gapless_total;
    unsigned short gapless_skip;
    unsigned short gapless_skipped;
};

int sceAjmInitialize(s64 reserved, u32* context);
PS4_IMPORT_FUNCTION(sceAjmInitialize, "libSceAjm");
int sceAjmModuleRegister(u32 context, u32 codec, s64 reserved);
PS4_IMPORT_FUNCTION(sceAjmModuleRegister, "libSceAjm");
int sceAjmInstanceCreate(u32 context, u32 codec, u64 flags, u32* instance);
PS4_IMPORT_FUNCTION(sceAjmInstanceCreate, "libSceAjm");
void* sceAjmBatchJobRunBufferRa(void* buffer, u32 instance, u64 flags, const void* input, u64 input_size,
                                void* output, u64 output_size, void* sideband, u64 sideband_size,
                                const void* return_address);
PS4_IMPORT_FUNCTION(sceAjmBatchJobRunBufferRa, "libSceAjm");
int sceAjmBatchStartBuffer(u32 context, const void* buffer, u32 size, int priority, void* error, u32* batch);
PS4_IMPORT_FUNCTION(sceAjmBatchStartBuffer, "libSceAjm");
int sceAjmBatchWait(u32 context, u32 batch, u32 timeout, void* error);
PS4_IMPORT_FUNCTION(sceAjmBatchWait, "libSceAjm");
int sceAjmFinalize(u32 context);
PS4_IMPORT_FUNCTION(sceAjmFinalize, "libSceAjm");

PS4_PROCPARAM(0x05050031);

#define FLAG_MULTIPLE_FRAMES (1ull << 12)
#define FLAG_GAPLESS (1ull << 45)
#define FLAG_STREAM (1ull << 47)

/* Holds 128 KiB. A file that fills it completely fails step 2, because a full read can't be told
   from a truncated one. */
static unsigned char file[1 << 17];
/* Room for 262144 stereo samples, about 5.9 seconds at 44100 Hz; both jobs write to its start. */
static short pcm[1 << 19];
static u64 batch[64];

/* Digits come out lowest first, so they are collected and then copied backwards. The do-while
   makes 0 print as "0", and 24 places are enough for the 20 digits of the largest u64. No
   terminator is written. */
static char* put_number(char* p, u64 value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

static char* put_text(char* p, const char* text) {
    while (*text) *p++ = *text++;
    return p;
}

/* Builds one job at the start of the shared batch buffer and waits for it before returning, so the
   next call can reuse the buffer and the caller can read the sideband. A failed start gives -1,
   otherwise the result is that of the wait. */
static int run(u32 context, u32 instance, u64 flags, const void* input, u64 size, void* out, u64 out_size,
               struct sideband* sb) {
    char* end = sceAjmBatchJobRunBufferRa(batch, instance, flags, input, size, out, out_size, sb, sizeof(*sb), 0);
    u32 id = 0;
    /* The builder returns the end of what it wrote, so the distance from the start of the buffer
       is the batch size in bytes. */
    if (sceAjmBatchStartBuffer(context, batch, (u32)(end - (char*)batch), 0, 0, &id) != 0) return -1;
    return sceAjmBatchWait(context, id, 0, 0);
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    s64 fd = sceKernelOpen("/app0/tone.mp3", 0, 0);
    CHECK(1, fd >= 0);
    s64 size = sceKernelRead((int)fd, file, sizeof(file));
    CHECK(2, size > 0 && size < (s64)sizeof(file));

    u32 context = 0, instance = 0;
    CHECK(3, sceAjmInitialize(0, &context) == 0);
    CHECK(4, sceAjmModuleRegister(context, 0, 0) == 0);
    CHECK(5, sceAjmInstanceCreate(context, 0, 1, &instance) == 0); /* MP3, 16-bit output */

    struct sideband first, rest;
    CHECK(6, run(context, instance, FLAG_STREAM | FLAG_GAPLESS, file, (u64)size, pcm, sizeof(pcm), &first) == 0);
    /* The first frame must take input but give no samples; its consumed count is the offset where
       the second job starts. */
    CHECK(7, first.result == 0 && first.output_written == 0 && first.input_consumed > 0);
    CHECK(8, run(context, instance, FLAG_MULTIPLE_FRAMES | FLAG_STREAM | FLAG_GAPLESS, file + first.input_consumed,
                 (u64)size - first.input_consumed, pcm, sizeof(pcm), &rest) == 0);
    CHECK(9, rest.result == 0x8 && first.input_consumed + rest.input_consumed == (u32)size);
    /* Two channels of two bytes each: 57330 samples per channel would make 229320 bytes. The total
       printed later comes from the first sideband, since this one has to end at 0. */
    CHECK(10, rest.output_written == rest.total_decoded_samples * 2 * 2 && rest.gapless_total == 0);
    CHECK(11, sceAjmFinalize(context) == 0);

    /* The fixed text takes 52 bytes and the two numbers at most 10 and 20 digits, so the line
       needs no more than 82. */
    static char line[128];
    char* p = put_text(line, "guest: gapless total ");
    p = put_number(p, first.gapless_total);
    p = put_text(p, ", decoded ");
    p = put_number(p, rest.total_decoded_samples);
    p = put_text(p, " samples per channel\n");
    sceKernelWrite(1, line, (u64)(p - line));
    _exit(0);
}
