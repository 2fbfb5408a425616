// The launcher program (also installed as "Play Vardenne", which starts in direct play).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "entry.h"
#include "internal/base/process.h"

int main(int argc, char** argv)
{
    int code;
    if (auto [program, err] = launcher::executablePath(); err) {
        std::fprintf(stderr, "%s\n", err.message().c_str());
        code = 1;
    } else {
        code = launcher::launcherMain(program, std::vector<std::string>(argv + 1, argv + argc));
    }
    // The process ends here with the worker possibly still finishing on its own: nothing waits
    // for it, and no destructor runs under its reader.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
