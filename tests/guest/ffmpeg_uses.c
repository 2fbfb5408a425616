/* A guest program that asks for everything FFmpeg does for a game, once each, and goes on
 * whatever the answers: a movie player with "/app0/movie.mp4" added as its source, an H.264
 * video decoder, and an MP3 decoder instance of the audio-decoding library. It prints one line
 *   movie=<hex> videodec=<hex> mp3=<hex>
 * with the answer of the adding, the creating and the instance creation (0 for success), then
 * "goes on" on a line of its own, and exits with 0; another exit code is the number of a step
 * that could not even be asked. */
#include "ps4_guest_check.h"

typedef unsigned char u8;
typedef unsigned int u32;
typedef int s32;
typedef unsigned long long u64;
typedef long long s64;

/* ---- the movie player's records ---- */

struct mem_allocator {
    void* object;
    void* (*allocate)(void* object, u32 alignment, u32 size);
    void (*deallocate)(void* object, void* memory);
    void* (*allocate_texture)(void* object, u32 alignment, u32 size);
    void (*deallocate_texture)(void* object, void* memory);
};
struct init_data {
    struct mem_allocator memory;
    void* files[5];
    void* events[2];
    u32 debug_level;
    u32 base_priority;
    s32 num_output_video_framebuffers;
    _Bool auto_start;
    u8 reserved[3];
    const char* default_language;
};
_Static_assert(sizeof(struct init_data) == 120, "init data");

typedef struct player* handle_t;
handle_t sceAvPlayerInit(struct init_data* init);
PS4_IMPORT_FUNCTION(sceAvPlayerInit, "libSceAvPlayer");
s32 sceAvPlayerAddSource(handle_t h, const char* name);
PS4_IMPORT_FUNCTION(sceAvPlayerAddSource, "libSceAvPlayer");
s32 sceAvPlayerClose(handle_t h);
PS4_IMPORT_FUNCTION(sceAvPlayerClose, "libSceAvPlayer");

/* ---- the video decoder's records ---- */

struct videodec_config {
    u64 this_size;
    u32 codec_type, profile, max_level;
    s32 max_frame_width, max_frame_height, max_dpb_frame_count;
    u64 flags;
};
_Static_assert(sizeof(struct videodec_config) == 40, "video decoder configuration");
struct videodec_resource {
    u64 this_size;
    u64 cpu_memory_size;
    void* cpu_memory;
    u64 cpu_gpu_memory_size;
    void* cpu_gpu_memory;
    u64 max_frame_buffer_size;
    u32 frame_buffer_alignment, padding;
};
_Static_assert(sizeof(struct videodec_resource) == 56, "video decoder resources");
struct videodec_ctrl {
    u64 this_size, handle, version;
};
s32 sceVideodecQueryResourceInfo(const struct videodec_config* config, struct videodec_resource* resource);
PS4_IMPORT_FUNCTION(sceVideodecQueryResourceInfo, "libSceVideodec");
s32 sceVideodecCreateDecoder(const struct videodec_config* config, const struct videodec_resource* resource,
                             struct videodec_ctrl* ctrl);
PS4_IMPORT_FUNCTION(sceVideodecCreateDecoder, "libSceVideodec");
s32 sceVideodecDeleteDecoder(struct videodec_ctrl* ctrl);
PS4_IMPORT_FUNCTION(sceVideodecDeleteDecoder, "libSceVideodec");

/* ---- the audio-decoding library ---- */

int sceAjmInitialize(s64 reserved, u32* context);
PS4_IMPORT_FUNCTION(sceAjmInitialize, "libSceAjm");
int sceAjmModuleRegister(u32 context, u32 codec, s64 reserved);
PS4_IMPORT_FUNCTION(sceAjmModuleRegister, "libSceAjm");
int sceAjmInstanceCreate(u32 context, u32 codec, u64 flags, u32* instance);
PS4_IMPORT_FUNCTION(sceAjmInstanceCreate, "libSceAjm");
int sceAjmFinalize(u32 context);
PS4_IMPORT_FUNCTION(sceAjmFinalize, "libSceAjm");

int sceKernelMapFlexibleMemory(void** address, u64 size, int prot, int flags);
PS4_IMPORT_FUNCTION(sceKernelMapFlexibleMemory, "libkernel");

PS4_PROCPARAM(0x05050031);

/* ---- the game's heap: flexible memory handed out from the bottom ---- */

static u8* heap;
static u64 heap_used;
static const u64 heap_size = 32ull << 20;

static void* allocate(void* object, u32 alignment, u32 size) {
    (void)object;
    if (alignment < 16) alignment = 16;
    u64 seen = __atomic_load_n(&heap_used, __ATOMIC_RELAXED), start, end;
    do {
        start = (seen + alignment - 1) & ~(u64)(alignment - 1);
        end = start + size;
        if (end > heap_size) return 0;
    } while (!__atomic_compare_exchange_n(&heap_used, &seen, end, 0, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    return heap + start;
}
static void deallocate(void* object, void* memory) {
    (void)object;
    (void)memory;
}

static char* put_hex(char* out, u32 value) {
    for (int shift = 28; shift >= 0; shift -= 4) *out++ = "0123456789abcdef"[(value >> shift) & 15];
    return out;
}

static u32 add_movie(void) {
    struct init_data init;
    u8* bytes = (u8*)&init;
    for (unsigned i = 0; i < sizeof(init); ++i) bytes[i] = 0;
    init.memory = (struct mem_allocator){0, allocate, deallocate, allocate, deallocate};
    init.num_output_video_framebuffers = 2;
    handle_t h = sceAvPlayerInit(&init);
    CHECK(2, h != 0);
    const s32 added = sceAvPlayerAddSource(h, "/app0/movie.mp4");
    CHECK(3, sceAvPlayerClose(h) == 0);
    return (u32)added;
}

static u32 create_video_decoder(void) {
    struct videodec_config config = {sizeof(config), 0, 0, 42, 320, 240, 2, 0};
    struct videodec_resource resource;
    u8* bytes = (u8*)&resource;
    for (unsigned i = 0; i < sizeof(resource); ++i) bytes[i] = 0;
    resource.this_size = sizeof(resource);
    CHECK(4, sceVideodecQueryResourceInfo(&config, &resource) == 0);
    struct videodec_ctrl ctrl = {sizeof(ctrl), 0, 0};
    const s32 created = sceVideodecCreateDecoder(&config, &resource, &ctrl);
    if (created == 0) CHECK(5, sceVideodecDeleteDecoder(&ctrl) == 0);
    return (u32)created;
}

static u32 create_mp3_instance(void) {
    u32 context = 0, instance = 0;
    CHECK(6, sceAjmInitialize(0, &context) == 0);
    CHECK(7, sceAjmModuleRegister(context, 0, 0) == 0);
    const int created = sceAjmInstanceCreate(context, 0, 1, &instance); /* MP3, 16-bit output */
    CHECK(8, sceAjmFinalize(context) == 0);
    return (u32)created;
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    void* memory = 0;
    CHECK(1, sceKernelMapFlexibleMemory(&memory, heap_size, 3, 0) == 0);
    heap = memory;
    char line[96];
    char* end = text_put(line, "movie=");
    end = put_hex(end, add_movie());
    end = text_put(end, " videodec=");
    end = put_hex(end, create_video_decoder());
    end = text_put(end, " mp3=");
    end = put_hex(end, create_mp3_instance());
    end = text_put(end, "\ngoes on\n");
    sceKernelWrite(1, line, (u64)(end - line));
    _exit(0);
}
