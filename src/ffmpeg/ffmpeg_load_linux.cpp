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
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
#include <libswscale/version.h>

#include "compat/compat.h"
#include "ffmpeg/library_file.h"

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

constexpr std::size_t IndexOf(Library library) { return static_cast<std::size_t>(__builtin_ctz(library)); }

// In the order of the set's bits.
constexpr const char* LibraryFiles[LibraryCount] = {
    "libavutil.so." VARDENNE_FFMPEG_NUMBER(LIBAVUTIL_VERSION_MAJOR),
    "libswresample.so." VARDENNE_FFMPEG_NUMBER(LIBSWRESAMPLE_VERSION_MAJOR),
    "libswscale.so." VARDENNE_FFMPEG_NUMBER(LIBSWSCALE_VERSION_MAJOR),
    "libavcodec.so." VARDENNE_FFMPEG_NUMBER(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." VARDENNE_FFMPEG_NUMBER(LIBAVFORMAT_VERSION_MAJOR),
};
static_assert(IndexOf(avformat) + 1 == LibraryCount);

struct Function {
    void** slot;
    std::size_t library;
    const char* name;
};

const Function Functions[] = {
#define FFMPEG_FUNCTION(library, name) {&vardenne_ffmpeg_slot_##name, IndexOf(library), #name},
#include "ffmpeg/ffmpeg_functions.h"
#undef FFMPEG_FUNCTION
};

enum class State : unsigned char { untried, ready, refused };

// Held while libraries are checked and loaded: by the loading thread, or by a first call that
// binds its function.
std::mutex loading;
// Read without the lock by the uses that wait for the loading thread.
std::atomic<State> states[LibraryCount] = {};
std::string refusals[LibraryCount];
// What the dynamic loader would load for each library not loaded yet, learnt for all at once.
std::optional<detail::Lookup> lookups[LibraryCount];
// The last step the loader was seen to take when it was last held.
std::string held_at;

// The line's text: a file name may hold a line break or another control character.
std::string OneLine(const std::string& text) {
    std::string line;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
            line += c;
        } else if (c == '\n') {
            line += "\\n";
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(c));
            line += escaped;
        }
    }
    return line;
}

void WriteLine(const std::string& why) {
    std::fprintf(stderr,
                 "Runtime: %s (FFmpeg, for movies, compressed audio and pictures); the game goes on without what "
                 "needs it\n",
                 OneLine(why).c_str());
    std::fflush(stderr);
}

void Refuse(std::size_t library, const std::string& why) {
    states[library] = State::refused;
    refusals[library] = why;
    WriteLine(why);
}

// Checks, in a child, every library not tried yet that is not loaded and has no lookup (library_file.h);
// the loading lock is held. False when they could not be checked: one line says what was seen, and
// those libraries are refused until they are checked again, at the next use that needs one of
// them. A child held again at the library it was held at before (a named pipe there), or one that
// cannot be started at all, leaves them refused for the run.
bool LookUp() {
    std::vector<std::string> names;
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < LibraryCount; ++i) {
        if (states[i] == State::untried && !lookups[i] && !detail::loaded_file(LibraryFiles[i])) {
            names.emplace_back(LibraryFiles[i]);
            asked.push_back(i);
        }
    }
    if (names.empty()) return true;
    detail::Lookups found = detail::look_up(names);
    if (found.unchecked.empty()) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (auto lookup = found.found.find(names[i]); lookup != found.found.end()) {
                lookups[asked[i]] = std::move(lookup->second);
            }
        }
        held_at.clear();
        return true;
    }
    const bool held_again = !found.held_at.empty() && found.held_at == held_at;
    held_at = found.held_at;
    std::string why = found.held_at.empty()
                          ? "FFmpeg's libraries cannot be checked before they are loaded: " + found.unchecked
                          : found.unchecked;
    if (held_again) {
        why += "; it was held there when last asked too, and is not asked again in this run";
    } else if (!found.lasting) {
        why += "; it is asked again when one of them is next needed";
    }
    WriteLine(why);
    for (const std::size_t library : asked) {
        refusals[library] = why;
        if (held_again || found.lasting) states[library] = State::refused;
    }
    return false;
}

// Loads a library and binds all of its functions, once; the loading lock is held.
bool Open(std::size_t library) {
    if (states[library] != State::untried) return states[library] == State::ready;
    if (!lookups[library] && !detail::loaded_file(LibraryFiles[library]) && !LookUp()) return false;
    std::string why;
    bool needed_refused = false;
    // The libraries of the table that this one needs come first in the table's order.
    const auto needs = [&](const std::string& name) {
        for (std::size_t other = 0; other < library; ++other) {
            if (name == LibraryFiles[other] && !Open(other)) {
                why = std::string{LibraryFiles[library]} + " needs " + name + ": " + refusals[other];
                needed_refused = true;
                return false;
            }
        }
        return true;
    };
    const std::optional<detail::Lookup>& lookup = lookups[library];
    void* const handle = detail::load_library(LibraryFiles[library], lookup ? &*lookup : nullptr, why, needs);
    if (needed_refused) {
        // The line that named the library it needs said why.
        states[library] = State::refused;
        refusals[library] = why;
        return false;
    }
    void* targets[std::size(Functions)] = {};
    for (std::size_t i = 0; handle != nullptr && i < std::size(Functions) && why.empty(); ++i) {
        if (Functions[i].library != library) continue;
        targets[i] = dlsym(handle, Functions[i].name);
        if (targets[i] == nullptr) {
            why = std::string{LibraryFiles[library]} + " has no function " + Functions[i].name +
                  "; the FFmpeg installed is not the one this program was built for";
        }
    }
    if (!why.empty()) {
        // A library without one of its functions stays loaded: unloading code that may have
        // started threads of its own is not safe.
        Refuse(library, why);
        return false;
    }
    for (std::size_t i = 0; i < std::size(Functions); ++i) {
        if (Functions[i].library == library) __atomic_store_n(Functions[i].slot, targets[i], __ATOMIC_RELEASE);
    }
    states[library] = State::ready;
    return true;
}

