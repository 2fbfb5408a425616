/* A game that leaves a program behind it: at its start it starts one, as any program it runs
 * would be started (through the system's own calls), in a session of its own and holding the
 * game's output, so that it lives on after the game has ended; that program writes its process id
 * to "left-child.pid" in the working folder and waits a minute. The game then spins until it is
 * ended from outside. */
#include "ps4_guest.h"

PS4_PROCPARAM(0x05050031);

static long system_call(long number, long a, long b, long c) {
    long result;
    __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return result;
}

enum { kFork = 57, kExecve = 59, kExit = 60, kSetsid = 112 };

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    if (system_call(kFork, 0, 0, 0) == 0) {
        const char* argv[4];
        const char* envp[1] = {0};
        argv[0] = "/bin/sh";
        argv[1] = "-c";
        argv[2] = "echo $$ > left-child.pid; exec sleep 60 </dev/null";
        argv[3] = 0;
        system_call(kSetsid, 0, 0, 0);
        system_call(kExecve, (long)argv[0], (long)argv, (long)envp);
        system_call(kExit, 127, 0, 0);
    }
    for (;;) {
        __asm__ volatile("pause");
    }
}
