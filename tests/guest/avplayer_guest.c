/* A guest program that plays "/app0/movie.mp4" through the movie player library the way a game
 * does: its allocators hand out flexible memory, its file callbacks read through the kernel's
 * file functions, and its event callback records what arrives. It plays the movie in five ways:
 *   callbacks  sceAvPlayerInit with file callbacks, started on StateReady, in time with the clock
 *   path       no file callbacks (the player opens the path), a source added with its length
 *   initex     sceAvPlayerInitEx with auto start
 *   looping    more than two passes, then stopped
 *   close      closed while it plays
 * and prints one line per way on standard output:
 *   <way> events=<ids> frames=<pictures> luma=<FNV-1a 64 of the first picture's luma plane>
 *         warnings=<looping warnings> width=<w> height=<h>
 * It exits with 0 when every answer was right, else with the number of the first wrong one. */
#include "ps4_guest.h"

/* Five runs of the movie go one after another, each on a fresh player but sharing one heap, one
   file reader and one event record. A run clears the record, fills an init record with the
   callbacks, adds the movie, waits until an event shows the player is far enough along, then pulls
   pictures through take() and closes the player before its line is printed. The library calls back
   into allocate(), the file functions and on_event(), while the main flow polls what they
   recorded. The first run's picture count sets the looping run's target, and the heap counters and
   bad_arguments accumulate over the runs to be judged last. */
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef int s32;
typedef unsigned long long u64;
typedef long long s64;

/* ---- the library's records ---- */

struct mem_allocator {
    void* object;
    void* (*allocate)(void* object, u32 alignment, u32 size);
    void (*deallocate)(void* object, void* memory);
    void* (*allocate_texture)(void* object, u32 alignment, u32 size);
    void (*deallocate_texture)(void* object, void* memory);
};
struct file_replacement {
    /* The callbacks get this pointer back as their first argument and cast it to their state:
       &reader for files, &events for events. The allocators ignore theirs, since the heap is
       global. */
    void* object;
    s32 (*open)(void* object, const char* name);
    s32 (*close)(void* object);
    s32 (*read_offset)(void* object, u8* buffer, u64 position, u32 length);
    u64 (*size)(void* object);
};
struct event_replacement {
    void* object;
    void (*event)(void* object, s32 event_id, s32 source_id, void* data);
};
struct init_data {
    struct mem_allocator memory;
    struct file_replacement files;
    struct event_replacement events;
    u32 debug_level;
    u32 base_priority;
    s32 num_output_video_framebuffers;
    _Bool auto_start;
    u8 reserved[3];
    const char* default_language;
};
/* The library reads these records as raw memory, so field order and width must not change. Here 40
   + 40 + 16 bytes of callback tables, 12 for three 32-bit values, 4 for auto_start with its
   reserved bytes and 8 for the pointer make 120. The assertion catches a wrong size, but not two
   swapped fields of equal width. */
_Static_assert(sizeof(struct init_data) == 120, "init data");
struct init_data_ex {
    u64 this_size;
    struct mem_allocator memory;
    struct file_replacement files;
    struct event_replacement events;
    const char* default_language;
    u32 debug_level;
    u32 priorities_and_affinities[12];
    s32 num_output_video_framebuffers;
    _Bool auto_start;
    u8 reserved[3];
};
/* The fields end at byte 172; the u64 and pointer members force 8-byte alignment, so the compiler
   pads the record to 176. */
_Static_assert(sizeof(struct init_data_ex) == 176, "extended init data");
struct source_details {
    const char* name;
    u32 length;
    u8 reserved1[64];
    u32 source_type;
    u8 reserved2[44];
};
_Static_assert(sizeof(struct source_details) == 128, "source details");
struct stream_info {
    u32 type;
    u8 reserved[4];
    u8 details[16];
    u64 duration;
    u64 start_time;
};
_Static_assert(sizeof(struct stream_info) == 40, "stream info");
struct frame_info {
    u8* data;
    u8 reserved[4];
    u64 timestamp;
    union {
        struct {
            u32 width, height;
        } video;
        struct {
            u16 channels;
            u8 reserved[2];
            u32 sample_rate, size;
        } audio;
        u8 bytes[16];
    } details;
};
/* The timestamp sits at byte 16: 8 bytes of pointer, 4 reserved, then 4 of implicit padding. The
   16-byte union brings the total to 40. */
