// The FFmpeg trampolines and their loader for x86-64 Linux (ELF, the System V calling convention).
//
// Each function F of the table gets, in assembly:
//   F:          jmp *slot_F(%rip)            (hidden: the program's own calls bind here; the
//                                             libraries loaded later keep their own F)
//   lazy_F:     lea slot_F(%rip), %r11; jmp bind_and_go
//   slot_F:     .quad lazy_F                 (written once, with F's address in its library)
// bind_and_go keeps every register that may carry an argument (the six integer ones, %rax with
// a variadic call's vector count, %xmm0-%xmm7), asks vardenne_ffmpeg_bind for the address, and
// jumps there with the caller's registers and stack as they were, so that F returns straight to
// its caller.
#include "ffmpeg/ffmpeg_load.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
#include <libswscale/version.h>

#include "compat/compat.h"

#define VARDENNE_FFMPEG_TEXT(x) #x
#define VARDENNE_FFMPEG_NUMBER(x) VARDENNE_FFMPEG_TEXT(x)

// clang-format off
#define FFMPEG_FUNCTION(library, name)                                                            \
    asm(".pushsection .data.rel.local,\"aw\",@progbits\n"                                         \
        ".balign 8\n"                                                                             \
        ".globl vardenne_ffmpeg_slot_" #name "\n"                                                 \
        ".hidden vardenne_ffmpeg_slot_" #name "\n"                                                \
        "vardenne_ffmpeg_slot_" #name ": .quad vardenne_ffmpeg_lazy_" #name "\n"                  \
        ".popsection\n"                                                                           \
        ".pushsection .text\n"                                                                    \
        ".globl " #name "\n"                                                                      \
        ".hidden " #name "\n"                                                                     \
        ".type " #name ", @function\n"                                                            \
        #name ":\n"                                                                               \
        "    jmp *vardenne_ffmpeg_slot_" #name "(%rip)\n"                                         \
        ".size " #name ", . - " #name "\n"                                                        \
        "vardenne_ffmpeg_lazy_" #name ":\n"                                                       \
        "    lea vardenne_ffmpeg_slot_" #name "(%rip), %r11\n"                                    \
        "    jmp vardenne_ffmpeg_bind_and_go\n"                                                   \
        ".popsection\n");
#include "ffmpeg/ffmpeg_functions.h"
#undef FFMPEG_FUNCTION

asm(".pushsection .text\n"
    ".type vardenne_ffmpeg_bind_and_go, @function\n"
    "vardenne_ffmpeg_bind_and_go:\n"
    "    push %rbp\n"
    "    mov %rsp, %rbp\n"
    "    and $-16, %rsp\n"
    "    sub $192, %rsp\n"
    "    mov %rdi, 0(%rsp)\n"
    "    mov %rsi, 8(%rsp)\n"
    "    mov %rdx, 16(%rsp)\n"
    "    mov %rcx, 24(%rsp)\n"
    "    mov %r8, 32(%rsp)\n"
    "    mov %r9, 40(%rsp)\n"
    "    mov %rax, 48(%rsp)\n"
    "    movaps %xmm0, 64(%rsp)\n"
    "    movaps %xmm1, 80(%rsp)\n"
    "    movaps %xmm2, 96(%rsp)\n"
    "    movaps %xmm3, 112(%rsp)\n"
    "    movaps %xmm4, 128(%rsp)\n"
    "    movaps %xmm5, 144(%rsp)\n"
    "    movaps %xmm6, 160(%rsp)\n"
    "    movaps %xmm7, 176(%rsp)\n"
    "    mov %r11, %rdi\n"
    "    call vardenne_ffmpeg_bind\n"
    "    mov %rax, %r11\n"
    "    mov 0(%rsp), %rdi\n"
    "    mov 8(%rsp), %rsi\n"
    "    mov 16(%rsp), %rdx\n"
    "    mov 24(%rsp), %rcx\n"
    "    mov 32(%rsp), %r8\n"
    "    mov 40(%rsp), %r9\n"
    "    mov 48(%rsp), %rax\n"
    "    movaps 64(%rsp), %xmm0\n"
    "    movaps 80(%rsp), %xmm1\n"
    "    movaps 96(%rsp), %xmm2\n"
    "    movaps 112(%rsp), %xmm3\n"
    "    movaps 128(%rsp), %xmm4\n"
    "    movaps 144(%rsp), %xmm5\n"
    "    movaps 160(%rsp), %xmm6\n"
    "    movaps 176(%rsp), %xmm7\n"
    "    mov %rbp, %rsp\n"
    "    pop %rbp\n"
    "    jmp *%r11\n"
    ".size vardenne_ffmpeg_bind_and_go, . - vardenne_ffmpeg_bind_and_go\n"
    ".popsection\n");
