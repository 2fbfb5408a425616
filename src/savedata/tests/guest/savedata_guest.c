/* A guest program that keeps its progress in a save: it mounts SAVE0001 (created on the first
 * run, found on the next), writes or reads back a file under the mount point through the file
 * API, sets the save's parameters and icon, remounts it, lists and deletes saves, and is refused
 * names and titles that would leave the save tree. It exits with 0 when every answer is right,
 * else with the number of the first wrong step.
 *
 * Built with FULL_TABLE it only fills the guest mount table, which the test has filled with
 * option mounts, and checks that a refused mount leaves its slot free. */
#include "ps4_guest_check.h"

/* The records below are laid out by hand, so these aliases pin the widths they count on: 64 bits
   for long long, 32 for int. */
typedef long long s64;
typedef unsigned long long u64;
typedef unsigned int u32;

/* The fields end at byte 44, so 36 reserved bytes bring the record to 80. They also cover the four
   bytes of tail padding in the handler's own record, so a memset of this one leaves no stray
   bytes. */
struct mount1 {
    int user;
    u32 padding;
    const char* title;
    const char* name;
    const void* fingerprint;
    u64 blocks;
    u32 mode;
    unsigned char reserved[36];
};
struct mount_result {
    char mount_point[16];
    u64 required_blocks;
    u32 unused;
    u32 status;
    unsigned char reserved[32];
};
struct icon {
    const void* data;
    u64 buffer_size;
    u64 data_size;
    unsigned char reserved[32];
};
/* Three trailing fields of the handler's record (4 + 32 + 4 bytes) are folded into reserved[40]
   here, since the program leaves them zero. */
struct delete_record {
    int user;
    u32 padding;
    const char* title;
    const char* name;
    unsigned char reserved[40];
};
struct search_cond {
    int user;
    u32 padding;
    const char* title;
    const char* pattern;
    u32 sort_key;
    u32 sort_order;
    unsigned char reserved[32];
};
struct param {
    char title[128];
    char subtitle[128];
    char detail[1024];
    u32 user_param;
    u32 padding;
    s64 mtime;
    unsigned char reserved[32];
};
/* The caller sets the arrays and their capacity; the handler answers in hits and set_count. An
   array pointer left null is skipped, which is how this program does without infos. */
struct search_result {
    u32 hits;
    u32 padding;
    char (*names)[32];
    u32 capacity;
    u32 set_count;
    struct param* params;
    void* infos;
    unsigned char reserved[16];
};
/* The handlers read and write these records through plain pointers, so a size that differs from
   theirs would shift fields or overrun the caller's memory. The sizes alone do not prove the field
   order. */
_Static_assert(sizeof(struct mount1) == 80, "mount record");
_Static_assert(sizeof(struct mount_result) == 64, "mount result");
_Static_assert(sizeof(struct delete_record) == 64, "delete record");
_Static_assert(sizeof(struct search_cond) == 64, "search condition");
_Static_assert(sizeof(struct search_result) == 56, "search result");
_Static_assert(sizeof(struct param) == 1328, "parameters");

int sceSaveDataInitialize3(const void* param);
PS4_IMPORT_FUNCTION(sceSaveDataInitialize3, "libSceSaveData");
int sceSaveDataMount(const struct mount1* mount, struct mount_result* result);
PS4_IMPORT_FUNCTION(sceSaveDataMount, "libSceSaveData");
int sceSaveDataUmount(const char* mount_point);
PS4_IMPORT_FUNCTION(sceSaveDataUmount, "libSceSaveData");
int sceSaveDataSetParam(const char* mount_point, u32 type, const void* buffer, u64 size);
PS4_IMPORT_FUNCTION(sceSaveDataSetParam, "libSceSaveData");
int sceSaveDataSaveIcon(const char* mount_point, const struct icon* icon);
PS4_IMPORT_FUNCTION(sceSaveDataSaveIcon, "libSceSaveData");
int sceSaveDataDelete(const struct delete_record* record);
PS4_IMPORT_FUNCTION(sceSaveDataDelete, "libSceSaveData");
int sceSaveDataDirNameSearch(const struct search_cond* condition, struct search_result* result);
PS4_IMPORT_FUNCTION(sceSaveDataDirNameSearch, "libSceSaveData");

