// Asks for every FFmpeg library of the table, as a movie does, in a program of its own that the
// loading test starts in ways a player may start the runtime. It holds a descriptor that a child
// would inherit unless it is kept from it. Prints "ready" or "refused" for each ask, then
// "children: none" when every child process it started was waited for, and "proc: none" when it
// runs without /proc. VARDENNE_FFMPEG_PROBE_LOAD_WAIT_MS sets how long an ask waits for the load.
//
//   probe                 asks once
//   probe again [FILE]    asks twice (three times without FILE), removing FILE before the second
//   probe exit            ends as the game's exit does (runtime_exit) on SIGUSR1
//   probe quit            ends on a quit request (SIGTERM), as the run does
//   probe quit-stuck      the same, with an end that outlasts its limit (a close hook that hangs)
//   probe timed           asks once, then prints "took <seconds>" (the time the ask took)
//   probe two FILE        asks for the MP3 decoder's libraries, waits until FILE is there, then
//                         asks for all of them
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ffmpeg/ffmpeg_load.h"
#include "runtime/exit.h"

namespace {

bool Ask(unsigned libraries = ffmpeg_load::avutil | ffmpeg_load::swresample | ffmpeg_load::swscale |
                                ffmpeg_load::avcodec | ffmpeg_load::avformat) {
    const bool ready = ffmpeg_load::ready(libraries);
    std::printf("%s\n", ready ? "ready" : "refused");
    return ready;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const int held = open("/dev/null", O_RDONLY);
    const char* const mode = argc > 1 ? argv[1] : "";
    if (const char* const wait = std::getenv("VARDENNE_FFMPEG_PROBE_LOAD_WAIT_MS")) {
        ffmpeg_load::set_load_wait(std::chrono::milliseconds(std::atoll(wait)));
    }
    if (std::strcmp(mode, "exit") == 0) {
        sigset_t exit_signal;
        sigemptyset(&exit_signal);
        sigaddset(&exit_signal, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &exit_signal, nullptr);
        std::thread{[exit_signal] {
            int signal = 0;
            sigwait(&exit_signal, &signal);
            runtime_exit(0);
        }}.detach();
    } else if (std::strcmp(mode, "quit") == 0) {
        runtime_end_install();
    } else if (std::strcmp(mode, "quit-stuck") == 0) {
        runtime::install_end(std::chrono::milliseconds(300));
        runtime_add_close_hook([] {
            for (;;) pause();
        });
    }
    if (std::strcmp(mode, "two") == 0 && argc > 2) {
        Ask(ffmpeg_load::avutil | ffmpeg_load::avcodec);
        while (access(argv[2], F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto started = std::chrono::steady_clock::now();
    Ask();
    if (std::strcmp(mode, "timed") == 0) {
        std::printf("took %.1f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    if (std::strcmp(mode, "again") == 0) {
        if (argc > 2) {
            unlink(argv[2]);
        } else {
            Ask();
        }
        Ask();
    }
    if (waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) std::printf("children: none\n");
    if (access("/proc/self/exe", F_OK) != 0) std::printf("proc: none\n");
    if (held >= 0) close(held);
    return 0;
}
