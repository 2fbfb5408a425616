// Start-up details: lines about the run that the player does not need to read (identifiers,
// addresses, counts, what each optional part found). The terminal gets a short account of the
// run; these lines go to the run's log file with its report. Every part of both halves prints
// them through runtime_detail, and one place decides where they go.
#pragma once

#include <cstdarg>
#include <cstdio>

extern "C" {
// Takes one detail line (with its line feed). Part of the runtime program; a program without it
// (a part's own test) prints its details on standard output.
void runtime_detail_line(const char* text) __attribute__((weak));
// The run's details are held from now on, until runtime_details_to_log says where they go.
void runtime_details_hold(void);
// The run's log file can take the details (the GPU half has opened it): those held so far and
// all later ones go there; else, with no log file, they are printed.
void runtime_details_to_log(void);
}

// printf for a detail line.
__attribute__((format(printf, 1, 2))) inline void runtime_detail(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (runtime_detail_line)
        runtime_detail_line(text);
    else
        std::fputs(text, stdout);
}