_Static_assert(sizeof(struct frame_info) == 40, "frame info");
struct frame_info_ex {
    u8* data;
    u8 reserved[4];
    u64 timestamp;
    struct {
        u32 width, height;
        float aspect_ratio;
        u8 language[4];
        u32 framerate, crop_left, crop_right, crop_top, crop_bottom, pitch;
        u8 rest[40];
    } video;
};
_Static_assert(sizeof(struct frame_info_ex) == 104, "extended frame info");

typedef struct player* handle_t;
handle_t sceAvPlayerInit(struct init_data* init);
PS4_IMPORT_FUNCTION(sceAvPlayerInit, "libSceAvPlayer");
s32 sceAvPlayerInitEx(const struct init_data_ex* init, handle_t* handle);
PS4_IMPORT_FUNCTION(sceAvPlayerInitEx, "libSceAvPlayer");
s32 sceAvPlayerAddSource(handle_t h, const char* name);
PS4_IMPORT_FUNCTION(sceAvPlayerAddSource, "libSceAvPlayer");
s32 sceAvPlayerAddSourceEx(handle_t h, u32 uri_type, struct source_details* details);
PS4_IMPORT_FUNCTION(sceAvPlayerAddSourceEx, "libSceAvPlayer");
s32 sceAvPlayerStreamCount(handle_t h);
PS4_IMPORT_FUNCTION(sceAvPlayerStreamCount, "libSceAvPlayer");
s32 sceAvPlayerGetStreamInfo(handle_t h, u32 id, struct stream_info* info);
PS4_IMPORT_FUNCTION(sceAvPlayerGetStreamInfo, "libSceAvPlayer");
s32 sceAvPlayerEnableStream(handle_t h, u32 id);
PS4_IMPORT_FUNCTION(sceAvPlayerEnableStream, "libSceAvPlayer");
s32 sceAvPlayerStart(handle_t h);
PS4_IMPORT_FUNCTION(sceAvPlayerStart, "libSceAvPlayer");
s32 sceAvPlayerStop(handle_t h);
PS4_IMPORT_FUNCTION(sceAvPlayerStop, "libSceAvPlayer");
s32 sceAvPlayerClose(handle_t h);
PS4_IMPORT_FUNCTION(sceAvPlayerClose, "libSceAvPlayer");
_Bool sceAvPlayerIsActive(handle_t h);
PS4_IMPORT_FUNCTION(sceAvPlayerIsActive, "libSceAvPlayer");
_Bool sceAvPlayerGetVideoData(handle_t h, struct frame_info* info);
PS4_IMPORT_FUNCTION(sceAvPlayerGetVideoData, "libSceAvPlayer");
_Bool sceAvPlayerGetVideoDataEx(handle_t h, struct frame_info_ex* info);
PS4_IMPORT_FUNCTION(sceAvPlayerGetVideoDataEx, "libSceAvPlayer");
_Bool sceAvPlayerGetAudioData(handle_t h, struct frame_info* info);
PS4_IMPORT_FUNCTION(sceAvPlayerGetAudioData, "libSceAvPlayer");
s32 sceAvPlayerSetAvSyncMode(handle_t h, u32 mode);
PS4_IMPORT_FUNCTION(sceAvPlayerSetAvSyncMode, "libSceAvPlayer");
s32 sceAvPlayerSetLooping(handle_t h, _Bool loop);
PS4_IMPORT_FUNCTION(sceAvPlayerSetLooping, "libSceAvPlayer");
u64 sceAvPlayerCurrentTime(handle_t h);
PS4_IMPORT_FUNCTION(sceAvPlayerCurrentTime, "libSceAvPlayer");

