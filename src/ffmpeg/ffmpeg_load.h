// FFmpeg, loaded when it is first needed. The program links none of FFmpeg's libraries: each
// FFmpeg function it calls (ffmpeg_functions.h) is defined here by a small trampoline that jumps
// through a slot of its own. A slot first leads to the loader, which loads the function's library
// (with the libraries it needs), writes the function's address into the slot and jumps on; every
// later call goes straight there. A run without movies, compressed audio or pictures, and --help,
// never load FFmpeg and its codecs. A library that cannot be loaded ends the run in one line that
// names it, exit code 1. The call sites include FFmpeg's own headers and call as they always did.
#pragma once

#include <cstddef>

namespace ffmpeg_load {

// The libraries of the table, by the file names they are loaded by ("libavcodec.so.59": the
// major version of the headers the program was built with).
inline constexpr std::size_t LibraryCount = 5;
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
// Binds a function as its first call would (loading its library): where its slot leads.
const void* bind_function(std::size_t index);

}  // namespace ffmpeg_load

namespace ffmpeg_load::detail {
// Loads a library by its file name, or ends the run in one line naming it (exit code 1).
void* load_library(const char* file);
}  // namespace ffmpeg_load::detail