PS4_PROCPARAM(0x05050031);

/* These are FreeBSD's open flags. Linux uses other numbers for O_CREAT and O_TRUNC, so a Linux
   host's values cannot be used here. */
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_CREAT 0x200
#define O_TRUNC 0x400
/* MODE_CREATE refuses a save that already exists, while MODE_CREATE2 opens it or makes it. The
   steps that must pass on both the first and the second run therefore use MODE_CREATE2. */
#define MODE_CREATE 0x4
#define MODE_CREATE2 0x20
#define ERROR_PARAMETER ((int)0x809F0000)
#define ERROR_NOT_FOUND ((int)0x809F0008)
#define ERROR_MOUNT_FULL ((int)0x809F000C)


/* A 32-byte save name record. */
struct name {
    char text[32];
};
/* The copy has no bound of its own: text may have at most 31 characters, so that the zeroed record
   keeps a terminator. The record is returned by value, and the caller must keep it alive while a
   request points into it. */
static struct name name_of(const char* text) {
    struct name n;
    memset(&n, 0, sizeof(n));
    memcpy(n.text, text, text_length(text));
    return n;
}

/* Mounts for user 1, with the name record living in this frame for the length of the call. A null
   title selects the title the runtime was configured with. Fields not set here, such as blocks,
   stay zero. */
static int mount(const char* title, const char* save, u32 mode, struct mount_result* result) {
    struct name n = name_of(save);
    struct mount1 m;
    memset(&m, 0, sizeof(m));
    m.user = 1;
    m.title = title;
    m.name = n.text;
    m.mode = mode;
    return sceSaveDataMount(&m, result);
}

#ifdef FULL_TABLE
/* The table has 16 places. Five start-up mounts and the test's eight option mounts leave three, so
   F0 to F2 fit and F3 is refused by the table although save slot 3 is free. */
void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    struct mount_result r;
    CHECK(1, sceSaveDataInitialize3(0) == 0);
    CHECK(2, mount(0, "F0", MODE_CREATE2, &r) == 0 && text_same(r.mount_point, "/savedata0"));
    CHECK(3, mount(0, "F1", MODE_CREATE2, &r) == 0 && text_same(r.mount_point, "/savedata1"));
    CHECK(4, mount(0, "F2", MODE_CREATE2, &r) == 0 && text_same(r.mount_point, "/savedata2"));
    CHECK(5, mount(0, "F3", MODE_CREATE2, &r) == ERROR_MOUNT_FULL);
    /* Had the refused mount kept slot 3, this unmount would find it in use and return 0. */
    CHECK(6, sceSaveDataUmount("/savedata3") == ERROR_NOT_FOUND);
    CHECK(7, sceSaveDataUmount("/savedata1") == 0);
    /* Unmounting F1 frees both its table place and slot 1. F3 now fits and takes the lowest free
       slot, which is 1 and not 3. */
    CHECK(8, mount(0, "F3", MODE_CREATE2, &r) == 0 && text_same(r.mount_point, "/savedata1"));
    _exit(0);
}
#else
/* The file holds the 15 characters without the terminator, hence sizeof(progress) - 1 wherever it
   is written or compared. */
static const char progress[] = "level 7 reached";

static void say(const char* text) { sceKernelWrite(1, text, text_length(text)); }

/* Leaves a closed save with a known user value. It works on a save left by an earlier run too,
   because the value is written again each time. Type 4 is the user value and takes exactly four
   bytes. */
static void make_save(const char* save, u32 value) {
    struct mount_result r;
    CHECK(40, mount(0, save, MODE_CREATE2, &r) == 0);
    CHECK(41, sceSaveDataSetParam(r.mount_point, 4, &value, 4) == 0);
    CHECK(42, sceSaveDataUmount(r.mount_point) == 0);
}

/* Returns how many saves match, and through set_count how many were written to the arrays, which
   capacity limits. The zeroed condition leaves the title null, so the configured title is
   searched. Key 1 sorts by user value and 0 by name; order 0 is ascending. */