int sceKernelMapFlexibleMemory(void** address, u64 size, int prot, int flags);
PS4_IMPORT_FUNCTION(sceKernelMapFlexibleMemory, "libkernel");
s64 sceKernelOpen(const char* path, int flags, unsigned short mode);
PS4_IMPORT_FUNCTION(sceKernelOpen, "libkernel");
s64 sceKernelClose(int fd);
PS4_IMPORT_FUNCTION(sceKernelClose, "libkernel");
s64 sceKernelPread(int fd, void* buffer, u64 size, s64 offset);
PS4_IMPORT_FUNCTION(sceKernelPread, "libkernel");
s64 sceKernelLseek(int fd, s64 offset, int whence);
PS4_IMPORT_FUNCTION(sceKernelLseek, "libkernel");
s64 sceKernelWrite(int fd, const void* buffer, u64 size);
PS4_IMPORT_FUNCTION(sceKernelWrite, "libkernel");
int sceKernelUsleep(u32 microseconds);
PS4_IMPORT_FUNCTION(sceKernelUsleep, "libkernel");
void exit(int code);
PS4_IMPORT_FUNCTION(exit, "libc");

PS4_PROCPARAM(0x05050031);

#define EVENT_STOP 1
#define EVENT_READY 2
#define EVENT_PLAY 3
#define EVENT_WARNING 0x20
#define WARNING_LOOPING 0x806A00A1u
/* The cast makes the constant negative, as the library's s32 results are, so the comparisons are
   between equal types. */
#define INVALID ((s32)0x806A0001)
#define SYNC_DEFAULT 0
#define SYNC_NONE 1
#define STREAM_VIDEO 0
#define STREAM_AUDIO 1
#define SOURCE_MP4 1
#define SEEK_END_ 2
#define MAX_POLLS 60000 /* of 500 microseconds: half a minute */

/* The condition is evaluated by the caller, and exit ends the program, so code after a check may
   rely on it. Step numbers identify the failing call: the tens are split by way, while 80 to 83
   and 90 belong to helpers that several ways share. */
static void check(int step, int condition) {
    if (!condition) exit(step);
}

/* ---- text on standard output ---- */

static char line[512];
static u32 line_length;

/* Text that doesn't fit is dropped silently. Stopping one byte short of the buffer keeps room for
   the newline that end_line() appends without a test of its own. */
static void put(const char* text) {
    while (*text != '\0' && line_length < sizeof(line) - 1) line[line_length++] = *text++;
}
/* Digits come out lowest first and are copied back in reverse: 120 in base 10 is stored as 0, 2, 1
   and printed as 120. The do loop makes zero print as one digit. The largest u64 takes 20 digits
   in base 10 and 16 in base 16, so 24 places suffice for both bases used here. */
static void put_number(u64 value, u32 base) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    while (count > 0 && line_length < sizeof(line) - 1) line[line_length++] = digits[--count];
}
static void end_line(void) {
    line[line_length++] = '\n';
    sceKernelWrite(1, line, line_length);
    line_length = 0;
}

/* ---- the game's heap: flexible memory handed out from the bottom, for any thread ---- */

static u8* heap;
/* Offset of the first unused byte from heap. It only grows, so the five ways together must fit
   into heap_size. */
static u64 heap_used;
static const u64 heap_size = 96ull << 20;
/* Successful allocations and non-null deallocations over the whole run. _start compares them at
   the end to find buffers a player kept. */
static s32 allocations, deallocations;

/* Bump allocation without a lock, as the player may call from its own threads. Returns null when
   the request would pass the end of the heap, leaving both the offset and the counter as they
   were. */