// clang-format on

#define FFMPEG_FUNCTION(library, name) extern "C" [[gnu::visibility("hidden")]] void* vardenne_ffmpeg_slot_##name;
#include "ffmpeg/ffmpeg_functions.h"
#undef FFMPEG_FUNCTION

namespace ffmpeg_load {
namespace {

enum Library : unsigned char { avutil, avcodec, avformat, swresample, swscale };

// In the order a library's own needs come first.
constexpr const char* LibraryFiles[LibraryCount] = {
    "libavutil.so." VARDENNE_FFMPEG_NUMBER(LIBAVUTIL_VERSION_MAJOR),
    "libavcodec.so." VARDENNE_FFMPEG_NUMBER(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." VARDENNE_FFMPEG_NUMBER(LIBAVFORMAT_VERSION_MAJOR),
    "libswresample.so." VARDENNE_FFMPEG_NUMBER(LIBSWRESAMPLE_VERSION_MAJOR),
    "libswscale.so." VARDENNE_FFMPEG_NUMBER(LIBSWSCALE_VERSION_MAJOR),
};

struct Function {
    void** slot;
    Library library;
    const char* name;
};

const Function Functions[] = {
#define FFMPEG_FUNCTION(library, name) {&vardenne_ffmpeg_slot_##name, library, #name},
#include "ffmpeg/ffmpeg_functions.h"
#undef FFMPEG_FUNCTION
};

std::mutex loading;
void* handles[LibraryCount] = {};

void* Bind(const Function& function) {
    std::lock_guard lock{loading};
    void*& handle = handles[function.library];
    if (handle == nullptr) handle = detail::load_library(LibraryFiles[function.library]);
    void* const target = dlsym(handle, function.name);
    if (target == nullptr) {
        compat_stop(1, "ERROR: %s has no function %s; the FFmpeg libraries installed are not the ones this "
                       "program was built for\n",
                    LibraryFiles[function.library], function.name);
    }
    __atomic_store_n(function.slot, target, __ATOMIC_RELEASE);
    return target;
}

}  // namespace

const char* library_name(std::size_t index) { return index < LibraryCount ? LibraryFiles[index] : nullptr; }

bool library_loaded(std::size_t index) {
    if (index >= LibraryCount) return false;
    void* const handle = dlopen(LibraryFiles[index], RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

std::size_t function_count() { return std::size(Functions); }

const char* function_name(std::size_t index) { return index < std::size(Functions) ? Functions[index].name : nullptr; }

std::size_t function_library(std::size_t index) {
    return index < std::size(Functions) ? static_cast<std::size_t>(Functions[index].library) : LibraryCount;
}

const void* function_target(std::size_t index) {
    return index < std::size(Functions) ? __atomic_load_n(Functions[index].slot, __ATOMIC_ACQUIRE) : nullptr;
}

const void* bind_function(std::size_t index) { return index < std::size(Functions) ? Bind(Functions[index]) : nullptr; }

void* detail::load_library(const char* file) {
    void* const handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        compat_stop(1, "ERROR: cannot load %s, FFmpeg's library for movies, compressed audio and pictures: %s\n",
                    file, why != nullptr ? why : "no reason given");
    }
    return handle;
}

}  // namespace ffmpeg_load

// The loader's side of bind_and_go: where the slot's function is, once it is bound.
extern "C" [[gnu::visibility("hidden"), gnu::used]] void* vardenne_ffmpeg_bind(void** slot) {
    for (const ffmpeg_load::Function& function : ffmpeg_load::Functions) {
        if (function.slot == slot) return ffmpeg_load::Bind(function);
    }
    compat_stop(21, "STOP: an FFmpeg trampoline without its function\n");
}