static u32 search(const char* pattern, u32 key, u32 order, u32 capacity, char (*names)[32], struct param* params,
                  u32* set_count) {
    struct name p = name_of(pattern);
    struct search_cond cond;
    memset(&cond, 0, sizeof(cond));
    cond.user = 1;
    cond.pattern = p.text;
    cond.sort_key = key;
    cond.sort_order = order;
    struct search_result result;
    memset(&result, 0, sizeof(result));
    result.names = names;
    result.params = params;
    result.capacity = capacity;
    CHECK(50, sceSaveDataDirNameSearch(&cond, &result) == 0);
    *set_count = result.set_count;
    return result.hits;
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    static char buffer[256];
    struct mount_result r;
    CHECK(1, sceSaveDataInitialize3(0) == 0);

    /* The save: created on the first run, found on the next. */
    CHECK(2, mount(0, "SAVE0001", MODE_CREATE2, &r) == 0);
    /* Status is 1 for a created save and 0 for a found one. Both are accepted, as the same program
       runs twice over one user folder. */
    CHECK(3, text_same(r.mount_point, "/savedata0") && r.status <= 1);
    if (r.status == 1) {
        s64 fd = sceKernelOpen("/savedata0/progress.dat", O_WRONLY | O_CREAT | O_TRUNC, 0666);
        CHECK(4, fd >= 0);
        CHECK(5, sceKernelWrite((int)fd, progress, sizeof(progress) - 1) == sizeof(progress) - 1);
        CHECK(6, sceKernelClose((int)fd) == 0);
    }
    /* This runs on both paths: after a fresh write it checks the write, and on a later run it
       checks that the file outlived the process. */
    s64 fd = sceKernelOpen("/savedata0/progress.dat", O_RDONLY, 0);
    CHECK(7, fd >= 0);
    /* Asking for 256 bytes and getting 15 shows that the file holds nothing beyond the text. */
    CHECK(8, sceKernelRead((int)fd, buffer, sizeof(buffer)) == sizeof(progress) - 1);
    CHECK(9, sceKernelClose((int)fd) == 0);
    /* The read adds no terminator, and text_same needs one. */
    buffer[sizeof(progress) - 1] = 0;
    CHECK(10, text_same(buffer, progress));
    say(r.status == 1 ? "guest: progress written\n" : "guest: progress read back\n");

    /* Parameters and icon. */
    CHECK(11, sceSaveDataSetParam("/savedata0", 1, "Chapter 3", 10) == 0);
    /* The sizes count the terminator: 14 characters and a zero make 15. Type 1 is the title and 2
       the subtitle. */
    CHECK(12, sceSaveDataSetParam("/savedata0", 2, "The lighthouse", 15) == 0);
    u32 value = 42;
    CHECK(13, sceSaveDataSetParam("/savedata0", 4, &value, 4) == 0);
    static const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
    struct icon icon = {png, sizeof(png), sizeof(png), {0}};
    CHECK(14, sceSaveDataSaveIcon("/savedata0", &icon) == 0);

    /* Unmount, then the save is found again. */
    CHECK(15, sceSaveDataUmount("/savedata0") == 0);
    /* With the mount gone the guest path leads nowhere, so the open must fail although the file is
       still on the host. */
    CHECK(16, sceKernelOpen("/savedata0/progress.dat", O_RDONLY, 0) < 0);
    CHECK(17, mount(0, "SAVE0001", MODE_CREATE2, &r) == 0 && r.status == 0);
    CHECK(18, mount(0, "SAVE0001", MODE_CREATE2, &r) == (int)0x809F000D);
    /* The save is still mounted from the step before, and a second mount of it is answered as
       busy. */
    CHECK(19, sceSaveDataUmount("/savedata0") == 0);
    CHECK(20, mount(0, "SAVE0001", MODE_CREATE, &r) == (int)0x809F0007);

    /* Names and titles that would leave the save tree. */
    CHECK(21, mount(0, "..", MODE_CREATE2, &r) == ERROR_PARAMETER);
    CHECK(22, mount(0, "a/b", MODE_CREATE2, &r) == ERROR_PARAMETER);
    /* The ending is reserved for metadata folders. The next name would be the very folder that
       holds SAVE0001's parameters and icon. */
    CHECK(23, mount(0, "x.sce_sys", MODE_CREATE2, &r) == ERROR_PARAMETER);
    CHECK(24, mount(0, "SAVE0001.sce_sys", MODE_CREATE2, &r) == ERROR_PARAMETER);
    /* The save name is a good one here, so only the title check can refuse the call. */
    CHECK(25, mount("../../etc", "SAVE0001", MODE_CREATE2, &r) == ERROR_PARAMETER);
    struct name escape = name_of("SAVE0001");
    struct delete_record del;
    memset(&del, 0, sizeof(del));
    del.user = 1;
    del.title = "../../etc";
    del.name = escape.text;
    CHECK(26, sceSaveDataDelete(&del) == ERROR_PARAMETER);

    /* Listing: pattern, sort by user value, capacity. */
    make_save("SLOT_A", 3);
    /* The values 3, 1, 2 give the order B, C, A, which differs from the order by name, so a sort
       by the wrong key shows. */
    make_save("SLOT_B", 1);
    make_save("SLOT_C", 2);
    static char names[4][32];
    static struct param found[4];
    u32 set = 0;
    /* Three saves match but only two fit: hits counts them all, set_count stops at the capacity. */
    CHECK(27, search("SLOT_%", 1, 0, 2, names, found, &set) == 3 && set == 2);
    CHECK(28, text_same(names[0], "SLOT_B") && text_same(names[1], "SLOT_C"));
    CHECK(29, found[0].user_param == 1 && found[1].user_param == 2);
    CHECK(30, search("SAVE%", 0, 0, 4, names, found, &set) == 1 && set == 1 && text_same(names[0], "SAVE0001"));
    CHECK(31, text_same(found[0].title, "Chapter 3") && text_same(found[0].subtitle, "The lighthouse"));
    CHECK(32, found[0].user_param == 42 && found[0].mtime > 0);
    /* "_" stands for exactly one character, so the pattern covers five characters and the last
       letter of SLOT_A is left over. A pattern must consume the whole name. */
    CHECK(33, search("SLOT_", 0, 0, 4, names, found, &set) == 0 && set == 0);

    /* Delete. */
    struct name gone = name_of("SLOT_C");
    /* The record still holds the bad title from step 26; null brings back the configured one. */
    del.title = 0;
    del.name = gone.text;
    CHECK(34, sceSaveDataDelete(&del) == 0);
    CHECK(35, sceSaveDataDelete(&del) == ERROR_NOT_FOUND);
    /* Order 1 is descending, so SLOT_B comes before SLOT_A. */
    CHECK(36, search("SLOT%", 0, 1, 4, names, found, &set) == 2 && text_same(names[0], "SLOT_B"));

    /* The guest mount table holds 16 mounts, five of them made at start-up. */
    static const char* many[] = {"M0", "M1", "M2", "M3", "M4", "M5", "M6", "M7", "M8", "M9", "M10", "M11"};
    for (int i = 0; i < 11; ++i) CHECK(60 + i, mount(0, many[i], MODE_CREATE2, &r) == 0);
    /* Only eleven of the sixteen save slots are in use, so this refusal comes from the guest mount
       table and not from the slots. */
    CHECK(71, mount(0, many[11], MODE_CREATE2, &r) == ERROR_MOUNT_FULL);
    static const char* points[] = {"/savedata0", "/savedata1", "/savedata2", "/savedata3",
                                   "/savedata4", "/savedata5", "/savedata6", "/savedata7",
                                   "/savedata8", "/savedata9", "/savedata10"};
    for (int i = 0; i < 11; ++i) CHECK(72, sceSaveDataUmount(points[i]) == 0);

    /* A stream of refused calls, for the trace's line budget. */
    for (int i = 0; i < 70; ++i) CHECK(73, sceSaveDataUmount("/savedata15") == ERROR_NOT_FOUND);

    say("guest: save data done\n");
    _exit(0);
}
#endif
