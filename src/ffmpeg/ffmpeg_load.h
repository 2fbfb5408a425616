// FFmpeg, loaded when it is first needed. The program links none of FFmpeg's libraries: each
// FFmpeg function it calls (ffmpeg_functions.h) is defined here by a small trampoline that jumps
// through a slot of its own. A slot first leads to the loader, which loads the function's library
// (with the libraries it needs), writes the function's address into the slot and jumps on; every
// later call goes straight there. A run without movies, compressed audio or pictures, and --help,
// never load FFmpeg and its codecs. The call sites include FFmpeg's own headers and call as they
// always did, after ready() has said that the libraries they use are there: a library that cannot
// be loaded, is damaged or lacks a function then costs the game that movie, decoder or picture,
// not the run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace ffmpeg_load {

// The libraries of the table as the bits of a set, in the order that puts each one's own needs
// first; by the file names they are loaded by ("libavcodec.so.59": the major version of the
// headers the program was built with).
enum Library : unsigned {
    avutil = 1u << 0,
    swresample = 1u << 1,
    swscale = 1u << 2,
    avcodec = 1u << 3,
    avformat = 1u << 4,
};
inline constexpr std::size_t LibraryCount = 5;

// Makes the set's libraries ready for their first calls: each is loaded (one loaded already is
// taken as it is; a file cut short never reaches the dynamic loader, library_file.h) and every
// function of the table it provides is bound. True when all of them are ready. False when one
// cannot be loaded, is damaged or lacks a function: the first answer about that library writes
// one line on standard error that names it and says why, and the library stays refused for the
// rest of the run. The libraries not loaded yet are checked once, all together, in a child
// (library_file.h). When that child cannot be started, or is held (a named pipe where a library
// is looked for), one line says what was seen and the libraries not loaded yet are refused until
// they are checked again, at the next call that needs one of them; held again at the same
// library, or where it cannot be started at all, they are refused for the rest of the run. A
// drive that is slow to answer is waited for, however slow: the loading goes on in a thread of
// its own, and the call waits for it as long as the load wait (set_load_wait, 10 s) at most; a
// call that stops waiting answers false (one line says so, once while the loading goes on) and
// the calls after the loading has ended find the libraries ready. A library of the table that
// another one needs is made ready first, so that the line names the one at fault and the other
// is refused with it, silently. Every part that decodes asks this before its first FFmpeg call.
bool ready(unsigned libraries);

// How long ready() waits for the loading at most.
void set_load_wait(std::chrono::milliseconds wait);

const char* library_name(std::size_t index);
// Whether a library of the table is loaded in the process (by the loader here or by anyone).
bool library_loaded(std::size_t index);

// The number of functions of the table, a function's name, and where its slot leads now: the
// loader until its first call, then the function in its library.
std::size_t function_count();
const char* function_name(std::size_t index);
// The index of the library a function comes from.
std::size_t function_library(std::size_t index);
const void* function_target(std::size_t index);
// Binds a function as its first call would (loading its library): where its slot leads. A call
// reaches this only after ready() for its library; if ever one does not and the library is not
// there, the run ends in one line that names it, exit code 1.
const void* bind_function(std::size_t index);

}  // namespace ffmpeg_load

namespace ffmpeg_load::detail {
struct Lookup;
// Loads a library by its file name (or path) after the dynamic loader said what it would load for
// it and those files were checked (`lookup`, library_file.h; one loaded already needs none): the
// handle, or null with `why` saying in one clause what failed. `needs`, when given, is asked
// first about each library the loader names for it that is not loaded yet: false refuses this
// one, with `why` as `needs` left it.
void* load_library(const char* file, const Lookup* lookup, std::string& why,
                   const std::function<bool(const std::string& library)>& needs = {});
}  // namespace ffmpeg_load::detail
