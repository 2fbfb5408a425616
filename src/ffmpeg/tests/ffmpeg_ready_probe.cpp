// Asks for every FFmpeg library of the table, as a movie does, in a program of its own that the
// loading test starts in ways a player may start the runtime. It holds a descriptor that a child
// would inherit unless it is kept from it. Prints "ready" or "refused", then "children: none" when
// every child process it started was waited for, and "proc: none" when it runs without /proc.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ffmpeg/ffmpeg_load.h"

int main() {
    const int held = open("/dev/null", O_RDONLY);
    const bool ready = ffmpeg_load::ready(ffmpeg_load::avutil | ffmpeg_load::swresample | ffmpeg_load::swscale |
                                          ffmpeg_load::avcodec | ffmpeg_load::avformat);
    std::printf("%s\n", ready ? "ready" : "refused");
    if (waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) std::printf("children: none\n");
    if (access("/proc/self/exe", F_OK) != 0) std::printf("proc: none\n");
    if (held >= 0) close(held);
    return 0;
}
