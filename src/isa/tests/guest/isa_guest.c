/* Every rewritable kind, width and operand form twice: a copy the ISA-rewrite table lists
 * (r_*) and one it does not (n_*). Each copy sets the flags from its third argument, runs the
 * instruction with rax holding the second argument and stores the flags to its fourth; the
 * program compares the two copies over a table of operands and both flag states. Run natively
 * both copies are the processor's; with the rewrite forced the listed ones are emulated. The exit
 * code is 77 when every comparison agrees, else 1 plus the number that differ (at most 100). */
#include "ps4_guest.h"

typedef unsigned long u64;

void exit(int code);
PS4_IMPORT_FUNCTION(exit, "libc");

/* a (rdi), b (rsi), flags in (rdx), flags out (rcx), index (r8) */
typedef u64 (*site_fn)(u64 a, u64 b, u64 flags, u64* flags_out, u64 index);

#define SITE(prefix, name, insn)                                                          \
    __asm__(".text\n.globl " #prefix "_" #name "\n.hidden " #prefix "_" #name "\n"       \
            ".type " #prefix "_" #name ",@function\n" #prefix "_" #name ":\n"             \
            "  mov %rsi, %rax\n  push %rdx\n  popfq\n"                                    \
            ".globl " #prefix "_" #name "_at\n.hidden " #prefix "_" #name "_at\n"         \
            #prefix "_" #name "_at:\n  " insn "\n  pushfq\n  pop (%rcx)\n  ret\n");      \
    u64 prefix##_##name(u64, u64, u64, u64*, u64) __attribute__((visibility("hidden")));
#define PAIR(name, insn) SITE(r, name, insn) SITE(n, name, insn)

PAIR(lzcnt64, "lzcnt %rdi, %rax")
PAIR(lzcnt32, "lzcnt %edi, %eax")
PAIR(lzcnt16, "lzcnt %di, %ax")
PAIR(tzcnt64, "tzcnt %rdi, %rax")
PAIR(tzcnt32, "tzcnt %edi, %eax")
PAIR(andn64, "andn %rsi, %rdi, %rax")
PAIR(andn32, "andn %esi, %edi, %eax")
PAIR(bextr64, "bextr %rsi, %rdi, %rax")
PAIR(blsi64, "blsi %rdi, %rax")
PAIR(blsmsk32, "blsmsk %edi, %eax")
PAIR(blsr64, "blsr %rdi, %rax")
PAIR(movbe_load64, "movbe 8(%rdi), %rax")
PAIR(movbe_store32, "movbe %esi, 4(%rdi)")
PAIR(movbe_load16, "movbe 2(%rdi,%r8,2), %ax")

enum { kCf = 1, kZf = 0x40, kSf = 0x80, kOf = 0x800 };

struct op {
    site_fn rewritten, native;
    u64 defined; /* flags the instruction defines */
    int memory;  /* 0 registers, 1 load from the buffer, 2 store into it */
};

static const struct op ops[] = {
    {r_lzcnt64, n_lzcnt64, kCf | kZf, 0},
    {r_lzcnt32, n_lzcnt32, kCf | kZf, 0},
    {r_lzcnt16, n_lzcnt16, kCf | kZf, 0},
    {r_tzcnt64, n_tzcnt64, kCf | kZf, 0},
    {r_tzcnt32, n_tzcnt32, kCf | kZf, 0},
    {r_andn64, n_andn64, kCf | kZf | kSf | kOf, 0},
    {r_andn32, n_andn32, kCf | kZf | kSf | kOf, 0},
    {r_bextr64, n_bextr64, kCf | kZf | kOf, 0},
    {r_blsi64, n_blsi64, kCf | kZf | kSf | kOf, 0},
    {r_blsmsk32, n_blsmsk32, kCf | kZf | kSf | kOf, 0},
    {r_blsr64, n_blsr64, kCf | kZf | kSf | kOf, 0},
    {r_movbe_load64, n_movbe_load64, 0, 1},
    {r_movbe_store32, n_movbe_store32, 0, 2},
    {r_movbe_load16, n_movbe_load16, 0, 1},
};

static const u64 values[] = {0, 1, 0x80, 0x8000, 0x10000, 0x80000000ul, 0xFFFFFFFFul, 0x100000000ul,
                             0x8000000000000000ul, ~0ul, 0x123456789ABCDEF0ul, 0xF0, 0x083C, 0x0040, 0x2010};
static const u64 flag_states[] = {0x202, 0x202 | 0x8D5};

static unsigned char buffers[2][64];

static void fill(unsigned char* b, u64 seed) {
    for (int i = 0; i < 64; ++i) b[i] = (unsigned char)(seed * 31 + i * 7 + 1);
}

static int same(const unsigned char* a, const unsigned char* b) {
    for (int i = 0; i < 64; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params, (void)on_exit;
    int differ = 0;
    for (unsigned o = 0; o < sizeof(ops) / sizeof(ops[0]); ++o) {
        const struct op* op = &ops[o];
        for (unsigned i = 0; i < sizeof(values) / sizeof(values[0]); ++i) {
            for (unsigned j = 0; j < sizeof(values) / sizeof(values[0]); ++j) {
                for (unsigned f = 0; f < 2; ++f) {
                    const u64 a = values[i], b = values[j];
                    u64 flags_r = 0, flags_n = 0, r, n;
                    if (op->memory != 0) {
                        fill(buffers[0], i + j);
                        fill(buffers[1], i + j);
                        r = op->rewritten((u64)buffers[0], b, flag_states[f], &flags_r, j % 8);
                        n = op->native((u64)buffers[1], b, flag_states[f], &flags_n, j % 8);
                        if (!same(buffers[0], buffers[1])) ++differ;
                    } else {
                        r = op->rewritten(a, b, flag_states[f], &flags_r, 0);
                        n = op->native(a, b, flag_states[f], &flags_n, 0);
                    }
                    if (r != n || ((flags_r ^ flags_n) & op->defined) != 0) ++differ;
                    /* Flags the instruction does not define keep their values when emulated. */
                }
            }
        }
    }
    exit(differ == 0 ? 77 : 1 + (differ > 100 ? 100 : differ));
}