static void* allocate(void* object, u32 alignment, u32 size) {
    (void)object;
    if (alignment < 16) alignment = 16;
    u64 start, end;
    u64 seen = __atomic_load_n(&heap_used, __ATOMIC_RELAXED);
    do {
        /* Rounds up to the alignment, which must be a power of two for the mask to work. With seen
           = 20, alignment = 16 and size = 100, start is 32 and end is 132. It is the offset that
           gets aligned, so the address is aligned only as far as the heap's base is. */
        start = (seen + alignment - 1) & ~(u64)(alignment - 1);
        end = start + size;
        if (end > heap_size) return 0;
    } while (!__atomic_compare_exchange_n(&heap_used, &seen, end, 0, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    /* Reached only after the exchange has claimed the range. When another thread moved heap_used
       first, the failed exchange put the new value into seen and the loop computed start and end
       afresh. */
    __atomic_add_fetch(&allocations, 1, __ATOMIC_RELAXED);
    return heap + start;
}
/* Only counts; the memory is not reused. Null is not counted, which matches allocate(), where a
   failed request isn't counted either. */
static void deallocate(void* object, void* memory) {
    (void)object;
    if (memory != 0) __atomic_add_fetch(&deallocations, 1, __ATOMIC_RELAXED);
}

/* ---- the game's file reader ---- */

struct reader {
    s64 fd;
    s32 opens;
};
static struct reader reader;

static s32 file_open(void* object, const char* name) {
    struct reader* r = object;
    /* The descriptor stays in the shared reader, so just one file can be open at a time. That
       holds because the ways run in sequence and each closes its player before the next begins. */
    r->fd = sceKernelOpen(name, 0, 0);
    ++r->opens;
    return r->fd < 0 ? -1 : 0;
}
static s32 file_close(void* object) {
    struct reader* r = object;
    sceKernelClose((int)r->fd);
    /* The check after the first way's close looks for this -1 as proof that the player called the
       close callback. */
    r->fd = -1;
    return 0;
}
static s32 file_read(void* object, u8* buffer, u64 position, u32 length) {
    struct reader* r = object;
    /* Reads at an explicit position and leaves the descriptor's own offset alone, so the seek in
       file_size() can't disturb it. An error comes back as a negative value. */
    return (s32)sceKernelPread((int)r->fd, buffer, length, (s64)position);
}
static u64 file_size(void* object) {
    struct reader* r = object;
    s64 end = sceKernelLseek((int)r->fd, 0, SEEK_END_);
    return end < 0 ? 0 : (u64)end;
}

/* ---- the game's event record ---- */

struct events {
    s32 ids[64];
    u32 count;
    u32 looping_warnings;
    u32 bad_arguments;
};
/* Written by the event callback and polled by the main flow, hence the atomic accesses to count
   and looping_warnings. */
static struct events events;

/* Looping warnings are only counted, and other warnings are dropped, so neither shows up in ids.
   Any other event must come with source 0 and no data, or it counts as a bad argument. */
static void on_event(void* object, s32 event_id, s32 source_id, void* data) {
    struct events* e = object;
    if (event_id == EVENT_WARNING) {
        if (data != 0 && *(const u32*)data == WARNING_LOOPING) __atomic_add_fetch(&e->looping_warnings, 1, __ATOMIC_RELAXED);
        return;
    }
    if (source_id != 0 || data != 0) ++e->bad_arguments;
    /* A plain load followed by a store, not an atomic increment: it relies on events being
       delivered one at a time. Past 64 events the ids are dropped and count stays at 64. */
    u32 at = __atomic_load_n(&e->count, __ATOMIC_RELAXED);
    if (at < 64) {
        e->ids[at] = event_id;
        /* The id is written before count is released. seen() loads count with acquire, so each
           index below it holds a finished id. */
        __atomic_store_n(&e->count, at + 1, __ATOMIC_RELEASE);
    }
}

static int seen(s32 event_id) {
    u32 count = __atomic_load_n(&events.count, __ATOMIC_ACQUIRE);
    for (u32 i = 0; i < count; ++i)
        if (events.ids[i] == event_id) return 1;
    return 0;
}

/* Returns at once if the event is already on record, so an event that came before the call isn't
   missed. Otherwise it gives up with 0 after MAX_POLLS sleeps. */
static int wait_for_event(s32 event_id) {
    for (int i = 0; i < MAX_POLLS; ++i) {
        if (seen(event_id)) return 1;
        sceKernelUsleep(500);
    }
    return 0;
}

/* Must run before a way creates its player, while no callback can write. Old ids stay in the array
   but are hidden by the zero count. bad_arguments is kept on purpose of the final check, which
   covers the five ways together. */
static void reset_events(void) {
    events.count = 0;
    events.looping_warnings = 0;
}

/* ---- playing ---- */

struct played {
    /* Pictures taken so far. Zero also marks the first picture, from which take() fills in the
       size and, in extended mode, the hash. */
    u32 frames;
    u64 luma;
    u32 width, height;
};

/* Takes the running hash as an argument so that rows can be chained: the result for one row is the
   start value for the next. */
static u64 fnv1a(u64 hash, const u8* bytes, u64 count) {
    for (u64 i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    return hash;
}

/* Takes the next due picture (and audio); 1 when a picture came. */
static int take(handle_t h, int extended, struct played* p) {
    struct frame_info audio;
    /* The result is ignored, because having no audio due says nothing about the picture; the
       return value of take() depends on video alone. */
    sceAvPlayerGetAudioData(h, &audio);
    if (extended) {
        struct frame_info_ex video;
        if (!sceAvPlayerGetVideoDataEx(h, &video)) return 0;
        if (p->frames == 0) {
            /* The visible picture: the crop offsets trim the aligned buffer. */
            u32 width = video.video.width - video.video.crop_left - video.video.crop_right;
            /* For example, a 1088-line buffer with crop_top 0 and crop_bottom 8 gives 1080 visible
               lines. Rows are then stepped by pitch but hashed only over width, so padding beside
               or below the picture never changes the hash. */
            u32 height = video.video.height - video.video.crop_top - video.video.crop_bottom;
            u64 hash = 0xcbf29ce484222325ull;
            for (u32 y = 0; y < height; ++y)
                hash = fnv1a(hash, video.data + (u64)(video.video.crop_top + y) * video.video.pitch + video.video.crop_left,
                             width);
            p->luma = hash;
            p->width = width;
            p->height = height;
        }
    } else {
        struct frame_info video;
        if (!sceAvPlayerGetVideoData(h, &video)) return 0;
        /* This form of the frame record carries no pitch or crop fields, so only the size is noted
           and luma stays 0 in the printed line. */
        if (p->frames == 0) {
            p->width = video.details.video.width;
            p->height = video.details.video.height;
        }
    }
    ++p->frames;
    return 1;
}

/* Ends when the player itself turns inactive, so it must not be used on a looping movie. */
static void play_to_end(handle_t h, int extended, struct played* p) {
    int polls = 0;
    while (sceAvPlayerIsActive(h)) {
        if (!take(h, extended, p)) {
            /* polls counts the empty tries over the whole movie and isn't reset by a picture, so
               the time spent sleeping is bounded in total at about half a minute. */
            check(90, ++polls < MAX_POLLS);
            sceKernelUsleep(500);
        }
    }
}

/* Call after StateReady and before the start. It insists on two streams of known type, but does
   not check that one is video and the other audio. */
static void enable_streams(handle_t h) {
    s32 count = sceAvPlayerStreamCount(h);
    check(80, count == 2);
    for (u32 id = 0; id < (u32)count; ++id) {
        struct stream_info info;
        check(81, sceAvPlayerGetStreamInfo(h, id, &info) == 0);
        check(82, info.type == STREAM_VIDEO || info.type == STREAM_AUDIO);
        check(83, sceAvPlayerEnableStream(h, id) == 0);
    }
}

/* Reads the event record without atomics, which is why the ways call it only after closing their
   player. */
static void report(const char* way, const struct played* p) {
    put(way);
    put(" events=");
    for (u32 i = 0; i < events.count; ++i) {
        if (i != 0) put(",");
        put_number((u64)events.ids[i], 10);
    }
    put(" frames=");
    put_number(p->frames, 10);
    put(" luma=");
    put_number(p->luma, 16);
    put(" warnings=");
    put_number(events.looping_warnings, 10);
    put(" width=");
    put_number(p->width, 10);
    put(" height=");
    put_number(p->height, 10);
    end_line();
}

static struct init_data game_init(int file_callbacks) {
    struct init_data init;
    memset(&init, 0, sizeof(init));
    init.memory = (struct mem_allocator){0, allocate, deallocate, allocate, deallocate};
    /* Without this line the zeroed table leaves the file callbacks null, which is how the player
       is told to open the path itself. */
    if (file_callbacks) init.files = (struct file_replacement){&reader, file_open, file_close, file_read, file_size};
    init.events = (struct event_replacement){&events, on_event};
    init.num_output_video_framebuffers = 4;
    return init;
}

/* Plays the movie once; its number of pictures. */
static u32 play_with_callbacks(void) {
    reset_events();
    struct init_data init = game_init(1);
    handle_t h = sceAvPlayerInit(&init);
    check(10, h != 0);
    check(11, sceAvPlayerAddSource(h, "/app0/movie.mp4") == 0);
    check(12, wait_for_event(EVENT_READY));
    enable_streams(h);
    check(13, sceAvPlayerStart(h) == 0);
    struct played p = {0, 0, 0, 0};
    play_to_end(h, 1, &p);
    /* The player can turn inactive before its stop event has been delivered, so the event is
       waited for rather than tested once. */
    check(14, wait_for_event(EVENT_STOP));
    check(15, sceAvPlayerCurrentTime(h) > 0);
    check(16, sceAvPlayerClose(h) == 0);
    check(17, reader.opens >= 1 && reader.fd == -1);
    report("callbacks", &p);
    return p.frames;
}

static void play_by_path(void) {
    reset_events();
    struct init_data init = game_init(0);
    handle_t h = sceAvPlayerInit(&init);
    check(20, h != 0);
    sceAvPlayerSetAvSyncMode(h, SYNC_NONE);
    /* The name lies in the game's heap, with its length and no terminator. */
    static const char path[] = "/app0/movie.mp4";
    /* This block belongs to the program and is never given back, so it counts as one allocation
       without a deallocation in the final balance. */
    char* name = allocate(0, 16, sizeof(path) - 1);
    check(21, name != 0);
    memcpy(name, path, sizeof(path) - 1);
    struct source_details details;
    memset(&details, 0, sizeof(details));
    details.name = name;
    details.length = sizeof(path) - 1;
    details.source_type = SOURCE_MP4;
    check(22, sceAvPlayerAddSourceEx(h, 1, &details) == INVALID); /* not a source URI */
    /* The library has to answer with an error here instead of faulting on the unreadable pointer. */
    details.name = (const char*)0x10; /* nothing is mapped there */
    check(28, sceAvPlayerAddSourceEx(h, 0, &details) == INVALID);
    details.name = name;
    /* The name is valid again, so only the length can be the reason for the refusal. */
    details.length = 1024;
    check(29, sceAvPlayerAddSourceEx(h, 0, &details) == INVALID);
    details.length = sizeof(path) - 1;
    /* The same player must still accept a good source after three refused ones, so a refusal may
       not leave it half set up. */
    check(23, sceAvPlayerAddSourceEx(h, 0, &details) == 0);
    check(24, wait_for_event(EVENT_READY));
    enable_streams(h);
    check(25, sceAvPlayerStart(h) == 0);
    struct played p = {0, 0, 0, 0};
    play_to_end(h, 0, &p);
    check(26, wait_for_event(EVENT_STOP));
    check(27, sceAvPlayerClose(h) == 0);
    report("path", &p);
}

static void play_init_ex(void) {
    reset_events();
    struct init_data_ex init;
    memset(&init, 0, sizeof(init));
    init.this_size = sizeof(init);
    init.memory = (struct mem_allocator){0, allocate, deallocate, allocate, deallocate};
    init.files = (struct file_replacement){&reader, file_open, file_close, file_read, file_size};
    init.events = (struct event_replacement){&events, on_event};
    init.num_output_video_framebuffers = 3;
    /* With auto start the player begins by itself, so this way neither enables streams nor calls
       sceAvPlayerStart, and it waits for the play event instead of the ready event. */
    init.auto_start = 1;
    for (int i = 0; i < 12; ++i) init.priorities_and_affinities[i] = 700;
    handle_t h = 0;
    check(30, sceAvPlayerInitEx(&init, &h) == 0 && h != 0);
    sceAvPlayerSetAvSyncMode(h, SYNC_NONE);
    check(31, sceAvPlayerAddSource(h, "/app0/movie.mp4") == 0);
    check(32, wait_for_event(EVENT_PLAY));
    struct played p = {0, 0, 0, 0};
    play_to_end(h, 1, &p);
    check(33, wait_for_event(EVENT_STOP));
    check(34, sceAvPlayerClose(h) == 0);
    report("initex", &p);
}

static void play_looping(u32 pass_frames) {
    reset_events();
    struct init_data init = game_init(1);
    handle_t h = sceAvPlayerInit(&init);
    check(40, h != 0);
    sceAvPlayerSetAvSyncMode(h, SYNC_NONE);
    check(41, sceAvPlayerAddSource(h, "/app0/movie.mp4") == 0);
    check(42, wait_for_event(EVENT_READY));
    check(43, sceAvPlayerSetLooping(h, 1) == 0);
    enable_streams(h);
    check(44, sceAvPlayerStart(h) == 0);
    /* More than two passes of pictures; the demuxer restarted (and warned) before each. */
    struct played p = {0, 0, 0, 0};
    int polls = 0;
    /* If one pass has 100 pictures, this runs to 205, five pictures into the third pass. That
       takes two restarts, which matches the two warnings awaited below. */
    while (p.frames < 2 * pass_frames + 5) {
        /* The end of a pass must not make a looping player inactive, not even between two passes. */
        check(45, sceAvPlayerIsActive(h));
        if (!take(h, 1, &p)) {
            check(46, ++polls < MAX_POLLS);
            sceKernelUsleep(500);
        }
    }
    /* The warnings reach the game through the player's controller, a little later. */
    for (polls = 0; __atomic_load_n(&events.looping_warnings, __ATOMIC_RELAXED) < 2; ++polls) {
        check(47, polls < MAX_POLLS);
        sceKernelUsleep(500);
    }
    /* A looping movie has no end of its own, so it is stopped explicitly, and the player must be
       inactive as soon as the call returns. */
    check(48, sceAvPlayerStop(h) == 0);
    check(49, !sceAvPlayerIsActive(h));
    check(50, sceAvPlayerClose(h) == 0);
    report("looping", &p);
}

static void close_while_playing(void) {
    reset_events();
    struct init_data init = game_init(1);
    handle_t h = sceAvPlayerInit(&init);
    check(60, h != 0);
    check(61, sceAvPlayerAddSource(h, "/app0/movie.mp4") == 0);
    check(62, wait_for_event(EVENT_READY));
    enable_streams(h);
    check(63, sceAvPlayerStart(h) == 0);
    struct played p = {0, 0, 0, 0};
    int polls = 0;
    while (p.frames < 3) {
        if (!take(h, 1, &p)) {
            check(64, ++polls < MAX_POLLS);
            sceKernelUsleep(500);
        }
    }
    /* Proves that the close below really interrupts playback; the movie therefore needs to be
       longer than the three pictures taken. */
    check(65, sceAvPlayerIsActive(h));
    /* Closed without a stop. Buffers still in use at this point must be handed back too, or the
       allocation balance in _start fails. */
    check(66, sceAvPlayerClose(h) == 0);
    report("close", &p);
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    void* memory = 0;
    /* Has to come before any player is created, since allocate() hands out addresses relative to
       heap. */
    check(1, sceKernelMapFlexibleMemory(&memory, heap_size, 0x03, 0) == 0 && memory != 0);
    heap = memory;
    reader.fd = -1;

    /* A full pass counted here gives the looping way its target; a count of zero would make that
       target meaningless, so it is refused first. */
    const u32 pass_frames = play_with_callbacks();
    check(4, pass_frames > 0);
    play_by_path();
    play_init_ex();
    play_looping(pass_frames);
    close_while_playing();

    /* Every buffer the players took went back. */
    check(2, allocations == deallocations + 1); /* the name of the path way stays */
    /* Covers every way, because reset_events() leaves this counter alone. */
    check(3, events.bad_arguments == 0);
    exit(0);
}