// The uses that wait for the loading thread: the libraries they want, their tickets and the last
// ticket served. The game's use waits for its ticket as long as load_wait at most; the loading
// goes on meanwhile and serves the uses after it.
std::mutex waiting;
// Kept to the very end of the process: the loading thread may still notify it then.
std::condition_variable& answered = *new std::condition_variable;
unsigned wanted = 0;
std::uint64_t asked = 0, served = 0;
bool working = false;
bool told_still_loading = false;
std::atomic<long long> load_wait{10000};

std::string Seconds(long long milliseconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3g s", static_cast<double>(milliseconds) / 1000);
    return text;
}

// The loading thread: loads what the uses want, in the table's order, until none wants more.
// It is the parent of the check's child (library_file.h), which ends with it.
void LoadWanted() {
    std::unique_lock lock{waiting};
    while (wanted != 0) {
        const unsigned libraries = wanted;
        const std::uint64_t ticket = asked;
        wanted = 0;
        lock.unlock();
        {
            std::lock_guard load{loading};
            for (std::size_t i = 0; i < LibraryCount; ++i) {
                if ((libraries & (1u << i)) != 0 && !Open(i)) break;
            }
        }
        lock.lock();
        served = ticket;
        told_still_loading = false;
        answered.notify_all();
    }
    working = false;
}

void* Bind(const Function& function) {
    std::lock_guard lock{loading};
    if (!Open(function.library)) compat_stop(1, "ERROR: %s\n", OneLine(refusals[function.library]).c_str());
    return __atomic_load_n(function.slot, __ATOMIC_ACQUIRE);
}

}  // namespace

void set_load_wait(std::chrono::milliseconds wait) { load_wait.store(wait.count()); }

bool ready(unsigned libraries) {
    // What is ready, or refused, is answered at once.
    const auto answer = [libraries]() -> std::optional<bool> {
        for (std::size_t i = 0; i < LibraryCount; ++i) {
            if ((libraries & (1u << i)) == 0) continue;
            const State state = states[i];
            if (state == State::refused) return false;
            if (state == State::untried) return std::nullopt;
        }
        return true;
    };
    if (const std::optional<bool> known = answer()) return *known;
    std::unique_lock lock{waiting};
    wanted |= libraries;
    const std::uint64_t ticket = ++asked;
    if (!working) {
        working = true;
        std::thread{LoadWanted}.detach();
    }
    if (!answered.wait_for(lock, std::chrono::milliseconds(load_wait.load()), [ticket] { return served >= ticket; })) {
        if (!told_still_loading) {
            told_still_loading = true;
            WriteLine("FFmpeg's libraries are still being loaded after " + Seconds(load_wait.load()) +
                      " (a slow drive?): this use goes without them, and the uses after the load have them");
        }
        return false;
    }
    lock.unlock();
    // Served: each library of the set is ready, or was refused (for now, or for the run).
    for (std::size_t i = 0; i < LibraryCount; ++i) {
        if ((libraries & (1u << i)) != 0 && states[i] != State::ready) return false;
    }
    return true;
}

const char* library_name(std::size_t index) { return index < LibraryCount ? LibraryFiles[index] : nullptr; }

bool library_loaded(std::size_t index) {
    return index < LibraryCount && detail::loaded_file(LibraryFiles[index]).has_value();
}

std::size_t function_count() { return std::size(Functions); }

const char* function_name(std::size_t index) { return index < std::size(Functions) ? Functions[index].name : nullptr; }

std::size_t function_library(std::size_t index) {
    return index < std::size(Functions) ? Functions[index].library : LibraryCount;
}

const void* function_target(std::size_t index) {
    return index < std::size(Functions) ? __atomic_load_n(Functions[index].slot, __ATOMIC_ACQUIRE) : nullptr;
}

const void* bind_function(std::size_t index) { return index < std::size(Functions) ? Bind(Functions[index]) : nullptr; }

void* detail::load_library(const char* file, const Lookup* lookup, std::string& why,
                           const std::function<bool(const std::string& library)>& needs) {
    // One loaded already (by the program, or as another library's need) is taken as it is: by
    // the very name the loader keeps for it, which it finds without looking at any file.
    if (const std::optional<std::string> loaded = loaded_file(file)) {
        if (void* const handle = dlopen(loaded->c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) return handle;
    }
    if (lookup == nullptr) {
        why = std::string{file} + " cannot be checked before it is loaded: the dynamic loader was not asked about it";
        return nullptr;
    }
    for (const auto& [library, path] : lookup->libraries) {
        if (needs && library != file && !needs(library)) return nullptr;
    }
    why = lookup->damage;
    if (!why.empty()) return nullptr;
    // The check's child could not load it: neither can this process, which does not try.
    void* const handle = lookup->failure.empty() ? dlopen(file, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (handle == nullptr) {
        const char* error = lookup->failure.empty() ? dlerror() : lookup->failure.c_str();
        std::string text = error != nullptr ? error : "no reason given";
        // The loader passes over a file it may not read and says the library is not there.
        for (const auto& [library, unreadable] : lookup->unreadable) {
            if (text.starts_with(library + ": cannot open shared object file")) {
                text = library + ": " + unreadable;
                break;
            }
        }
        why = std::string{"cannot load "} + file + ": " + text;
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
